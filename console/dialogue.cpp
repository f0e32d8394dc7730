/*
 * Turns the versions, the yes-or-no question and the transfer's percentage into console text.
 * show_versions prints the bootloader and new firmware versions, then the old one with a note from
 * version_note when the old one is later or the same. confirm_update blocks on read_key until a
 * yes or no arrives. show_progress is called on each transfer step, with one Progress kept across
 * all the calls of a transfer.
 */
#include "console/dialogue.hpp"

#include <string>

namespace kestrune {

namespace {

std::string version_text(std::uint8_t major, std::uint8_t minor) {
    return std::to_string(major) + "." + std::to_string(minor) + "\n";
}

// A minor number of 100 or more weighs like a higher major number.
int version_weight(std::uint8_t major, std::uint8_t minor) {
    // For example 1.5 weighs 105 and 2.0 weighs 200, so 2.0 counts as the later one.
    return major * 100 + minor;
}

}  // namespace

std::string_view version_note(Version old_firmware, Version new_firmware) {
    if (is_no_firmware(old_firmware)) {
        return "";
    }
    if (version_weight(old_firmware.major, old_firmware.minor) >
        version_weight(new_firmware.major, new_firmware.minor)) {
        return "This firmvare has more early version. ";
    }
    // The identical note compares the fields one by one, not the weights.
    if (old_firmware.major == new_firmware.major && old_firmware.minor == new_firmware.minor) {
        return "This firmvare has identical version. ";
    }
    return "";
}

void show_versions(Console& console, Version bootloader, Version old_firmware,
                   Version new_firmware) {
    console.write_text("Bootloader firmware version: " +
                       version_text(bootloader.major, bootloader.minor));
    console.write_text("New main firmware version: " +
                       version_text(new_firmware.major, new_firmware.minor));
    if (is_no_firmware(old_firmware)) {
        console.write_text("Old main firmware not found. \n");
        return;
    }
    console.write_text("Old main firmware version: " +
                       version_text(old_firmware.major, old_firmware.minor));
    if (const std::string_view note = version_note(old_firmware, new_firmware); !note.empty()) {
        console.write_text(std::string(note) + "\n");
    }
}

Answer confirm_update(Console& console) {
    console.write_text("Do you want to continue (Y or N)? ");
    // Any other key is passed over, including the code 3 that Ctrl+C gives. A console that has
    // gone away answers 'N', which ends the loop as declined.
    for (;;) {
        const char key = console.read_key();
        if (key == 'y' || key == 'Y') {
            console.write_text("Y \n");
            return Answer::accepted;
        }
        if (key == 'n' || key == 'N') {
            console.write_text("N \n");
            return Answer::declined;
        }
    }
}

void show_progress(Console& console, Progress& progress, std::uint32_t offset,
                   std::uint32_t image_length) {
    // 32-bit arithmetic: offsets stay below 5,000,000, so offset * 100 fits.
    const auto percentage = static_cast<std::uint8_t>(offset * 100U / image_length);
    // An unchanged percentage writes nothing, so the row is rewritten at most once per percent.
    // For example, offset 2560 of 10240 gives 25.
    if (percentage != progress.last_shown) {
        console.cursor_to_line_start();
        console.write_text("Load: " + std::to_string(percentage) + " %");
    }
    progress.last_shown = percentage;
}

}  // namespace kestrune
