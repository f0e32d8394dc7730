/*
 * Waits for a key that follows QUIET_BEFORE_KEY_MS of keyboard silence and discards every key
 * before it.
 */
#include "batch/deliberate_keys.hpp"

#include "app/run.hpp"

namespace kestrune {

char DeliberateKeys::read_key() {
    if (!inner_.has_keyboard() || !inner_.discard_keys()) {
        return inner_.read_key();
    }
    std::uint32_t quiet_since = clock_.tick_ms();
    for (;;) {
        if (!inner_.key_waiting()) {
            clock_.sleep_ms(KEY_POLL_MS);
            continue;
        }
        const std::uint32_t now = clock_.tick_ms();
        // Quiet since 1000 ms and a key at 1800: 800 is less than 1200, so the key is discarded
        // and the quiet restarts at 1800.
        if (now - quiet_since >= QUIET_BEFORE_KEY_MS) {
            return inner_.read_key();
        }
        if (!inner_.discard_keys()) {
            return inner_.read_key();
        }
        quiet_since = now;
    }
}

}  // namespace kestrune
