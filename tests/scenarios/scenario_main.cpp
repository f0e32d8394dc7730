// Whole runs against the simulated device on the fake clock, printed in one
// text form: the exit code, the simulated time, whether the flash holds the
// image, every driver call and the transcript. The same source builds as a
// Linux program and, in the web preset, as WebAssembly for Node; the two
// outputs must be identical (tests/web/compare_scenarios.sh).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.hpp"
#include "sim/device.hpp"
#include "sim/fake_clock.hpp"
#include "sim/sim_driver.hpp"
#include "tests/scenarios/update_file.hpp"
#include "tests/support/scripted_console.hpp"
#include "tools/pack.hpp"

namespace {

using namespace kestrune;

// good packs the image into an update file, damaged flips one bit in it, and missing hands
// place_update_file an empty span.
enum class FileKind { good, damaged, missing };

// A key the scripted console delivers once its clock reaches at_ms.
struct Key {
    char character;
    std::uint64_t at_ms;
};

struct Scenario {
    const char* name;
    const char* device;  // added to bootloader 2.1 holding main firmware 1.4
    std::uint32_t image_length;
    FileKind file;
    std::vector<Key> keys;
};

// Each entry runs in isolation, with its own clock, device and console, so order does not change
// the results.
const std::vector<Scenario> SCENARIOS = {
    {"completed", "", 3000, FileKind::good, {{'y', 0}}},
    {"completed without old firmware", "firmware_version none\n", 3000, FileKind::good, {{'y', 0}}},
    {"identical version", "firmware_version 1.5\n", 1536, FileKind::good, {{'Y', 0}}},
    {"declined", "", 3000, FileKind::good, {{'x', 0}, {'n', 0}}},
    {"aborted by a key", "", 8192, FileKind::good, {{'y', 0}, {'q', 2500}}},
    {"refused blocks",
     "fault block_answer 2 refuse\nfault block_answer 4 refuse\n",
     3000,
     FileKind::good,
     {{'y', 0}}},
    {"corrupt echo", "fault echo 3 corrupt 10\n", 3000, FileKind::good, {{'y', 0}}},
    {"split reads", "fault read 9 short 2\nlatency_timer 1ms\n", 3000, FileKind::good, {{'y', 0}}},
    {"silent block answer", "fault block_answer 3 silent\n", 3000, FileKind::good, {{'y', 0}}},
    {"connection dropped mid-transfer", "fault echo 5 drop\n", 4096, FileKind::good, {{'y', 0}}},
    {"no hand-over", "fault handover * ignore\n", 3000, FileKind::good, {{'y', 0}}},
    {"no device", "fault open * fail 2\n", 3000, FileKind::good, {}},
    {"damaged file", "", 3000, FileKind::damaged, {}},
    {"no file", "", 3000, FileKind::missing, {}},
};

// Only newline and backslash are escaped, keeping the transcript on one line; doubling the
// backslash keeps a real backslash followed by n apart from an escaped newline, e.g. "a\nb" prints
// as a\nb.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// Returns false only when the device text fails to parse; a run that ends badly still prints and
// counts as true.
bool run_scenario(const Scenario& scenario) {
    std::string error;
    auto config = sim::parse_device_config(
        std::string("bootloader_version 2.1\nfirmware_version 1.4\n") + scenario.device, error);
    if (!config) {
        std::printf("scenario %s: bad device: %s\n", scenario.name, error.c_str());
        return false;
    }
    const std::vector<std::uint8_t> image = pack::sample_image(scenario.image_length);
    std::vector<std::uint8_t> file;
    // Packed as version 1.5, one above the device's 1.4 unless the scenario's device text says
    // otherwise.
    pack::build_update_file(image, {1, 5}, file);
    if (scenario.file == FileKind::damaged) {
        // Flips the lowest bit of the byte at the file's midpoint, which leaves the file's length
        // the same.
        file[file.size() / 2] ^= 0x01;
    }
    const std::string path = scenarios::place_update_file(
        scenario.file == FileKind::missing ? std::span<const std::uint8_t>{} : file);

    sim::FakeClock clock;
    sim::Device device{*config};
    sim::SimDriver driver{device, clock};
    testing::ScriptedConsole console{clock};
    console.set_keyboard(false);
    for (const Key& key : scenario.keys) {
        console.press(key.character, key.at_ms);
    }
    const auto state = std::make_unique<RunState>(driver, clock, console);
    const int code = run_update(*state, path.c_str());

    const auto flash = device.flash();
    // Compares only the first image.size() bytes of flash, so flash beyond the image does not
    // affect the result.
    const bool holds = std::equal(image.begin(), image.end(), flash.begin());
    std::printf("scenario %s\nexit %d\nsimulated %llu ms\nflash %s\ncalls", scenario.name, code,
                static_cast<unsigned long long>(clock.elapsed_ms()),
                holds ? "holds the image" : "differs");
    // All driver calls go on the single "calls" line, each preceded by a space.
    for (const std::string& call : driver.calls()) {
        std::printf(" %s", call.c_str());
    }
    std::printf("\ntranscript %s\n\n", escaped(console.output()).c_str());
    return true;
}

}  // namespace

int main() {
    bool good = true;
    for (const Scenario& scenario : SCENARIOS) {
        // run_scenario is evaluated before good, so short-circuiting never skips later scenarios
        // after one has failed.
        good = run_scenario(scenario) && good;
    }
    return good ? 0 : 1;
}
