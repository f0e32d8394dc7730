#include "batch/batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/deliberate_keys.hpp"
#include "batch/record.hpp"
#include "batch/rows.hpp"
#include "console/dialogue.hpp"
#include "record/status_record.hpp"

namespace kestrune {

namespace {

// How long the batch's thread waits for news from the devices before it looks
// for a key again.
constexpr std::chrono::milliseconds KEY_POLL{20};
// Rows drawn in place are drawn again at most this often.
constexpr std::uint32_t REDRAW_MS = 250;
// Rows as whole lines: one whenever a device has written another tenth.
constexpr std::uint32_t LINE_STEP_PERCENT = 10;

constexpr char ESCAPE = 27;
constexpr char CTRL_C = 3;

// A line of the batch's own in the log, after the time on the bench's clock.
void batch_note(const BenchSetup& setup, const std::string& text) {
    if (setup.log != nullptr) {
        setup.log->write_line("batch: " + log_time_text(setup.log_clock()) + text);
    }
}

// One device's lines in the batch's log, each after the device's port.
class TaggedLog final : public LogSink {
  public:
    TaggedLog(LogSink& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
    void write_line(std::string_view line) override { log_.write_line(tag_ + std::string(line)); }

  private:
    LogSink& log_;
    std::string tag_;
};

// What the batch's thread and the devices' threads share. The mutex is held
// only to copy a few values, never around a driver call or the console.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // The operator's key: every device stops after the block it is sending.
    std::atomic<bool> stop{false};
    // Devices whose thread is in a phase.
    std::uint32_t busy = 0;
    // Rows to write as whole lines, in the order they came: the device's
    // index and its row then.
    std::vector<std::pair<std::size_t, RowFacts>> lines;
    // A device has ended since the record was last written.
    bool ended = false;
};

bool idle(const RowFacts& facts) {
    return facts.phase == DevicePhase::ready || facts.phase == DevicePhase::ended;
}

// One device of the batch with its own run. Its phases run in a thread of
// their own and touch nothing of another device; between them (and before
// and after) the batch's thread may read its run.
class DeviceSlot {
  public:
    DeviceSlot(BatchDevice device, std::size_t index, Shared& shared, LogSink* log,
               const UpdateImage& image)
        : device_(std::move(device)),
          index_(index),
          shared_(shared),
          image_(image),
          tagged_(log != nullptr ? std::make_unique<TaggedLog>(*log, device_.port + ": ")
                                 : nullptr),
          driver_(*device_.driver, tagged_.get(), device_.log_clock),
          said_(*this),
          console_(said_, driver_),
          run_(driver_, *device_.clock, console_),
          watcher_(*this),
          start_us_(device_.log_clock()) {
        run_.link.device_index = device_.device_index;
        facts_.total_blocks = (image.image_length() + BLOCK_SIZE - 1) / BLOCK_SIZE;
        record_ = json();
    }
    DeviceSlot(const DeviceSlot&) = delete;
    DeviceSlot& operator=(const DeviceSlot&) = delete;

    const std::string& port() const { return device_.port; }
    void note(const std::string& text) { driver_.note(text); }

    // In the device's thread: up to the versions.
    void reach() {
        if (const std::optional<Ending> failed = reach_versions(run_)) {
            end(*failed);
            return;
        }
        const VersionReport& report = run_.report;
        publish(
            [&report](RowFacts& facts) {
                facts.versions_read = true;
                facts.bootloader = {report.bootloader_major(), report.bootloader_minor()};
                facts.old_firmware = {report.firmware_major(), report.firmware_minor()};
                facts.phase = DevicePhase::ready;
            },
            false, true);
    }

    // In the batch's thread, before the device's thread starts the transfer.
    void prepare_transfer() {
        publish([](RowFacts& facts) { facts.phase = DevicePhase::erasing; }, true, false);
    }

    // In the device's thread: erase and transfer after the operator's Y.
    void install() { end(install_image(run_, image_, watcher_)); }

    // The ending: the link closed, the log's ending line, the row. In the
    // device's thread, or in the batch's for a device that is idle.
    void end(Ending ending) {
        close_link(run_.link);
        run_.ending = ending;
        duration_ms_ = static_cast<std::uint32_t>((device_.log_clock() - start_us_) / 1000);
        driver_.note(ending_note(ending, duration_ms_, exit_code(ending)));
        publish(
            [ending](RowFacts& facts) {
                facts.phase = DevicePhase::ended;
                facts.ending = ending;
            },
            true, true);
    }

