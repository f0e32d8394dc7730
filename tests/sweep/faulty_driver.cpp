/*
 * Wraps an inner link driver for tests: every call is logged as a CallRecord and may be hit by a
 * scripted fault chosen by its call number. Each public method first calls begin, which appends
 * the record and looks up the fault, then passes its status through end, which stamps the end tick
 * on that same record. The faults can fail a call, make it silent, cut a transfer short or flip
 * one byte. A fail_from_then_on fault sets unplugged_, and every later call then fails. The clock,
 * call log and open/close counters are shared by all methods.
 */
#include "tests/sweep/faulty_driver.hpp"

#include <algorithm>

namespace kestrune::testing {

namespace {

// True only for the two kinds that make a call report FAILED; an empty optional means no fault.
bool failing(const std::optional<InjectedFault>& fault) {
    return fault &&
           (fault->kind == Injection::fail_once || fault->kind == Injection::fail_from_then_on);
}

bool is(const std::optional<InjectedFault>& fault, Injection kind) {
    return fault && fault->kind == kind;
}

}  // namespace

std::optional<InjectedFault> FaultyDriver::begin(Operation operation, std::string name) {
    // Call numbers are zero-based indexes into calls_, read before this call's record is pushed.
    const std::size_t number = calls_.size();
    CallRecord record;
    record.operation = operation;
    record.name = std::move(name);
    record.start_tick = clock_.tick_ms();
    // Records 0 for the deadline or shown screen size when exchange_ or screen_ is null.
    record.deadline = exchange_ != nullptr ? exchange_->deadline : 0;
    record.screen_shown = screen_ != nullptr ? screen_->size() : 0;
    calls_.push_back(std::move(record));

    // Only the first fault scripted for this number counts; later duplicates with the same number
    // are ignored.
    const auto hit = std::find_if(faults_.begin(), faults_.end(),
                                  [&](const InjectedFault& fault) { return fault.call == number; });
    if (hit != faults_.end() && hit->kind == Injection::fail_from_then_on) {
        unplugged_ = true;
    }
    // unplugged_ is never cleared here, so each later call gets a fail_from_then_on fault carrying
    // its own number, overriding anything scripted for it.
    if (unplugged_) {
        return InjectedFault{Injection::fail_from_then_on, number};
    }
    return hit != faults_.end() ? std::optional{*hit} : std::nullopt;
}

LinkStatus FaultyDriver::end(LinkStatus status) {
    // Relies on begin having pushed a record first; calling end on an empty log would be
    // undefined.
    calls_.back().end_tick = clock_.tick_ms();
    return status;
}

template <typename Call>
LinkStatus FaultyDriver::setting(std::string name, Call call) {
    // A failing setting never reaches inner_; the silence, cut and damage kinds leave settings
    // unchanged.
    if (failing(begin(Operation::setting, std::move(name)))) {
        return end(FAILED);
    }
    return end(call());
}

LinkStatus FaultyDriver::open(std::uint32_t device_index, DeviceHandle& handle) {
    if (failing(begin(Operation::open, "open(" + std::to_string(device_index) + ")"))) {
        return end(FAILED);
    }
    const LinkStatus status = inner_.open(device_index, handle);
    // Counts only opens that inner_ actually completed; injected failures are not counted.
    opened_ += status == LINK_OK ? 1 : 0;
    return end(status);
}

LinkStatus FaultyDriver::close(DeviceHandle handle) {
    const bool fails = failing(begin(Operation::close, "close"));
    // Unlike the other calls, close always reaches inner_, so the device really closes and closed_
    // counts it; only the reported status turns into FAILED.
    const LinkStatus status = inner_.close(handle);
    closed_ += status == LINK_OK ? 1 : 0;
    return end(fails ? FAILED : status);
}

LinkStatus FaultyDriver::read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                              std::uint32_t& received) {
    const auto fault = begin(Operation::read, "read(" + std::to_string(wanted) + ")");
    calls_.back().asked = wanted;
    // Zeroed first so that failed and silent reads report no bytes.
    received = 0;
    if (failing(fault)) {
        return end(FAILED);
    }
    if (is(fault, Injection::silence)) {
        // Silence acts as a timeout: the clock moves on by READ_TIMEOUT_MS and the read succeeds
        // with nothing received.
        clock_.advance_ms(READ_TIMEOUT_MS);
        return end(LINK_OK);
    }
    const std::uint32_t asked =
        is(fault, Injection::cut_after_byte) ? std::min(wanted, fault->byte + 1) : wanted;
    const LinkStatus status = inner_.read(handle, buffer, asked, received);
    // Flips all bits only when that index was actually received, e.g. 0x41 becomes 0xBE.
    if (is(fault, Injection::damaged_byte) && fault->byte < received) {
        buffer[fault->byte] ^= 0xFF;
    }
    calls_.back().moved = received;
    // The log keeps the bytes as the caller sees them, after any damage.
    calls_.back().bytes.assign(buffer, buffer + received);
    return end(status);
}

