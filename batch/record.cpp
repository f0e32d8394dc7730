#include "batch/record.hpp"

#include "json/json_string.hpp"

namespace kestrune {

std::string batch_record(const BatchFacts& facts, const std::vector<std::string>& devices) {
    JsonObject json;
    const auto field = [&json](std::string_view name, const std::string& value) {
        json.add(name, value);
    };
    field("update_file", json_string(facts.update_file));
    field("batch", std::to_string(facts.batch));
    field("running", facts.running ? "true" : "false");
    field("exit_code", facts.exit_code ? std::to_string(*facts.exit_code) : "null");
    field("device_count", std::to_string(devices.size()));
    field("completed_count", std::to_string(facts.completed));
    if (facts.totals) {
        field("total_batches", std::to_string(facts.totals->batches));
        field("total_device_count", std::to_string(facts.totals->devices));
        field("total_completed_count", std::to_string(facts.totals->completed));
    }
    std::string list = "[";
    for (const std::string& device : devices) {
        list += (list.size() > 1 ? ", " : "") + device;
    }
    field("devices", list + "]");
    return json.text() + "\n";
}

}  // namespace kestrune
