/*
 * Runs one update in a fixed order: load the update file, open the link and enter the bootloader
 * to read the versions, show them and ask, then erase and send the image. run_update passes its
 * RunState wherever a DeviceRun is taken. Every ending goes through end_run before the final pause
 * or key wait, so the observer records the ending while the user still reads the message. Only a
 * completed update gives exit code 1.
 */
#include "app/run.hpp"

#include <string>
#include <string_view>

namespace kestrune {

namespace {

constexpr std::string_view PRESS_ANY_KEY = "\nPress any key to exit.";

// What every ending does before its last wait: the link closed, the
// ending's text and the line after it shown, the observer told.
void end_run(RunState& state, Ending ending, std::string_view after_text) {
    // The ending is stored before the observer is told, so the observer can read it from the state
    // as well.
    state.ending = ending;
    close_link(state.link);
    state.console.write_text(ending_text(ending));
    if (!after_text.empty()) {
        state.console.write_text(after_text);
    }
    if (state.ending_observer != nullptr) {
        state.ending_observer->ending_known(state, ending);
    }
}

}  // namespace

// Three of the texts start with a line end. ending_message strips leading line ends, so "\nData
// exchange error." becomes "Data exchange error.".
std::string_view ending_text(Ending ending) {
    switch (ending) {
        case Ending::not_found:
            return "Update-file not found.";
        case Ending::checksum_error:
            return "Hex-file error.";
        case Ending::declined:
            return "Exit.";
        case Ending::aborted:
            return "\nFirmware update terminated by user.";
        case Ending::data_exchange_error:
            return "\nData exchange error.";
        case Ending::completed:
            return "\nFirmWare update OK.";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::string_view ending_message(Ending ending) {
    std::string_view text = ending_text(ending);
    while (!text.empty() && text.front() == '\n') {
        text.remove_prefix(1);
    }
    return text;
}

void ConsoleTransferWatcher::block_done(std::uint32_t progress_offset, std::uint32_t image_length) {
    show_progress(console_, progress_, progress_offset, image_length);
}

bool ConsoleTransferWatcher::stop_requested() {
    // A waiting key counts as a request to stop; the key is not read here.
    return console_.key_waiting();
}

int exit_code(Ending ending) {
    // A completed update gives 1; every other ending, a decline included, gives 0, as the usage
    // text says.
    return ending == Ending::completed ? 1 : 0;
}

int finish_with_pause(RunState& state, Ending ending) {
    end_run(state, ending, {});
    state.clock.sleep_ms(FINAL_PAUSE_MS);
    return exit_code(ending);
}

int finish_with_key(RunState& state, Ending ending) {
    end_run(state, ending, PRESS_ANY_KEY);
    wait_for_key_press(state.console, state.clock);
    return exit_code(ending);
}

void wait_for_key_press(Console& console, Clock& clock) {
    // Tested for every few milliseconds rather than spinning a core.
    if (console.has_keyboard()) {
        while (!console.key_waiting()) {
            clock.sleep_ms(KEY_POLL_MS);
        }
    }
}

std::optional<Ending> reach_versions(DeviceRun& run) {
    switch (open_link(run.link, MAIN_FIRMWARE_BAUD)) {
        case OpenOutcome::open_failure:
            // Only a failed opening prints the not-found line; a configuration failure shows just
            // the ending's text.
            run.console.write_text(std::string(DEVICE_NOT_FOUND) + "\n");
            return Ending::data_exchange_error;
        case OpenOutcome::configuration_failure:
            return Ending::data_exchange_error;
        case OpenOutcome::opened:
            run.console.write_text("Connection OK. \n");
            break;
    }
    if (enter_bootloader(run.exchange, run.handshake) == EntryOutcome::failed) {
        return Ending::data_exchange_error;
    }
    if (!query_versions(run.exchange, run.report)) {
        return Ending::data_exchange_error;
    }
    // Set only once the version query has succeeded.
    run.versions_read = true;
    return std::nullopt;
}

Ending install_image(DeviceRun& run, const UpdateImage& image, TransferWatcher& watcher) {
    // The erase must succeed before any block is sent.
    if (erase_flash(run.exchange, run.answer) == EraseOutcome::failed) {
        return Ending::data_exchange_error;
    }
    run.console.write_text(std::string(ERASE_OK) + "\n");
    switch (transfer_image(run.exchange, image, run.transfer, run.answer, watcher)) {
        case TransferOutcome::failed:
            return Ending::data_exchange_error;
        case TransferOutcome::aborted:
            return Ending::aborted;
        case TransferOutcome::completed:
            break;
    }
    return Ending::completed;
}

int run_update(RunState& state, const char* update_file, TransferWatcher* watcher) {
    Console& console = state.console;
    console.write_text("Update program start. \n");

    switch (load_update_file(state.image, update_file)) {
        case LoadOutcome::not_found:
            return finish_with_pause(state, Ending::not_found);
        case LoadOutcome::checksum_error:
            return finish_with_pause(state, Ending::checksum_error);
        case LoadOutcome::loaded:
            break;
    }

    // Link failures wait for a key, while file problems and a decline only pause.
    if (const std::optional<Ending> failed = reach_versions(state)) {
        return finish_with_key(state, *failed);
    }
    const VersionReport& report = state.report;
    show_versions(console, {report.bootloader_major(), report.bootloader_minor()},
                  {report.firmware_major(), report.firmware_minor()},
                  {state.image.new_major(), state.image.new_minor()});
    if (confirm_update(console) == Answer::declined) {
        return finish_with_pause(state, Ending::declined);
    }

    ConsoleTransferWatcher console_watcher{console, state.progress};
    // A given watcher replaces both the console progress and the key-press stop.
    const Ending ending =
        install_image(state, state.image, watcher != nullptr ? *watcher : console_watcher);
    // The user's own stop pauses; the other endings wait for a key.
    return ending == Ending::aborted ? finish_with_pause(state, ending)
                                     : finish_with_key(state, ending);
}

}  // namespace kestrune
