// Reading a regular file with the Win32 file API.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "image/regular_file.hpp"

namespace kestrune {

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

}  // namespace

FileRead read_regular_file(const char* path, std::span<std::uint8_t> dest, std::uint32_t& length,
                           std::error_code& error) {
    length = 0;
    error.clear();
    // Existing files only, and others may keep reading and writing the file
    // while we hold it. The handle closes on return.
    const FileHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open()) {
        error = last_error();
        // A folder does not open this way: tell it from a file that is not there.
        const DWORD attributes = GetFileAttributesA(path);
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (folder) {
            error.clear();
            return FileRead::not_regular;
        }
        return FileRead::cannot_open;
    }
    // A device or a pipe opens too (CON, NUL, a named pipe), without waiting;
    // only a file on a disk is read.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return FileRead::not_regular;
    }
    DWORD count = 0;
    // One read request. Should it fail part-way, count holds what the call
    // reports as read.
    const BOOL done =
        ReadFile(file.get(), dest.data(), static_cast<DWORD>(dest.size()), &count, nullptr);
    length = static_cast<std::uint32_t>(std::min<std::size_t>(count, dest.size()));
    if (!done) {
        error = last_error();
        return FileRead::read_failed;
    }
    return FileRead::read;
}

}  // namespace kestrune
