// Whole batches against simulated devices, each on a fake clock of its own:
// the operator's transcript, the exit code, and for every device its driver
// calls with their times, its flash and its record, compared with the same
// device's run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "batch/batch.hpp"
#include "protocol/transfer.hpp"
#include "sim/device.hpp"
#include "sim/fake_clock.hpp"
#include "sim/sim_driver.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/scripted_console.hpp"
#include "tools/pack.hpp"

namespace kestrune {
namespace {

using testing::ScriptedConsole;

constexpr std::uint32_t IMAGE_LENGTH = 20 * 512 - 100;  // 20 blocks
constexpr char ESCAPE = 27;

// Bootloader 2.1 with main firmware 1.4, as in the single run's full runs.
const std::string OLDER = "bootloader_version 2.1\nfirmware_version 1.4\n";
const std::string SILENT = OLDER + "fault read * silent\n";
const std::string GARBAGE = OLDER + "fault handover * garbage 5A 5A 64 01 00 00\n";
const std::string REFUSES_EVERY_BLOCK = OLDER + "fault block_answer * refuse\n";
const std::string UNPLUGGED_MID_TRANSFER = OLDER + "fault echo 6 drop\n";

// One simulated device with its own clock, driver and record of calls.
struct SimDevice {
    explicit SimDevice(const std::string& text) {
        std::string error;
        const auto config = sim::parse_device_config(text, error);
        EXPECT_TRUE(config.has_value()) << error;
        device = std::make_unique<sim::Device>(config.value_or(sim::DeviceConfig{}));
        driver = std::make_shared<sim::SimDriver>(*device, clock);
        initial_flash.assign(device->flash().begin(), device->flash().end());
    }
    BatchDevice batch_device(const std::string& port) {
        return {port, driver, 0, &clock, [this] { return clock.now_us(); }};
    }
    std::vector<std::uint8_t> flash() const {
        return {device->flash().begin(), device->flash().end()};
    }
    bool erased_or_written() const { return flash() != initial_flash; }

    sim::FakeClock clock;
    std::unique_ptr<sim::Device> device;
    std::shared_ptr<sim::SimDriver> driver;
    std::vector<std::uint8_t> initial_flash;
};

// The log's lines, taken from every device's thread at once.
class LockedLog final : public LogSink {
  public:
    void write_line(std::string_view line) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class MemoryRecord final : public BatchRecordSink {
  public:
    explicit MemoryRecord(const ScriptedConsole& console) : console_(console) {}
    void changed(const std::string& record) override { records.push_back(record); }
    void finished(const std::string& record) override {
        records.push_back(record);
        last = record;
        output_at_last = console_.output();
    }
    std::vector<std::string> records;
    std::string last;
    // What the operator had seen when the last record was written.
    std::string output_at_last;

  private:
    const ScriptedConsole& console_;
};

// The device objects of a batch record, in order.
std::vector<std::string> device_objects(const std::string& record) {
    std::vector<std::string> objects;
    for (std::size_t at = record.find("{\"ending\""); at != std::string::npos;
         at = record.find("{\"ending\"", at + 1)) {
        objects.push_back(record.substr(at, record.find('}', at) - at + 1));
    }
    return objects;
}

std::string ending_of(const std::string& object) {
    const std::size_t start = object.find("\"ending\": \"") + 11;
    return object.substr(start, object.find('"', start) - start);
}

// The time of the batch's log line that starts with `text` (after its
// time), in ms on the batch's clock; -1 when there is none.
double logged_at_ms(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        const std::size_t time_end = line.find(" ms ");
        if (line.rfind("batch: ", 0) == 0 && time_end != std::string::npos &&
            line.compare(time_end + 4, text.size(), text) == 0) {
            return std::stod(line.substr(7, time_end - 7));
        }
    }
    return -1;
}

// The lines of the output that start with the port, in order.
std::vector<std::string> lines_of(const std::string& output, const std::string& port) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind(port + " ", 0) == 0) {
            lines.push_back(line);
        }
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
}

std::string port_name(std::size_t index) {
    return "/dev/ttyUSB" + std::to_string(index);
}

