/*
 * Wraps another Driver so that each call is passed on with its own arguments and leaves one text
 * line in lines_, stamped with the simulated time read before the inner call. The plain settings
 * calls all go through setting, which formats the name, handle and numeric arguments once the
 * inner call has already produced its status. open, read and write build their own lines because
 * they add a handle name or bytes. Handles are named by their position in handles_, which only
 * open fills and nothing empties, so a handle keeps its name for the whole run.
 */
#include "tests/scenarios/recording_driver.hpp"

#include <algorithm>

namespace kestrune::scenarios {

namespace {

// Lowercase digits, indexed by a nibble value 0 to 15.
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Always 16 digits, zero-padded: the loop fills from the last character backwards and shifts value
// right by one nibble each step, so 0x2a gives "000000000000002a".
std::string hex_number(std::uint64_t value) {
    std::string text(16, '0');
    for (std::size_t i = text.size(); i-- > 0; value >>= 4) {
        text[i] = HEX_DIGITS[value & 0xF];
    }
    return text;
}

// Each value gets a leading comma, so the text follows the handle name directly: {9600} gives
// ",9600", {8, 1, 0} gives ",8,1,0", and an empty list gives "".
std::string arguments_text(std::initializer_list<unsigned> values) {
    std::string text;
    for (unsigned value : values) {
        text += ',';
        text += std::to_string(value);
    }
    return text;
}

}  // namespace

std::uint64_t bytes_digest(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // XOR before multiply is the FNV-1a order; empty input returns the starting value unchanged.
    for (std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3ULL;
    }
    return hash;
}

std::string bytes_text(std::span<const std::uint8_t> bytes) {
    // A 17-byte buffer prints as "17 bytes fnv " plus 16 digest digits, while 16 or fewer print in
    // full.
    if (bytes.size() > SHOWN_BYTES) {
        return std::to_string(bytes.size()) + " bytes fnv " + hex_number(bytes_digest(bytes));
    }
    std::string text;
    // Each byte becomes two lowercase hex digits with single spaces between them, so {0x06, 0x14}
    // gives "06 14" and an empty span gives "".
    for (std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += HEX_DIGITS[byte >> 4];
        text += HEX_DIGITS[byte & 0xF];
    }
    return text;
}

std::string RecordingDriver::handle_name(DeviceHandle handle) const {
    if (handle == nullptr) {
        return "null";
    }
    // Linear search; the name is the 1-based position, so the first handle opened is "h1" and one
    // never recorded by open is "h?".
    const auto found = std::find(handles_.begin(), handles_.end(), handle);
    if (found == handles_.end()) {
        return "h?";
    }
    return "h" + std::to_string(found - handles_.begin() + 1);
}

void RecordingDriver::record(std::uint64_t start_us, std::string line) {
    // Every line starts "t=" plus the start time in microseconds and a space, e.g. "t=300000 ".
    lines_.push_back("t=" + std::to_string(start_us) + " " + line);
}

LinkStatus RecordingDriver::setting(std::uint64_t start_us, const std::string& name,
                                    DeviceHandle handle, std::initializer_list<unsigned> arguments,
                                    LinkStatus status) {
    // The inner call ran while the caller's arguments were being evaluated, so status is already
    // final here. Example: set_baud_rate on the first handle with 9600 returning 0 gives
    // "set_baud_rate(h1,9600) -> 0".
    record(start_us, name + "(" + handle_name(handle) + arguments_text(arguments) + ") -> " +
                         std::to_string(status));
    return status;
}

LinkStatus RecordingDriver::open(std::uint32_t device_index, DeviceHandle& handle) {
    // Read before forwarding so the line carries the time the call began, not when it returned.
    const std::uint64_t start_us = time_.now_us();
    const LinkStatus status = inner_.open(device_index, handle);
    std::string line = "open(" + std::to_string(device_index) + ") -> " + std::to_string(status);
    // Only a successful open adds a handle, and a handle value already listed keeps its old
    // number. The line then reads, e.g., "open(0) -> 0 h1"; a failed open names no handle.
    if (status == LINK_OK) {
        if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
            handles_.push_back(handle);
        }
        line += " " + handle_name(handle);
    }
    record(start_us, std::move(line));
    return status;
}

