#include "record/status.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "image/replace_file.hpp"
#include "json/json_string.hpp"
#include "record/destination.hpp"
#include "record/driver_log.hpp"

namespace kestrune {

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

std::string version_json(bool known, std::uint8_t major, std::uint8_t minor) {
    if (!known) {
        return "null";
    }
    char text[16];
    std::snprintf(text, sizeof text, "\"%u.%u\"", unsigned{major}, unsigned{minor});
    return text;
}

}  // namespace

namespace {

// The record's object, without line end; `image` is the update file once it
// has been loaded, nullptr before.
std::string record_object(const DeviceRun& run, const UpdateImage* image,
                          std::optional<int> exit_code, const LinkFigures& figures) {
    const bool ended = run.ending.has_value();
    const Ending ending = run.ending.value_or(Ending::data_exchange_error);
    const VersionReport& report = run.report;
    const bool no_firmware = report.firmware_major() == 0xFF && report.firmware_minor() == 0xFF;
    const std::uint32_t accepted = run.transfer.accepted_blocks;
    const std::uint32_t image_bytes = image != nullptr ? image->image_length() : 0;

    JsonObject json;
    const auto field = [&json](std::string_view name, const std::string& value) {
        json.add(name, value);
    };
    field("ending", json_string(ended ? ending_name(ending) : "running"));
    field("message", ended ? json_string(ending_message(ending)) : "null");
    field("exit_code", exit_code ? std::to_string(*exit_code) : "null");
    field("bootloader_version",
          version_json(run.versions_read, report.bootloader_major(), report.bootloader_minor()));
    field("old_version", version_json(run.versions_read && !no_firmware, report.firmware_major(),
                                      report.firmware_minor()));
    field("new_version", version_json(image != nullptr, image != nullptr ? image->new_major() : 0,
                                      image != nullptr ? image->new_minor() : 0));
    field("blocks_sent", std::to_string(run.transfer.sent_blocks));
    field("blocks_accepted", std::to_string(accepted));
    field("refusals", std::to_string(run.transfer.failures));
    field("image_bytes", std::to_string(image_bytes));
    field("bytes_accepted", std::to_string(std::min(accepted * BLOCK_SIZE, image_bytes)));
    field("bytes_written", std::to_string(figures.bytes_written));
    field("bytes_read", std::to_string(figures.bytes_read));
    field("duration_ms", std::to_string(figures.duration_ms));
    field("port", figures.port.empty() ? "null" : json_string(figures.port));
    return json.text();
}

}  // namespace

std::string status_json(const RunState& state, std::optional<int> exit_code,
                        const LinkFigures& figures) {
    const bool file_loaded = state.ending.has_value() && state.ending != Ending::not_found &&
                             state.ending != Ending::checksum_error;
    return record_object(state, file_loaded ? &state.image : nullptr, exit_code, figures) + "\n";
}

std::string device_status_json(const DeviceRun& run, const UpdateImage& image,
                               std::optional<int> exit_code, const LinkFigures& figures) {
    return record_object(run, &image, exit_code, figures);
}

namespace {

// The record in place of the regular file at `path`, whole or not at all.
bool replace_whole(const std::string& path, const std::string& record, std::error_code& error) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
    switch (replace_regular_file(path.c_str(), bytes, error)) {
        case FileReplace::replaced:
            return true;
        case FileReplace::not_regular:  // no longer a regular file
            error = std::make_error_code(std::errc::invalid_argument);
            break;
        case FileReplace::failed:
            break;
    }
    return false;
}

}  // namespace

bool StatusFile::begin(const std::string& path, const std::string& running_record,
                       std::string& problem) {
    path_ = path;
    const DestinationKind kind = destination_kind(path);
    whole_file_ = (kind == DestinationKind::missing || kind == DestinationKind::regular) &&
                  !is_standard_output_or_error(path);
    // A file that may not be written is refused as the log refuses it,
    // though a new file beside it could take its name.
    std::error_code error =
        kind == DestinationKind::missing ? std::error_code() : check_writable(path);
    if (!error && whole_file_ && !replace_whole(path, running_record, error) &&
        kind == DestinationKind::regular) {
        // The file is there and may be written, but the record goes to a new
        // file beside it first (a file in /proc has no room for one).
        problem = "cannot open status file " + path +
                  ": cannot write a new file beside it: " + error.message();
        return false;
    }
    if (!error) {
        return true;
    }
    problem = "cannot open status file " + path + ": " + error.message();
    return false;
}

bool StatusFile::finish(const std::string& record, std::string& problem) {
    std::error_code error;
    std::string_view line = record;
    if (whole_file_) {
        if (replace_whole(path_, record, error)) {
            return true;
        }
    } else if (auto destination = open_for_appending(path_, error)) {
        // Written in a thread of its own, so that a FIFO without a reader,
        // or one that reads no more, never holds up the program's exit.
        QueuedLog once(std::move(destination));
        while (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        once.write_line(line);
        if (once.finish(STATUS_WAIT) != 0) {
            const std::error_code failure = once.failure();
            problem = "cannot write status file " + path_ + ": " +
                      (failure ? failure.message()
                               : "it was not taken within " + std::to_string(STATUS_WAIT.count()) +
                                     " ms");
            return false;
        }
        return true;
    }
    if (!error) {
        return true;
    }
    problem = "cannot write status file " + path_ + ": " + error.message();
    return false;
}

}  // namespace kestrune
