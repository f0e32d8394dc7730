/*
 * Formats the operator's text for a batch from each device's RowFacts and port name. Every table
 * line goes through table_line, which pads each cell to its width, joins the cells with two blanks
 * and trims blanks at the line's end. The version table, the live rows and the summary all use the
 * same port width, the longest port name or the heading, so their columns line up.
 */
#include "batch/rows.hpp"

#include <algorithm>

namespace kestrune {

namespace {

constexpr std::string_view PORT_HEADING = "Port";
constexpr std::string_view GAP = "  ";
constexpr std::string_view UNKNOWN = "-";
// The table's columns after the port, each as wide as its heading.
constexpr std::string_view BOOTLOADER_HEADING = "Bootloader";
constexpr std::string_view OLD_HEADING = "Old main firmware";
constexpr std::string_view NEW_HEADING = "New main firmware";
// The live row's state column: as wide as its longest word.
constexpr std::size_t STATE_WIDTH = 7;

// Longer text is kept whole: a cell never cuts its text and only widens the line.
std::string padded(std::string_view text, std::size_t width) {
    std::string cell(text);
    if (cell.size() < width) {
        cell.append(width - cell.size(), ' ');
    }
    return cell;
}

std::string version_cell(Version version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// Cells joined by the gap, each padded to its width but the last, and no
// blanks at the line's end.
std::string table_line(const std::vector<std::pair<std::string, std::size_t>>& cells) {
    std::string line;
    for (std::size_t index = 0; index < cells.size(); ++index) {
        if (index > 0) {
            line += GAP;
        }
        line += padded(cells[index].first, cells[index].second);
    }
    // Trimming drops the blanks of empty trailing cells, such as an empty note.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line + "\n";
}

std::uint32_t percentage(const RowFacts& device) {
    // With no blocks at all, a completed device shows 100 and any other shows 0, with no division
    // by zero.
    if (device.total_blocks == 0) {
        return device.ending == Ending::completed ? 100 : 0;
    }
    // 37 of 120 blocks gives 3700 / 120 = 30, rounded down. The 64-bit product keeps counts above
    // about 42.9 million blocks from overflowing.
    return static_cast<std::uint32_t>(std::uint64_t{device.accepted_blocks} * 100 /
                                      device.total_blocks);
}

std::string progress_cells(const RowFacts& device) {
    const std::string share = std::to_string(percentage(device));
    // Right-aligns the share in three columns: 5 gives "  5 %" and 100 gives "100 %".
    return std::string(3 - std::min<std::size_t>(3, share.size()), ' ') + share + " %" +
           std::string(GAP) + std::to_string(device.accepted_blocks) + " of " +
           std::to_string(device.total_blocks) + " blocks";
}

}  // namespace

std::size_t port_width(const std::vector<std::string>& ports) {
    // Ports "/dev/ttyUSB0" and "/dev/ttyUSB1" give 12. No ports gives 4, the heading's width.
    std::size_t width = PORT_HEADING.size();
    for (const std::string& port : ports) {
        width = std::max(width, port.size());
    }
    return width;
}

std::string ending_words(const RowFacts& device) {
    if (!device.ending) {
        return "";
    }
    std::string words(ending_message(*device.ending));
    // The prefix is added whenever not_found is set, whatever the ending.
    return device.not_found ? std::string(DEVICE_NOT_FOUND) + words : words;
}

std::string version_table(const std::vector<std::string>& ports,
                          const std::vector<RowFacts>& devices, Version new_firmware) {
    const std::size_t width = port_width(ports);
    // The last heading has width 0 and so stays unpadded. In the device rows the new version is
    // padded to its heading, since a note follows it.
    std::string table = table_line({{std::string(PORT_HEADING), width},
                                    {std::string(BOOTLOADER_HEADING), BOOTLOADER_HEADING.size()},
                                    {std::string(OLD_HEADING), OLD_HEADING.size()},
                                    {std::string(NEW_HEADING), 0}});
    for (std::size_t index = 0; index < devices.size(); ++index) {
        const RowFacts& device = devices[index];
        std::string bootloader(UNKNOWN);
        std::string old_version(UNKNOWN);
        std::string note;
        // When the versions were not read, both version cells stay "-". The note then carries the
        // device's ending, and it is empty while the device has none.
        if (device.versions_read) {
            bootloader = version_cell(device.bootloader);
            old_version = is_no_firmware(device.old_firmware) ? "not found"
                                                              : version_cell(device.old_firmware);
            note = version_note(device.old_firmware, new_firmware);
        } else {
            note = ending_words(device);
        }
        table += table_line({{ports[index], width},
                             {bootloader, BOOTLOADER_HEADING.size()},
                             {old_version, OLD_HEADING.size()},
                             {version_cell(new_firmware), NEW_HEADING.size()},
                             {note, 0}});
    }
    return table;
}

std::string live_row(std::string_view port, std::size_t width, const RowFacts& device) {
    std::string row = padded(port, width) + std::string(GAP);
    switch (device.phase) {
        case DevicePhase::reaching:
        // Reaching and ready both read "waiting". Before the end, only writing shows progress.
        case DevicePhase::ready:
            return row + "waiting";
        case DevicePhase::erasing:
            return row + "erasing";
        case DevicePhase::writing:
            return row + padded("writing", STATE_WIDTH) + std::string(GAP) + progress_cells(device);
        case DevicePhase::ended:
            break;
    }
    row += ending_words(device);
    // An ended device shows progress only if it accepted a block, completed or aborted. A device
    // that failed before writing shows just its words.
    if (device.accepted_blocks > 0 || device.ending == Ending::completed ||
        device.ending == Ending::aborted) {
        row += std::string(GAP) + progress_cells(device);
    }
    return row;
}

std::uint32_t completed_count(const std::vector<RowFacts>& devices) {
    // Only Ending::completed counts. Other endings and devices still running do not.
    return static_cast<std::uint32_t>(
        std::count_if(devices.begin(), devices.end(),
                      [](const RowFacts& device) { return device.ending == Ending::completed; }));
}

std::string summary(const std::vector<std::string>& ports, const std::vector<RowFacts>& devices) {
    const std::size_t width = port_width(ports);
    std::string text;
    for (std::size_t index = 0; index < devices.size(); ++index) {
        text += table_line({{ports[index], width}, {ending_words(devices[index]), 0}});
    }
    // "device" is used only for exactly one, and an empty batch reads "0 of 0 devices updated".
    return text + std::to_string(completed_count(devices)) + " of " +
           std::to_string(devices.size()) + (devices.size() == 1 ? " device" : " devices") +
           " updated\n";
}

std::string totals_line(const BenchTotals& totals) {
    // The singular is used only at exactly one: "in 1 batch" but "in 2 batches".
    return "In all: " + std::to_string(totals.completed) + " of " + std::to_string(totals.devices) +
           (totals.devices == 1 ? " device" : " devices") + " updated in " +
           std::to_string(totals.batches) + (totals.batches == 1 ? " batch\n" : " batches\n");
}

}  // namespace kestrune
