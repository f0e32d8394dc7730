// The files named by --log and --status: what a path leads to, and whether
// two paths lead to the same file. destination_clash is portable
// (app/destination.cpp); the rest has one implementation per platform:
// app/destination_posix.cpp, app/destination_win32.cpp.
#pragma once

#include <optional>
#include <string>

namespace kestrune {

// Why the files named by the options may not be used: the log or the status
// file is the update file (whatever path names it), or they are one file.
// Empty when they may; nothing is touched either way.
std::string destination_clash(const std::optional<std::string>& log_file,
                              const std::optional<std::string>& status_file,
                              const std::string& update_file);

enum class DestinationKind {
    missing,  // nothing there yet: a regular file will be made
    regular,  // a regular file (through any symbolic links)
    folder,   // cannot be written
    other,    // a terminal, a pipe, a FIFO, a device
};

DestinationKind destination_kind(const std::string& path);

// Whether the two paths lead to the same file: by the file's identity
// (device and inode; volume and file index) when it is there, by its folder's
// identity and its name when it is not (the case of letters does not count on
// Windows). "Kestrune.fwu", "./Kestrune.fwu", a hard link and a symbolic link
// to it are the same file.
bool same_destination(const std::string& left, const std::string& right);

}  // namespace kestrune