    // The row as it stands; with the shared mutex held.
    const RowFacts& facts() const { return facts_; }

    // The device's object in the record: as the run stands when it is idle,
    // as it stood at its last idle moment while a phase runs. In the batch's
    // thread, without the mutex.
    const std::string& record() {
        bool now_idle = false;
        {
            const std::lock_guard<std::mutex> lock(shared_.mutex);
            now_idle = idle(facts_);
        }
        if (now_idle) {
            record_ = json();
        }
        return record_;
    }

  private:
    // Hears what the run says, for the row; nothing reaches the console.
    class SaidConsole final : public Console {
      public:
        explicit SaidConsole(DeviceSlot& slot) : slot_(slot) {}
        void write_text(std::string_view text) override { slot_.said(text); }
        char read_key() override { return 'N'; }
        bool key_waiting() override { return false; }
        bool discard_keys() override { return true; }
        void cursor_to_line_start() override {}
        bool has_keyboard() const override { return false; }

      private:
        DeviceSlot& slot_;
    };

    class Watcher final : public TransferWatcher {
      public:
        explicit Watcher(DeviceSlot& slot) : slot_(slot) {}
        void block_done(std::uint32_t, std::uint32_t) override { slot_.block_done(); }
        bool stop_requested() override { return slot_.shared_.stop.load(); }

      private:
        DeviceSlot& slot_;
    };

    void said(std::string_view text) {
        if (text.starts_with(DEVICE_NOT_FOUND)) {
            publish([](RowFacts& facts) { facts.not_found = true; }, false, false);
        } else if (text.starts_with(ERASE_OK)) {
            publish([](RowFacts& facts) { facts.phase = DevicePhase::writing; }, true, false);
        }
    }

    void block_done() {
        const std::uint32_t accepted = run_.transfer.accepted_blocks;
        const std::uint32_t step =
            facts_.total_blocks == 0 ? 0 : accepted * 100 / facts_.total_blocks / LINE_STEP_PERCENT;
        const bool new_step = step != last_step_;
        last_step_ = step;
        publish([accepted](RowFacts& facts) { facts.accepted_blocks = accepted; }, new_step, false);
    }

    // Changes the row under the mutex; `line`: writes it as a whole line too;
    // `phase_over`: the device's thread has done its phase and leaves the run.
    template <typename Change>
    void publish(Change change, bool line, bool phase_over) {
        {
            const std::lock_guard<std::mutex> lock(shared_.mutex);
            change(facts_);
            if (line) {
                shared_.lines.emplace_back(index_, facts_);
            }
            if (phase_over) {
                shared_.ended = shared_.ended || facts_.phase == DevicePhase::ended;
                if (shared_.busy > 0) {
                    --shared_.busy;
                }
            }
        }
        shared_.changed.notify_all();
    }

    std::string json() const {
        const std::optional<int> code =
            run_.ending ? std::optional<int>(exit_code(*run_.ending)) : std::nullopt;
        const LinkFigures figures{run_.ending ? driver_.bytes_written() : 0,
                                  run_.ending ? driver_.bytes_read() : 0,
                                  run_.ending ? duration_ms_ : 0, device_.port};
        return device_status_json(run_, image_, code, figures);
    }

    BatchDevice device_;
    std::size_t index_;
    Shared& shared_;
    const UpdateImage& image_;
    std::unique_ptr<TaggedLog> tagged_;
    LoggingDriver driver_;
    SaidConsole said_;
    LoggingConsole console_;
    DeviceRun run_;
    Watcher watcher_;
    std::uint64_t start_us_;
    std::uint32_t duration_ms_ = 0;
    std::uint32_t last_step_ = 0;
    RowFacts facts_;  // under the shared mutex
    std::string record_;
};

struct BatchOutcome {
    std::uint32_t devices = 0;
    std::uint32_t completed = 0;
    // Declined, or stopped by a key: the operator's own ending.
    bool operator_ended = false;
};

// One batch, from the devices' opening to the summary.
class Batch {
  public:
    Batch(BenchSetup& setup, const UpdateImage& image, std::vector<BatchDevice> devices,
          std::uint32_t number, const BenchTotals& before)
        : setup_(setup), console_(*setup.console), image_(image), number_(number), before_(before) {
        for (BatchDevice& device : devices) {
            ports_.push_back(device.port);
            slots_.push_back(std::make_unique<DeviceSlot>(std::move(device), slots_.size(), shared_,
                                                          setup.log, image));
        }
        width_ = port_width(ports_);
    }

