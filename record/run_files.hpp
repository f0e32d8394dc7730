// The files of --log and --status around a run or a bench: checked and
// opened before anything is touched, the log finished at the end. The single
// run (app/main.cpp) and the bench (batch/bench_program.cpp) both open them
// here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "record/driver_log.hpp"
#include "record/status.hpp"

namespace kestrune {

// How long the end waits for the log's destination to take what is left.
inline constexpr std::chrono::milliseconds LOG_WAIT{2000};
// How long a signal that ends the program (Ctrl+C, SIGTERM, a hang-up) waits
// for the log's thread to write out what is queued.
inline constexpr std::uint32_t SIGNAL_LOG_WAIT_MS = 500;

// The time now, as the log's first line gives it: "2026-01-31T12:00:00Z".
std::string utc_time_now();

// Why the files cannot be used: a line for standard error, without the
// program's name, and whether the usage follows it.
struct FilesProblem {
    std::string line;
    bool with_usage = false;
};

class RunFiles {
  public:
    RunFiles() = default;
    ~RunFiles();
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;

    // Checks the files (never the update file, never one another) and opens
    // the log for appending: its queue ready, and written out within
    // SIGNAL_LOG_WAIT_MS when a signal ends the program. Nothing when both
    // may be used; otherwise what to say, and nothing has been made.
    std::optional<FilesProblem> open_log(const std::optional<std::string>& log_file,
                                         const std::optional<std::string>& status_file);
    // Puts `first_record` in place in the status file, when there is one.
    // On failure the log is let go and a log file open_log made is removed,
    // so that nothing is left behind.
    std::optional<FilesProblem> begin_status(const std::optional<std::string>& status_file,
                                             const std::string& first_record);

    // The log's queue; nullptr without --log.
    QueuedLog* log() { return log_ ? &*log_ : nullptr; }
    StatusFile& status() { return status_; }

    // Waits at most `wait` for the log's destination to take what is left,
    // then says on standard error how many lines of it were lost.
    void finish_log(std::chrono::milliseconds wait);

  private:
    std::string log_path_;
    bool log_created_ = false;
    std::optional<QueuedLog> log_;
    StatusFile status_;
};

}  // namespace kestrune
