// The program's entry: reads the options, hands several devices to the bench
// (batch/bench_program.*), and otherwise wires the platform's driver, console
// and clock to the single run, with --log or --status putting the recording
// driver between the run and the real one.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "app/ports.hpp"
#include "app/run.hpp"
#include "batch/bench_program.hpp"
#include "console/ending_signals.hpp"
#include "console/standard_streams.hpp"
#include "record/driver_log.hpp"
#include "record/run_files.hpp"
#include "record/status.hpp"

namespace {

using namespace kestrune;

constexpr const char* PROGRAM_VERSION = KESTRUNE_VERSION;

// 5 MB of image buffer: static storage, never on the stack.
std::optional<RunState> run_state;

// The files cannot be used: exit code 2, nothing touched.
int files_problem(const FilesProblem& problem) {
    return usage_error(problem.line, problem.with_usage);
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
        std::string port = port_in_use(choice_);
        if (port.empty() && options_.port) {
            port = *options_.port;  // given, but never opened
        }
        const LinkFigures figures =
            note_ending(driver_, state, code, clock_.tick_ms() - start_ms_, std::move(port));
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
    // Both files are checked before the run; one that cannot be written
    // leaves nothing behind, not even a new empty log.
    RunFiles files;
    if (const auto problem = files.open_log(options.log_file, options.status_file)) {
        return files_problem(*problem);
    }
    QueuedLog* log = files.log();
    LoggingDriver driver(*choice.driver, log, steady_microseconds);
    LoggingConsole console(system_console(), driver);
    Clock& clock = system_clock();
    RunState& state = run_state.emplace(driver, clock, console);
    state.link.device_index = choice.device_index;
    if (const auto problem = files.begin_status(
            options.status_file,
            status_json(state, std::nullopt, {0, 0, 0, options.port.value_or("")}))) {
        return files_problem(*problem);
    }

    driver.note(start_note(utc_time_now(), PROGRAM_VERSION));
    driver.before_first_open([&] { driver.note(file_note(state.image, UPDATE_FILE_NAME)); });
    EndingRecord ending(options, choice, driver, log, files.status(), clock);
    state.ending_observer = &ending;
    const int exit_code = run_update(state);
    ending.record(state, exit_code);  // every ending has told it already
    state.ending_observer = nullptr;
    files.finish_log(ending.log_written() ? LOG_WAIT : std::chrono::milliseconds(0));
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    if (!hold_standard_streams_open("kestrune-update")) {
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
    if (is_batch(options)) {
        return run_bench_program(options, PROGRAM_VERSION);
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
