/*
 * Builds the bench's status record with its fields in a fixed order. The device objects go in as
 * the JSON text they already are.
 */
#include "batch/record.hpp"

#include "json/json_string.hpp"

namespace kestrune {

std::string batch_record(const BatchFacts& facts, const std::vector<std::string>& devices) {
    JsonObject json;
    json.add("update_file", json_string(facts.update_file));
    json.add("batch", std::to_string(facts.batch));
    json.add("running", facts.running ? "true" : "false");
    // The field is null until the batch has an exit code.
    json.add("exit_code", facts.exit_code ? std::to_string(*facts.exit_code) : "null");
    json.add("device_count", std::to_string(devices.size()));
    json.add("completed_count", std::to_string(facts.completed));
    // The three total fields are present only when totals is set.
    if (facts.totals) {
        json.add("total_batches", std::to_string(facts.totals->batches));
        json.add("total_device_count", std::to_string(facts.totals->devices));
        json.add("total_completed_count", std::to_string(facts.totals->completed));
    }
    std::string list = "[";
    for (const std::string& device : devices) {
        // After the first device the list is longer than "[", so each later device gets a
        // separator before it.
        list += (list.size() > 1 ? ", " : "") + device;
    }
    json.add("devices", list + "]");
    return json.text() + "\n";
}

}  // namespace kestrune
