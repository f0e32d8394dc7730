/*
 * Builds the lines of the run's diagnostic record. LoggingDriver passes each driver call to the
 * inner driver through recorded(), which times the call only when a sink is present and hands the
 * finished line to write_call. Read and write add the bytes moved to running totals whether or not
 * there is a sink. Every time shown is relative to the first timestamp elapsed_text formats,
 * whether from a call or a note. LoggingConsole routes what the run says and the keys it reads
 * through the driver's note, and the free functions format the start, file, port and ending notes.
 */
#include "record/call_log.hpp"

#include "json/json_string.hpp"

namespace kestrune {

namespace {

// `value` in hexadecimal, at least `width` digits, in capitals or not.
std::string hex_digits(std::uint64_t value, std::size_t width, bool capitals) {
    const char* digits = capitals ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    // The do-while always emits at least one digit, so 0 gives "0". Each new digit goes in front,
    // lowest first. Zeros are then added on the left: 42 with width 4 and capitals gives "002A".
    // Width never truncates a longer value.
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

// Joins in the given order with ", ": {512, 1000} gives "512, 1000", and an empty list gives "".
std::string numbers(std::initializer_list<std::uint64_t> values) {
    std::string text;
    for (const std::uint64_t value : values) {
        text += (text.empty() ? "" : ", ") + std::to_string(value);
    }
    return text;
}

std::string with_handle(DeviceHandle handle, std::initializer_list<std::uint64_t> values) {
    const std::string rest = numbers(values);
    // With no values there is no trailing comma, only the handle's text.
    return handle_text(handle) + (rest.empty() ? "" : ", " + rest);
}

}  // namespace

void LoggingConsole::write_text(std::string_view text) {
    inner_.write_text(text);
    // The inner console gets the text first. The record holds it as a JSON string, so quotes and
    // line ends stay inside a single record line.
    log_.note("say " + json_string(text));
}

char LoggingConsole::read_key() {
    const char key = inner_.read_key();
    // Noted only after the inner read returns, so the line's time is when the key arrived.
    log_.note("key " + json_string(std::string_view(&key, 1)));
    return key;
}

std::string handle_text(DeviceHandle handle) {
    // As printf's "%#x": 0 alone, anything else after "0x".
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // A handle whose value is 8000 gives "0x1f40". A width of 1 never adds zeros.
    return value == 0 ? "0" : "0x" + hex_digits(value, 1, false);
}

LoggingDriver::LoggingDriver(Driver& inner, LogSink* log, MicrosecondClock now_us)
    : inner_(inner), log_(log), now_us_(std::move(now_us)) {}

std::string log_time_text(std::uint64_t since_us) {
    // Since since_us % 1000 has at most three digits, the padding is never negative: 12345 us
    // gives "12.345 ms " and 7 us gives "0.007 ms ".
    const std::string thousandths = std::to_string(since_us % 1000);
    return std::to_string(since_us / 1000) + "." + std::string(3 - thousandths.size(), '0') +
           thousandths + " ms ";
}

std::string LoggingDriver::elapsed_text(std::uint64_t at_us) {
    // The first time formatted, by a call line or a note, fixes the origin, so the record's first
    // line reads 0.000 ms.
    if (!started_) {
        started_ = true;
        start_us_ = at_us;
    }
    return log_time_text(at_us - start_us_);
}

void LoggingDriver::note(std::string_view text) {
    // Without a sink nothing is formatted and the clock is not read, so the origin stays unset.
    if (log_ != nullptr) {
        log_->write_line(elapsed_text(now_us_()) + std::string(text));
    }
}

template <typename Call>
LinkStatus LoggingDriver::recorded(const char* name, const std::string& arguments, Call call,
                                   const std::uint32_t* moved) {
    // Without a sink the call goes straight through, untimed.
    if (log_ == nullptr) {
        return call();
    }
    const std::uint64_t start = now_us_();
    // The argument text was built before recorded() was entered. took_us therefore covers only the
    // inner call, not the formatting.
    const LinkStatus status = call();
    // moved is read only after the call, so it shows the count the call itself set.
    write_call(name, arguments, status, moved, start, now_us_() - start);
    return status;
}

// One function for every call's line, apart from the calls themselves: the
// web build makes every function that waits for the port much larger.
void LoggingDriver::write_call(const char* name, const std::string& arguments, LinkStatus status,
                               const std::uint32_t* moved, std::uint64_t start_us,
                               std::uint64_t took_us) {
    std::string line =
        elapsed_text(start_us) + name + "(" + arguments + ") -> " + std::to_string(status);
    // Only read and write pass a count; the other calls' lines go straight from the status to the
    // duration.
    if (moved != nullptr) {
        line += ", moved " + std::to_string(*moved);
    }
    line += " in " + std::to_string(took_us) + " us";
    log_->write_line(line);
}

LinkStatus LoggingDriver::open(std::uint32_t device_index, DeviceHandle& handle) {
    // Moved out and cleared before it runs, so the note runs once and lands in the record just
    // ahead of the first open's own line.
    if (before_first_open_) {
        const auto note_once = std::move(before_first_open_);
        before_first_open_ = nullptr;
        note_once();
    }
    const LinkStatus status = recorded("open", numbers({device_index}),
                                       [&] { return inner_.open(device_index, handle); });
    // The handle is noted only after a successful open.
    if (status == LINK_OK) {
        note("opened handle " + handle_text(handle));
    }
    return status;
}

LinkStatus LoggingDriver::close(DeviceHandle handle) {
    return recorded("close", handle_text(handle), [&] { return inner_.close(handle); });
}

LinkStatus LoggingDriver::read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                               std::uint32_t& received) {
    const LinkStatus status = recorded(
        "read", with_handle(handle, {wanted}),
        [&] { return inner_.read(handle, buffer, wanted, received); }, &received);
    // Counted with or without a sink, from whatever count the inner driver set, including on a
    // failed call.
    bytes_read_ += received;
    return status;
}

LinkStatus LoggingDriver::write(DeviceHandle handle, const std::uint8_t* buffer,
                                std::uint32_t count, std::uint32_t& written) {
    const LinkStatus status = recorded(
        "write", with_handle(handle, {count}),
        [&] { return inner_.write(handle, buffer, count, written); }, &written);
    bytes_written_ += written;
    return status;
}

LinkStatus LoggingDriver::reset(DeviceHandle handle) {
    return recorded("reset", handle_text(handle), [&] { return inner_.reset(handle); });
}

LinkStatus LoggingDriver::set_baud_rate(DeviceHandle handle, std::uint32_t baud) {
    return recorded("set_baud_rate", with_handle(handle, {baud}),
                    [&] { return inner_.set_baud_rate(handle, baud); });
}

LinkStatus LoggingDriver::set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                                   std::uint8_t stop_bits, std::uint8_t parity) {
    return recorded(
        "set_data_characteristics", with_handle(handle, {word_length, stop_bits, parity}),
        [&] { return inner_.set_data_characteristics(handle, word_length, stop_bits, parity); });
}

