// The program's entry: reads the options, wires the platform's driver,
// console and clock to the run, and with --log or --status puts the recording
// driver between the run and the real one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/destination.hpp"
#include "app/driver_log.hpp"
#include "app/options.hpp"
#include "app/ports.hpp"
#include "app/run.hpp"
#include "app/status.hpp"
#include "console/ending_signals.hpp"
#include "console/standard_streams.hpp"

namespace {

using namespace kestrune;

constexpr const char* PROGRAM_VERSION = KESTRUNE_VERSION;

// 5 MB of image buffer: static storage, never on the stack.
std::optional<RunState> run_state;

std::string utc_time_now() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "?";
    if (const std::tm* utc = std::gmtime(&now)) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    }
    return text;
}

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "kestrune-update: %s\n%s", problem.c_str(), usage_text().c_str());
    return USAGE_EXIT_CODE;
}

// How long the ending waits for the log's destination to take what is left.
constexpr std::chrono::milliseconds LOG_WAIT{2000};
// How long a signal that ends the program (Ctrl+C, SIGTERM, a hang-up) waits
// for the log's thread to write out what is queued.
constexpr std::uint32_t SIGNAL_LOG_WAIT_MS = 500;

// The log a signal waits for, while there is one.
std::atomic<QueuedLog*> log_for_signals{nullptr};

bool log_out_yet() {
    const QueuedLog* log = log_for_signals.load();
    return log == nullptr || log->all_written();
}

// The record of the run's ending, made the moment the run knows it, before
// its last pause or key wait: the log's last lines, written out within
// LOG_WAIT, and the final status record.
class EndingRecord final : public EndingObserver {
  public:
    EndingRecord(const Options& options, const PortChoice& choice, LoggingDriver& driver,
                 QueuedLog* log, StatusFile& status, Clock& clock)
        : options_(options),
          choice_(choice),
          driver_(driver),
          log_(log),
          status_(status),
          clock_(clock),
          start_ms_(clock.tick_ms()) {}

    void ending_known(const RunState& state, Ending ending) override {
        record(state, exit_code(ending));
    }

    // Once: the run's figures, its port and ending in the log, the final
    // status record.
    void record(const RunState& state, int code) {
        if (recorded_) {
            return;
        }
        recorded_ = true;
        const std::uint32_t duration_ms = clock_.tick_ms() - start_ms_;
        LinkFigures figures{driver_.bytes_written(), driver_.bytes_read(), duration_ms,
                            port_in_use(choice_)};
        if (figures.port.empty() && options_.port) {
            figures.port = *options_.port;  // given, but never opened
        }
        driver_.note(port_note(figures.port));
        driver_.note(ending_note(state.ending, duration_ms, code));
        std::string problem;
        if (options_.status_file && !status_.finish(status_json(state, code, figures), problem)) {
            std::fprintf(stderr, "kestrune-update: %s\n", problem.c_str());
        }
        if (log_ != nullptr) {
            if (const std::uint64_t dropped = log_->dropped(); dropped > 0) {
                driver_.note(
                    std::to_string(dropped) +
                    " lines of this log were lost: its destination did not take them in time");
            }
            log_written_ = log_->wait_written(LOG_WAIT);
        }
    }

    // Whether the log had taken every line by the ending: the exit then
    // waits for the last few lines again.
    bool log_written() const { return log_written_; }

  private:
    const Options& options_;
    const PortChoice& choice_;
    LoggingDriver& driver_;
    QueuedLog* log_;
    StatusFile& status_;
    Clock& clock_;
    const std::uint32_t start_ms_;
    bool recorded_ = false;
    bool log_written_ = false;
};

// The run with the recording driver in place; writes the log and the status.
int recorded_run(const Options& options, const PortChoice& choice) {
    const std::string clash =
        destination_clash(options.log_file, options.status_file, UPDATE_FILE_NAME);
    if (!clash.empty()) {
        return usage_error(clash);
    }
    // Both files are checked before the run; one that cannot be written
    // leaves nothing behind, not even a new empty log.
    std::unique_ptr<TextDestination> log_destination;
    bool log_created = false;
    if (options.log_file) {
        log_created = destination_kind(*options.log_file) == DestinationKind::missing;
        std::error_code error;
        log_destination = open_for_appending(*options.log_file, error);
        if (!log_destination) {
            std::fprintf(stderr, "kestrune-update: cannot open log file %s: %s\n",
                         options.log_file->c_str(), error.message().c_str());
            return USAGE_EXIT_CODE;
        }
    }
    std::optional<QueuedLog> log;
    if (log_destination) {
        log.emplace(std::move(log_destination));
        log_for_signals = &*log;
        wait_before_ending(log_out_yet, SIGNAL_LOG_WAIT_MS);
    }
    LoggingDriver driver(*choice.driver, log ? &*log : nullptr, steady_microseconds);
    LoggingConsole console(system_console(), driver);
    Clock& clock = system_clock();
    RunState& state = run_state.emplace(driver, clock, console);
    state.link.device_index = choice.device_index;

    StatusFile status;
    std::string problem;
    if (options.status_file &&
        !status.begin(*options.status_file,
                      status_json(state, std::nullopt, {0, 0, 0, options.port.value_or("")}),
                      problem)) {
        std::fprintf(stderr, "kestrune-update: %s\n", problem.c_str());
        if (log) {
            log->finish(std::chrono::milliseconds(0));
            log_for_signals = nullptr;
        }
        if (log_created) {
            std::remove(options.log_file->c_str());
        }
        return USAGE_EXIT_CODE;
    }

    driver.note(start_note(utc_time_now(), PROGRAM_VERSION));
    driver.before_first_open([&] { driver.note(file_note(state.image, UPDATE_FILE_NAME)); });
    EndingRecord ending(options, choice, driver, log ? &*log : nullptr, status, clock);
    state.ending_observer = &ending;
    const int exit_code = run_update(state);
    ending.record(state, exit_code);  // every ending has told it already
    state.ending_observer = nullptr;

    if (log) {
        const auto wait = ending.log_written() ? LOG_WAIT : std::chrono::milliseconds(0);
        const std::uint64_t lost = log->finish(wait);
        log_for_signals = nullptr;
        if (lost > 0) {
            const std::error_code failure = log->failure();
            std::fprintf(stderr,
                         "kestrune-update: %llu lines of the log could not be written to %s%s\n",
                         static_cast<unsigned long long>(lost), options.log_file->c_str(),
                         failure ? (": " + failure.message()).c_str() : "");
        }
    }
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    if (!hold_standard_streams_open()) {
        std::fputs(
            "kestrune-update: a standard stream is closed, and the null device cannot be "
            "opened in its place\n",
            stderr);
        return USAGE_EXIT_CODE;
    }
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Options options = parse_options(arguments, platform_spellings());
    switch (options.action) {
        case Action::usage_error:
            return usage_error(options.problem);
        case Action::help:
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        case Action::version:
            std::printf("kestrune-update %s\n", PROGRAM_VERSION);
            return 0;
        case Action::list:
            std::fputs(list_ports().c_str(), stdout);
            return 0;
        case Action::update:
            break;
    }
    const PortChoice choice = choose_port(options.port);
    if (choice.driver == nullptr) {
        return usage_error(choice.problem);
    }
    if (options.log_file || options.status_file) {
        return recorded_run(options, choice);
    }
    RunState& state = run_state.emplace(*choice.driver, system_clock(), system_console());
    state.link.device_index = choice.device_index;
    return run_update(state);
}
