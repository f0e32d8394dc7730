/*
 * Tests for enter_bootloader and query_versions, run against a scripted driver and a fake clock so
 * that no real port or real time is involved. The fixture builds a Link that is already open on
 * the driver, wraps it with the clock in an ExchangeState, and hands both to the calls under test.
 * Each test queues reads or failing statuses on the driver before the call. It then checks the
 * outcome, the bytes written, the close and reopen calls, and the time the clock was made to pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/bootloader.hpp"
#include "sim/fake_clock.hpp"
#include "tests/support/link_calls.hpp"
#include "tests/support/scripted_driver.hpp"

namespace kestrune {
namespace {

using testing::ScriptedDriver;

// Each write is compared with REQUEST to count requests; ACK is queued as the device's reply.
const std::vector<std::uint8_t> REQUEST = {0x5A, 0x5A, 0x63, 0x00, 0xE6, 0xDA};
const std::vector<std::uint8_t> ACK = {0x5A, 0x5A, 0x64, 0x00, 0x71, 0x43};

class BootloaderEntry : public ::testing::Test {
  protected:
    // Marks the link open on the driver's handle without an open call, so setup_calls records only
    // what enter_bootloader itself does.
    BootloaderEntry() {
        link.handle = ScriptedDriver::handle_value();
        link.open = true;
    }

    // Counts only writes equal to REQUEST; any other write is ignored.
    std::size_t requests_sent() const {
        std::size_t count = 0;
        for (const auto& written : driver.writes()) {
            count += written == REQUEST ? 1 : 0;
        }
        return count;
    }

    // Members are built in declaration order, and each one takes references to those above it, so
    // this order must stay.
    sim::FakeClock clock;
    ScriptedDriver driver{clock};
    Link link{driver};
    ExchangeState exchange{link, clock};
    HandshakeAnswer answer{};
};

TEST_F(BootloaderEntry, AcknowledgedAtOnceSendsOneRequestThenReconnectsSlowly) {
    driver.queue_read(ACK);
    EXPECT_EQ(enter_bootloader(exchange, answer), EntryOutcome::entered);
    EXPECT_EQ(requests_sent(), 1U);
    EXPECT_EQ(driver.writes().size(), 1U);
    std::vector<std::string> expected = testing::opening_calls(115'200);
    expected.insert(expected.begin(), "close");
    // After the hand-shake: close, pause, reopen at the slow speed.
    EXPECT_EQ(driver.setup_calls(), expected);
    EXPECT_EQ(clock.slept_ms(), 100U);
    EXPECT_TRUE(link.open);
}

// Nothing is queued, so every read comes back empty after 300 ms: 3 requests × 4 reads × 300 ms =
// 3600 ms, plus the 100 ms pause = 3700 ms.
TEST_F(BootloaderEntry, SilentFirmwareGetsThreeRequestsEachWaitedForASecond) {
    EXPECT_EQ(enter_bootloader(exchange, answer), EntryOutcome::entered);
    EXPECT_EQ(requests_sent(), 3U);
    // Four 300 ms reads per wait, no pause between attempts, 100 ms before reopening.
    EXPECT_EQ(driver.read_count(), 12U);
    EXPECT_EQ(clock.elapsed_ms(), 3 * 1200U + 100U);
}

// Answers that are no acknowledgement: each wait ends at the first read that
// brings data, and the next request follows at once.
TEST_F(BootloaderEntry, OtherAnswersAreNotAcknowledgements) {
    const std::vector<std::vector<std::uint8_t>> answers = {
        {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},  // garbage
        {0x5A, 0x5A, 0x64, 0x01, 0x71, 0x43},  // "ZZd" with a non-zero fourth byte
        {0x5A, 0x5A, 0x63, 0x00, 0xE6, 0xDA},  // the request echoed back
    };
    // Each reply gets fresh objects, so writes, reads and time are counted for that reply alone.
    // Each of the three replies comes back after 5 ms, giving 3 × 5 + 100 = 115 ms.
    for (const auto& reply : answers) {
        sim::FakeClock fresh_clock;
        ScriptedDriver fresh_driver{fresh_clock};
        Link fresh_link{fresh_driver, ScriptedDriver::handle_value(), true};
        ExchangeState fresh_exchange{fresh_link, fresh_clock};
        HandshakeAnswer fresh_answer{};
        for (int i = 0; i < 3; ++i) {
            fresh_driver.queue_read(reply, 5);
        }
        EXPECT_EQ(enter_bootloader(fresh_exchange, fresh_answer), EntryOutcome::entered);
        EXPECT_EQ(fresh_driver.writes().size(), 3U);
        EXPECT_EQ(fresh_driver.read_count(), 3U);
        EXPECT_EQ(fresh_clock.elapsed_ms(), 3 * 5U + 100U);
    }
}

// A reply cut short at three bytes still ends the attempts after the first request.
TEST_F(BootloaderEntry, ThreeByteAnswerCountsWhileTheFourthByteIsStillZero) {
    driver.queue_read({0x5A, 0x5A, 0x64});
    EXPECT_EQ(enter_bootloader(exchange, answer), EntryOutcome::entered);
    EXPECT_EQ(requests_sent(), 1U);
}

// A write failing with status 4 fails the entry before any close or reopen. Then an ACK followed
// by an open failing with status 2 fails it too, and the link is left closed.
TEST_F(BootloaderEntry, FailedRequestWriteOrReopeningFails) {
    driver.queue_status("write", 4);
    EXPECT_EQ(enter_bootloader(exchange, answer), EntryOutcome::failed);
    EXPECT_TRUE(driver.setup_calls().empty());

    sim::FakeClock fresh_clock;
    ScriptedDriver fresh_driver{fresh_clock};
    Link fresh_link{fresh_driver, ScriptedDriver::handle_value(), true};
    ExchangeState fresh_exchange{fresh_link, fresh_clock};
    fresh_driver.queue_read(ACK);
    fresh_driver.queue_status("open", 2);
    EXPECT_EQ(enter_bootloader(fresh_exchange, answer), EntryOutcome::failed);
    EXPECT_FALSE(fresh_link.open);
}

// Only the three bytes received are copied into report.bytes, so the fourth keeps its 7. With no
// reply queued, or with the write failing, the call returns false.
TEST_F(BootloaderEntry, VersionQueryAndItsShortAnswer) {
    VersionReport report;
    report.bytes = {7, 7, 7, 7};
    driver.queue_read({1, 2, 0xFF});
    ASSERT_TRUE(query_versions(exchange, report));
    EXPECT_EQ(driver.writes().back(), (std::vector<std::uint8_t>{0x3A, 0x90, 0xC4, 0x17}));
    EXPECT_EQ(report.bytes, (std::array<std::uint8_t, 4>{1, 2, 0xFF, 7}));

    EXPECT_FALSE(query_versions(exchange, report));  // no answer at all
    driver.queue_status("write", 4);
    EXPECT_FALSE(query_versions(exchange, report));
}

}  // namespace
}  // namespace kestrune
