// Replacing a regular file with the Win32 file API: a new file beside it,
// flushed, then moved over the old one.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "image/replace_file.hpp"

namespace kestrune {

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// A name for the new file beside `target` that no other writer uses.
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) +
           ".tmp";
}

// Whether the path leads to something that is not a file on a disk (a
// folder, CON, NUL, a pipe); false when there is nothing there.
bool leads_elsewhere(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;
    }
    const HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    return !disk;
}

}  // namespace

FileReplace replace_regular_file(const char* path, std::span<const std::uint8_t> bytes,
                                 std::error_code& error) {
    error.clear();
    if (leads_elsewhere(path)) {
        return FileReplace::not_regular;
    }
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporary_name(path);
        file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error();
        return FileReplace::failed;
    }
    bool done = true;
    std::size_t written = 0;
    while (done && written < bytes.size()) {
        DWORD count = 0;
        const auto chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
        done = WriteFile(file, bytes.data() + written, chunk, &count, nullptr) && count > 0;
        written += count;
    }
    done = done && FlushFileBuffers(file);
    std::error_code reason = done ? std::error_code() : last_error();
    CloseHandle(file);
    if (done &&
        !MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        done = false;
        reason = last_error();
    }
    if (!done) {
        DeleteFileA(temporary.c_str());
        error = reason;
        return FileReplace::failed;
    }
    return FileReplace::replaced;
}

}  // namespace kestrune
