/*
 * Builds the status record as one JSON object. record_object gathers the ending, the versions, the
 * block counts and the link figures into a JsonObject. The two public entry points differ in
 * whether the update file's fields are known. status_json works from the console run's state and
 * adds the line end. device_status_json takes a batch device's run with an image that is already
 * loaded, and adds no line end.
 */
#include "record/status_record.hpp"

#include <algorithm>

#include "json/json_string.hpp"

namespace kestrune {

// Gives each Ending its record name; a value outside the listed endings falls through to an empty
// view.
std::string_view ending_name(Ending ending) {
    switch (ending) {
        case Ending::not_found:
            return "not_found";
        case Ending::checksum_error:
            return "checksum_error";
        case Ending::declined:
            return "declined";
        case Ending::aborted:
            return "aborted";
        case Ending::data_exchange_error:
            return "data_exchange_error";
        case Ending::completed:
            return "completed";
    }
    return "";
}

namespace {

// Gives the quoted text "major.minor", such as "2.1" for 2 and 1, or a bare null when the version
// was not learned. Both parts are written as decimal numbers, so 1.10 and 1.1 stay distinct.
std::string version_json(bool known, std::uint8_t major, std::uint8_t minor) {
    if (!known) {
        return "null";
    }
    std::string text = "\"";
    text += std::to_string(major);
    text += '.';
    text += std::to_string(minor);
    text += '"';
    return text;
}

// The record's object, without line end; `image` is the update file once it
// has been loaded, nullptr before.
std::string record_object(const DeviceRun& run, const UpdateImage* image,
                          std::optional<int> exit_code, const LinkFigures& figures) {
    const bool ended = run.ending.has_value();
    // The fallback ending is never written out: every use of `ending` below is guarded by `ended`.
    const Ending ending = run.ending.value_or(Ending::data_exchange_error);
    const VersionReport& report = run.report;
    // When is_no_firmware holds for the reported firmware version, old_version is null even though
    // the versions were read.
    const bool no_firmware = is_no_firmware({report.firmware_major(), report.firmware_minor()});
    const std::uint32_t accepted = run.transfer.accepted_blocks;
    // Without a loaded image the length counts as 0, which also caps bytes_accepted at 0 through
    // the min below.
    const std::uint32_t image_bytes = image != nullptr ? image->image_length() : 0;

    JsonObject json;
    json.add("ending", json_string(ended ? ending_name(ending) : "running"));
    json.add("message", ended ? json_string(ending_message(ending)) : "null");
    json.add("exit_code", exit_code ? std::to_string(*exit_code) : "null");
    json.add("bootloader_version",
             version_json(run.versions_read, report.bootloader_major(), report.bootloader_minor()));
    json.add("old_version", version_json(run.versions_read && !no_firmware, report.firmware_major(),
                                         report.firmware_minor()));
    json.add("new_version",
             version_json(image != nullptr, image != nullptr ? image->new_major() : 0,
                          image != nullptr ? image->new_minor() : 0));
    json.add("blocks_sent", std::to_string(run.transfer.sent_blocks));
    json.add("blocks_accepted", std::to_string(accepted));
    json.add("refusals", std::to_string(run.transfer.failures));
    json.add("image_bytes", std::to_string(image_bytes));
    // Accepted blocks times BLOCK_SIZE overcounts when the image's last block is partial, so the
    // figure is capped at the image length.
    json.add("bytes_accepted", std::to_string(std::min(accepted * BLOCK_SIZE, image_bytes)));
    json.add("bytes_written", std::to_string(figures.bytes_written));
    json.add("bytes_read", std::to_string(figures.bytes_read));
    json.add("duration_ms", std::to_string(figures.duration_ms));
    // An empty port name is written as null rather than as an empty string.
    json.add("port", figures.port.empty() ? "null" : json_string(figures.port));
    return json.text();
}

}  // namespace

std::string status_json(const RunState& state, std::optional<int> exit_code,
                        const LinkFigures& figures) {
    // The update file counts as loaded only after the run has ended, and not when it ended with
    // not_found or checksum_error. While the run is going, and for those two endings, new_version
    // is null and image_bytes is 0.
    const bool file_loaded = state.ending.has_value() && state.ending != Ending::not_found &&
                             state.ending != Ending::checksum_error;
    return record_object(state, file_loaded ? &state.image : nullptr, exit_code, figures) + "\n";
}

std::string device_status_json(const DeviceRun& run, const UpdateImage& image,
                               std::optional<int> exit_code, const LinkFigures& figures) {
    // The image is always passed here, so new_version and image_bytes are filled in even before
    // this device's run has ended.
    return record_object(run, &image, exit_code, figures);
}

}  // namespace kestrune
