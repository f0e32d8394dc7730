// Deadline-bounded exchanges with the device.
//
// Every wait repeats a driver read or write, each of which returns within about
// the read time-out, and tests the tick after every call: a wait never outlasts
// its deadline by more than one driver call. A call that fails without moving
// anything is followed by a short pause, so that a driver failing at once does
// not make a wait spin.
#pragma once

#include <cstdint>

#include "clock/clock.hpp"
#include "link/link.hpp"

namespace kestrune {

// The image goes to the device in blocks of this many bytes, each written
// and echoed whole.
inline constexpr std::uint32_t BLOCK_SIZE = 512;
inline constexpr std::uint32_t REPLY_TIMEOUT_MS = 1000;
// After a driver call that failed and moved nothing, the wait pauses this long
// (never past its deadline) before it tries again.
inline constexpr std::uint32_t FAILED_CALL_PAUSE_MS = 5;
// No deadline lies further ahead of the tick than this when it is set: the
// erase's is the longest.
inline constexpr std::uint32_t LONGEST_DEADLINE_MS = 5000;

// A tick of the clock's millisecond count at which a wait gives up.
using Deadline = std::uint32_t;

// The state of the run's timed exchanges, one per run beside the link they go
// over and shared by all of them: the deadline in force, what the last driver
// read or write moved and its status. The deadline outlives each exchange: a
// command written only in part leaves the older one in force for the answer's
// wait (0 when none was set yet in the run).
struct ExchangeState {
    Link& link;
    Clock& clock;
    Deadline deadline = 0;
    std::uint32_t transferred = 0;
    LinkStatus last_status = LINK_OK;
};

enum class CommandResult { sent, failed };
enum class WaitResult { done, timed_out };

// Deadline = tick + timeout_ms, never a sum that wrapped past zero: close to
// the wrap it waits until the tick has wrapped.
void set_deadline(ExchangeState& exchange, std::uint32_t timeout_ms = REPLY_TIMEOUT_MS);

// Writes the command; renews the deadline only when every byte was written.
CommandResult send_command(ExchangeState& exchange, const std::uint8_t* bytes, std::uint32_t count);

// Reads until a read brings something (possibly fewer than count bytes) or the
// deadline passes. Bytes not brought keep their earlier values.
WaitResult await_reply(ExchangeState& exchange, std::uint8_t* buffer, std::uint32_t count);

// Writes the block; after a short write, writes only the bytes not yet taken.
WaitResult write_block(ExchangeState& exchange, const std::uint8_t* block);

// Reads until the whole block has arrived, each read asking only for the rest.
WaitResult read_block(ExchangeState& exchange, std::uint8_t* block);

WaitResult send_byte(ExchangeState& exchange, std::uint8_t byte);

}  // namespace kestrune
