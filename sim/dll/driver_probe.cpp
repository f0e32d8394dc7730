// Test equipment for the end-to-end runs: drives several devices at once
// through the program's own driver (the library beside this program, loaded
// as the updater loads it), so that a test can see that calls on different
// handles from different threads each reach their own device.
//
//   driver-probe.exe ROUNDS INDEX...
//
// Drives each index from a thread of its own, all at the same time: opens it
// (so that the first opens race with the loading of the library), then
// ROUNDS times set_timeouts(0,0),
// a write of INDEX+1 bytes and a read of as many; then closes them in turn.
// Prints one line per index, such as
//   index 2: open 0, 1 of 600 calls failed, close 4
// (the statuses of the open and the close, 0 meaning success). Exit status 2
// on wrong arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "link/driver.hpp"

namespace {

constexpr int EXIT_USAGE = 2;

struct Probe {
    std::uint32_t index = 0;
    kestrune::LinkStatus opened = 0;
    kestrune::DeviceHandle handle = nullptr;
    unsigned calls = 0;
    unsigned failed = 0;
    kestrune::LinkStatus closed = 0;
};

void drive(kestrune::Driver& driver, Probe& probe, unsigned rounds) {
    const std::vector<std::uint8_t> bytes(probe.index + 1, 0x55);
    std::vector<std::uint8_t> answer(bytes.size());
    for (unsigned round = 0; round < rounds; ++round) {
        std::uint32_t moved = 0;
        const kestrune::LinkStatus statuses[] = {
            driver.set_timeouts(probe.handle, 0, 0),
            driver.write(probe.handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                         moved),
            driver.read(probe.handle, answer.data(), static_cast<std::uint32_t>(answer.size()),
                        moved),
        };
        for (const kestrune::LinkStatus status : statuses) {
            ++probe.calls;
            probe.failed += status == kestrune::LINK_OK ? 0 : 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: driver-probe ROUNDS INDEX...\n");
        return EXIT_USAGE;
    }
    const auto rounds = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    std::vector<Probe> probes;
    for (int i = 2; i < argc; ++i) {
        probes.push_back({.index = static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10))});
    }
    kestrune::Driver& driver = kestrune::system_driver();
    std::vector<std::thread> threads;
    for (Probe& probe : probes) {
        threads.emplace_back([&driver, &probe, rounds] {
            probe.opened = driver.open(probe.index, probe.handle);
            if (probe.opened == kestrune::LINK_OK) {
                drive(driver, probe, rounds);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (Probe& probe : probes) {
        if (probe.opened == kestrune::LINK_OK) {
            probe.closed = driver.close(probe.handle);
        }
        std::printf("index %u: open %u, %u of %u calls failed, close %u\n",
                    static_cast<unsigned>(probe.index), static_cast<unsigned>(probe.opened),
                    probe.failed, probe.calls, static_cast<unsigned>(probe.closed));
    }
    return 0;
}
