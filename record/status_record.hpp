// The status record of a run: one JSON object that says how the run ended
// and what it came to. The console program writes it with --status; the web
// page puts it in its record for support.
#pragma once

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

}  // namespace kestrune
