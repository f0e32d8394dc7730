// The page's entry: one update over the page's port, console and file, the
// same run as the console program's. The page calls it once per press of
// Update (web/page.js) and shows the ending from the exit code and the text.
#include <emscripten.h>

#include <memory>

#include "app/run.hpp"

extern "C" EMSCRIPTEN_KEEPALIVE int kestrune_run_update(const char* update_file) {
    using namespace kestrune;
    // A fresh state for every run: the 5 MB image buffer lives on the heap.
    const auto state =
        std::make_unique<RunState>(system_driver(), system_clock(), system_console());
    return run_update(*state, update_file);
}
