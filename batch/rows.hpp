// What the operator of a batch reads: the table of versions before the
// question, one row per device during the transfer, the endings and the
// totals. Every text here is whole lines, each with its line end, except the
// live row, which the batch ends or draws over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.hpp"
#include "batch/batch.hpp"
#include "console/dialogue.hpp"

namespace kestrune {

// Where a device of the batch stands.
enum class DevicePhase { reaching, ready, erasing, writing, ended };

// One device as its row shows it.
struct RowFacts {
    DevicePhase phase = DevicePhase::reaching;
    std::optional<Ending> ending;
    // Its run said "Device not found! ": the port did not open.
    bool not_found = false;
    bool versions_read = false;
    Version bootloader;
    Version old_firmware;
    std::uint32_t accepted_blocks = 0;
    std::uint32_t total_blocks = 0;
};

// The width of the port column: the longest port name, and the heading.
std::size_t port_width(const std::vector<std::string>& ports);

// The heading and one line per device: port, bootloader version, old main
// firmware version ("not found" when there is none), new version, and the
// single run's note on the versions, or the ending of a device that failed.
std::string version_table(const std::vector<std::string>& ports,
                          const std::vector<RowFacts>& devices, Version new_firmware);

// A device during the transfer, without line end: its port, its state
// (waiting, erasing, writing, or the ending's words), and once it writes the
// percentage and the blocks accepted of all.
std::string live_row(std::string_view port, std::size_t width, const RowFacts& device);

// The ending in the single run's words: "FirmWare update OK.", with "Device
// not found! " before a data exchange error of a port that did not open.
std::string ending_words(const RowFacts& device);

// How many of the devices have completed their update.
std::uint32_t completed_count(const std::vector<RowFacts>& devices);

// One line per device with its ending's words, then "3 of 4 devices updated".
std::string summary(const std::vector<std::string>& ports, const std::vector<RowFacts>& devices);

// The bench's totals after a batch: "In all: 7 of 8 devices updated in 2 batches".
std::string totals_line(const BenchTotals& totals);

}  // namespace kestrune
