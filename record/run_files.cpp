/*
 * Holds the run's log queue and status file, and opens, cleans up and finishes them in order.
 * open_log checks the destinations and starts the queue, begin_status writes the first status
 * record, and finish_log or the destructor stops the queue. While a log is open, an atomic global
 * pointer to it lets a signal's wait ask whether everything queued has been written.
 */
#include "record/run_files.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

#include "console/ending_signals.hpp"
#include "image/update_image.hpp"
#include "record/destination.hpp"

namespace kestrune {

std::string utc_time_now() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "?";
    // gmtime gives null when the time has no UTC form, and the text then stays "?".
    if (const std::tm* utc = std::gmtime(&now)) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    }
    return text;
}

namespace {

// The log a signal waits for, while there is one.
std::atomic<QueuedLog*> log_for_signals{nullptr};

bool log_out_yet() {
    const QueuedLog* log = log_for_signals.load();
    return log == nullptr || log->all_written();
}

}  // namespace

RunFiles::~RunFiles() {
    if (log_) {
        finish_log(std::chrono::milliseconds(0));
    }
}

std::optional<FilesProblem> RunFiles::open_log(const std::optional<std::string>& log_file,
                                               const std::optional<std::string>& status_file) {
    const std::string clash = destination_clash(log_file, status_file, UPDATE_FILE_NAME);
    if (!clash.empty()) {
        return FilesProblem{clash, true};
    }
    if (!log_file) {
        return std::nullopt;
    }
    // Checked before open_for_appending creates the file, so begin_status knows whether removing
    // it leaves things as they were.
    log_created_ = destination_kind(*log_file) == DestinationKind::missing;
    std::error_code error;
    std::unique_ptr<TextDestination> destination = open_for_appending(*log_file, error);
    if (!destination) {
        return FilesProblem{"cannot open log file " + *log_file + ": " + error.message()};
    }
    log_path_ = *log_file;
    log_.emplace(std::move(destination));
    // Set only after emplace, so the signal's check never sees a log that is not yet built.
    log_for_signals = &*log_;
    wait_before_ending(log_out_yet, SIGNAL_LOG_WAIT_MS);
    return std::nullopt;
}

std::optional<FilesProblem> RunFiles::begin_status(const std::optional<std::string>& status_file,
                                                   const std::string& first_record) {
    std::string problem;
    if (!status_file || status_.begin(*status_file, first_record, problem)) {
        return std::nullopt;
    }
    // Nothing is left behind, not even a new empty log.
    if (log_) {
        log_->finish(std::chrono::milliseconds(0));
        // Cleared before reset, so a signal arriving now does not read a destroyed log.
        log_for_signals = nullptr;
        log_.reset();
        if (log_created_) {
            std::remove(log_path_.c_str());
        }
    }
    return FilesProblem{problem};
}

void RunFiles::finish_log(std::chrono::milliseconds wait) {
    if (!log_) {
        return;
    }
    const std::uint64_t lost = log_->finish(wait);
    log_for_signals = nullptr;
    if (lost > 0) {
        const std::error_code failure = log_->failure();
        std::fprintf(stderr,
                     "kestrune-update: %llu lines of the log could not be written to %s%s\n",
                     static_cast<unsigned long long>(lost), log_path_.c_str(),
                     failure ? (": " + failure.message()).c_str() : "");
    }
    log_.reset();
}

}  // namespace kestrune
