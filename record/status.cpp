#include "record/status.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "image/replace_file.hpp"
#include "json/json_string.hpp"
#include "record/destination.hpp"
#include "record/driver_log.hpp"

namespace kestrune {

namespace {

// The record in place of the regular file at `path`, whole or not at all.
bool replace_whole(const std::string& path, const std::string& record, std::error_code& error) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
    switch (replace_regular_file(path.c_str(), bytes, error)) {
        case FileReplace::replaced:
            return true;
        case FileReplace::not_regular:  // no longer a regular file
            error = std::make_error_code(std::errc::invalid_argument);
            break;
        case FileReplace::failed:
            break;
    }
    return false;
}

}  // namespace

bool StatusFile::begin(const std::string& path, const std::string& running_record,
                       std::string& problem) {
    path_ = path;
    const DestinationKind kind = destination_kind(path);
    whole_file_ = (kind == DestinationKind::missing || kind == DestinationKind::regular) &&
                  !is_standard_output_or_error(path);
    // A file that may not be written is refused as the log refuses it,
    // though a new file beside it could take its name.
    std::error_code error =
        kind == DestinationKind::missing ? std::error_code() : check_writable(path);
    if (!error && whole_file_ && !replace_whole(path, running_record, error) &&
        kind == DestinationKind::regular) {
        // The file is there and may be written, but the record goes to a new
        // file beside it first (a file in /proc has no room for one).
        problem = "cannot open status file " + path +
                  ": cannot write a new file beside it: " + error.message();
        return false;
    }
    if (!error) {
        return true;
    }
    problem = "cannot open status file " + path + ": " + error.message();
    return false;
}

bool StatusFile::finish(const std::string& record, std::string& problem) {
    std::error_code error;
    std::string_view line = record;
    if (whole_file_) {
        if (replace_whole(path_, record, error)) {
            return true;
        }
    } else if (auto destination = open_for_appending(path_, error)) {
        // Written in a thread of its own, so that a FIFO without a reader,
        // or one that reads no more, never holds up the program's exit.
        QueuedLog once(std::move(destination));
        while (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        once.write_line(line);
        if (once.finish(STATUS_WAIT) != 0) {
            const std::error_code failure = once.failure();
            problem = "cannot write status file " + path_ + ": " +
                      (failure ? failure.message()
                               : "it was not taken within " + std::to_string(STATUS_WAIT.count()) +
                                     " ms");
            return false;
        }
        return true;
    }
    if (!error) {
        return true;
    }
    problem = "cannot write status file " + path_ + ": " + error.message();
    return false;
}

}  // namespace kestrune
