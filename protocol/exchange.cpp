#include "protocol/exchange.hpp"

#include <algorithm>

namespace kestrune {

namespace {

// True once the tick has reached the deadline. set_deadline never lets the
// deadline itself wrap, so a tick that has fallen below the one the wait
// started at has run through the top of its range, past the deadline: the
// wait ends there instead of waiting for the tick to come round again. No
// deadline is ever set further ahead than LONGEST_DEADLINE_MS: one that lay
// further ahead when the wait started was set before the tick last wrapped
// (the older deadline a short command write leaves in force) and has passed.
bool deadline_passed(const ExchangeState& exchange, std::uint32_t started, std::uint32_t now) {
    return now >= exchange.deadline || now < started ||
           exchange.deadline - started > LONGEST_DEADLINE_MS;
}

// Repeats one driver call until `needed` bytes have moved in all or the
// deadline has passed. Each call is handed the count already moved, so that it
// goes on from there and asks only for the rest. The time is tested after every
// call and before its count, so a call that moved bytes but ended at the
// deadline counts as late.
template <typename DriverCall>
WaitResult repeat_until_moved(ExchangeState& exchange, std::uint32_t needed, DriverCall call) {
    std::uint32_t moved = 0;
    const std::uint32_t started = exchange.clock.tick_ms();
    while (moved < needed) {
        exchange.transferred = 0;
        exchange.last_status = call(moved);
        // A driver that reports more than it was asked for moved no more than that.
        moved += std::min(exchange.transferred, needed - moved);
        const std::uint32_t now = exchange.clock.tick_ms();
        if (deadline_passed(exchange, started, now)) {
            return WaitResult::timed_out;
        }
        if (exchange.last_status != LINK_OK && exchange.transferred == 0) {
            // A converter that is gone fails every call at once: pause rather
            // than spin, but never past the deadline.
            exchange.clock.sleep_ms(std::min(FAILED_CALL_PAUSE_MS, exchange.deadline - now));
        }
    }
    return WaitResult::done;
}

}  // namespace

void set_deadline(ExchangeState& exchange, std::uint32_t timeout_ms) {
    // A sum that wrapped past zero would lie in the past; wait until the tick
    // has wrapped itself. Only the last timeout_ms before the wrap (and tick 0)
    // ever loop here.
    exchange.deadline = 0;
    while (exchange.deadline <= timeout_ms) {
        exchange.deadline = exchange.clock.tick_ms() + timeout_ms;
        if (exchange.deadline <= timeout_ms) {
            exchange.clock.sleep_ms(1);
        }
    }
}

CommandResult send_command(ExchangeState& exchange, const std::uint8_t* bytes,
                           std::uint32_t count) {
    Link& link = exchange.link;
    exchange.transferred = 0;
    exchange.last_status = link.driver.write(link.handle, bytes, count, exchange.transferred);
    if (exchange.last_status != LINK_OK) {
        return CommandResult::failed;
    }
    // Only a command taken whole renews the deadline. After a short write the
    // older deadline stays in force: the answer's wait runs against it, or
    // makes a single read if it has already passed.
    if (exchange.transferred == count) {
        set_deadline(exchange);
    }
    return CommandResult::sent;
}

// The first read that brings anything ends the wait, so every read starts at
// the buffer's beginning.
WaitResult await_reply(ExchangeState& exchange, std::uint8_t* buffer, std::uint32_t count) {
    Link& link = exchange.link;
    return repeat_until_moved(exchange, 1, [&](std::uint32_t) {
        return link.driver.read(link.handle, buffer, count, exchange.transferred);
    });
}

WaitResult write_block(ExchangeState& exchange, const std::uint8_t* block) {
    Link& link = exchange.link;
    return repeat_until_moved(exchange, BLOCK_SIZE, [&](std::uint32_t moved) {
        return link.driver.write(link.handle, block + moved, BLOCK_SIZE - moved,
                                 exchange.transferred);
    });
}

WaitResult read_block(ExchangeState& exchange, std::uint8_t* block) {
    Link& link = exchange.link;
    return repeat_until_moved(exchange, BLOCK_SIZE, [&](std::uint32_t moved) {
        return link.driver.read(link.handle, block + moved, BLOCK_SIZE - moved,
                                exchange.transferred);
    });
}

WaitResult send_byte(ExchangeState& exchange, std::uint8_t byte) {
    Link& link = exchange.link;
    return repeat_until_moved(exchange, 1, [&](std::uint32_t) {
        return link.driver.write(link.handle, &byte, 1, exchange.transferred);
    });
}

}  // namespace kestrune
