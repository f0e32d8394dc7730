/*
 * Runs one bench for the program's options. Named ports and both files are checked first, so a
 * usage error leaves nothing touched. A BenchSetup is then filled with the system's console, clock
 * and row screen, the log and the status sink, and handed to run_bench. Warning lines from the
 * devices' drivers gather in one WarningLines, which the bench writes out between its other work
 * and which is written out once more after it. The log is finished last, and gets LOG_WAIT only
 * when the ending hook saw it written.
 */
#include "batch/bench_program.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/ports.hpp"
#include "batch/batch.hpp"
#include "batch/devices.hpp"
#include "batch/record.hpp"
#include "record/driver_log.hpp"
#include "record/run_files.hpp"
#include "record/status.hpp"

namespace kestrune {

namespace {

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
        // A failed write is reported on standard error and does not end the bench, and later
        // records are still tried.
        if (std::string problem; !file_.finish(record, problem)) {
            std::fprintf(stderr, "kestrune-update: %s\n", problem.c_str());
        }
    }
    StatusFile& file_;
};

}  // namespace

int run_bench_program(const Options& options, const std::string& program_version) {
    WarningLines warnings;
    const bool all = options.ports.empty();
    // Named ports and both files are checked before anything is touched.
    if (!all) {
        // The names are checked here once, so that two names of one port are caught before the
        // files open. find_devices runs named_devices on them again at every batch.
        if (const DeviceChoice named = named_devices(options.ports, warnings);
            !named.problem.empty()) {
            return usage_error(named.problem);
        }
    }
    RunFiles files;
    std::optional<FilesProblem> problem = files.open_log(options.log_file, options.status_file);
    if (!problem) {
        BatchFacts nothing_yet;
        // Before any batch, the record has batch 0 and no devices, and it has zero totals only
        // with --repeat.
        nothing_yet.totals =
            options.repeat ? std::optional<BenchTotals>(BenchTotals{}) : std::nullopt;
        problem = files.begin_status(options.status_file, batch_record(nothing_yet, {}));
    }
    if (problem) {
        return usage_error(problem->line, problem->with_usage);
    }
    std::optional<StatusRecords> records;
    if (options.status_file) {
        records.emplace(files.status());
    }

    QueuedLog* log = files.log();
    const auto log_start = steady_microseconds();
    BenchSetup setup;
    setup.repeat = options.repeat;
    setup.find_devices = [&] {
        return named_devices(all ? converter_port_names() : options.ports, warnings).devices;
    };
    setup.console = &system_console();
    setup.clock = &system_clock();
    setup.screen = &system_row_screen();
    setup.log = log;
    setup.record = records ? &*records : nullptr;
    setup.log_clock = [log_start] { return steady_microseconds() - log_start; };
    setup.flush_warnings = [&warnings] { warnings.write_out(); };
    bool log_written = false;
    // log_written stays false when there is no log or when wait_written returns false. finish_log
    // is then given no time to wait.
    setup.ending_recorded = [log, &log_written] {
        log_written = log != nullptr && log->wait_written(LOG_WAIT);
    };
    if (log != nullptr) {
        log->write_line("batch: 0.000 ms " + start_note(utc_time_now(), program_version) +
                        " a bench");
    }
    const int code = run_bench(setup);
    warnings.write_out();
    files.finish_log(log_written ? LOG_WAIT : std::chrono::milliseconds(0));
    return code;
}

}  // namespace kestrune