    BatchOutcome run() {
        std::string names;
        for (const std::string& port : ports_) {
            names += (names.empty() ? "" : ", ") + port;
        }
        note("batch " + std::to_string(number_) + ": " + std::to_string(slots_.size()) +
             (slots_.size() == 1 ? " device: " : " devices: ") + names);
        for (auto& slot : slots_) {
            slot->note("batch " + std::to_string(number_));
        }
        write_record(true, false);

        in_threads(&DeviceSlot::reach);
        std::vector<RowFacts> rows = all_rows();
        console_.write_text(version_table(ports_, rows, {image_.new_major(), image_.new_minor()}));
        write_record(true, false);

        BatchOutcome outcome;
        const bool any_ready = std::any_of(rows.begin(), rows.end(), [](const RowFacts& row) {
            return row.phase == DevicePhase::ready;
        });
        if (any_ready) {
            // Y erases every ready device: only a key pressed deliberately
            // after the question appeared answers it.
            DeliberateKeys answer_keys(console_, *setup_.clock);
            if (confirm_update(answer_keys) == Answer::declined) {
                note("answer N");
                for (auto& slot : slots_) {
                    if (slot->facts().phase == DevicePhase::ready) {
                        slot->end(Ending::declined);
                    }
                }
                outcome.operator_ended = true;
            } else {
                note("answer Y");
                transfer();
                outcome.operator_ended = shared_.stop.load();
            }
        }

        rows = all_rows();
        console_.write_text(summary(ports_, rows));
        outcome.devices = static_cast<std::uint32_t>(rows.size());
        outcome.completed = completed_count(rows);
        note("batch " + std::to_string(number_) + " ends: " + std::to_string(outcome.completed) +
             " of " + std::to_string(outcome.devices) + " devices updated");
        // The records as the batch leaves them; then every device's driver
        // goes, and with it every port it held: a converter unplugged from
        // the bench before the next batch leaves its name free for the next.
        refresh_records();
        slots_.clear();
        return outcome;
    }

    // The record as this batch leaves it.
    void write_record(bool running, bool last, std::optional<int> code = std::nullopt,
                      std::optional<BenchTotals> totals = std::nullopt) {
        if (setup_.record == nullptr) {
            return;
        }
        refresh_records();
        BatchFacts facts;
        facts.batch = number_;
        facts.running = running;
        facts.exit_code = code;
        facts.completed = completed_;
        if (setup_.repeat) {
            facts.totals = totals.value_or(
                BenchTotals{before_.batches + 1, before_.devices + std::uint32_t(records_.size()),
                            before_.completed + facts.completed});
        }
        const std::string record = batch_record(facts, records_);
        if (last) {
            setup_.record->finished(record);
        } else {
            setup_.record->changed(record);
        }
    }

  private:
    // The devices' objects and the completed count as they stand, while the
    // devices are there.
    void refresh_records() {
        if (slots_.empty()) {
            return;
        }
        completed_ = completed_count(all_rows());
        records_.clear();
        for (auto& slot : slots_) {
            records_.push_back(slot->record());
        }
    }

    void note(const std::string& text) { batch_note(setup_, text); }

    void flush_warnings() {
        if (setup_.flush_warnings) {
            setup_.flush_warnings();
        }
    }

    std::vector<RowFacts> all_rows() {
        std::vector<RowFacts> rows;
        const std::lock_guard<std::mutex> lock(shared_.mutex);
        for (auto& slot : slots_) {
            rows.push_back(slot->facts());
        }
        return rows;
    }

    // Runs the phase for every device that is to take it (all for the first
    // phase, the ready ones for the transfer), each in its own thread; when
    // no thread can be made, in this one.
    void start(DeviceSlot& slot, void (DeviceSlot::*phase)()) {
        {
            const std::lock_guard<std::mutex> lock(shared_.mutex);
            ++shared_.busy;
        }
        try {
            threads_.emplace_back([&slot, phase] { (slot.*phase)(); });
        } catch (const std::system_error&) {
            (slot.*phase)();
        }
    }

