// The operator's deliberate key. The bench's question erases a whole tray of
// devices, and its prompt for the next batch starts the next one: neither
// may be answered by a key typed ahead, by a key held since before it, nor by
// the key that stopped a transfer.
#pragma once

#include <cstdint>
#include <string_view>

#include "clock/clock.hpp"
#include "console/console.hpp"

namespace kestrune {

// How long the keyboard must have been quiet before a key counts. Longer
// than the longest delay before a held key starts to repeat (Windows' longest
// setting is about a second; X, GNOME and the Linux console wait 250 to
// 660 ms), and than the time between repeats (at most 500 ms): a key held
// since before the question never answers it. It also leaves room for the key
// poll and a keyboard's own timing, and is shorter than it takes to read the
// table of versions.
inline constexpr std::uint32_t QUIET_BEFORE_KEY_MS = 1200;

// Passes everything on to `inner`, but for read_key with a keyboard: every
// key press waiting is discarded, and only a key that comes once the keyboard
// has been quiet for QUIET_BEFORE_KEY_MS is read. A key that comes sooner
// after the call or after another key is discarded, and the quiet starts
// again. Without a keyboard the key comes from standard input, as always. A
// keyboard that has gone away gives the answer it gives then.
class DeliberateKeys final : public PassingConsole {
  public:
    DeliberateKeys(Console& inner, Clock& clock) : PassingConsole(inner), clock_(clock) {}

    char read_key() override;

  private:
    Clock& clock_;
};

}  // namespace kestrune
