// The status record of a run (--status): one JSON object, saying the run is
// under way from its start and how it ended at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/run.hpp"

namespace kestrune {

// What the run's own state does not hold: the bytes moved (from the
// LoggingDriver), the run's length on the clock and the port used.
struct LinkFigures {
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_read = 0;
    std::uint32_t duration_ms = 0;
    std::string port;
};

// The ending as the status record and the log name it: "completed", "declined" ...
std::string_view ending_name(Ending ending);

// One JSON object on one line, with a line end: the ending and its message,
// the exit code, the versions (null where the run did not learn them), the
// blocks sent and accepted, the refusals, the bytes and the duration. Before
// the run has ended: the ending "running", and null for its message and the
// exit code.
std::string status_json(const RunState& state, std::optional<int> exit_code,
                        const LinkFigures& figures);

// The same fields for one device of a batch, as one JSON object without line
// end: the batch has loaded `image` before any device is reached, so its new
// version and length are known from the start.
std::string device_status_json(const DeviceRun& run, const UpdateImage& image,
                               std::optional<int> exit_code, const LinkFigures& figures);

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
