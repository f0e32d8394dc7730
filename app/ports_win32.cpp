#include <charconv>

#include "app/ports.hpp"

namespace kestrune {

namespace {

// Device indexes --port takes and --list tries.
constexpr std::uint32_t DEVICE_INDEX_COUNT = 16;

}  // namespace

Spellings platform_spellings() {
    return {.slash_help = true};
}

PortChoice choose_port(const std::optional<std::string>& port) {
    if (!port) {
        return {&system_driver(), 0, {}};
    }
    std::uint32_t index = 0;
    const char* end = port->data() + port->size();
    const auto [stop, error] = std::from_chars(port->data(), end, index);
    if (port->empty() || error != std::errc{} || stop != end || index >= DEVICE_INDEX_COUNT) {
        return {nullptr, 0,
                "option '--port' takes the converter's device index, 0 to " +
                    std::to_string(DEVICE_INDEX_COUNT - 1) + ", not '" + *port + "'"};
    }
    return {&system_driver(), index, {}};
}

std::string port_in_use(const PortChoice& choice) {
    return "device index " + std::to_string(choice.device_index);
}

std::vector<std::string> converter_port_names() {
    // Only the driver library's open and close: a device that opens is closed
    // again at once, and nothing else is sent to it.
    Driver& driver = system_driver();
    std::vector<std::string> names;
    for (std::uint32_t index = 0; index < DEVICE_INDEX_COUNT; ++index) {
        DeviceHandle handle = nullptr;
        if (driver.open(index, handle) == LINK_OK) {
            driver.close(handle);
            names.push_back(std::to_string(index));
        }
    }
    return names;
}

std::string list_ports() {
    std::string text;
    for (const std::string& name : converter_port_names()) {
        text += "device index " + name + "\n";
    }
    return text;
}

}  // namespace kestrune
