// The page's entry: one update over the page's port, console and file, the
// same run as the console program's. The page calls it once per press of
// Update (web/page.js) and shows the ending from the exit code and the text;
// it also has each file it takes judged by the same loader first.
#include <emscripten.h>

#include <memory>

#include "app/run.hpp"
#include "image/update_image.hpp"

namespace kestrune {

namespace {

// Tells the page how many blocks the device has accepted, for its bar.
EM_JS(void, page_block_done, (std::uint32_t accepted_blocks),
      { Module.transferWatcher.blockDone(accepted_blocks); });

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

extern "C" EMSCRIPTEN_KEEPALIVE int kestrune_run_update(const char* update_file) {
    using namespace kestrune;
    // A fresh state for every run: the 5 MB image buffer lives on the heap.
    const auto state =
        std::make_unique<RunState>(system_driver(), system_clock(), system_console());
    PageTransferWatcher watcher{*state};
    return run_update(*state, update_file, &watcher);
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
