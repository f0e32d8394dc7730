// The files named by --log and --status, with the Win32 file API.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "record/destination.hpp"

namespace kestrune {

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

// A handle for asking about the file or folder, not for reading or writing.
HANDLE open_for_information(const std::string& path) {
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A file by its identity, or a file not there yet by its folder's identity
// and its name in capitals.
struct Location {
    bool known = false;
    bool exists = false;
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    std::string name;
};

bool identify(HANDLE handle, Location& location) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) {
        return false;
    }
    location.known = true;
    location.volume = information.dwVolumeSerialNumber;
    location.index_high = information.nFileIndexHigh;
    location.index_low = information.nFileIndexLow;
    return true;
}

Location location_of(const std::string& path) {
    Location location;
    const Handle file(open_for_information(path));
    if (file.is_open()) {
        location.exists = identify(file.get(), location);
        return location;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
        return location;
    }
    const std::size_t separator = path.find_last_of("/\\:");
    std::string folder = separator == std::string::npos ? "." : path.substr(0, separator + 1);
    if (separator != std::string::npos && path[separator] == ':') {
        folder += ".";  // "C:name" is in drive C's current folder
    }
    const Handle parent(open_for_information(folder));
    if (!parent.is_open() || !identify(parent.get(), location)) {
        return {};
    }
    location.name = path.substr(separator + 1);
    std::transform(location.name.begin(), location.name.end(), location.name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return location;
}

bool same_file_as_handle(const Location& location, HANDLE handle) {
    Location other;
    return location.exists && handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) == FILE_TYPE_DISK && identify(handle, other) &&
           other.volume == location.volume && other.index_high == location.index_high &&
           other.index_low == location.index_low;
}

// Standard output's or standard error's handle when the path leads to the
// file it writes to, else null.
HANDLE standard_handle_of(const std::string& path) {
    const Location location = location_of(path);
    for (const DWORD standard : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE own = GetStdHandle(standard);
        if (same_file_as_handle(location, own)) {
            return own;
        }
    }
    return nullptr;
}

// Whether the file at `path` ends inside a line: a record cut short by a
// full disk or a killed writer.
bool ends_inside_a_line(const std::string& path) {
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file.is_open() || !GetFileSizeEx(file.get(), &size) || size.QuadPart == 0) {
        return false;
    }
    LARGE_INTEGER last_byte{};
    last_byte.QuadPart = size.QuadPart - 1;
    char last = '\n';
    DWORD count = 0;
    if (!SetFilePointerEx(file.get(), last_byte, nullptr, FILE_BEGIN) ||
        !ReadFile(file.get(), &last, 1, &count, nullptr) || count != 1) {
        return false;
    }
    return last != '\n';
}

class AppendingFile final : public TextDestination {
  public:
    // With `line_end_first`, the first text written starts with a line end.
    explicit AppendingFile(HANDLE handle, bool line_end_first = false)
        : handle_(handle), line_end_first_(line_end_first) {}
    ~AppendingFile() override { CloseHandle(handle_); }
    AppendingFile(const AppendingFile&) = delete;
    AppendingFile& operator=(const AppendingFile&) = delete;

    bool open() override { return true; }

    bool write(std::string_view text) override {
        if (line_end_first_ && !text.empty()) {
            line_end_first_ = false;
            if (!write("\n")) {
                return false;
            }
        }
        while (!text.empty()) {
            DWORD count = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
            if (!WriteFile(handle_, text.data(), chunk, &count, nullptr) || count == 0) {
                failure_ = count == 0 && GetLastError() == ERROR_SUCCESS
                               ? std::make_error_code(std::errc::io_error)
                               : last_error();
                return false;
            }
            text.remove_prefix(count);
        }
        return true;
    }

    std::error_code failure() const override { return failure_; }

  private:
    HANDLE handle_;
    bool line_end_first_;
    std::error_code failure_;
};

}  // namespace

DestinationKind destination_kind(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return DestinationKind::folder;
    }
    const Handle file(open_for_information(path));
    if (!file.is_open()) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? DestinationKind::missing
                   : DestinationKind::other;
    }
    return GetFileType(file.get()) == FILE_TYPE_DISK ? DestinationKind::regular
                                                     : DestinationKind::other;
}

bool same_destination(const std::string& left, const std::string& right) {
    const Location one = location_of(left);
    const Location two = location_of(right);
    return one.known && two.known && one.exists == two.exists && one.volume == two.volume &&
           one.index_high == two.index_high && one.index_low == two.index_low &&
           one.name == two.name;
}

bool is_standard_output_or_error(const std::string& path) {
    return standard_handle_of(path) != nullptr;
}

std::error_code check_writable(const std::string& path) {
    switch (destination_kind(path)) {
        case DestinationKind::folder:
            return std::make_error_code(std::errc::is_a_directory);
        case DestinationKind::regular: {
            const Handle file(CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            return file.is_open() ? std::error_code() : last_error();
        }
        case DestinationKind::missing:
        case DestinationKind::other:
            break;
    }
    return {};
}

std::unique_ptr<TextDestination> open_for_appending(const std::string& path,
                                                    std::error_code& error) {
    error.clear();
    const DestinationKind kind = destination_kind(path);
    if (kind == DestinationKind::folder) {
        error = std::make_error_code(std::errc::is_a_directory);
        return nullptr;
    }
    // Standard output's or error's own file ("--log out.txt > out.txt") is
    // written through their handle: a file opened anew would keep a place of
    // its own in it, and the transcript would overwrite the log.
    if (const HANDLE own = standard_handle_of(path); own != nullptr) {
        HANDLE copy = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            error = last_error();
            return nullptr;
        }
        return std::make_unique<AppendingFile>(copy);
    }
    // A file on a disk only ever grows at its end; a console or a pipe is
    // written as it is.
    const bool file = kind == DestinationKind::missing || kind == DestinationKind::regular;
    const HANDLE handle = CreateFileA(
        path.c_str(), file ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, file ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return nullptr;
    }
    // A run's record starts on a line of its own.
    return std::make_unique<AppendingFile>(
        handle, kind == DestinationKind::regular && ends_inside_a_line(path));
}

}  // namespace kestrune