LinkStatus FaultyDriver::write(DeviceHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                               std::uint32_t& written) {
    const auto fault = begin(Operation::write, "write(" + std::to_string(count) + ")");
    calls_.back().asked = count;
    // Logs the caller's bytes before any damage is applied.
    calls_.back().bytes.assign(buffer, buffer + count);
    written = 0;
    if (failing(fault)) {
        return end(FAILED);
    }
    if (is(fault, Injection::silence)) {
        // Silence claims every byte was written, but inner_ is never called.
        written = count;
        calls_.back().moved = count;
        return end(LINK_OK);
    }
    // Damage goes into a copy so the caller's const buffer stays untouched.
    std::vector<std::uint8_t> sent(buffer, buffer + count);
    if (is(fault, Injection::damaged_byte) && fault->byte < count) {
        sent[fault->byte] ^= 0xFF;
    }
    const std::uint32_t given =
        is(fault, Injection::cut_after_byte) ? std::min(count, fault->byte + 1) : count;
    const LinkStatus status = inner_.write(handle, sent.data(), given, written);
    calls_.back().moved = written;
    return end(status);
}

LinkStatus FaultyDriver::reset(DeviceHandle handle) {
    // Only set_baud_rate puts its argument into the logged name; the other settings log a bare
    // name.
    return setting("reset", [&] { return inner_.reset(handle); });
}

LinkStatus FaultyDriver::set_baud_rate(DeviceHandle handle, std::uint32_t baud) {
    return setting("set_baud_rate(" + std::to_string(baud) + ")",
                   [&] { return inner_.set_baud_rate(handle, baud); });
}

LinkStatus FaultyDriver::set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                                  std::uint8_t stop_bits, std::uint8_t parity) {
    return setting("set_data_characteristics", [&] {
        return inner_.set_data_characteristics(handle, word_length, stop_bits, parity);
    });
}

LinkStatus FaultyDriver::set_flow_control(DeviceHandle handle, std::uint16_t mode, std::uint8_t xon,
                                          std::uint8_t xoff) {
    return setting("set_flow_control",
                   [&] { return inner_.set_flow_control(handle, mode, xon, xoff); });
}

LinkStatus FaultyDriver::set_special_characters(DeviceHandle handle, std::uint8_t event_char,
                                                std::uint8_t event_enable, std::uint8_t error_char,
                                                std::uint8_t error_enable) {
    return setting("set_special_characters", [&] {
        return inner_.set_special_characters(handle, event_char, event_enable, error_char,
                                             error_enable);
    });
}

LinkStatus FaultyDriver::purge(DeviceHandle handle, std::uint32_t mask) {
    return setting("purge", [&] { return inner_.purge(handle, mask); });
}

LinkStatus FaultyDriver::set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                                      std::uint32_t write_timeout_ms) {
    return setting("set_timeouts",
                   [&] { return inner_.set_timeouts(handle, read_timeout_ms, write_timeout_ms); });
}

}  // namespace kestrune::testing