LinkStatus RecordingDriver::close(DeviceHandle handle) {
    const std::uint64_t start_us = time_.now_us();
    // The handle stays in handles_ after closing, so later calls that still pass it keep the same
    // name.
    return setting(start_us, "close", handle, {}, inner_.close(handle));
}

LinkStatus RecordingDriver::read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                                 std::uint32_t& received) {
    const std::uint64_t start_us = time_.now_us();
    const LinkStatus status = inner_.read(handle, buffer, wanted, received);
    std::string line = "read(" + handle_name(handle) + "," + std::to_string(wanted) + ") -> " +
                       std::to_string(status) + " got " + std::to_string(received);
    // received is capped at wanted so no more than the caller's buffer is printed; a read that got
    // nothing adds no byte text.
    if (received > 0) {
        line += ": " + bytes_text({buffer, std::min(received, wanted)});
    }
    record(start_us, std::move(line));
    return status;
}

LinkStatus RecordingDriver::write(DeviceHandle handle, const std::uint8_t* buffer,
                                  std::uint32_t count, std::uint32_t& written) {
    const std::uint64_t start_us = time_.now_us();
    // The bytes as handed over, before the driver could touch them.
    const std::string bytes = bytes_text({buffer, count});
    const LinkStatus status = inner_.write(handle, buffer, count, written);
    record(start_us, "write(" + handle_name(handle) + "," + std::to_string(count) + ": " + bytes +
                         ") -> " + std::to_string(status) + " wrote " + std::to_string(written));
    return status;
}

LinkStatus RecordingDriver::reset(DeviceHandle handle) {
    const std::uint64_t start_us = time_.now_us();
    return setting(start_us, "reset", handle, {}, inner_.reset(handle));
}

LinkStatus RecordingDriver::set_baud_rate(DeviceHandle handle, std::uint32_t baud) {
    const std::uint64_t start_us = time_.now_us();
    return setting(start_us, "set_baud_rate", handle, {baud}, inner_.set_baud_rate(handle, baud));
}

LinkStatus RecordingDriver::set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                                     std::uint8_t stop_bits, std::uint8_t parity) {
    const std::uint64_t start_us = time_.now_us();
    // The byte-sized arguments widen to unsigned to fit the shared argument list, printing as
    // plain decimal numbers.
    return setting(start_us, "set_data_characteristics", handle, {word_length, stop_bits, parity},
                   inner_.set_data_characteristics(handle, word_length, stop_bits, parity));
}

LinkStatus RecordingDriver::set_flow_control(DeviceHandle handle, std::uint16_t mode,
                                             std::uint8_t xon, std::uint8_t xoff) {
    const std::uint64_t start_us = time_.now_us();
    return setting(start_us, "set_flow_control", handle, {mode, xon, xoff},
                   inner_.set_flow_control(handle, mode, xon, xoff));
}

LinkStatus RecordingDriver::set_special_characters(DeviceHandle handle, std::uint8_t event_char,
                                                   std::uint8_t event_enable,
                                                   std::uint8_t error_char,
                                                   std::uint8_t error_enable) {
    const std::uint64_t start_us = time_.now_us();
    return setting(
        start_us, "set_special_characters", handle,
        {event_char, event_enable, error_char, error_enable},
        inner_.set_special_characters(handle, event_char, event_enable, error_char, error_enable));
}

LinkStatus RecordingDriver::purge(DeviceHandle handle, std::uint32_t mask) {
    const std::uint64_t start_us = time_.now_us();
    return setting(start_us, "purge", handle, {mask}, inner_.purge(handle, mask));
}

LinkStatus RecordingDriver::set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                                         std::uint32_t write_timeout_ms) {
    const std::uint64_t start_us = time_.now_us();
    return setting(start_us, "set_timeouts", handle, {read_timeout_ms, write_timeout_ms},
                   inner_.set_timeouts(handle, read_timeout_ms, write_timeout_ms));
}

}  // namespace kestrune::scenarios
