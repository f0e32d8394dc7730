/*
 * Drives SimDriver, a simulated converter in front of a simulated device, through the calls the
 * host program makes, with time kept on a FakeClock so that every wait is exact and instant. Bench
 * builds a device from a text configuration, its driver and one handle. It offers the host's
 * opening sequence, plus read and write helpers that hand back only what moved. The tests check
 * handle rules, the call log, when reads return, what a wrong line setting hears, what purge and
 * close drop, planned faults, a whole update whose time adds up, and RealTime's wait on the steady
 * clock.
 */
#include "sim/sim_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sim/fake_clock.hpp"
#include "sim/real_time.hpp"
#include "tests/sim/fixtures.hpp"

namespace kestrune::sim::test {
namespace {

using ::testing::ElementsAre;

// A device, its driver on the fake clock, and the host's calls in the order
// the program makes them.
class Bench {
  public:
    // The configuration text goes through the fixtures' parsed before the device is built; an
    // empty text gives the default device.
    explicit Bench(const std::string& config = "") : device(parsed(config)) {}

    // Opens index 0, then makes the host's setting calls in order; returns the open's failure at
    // once, otherwise the first failing setting's status.
    LinkStatus open_at(std::uint32_t baud) {
        LinkStatus status = driver.open(0, handle);
        if (status != LINK_OK) {
            return status;
        }
        // Every call in the braced list is made, left to right, before the loop starts, so a
        // failed step does not stop the later ones; the loop only picks which status to report.
        for (LinkStatus step : {driver.reset(handle), driver.set_baud_rate(handle, baud),
                                driver.set_data_characteristics(handle, 8, 0, 0),
                                driver.set_flow_control(handle, 0, 0, 0),
                                driver.set_special_characters(handle, 0, 0, 0, 0),
                                driver.set_timeouts(handle, 300, 300), driver.purge(handle, 3)}) {
            // Keeps the first failure: once status is not LINK_OK, no later step can overwrite it.
            status = status != LINK_OK ? status : step;
        }
        return status;
    }
    // Returns the count the driver says it wrote; the call's status goes to status only when the
    // caller passes somewhere to put it.
    std::uint32_t write(const Bytes& bytes, LinkStatus* status = nullptr) {
        std::uint32_t written = 0;
        const LinkStatus result =
            driver.write(handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written);
        if (status != nullptr) {
            *status = result;
        }
        return written;
    }
    Bytes read(std::uint32_t wanted, LinkStatus* status = nullptr) {
        Bytes buffer(wanted);
        std::uint32_t received = 0;
        const LinkStatus result = driver.read(handle, buffer.data(), wanted, received);
        if (status != nullptr) {
            *status = result;
        }
        // Shrinks the buffer to what arrived, so an empty result means the read brought nothing,
        // whatever its status.
        buffer.resize(received);
        return buffer;
    }

