// Writing a regular file whole or not at all: the one way kestrune-pack
// writes an update file and the updater its status record. One implementation
// per platform, chosen by the build.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace kestrune {

enum class FileReplace {
    replaced,     // the file at the path holds exactly the bytes
    not_regular,  // the path leads to a folder, a device, a FIFO...: left alone
    failed        // nothing changed; error says why
};

// Creates the regular file at `path`, or replaces it, with `bytes`. The bytes
// go to a new file in the same folder first, which is written out to the
// disk and then takes the name in one step, so a reader finds the old file
// or the new one and never a part. A failed write (a full disk) leaves the
// old file as it was and nothing beside it. On POSIX systems a replaced file
// keeps its mode, and a symbolic link stays: the file it leads to is replaced.
FileReplace replace_regular_file(const char* path, std::span<const std::uint8_t> bytes,
                                 std::error_code& error);

}  // namespace kestrune
