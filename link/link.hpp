// Opening the device and putting its serial side into the fixed configuration.
#pragma once

#include <cstdint>

#include "link/driver.hpp"

namespace kestrune {

inline constexpr std::uint32_t DEVICE_INDEX = 0;
inline constexpr std::uint32_t MAIN_FIRMWARE_BAUD = 1'500'000;
inline constexpr std::uint32_t BOOTLOADER_BAUD = 115'200;
inline constexpr std::uint32_t READ_TIMEOUT_MS = 300;
inline constexpr std::uint32_t WRITE_TIMEOUT_MS = 300;

// The connection to the device: the driver, its handle and whether it is open.
// One per run.
struct Link {
    Driver& driver;
    DeviceHandle handle = nullptr;
    bool open = false;
    // The device the driver opens: the first, unless the user chose another.
    std::uint32_t device_index = DEVICE_INDEX;
};

enum class OpenOutcome { opened, open_failure, configuration_failure };

// Opens the link's device (0 unless chosen) and configures it at the given speed. A handle that
// opened stays open when the configuration fails; the run's ending closes it.
OpenOutcome open_link(Link& link, std::uint32_t baud);

// Reset, speed, 8N1, no flow control, no special characters, time-outs, purge.
// Stops at the first of the first five calls that fails.
bool configure_link(Link& link, DeviceHandle handle, std::uint32_t baud);

// Closes the handle if one is open; does nothing otherwise.
void close_link(Link& link);

}  // namespace kestrune
