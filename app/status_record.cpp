/*
 * Builds one run's status as a single-line JSON object from its state, its exit code (when known)
 * and the link figures: the ending's name and message, the versions, the block and byte counts and
 * the port. Fields are appended in a fixed order by one local lambda, and values not yet known are
 * written as null.
 */
#include "app/status_record.hpp"

#include <algorithm>

#include "json/json_string.hpp"

namespace kestrune {

// Gives the name used in the record's "ending" field, or an empty name for a value outside the
// enum.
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

// Writes null when the version is unknown, otherwise a quoted string, so 2 and 5 give "2.5".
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

// The message without the line ends around it.
std::string_view message_of(Ending ending) {
    // Only leading line ends are dropped.
    std::string_view text = ending_text(ending);
    while (!text.empty() && text.front() == '\n') {
        text.remove_prefix(1);
    }
    return text;
}

}  // namespace

std::string status_json(const RunState& state, std::optional<int> exit_code,
                        const LinkFigures& figures) {
    const bool ended = state.ending.has_value();
    // The fallback never reaches the output, since every field that uses the ending also checks
    // `ended`.
    const Ending ending = state.ending.value_or(Ending::data_exchange_error);
    // not_found and checksum_error end before an image is loaded, so the image's fields stay null
    // or zero for them.
    const bool file_loaded =
        ended && ending != Ending::not_found && ending != Ending::checksum_error;
    const VersionReport& report = state.report;
    // A firmware version of 0xFF.0xFF means no firmware, and the old version is then written as
    // null.
    const bool no_firmware = report.firmware_major() == 0xFF && report.firmware_minor() == 0xFF;
    const std::uint32_t accepted = state.transfer.accepted_blocks;
    const std::uint32_t image_bytes = file_loaded ? state.image.image_length() : 0;

    std::string json = "{";
    const auto field = [&json](std::string_view name, const std::string& value) {
        // The buffer holds just "{" before the first field, so the separator goes only between
        // fields.
        if (json.size() > 1) {
            json += ", ";
        }
        json += json_string(name);
        json += ": ";
        json += value;
    };
    field("ending", json_string(ended ? ending_name(ending) : "running"));
    field("message", ended ? json_string(message_of(ending)) : "null");
    field("exit_code", exit_code ? std::to_string(*exit_code) : "null");
    field("bootloader_version",
          version_json(state.versions_read, report.bootloader_major(), report.bootloader_minor()));
    field("old_version", version_json(state.versions_read && !no_firmware, report.firmware_major(),
                                      report.firmware_minor()));
    field("new_version", version_json(file_loaded, file_loaded ? state.image.new_major() : 0,
                                      file_loaded ? state.image.new_minor() : 0));
    field("blocks_sent", std::to_string(state.transfer.sent_blocks));
    field("blocks_accepted", std::to_string(accepted));
    field("refusals", std::to_string(state.transfer.failures));
    field("image_bytes", std::to_string(image_bytes));
    // The last block may be partial, so the byte count is capped at the image length.
    field("bytes_accepted", std::to_string(std::min(accepted * BLOCK_SIZE, image_bytes)));
    field("bytes_written", std::to_string(figures.bytes_written));
    field("bytes_read", std::to_string(figures.bytes_read));
    field("duration_ms", std::to_string(figures.duration_ms));
    field("port", figures.port.empty() ? "null" : json_string(figures.port));
    return json + "}\n";
}

}  // namespace kestrune
