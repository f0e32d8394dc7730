// The status record of a run (--status): one JSON object, saying the run is
// under way from its start and how it ended at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/run.hpp"
#include "record/status_record.hpp"

namespace kestrune {

// How long the ending waits for a destination that is no regular file (a
// FIFO's reader) to take the record.
inline constexpr std::chrono::milliseconds STATUS_WAIT{1000};

// Where the record goes (--status).
class StatusFile {
  public:
    // A regular file (or none yet) gets `running_record` at once, whole, in
    // place of any earlier record. A terminal, a pipe, a FIFO, or the file
    // standard output or error writes to, is only checked here and gets one
    // record at the ending, appended. False with `problem` (a line for
    // standard error, without line end) when no record can be written there.
    bool begin(const std::string& path, const std::string& running_record, std::string& problem);
    // The final record: a regular file is replaced whole, through a new file
    // beside it; any other destination gets it appended, waiting at most
    // STATUS_WAIT. False with `problem` when it did not get there whole.
    bool finish(const std::string& record, std::string& problem);
    // Whether the destination is a regular file that each record replaces
    // whole (so that records between the first and the last may go there).
    bool replaces_whole() const { return whole_file_; }

  private:
    std::string path_;
    bool whole_file_ = false;
};

}  // namespace kestrune
