// The simulated device behind the converter driver library's interface: test
// equipment for running the real Windows program end to end (under wine or on
// Windows) with no device attached.
//
// Built as FTD2XX.DLL; its operations are exported by ordinal only (see the
// .def files), with the driver's argument lists, and run on the real clock.
//
// It plays device 0 and, beside it, a numbered device N (1 to 15) for every
// sim-device-N.txt there is when it is loaded. Each device has its own files,
// all in the folder that is current when the library is loaded:
//
//   device 0          device N
//   sim-device.txt    sim-device-N.txt   the settings and fault plan
//   sim-calls.txt     sim-calls-N.txt    the record of driver calls
//   sim-flash.bin     sim-flash-N.bin    the flash
//
//   sim-device.txt  read at the device's first call: its settings and fault
//                   plan in the simulated device's text form. Without it the
//                   device has its default settings; with a bad line every
//                   open of the device fails and its record says why.
//                   Device 0 answers at its device_index (0 unless set),
//                   which may not be a numbered device's; device N answers at
//                   index N, and a device_index line in its file must say N.
//   sim-calls.txt   the record, written as things happen, one line each:
//                   "attach" when loaded, then every driver call in the
//                   simulated driver's form ("open(0)", "set_baud_rate(115200)",
//                   "read(6)", "write(512)" ...), "ordinal_19(V,W)" for that
//                   call, "config error: ..." and finally "detach" when the
//                   library is let go. Device 0's record also has the opens
//                   of indexes that no device plays, each answered "no
//                   device" (and counted among device 0's opens by its fault
//                   plan, as with a lone device), and the calls on handles
//                   of no device.
//   sim-flash.bin   the simulated flash, whole, written at every close and
//                   when the library is let go; not written for a device
//                   that was never called.
//
// Calls on different devices may come from different threads at the same
// time: each device has its own model, clock, record and flash, and one
// device's faults, dropped connection or bad description change nothing for
// another (sim/dll/bench.hpp).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/driver.hpp"
#include "sim/dll/bench.hpp"

namespace {

using kestrune::DeviceHandle;
using kestrune::Driver;
using kestrune::LinkStatus;
using kestrune::sim::dll::BENCH_BAD_PARAMETER;
using kestrune::sim::dll::BENCH_DEVICES;
using kestrune::sim::dll::BENCH_NO_DEVICE;
using kestrune::sim::dll::BenchDevice;
using kestrune::sim::dll::BenchFile;
using kestrune::sim::dll::HandleOwner;

// Far above any sensible device description.
constexpr DWORD CONFIG_LIMIT = 64 * 1024;

// The folder that was current when the library was loaded.
std::wstring folder;

std::wstring path_of(BenchFile file, std::size_t device) {
    const std::string name = kestrune::sim::dll::bench_file_name(file, device);
    return folder + L"\\" + std::wstring(name.begin(), name.end());
}

// Writes the bytes to the file, replacing it or adding to its end. Plain
// Win32 file calls: this also runs while the process ends.
void put_file(const std::wstring& path, const void* bytes, std::size_t count, bool append) {
    HANDLE file =
        CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        constexpr std::size_t MAX_CHUNK = 1 << 24;
        const auto chunk = static_cast<DWORD>(count < MAX_CHUNK ? count : MAX_CHUNK);
        DWORD written = 0;
        if (!WriteFile(file, next, chunk, &written, nullptr) || written == 0) {
            break;
        }
        next += written;
        count -= written;
    }
    CloseHandle(file);
}

void record_line(std::size_t device, std::string_view line) {
    std::string text(line);
    text += "\r\n";
    put_file(path_of(BenchFile::record, device), text.data(), text.size(), true);
}

void save_flash(std::size_t device, const std::uint8_t* bytes, std::size_t count) {
    put_file(path_of(BenchFile::flash, device), bytes, count, false);
}

