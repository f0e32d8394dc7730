/*
 * Runs the simulated devices behind the driver library. Each of BENCH_DEVICES slots builds its
 * Bench on first use from that device's description file; a Bench ties a Device, a RealTime clock
 * and a SimDriver together. connect_bench stores the bench files and the set of devices played,
 * with device 0 always among them. Library handles are offset by device times HANDLE_STRIDE, and
 * owner_of undoes that offset to find the owning device. BenchDevice works on one slot: it gets
 * its driver, records its new calls and saves its flash.
 */
#include "sim/dll/bench.hpp"

#include <array>
#include <utility>
#include <vector>

#include "sim/device.hpp"
#include "sim/device_config.hpp"
#include "sim/real_time.hpp"
#include "sim/sim_driver.hpp"

namespace kestrune::sim::dll {

namespace {

class Bench {
  public:
    // device_ and time_ are declared before driver_, so both are built before driver_ takes them.
    explicit Bench(DeviceConfig config) : device_(std::move(config)), driver_(device_, time_) {}

    SimDriver& driver() { return driver_; }
    const Device& device() const { return device_; }

    void record_new_calls(std::size_t device, const BenchFiles& files) {
        const std::vector<std::string>& calls = driver_.calls();
        // recorded_ holds how many of the driver's calls are already written, so each call reaches
        // the record file once and in order.
        for (; recorded_ < calls.size(); ++recorded_) {
            files.record(device, calls[recorded_]);
        }
    }

  private:
    Device device_;
    RealTime time_;
    SimDriver driver_;
    std::size_t recorded_ = 0;
};

// tried stays set after a failed description, so that file is read and its error recorded only
// once; bench then stays empty.
struct Slot {
    std::mutex lock;
    std::optional<Bench> bench;
    bool tried = false;
};

BenchFiles bench_files;
PlayedDevices played_devices;
std::array<Slot, BENCH_DEVICES> slots;

// The settings of a device, or the reason why it has none.
std::optional<DeviceConfig> read_device_config(std::size_t device, std::string& error) {
    // A device without a description file runs on the defaults, answering at its own number.
    const std::optional<std::string> text = bench_files.read_config(device);
    if (!text) {
        DeviceConfig config;
        config.device_index = static_cast<std::uint32_t>(device);
        return config;
    }
    std::optional<DeviceConfig> config = parse_device_config(*text, error);
    if (!config) {
        return std::nullopt;
    }
    if (device == 0) {
        // Device 0 may answer at another index, but not at a numbered device's.
        const std::uint32_t index = config->device_index;
        // Device 0 may use index 0, an index of no played device, or one of BENCH_DEVICES or
        // above.
        if (index != 0 && index < BENCH_DEVICES && played_devices[index]) {
            error = "device_index " + std::to_string(index) + " is the index of " +
                    bench_file_name(BenchFile::description, index);
            return std::nullopt;
        }
        return config;
    }
    // A numbered device answers at its own number: its description may say so
    // or leave it out, and nothing else. (Read again with the number set first,
    // so that a line giving index 0 is told from none.)
    const std::string numbered = "device_index " + std::to_string(device) + "\n" + *text;
    std::string unused;
    const std::optional<DeviceConfig> renumbered = parse_device_config(numbered, unused);
    // For example, device 2 whose file says "device_index 0" ends the renumbered parse with 0 and
    // is refused, while a file without that line keeps 2.
    const std::uint32_t index = renumbered ? renumbered->device_index : config->device_index;
    if (index != device) {
        error = "device_index " + std::to_string(index) + " in a file of device index " +
                std::to_string(device);
        return std::nullopt;
    }
    config->device_index = index;
    return config;
}

void save_flash_of(std::size_t device) {
    // Only a device whose bench was built has flash to save.
    if (const std::optional<Bench>& bench = slots[device].bench) {
        const auto flash = bench->device().flash();
        bench_files.save_flash(device, flash.data(), flash.size());
    }
}

}  // namespace

std::string bench_file_name(BenchFile file, std::size_t device) {
    std::string stem;
    std::string extension;
    switch (file) {
        case BenchFile::description:
            stem = "sim-device";
            extension = ".txt";
            break;
        case BenchFile::record:
            stem = "sim-calls";
            extension = ".txt";
            break;
        case BenchFile::flash:
            stem = "sim-flash";
            extension = ".bin";
            break;
    }
    // Device 0 gets the plain name and others a numbered one; for example device 3's record is
    // "sim-calls-3.txt".
    return device == 0 ? stem + extension : stem + "-" + std::to_string(device) + extension;
}

void connect_bench(const BenchFiles& files, PlayedDevices played) {
    bench_files = files;
    played_devices = played;
    // Device 0 is set as played whatever the caller passed.
    played_devices.set(0);
}

bool bench_plays(std::size_t device) {
    return device < BENCH_DEVICES && played_devices[device];
}

std::size_t device_for_index(std::uint32_t device_index) {
    // Index 0, and any index of a device not played, fall to device 0.
    return device_index != 0 && bench_plays(device_index) ? device_index : 0;
}

DeviceHandle library_handle(std::size_t device, DeviceHandle handle) {
    // owner_of divides by the same stride to undo this, which works only while raw handles stay
    // below HANDLE_STRIDE.
    return reinterpret_cast<DeviceHandle>(reinterpret_cast<std::uintptr_t>(handle) +
                                          device * HANDLE_STRIDE);
}

HandleOwner owner_of(DeviceHandle library_handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(library_handle);
    const std::uintptr_t device = value / HANDLE_STRIDE;
    // A handle in stride 0, or in the stride of a device not played, belongs to device 0 and is
    // returned unchanged.
    if (device == 0 || !bench_plays(device)) {
        return {0, library_handle};
    }
    return {device, reinterpret_cast<DeviceHandle>(value - device * HANDLE_STRIDE)};
}

BenchDevice::BenchDevice(std::size_t device) : device_(device), lock_(slots[device].lock) {}

Driver* BenchDevice::driver() {
    Slot& slot = slots[device_];
    // The description is read only on the first call, successful or not.
    if (!slot.tried) {
        slot.tried = true;
        std::string error;
        std::optional<DeviceConfig> config = read_device_config(device_, error);
        if (!config) {
            record("config error: " + error);
            return nullptr;
        }
        slot.bench.emplace(std::move(*config));
    }
    // Null once the description has failed, on this call and every later one.
    return slot.bench ? &slot.bench->driver() : nullptr;
}

void BenchDevice::record_new_calls() {
    if (slots[device_].bench) {
        slots[device_].bench->record_new_calls(device_, bench_files);
    }
}

void BenchDevice::record(std::string_view line) {
    bench_files.record(device_, line);
}

void BenchDevice::save_flash() {
    save_flash_of(device_);
}

void save_flash_at_exit() {
    // Saves every slot whose bench was built; slots never used are skipped by save_flash_of.
    for (std::size_t device = 0; device < BENCH_DEVICES; ++device) {
        save_flash_of(device);
    }
}

}  // namespace kestrune::sim::dll
