// The simulated devices and their drivers as the driver library serves them:
// device 0 and up to fifteen numbered ones, each made at its first call from
// its own description, with every driver call added to its own record as it
// happens.
//
// Each device has its own model, clock, driver, record and flash, and its
// calls are made one at a time under its own lock: calls on different devices
// may run at the same time from different threads, and nothing one device does
// (a fault, a dropped connection, a bad description) reaches another.
//
// Which device a call goes to:
//   - an open of index N goes to device N when the library plays it, and to
//     device 0 otherwise; device 0 answers every index but its own
//     (device_index, 0 unless set) as no device, as a lone device does;
//   - the library hands out device N's handles moved by N * HANDLE_STRIDE, so
//     that every other call finds its device by its handle; a handle of no
//     played device goes to device 0 as it is, which refuses it.
//
// Portable: the library's Windows side hands in the file operations, so that
// this part needs no Windows header (whose macros clash with the simulated
// driver's names).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/driver.hpp"

namespace kestrune::sim::dll {

// Device 0 and the numbered devices 1 to 15.
inline constexpr std::size_t BENCH_DEVICES = 16;
using PlayedDevices = std::bitset<BENCH_DEVICES>;

// The files of one device, in the current folder: device 0 has the plain
// names, device N the names with "-N" before the dot.
enum class BenchFile : std::uint8_t {
    description,  // sim-device.txt, sim-device-N.txt
    record,       // sim-calls.txt, sim-calls-N.txt
    flash,        // sim-flash.bin, sim-flash-N.bin
};
std::string bench_file_name(BenchFile file, std::size_t device);

// The files the bench reads and writes, for the device given.
struct BenchFiles {
    // The device description's text; nothing when there is none.
    std::optional<std::string> (*read_config)(std::size_t device) = nullptr;
    // Adds one line to the record.
    void (*record)(std::size_t device, std::string_view line) = nullptr;
    // Replaces the saved flash with these bytes.
    void (*save_flash)(std::size_t device, const std::uint8_t* bytes, std::size_t count) = nullptr;
};

// What an open reports when there is no device to open.
inline constexpr LinkStatus BENCH_NO_DEVICE = 2;
inline constexpr LinkStatus BENCH_BAD_PARAMETER = 6;

// Far above the handles a device gives in any run (its first is 0x51D10,
// the next 16 further on each opening).
inline constexpr std::uintptr_t HANDLE_STRIDE = std::uintptr_t{1} << 28;

// Sets the files and the devices played (device 0 always is); call once,
// before anything else.
void connect_bench(const BenchFiles& files, PlayedDevices played);

bool bench_plays(std::size_t device);

// The device that takes an open of this index.
std::size_t device_for_index(std::uint32_t device_index);

// A device's handle as the library hands it out, and back.
DeviceHandle library_handle(std::size_t device, DeviceHandle handle);
struct HandleOwner {
    std::size_t device = 0;
    DeviceHandle handle = nullptr;  // as the device's driver knows it
};
HandleOwner owner_of(DeviceHandle library_handle);

// One played device, held for one call: its lock is held while this lives.
class BenchDevice {
  public:
    explicit BenchDevice(std::size_t device);

    // The simulated driver, made at the first call from the description
    // (default settings without one). Nothing when the description is bad;
    // the record then says why, and so it stays.
    Driver* driver();
    // Adds the driver calls made since the last time to the record.
    void record_new_calls();
    void record(std::string_view line);
    // Saves the flash, when the device has been made.
    void save_flash();

  private:
    std::size_t device_;
    std::unique_lock<std::mutex> lock_;
};

// Saves the flash of every device that has been made, without taking the
// locks: for when the library is let go, when no call is under way any more
// (at the process's end its other threads are gone, wherever they were).
void save_flash_at_exit();

}  // namespace kestrune::sim::dll