std::optional<std::string> read_config(std::size_t device) {
    HANDLE file =
        CreateFileW(path_of(BenchFile::description, device).c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string text(CONFIG_LIMIT, '\0');
    DWORD size = 0;
    if (!ReadFile(file, text.data(), CONFIG_LIMIT, &size, nullptr)) {
        size = 0;
    }
    CloseHandle(file);
    text.resize(size);
    return text;
}

// Device 0, and every numbered device whose description is there.
kestrune::sim::dll::PlayedDevices find_devices() {
    kestrune::sim::dll::PlayedDevices played;
    played.set(0);
    for (std::size_t device = 1; device < BENCH_DEVICES; ++device) {
        const DWORD attributes =
            GetFileAttributesW(path_of(BenchFile::description, device).c_str());
        played[device] =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    return played;
}

// Runs one driver call on a simulated device held for it and records it;
// without a device the call fails as if none were attached.
template <typename Call>
LinkStatus on_bench(BenchDevice& bench, Call call) {
    Driver* driver = bench.driver();
    if (driver == nullptr) {
        return BENCH_NO_DEVICE;
    }
    const LinkStatus status = call(*driver);
    bench.record_new_calls();
    return status;
}

// The same on a device held for this call alone.
template <typename Call>
LinkStatus on_device(std::size_t device, Call call) {
    BenchDevice bench(device);
    return on_bench(bench, call);
}

// The same for a call on a handle: on the device that gave it out.
template <typename Call>
LinkStatus on_handle(void* handle, Call call) {
    const HandleOwner owner = kestrune::sim::dll::owner_of(handle);
    return on_device(owner.device, [&](Driver& driver) { return call(driver, owner.handle); });
}

}  // namespace

extern "C" {

std::uint32_t WINAPI sim_open(std::uint32_t device_index, void** handle) {
    if (handle == nullptr) {
        return BENCH_BAD_PARAMETER;
    }
    const std::size_t device = kestrune::sim::dll::device_for_index(device_index);
    return on_device(device, [&](Driver& driver) {
        DeviceHandle opened = nullptr;
        const LinkStatus status = driver.open(device_index, opened);
        if (status == kestrune::LINK_OK) {
            *handle = kestrune::sim::dll::library_handle(device, opened);
        }
        return status;
    });
}

std::uint32_t WINAPI sim_close(void* handle) {
    const HandleOwner owner = kestrune::sim::dll::owner_of(handle);
    // The flash is saved while the device is still held, so that no other
    // call changes it in between (without a device there is none to save).
    BenchDevice bench(owner.device);
    const LinkStatus status =
        on_bench(bench, [&](Driver& driver) { return driver.close(owner.handle); });
    bench.save_flash();
    return status;
}

std::uint32_t WINAPI sim_read(void* handle, void* buffer, std::uint32_t wanted,
                              std::uint32_t* received) {
    if (buffer == nullptr || received == nullptr) {
        return BENCH_BAD_PARAMETER;
    }
    *received = 0;
    return on_handle(handle, [&](Driver& driver, DeviceHandle own) {
        return driver.read(own, static_cast<std::uint8_t*>(buffer), wanted, *received);
    });
}

std::uint32_t WINAPI sim_write(void* handle, const void* buffer, std::uint32_t count,
                               std::uint32_t* written) {
    if (buffer == nullptr || written == nullptr) {
        return BENCH_BAD_PARAMETER;
    }
    *written = 0;
    return on_handle(handle, [&](Driver& driver, DeviceHandle own) {
        return driver.write(own, static_cast<const std::uint8_t*>(buffer), count, *written);
    });
}

std::uint32_t WINAPI sim_reset(void* handle) {
    return on_handle(handle, [&](Driver& driver, DeviceHandle own) { return driver.reset(own); });
}

std::uint32_t WINAPI sim_set_baud_rate(void* handle, std::uint32_t baud) {
    return on_handle(
        handle, [&](Driver& driver, DeviceHandle own) { return driver.set_baud_rate(own, baud); });
}

std::uint32_t WINAPI sim_set_data_characteristics(void* handle, std::uint8_t word_length,
                                                  std::uint8_t stop_bits, std::uint8_t parity) {
    return on_handle(handle, [&](Driver& driver, DeviceHandle own) {
        return driver.set_data_characteristics(own, word_length, stop_bits, parity);
    });
}

std::uint32_t WINAPI sim_set_flow_control(void* handle, std::uint16_t mode, std::uint8_t xon,
                                          std::uint8_t xoff) {
    return on_handle(handle, [&](Driver& driver, DeviceHandle own) {
        return driver.set_flow_control(own, mode, xon, xoff);
    });
}

std::uint32_t WINAPI sim_set_special_characters(void* handle, std::uint8_t event_char,
                                                std::uint8_t event_enable, std::uint8_t error_char,
                                                std::uint8_t error_enable) {
    return on_handle(handle, [&](Driver& driver, DeviceHandle own) {
        return driver.set_special_characters(own, event_char, event_enable, error_char,
                                             error_enable);
    });
}

std::uint32_t WINAPI sim_purge(void* handle, std::uint32_t mask) {
    return on_handle(handle,
                     [&](Driver& driver, DeviceHandle own) { return driver.purge(own, mask); });
}

std::uint32_t WINAPI sim_set_timeouts(void* handle, std::uint32_t read_timeout_ms,
                                      std::uint32_t write_timeout_ms) {
    return on_handle(handle, [&](Driver& driver, DeviceHandle own) {
        return driver.set_timeouts(own, read_timeout_ms, write_timeout_ms);
    });
}

// The driver has this operation; the device ignores it. Recorded, in the
// record of the device whose handle it names, so that a test sees whether
// anything calls it.
std::uint32_t WINAPI sim_ordinal_19(void* handle, std::uint32_t value, std::uint32_t extra) {
    BenchDevice bench(kestrune::sim::dll::owner_of(handle).device);
    bench.record("ordinal_19(" + std::to_string(value) + "," + std::to_string(extra) + ")");
    return kestrune::LINK_OK;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        const DWORD length = GetCurrentDirectoryW(0, nullptr);
        folder.assign(length, L'\0');
        folder.resize(GetCurrentDirectoryW(length, folder.data()));
        if (!folder.empty() && folder.back() == L'\\') {
            folder.pop_back();
        }
        kestrune::sim::dll::BenchFiles files;
        files.read_config = read_config;
        files.record = record_line;
        files.save_flash = save_flash;
        kestrune::sim::dll::connect_bench(files, find_devices());
        for (std::size_t device = 0; device < BENCH_DEVICES; ++device) {
            if (kestrune::sim::dll::bench_plays(device)) {
                put_file(path_of(BenchFile::record, device), "", 0, false);
                record_line(device, "attach");
            }
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        // No lock is taken here: no call is under way any more.
        kestrune::sim::dll::save_flash_at_exit();
        for (std::size_t device = 0; device < BENCH_DEVICES; ++device) {
            if (kestrune::sim::dll::bench_plays(device)) {
                record_line(device, "detach");
            }
        }
    }
    return TRUE;
}

}  // extern "C"
