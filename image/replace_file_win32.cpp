// Replacing a regular file with the Win32 file API: a new file beside it,
// flushed, then moved over the old one.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "image/replace_file.hpp"

namespace kestrune {

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

constexpr std::string_view TEMPORARY_END = ".tmp";

// A name for the new file beside `target` that no other writer uses:
// "TARGET.PID-N.tmp".
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) +
           std::string(TEMPORARY_END);
}

// Whether `entry`, a name in the target's folder, is one of the target's new
// files: "NAME.PID-N.tmp" (the case of letters does not count).
bool is_temporary_name(std::string_view entry, std::string_view name) {
    if (entry.size() <= name.size() + 1 + TEMPORARY_END.size() ||
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry.data(),
                       static_cast<int>(name.size()), name.data(),
                       static_cast<int>(name.size())) != CSTR_EQUAL ||
        entry[name.size()] != '.' || !entry.ends_with(TEMPORARY_END)) {
        return false;
    }
    entry = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - TEMPORARY_END.size());
    const std::size_t dash = entry.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(entry.substr(0, dash)) &&
           digits(entry.substr(dash + 1));
}

// Removes the new files beside `target` that a writer killed before its file
// took the name left behind. A writer holds its new file open without
// sharing until it is renamed, so one that can be deleted is nobody's.
void clear_abandoned(const std::string& target) {
    const std::size_t separator = target.find_last_of("/\\:");
    const std::string folder =
        separator == std::string::npos ? "" : target.substr(0, separator + 1);
    const std::string name = target.substr(separator == std::string::npos ? 0 : separator + 1);
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((target + ".*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            is_temporary_name(found.cFileName, name)) {
            DeleteFileA((folder + found.cFileName).c_str());
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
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
    clear_abandoned(path);
    return FileReplace::replaced;
}

}  // namespace kestrune
