// One update from start message to exit code.
#pragma once

#include <optional>
#include <string_view>

#include "console/console.hpp"
#include "console/dialogue.hpp"
#include "image/update_image.hpp"
#include "link/link.hpp"
#include "protocol/bootloader.hpp"
#include "protocol/transfer.hpp"

namespace kestrune {

inline constexpr std::uint32_t FINAL_PAUSE_MS = 1000;
inline constexpr std::uint32_t KEY_POLL_MS = 10;

// What a device's run says, each on a line of its own, when its port does
// not open and after the erase; a bench tells its devices' states by them.
inline constexpr std::string_view DEVICE_NOT_FOUND = "Device not found! ";
inline constexpr std::string_view ERASE_OK = "Erase OK.";

// The updater's watch over the transfer: the progress row after every block,
// and a key press waiting (left unread for whoever reads the console next)
// stops it.
class ConsoleTransferWatcher final : public TransferWatcher {
  public:
    ConsoleTransferWatcher(Console& console, Progress& progress)
        : console_(console), progress_(progress) {}

    void block_done(std::uint32_t progress_offset, std::uint32_t image_length) override;
    bool stop_requested() override;

  private:
    Console& console_;
    Progress& progress_;
};

enum class Ending { not_found, checksum_error, declined, aborted, data_exchange_error, completed };

struct RunState;

// Told the ending the moment the run knows it: the link is closed and the
// ending's text shown ("Press any key to exit." too), but the last pause or
// key wait is still to come, and
// that wait may last as long as nobody presses a key or end with the process
// (a signal, a closed window). Whatever records the ending does it here.
class EndingObserver {
  public:
    virtual ~EndingObserver() = default;
    virtual void ending_known(const RunState& state, Ending ending) = 0;
};

// The part of a run's state that belongs to one device: its link, the timed
// exchanges over it on its own clock, the answers, the transfer, the progress
// and the ending. A batch keeps one per device beside a single image.
struct DeviceRun {
    DeviceRun(Driver& driver, Clock& run_clock, Console& user_console)
        : link{driver}, exchange{link, run_clock}, clock(run_clock), console(user_console) {}

    Link link;
    ExchangeState exchange;
    Clock& clock;
    Console& console;
    HandshakeAnswer handshake{};
    VersionReport report;
    TransferState transfer;
    std::uint8_t answer = 0;
    Progress progress;
    // What the run came to, for a status record after it.
    bool versions_read = false;
    std::optional<Ending> ending;
};

// All state of one run. The program keeps one with static storage; the image
// buffer alone is 5 MB.
struct RunState : DeviceRun {
    RunState(Driver& driver, Clock& run_clock, Console& user_console)
        : DeviceRun(driver, run_clock, user_console) {}

    UpdateImage image;
    // Told the ending before the last wait, when there is one.
    EndingObserver* ending_observer = nullptr;
};

// Runs the update; returns the process exit code (1 after a completed update).
// The transfer is watched by `watcher` when one is given (a front end that
// shows progress in its own way), otherwise by the console's progress row and
// key test.
int run_update(RunState& state, const char* update_file = UPDATE_FILE_NAME,
               TransferWatcher* watcher = nullptr);

int exit_code(Ending ending);

// The text the ending prints, before any "Press any key" line.
std::string_view ending_text(Ending ending);
// The same without the line ends before it: "FirmWare update OK.".
std::string_view ending_message(Ending ending);

// The device's part before the question: opens the link ("Connection OK. \n"
// or "Device not found! \n"), hands the device over to its bootloader and
// reads its versions. Nothing once the versions are read; otherwise the
// ending, with the link still as the failure left it.
std::optional<Ending> reach_versions(DeviceRun& run);

// The device's part after a Y: erases the flash ("Erase OK.\n") and sends the
// image under the watcher. Completed, aborted or data_exchange_error; the link
// is left as it is.
Ending install_image(DeviceRun& run, const UpdateImage& image, TransferWatcher& watcher);

// Closes the link, prints the ending's text and tells the ending observer,
// then pauses one second.
int finish_with_pause(RunState& state, Ending ending);
// Closes the link, prints the ending's text and tells the ending observer,
// then waits for a key press, which is left unread.
int finish_with_key(RunState& state, Ending ending);

// Waits for a key press, which is left unread for whatever reads the console
// next; without a keyboard it returns at once.
void wait_for_key_press(Console& console, Clock& clock);

}  // namespace kestrune
