// A run with --log or --status: the recording driver between the run and the
// device changes nothing the run does, the record holds every driver call,
// and the status record says how the run ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "record/driver_log.hpp"
#include "record/status.hpp"
#include "sim/device.hpp"
#include "sim/fake_clock.hpp"
#include "sim/sim_driver.hpp"
#include "tests/support/every_driver_call.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/scripted_console.hpp"
#include "tools/pack.hpp"

namespace kestrune {
namespace {

// Keeps every line in memory in the order written, so tests can compare lines or count them.
class MemoryLog final : public LogSink {
  public:
    void write_line(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

// One run against the simulated device (bootloader 2.1), recorded or not.
struct RecordedRig {
    // Builds a version 1.5 update file of image_length sample bytes, and writes it only when
    // with_file is set, so a run without it finds no file. device_text follows the
    // "bootloader_version 2.1" line. A recorded rig sends the recorder's lines to log.
    RecordedRig(bool recorded, const std::string& device_text, std::uint32_t image_length,
                bool with_file = true) {
        std::vector<std::uint8_t> file;
        EXPECT_EQ(pack::build_update_file(pack::sample_image(image_length), {1, 5}, file),
                  pack::BuildOutcome::built);
        if (with_file) {
            folder.write("Kestrune.fwu", file);
        }
        std::string error;
        auto config = sim::parse_device_config("bootloader_version 2.1\n" + device_text, error);
        EXPECT_TRUE(config.has_value()) << error;
        device = std::make_unique<sim::Device>(*config);
        driver = std::make_unique<sim::SimDriver>(*device, clock);
        if (recorded) {
            record_to(&log);
        } else {
            // Without a sink the recorder still exists, but the run bypasses it: state is rebuilt
            // straight over the SimDriver and the plain console. That gives the bare baseline that
            // recorded runs are compared with.
            record_to(nullptr);
            state = std::make_unique<RunState>(*driver, clock, console);
        }
    }
    // The run through the recording driver, its lines to `sink` (none: only
    // the counts).
    void record_to(LogSink* sink) {
        recorder =
            std::make_unique<LoggingDriver>(*driver, sink, [this] { return clock.now_us(); });
        logged_console = std::make_unique<LoggingConsole>(console, *recorder);
        state = std::make_unique<RunState>(*recorder, clock, *logged_console);
        recorder->before_first_open([this] { recorder->note("file checked"); });
    }
    int run() { return run_update(*state, folder.file("Kestrune.fwu").c_str()); }
    LinkFigures figures() const {
        // The byte counts come from whatever passed through the recorder. The other two figures
        // are fixed, matching the tail that the status test expects.
        return {recorder->bytes_written(), recorder->bytes_read(), 0, "/dev/ttyUSB0"};
    }

    // Members are built in this order before the constructor body runs, and destroyed in reverse.
    // So state goes first, before the recorder, driver and device it refers to.
    testing::ScratchFolder folder;
    sim::FakeClock clock;
    testing::ScriptedConsole console{clock};
    MemoryLog log;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<sim::SimDriver> driver;
    std::unique_ptr<LoggingDriver> recorder;
    std::unique_ptr<LoggingConsole> logged_console;
    std::unique_ptr<RunState> state;
};

// Every driver operation goes through the log's driver to the device once and
// leaves one line that names it: one passed over would be missing from every
// log and from the status record's figures.
TEST(LoggingDriverCalls, EveryOperationIsPassedOnAndRecordedOnce) {
    // CountingDriver counts each operation it receives. The lines holding ") -> " are call lines;
    // notes are skipped. The at-th call line must name the at-th operation, so both the order and
    // the one-to-one match are checked.
    testing::CountingDriver inner;
    MemoryLog log;
    LoggingDriver driver(inner, &log, [] { return std::uint64_t{0}; });
    testing::call_every_operation(driver);
    std::vector<std::string> calls;  // the lines of calls, not the notes beside them
    for (const std::string& line : log.lines) {
        if (line.find(") -> ") != std::string::npos) {
            calls.push_back(line);
        }
    }
    ASSERT_EQ(calls.size(), testing::DRIVER_OPERATION_COUNT);
    for (std::size_t at = 0; at < testing::DRIVER_OPERATION_COUNT; ++at) {
        const auto operation = static_cast<testing::DriverOperation>(at);
        const std::string name = testing::operation_name(operation);
        EXPECT_EQ(inner.calls(operation), 1U) << name;
        EXPECT_NE(calls[at].find(" " + name + "("), std::string::npos) << calls[at];
    }
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t count = 0;
    for (const auto& line : lines) {
        // Each line counts once, however often part occurs in it.
        count += line.find(part) != std::string::npos;
    }
    return count;
}

TEST(RecordedRun, RecordingChangesNothingAndHoldsEveryCall) {
    const struct {
        const char* what;
        const char* device;
        std::vector<std::pair<char, std::uint64_t>> keys;
    } cases[] = {
        {"completed after a refusal",
         "firmware_version 1.4\nfault block_answer 2 refuse\n",
         {{'y', 0}}},
        {"aborted", "firmware_version 1.4\nerase_time 1s\n", {{'y', 0}, {' ', 1'500}}},
        {"no device", "fault open 1 fail 2\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both rigs get the same device, the same 16-block file and the same keys.
        // set_keyboard(false) leaves no key wait at the end. The recorded run must match the bare
        // one in exit code, output, driver calls and clock time, so recording adds neither calls
        // nor time.
        RecordedRig bare(false, c.device, 16 * 512);
        RecordedRig recorded(true, c.device, 16 * 512);
        for (RecordedRig* rig : {&bare, &recorded}) {
            for (const auto& [key, at_ms] : c.keys) {
                rig->console.press(key, at_ms);
            }
            rig->console.set_keyboard(false);
        }
        // The two rigs share nothing, so it does not matter which run() is evaluated first.
        EXPECT_EQ(recorded.run(), bare.run());
        EXPECT_EQ(recorded.console.output(), bare.console.output());
        EXPECT_EQ(recorded.driver->calls(), bare.driver->calls());
        EXPECT_EQ(recorded.clock.now_us(), bare.clock.now_us());

        const auto& lines = recorded.log.lines;
        // Every SimDriver call must have exactly one call line.
        EXPECT_EQ(count_containing(lines, ") -> "), recorded.driver->calls().size());
        ASSERT_FALSE(lines.empty());
        // The first three lines fix the start of the record: the first screen text, the note from
        // before_first_open, then the first open.
        EXPECT_NE(lines[0].find("say \"Update program start. \\n\""), std::string::npos);
        EXPECT_NE(lines[1].find("file checked"), std::string::npos);
        EXPECT_NE(lines[2].find("open(0) -> "), std::string::npos);
    }
}

TEST(RecordedRun, RecordLineShowsArgumentsStatusCountAndTime) {
    RecordedRig rig(true, "firmware_version 1.4\nzero_time no\n", 512);
    rig.console.press('y');
    rig.console.set_keyboard(false);
    EXPECT_EQ(rig.run(), 1);
    // The one block: its handle, the count asked for, the status and the count moved.
    EXPECT_EQ(count_containing(rig.log.lines, " ms write(0x"), rig.driver->writes().size());
    // The image is a single 512-byte block. Its write and the read of its echo each show the count
    // asked for, status 0 and 512 bytes moved.
    EXPECT_EQ(count_containing(rig.log.lines, ", 512) -> 0, moved 512 in "), 2U)
        << "the block and its echo";
    // There is one set_baud_rate per opening: at the firmware's speed, then at the bootloader's.
    EXPECT_EQ(count_containing(rig.log.lines, "set_baud_rate("), 2U);
    EXPECT_EQ(count_containing(rig.log.lines, "say \"Erase OK.\\n\""), 1U);
    EXPECT_EQ(count_containing(rig.log.lines, "key \"y\""), 1U);
}

// The record's lines keep the form they have always had, wherever they are
// written (the log's file, the web page's record for support): times in
// milliseconds to the microsecond, handles as 0x..., the checksum in four
// capital hexadecimal digits.
TEST(RecordLines, KeepTheirForm) {
    MemoryLog log;
    sim::FakeClock clock;
    sim::Device device(sim::DeviceConfig{});
    sim::SimDriver inner(device, clock);
    std::uint64_t now_us = 1000;
    // The time source reads now_us, so the test sets each time exactly. Times are measured from
    // the first reading: 1000 + 5 + 1234562 = 1235567 us, which is 1234567 us after the first and
    // prints as "1234.567 ms".
    LoggingDriver recorder(inner, &log, [&] { return now_us; });
    recorder.note("first");
    now_us += 5;
    recorder.note("second");
    now_us += 1234562;
    recorder.note("third");
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"0.000 ms first", "0.005 ms second", "1234.567 ms third"}));

    // A null handle prints as "0". Other handles print in lower-case hexadecimal after "0x",
    // without padding.
    EXPECT_EQ(handle_text(nullptr), "0");
    EXPECT_EQ(handle_text(reinterpret_cast<DeviceHandle>(std::uintptr_t{0x10})), "0x10");
    EXPECT_EQ(handle_text(reinterpret_cast<DeviceHandle>(std::uintptr_t{0xabcdef0})), "0xabcdef0");

    std::vector<std::uint8_t> file;
    ASSERT_EQ(pack::build_update_file(pack::sample_image(5000), {1, 5}, file),
              pack::BuildOutcome::built);
    // The 5000-byte image plus the 4-byte trailer gives the 5004-byte file named in the note.
    UpdateImage image;
    ASSERT_EQ(load_update_bytes(image, file), LoadOutcome::loaded);
    EXPECT_EQ(file_note(image, "Kestrune.fwu"),
              "file Kestrune.fwu: 5004 bytes, image 5000 bytes, new version 1.5, checksum 04E4 "
              "good");
    EXPECT_EQ(start_note("2026-01-31T12:00:00Z", "0.1.0"),
              "2026-01-31T12:00:00Z kestrune-update 0.1.0 starts");
    // An empty port name prints as "none", and a run without an ending prints "unknown".
    EXPECT_EQ(port_note(""), "port none");
    EXPECT_EQ(ending_note(Ending::completed, 223, 1), "ending completed after 223 ms, exit code 1");
    EXPECT_EQ(ending_note(std::nullopt, 0, 0), "ending unknown after 0 ms, exit code 0");
}

TEST(RecordedRun, StatusRecordOfEachEnding) {
    const struct {
        const char* what;
        const char* device;
        const char* keys;
        bool with_file;
        const char* expected;
    } cases[] = {
        {"completed after a refusal", "firmware_version 1.4\nfault block_answer 2 refuse\n", "y",
         true,
         R"({"ending": "completed", "message": "FirmWare update OK.", "exit_code": 1, )"
         R"("bootloader_version": "2.1", "old_version": "1.4", "new_version": "1.5", )"
         R"("blocks_sent": 4, "blocks_accepted": 3, "refusals": 1, "image_bytes": 1100, )"
         R"("bytes_accepted": 1100, "bytes_written": )"},
        {"declined, no main firmware", "firmware_version none\n", "n", true,
         R"({"ending": "declined", "message": "Exit.", "exit_code": 0, )"
         R"("bootloader_version": "2.1", "old_version": null, "new_version": "1.5", )"
         R"("blocks_sent": 0, "blocks_accepted": 0, "refusals": 0, "image_bytes": 1100, )"
         R"("bytes_accepted": 0, "bytes_written": )"},
        {"aborted after the first block", "firmware_version 1.4\n", "y\r", true,
         R"({"ending": "aborted", "message": "Firmware update terminated by user.", )"
         R"("exit_code": 0, "bootloader_version": "2.1", "old_version": "1.4", )"
         R"("new_version": "1.5", "blocks_sent": 1, "blocks_accepted": 1, "refusals": 0, )"
         R"("image_bytes": 1100, "bytes_accepted": 512, "bytes_written": )"},
        {"no file", "", "", false,
         R"({"ending": "not_found", "message": "Update-file not found.", "exit_code": 0, )"
         R"("bootloader_version": null, "old_version": null, "new_version": null, )"
         R"("blocks_sent": 0, "blocks_accepted": 0, "refusals": 0, "image_bytes": 0, )"
         R"("bytes_accepted": 0, "bytes_written": 0, )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordedRig rig(false, c.device, 1100, c.with_file);
        // The state is rebuilt over the recorder with no sink and the plain console. The recorder
        // then counts bytes for figures() without writing lines.
        rig.state = std::make_unique<RunState>(*rig.recorder, rig.clock, rig.console);
        // Keys are typed ahead. In "y\r" the 'y' answers the question and the Enter then aborts
        // the transfer after the first block.
        for (const char* key = c.keys; *key != '\0'; ++key) {
            rig.console.press(*key);
        }
        rig.console.set_keyboard(false);
        const int code = rig.run();
        const std::string json = status_json(*rig.state, code, rig.figures());
        // The byte counts depend on the whole exchange, so only the start up to "bytes_written"
        // and the fixed end are compared. Example: the 1100-byte image takes 3 blocks, so one
        // refusal gives 4 sent and 3 accepted.
        EXPECT_EQ(json.substr(0, std::string(c.expected).size()), c.expected);
        const std::string end = ", \"duration_ms\": 0, \"port\": \"/dev/ttyUSB0\"}\n";
        EXPECT_EQ(json.substr(json.size() - end.size()), end);
    }
}

// The number after "NAME": in the status record.
std::uint64_t json_number(const std::string& json, const std::string& name) {
    const std::size_t at = json.find("\"" + name + "\": ");
    EXPECT_NE(at, std::string::npos) << name;
    // The quotes, the colon and the space add 4 characters to the name's length. stoull stops at
    // the comma after the digits. A missing name fails the expectation and gives 0 instead of
    // throwing.
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + name.size() + 4));
}

// The bytes the log's lines for `call` say were moved.
std::uint64_t moved_in_log(const std::vector<std::string>& lines, const std::string& call) {
    std::uint64_t moved = 0;
    for (const auto& line : lines) {
        const std::size_t at = line.find(", moved ");
        // The " ms " before the name ties it to the start of a call. The count follows ", moved ",
        // which is 8 characters long.
        if (line.find(" ms " + call + "(") != std::string::npos && at != std::string::npos) {
            moved += std::stoull(line.substr(at + 8));
        }
    }
    return moved;
}

// The record's figures are what moved on the link and what the device did,
// at every kind of ending.
TEST(RecordedRun, StatusFiguresAgreeWithTheLogAndTheDevice) {
    const struct {
        const char* what;
        const char* device;
        const char* keys;
    } cases[] = {
        {"completed after two refusals",
         "firmware_version 1.4\nfault block_answer 2 refuse\nfault block_answer 5 refuse\n", "y"},
        {"too many refusals", "firmware_version 1.4\nfault block_answer * refuse\n", "y"},
        {"echo lost at the third block", "firmware_version 1.4\nfault echo 3 silent\n", "y"},
        {"aborted after the first block", "firmware_version 1.4\n", "y\r"},
        {"declined", "firmware_version 1.4\n", "n"},
        {"no device", "fault open 1 fail 2\n", ""},
    };
    // Each figure is checked against two sources of its own: the log's lines, and the SimDriver's
    // writes or the device's counters. "block_answer *" refuses every block, so that run ends at
    // the refusal limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordedRig rig(true, c.device, 8 * 512);
        for (const char* key = c.keys; *key != '\0'; ++key) {
            rig.console.press(*key);
        }
        rig.console.set_keyboard(false);
        const int code = rig.run();
        const std::string json = status_json(*rig.state, code, rig.figures());
        std::uint64_t written_to_device = 0;
        for (const auto& bytes : rig.driver->writes()) {
            written_to_device += bytes.size();
        }
        EXPECT_EQ(json_number(json, "bytes_written"), moved_in_log(rig.log.lines, "write"));
        EXPECT_EQ(json_number(json, "bytes_written"), written_to_device);
        EXPECT_EQ(json_number(json, "bytes_read"), moved_in_log(rig.log.lines, "read"));
        EXPECT_EQ(json_number(json, "blocks_accepted"), rig.device->blocks_written());
        EXPECT_EQ(json_number(json, "refusals"), rig.device->blocks_refused());
        EXPECT_EQ(json_number(json, "blocks_sent"), rig.device->blocks_received());
    }
}

// The lines a file descriptor holds now, without waiting for more.
std::vector<std::string> lines_waiting(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    // Once non-blocking, read returns -1 instead of waiting when the pipe is empty, and the loop
    // stops on that or on 0.
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    // The thread writes its queue in batches, so the pipe may end inside a
    // line; only whole lines count.
    text.erase(text.find_last_of('\n') + 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A log whose destination takes nothing (a pipe nobody reads) changes nothing
// in the run, and its ending does not wait for it.
TEST(RecordedRun, ALogNobodyReadsChangesNothingAndDoesNotHoldTheEnding) {
    int pipe_ends[2];
    // The pipe holds only 4096 bytes and nobody reads it during the run, so the queue's writes
    // stall. Three rigs run: bare is the baseline, in_memory keeps the whole record, and logged
    // writes through the stalled queue.
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);  // full after a few lines
    std::error_code error;
    auto destination = open_for_appending("/dev/fd/" + std::to_string(pipe_ends[1]), error);
    ASSERT_TRUE(destination) << error.message();
    QueuedLog blocked(std::move(destination));

    RecordedRig bare(false, "firmware_version 1.4\n", 64 * 512);
    RecordedRig in_memory(true, "firmware_version 1.4\n", 64 * 512);
    RecordedRig logged(false, "firmware_version 1.4\n", 64 * 512);
    logged.record_to(&blocked);
    for (RecordedRig* rig : {&bare, &in_memory, &logged}) {
        rig->console.press('y');
        rig->console.set_keyboard(false);
    }
    EXPECT_EQ(logged.run(), 1);
    EXPECT_EQ(bare.run(), 1);
    EXPECT_EQ(logged.console.output(), bare.console.output());
    EXPECT_EQ(logged.driver->calls(), bare.driver->calls());
    EXPECT_EQ(logged.clock.now_us(), bare.clock.now_us());

    // No waiting: what the pipe did not take is counted, and what it took is
    // the record's beginning.
    const std::uint64_t lost = blocked.finish(std::chrono::milliseconds(0));
    in_memory.run();
    const std::vector<std::string>& all = in_memory.log.lines;
    const std::vector<std::string> taken = lines_waiting(pipe_ends[0]);
    EXPECT_GT(lost, 0U);
    // The lines taken must be the start of the full record. The sum is only at least the total,
    // because a line cut off at the pipe's end is dropped by lines_waiting and may not be counted
    // as lost.
    EXPECT_GE(taken.size() + lost, all.size());
    ASSERT_LE(taken.size(), all.size());
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), all.begin()));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// A destination that takes nothing until it is let go, and records what it took.
class GatedDestination final : public TextDestination {
  public:
    // Every write blocks on the condition until let_go. let_go(true) makes waiting and later
    // writes return false; let_go(false) lets them append. failure() always reports no space on
    // the device.
    bool open() override { return true; }
    bool write(std::string_view text) override {
        std::unique_lock<std::mutex> lock(mutex_);
        gate_.wait(lock, [this] { return open_ || refusing_; });
        if (refusing_) {
            return false;
        }
        taken_.append(text);
        return true;
    }
    void let_go(bool refuse) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            (refuse ? refusing_ : open_) = true;
        }
        gate_.notify_all();
    }
    std::string taken() {
        // A copy is returned under the lock, since the log's writer may be appending meanwhile.
        const std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    std::error_code failure() const override {
        return std::make_error_code(std::errc::no_space_on_device);
    }

  private:
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = false;
    bool refusing_ = false;
    std::string taken_;
};

TEST(QueuedLog, AFullQueueDropsAndCountsLinesAndKeepsTheRestInOrder) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "the destination refuses" : "the destination is slow");
        auto gated = std::make_unique<GatedDestination>();
        GatedDestination& destination = *gated;
        // The queue takes 100 bytes. With "line N" at 7 or 8 bytes, about 14 lines fit. The bound
        // 50 - 200/7 = 22 allows up to two queues' worth of lines held back, one batch blocked in
        // the destination and one waiting.
        QueuedLog log(std::move(gated), 100);
        constexpr int LINES = 50;
        for (int line = 0; line < LINES; ++line) {
            log.write_line("line " + std::to_string(line));  // 7 or 8 bytes with its line end
        }
        EXPECT_GE(log.dropped(), std::uint64_t{LINES} - 2 * 100 / 7);
        destination.let_go(refuse);
        const std::uint64_t lost = log.finish(std::chrono::seconds(60));
        std::vector<std::string> taken;
        std::istringstream in(destination.taken());
        for (std::string line; std::getline(in, line);) {
            taken.push_back(line);
        }
        // A refusing destination loses all 50 lines. A slow one loses only the dropped lines, and
        // those it takes keep rising numbers.
        if (refuse) {
            EXPECT_TRUE(taken.empty());
            EXPECT_EQ(lost, std::uint64_t{LINES});
        } else {
            EXPECT_EQ(lost, log.dropped());
            EXPECT_EQ(taken.size() + lost, std::uint64_t{LINES});
            // The lines taken, in their order.
            int last = -1;
            for (const std::string& line : taken) {
                const int number = std::stoi(line.substr(5));
                EXPECT_GT(number, last) << line;
                last = number;
            }
        }
        // After finish, a line is accepted but never reaches the destination.
        log.write_line("after the end");
        EXPECT_EQ(destination.taken().find("after"), std::string::npos);
    }
}

// The ending waits for the log to be out before its last key wait, and the
// log goes on taking lines after it.
TEST(QueuedLog, WaitWrittenSaysWhetherEveryQueuedLineIsOut) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "the destination refuses" : "the destination is slow");
        auto gated = std::make_unique<GatedDestination>();
        GatedDestination& destination = *gated;
        QueuedLog log(std::move(gated));
        log.write_line("ending completed");
        // While the gate is closed, the queued line is not out, and a zero wait says so at once.
        EXPECT_FALSE(log.wait_written(std::chrono::milliseconds(0)));
        destination.let_go(refuse);
        // The result is true only when the destination takes the line. A line queued after a wait
        // still goes out, and finish reports both lines lost when refused.
        EXPECT_EQ(log.wait_written(std::chrono::seconds(60)), !refuse);
        log.write_line("say \"Press any key\"");
        EXPECT_EQ(log.wait_written(std::chrono::seconds(60)), !refuse);
        EXPECT_EQ(destination.taken(), refuse ? "" : "ending completed\nsay \"Press any key\"\n");
        EXPECT_EQ(log.finish(std::chrono::seconds(60)), refuse ? 2U : 0U);
    }
}

}  // namespace
}  // namespace kestrune
