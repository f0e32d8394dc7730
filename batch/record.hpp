// The status record of a bench (--status): one JSON object for the batch,
// replaced whole at every change, with one object per device that has the
// single run's fields and its port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.hpp"

namespace kestrune {

// What the record says of the batch besides its devices.
struct BatchFacts {
    // "good", or the single run's name of the file's ending: "not_found",
    // "checksum_error".
    std::string_view update_file = "good";
    std::uint32_t batch = 0;  // 1 for the first, 0 before any
    bool running = true;      // false once the batch has ended
    std::optional<int> exit_code;
    std::uint32_t completed = 0;
    // Only with --repeat: the totals over every batch so far.
    std::optional<BenchTotals> totals;
};

// One JSON object on one line, with its line end. `devices` are the device
// objects (device_status_json), in the batch's order.
std::string batch_record(const BatchFacts& facts, const std::vector<std::string>& devices);

}  // namespace kestrune
