// The platform's side of the command line: which driver and device index a
// run uses, the port it names, and the list of converter ports.
// One implementation file per platform: app/ports_posix.cpp, app/ports_win32.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "link/driver.hpp"

namespace kestrune {

// The spellings of options the platform takes besides the common ones.
Spellings platform_spellings();

struct PortChoice {
    Driver* driver = nullptr;  // nullptr when `port` is not a port name of this platform
    std::uint32_t device_index = 0;
    std::string problem;  // why not, for the usage error
};

// The first converter port without `port`; with it, the port it names and
// no other (Linux: a serial port's path; Windows: a device index).
PortChoice choose_port(const std::optional<std::string>& port);

// The port the run used, as the user would name it; empty before any opening.
std::string port_in_use(const PortChoice& choice);

// The converter ports, one entry each, for --list (standard output).
std::string list_ports();

// The names --port takes of the converter ports there are now, in --list's
// order (Linux: their paths; Windows: the device indexes that open).
std::vector<std::string> converter_port_names();

}  // namespace kestrune
