// The program's entry: reads the options, wires the platform's driver,
// console and clock to the run, and with --log or --status puts the recording
// driver between the run and the real one.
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
    }
    LoggingDriver driver(*choice.driver, log ? &*log : nullptr, steady_microseconds);
    LoggingConsole console(system_console(), driver);
    Clock& clock = system_clock();
    RunState& state = run_state.emplace(driver, clock, console);
    state.link.device_index = choice.device_index;
    LinkFigures figures{0, 0, 0, options.port.value_or("")};

    StatusFile status;
    std::string problem;
    if (options.status_file &&
        !status.begin(*options.status_file, status_json(state, std::nullopt, figures), problem)) {
        std::fprintf(stderr, "kestrune-update: %s\n", problem.c_str());
        if (log) {
            log->finish(std::chrono::milliseconds(0));
        }
        if (log_created) {
            std::remove(options.log_file->c_str());
        }
        return USAGE_EXIT_CODE;
    }

    driver.note(start_note(utc_time_now(), PROGRAM_VERSION));
    driver.before_first_open([&] { driver.note(file_note(state.image, UPDATE_FILE_NAME)); });
    const std::uint32_t start_ms = clock.tick_ms();
    const int exit_code = run_update(state);
    const std::uint32_t duration_ms = clock.tick_ms() - start_ms;

    figures = {driver.bytes_written(), driver.bytes_read(), duration_ms, port_in_use(choice)};
    if (figures.port.empty() && options.port) {
        figures.port = *options.port;  // given, but never opened
    }
    driver.note(port_note(figures.port));
    driver.note(ending_note(state.ending, duration_ms, exit_code));
    if (options.status_file && !status.finish(status_json(state, exit_code, figures), problem)) {
        std::fprintf(stderr, "kestrune-update: %s\n", problem.c_str());
    }
    if (log) {
        if (const std::uint64_t dropped = log->dropped(); dropped > 0) {
            driver.note(std::to_string(dropped) +
                        " lines of this log were lost: its destination did not take them in time");
        }
        if (const std::uint64_t lost = log->finish(LOG_WAIT); lost > 0) {
            std::fprintf(stderr,
                         "kestrune-update: %llu lines of the log could not be written to %s\n",
                         static_cast<unsigned long long>(lost), options.log_file->c_str());
        }
    }
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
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
