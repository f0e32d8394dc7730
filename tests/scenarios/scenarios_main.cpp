// kestrune-scenarios: a fixed table of whole updates, each run with run_update
// against the simulated device on the fake clock, answered by a scripted
// console. For each one it prints, in a text that does not depend on the
// platform, the exact transcript, the exit code, every driver call with its
// arguments and results, the flash's digest and the simulated time.
//
// The same source builds natively and with emscripten for Node;
// node_compare.sh runs both and compares what they print. Natively it is
// also a test of its own: each scenario states the exit code and the ending
// it must reach, and the program exits with 1 when one does not.
//
//   kestrune-scenarios              every scenario
//   kestrune-scenarios NAME...      only those
//   kestrune-scenarios --list       the names
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.hpp"
#include "sim/device.hpp"
#include "sim/device_config.hpp"
#include "sim/fake_clock.hpp"
#include "sim/sim_driver.hpp"
#include "tests/scenarios/recording_driver.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/scripted_console.hpp"
#include "tools/pack.hpp"

namespace kestrune::scenarios {

namespace {

const std::string COMPLETED = "\nFirmWare update OK.\nPress any key to exit.";
const std::string DATA_EXCHANGE_ERROR = "\nData exchange error.\nPress any key to exit.";
const std::string ABORTED = "\nFirmware update terminated by user.";
const std::string DECLINED = "N \nExit.";

// Long after every ending: the key that ends the final wait.
constexpr std::uint64_t LATE_KEY_MS = 50'000;

enum class FileKind {
    update_file,          // a good update file of the image length and version
    damaged_update_file,  // the same with one image byte changed
    sample_bytes,         // image length bytes of sample data, no trailer made
    absent,               // no file at all
};

struct Key {
    char character = 0;
    std::uint64_t at_ms = 0;
};

struct Scenario {
    std::string name;
    FileKind file = FileKind::update_file;
    std::uint32_t image_length = 0;
    pack::FirmwareVersion version{1, 5};
    // The simulated device's text form, after "bootloader_version 2.1" and
    // "firmware_version 1.4".
    std::string device;
    std::vector<Key> keys;
    bool keyboard = false;
    int expected_exit = 0;
    // The output's last characters.
    std::string expected_ending;
};

std::string refusals(int count) {
    std::string plan = "zero_time yes\n";
    for (int i = 0; i < count; ++i) {
        plan += "fault block_answer " + std::to_string(2 * i + 2) + " refuse\n";
    }
    return plan;
}

// A good update file of image_length bytes, version 1.5.
Scenario update(std::string name, std::uint32_t image_length, std::string device,
                std::vector<Key> keys, bool keyboard, int expected_exit,
                std::string expected_ending) {
    Scenario scenario;
    scenario.name = std::move(name);
    scenario.image_length = image_length;
    scenario.device = std::move(device);
    scenario.keys = std::move(keys);
    scenario.keyboard = keyboard;
    scenario.expected_exit = expected_exit;
    scenario.expected_ending = std::move(expected_ending);
    return scenario;
}

Scenario with_file(Scenario scenario, FileKind file) {
    scenario.file = file;
    return scenario;
}

Scenario with_version(Scenario scenario, pack::FirmwareVersion version) {
    scenario.version = version;
    return scenario;
}

std::vector<Scenario> scenario_table() {
    constexpr bool KEYBOARD = true;
    constexpr bool NO_KEYBOARD = false;
    const std::vector<Key> yes = {{'y', 0}};
    const std::vector<Key> late_key = {{'k', LATE_KEY_MS}};
    const std::vector<Key> none;
    std::vector<Scenario> table = {
        // Updates that complete.
        update("complete-update", 1536, "", {{'y', 0}, {'k', LATE_KEY_MS}}, KEYBOARD, 1, COMPLETED),
        update("complete-update-low-latency", 20 * 512 + 100,
               "erase_time 1200ms\nblock_write_time 3ms\nlatency_timer 1ms\n", yes, NO_KEYBOARD, 1,
               COMPLETED),
        update("hundred-thousand-byte-file", 100'000 - 4, "zero_time yes\n", yes, NO_KEYBOARD, 1,
               COMPLETED),
        update("four-byte-file", 0, "", {{'Y', 0}}, NO_KEYBOARD, 1, COMPLETED),
        update("firmware-never-acknowledges", 1024, "fault handover * silent\n", yes, NO_KEYBOARD,
               1, COMPLETED),
        update("refused-block", 1536, "fault block_answer 2 refuse\n", yes, NO_KEYBOARD, 1,
               COMPLETED),
        update("corrupted-echo", 1536, "fault echo 2 corrupt 511\n", yes, NO_KEYBOARD, 1,
               COMPLETED),
        update("nineteen-refusals", 30 * 512, refusals(19), yes, NO_KEYBOARD, 1, COMPLETED),
        // Answers that come in pieces are read on until they are whole.
        update("echo-split-across-reads", 3000, "latency_timer 1ms\nfault read 10 short 100\n", yes,
               NO_KEYBOARD, 1, COMPLETED),
        // A failed read during the transfer is paused after and tried again.
        update("read-fails-once", 8 * 512, "fault read 20 fail 4\n", yes, NO_KEYBOARD, 1,
               COMPLETED),
        // The answer N, after each kind of version note.
        update("no-after-no-firmware", 2048, "firmware_version none\n", {{'x', 0}, {'n', 0}},
               KEYBOARD, 0, DECLINED),
        update("no-after-identical-version", 2048, "firmware_version 1.5\n", {{'n', 0}}, KEYBOARD,
               0, DECLINED),
        with_version(update("no-after-earlier-version", 2048, "firmware_version 1.150\n",
                            {{'N', 0}}, KEYBOARD, 0, DECLINED),
                     {2, 40}),
        // A key during the transfer.
        update("abort-by-key", 64 * 512, "erase_time 1s\n", {{'y', 0}, {' ', 1'500}}, KEYBOARD, 0,
               ABORTED),
        update("abort-by-enter-after-answer", 4096, "", {{'y', 0}, {'\r', 0}}, KEYBOARD, 0,
               ABORTED),
        // Files the updater does not take.
        with_file(update("damaged-file", 2048, "", none, KEYBOARD, 0, "Hex-file error."),
                  FileKind::damaged_update_file),
        with_file(update("no-file", 0, "", none, KEYBOARD, 0, "Update-file not found."),
                  FileKind::absent),
        with_file(update("three-byte-file", 3, "", none, KEYBOARD, 0, "Hex-file error."),
                  FileKind::sample_bytes),
        with_file(update("file-beyond-capacity", IMAGE_CAPACITY + 1, "", none, KEYBOARD, 0,
                         "Hex-file error."),
                  FileKind::sample_bytes),
        // A device that is not there, or says nothing.
        update("no-device", 1024, "fault open * fail 2\n", none, NO_KEYBOARD, 0,
               "Device not found! \n" + DATA_EXCHANGE_ERROR),
        update("silent-device", 1024, "fault read * silent\n", late_key, KEYBOARD, 0,
               DATA_EXCHANGE_ERROR),
        update("twenty-refusals", 30 * 512, refusals(20), yes, NO_KEYBOARD, 0, DATA_EXCHANGE_ERROR),
    };
    // Device faults, in the fault plan's text form, that end in the
    // data-exchange error.
    const std::pair<const char*, const char*> faults[] = {
        {"firmware-never-hands-over", "fault handover * ignore\n"},
        {"no-version-report", "fault version 1 silent\n"},
        {"erase-not-accepted", "fault erase_ack 1 silent\n"},
        {"erase-finished-first", "fault erase_ack 1 garbage F0\n"},
        {"erase-never-finishes", "fault erase_done 1 silent\n"},
        {"erase-too-slow", "erase_time 5400ms\n"},
        {"flash-left-unerased", "fault erase_ack 1 unerased\n"},
        {"echo-never-comes", "fault echo 3 silent\n"},
        {"echo-cut-short", "fault echo 2 short 100\n"},
        {"block-answer-lost", "fault block_answer 4 silent\n"},
        {"connection-dropped", "fault echo 5 drop\n"},
        {"second-opening-refused", "fault open 2 fail 2\n"},
        {"bootloader-speed-refused", "fault set_baud_rate 2 fail 3\n"},
    };
    for (const auto& [name, fault] : faults) {
        table.push_back(update(std::string("fault-") + name, 8 * 512, fault, yes, NO_KEYBOARD, 0,
                               DATA_EXCHANGE_ERROR));
    }
    return table;
}

// The text in double quotes, with every byte outside printable ASCII, the
// quote and the backslash written as an escape.
std::string escaped(std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte > 0x7E) {
                    out += "\\x";
                    out += HEX_DIGITS[byte >> 4];
                    out += HEX_DIGITS[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Puts the scenario's update file into the folder and its image into image;
// false when the file cannot be written.
bool make_file(const Scenario& scenario, const testing::ScratchFolder& folder,
               std::vector<std::uint8_t>& image) {
    std::vector<std::uint8_t> file;
    switch (scenario.file) {
        case FileKind::absent:
            return true;
        case FileKind::sample_bytes:
            file = pack::sample_image(scenario.image_length);
            break;
        case FileKind::update_file:
        case FileKind::damaged_update_file:
            image = pack::sample_image(scenario.image_length);
            if (pack::build_update_file(image, scenario.version, file) !=
                pack::BuildOutcome::built) {
                return false;
            }
            if (scenario.file == FileKind::damaged_update_file) {
                file[file.size() / 2] ^= 0x10;
            }
            break;
    }
    return pack::write_file_bytes(folder.file(UPDATE_FILE_NAME), file);
}

// Runs one scenario and appends its report; false when it did not end as it should.
bool run_scenario(const Scenario& scenario, std::string& report) {
    report += "scenario " + scenario.name + "\n";
    const auto fail = [&](const std::string& why) {
        report += "check FAILED: " + why + "\n";
        return false;
    };

    std::string error;
    const auto config = sim::parse_device_config(
        "bootloader_version 2.1\nfirmware_version 1.4\n" + scenario.device, error);
    if (!config) {
        return fail("device: " + error);
    }
    const testing::ScratchFolder folder;
    std::vector<std::uint8_t> image;
    if (!make_file(scenario, folder, image)) {
        return fail("the update file cannot be written");
    }

    sim::FakeClock clock;
    testing::ScriptedConsole console{clock};
    for (const Key& key : scenario.keys) {
        console.press(key.character, key.at_ms);
    }
    console.set_keyboard(scenario.keyboard);
    sim::Device device{*config};
    sim::SimDriver sim_driver{device, clock};
    RecordingDriver driver{sim_driver, clock};
    // The run's state holds the image buffer: too large for the stack.
    const auto state = std::make_unique<RunState>(driver, clock, console);

    const int code = run_update(*state, folder.file(UPDATE_FILE_NAME).c_str());

    report += "exit " + std::to_string(code) + "\n";
    report += "time_us " + std::to_string(clock.now_us()) + "\n";
    report += "slept_ms " + std::to_string(clock.slept_ms()) + "\n";
    report += "tick_reads " + std::to_string(clock.tick_reads()) + "\n";
    report += "key_tests " + std::to_string(console.key_tests()) + "\n";
    report += "keys_left " + std::to_string(console.pending()) + "\n";
    report += "flash " + bytes_text(device.flash()) + "\n";
    report += "blocks received " + std::to_string(device.blocks_received()) + " written " +
              std::to_string(device.blocks_written()) + " refused " +
              std::to_string(device.blocks_refused()) + "\n";
    report += "link " + std::string(sim_driver.is_open() ? "open" : "closed") + "\n";
    report += "transcript " + escaped(console.screen_log()) + "\n";
    report += "calls " + std::to_string(driver.lines().size()) + "\n";
    for (const std::string& line : driver.lines()) {
        report += line + "\n";
    }

    if (code != scenario.expected_exit) {
        return fail("exit " + std::to_string(code) + ", expected " +
                    std::to_string(scenario.expected_exit));
    }
    if (!ends_with(console.output(), scenario.expected_ending)) {
        return fail("the output does not end in " + escaped(scenario.expected_ending));
    }
    const auto flash = device.flash();
    if (code == 1 && !std::equal(image.begin(), image.end(), flash.begin())) {
        return fail("the flash does not hold the image");
    }
    if (sim_driver.is_open()) {
        return fail("the link was left open");
    }
    report += "check ok\n";
    return true;
}

int run_scenarios(const std::vector<std::string>& names) {
    const std::vector<Scenario> table = scenario_table();
    std::size_t run = 0;
    std::size_t failed = 0;
    for (const std::string& name : names) {
        bool known = false;
        for (const Scenario& scenario : table) {
            known = known || scenario.name == name;
        }
        if (!known) {
            std::fprintf(stderr, "kestrune-scenarios: no scenario named %s\n", name.c_str());
            return 2;
        }
    }
    for (const Scenario& scenario : table) {
        bool wanted = names.empty();
        for (const std::string& name : names) {
            wanted = wanted || scenario.name == name;
        }
        if (!wanted) {
            continue;
        }
        std::string report;
        ++run;
        if (!run_scenario(scenario, report)) {
            ++failed;
        }
        std::fputs(report.c_str(), stdout);
    }
    std::printf("scenarios %zu, checks failed %zu\n", run, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

}  // namespace

}  // namespace kestrune::scenarios

int main(int argc, char** argv) {
    std::vector<std::string> names(argv + 1, argv + argc);
    if (names.size() == 1 && names[0] == "--list") {
        for (const auto& scenario : kestrune::scenarios::scenario_table()) {
            std::printf("%s\n", scenario.name.c_str());
        }
        return 0;
    }
    return kestrune::scenarios::run_scenarios(names);
}
