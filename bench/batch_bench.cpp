// A batch takes about as long as its slowest device alone: whole batches of
// 1, 2, 4 and 8 simulated devices, paced in real time at the line's speeds
// (each device with its own simulated wire and flash, the program on the
// system's clock), against the single run of each kind of device alone.
//
// Time reported: the batch's wall time (manual time). Counters:
//   ratio            batch time / the slowest device's single run alone,
//                    measured just before the batch
//   alone_ms         that single run's wall time
//   cpu_us_per_block the process's CPU time during the batch (every thread:
//                    the batch, the devices' runs and the simulated devices)
//                    per block per device
// The fake-clock form runs the same batches with no wire or device time at
// all: nothing waits, so its CPU time per block per device is the program's
// own cost (and the simulated device's) without any pacing.
//
// One run of each takes about a minute; for figures, on a quiet machine:
//   build/release/kestrune-bench-batch --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true   (one command line)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "batch/batch.hpp"
#include "bench/quiet_console.hpp"
#include "bench/update_files.hpp"
#include "image/update_image.hpp"
#include "record/driver_log.hpp"
#include "sim/device.hpp"
#include "sim/fake_clock.hpp"
#include "sim/real_time.hpp"
#include "sim/sim_driver.hpp"

namespace {

using namespace kestrune;

// In real time, a few seconds a run; on the fake clocks, enough blocks that
// the threads' start counts for little.
constexpr std::uint32_t REAL_TIME_BLOCKS = 24;
constexpr std::uint32_t FAKE_CLOCK_BLOCKS = 2000;

// Two kinds of device, taken in turn: a converter at its usual 16 ms latency
// timer with a slower erase, and one at the low-latency setting.
sim::DeviceConfig device_kind(std::size_t index, std::uint32_t blocks) {
    sim::DeviceConfig config;
    config.firmware_version = sim::Version{1, 4};
    config.flash_size = blocks * 512;
    if (index % 2 == 0) {
        config.latency_timer_us = sim::DEFAULT_LATENCY_TIMER_US;
        config.erase_time_us = 500'000;
    } else {
        config.latency_timer_us = sim::LOW_LATENCY_TIMER_US;
        config.erase_time_us = 300'000;
    }
    return config;
}

// An update file of that many blocks, the last one not quite full, in a
// scratch folder of the program's that goes at its end.
std::string update_file(std::uint32_t blocks) {
    static bench::UpdateFiles files;
    return files.make(blocks * 512 - 64 + TRAILER_SIZE);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// A simulated device with the time its wire and flash take: real or fake.
struct PacedDevice {
    PacedDevice(const sim::DeviceConfig& config, sim::SimTime& time)
        : device(config), driver(std::make_shared<sim::SimDriver>(device, time)) {}
    sim::Device device;
    std::shared_ptr<sim::SimDriver> driver;
};

// The single run alone of the slower kind (kind 0: its answers wait 16 ms on
// the converter instead of 1 ms, and its erase takes longer), on the real
// clock.
double slowest_alone_seconds() {
    sim::RealTime time;
    PacedDevice paced(device_kind(0, REAL_TIME_BLOCKS), time);
    bench::QuietConsole console{'y'};
    auto state = std::make_unique<RunState>(*paced.driver, system_clock(), console);
    const auto start = std::chrono::steady_clock::now();
    run_update(*state, update_file(REAL_TIME_BLOCKS).c_str());
    return seconds_since(start);
}

struct BatchRun {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    int exit_code = 0;
    std::uint32_t blocks = 0;
};

// One batch of `count` devices, each on its own time: RealTime and the
// system's clock, or a fake clock of its own with no wire or device time.
BatchRun run_batch_of(std::size_t count, bool real_time) {
    const std::uint32_t blocks = real_time ? REAL_TIME_BLOCKS : FAKE_CLOCK_BLOCKS;
    std::vector<std::unique_ptr<sim::RealTime>> real;
    std::vector<std::unique_ptr<sim::FakeClock>> fake;
    std::vector<std::unique_ptr<PacedDevice>> devices;
    std::vector<BatchDevice> batch;
    for (std::size_t index = 0; index < count; ++index) {
        sim::DeviceConfig config = device_kind(index, blocks);
        sim::SimTime* time = nullptr;
        Clock* clock = &system_clock();
        if (real_time) {
            time = real.emplace_back(std::make_unique<sim::RealTime>()).get();
        } else {
            config.zero_time = true;
            sim::FakeClock& own = *fake.emplace_back(std::make_unique<sim::FakeClock>());
            time = &own;
            clock = &own;
        }
        devices.push_back(std::make_unique<PacedDevice>(config, *time));
        batch.push_back({"device " + std::to_string(index), devices.back()->driver, 0, clock,
                         steady_microseconds});
    }
    bench::QuietConsole console{'y'};
    LineScreen screen;
    sim::FakeClock batch_clock;
    BenchSetup setup;
    const std::string file = update_file(blocks);
    setup.update_file = file.c_str();
    setup.find_devices = [&batch] { return std::move(batch); };
    setup.console = &console;
    setup.clock = &batch_clock;
    setup.screen = &screen;

    BatchRun run;
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    run.exit_code = run_bench(setup);
    run.wall_seconds = seconds_since(start);
    run.cpu_seconds = cpu_seconds() - cpu_start;
    run.blocks = blocks;
    return run;
}

void report(benchmark::State& state, const BatchRun& run, std::size_t count) {
    if (run.exit_code != 1) {
        state.SkipWithError("a device of the batch did not complete");
    }
    state.counters["cpu_us_per_block"] =
        run.cpu_seconds * 1e6 / static_cast<double>(run.blocks * count);
}

void batch_in_real_time(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // Measured again beside each batch, so that both meet the same load.
        const double alone = slowest_alone_seconds();
        const BatchRun run = run_batch_of(count, true);
        state.SetIterationTime(run.wall_seconds);
        state.counters["ratio"] = run.wall_seconds / alone;
        state.counters["alone_ms"] = alone * 1e3;
        report(state, run, count);
    }
}

void batch_on_fake_clocks(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        const BatchRun run = run_batch_of(count, false);
        state.SetIterationTime(run.wall_seconds);
        report(state, run, count);
    }
}

// Batches of 1, 2, 4 and 8 devices, each run once, on the time it measures itself.
void batch_sizes(benchmark::internal::Benchmark* runs) {
    runs->Arg(1)->Arg(2)->Arg(4)->Arg(8);
    runs->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(batch_in_real_time)->Apply(batch_sizes);
BENCHMARK(batch_on_fake_clocks)->Apply(batch_sizes);

}  // namespace
