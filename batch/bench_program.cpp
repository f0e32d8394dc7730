#include "batch/bench_program.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "app/ports.hpp"
#include "batch/batch.hpp"
#include "batch/devices.hpp"
#include "batch/record.hpp"
#include "record/destination.hpp"
#include "record/driver_log.hpp"
#include "record/status.hpp"

namespace kestrune {

namespace {

// How long the end waits for the log's destination to take what is left.
constexpr std::chrono::milliseconds LOG_WAIT{2000};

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

// The bench's records into the status file: each one whole in place of the
// last where the file is a regular file, only the last one elsewhere (a
// pipe's reader gets one record, as from a single run).
class StatusRecords final : public BatchRecordSink {
  public:
    explicit StatusRecords(StatusFile& file) : file_(file) {}
    void changed(const std::string& record) override {
        if (file_.replaces_whole()) {
            write(record);
        }
    }
    void finished(const std::string& record) override { write(record); }

  private:
    void write(const std::string& record) {
        if (std::string problem; !file_.finish(record, problem)) {
            std::fprintf(stderr, "kestrune-update: %s\n", problem.c_str());
        }
    }
    StatusFile& file_;
};

}  // namespace

int run_bench_program(const Options& options, const std::string& program_version) {
    const std::string clash =
        destination_clash(options.log_file, options.status_file, UPDATE_FILE_NAME);
    if (!clash.empty()) {
        return usage_error(clash);
    }
    WarningLines warnings;
    const bool all = options.ports.empty();
    // Named ports are checked before anything is touched.
    if (!all) {
        if (const DeviceChoice named = named_devices(options.ports, warnings);
            !named.problem.empty()) {
            return usage_error(named.problem);
        }
    }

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
    StatusFile status;
    std::optional<StatusRecords> records;
    if (options.status_file) {
        BatchFacts nothing_yet;
        nothing_yet.totals =
            options.repeat ? std::optional<BenchTotals>(BenchTotals{}) : std::nullopt;
        if (std::string problem;
            !status.begin(*options.status_file, batch_record(nothing_yet, {}), problem)) {
            std::fprintf(stderr, "kestrune-update: %s\n", problem.c_str());
            if (log) {
                log->finish(std::chrono::milliseconds(0));
            }
            if (log_created) {
                std::remove(options.log_file->c_str());
            }
            return USAGE_EXIT_CODE;
        }
        records.emplace(status);
    }

    const auto log_start = steady_microseconds();
    BenchSetup setup;
    setup.repeat = options.repeat;
    setup.find_devices = [&] {
        return named_devices(all ? converter_port_names() : options.ports, warnings).devices;
    };
    setup.console = &system_console();
    setup.clock = &system_clock();
    setup.screen = &system_row_screen();
    setup.log = log ? &*log : nullptr;
    setup.record = records ? &*records : nullptr;
    setup.log_clock = [log_start] { return steady_microseconds() - log_start; };
    setup.flush_warnings = [&warnings] { warnings.write_out(); };
    if (log) {
        log->write_line("batch: 0.000 ms " + utc_time_now() + " kestrune-update " +
                        program_version + " starts a bench");
    }
    const int code = run_bench(setup);
    warnings.write_out();
    if (log) {
        if (const std::uint64_t lost = log->finish(LOG_WAIT); lost > 0) {
            std::fprintf(stderr,
                         "kestrune-update: %llu lines of the log could not be written to %s\n",
                         static_cast<unsigned long long>(lost), options.log_file->c_str());
        }
    }
    return code;
}

}  // namespace kestrune