// A bench: the update file, the batch's own clock and console, and one set of
// devices per batch.
struct BenchRig {
    BenchRig() {
        image = pack::sample_image(IMAGE_LENGTH);
        std::vector<std::uint8_t> file;
        EXPECT_EQ(pack::build_update_file(image, {1, 5}, file), pack::BuildOutcome::built);
        update_file = folder.write("Kestrune.fwu", file);
    }
    // The next batch's devices, in the simulator's text form.
    void add_batch(const std::vector<std::string>& texts) {
        auto& devices = batches.emplace_back();
        for (const std::string& text : texts) {
            devices.push_back(std::make_unique<SimDevice>(text));
        }
    }
    SimDevice& device(std::size_t index, std::size_t batch = 0) { return *batches[batch][index]; }

    int run(bool repeat = false) {
        BenchSetup setup;
        setup.update_file = update_file.c_str();
        setup.repeat = repeat;
        setup.find_devices = [this] {
            // The batch before has let go of every driver, and so of the
            // ports its devices held.
            for (std::size_t before = 0; before < next_batch; ++before) {
                for (const auto& device : batches[before]) {
                    EXPECT_EQ(device->driver.use_count(), 1) << "a driver is still held";
                }
            }
            std::vector<BatchDevice> found;
            if (next_batch < batches.size()) {
                auto& devices = batches[next_batch++];
                for (std::size_t index = 0; index < devices.size(); ++index) {
                    found.push_back(devices[index]->batch_device(
                        index < ports.size() ? ports[index] : port_name(index)));
                }
            }
            return found;
        };
        setup.console = &console;
        setup.clock = &clock;
        setup.screen = screen;
        setup.log = &log;
        setup.record = &record;
        setup.log_clock = [this] { return clock.now_us(); };
        return run_bench(setup);
    }
    bool holds_image(const SimDevice& device) const {
        return std::equal(image.begin(), image.end(), device.device->flash().begin());
    }

    testing::ScratchFolder folder;
    std::vector<std::uint8_t> image;
    std::string update_file;
    sim::FakeClock clock;
    ScriptedConsole console{clock};
    LineScreen lines;
    RowScreen* screen = &lines;
    LockedLog log;
    MemoryRecord record{console};
    std::vector<std::vector<std::unique_ptr<SimDevice>>> batches;
    std::size_t next_batch = 0;
    // The ports' names, when not /dev/ttyUSB0 and on.
    std::vector<std::string> ports;
};

// What a device did, to compare with the same device's run alone.
struct DeviceTrace {
    std::vector<std::string> calls;
    std::vector<std::uint64_t> call_times_us;
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::uint8_t> flash;
    std::string record;
};

DeviceTrace trace_of(const SimDevice& device, const std::string& record) {
    return {device.driver->calls(), device.driver->call_times_us(), device.driver->writes(),
            device.flash(), record};
}

// The device alone at the same port, in a batch of one answered with Y.
DeviceTrace alone(const std::string& text, const std::string& port) {
    BenchRig rig;
    rig.add_batch({text});
    rig.ports = {port};
    rig.console.press('y');
    rig.console.set_keyboard(false);
    rig.run();
    return trace_of(rig.device(0), device_objects(rig.record.last).at(0));
}

void expect_same_trace(const DeviceTrace& batch, const DeviceTrace& single) {
    EXPECT_EQ(batch.calls, single.calls);
    EXPECT_EQ(batch.call_times_us, single.call_times_us) << "a deadline or pause moved";
    EXPECT_EQ(batch.writes, single.writes);
    EXPECT_TRUE(batch.flash == single.flash) << "the flash differs";
    EXPECT_EQ(batch.record, single.record);
}

