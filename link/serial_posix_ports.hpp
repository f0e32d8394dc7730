// Which serial port is device index N: the ports of the converter's maker,
// in name order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::serial {

// USB vendor ID of the converter's maker.
inline constexpr std::uint16_t CONVERTER_USB_VENDOR_ID = 0x0403;

struct PortListing {
    std::string name;                            // device path, such as "/dev/ttyUSB0"
    std::optional<std::uint16_t> usb_vendor_id;  // absent for ports that are not on USB
    std::string serial_number{};                 // the USB device's, empty when unknown
    std::string description{};                   // the system's, empty when unknown
};

// Orders names as people read them: runs of digits compare by their value, so
// "/dev/ttyUSB2" comes before "/dev/ttyUSB10".
bool name_before(const std::string& left, const std::string& right);

// The ports whose USB vendor is the converter's maker, in name order.
std::vector<PortListing> converter_listings(std::vector<PortListing> ports);

// The names of those ports, in the same order.
std::vector<std::string> converter_ports(std::vector<PortListing> ports);

// The name of device `index`: among the ports whose USB vendor is the
// converter's maker, in name order, the one at `index`; nothing when there
// are not that many.
std::optional<std::string> select_port(std::vector<PortListing> ports, std::uint32_t index);

// What --list prints: the converter ports among `ports` in the order the
// driver numbers them (device index 0 first), each with the names
// `other_names` gives for it (the links under /dev/serial/by-id), its serial
// number and its description; one line end after each line.
std::string describe_converter_listing(
    std::vector<PortListing> ports,
    const std::function<std::vector<std::string>(const std::string& name)>& other_names);

// The lines for standard error, without line end: the port used and the
// other converter ports passed over (`ports` as converter_ports gives them);
// and that no port of the converter's maker is there at all.
std::string describe_port_choice(const std::vector<std::string>& ports, std::uint32_t index);
std::string describe_no_converter();

// The system's serial ports with their USB vendor IDs, serial numbers and
// descriptions; empty when they cannot be listed.
std::vector<PortListing> list_system_ports();

}  // namespace kestrune::serial
