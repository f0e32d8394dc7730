// The page's millisecond tick and sleep. A sleep hands the browser back its
// thread until the time has come, so the page stays responsive.
#include <emscripten.h>

#include "clock/clock.hpp"

namespace kestrune {

namespace {

class PageClock final : public Clock {
  public:
    // The page's monotonic clock, in milliseconds since the page loaded.
    std::uint32_t tick_ms() override { return static_cast<std::uint32_t>(emscripten_get_now()); }
    void sleep_ms(std::uint32_t milliseconds) override { emscripten_sleep(milliseconds); }
};

}  // namespace

Clock& system_clock() {
    static PageClock clock;
    return clock;
}

}  // namespace kestrune
