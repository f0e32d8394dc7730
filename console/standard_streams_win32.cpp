// Standard handles held valid with the NUL device.
//
// A process started without a console and without handles of its own gets
// none (GetStdHandle returns null); the C runtime then drops what is written
// to stdout and stderr, and a read fails. A parent may also pass a value that
// is no handle in this process (a handle it did not let the child inherit):
// the C runtime sees that at its start and treats the stream as missing, but
// GetStdHandle keeps returning the value, and the next handle the program
// opens itself, the device's among them, may take it. Every missing or
// foreign standard handle is therefore replaced with NUL, opened the other
// way round so that a read from standard input and a write to standard
// output or error still fail.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <initializer_list>

#include "console/standard_streams.hpp"

namespace kestrune {

namespace {

bool is_handle_of_this_process(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace

bool hold_standard_streams_open() {
    for (const DWORD standard : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (is_handle_of_this_process(GetStdHandle(standard))) {
            continue;
        }
        const DWORD access = standard == STD_INPUT_HANDLE ? GENERIC_WRITE : GENERIC_READ;
        const HANDLE null_device =
            CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (null_device == INVALID_HANDLE_VALUE) {
            return false;
        }
        if (!SetStdHandle(standard, null_device)) {
            CloseHandle(null_device);
            return false;
        }
    }
    return true;
}

}  // namespace kestrune
