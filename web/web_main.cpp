// The page's entry: one update over the page's port, console and file, the
// same run as the console program's. The page calls it once per press of
// Update (web/page.js) and shows the ending from the exit code and the text;
// it also has each file it takes judged by the same loader first. Every run
// is recorded as the console program's --log records it, line by line to the
// page, and ends with its status record: the page's record for support holds
// both.
#include <emscripten.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/run.hpp"
#include "image/update_image.hpp"
#include "record/call_log.hpp"
#include "record/status_record.hpp"

namespace kestrune {

namespace {

// Tells the page how many blocks the device has accepted, for its bar.
EM_JS(void, page_block_done, (std::uint32_t accepted_blocks),
      { Module.transferWatcher.blockDone(accepted_blocks); });

// The run's record for the page: the lines of the log, several at a time,
// each with its line end, then the status record.
EM_JS(void, page_record_lines, (const char* lines, int length),
      { Module.runRecord.lines(UTF8ToString(lines, length)); });
EM_JS(void, page_record_status, (const char* json, int length),
      { Module.runRecord.status(UTF8ToString(json, length)); });

// The page's clock in microseconds, for the record's times.
std::uint64_t page_microseconds() {
    return static_cast<std::uint64_t>(emscripten_get_now() * 1000.0);
}

// The log's lines, handed to the page a batch at a time: one call into the
// page for every line would cost more than the line itself.
class PageLog final : public LogSink {
  public:
    static constexpr std::size_t BATCH_BYTES = 64 * 1024;

    ~PageLog() override { flush(); }
    void write_line(std::string_view line) override {
        batch_.append(line);
        batch_ += '\n';
        if (batch_.size() >= BATCH_BYTES) {
            flush();
        }
    }
    void flush() {
        if (!batch_.empty()) {
            page_record_lines(batch_.data(), static_cast<int>(batch_.size()));
            batch_.clear();
        }
    }

  private:
    std::string batch_;
};

// A name the user's system gave, on one line of the record.
std::string one_line(std::string_view name) {
    std::string text(name);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

// The console's progress row and key test, as in the console program (the
// console pane shows the same transcript), and the page's bar beside them.
class PageTransferWatcher final : public TransferWatcher {
  public:
    explicit PageTransferWatcher(RunState& state)
        : console_watcher_{state.console, state.progress}, transfer_(state.transfer) {}

    void block_done(std::uint32_t progress_offset, std::uint32_t image_length) override {
        console_watcher_.block_done(progress_offset, image_length);
        page_block_done(transfer_.accepted_blocks);
    }

    bool stop_requested() override { return console_watcher_.stop_requested(); }

  private:
    ConsoleTransferWatcher console_watcher_;
    const TransferState& transfer_;
};

}  // namespace

}  // namespace kestrune

// Runs one update on the file the page holds under `update_file`, over the
// port the page calls `port_name` (its USB ids, or the simulated device),
// started at `utc_time` ("2026-01-31T12:00:00Z", the page's clock).
extern "C" EMSCRIPTEN_KEEPALIVE int kestrune_run_update(const char* update_file,
                                                        const char* port_name,
                                                        const char* utc_time) {
    using namespace kestrune;
    PageLog log;
    LoggingDriver driver(system_driver(), &log, page_microseconds);
    LoggingConsole console(system_console(), driver);
    Clock& clock = system_clock();
    // A fresh state for every run: the 5 MB image buffer lives on the heap.
    const auto state = std::make_unique<RunState>(driver, clock, console);
    PageTransferWatcher watcher{*state};
    driver.note(start_note(utc_time, KESTRUNE_VERSION));
    driver.before_first_open([&] { driver.note(file_note(state->image, one_line(update_file))); });
    const std::uint32_t start_ms = clock.tick_ms();
    const int exit_code = run_update(*state, update_file, &watcher);
    const LinkFigures figures =
        note_ending(driver, *state, exit_code, clock.tick_ms() - start_ms, one_line(port_name));
    log.flush();
    const std::string status = status_json(*state, exit_code, figures);
    page_record_status(status.data(), static_cast<int>(status.size()));
    return exit_code;
}

// The page's version, as the programs' --version tells theirs.
extern "C" EMSCRIPTEN_KEEPALIVE const char* kestrune_version() {
    return KESTRUNE_VERSION;
}

// Judges an update file's bytes (the first IMAGE_CAPACITY of them, as the page
// holds it) with the updater's own loader, as the page takes the file: the
// version it carries as major * 256 + minor, or -1 when the loader refuses it.
extern "C" EMSCRIPTEN_KEEPALIVE int kestrune_check_file(const std::uint8_t* bytes,
                                                        std::uint32_t length) {
    using namespace kestrune;
    const auto image = std::make_unique<UpdateImage>();
    if (load_update_bytes(*image, {bytes, length}) != LoadOutcome::loaded) {
        return -1;
    }
    return image->new_major() * 256 + image->new_minor();
}
