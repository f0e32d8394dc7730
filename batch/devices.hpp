// The program's side of a batch on this platform: which devices it takes,
// each with a driver that keeps its port's state to itself, and whether its
// rows are drawn in place. One file per platform: batch/devices_posix.cpp,
// batch/devices_win32.cpp.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "batch/batch.hpp"

namespace kestrune {

// Lines for standard error that the devices' drivers give in the devices'
// threads (why a port cannot be opened, which port is used), kept until the
// batch's thread writes them out: a device never waits for standard error.
class WarningLines {
  public:
    void add(const std::string& line);
    // Writes the lines kept so far to standard error, each with its line end.
    void write_out();

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct DeviceChoice {
    std::vector<BatchDevice> devices;
    // Why the names cannot be used, for the usage error; empty when they can.
    std::string problem;
};

// One device for each name --port takes (Linux: a serial port's path;
// Windows: a device index), as --port given more than once names them, or as
// converter_port_names() finds them for --all. Two names of one port are
// wrong.
DeviceChoice named_devices(const std::vector<std::string>& names, WarningLines& warnings);

// Rows in place when standard output is the console's screen, else whole lines.
RowScreen& system_row_screen();

}  // namespace kestrune