    // Declared before driver on purpose: members are built in declaration order, and driver takes
    // clock and device as it is built, so moving them below it would hand it unbuilt objects.
    FakeClock clock;
    Device device;
    SimDriver driver{device, clock};
    // Null until an open fills it; open_at and both helpers always use this one handle.
    DeviceHandle handle = nullptr;
};

TEST(SimDriverHandles, OnlyIndexZeroOnceAndOnlyTheCurrentHandle) {
    Bench bench;
    DeviceHandle other = nullptr;
    EXPECT_NE(bench.driver.open(1, other), LINK_OK);
    ASSERT_EQ(bench.driver.open(0, bench.handle), LINK_OK);
    EXPECT_NE(bench.driver.open(0, other), LINK_OK);  // already in use
    // A pointer to a local variable is not a handle the driver gave out, so it is refused.
    EXPECT_NE(bench.driver.reset(&other), LINK_OK);

    const DeviceHandle first = bench.handle;
    EXPECT_EQ(bench.driver.close(first), LINK_OK);
    // Closing an already closed handle fails, and so does any setting call on it.
    EXPECT_NE(bench.driver.close(first), LINK_OK);
    EXPECT_NE(bench.driver.set_baud_rate(first, 115'200), LINK_OK);

    // A read on a closed handle fails, yet still takes its time-out.
    const std::uint64_t before = bench.clock.now_us();
    LinkStatus status = LINK_OK;
    // bench.handle still holds the closed first handle here.
    EXPECT_TRUE(bench.read(6, &status).empty());
    EXPECT_NE(status, LINK_OK);
    // The 300 ms read time-out is 300,000 us on the fake clock.
    EXPECT_EQ(bench.clock.now_us() - before, 300'000u);

    ASSERT_EQ(bench.driver.open(0, bench.handle), LINK_OK);
    // Reopening gives a new handle, and the old one stays refused.
    EXPECT_NE(bench.handle, first);
    EXPECT_NE(bench.driver.reset(first), LINK_OK);
    EXPECT_EQ(bench.driver.reset(bench.handle), LINK_OK);
}

TEST(SimDriverHandles, OpensOnlyAtItsOwnDeviceIndex) {
    // With device_index 2, only index 2 opens; each index that fails is printed with its failure.
    Bench bench("device_index 2\n");
    for (const std::uint32_t index : {0U, 1U, 3U, 15U}) {
        EXPECT_NE(bench.driver.open(index, bench.handle), LINK_OK) << index;
    }
    EXPECT_EQ(bench.driver.open(2, bench.handle), LINK_OK);
}

TEST(SimDriverRecord, CallsAndWrittenBytes) {
    Bench bench;
    ASSERT_EQ(bench.open_at(FAST), LINK_OK);
    bench.write(HANDOVER_REQUEST);
    bench.read(6);
    bench.driver.close(bench.handle);
    // The log holds each call's name with its arguments; writes and reads show only their byte
    // count, while writes() keeps the bytes themselves.
    EXPECT_THAT(
        bench.driver.calls(),
        ElementsAre("open(0)", "reset", "set_baud_rate(1500000)", "set_data_characteristics(8,0,0)",
                    "set_flow_control(0,0,0)", "set_special_characters(0,0,0,0)",
                    "set_timeouts(300,300)", "purge(3)", "write(6)", "read(6)", "close"));
    EXPECT_THAT(bench.driver.writes(), ElementsAre(HANDOVER_REQUEST));
}

TEST(SimDriverRead, ReturnsAtTheLastWantedByteOrAtTheTimeOut) {
    Bench bench{"latency_timer 0ms"};  // bytes reach the host as they arrive
    ASSERT_EQ(bench.open_at(FAST), LINK_OK);
    std::uint64_t start = bench.clock.now_us();
    EXPECT_EQ(bench.write(HANDOVER_REQUEST), 6u);
    EXPECT_EQ(bench.clock.now_us(), start);  // a write returns at once

    // Request and acknowledgement take 40 us each at 1,500,000 baud.
    EXPECT_EQ(bench.read(2), Bytes(HANDOVER_ACK.begin(), HANDOVER_ACK.begin() + 2));
    // 40 us for the request, then two of the acknowledgement's six bytes, a third of its 40 us,
    // 13.3 us, rounded up to 54.
    EXPECT_EQ(bench.clock.now_us() - start, 54u);
    EXPECT_EQ(bench.read(4), Bytes(HANDOVER_ACK.begin() + 2, HANDOVER_ACK.end()));
    // 80 us is the whole request plus the whole acknowledgement: read(4) returns as its last
    // wanted byte lands.
    EXPECT_EQ(bench.clock.now_us() - start, 80u);

    start = bench.clock.now_us();
    // Nothing more is coming, so the read waits out the whole 300 ms time-out.
    EXPECT_TRUE(bench.read(6).empty());
    EXPECT_EQ(bench.clock.now_us() - start, 300'000u);

    // Fewer bytes than wanted: what came by the time-out that was set, even
    // when the rest is on its way (the erase takes 1.5 s).
    bench.driver.close(bench.handle);
    ASSERT_EQ(bench.open_at(SLOW), LINK_OK);
    // Shortens the time-outs so that the read gives up at 50 ms, holding only the erase's first
    // answer, 0x0F.
    bench.driver.set_timeouts(bench.handle, 50, 50);
    start = bench.clock.now_us();
    bench.write(ERASE_COMMAND);
    EXPECT_EQ(bench.read(2), Bytes{0x0F});
    EXPECT_EQ(bench.clock.now_us() - start, 50'000u);
}

TEST(SimDriverLine, WrongSpeedOrFramingIsNotHeard) {
    Bench slow;
    // The device listens at FAST, so a request sent at SLOW is never heard.
    ASSERT_EQ(slow.open_at(SLOW), LINK_OK);
    slow.write(HANDOVER_REQUEST);
    EXPECT_TRUE(slow.read(6).empty());

    Bench seven_bits;
    ASSERT_EQ(seven_bits.open_at(FAST), LINK_OK);
    // With seven data bits the request goes unheard: no answer comes, and the device stays out of
    // its bootloader.
    seven_bits.driver.set_data_characteristics(seven_bits.handle, 7, 0, 0);
    seven_bits.write(HANDOVER_REQUEST);
    EXPECT_TRUE(seven_bits.read(6).empty());
    EXPECT_FALSE(seven_bits.device.in_bootloader());
}

TEST(SimDriverLine, PurgeAndCloseDropWhatWasNotRead) {
    Bench bench;
    ASSERT_EQ(bench.open_at(FAST), LINK_OK);
    bench.write(HANDOVER_REQUEST);
    // One millisecond is far past the 80 us the acknowledgement needs, so it sits unread when
    // purge drops it.
    bench.clock.advance_ms(1);
    bench.driver.purge(bench.handle, 3);
    EXPECT_TRUE(bench.read(6).empty());

    bench.driver.close(bench.handle);
    ASSERT_EQ(bench.open_at(SLOW), LINK_OK);
    bench.write(VERSION_QUERY);
    bench.clock.advance_ms(1);
    bench.driver.close(bench.handle);
    // A bare open with no purge, so the empty read afterwards shows that close itself dropped the
    // pending answer.
    ASSERT_EQ(bench.driver.open(0, bench.handle), LINK_OK);
    bench.driver.set_baud_rate(bench.handle, SLOW);
    EXPECT_TRUE(bench.read(4).empty());
}

TEST(SimDriverFaults, SettingCallsFailAsPlanned) {
    // Each fault line names a call, which of its calls fails (a count, or * for every one) and the
    // status to fail with.
    Bench bench{"fault set_baud_rate 2 fail 4\nfault purge * fail 9"};
    ASSERT_EQ(bench.driver.open(0, bench.handle), LINK_OK);
    EXPECT_EQ(bench.driver.set_baud_rate(bench.handle, FAST), LINK_OK);
    // Only the second set_baud_rate fails, with 4; the first and third succeed.
    EXPECT_EQ(bench.driver.set_baud_rate(bench.handle, SLOW), 4u);
    EXPECT_EQ(bench.driver.set_baud_rate(bench.handle, SLOW), LINK_OK);
    EXPECT_EQ(bench.driver.purge(bench.handle, 3), 9u);
    EXPECT_EQ(bench.driver.purge(bench.handle, 3), 9u);

    Bench absent{"fault open * fail 2"};
    EXPECT_EQ(absent.driver.open(0, absent.handle), 2u);
    // A failed open leaves the driver closed.
    EXPECT_FALSE(absent.driver.is_open());
}

TEST(SimDriverFaults, ReadsAndWritesMisbehaveAsPlanned) {
    struct Case {
        const char* fault;
        Bytes first_read;   // read(6) after the hand-over request
        Bytes second_read;  // the next read(6)
        // The defaults are the no-fault outcome: all six bytes written, LINK_OK, and the
        // acknowledgement read by 80 us.
        std::uint32_t written = 6;
        LinkStatus write_status = LINK_OK;
        std::uint64_t first_read_us = 80;  // from the write to the end of the first read
    };
    const Bytes ack_head(HANDOVER_ACK.begin(), HANDOVER_ACK.begin() + 2);
    const Bytes ack_tail(HANDOVER_ACK.begin() + 2, HANDOVER_ACK.end());
    // A silent or failed read costs the full 300 ms, and the next read then brings the
    // acknowledgement; garbage comes at once; a silent, short or failed write leaves both reads
    // empty, and the short or failed ones take 600,000 us, twice the 300 ms time-out.
    const Case cases[] = {
        {"", HANDOVER_ACK, {}},
        {"fault read 1 silent", {}, HANDOVER_ACK, 6, LINK_OK, 300'000},
        {"fault read 1 garbage 01 02 03", {1, 2, 3}, HANDOVER_ACK, 6, LINK_OK, 0},
        {"fault read 1 short 2", ack_head, ack_tail, 6, LINK_OK, 54},
        {"fault read 1 fail 5", {}, HANDOVER_ACK, 6, LINK_OK, 300'000},
        {"fault write 1 silent", {}, {}, 6, LINK_OK, 300'000},
        {"fault write 1 short 3", {}, {}, 3, LINK_OK, 600'000},
        {"fault write 1 fail 7", {}, {}, 0, 7, 600'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // latency_timer 0ms keeps the converter from holding bytes back, so each time is wire time
        // alone.
        Bench bench{std::string("latency_timer 0ms\n") + c.fault};
        ASSERT_EQ(bench.open_at(FAST), LINK_OK);
        const std::uint64_t start = bench.clock.now_us();
        LinkStatus status = LINK_OK;
        EXPECT_EQ(bench.write(HANDOVER_REQUEST, &status), c.written);
        EXPECT_EQ(status, c.write_status);
        EXPECT_EQ(bench.read(6), c.first_read);
        EXPECT_EQ(bench.clock.now_us() - start, c.first_read_us);
        EXPECT_EQ(bench.read(6), c.second_read);
    }
}

TEST(SimDriverFaults, DroppedConnectionFailsEverythingWithoutHanging) {
    // The second read drops the connection; the first still brings the acknowledgement.
    Bench bench{"fault read 2 drop"};
    ASSERT_EQ(bench.open_at(FAST), LINK_OK);
    bench.write(HANDOVER_REQUEST);
    EXPECT_EQ(bench.read(6), HANDOVER_ACK);

    LinkStatus status = LINK_OK;
    std::uint64_t start = bench.clock.now_us();
    EXPECT_TRUE(bench.read(6, &status).empty());
    EXPECT_NE(status, LINK_OK);
    // The read fails after its 300 ms time-out instead of hanging, and the write after its own
    // below.
    EXPECT_EQ(bench.clock.now_us() - start, 300'000u);

    start = bench.clock.now_us();
    EXPECT_EQ(bench.write(VERSION_QUERY, &status), 0u);
    EXPECT_NE(status, LINK_OK);
    EXPECT_EQ(bench.clock.now_us() - start, 300'000u);

    EXPECT_NE(bench.driver.set_baud_rate(bench.handle, SLOW), LINK_OK);
    bench.driver.close(bench.handle);
    // Once the connection is dropped, even a new open fails.
    EXPECT_NE(bench.driver.open(0, bench.handle), LINK_OK);
}

// A whole update made by hand through the driver: the flash ends up holding
// the image, and the simulated time is the wire time, the device time, the
// converter's wait and the host's pause before reopening, nothing more.
TEST(SimDriverUpdate, FlashHoldsTheImageAndTimeAddsUp) {
    // Both configurations must leave the same flash and meet the same sum of times.
    for (const char* config : {"firmware_version 0.9", "firmware_version 0.9\nzero_time yes"}) {
        SCOPED_TRACE(config);
        Bench bench{config};
        const std::uint64_t start = bench.clock.now_us();
        ASSERT_EQ(bench.open_at(FAST), LINK_OK);
        bench.write(HANDOVER_REQUEST);
        ASSERT_EQ(bench.read(6), HANDOVER_ACK);
        bench.driver.close(bench.handle);
        // The 100 ms pause before reopening is the 100,000 us added at the end.
        bench.clock.sleep_ms(100);
        // After the hand-over, the device answers at SLOW.
        ASSERT_EQ(bench.open_at(SLOW), LINK_OK);

        bench.write(VERSION_QUERY);
        ASSERT_EQ(bench.read(4), (Bytes{1, 0, 0, 9}));
        bench.write(ERASE_COMMAND);
        ASSERT_EQ(bench.read(1), Bytes{0x0F});
        Bytes finished;  // the erase takes 1.5 s, several read time-outs
        // Up to ten reads of 300 ms each, 3 s in all, cover the 1.5 s erase; the loop stops at the
        // first byte that comes.
        for (int i = 0; i < 10 && finished.empty(); ++i) {
            finished = bench.read(1);
        }
        ASSERT_EQ(finished, Bytes{0xF0});
        Bytes image;
        for (std::uint8_t seed = 1; seed <= 3; ++seed) {
            const Bytes block = make_block(seed);
            image.insert(image.end(), block.begin(), block.end());
            bench.write(block);
            // The device echoes each 512-byte block before the verdict is sent.
            ASSERT_EQ(bench.read(512), block);
            bench.write(VERDICT_GOOD);
            ASSERT_EQ(bench.read(1), ACCEPTED);
        }
        bench.driver.close(bench.handle);

        EXPECT_TRUE(std::equal(image.begin(), image.end(), bench.device.flash().begin()));
        // The byte just past the image is still erased.
        EXPECT_EQ(bench.device.flash()[image.size()], 0xFF);
        EXPECT_EQ(bench.device.blocks_written(), 3u);
        EXPECT_EQ(bench.clock.now_us() - start, bench.device.wire_time_us() +
                                                    bench.device.device_time_us() +
                                                    bench.device.converter_wait_us() + 100'000);
    }
}

TEST(RealTime, WaitsOnTheSteadyClock) {
    RealTime time;
    const std::uint64_t target = time.now_us() + 2'000;
    time.wait_until_us(target);
    EXPECT_GE(time.now_us(), target);
    // A target already past returns without waiting.
    time.wait_until_us(0);  // a time already past returns at once
}

}  // namespace
}  // namespace kestrune::sim::test
