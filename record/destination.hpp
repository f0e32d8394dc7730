// The files named by --log and --status: what a path leads to, whether two
// paths lead to the same file, and appending to one from a thread of its own.
// destination_clash is portable (record/destination.cpp); the rest has one
// implementation per platform: record/destination_posix.cpp,
// record/destination_win32.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// Whether the path leads to the file standard output or standard error
// writes to (such as /dev/stdout, or the file "> out.txt" made).
bool is_standard_output_or_error(const std::string& path);

// Whether the destination may be written, as opening it to append would
// find: a regular file by opening it for writing and closing it again,
// anything else without opening it (opening a FIFO and closing it again would
// end its reader's input). Clear, or the reason why not.
std::error_code check_writable(const std::string& path);

// Where a QueuedLog's text goes: written in the queue's own thread, which
// may wait there as long as the destination makes it.
class TextDestination {
  public:
    virtual ~TextDestination() = default;
    // Called first, in the queue's thread: opens the destination when that
    // had to wait (a FIFO without a reader); may wait. False when it cannot
    // be opened.
    virtual bool open() = 0;
    // Writes all of `text` at the destination's end; may wait. False when
    // the destination refuses it (its reader gone, a full disk).
    virtual bool write(std::string_view text) = 0;
    // Why open() or write() last failed.
    virtual std::error_code failure() const = 0;
};

// Opens the file at `path` for appending without waiting: a regular file is
// created when missing; a FIFO without a reader is left for open() to wait
// for. Nothing with `error` set when it cannot be opened at all (such as
// /dev/tty without a terminal, or a socket).
std::unique_ptr<TextDestination> open_for_appending(const std::string& path,
                                                    std::error_code& error);

}  // namespace kestrune