LinkStatus LoggingDriver::set_flow_control(DeviceHandle handle, std::uint16_t mode,
                                           std::uint8_t xon, std::uint8_t xoff) {
    return recorded("set_flow_control", with_handle(handle, {mode, xon, xoff}),
                    [&] { return inner_.set_flow_control(handle, mode, xon, xoff); });
}

LinkStatus LoggingDriver::set_special_characters(DeviceHandle handle, std::uint8_t event_char,
                                                 std::uint8_t event_enable, std::uint8_t error_char,
                                                 std::uint8_t error_enable) {
    return recorded("set_special_characters",
                    with_handle(handle, {event_char, event_enable, error_char, error_enable}), [&] {
                        return inner_.set_special_characters(handle, event_char, event_enable,
                                                             error_char, error_enable);
                    });
}

LinkStatus LoggingDriver::purge(DeviceHandle handle, std::uint32_t mask) {
    return recorded("purge", with_handle(handle, {mask}),
                    [&] { return inner_.purge(handle, mask); });
}

LinkStatus LoggingDriver::set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                                       std::uint32_t write_timeout_ms) {
    return recorded("set_timeouts", with_handle(handle, {read_timeout_ms, write_timeout_ms}),
                    [&] { return inner_.set_timeouts(handle, read_timeout_ms, write_timeout_ms); });
}

// For example "<time> kestrune-update <version> starts".
std::string start_note(std::string_view utc_time, std::string_view version) {
    return std::string(utc_time) + " kestrune-update " + std::string(version) + " starts";
}

// The checksum shows at least four capital hex digits, as hex_digits pads it.
std::string file_note(const UpdateImage& image, std::string_view file_name) {
    return "file " + std::string(file_name) + ": " + std::to_string(image.file_length) +
           " bytes, image " + std::to_string(image.image_length()) + " bytes, new version " +
           std::to_string(image.new_major()) + "." + std::to_string(image.new_minor()) +
           ", checksum " + hex_digits(image.stored_checksum, 4, true) + " good";
}

std::string port_note(std::string_view port) {
    return "port " + (port.empty() ? std::string("none") : std::string(port));
}

std::string ending_note(std::optional<Ending> ending, std::uint32_t duration_ms, int exit_code) {
    return "ending " + std::string(ending ? ending_name(*ending) : "unknown") + " after " +
           std::to_string(duration_ms) + " ms, exit code " + std::to_string(exit_code);
}

LinkFigures note_ending(LoggingDriver& driver, const RunState& state, int exit_code,
                        std::uint32_t duration_ms, std::string port) {
    // The port is moved into figures first, so the port note reads figures.port and not the
    // moved-from argument. The port note comes before the ending note, as the last two lines of
    // the record.
    LinkFigures figures{driver.bytes_written(), driver.bytes_read(), duration_ms, std::move(port)};
    driver.note(port_note(figures.port));
    driver.note(ending_note(state.ending, duration_ms, exit_code));
    return figures;
}

}  // namespace kestrune
