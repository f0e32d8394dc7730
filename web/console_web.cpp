// The page as the console: text goes to its console pane, keys come from its
// keyboard handler and its Y, N and Abort buttons (web/page.js).
#include <emscripten.h>

#include "console/console.hpp"

namespace kestrune {

namespace {

EM_JS(void, page_write_text, (const char* text, int length),
      { Module.screen.write(UTF8ToString(text, length)); });
EM_ASYNC_JS(int, page_read_key, (), { return await Module.screen.readKey(); });
EM_JS(int, page_key_waiting, (), { return Module.screen.keyWaiting() ? 1 : 0; });
EM_JS(void, page_cursor_to_line_start, (), { Module.screen.cursorToLineStart(); });
EM_JS(void, page_discard_keys, (), { Module.screen.discardKeys(); });

class PageConsole final : public Console {
  public:
    void write_text(std::string_view text) override {
        page_write_text(text.data(), static_cast<int>(text.size()));
    }
    char read_key() override { return static_cast<char>(page_read_key()); }
    bool key_waiting() override { return page_key_waiting() != 0; }
    bool discard_keys() override {
        page_discard_keys();
        return true;
    }
    void cursor_to_line_start() override { page_cursor_to_line_start(); }
    // The page shows the ending itself and has nothing to wait for afterwards:
    // "Press any key to exit." is shown, and the run returns at once.
    bool has_keyboard() const override { return false; }
};

}  // namespace

Console& system_console() {
    static PageConsole console;
    return console;
}

}  // namespace kestrune
