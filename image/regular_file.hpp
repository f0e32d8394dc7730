// Reading a regular file: the one way the updater and kestrune-pack read a
// file. One implementation per platform, chosen by the build.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace kestrune {

enum class FileRead {
    read,
    cannot_open,  // not there, or not to be opened
    not_regular,  // a folder, a device, a FIFO or a socket
    read_failed   // opened, but the read failed part-way
};

// Opens the file at path for binary reading when it is a regular file, never
// waiting for it (others may still read and write it), reads up to dest.size()
// bytes into dest and closes it again on every path. length is the number of
// bytes read, also after a read that failed part-way; the bytes of dest from
// length on are left in an undefined state. error is the system's reason for
// cannot_open and read_failed, and clear otherwise.
FileRead read_regular_file(const char* path, std::span<std::uint8_t> dest, std::uint32_t& length,
                           std::error_code& error);

}  // namespace kestrune
