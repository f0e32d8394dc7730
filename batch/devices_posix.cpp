// The devices of a batch on Linux: the converters' serial ports, each with a
// SerialDriver of its own, which holds only that port (the port it parks
// across the reopening is its device's, whatever the others do).
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "batch/devices.hpp"
#include "link/serial_posix_driver.hpp"
#include "record/driver_log.hpp"

namespace kestrune {

namespace {

BatchDevice port_device(const std::string& path, WarningLines& warnings) {
    auto driver = std::make_shared<serial::SerialDriver>(
        [path] {
            return std::vector<serial::PortListing>{{path, serial::CONVERTER_USB_VENDOR_ID}};
        },
        [&warnings](const std::string& line) { warnings.add(line); });
    return {path, std::move(driver), 0, &system_clock(), steady_microseconds};
}

// The port's own path, through every link; the name itself when it has none.
std::string real_path(const std::string& path) {
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                            &::free);
    return resolved ? std::string(resolved.get()) : path;
}

class TerminalRows final : public RowScreen {
  public:
    bool in_place() const override { return ::isatty(STDOUT_FILENO) == 1; }
    void rows_up(Console& console, std::uint32_t rows) override {
        console.write_text("\x1b[" + std::to_string(rows) + "A\r");
    }
};

}  // namespace

DeviceChoice named_devices(const std::vector<std::string>& names, WarningLines& warnings) {
    DeviceChoice choice;
    std::vector<std::string> seen;
    for (const std::string& name : names) {
        const std::string path = real_path(name);
        for (std::size_t index = 0; index < seen.size(); ++index) {
            if (seen[index] == path) {
                choice.problem = "ports '" + names[index] + "' and '" + name + "' are one port";
                return choice;
            }
        }
        seen.push_back(path);
        choice.devices.push_back(port_device(name, warnings));
    }
    return choice;
}

RowScreen& system_row_screen() {
    static TerminalRows screen;
    return screen;
}

}  // namespace kestrune