TEST(Batch, FourDevicesAllComplete) {
    BenchRig rig;
    rig.add_batch({OLDER, "bootloader_version 2.1\nfirmware_version none\n",
                   "bootloader_version 1.0\nfirmware_version 1.5\n",
                   "bootloader_version 2.1\nfirmware_version 2.0\n"});
    rig.console.press('y', 2000);    // read after the question has stood a while
    rig.console.press('k', 50'000);  // long after the end: the final wait ends here

    EXPECT_EQ(rig.run(), 1);
    const std::string& out = rig.console.output();
    const std::string table =
        "Update program start. \n"
        "Port          Bootloader  Old main firmware  New main firmware\n"
        "/dev/ttyUSB0  2.1         1.4                1.5\n"
        "/dev/ttyUSB1  2.1         not found          1.5\n"
        "/dev/ttyUSB2  1.0         1.5                1.5                This firmvare has "
        "identical version.\n"
        "/dev/ttyUSB3  2.1         2.0                1.5                This firmvare has more "
        "early version.\n"
        "Do you want to continue (Y or N)? Y \n";
    EXPECT_EQ(out.substr(0, table.size()), table);
    const std::string summary =
        "/dev/ttyUSB0  FirmWare update OK.\n/dev/ttyUSB1  FirmWare update OK.\n"
        "/dev/ttyUSB2  FirmWare update OK.\n/dev/ttyUSB3  FirmWare update OK.\n"
        "4 of 4 devices updated\nPress any key to exit.";
    ASSERT_GE(out.size(), summary.size());
    EXPECT_EQ(out.substr(out.size() - summary.size()), summary);
    EXPECT_EQ(rig.console.pending(), 1U) << "the key that ended the wait stays unread";
    EXPECT_EQ(rig.record.output_at_last.find("Press any key"), std::string::npos)
        << "the record is final before the last wait";

    for (std::size_t index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(rig.holds_image(rig.device(index)));
        // Whole lines, in order: the erase, the start of the writing, every
        // tenth, the ending.
        const std::string port = port_name(index);
        std::vector<std::string> expected = {port + "  erasing",
                                             port + "  writing    0 %  0 of 20 blocks"};
        for (std::uint32_t tenth = 1; tenth <= 10; ++tenth) {
            const std::string share = std::to_string(tenth * 10);
            expected.push_back(port + "  writing  " + std::string(3 - share.size(), ' ') + share +
                               " %  " + std::to_string(tenth * 2) + " of 20 blocks");
        }
        expected.push_back(port + "  FirmWare update OK.  100 %  20 of 20 blocks");
        expected.push_back(port + "  FirmWare update OK.");
        EXPECT_EQ(lines_of(out.substr(table.size()), port), expected);
    }
    const std::string& record = rig.record.last;
    EXPECT_NE(record.find("\"running\": false, \"exit_code\": 1, \"device_count\": 4, "
                          "\"completed_count\": 4"),
              std::string::npos)
        << record;
    EXPECT_EQ(record.find("total_"), std::string::npos) << "totals only with --repeat";
}

// One device's silence, garbage, refusals or pulled cable changes nothing for
// the others: each device's calls, their times, its bytes, its flash and its
// record are what the same device does alone, faulty or not. The calls are
// also the single run's.
TEST(Batch, AFaultyDeviceChangesNothingForTheOthers) {
    const std::vector<std::vector<std::string>> batches = {
        {OLDER, OLDER, OLDER, OLDER},
        {OLDER, SILENT, REFUSES_EVERY_BLOCK, UNPLUGGED_MID_TRANSFER},
        {UNPLUGGED_MID_TRANSFER, GARBAGE, OLDER, REFUSES_EVERY_BLOCK},
    };
    for (const auto& texts : batches) {
        BenchRig rig;
        rig.add_batch(texts);
        rig.console.press('y');
        rig.console.set_keyboard(false);
        rig.run();
        const auto records = device_objects(rig.record.last);
        ASSERT_EQ(records.size(), texts.size());
        for (std::size_t index = 0; index < texts.size(); ++index) {
            SCOPED_TRACE(texts[index] + " as device " + std::to_string(index));
            const DeviceTrace in_batch = trace_of(rig.device(index), records[index]);
            expect_same_trace(in_batch, alone(texts[index], port_name(index)));

            SimDevice single(texts[index]);
            ScriptedConsole console(single.clock);
            console.press('y');
            console.set_keyboard(false);
            auto state = std::make_unique<RunState>(*single.driver, single.clock, console);
            run_update(*state, rig.update_file.c_str());
            EXPECT_EQ(in_batch.calls, single.driver->calls());
            EXPECT_TRUE(in_batch.flash == single.flash());
        }
        EXPECT_TRUE(rig.holds_image(rig.device(texts == batches[1] ? 0 : 2)));
    }
}

TEST(Batch, NoChangesNothingOnAnyDevice) {
    BenchRig rig;
    rig.add_batch({OLDER, "bootloader_version 2.1\nfirmware_version none\n", SILENT});
    rig.console.press('n');
    rig.console.set_keyboard(false);
    EXPECT_EQ(rig.run(), 0);
    for (std::size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(rig.device(index).erased_or_written());
        const auto& writes = rig.device(index).driver->writes();
        EXPECT_TRUE(std::none_of(writes.begin(), writes.end(), [](const auto& bytes) {
            return bytes.size() == ERASE_COMMAND.size() &&
                   std::equal(bytes.begin(), bytes.end(), ERASE_COMMAND.begin());
        })) << "an erase was sent";
        EXPECT_FALSE(rig.device(index).driver->is_open());
    }
    const auto records = device_objects(rig.record.last);
    EXPECT_EQ(ending_of(records[0]), "declined");
    EXPECT_EQ(ending_of(records[1]), "declined");
    EXPECT_EQ(ending_of(records[2]), "data_exchange_error");
    const std::string out = rig.console.output();
    EXPECT_NE(out.find("N \n/dev/ttyUSB0  Exit.\n/dev/ttyUSB1  Exit.\n"
                       "/dev/ttyUSB2  Data exchange error.\n0 of 3 devices updated\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(rig.clock.slept_ms(), FINAL_PAUSE_MS) << "N pauses, as in the single run";
}

// A device that failed before the question is shown with its ending and left
// alone; Y updates the others.
TEST(Batch, YesUpdatesOnlyTheDevicesThatAnswered) {
    BenchRig rig;
    rig.add_batch({OLDER, SILENT, OLDER, OLDER});
    rig.console.press('y');
    rig.console.set_keyboard(false);
    EXPECT_EQ(rig.run(), 0) << "not every device completed";
    const std::string out = rig.console.output();
    EXPECT_NE(out.find("/dev/ttyUSB1  -           -                  1.5                Data "
                       "exchange error.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("3 of 4 devices updated\n"), std::string::npos);
    EXPECT_TRUE(lines_of(out.substr(out.find("Y \n")), "/dev/ttyUSB1") ==
                std::vector<std::string>{"/dev/ttyUSB1  Data exchange error."})
        << "no row for a device left alone, only its ending";
    EXPECT_FALSE(rig.device(1).erased_or_written());
    for (const std::size_t index : {0U, 2U, 3U}) {
        EXPECT_TRUE(rig.holds_image(rig.device(index))) << index;
    }
}

// The one question erases a whole tray, so only a key pressed after it
// appeared, once the keyboard has been quiet a while, answers it: keys typed
// ahead are dropped as it appears, and a key held from before it never
// answers it with its repeats. A key too soon after the question or after
// another key is dropped and the quiet starts again.
TEST(Batch, OnlyAKeyPressedAfterTheQuestionAndAQuietWhileAnswersIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<char, std::uint64_t>> keys;  // key, pressed at ms
        char answer;
        std::uint64_t answered_at_ms;
    };
    // The question appears at 500 ms on the batch's clock (its clock does not
    // move while the devices are reached). A held key repeats every 33 ms.
    std::vector<std::pair<char, std::uint64_t>> held;
    for (std::uint64_t at = 100; at <= 2000; at += 33) {
        held.emplace_back('y', at);
    }
    held.emplace_back('y', 4000);
    const std::vector<Case> cases = {
        {"typed ahead while the devices are reached, then N",
         {{'y', 0}, {'Y', 450}, {'n', 3000}},
         'N',
         3000},
        {"held from before the question, then pressed again", held, 'Y', 4000},
        {"pressed once the question has stood a while", {{'y', 2500}}, 'Y', 2500},
        {"another key, then Y too soon after it",
         {{'x', 2500}, {'y', 3000}, {'y', 5000}},
         'Y',
         5000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BenchRig rig;
        rig.add_batch({OLDER, OLDER});
        rig.clock.advance_ms(500);
        for (const auto& [key, at_ms] : test.keys) {
            rig.console.press(key, at_ms);
        }
        rig.console.press('k', 60'000);  // ends the last wait after an update
        rig.run();
        const std::string answer = std::string(1, test.answer) + " \n";
        EXPECT_NE(rig.console.output().find("(Y or N)? " + answer), std::string::npos)
            << rig.console.output();
        const double answered_at = logged_at_ms(rig.log.lines(), "answer ");
        EXPECT_GE(answered_at, double(test.answered_at_ms)) << "answered by an earlier key";
        EXPECT_LT(answered_at, double(test.answered_at_ms + KEY_POLL_MS));
        for (std::size_t index = 0; index < 2; ++index) {
            EXPECT_EQ(rig.holds_image(rig.device(index)), test.answer == 'Y') << index;
            if (test.answer == 'N') {
                EXPECT_FALSE(rig.device(index).erased_or_written()) << index;
            }
        }
    }
}

// A terminal that has hung up, before the question or while it waits, can
// have nothing discarded and always has a key waiting: the question takes
// the answer it gives then, N, at once.
TEST(Batch, AKeyboardThatHasGoneAwayAnswersNo) {
    for (const std::uint64_t gone_at_ms : {0U, 700U}) {
        SCOPED_TRACE(gone_at_ms);
        BenchRig rig;
        rig.add_batch({OLDER});
        rig.console.hang_up(gone_at_ms);
        EXPECT_EQ(rig.run(), 0);
        EXPECT_NE(rig.console.output().find("(Y or N)? N \n"), std::string::npos)
            << rig.console.output();
        EXPECT_FALSE(rig.device(0).erased_or_written());
        EXPECT_EQ(logged_at_ms(rig.log.lines(), "answer N"), double(gone_at_ms));
    }
}

// A key during the transfer (here the Enter typed after "y") stops every
// device after the block it is sending, and each record says so.
TEST(Batch, KeyDuringTransferStopsEveryDevice) {
    BenchRig rig;
    rig.add_batch({OLDER, OLDER, "bootloader_version 2.1\nfirmware_version none\n"});
    rig.console.press('y', 2000);
    rig.console.press('\r', 2000);
    EXPECT_EQ(rig.run(), 0);
    for (std::size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const auto& writes = rig.device(index).driver->writes();
        EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                                [](const auto& bytes) { return bytes.size() == BLOCK_SIZE; }),
                  1);
        EXPECT_EQ(rig.device(index).device->blocks_written(), 1U);
        EXPECT_FALSE(rig.device(index).driver->is_open());
    }
    for (const std::string& object : device_objects(rig.record.last)) {
        EXPECT_EQ(ending_of(object), "aborted") << object;
    }
    EXPECT_NE(rig.console.output().find("/dev/ttyUSB2  Firmware update terminated by user.\n"),
              std::string::npos);
    EXPECT_EQ(rig.console.pending(), 1U) << "the key is left unread, as in a single run";
    EXPECT_EQ(rig.clock.slept_ms(), 2000 + FINAL_PAUSE_MS)
        << "the wait for the answer, then the pause after a stop, and no wait for a key";
}

// Every record is whole, each device "running" until its ending, which never
// changes after; the first is written before any device is touched.
TEST(Batch, RecordSaysRunningUntilEachEnding) {
    BenchRig rig;
    rig.add_batch({OLDER, REFUSES_EVERY_BLOCK, SILENT, OLDER});
    rig.console.press('y');
    rig.console.set_keyboard(false);
    rig.run();
    ASSERT_GE(rig.record.records.size(), 3U);
    std::vector<std::string> seen(4, "running");
    for (const std::string& record : rig.record.records) {
        const auto objects = device_objects(record);
        ASSERT_EQ(objects.size(), 4U) << record;
        for (std::size_t index = 0; index < 4; ++index) {
            const std::string ending = ending_of(objects[index]);
            if (seen[index] != "running") {
                EXPECT_EQ(ending, seen[index]) << record;
            }
            seen[index] = ending;
        }
    }
    for (const std::string& object : device_objects(rig.record.records.front())) {
        EXPECT_EQ(ending_of(object), "running");
        EXPECT_NE(object.find("\"new_version\": \"1.5\""), std::string::npos) << object;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"completed", "data_exchange_error",
                                              "data_exchange_error", "completed"}));
}

// The log holds every driver call of every device, each line after its port.
TEST(Batch, LogTagsEveryDriverCallWithItsPort) {
    BenchRig rig;
    rig.add_batch({OLDER, UNPLUGGED_MID_TRANSFER});
    rig.console.press('y');
    rig.console.set_keyboard(false);
    rig.run();
    const auto lines = rig.log.lines();
    for (std::size_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const std::string tag = port_name(index) + ": ";
        std::vector<std::string> calls;
        for (const std::string& line : lines) {
            if (line.rfind(tag, 0) == 0 && line.find(" -> ") != std::string::npos) {
                const std::size_t name = line.find(" ms ") + 4;
                calls.push_back(line.substr(name, line.find('(', name) - name));
            }
        }
        std::vector<std::string> names;
        for (const std::string& call : rig.device(index).driver->calls()) {
            names.push_back(call.substr(0, call.find('(')));
        }
        EXPECT_EQ(calls, names);
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("/dev/ttyUSB1: ", 0) == 0 &&
               line.find("ending data_exchange_error") != std::string::npos;
    }));
}

