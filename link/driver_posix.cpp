// The driver on Linux: the converter's serial port.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "link/serial_posix_driver.hpp"

namespace kestrune::serial {

// Stores the function that lists the system's ports, called on every open, and the one that shows
// a warning line; the warning may be empty, and then tell drops its lines.
SerialDriver::SerialDriver(PortLister lister, Warning warning)
    : lister_(std::move(lister)), warning_(std::move(warning)) {}

SerialDriver::~SerialDriver() = default;

namespace {

// A template so that one search serves both the const ports_ seen from find and the mutable one
// close erases from. A handle matches when it is that port's address, since open hands out
// port.get() as the handle.
template <typename OpenPorts>
auto find_open(OpenPorts& ports, DeviceHandle handle) {
    return std::find_if(ports.begin(), ports.end(),
                        [handle](const auto& open) { return open.port.get() == handle; });
}

}  // namespace

// Null for a handle not open now, including one already closed and parked; every operation below
// turns that into SERIAL_INVALID_ARGUMENT.
SerialPort* SerialDriver::find(DeviceHandle handle) const {
    const auto found = find_open(ports_, handle);
    return found == ports_.end() ? nullptr : found->port.get();
}

std::unique_ptr<SerialPort> SerialDriver::take_parked(const std::string& path) {
    // The park is emptied first, so it is empty afterwards whatever happens. The port is reused
    // only if it was parked for this same path, still stands at that path and starts afresh;
    // otherwise the caller opens the path anew.
    OpenPort parked = std::move(parked_);
    // A moved-from OpenPort keeps an unspecified path, and resetting it makes the park plainly
    // empty.
    parked_ = {};
    if (!parked.port || parked.path != path || !parked.port->still_at(path) ||
        parked.port->start_afresh() != LINK_OK) {
        return nullptr;  // the parked port, if any, closes here
    }
    return std::move(parked.port);
}

LinkStatus SerialDriver::open(std::uint32_t device_index, DeviceHandle& handle) {
    const std::vector<std::string> listed = converter_ports(lister_());
    // Opened again for the same device, the port is the one held across the
    // pause, wherever a converter plugged in meanwhile sorts it now. Once it
    // is no longer listed, no other port takes its place.
    const bool reopening = parked_.port && parked_.index == device_index;
    // Example: parked "/dev/ttyUSB0" for index 0, now listed as {"/dev/ttyACM0", "/dev/ttyUSB0"},
    // gives position 1. If the path is gone, find yields end, position equals listed.size(), and
    // the next check reports not found.
    const auto position =
        reopening ? static_cast<std::size_t>(std::find(listed.begin(), listed.end(), parked_.path) -
                                             listed.begin())
                  : std::size_t{device_index};
    if (position >= listed.size()) {
        // Dropping the park also closes its port, so a later open of this index picks by position
        // again.
        parked_ = {};
        if (listed.empty()) {
            tell(describe_no_converter());
        }
        return SERIAL_NOT_FOUND;
    }
    const std::string path = listed[position];
    std::unique_ptr<SerialPort> port = take_parked(path);
    if (!port) {
        OpenResult opened = open_serial_port(path);
        if (opened.status != LINK_OK) {
            // Only these two failures are explained; for a permission failure the message also
            // names the group that owns the path. Any other status returns without a word.
            if (opened.status == SERIAL_CANNOT_OPEN || opened.status == SERIAL_NOT_FOUND) {
                tell(describe_open_failure(path, opened.failure, opened.error,
                                           opened.failure == OpenFailure::permission
                                               ? owning_group(path)
                                               : std::string{}));
            }
            return opened.status;
        }
        port = std::move(opened.port);
    }
    // Said once for each port chosen, not again when it is opened again.
    if (path != announced_path_) {
        announced_path_ = path;
        tell(describe_port_choice(listed, static_cast<std::uint32_t>(position)));
    }
    // The port lives behind its unique_ptr, so this address stays the same when ports_ grows.
    handle = port.get();
    ports_.push_back({device_index, path, std::move(port)});
    return LINK_OK;
}

void SerialDriver::tell(const std::string& line) const {
    if (warning_) {
        warning_(line);
    }
}

LinkStatus SerialDriver::close(DeviceHandle handle) {
    const auto found = find_open(ports_, handle);
    if (found == ports_.end()) {
        return SERIAL_INVALID_ARGUMENT;
    }
    // Parked, not closed: see the class's description.
    parked_ = std::move(*found);
    ports_.erase(found);
    return LINK_OK;
}

LinkStatus SerialDriver::read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                              std::uint32_t& received) {
    // Zeroed before the lookup so that an unknown handle reports nothing received.
    received = 0;
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT : port->read(buffer, wanted, received);
}

LinkStatus SerialDriver::write(DeviceHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                               std::uint32_t& written) {
    written = 0;
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT : port->write(buffer, count, written);
}

LinkStatus SerialDriver::reset(DeviceHandle handle) {
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT : port->reset();
}

LinkStatus SerialDriver::set_baud_rate(DeviceHandle handle, std::uint32_t baud) {
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT : port->set_baud_rate(baud);
}

LinkStatus SerialDriver::set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                                  std::uint8_t stop_bits, std::uint8_t parity) {
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT
                           : port->set_data_characteristics(word_length, stop_bits, parity);
}

LinkStatus SerialDriver::set_flow_control(DeviceHandle handle, std::uint16_t mode, std::uint8_t xon,
                                          std::uint8_t xoff) {
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT : port->set_flow_control(mode, xon, xoff);
}

LinkStatus SerialDriver::set_special_characters(DeviceHandle handle, std::uint8_t event_char,
                                                std::uint8_t event_enable, std::uint8_t error_char,
                                                std::uint8_t error_enable) {
    SerialPort* port = find(handle);
    return port == nullptr
               ? SERIAL_INVALID_ARGUMENT
               : port->set_special_characters(event_char, event_enable, error_char, error_enable);
}

LinkStatus SerialDriver::purge(DeviceHandle handle, std::uint32_t mask) {
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT : port->purge(mask);
}

LinkStatus SerialDriver::set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                                      std::uint32_t write_timeout_ms) {
    SerialPort* port = find(handle);
    return port == nullptr ? SERIAL_INVALID_ARGUMENT
                           : port->set_timeouts(read_timeout_ms, write_timeout_ms);
}

// Adds the line end and flushes at once, so each warning shows even when stderr is buffered.
void warn_on_stderr(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace kestrune::serial

namespace kestrune {

Driver& system_driver() {
    // A function-local static: built on the first call, with C++ making that first construction
    // thread-safe, and kept until the process exits.
    static serial::SerialDriver driver(serial::list_system_ports, serial::warn_on_stderr);
    return driver;
}

}  // namespace kestrune