    void join_all() {
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    void in_threads(void (DeviceSlot::*phase)()) {
        for (auto& slot : slots_) {
            start(*slot, phase);
        }
        for (;;) {
            std::unique_lock<std::mutex> lock(shared_.mutex);
            shared_.changed.wait_for(lock, KEY_POLL, [this] { return shared_.busy == 0; });
            const bool done = shared_.busy == 0;
            shared_.lines.clear();
            lock.unlock();
            flush_warnings();
            if (done) {
                break;
            }
        }
        join_all();
        flush_warnings();
    }

    void transfer() {
        // A key typed before the transfer (the Enter after a typed "y") stops
        // every device after its first block, as it stops a single run.
        if (console_.key_waiting()) {
            shared_.stop = true;
        }
        std::vector<std::size_t> updating;
        for (std::size_t index = 0; index < slots_.size(); ++index) {
            if (slots_[index]->facts().phase == DevicePhase::ready) {
                updating.push_back(index);
                slots_[index]->prepare_transfer();
            }
        }
        const bool in_place = setup_.screen->in_place();
        std::vector<std::string> drawn;
        if (in_place) {
            draw(updating, drawn);
        }
        {
            const std::lock_guard<std::mutex> lock(shared_.mutex);
            if (!in_place) {
                write_lines(shared_.lines);
            }
            shared_.lines.clear();
        }
        for (const std::size_t index : updating) {
            start(*slots_[index], &DeviceSlot::install);
        }
        std::uint32_t drawn_at = setup_.clock->tick_ms();
        for (;;) {
            std::vector<std::pair<std::size_t, RowFacts>> lines;
            bool ended = false;
            bool done = false;
            {
                std::unique_lock<std::mutex> lock(shared_.mutex);
                shared_.changed.wait_for(lock, KEY_POLL, [this] {
                    return shared_.busy == 0 || shared_.ended || !shared_.lines.empty();
                });
                lines.swap(shared_.lines);
                ended = shared_.ended;
                shared_.ended = false;
                done = shared_.busy == 0;
            }
            flush_warnings();
            if (!in_place) {
                write_lines(lines);
            } else if (done || setup_.clock->tick_ms() - drawn_at >= REDRAW_MS) {
                draw(updating, drawn);
                drawn_at = setup_.clock->tick_ms();
            }
            if (ended) {
                write_record(true, false);
            }
            if (done) {
                break;
            }
            if (!shared_.stop.load() && console_.key_waiting()) {
                note("a key stops the transfer");
                shared_.stop = true;
            }
        }
        join_all();
    }

    void write_lines(const std::vector<std::pair<std::size_t, RowFacts>>& lines) {
        std::string text;
        for (const auto& [index, row] : lines) {
            text += live_row(ports_[index], width_, row) + "\n";
        }
        if (!text.empty()) {
            console_.write_text(text);
        }
    }

    // The rows of the devices being updated, drawn over the last ones; each
    // row padded with blanks over what the last one left.
    void draw(const std::vector<std::size_t>& updating, std::vector<std::string>& drawn) {
        const std::vector<RowFacts> rows = all_rows();
        std::string text;
        std::vector<std::string> now;
        for (const std::size_t index : updating) {
            now.push_back(live_row(ports_[index], width_, rows[index]));
        }
        if (now == drawn) {
            return;
        }
        if (!drawn.empty()) {
            setup_.screen->rows_up(console_, static_cast<std::uint32_t>(drawn.size()));
        }
        for (std::size_t row = 0; row < now.size(); ++row) {
            std::string line = now[row];
            if (row < drawn.size() && drawn[row].size() > line.size()) {
                line.append(drawn[row].size() - line.size(), ' ');
            }
            text += line + "\n";
        }
        console_.write_text(text);
        drawn = std::move(now);
    }

    BenchSetup& setup_;
    Console& console_;
    const UpdateImage& image_;
    std::uint32_t number_;
    BenchTotals before_;
    Shared shared_;
    std::vector<std::string> ports_;
    std::size_t width_ = 0;
    std::vector<std::unique_ptr<DeviceSlot>> slots_;
    std::vector<std::thread> threads_;
    std::vector<std::string> records_;
    std::uint32_t completed_ = 0;
};

// The last record of a bench without any batch: the file could not be used,
// or no device was found.
void empty_record(BenchSetup& setup, std::string_view file_ending, int code) {
    if (setup.record != nullptr) {
        BatchFacts facts;
        facts.update_file = file_ending;
        facts.running = false;
        facts.exit_code = code;
        if (setup.repeat) {
            facts.totals = BenchTotals{};
        }
        setup.record->finished(batch_record(facts, {}));
    }
}

// "Press any key to exit." and the wait for it, which is left unread.
void wait_for_key(Console& console, Clock& clock) {
    console.write_text("Press any key to exit.");
    wait_for_key_press(console, clock);
}

// After a batch with --repeat: true for the next batch (Enter, or Y from a
// script), false to end (Esc, N, Ctrl+C, which reaches a console waiting for
// a key as a character, or the end of a script's input). Keys typed before
// the prompt, the one that stopped a transfer among them, are not read.
bool next_batch_wanted(Console& system, Clock& clock) {
    DeliberateKeys console(system, clock);
    console.write_text("Put the next devices in place and press Enter (Esc ends). ");
    for (;;) {
        const char key = console.read_key();
        if (key == '\r' || key == '\n' || key == 'y' || key == 'Y') {
            console.write_text("\n");
            return true;
        }
        if (key == ESCAPE || key == CTRL_C || key == 'n' || key == 'N') {
            console.write_text("\n");
            return false;
        }
    }
}

}  // namespace

int bench_exit_code(const BenchTotals& totals) {
    return totals.devices > 0 && totals.completed == totals.devices ? 1 : 0;
}

int run_bench(BenchSetup& setup) {
    Console& console = *setup.console;
    console.write_text("Update program start. \n");
    // 5 MB: never on the stack. One image for every device and every batch.
    const auto image = std::make_unique<UpdateImage>();
    const LoadOutcome loaded = load_update_file(*image, setup.update_file);
    if (loaded != LoadOutcome::loaded) {
        const Ending ending =
            loaded == LoadOutcome::not_found ? Ending::not_found : Ending::checksum_error;
        empty_record(setup, ending_name(ending), exit_code(ending));
        console.write_text(ending_text(ending));
        setup.clock->sleep_ms(FINAL_PAUSE_MS);
        return exit_code(ending);
    }
    batch_note(setup, file_note(*image, setup.update_file));

    BenchTotals totals;
    bool operator_ended = false;
    // The last batch, whose devices stay in the record to the end.
    std::unique_ptr<Batch> last;
    for (;;) {
        std::vector<BatchDevice> devices = setup.find_devices();
        if (devices.empty()) {
            console.write_text("No device found.\n");
        } else {
            last.reset();
            last = std::make_unique<Batch>(setup, *image, std::move(devices), totals.batches + 1,
                                           totals);
            const BatchOutcome outcome = last->run();
            ++totals.batches;
            totals.devices += outcome.devices;
            totals.completed += outcome.completed;
            operator_ended = outcome.operator_ended;
        }
        if (!setup.repeat) {
            break;
        }
        if (last) {
            last->write_record(false, false, std::nullopt, totals);
        }
        console.write_text(totals_line(totals));
        if (!next_batch_wanted(console, *setup.clock)) {
            break;
        }
    }
    // The ending is recorded as soon as it is known, before the last wait.
    const int code = bench_exit_code(totals);
    if (last) {
        last->write_record(false, true, code, totals);
    } else {
        empty_record(setup, "good", code);
    }
    batch_note(setup, "ending: " + std::to_string(totals.completed) + " of " +
                          std::to_string(totals.devices) + " devices updated in " +
                          std::to_string(totals.batches) + " batches, exit code " +
                          std::to_string(code));
    if (setup.ending_recorded) {
        setup.ending_recorded();
    }
    if (setup.repeat || !last) {
        return code;
    }
    if (operator_ended) {
        setup.clock->sleep_ms(FINAL_PAUSE_MS);
    } else {
        wait_for_key(console, *setup.clock);
    }
    return code;
}

}  // namespace kestrune