// --repeat: a batch, the operator's Enter, a batch of other devices, Esc.
// Each batch asks its own question; the totals add up.
TEST(Bench, RepeatRunsABatchWithTheDevicesOfTheMoment) {
    BenchRig rig;
    rig.add_batch({OLDER, OLDER});
    rig.add_batch({REFUSES_EVERY_BLOCK, OLDER, OLDER});
    // The batch's clock moves only while it waits for a key: each key comes
    // a while after the one before has been read.
    std::uint64_t at_ms = 2000;
    for (const char key : {'y', '\r', 'y', ESCAPE}) {
        rig.console.press(key, at_ms);
        at_ms += 2000;
    }
    EXPECT_EQ(rig.run(true), 0) << "one device of the second batch failed";
    const std::string out = rig.console.output();
    const std::string between =
        "2 of 2 devices updated\nIn all: 2 of 2 devices updated in 1 batch\n"
        "Put the next devices in place and press Enter (Esc ends). \n"
        "Port          Bootloader";
    EXPECT_NE(out.find(between), std::string::npos) << out;
    EXPECT_TRUE(
        out.ends_with("2 of 3 devices updated\nIn all: 4 of 5 devices updated in 2 "
                      "batches\nPut the next devices in place and press Enter (Esc "
                      "ends). \n"))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '?'), 2) << "one question per batch";
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_TRUE(rig.holds_image(rig.device(index, 0)));
        EXPECT_TRUE(rig.holds_image(rig.device(index + 1, 1)));
    }
    EXPECT_NE(rig.record.last.find("\"batch\": 2, \"running\": false, \"exit_code\": 0, "
                                   "\"device_count\": 3, \"completed_count\": 2, "
                                   "\"total_batches\": 2, \"total_device_count\": 5, "
                                   "\"total_completed_count\": 4"),
              std::string::npos)
        << rig.record.last;
}

