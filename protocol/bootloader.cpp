/*
 * Asks the main firmware to hand over to its bootloader, then closes the link and reopens it at
 * the bootloader's speed. It goes on to reopen whether or not an acknowledgement came.
 * query_versions sends the version query over the reopened exchange and waits for the report.
 */
#include "protocol/bootloader.hpp"

#include <algorithm>

namespace kestrune {

namespace {

bool acknowledged(const HandshakeAnswer& answer) {
    // Only the first four bytes are judged. The buffer is never cleared, so bytes left by an
    // earlier attempt or call count as well.
    return std::equal(HANDOVER_ACK_PREFIX.begin(), HANDOVER_ACK_PREFIX.end(), answer.begin());
}

}  // namespace

EntryOutcome enter_bootloader(ExchangeState& exchange, HandshakeAnswer& answer) {
    for (std::uint32_t attempts = 1;; ++attempts) {
        if (send_command(exchange, HANDOVER_REQUEST.data(), HANDOVER_REQUEST.size()) ==
            CommandResult::failed) {
            return EntryOutcome::failed;
        }
        // No acknowledgement is no failure: a device already in its bootloader
        // does not answer at this speed.
        await_reply(exchange, answer.data(), static_cast<std::uint32_t>(answer.size()));
        // With HANDOVER_ATTEMPTS at 3, the loop sends at most three requests; an acknowledgement
        // ends it sooner.
        if (acknowledged(answer) || attempts >= HANDOVER_ATTEMPTS) {
            break;
        }
    }
    close_link(exchange.link);
    exchange.clock.sleep_ms(REOPEN_PAUSE_MS);
    if (open_link(exchange.link, BOOTLOADER_BAUD) != OpenOutcome::opened) {
        return EntryOutcome::failed;
    }
    return EntryOutcome::entered;
}

bool query_versions(ExchangeState& exchange, VersionReport& report) {
    if (send_command(exchange, VERSION_QUERY.data(), VERSION_QUERY.size()) ==
        CommandResult::failed) {
        return false;
    }
    // A reply of any length before the deadline counts as done.
    return await_reply(exchange, report.bytes.data(),
                       static_cast<std::uint32_t>(report.bytes.size())) == WaitResult::done;
}

}  // namespace kestrune
