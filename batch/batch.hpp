// A bench of devices: every device of a batch gets its own run of the single
// update's core (its own link, deadlines, clock, watcher and record); the
// bench starts the runs, gathers their versions for one question, shows one
// row per device and sums the endings.
//
// Each device's run is a thread of its own. The threads share nothing that
// can hold one of them up: the image (read only), the stop request (an
// atomic flag), a mutex held only to copy a few numbers at each block, and
// the log's queue, which never waits for its file. The console, the rows and
// the status record belong to the batch's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "clock/clock.hpp"
#include "console/console.hpp"
#include "link/driver.hpp"
#include "record/call_log.hpp"

namespace kestrune {

// One device of a batch, as the program found it.
struct BatchDevice {
    // The port as the operator names it: "/dev/ttyUSB0", "device index 3".
    std::string port;
    // Its driver: one of its own, or one that keeps nothing per port and may
    // be called from several threads at once (the Windows driver library).
    std::shared_ptr<Driver> driver;
    std::uint32_t device_index = 0;
    // The clock of its deadlines and pauses (the system's in the program).
    Clock* clock = nullptr;
    // The times of its lines in the log, and of its run's duration.
    MicrosecondClock log_clock;
};

// Whether the rows are drawn again in place: only when standard output is the
// console's screen. Otherwise every row is a whole line of its own.
class RowScreen {
  public:
    virtual ~RowScreen() = default;
    virtual bool in_place() const = 0;
    // Moves the cursor up `rows` rows and to column 1, after what was written
    // through `console`.
    virtual void rows_up(Console& console, std::uint32_t rows) = 0;
};

// Every row a whole line: standard output is a file or a pipe.
class LineScreen final : public RowScreen {
  public:
    bool in_place() const override { return false; }
    void rows_up(Console&, std::uint32_t) override {}
};

// Where the batch's record goes (--status): the whole record each time, as
// one JSON object on one line with its line end.
class BatchRecordSink {
  public:
    virtual ~BatchRecordSink() = default;
    // A device's ending, a new batch: the record as it stands. Must not wait
    // long: the batch's thread writes it, and it reads no key meanwhile.
    virtual void changed(const std::string& record) = 0;
    // The program's last record.
    virtual void finished(const std::string& record) = 0;
};

struct BenchSetup {
    const char* update_file = UPDATE_FILE_NAME;
    bool repeat = false;
    // The devices connected now; called at the start of every batch.
    std::function<std::vector<BatchDevice>()> find_devices;
    Console* console = nullptr;
    // The batch's own pauses and key polls, and the rows' pace.
    Clock* clock = nullptr;
    RowScreen* screen = nullptr;
    // Optional: the log, whose lines come from every device's thread at once
    // (each tagged with its port), and the status record.
    LogSink* log = nullptr;
    BatchRecordSink* record = nullptr;
    // The times of the batch's own lines in the log.
    MicrosecondClock log_clock;
    // Optional: called by the batch's thread between its other work, to write
    // out what the devices' drivers said for standard error meanwhile.
    std::function<void()> flush_warnings;
    // Optional: called once the ending is recorded (the last record, the
    // log's ending line), before the last wait or the end, which a signal
    // or a closed window may cut short: to see the log written out.
    std::function<void()> ending_recorded;
};

// The totals of a bench, over all its batches.
struct BenchTotals {
    std::uint32_t batches = 0;
    std::uint32_t devices = 0;
    std::uint32_t completed = 0;
};

// Checks the update file once, then runs a batch with the devices found, and
// with `repeat` one batch after another until the operator ends. Returns the
// exit code: 1 when there was at least one device and every device of every
// batch completed, 0 otherwise.
int run_bench(BenchSetup& setup);

// The exit code of a bench with these totals.
int bench_exit_code(const BenchTotals& totals);

}  // namespace kestrune