// --repeat: the key that stopped a transfer, here an Enter held a moment,
// never starts the next batch by itself; the next batch waits for an Enter
// pressed after the prompt and a quiet while.
TEST(Bench, TheKeyThatStoppedATransferDoesNotStartTheNextBatch) {
    BenchRig rig;
    rig.add_batch({OLDER, OLDER});
    rig.add_batch({OLDER});
    rig.console.press('y', 2000);
    for (std::uint64_t at = 2000; at <= 2600; at += 33) {
        rig.console.press('\r', at);
    }
    rig.console.press('\r', 5000);
    rig.console.press('n', 7000);
    rig.console.press(ESCAPE, 9000);
    EXPECT_EQ(rig.run(true), 0);
    const std::string out = rig.console.output();
    EXPECT_NE(out.find("/dev/ttyUSB0  Firmware update terminated by user.\n"
                       "/dev/ttyUSB1  Firmware update terminated by user.\n"
                       "0 of 2 devices updated\n"),
              std::string::npos)
        << out;
    const double second_batch_at = logged_at_ms(rig.log.lines(), "batch 2: ");
    EXPECT_GE(second_batch_at, 5000.0) << "the next batch started before the operator's Enter";
    EXPECT_FALSE(rig.device(0, 1).erased_or_written());
    EXPECT_TRUE(
        out.ends_with("In all: 0 of 3 devices updated in 2 batches\n"
                      "Put the next devices in place and press Enter (Esc ends). \n"))
        << out;
}

TEST(Bench, EndsPlainlyWithoutAFileOrADevice) {
    {
        BenchRig rig;
        rig.console.set_keyboard(false);
        EXPECT_EQ(rig.run(), 0);
        EXPECT_EQ(rig.console.output(), "Update program start. \nNo device found.\n");
        EXPECT_EQ(rig.clock.slept_ms(), 0U);
        EXPECT_NE(rig.record.last.find("\"exit_code\": 0, \"device_count\": 0"), std::string::npos);
    }
    {
        BenchRig rig;
        rig.add_batch({OLDER});
        rig.update_file = rig.folder.file("missing.fwu");
        EXPECT_EQ(rig.run(), 0);
        EXPECT_EQ(rig.console.output(), "Update program start. \nUpdate-file not found.");
        EXPECT_EQ(rig.device(0).driver->calls().size(), 0U) << "no device is touched";
        EXPECT_NE(rig.record.last.find("\"update_file\": \"not_found\""), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrune
