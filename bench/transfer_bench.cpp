// Host time per block of the transfer, against the simulated device with no
// wire or device time: what the program itself adds to every block, bare, and
// through the recording driver of --status (counts only) and of --log (a line
// per driver call, queued for the log's thread that appends it to a file).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/run.hpp"
#include "bench/quiet_console.hpp"
#include "protocol/bootloader.hpp"
#include "protocol/transfer.hpp"
#include "record/driver_log.hpp"
#include "sim/device.hpp"
#include "sim/fake_clock.hpp"
#include "sim/sim_driver.hpp"
#include "tools/pack.hpp"

namespace {

using namespace kestrune;

constexpr std::uint32_t BLOCKS = 1024;

enum Recording : std::int64_t { BARE, COUNTS_ONLY, LOG_FILE };

void transfer_per_block(benchmark::State& state) {
    const auto recording = static_cast<Recording>(state.range(0));
    const std::string log_path =
        (std::filesystem::temp_directory_path() / "kestrune-bench-transfer.log").string();
    std::error_code error;
    std::optional<QueuedLog> log;
    if (recording == LOG_FILE) {
        auto destination = open_for_appending(log_path, error);
        if (!destination) {
            state.SkipWithError("no scratch file for the log");
            return;
        }
        log.emplace(std::move(destination));
    }
    auto image = std::make_unique<UpdateImage>();
    const auto sample = pack::sample_image(BLOCKS * BLOCK_SIZE);
    std::copy(sample.begin(), sample.end(), image->buffer.begin());
    image->file_length = BLOCKS * BLOCK_SIZE + TRAILER_SIZE;

    sim::DeviceConfig config;
    config.zero_time = true;
    config.flash_size = BLOCKS * BLOCK_SIZE;
    bench::QuietConsole console{'n'};

    for (auto _ : state) {
        state.PauseTiming();
        sim::FakeClock clock;
        auto device = std::make_unique<sim::Device>(config);
        sim::SimDriver sim_driver{*device, clock};
        LoggingDriver recorder(sim_driver, log ? &*log : nullptr, steady_microseconds);
        Driver& driver = recording == BARE ? static_cast<Driver&>(sim_driver) : recorder;
        Link link{driver};
        ExchangeState exchange{link, clock};
        std::uint8_t answer = 0;
        TransferState transfer;
        Progress progress;
        ConsoleTransferWatcher watcher{console, progress};
        if (open_link(link, MAIN_FIRMWARE_BAUD) != OpenOutcome::opened) {
            state.SkipWithError("link did not open");
            break;
        }
        // The device takes blocks only once it is in its bootloader and erased.
        HandshakeAnswer handshake{};
        enter_bootloader(exchange, handshake);
        erase_flash(exchange, answer);
        state.ResumeTiming();

        const TransferOutcome outcome = transfer_image(exchange, *image, transfer, answer, watcher);

        state.PauseTiming();
        if (outcome != TransferOutcome::completed || device->blocks_written() != BLOCKS) {
            state.SkipWithError("transfer did not complete");
            break;
        }
        state.ResumeTiming();
    }
    if (log) {
        log->finish(std::chrono::seconds(10));
        std::filesystem::remove(log_path, error);
    }
    state.counters["per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BLOCKS,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(transfer_per_block)
    ->ArgName("recording")
    ->Arg(BARE)
    ->Arg(COUNTS_ONLY)
    ->Arg(LOG_FILE)
    ->Unit(benchmark::kMillisecond);

}  // namespace
