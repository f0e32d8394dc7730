// The sweep takes its fault points from FaultyDriver's record of a clean run.
// An operation that FaultyDriver passed on without recording it, or without
// applying the fault planned for it, would be left out of the sweep without a
// word; these tests reach every operation of the Driver seam through it.
#include "tests/sweep/faulty_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/fake_clock.hpp"
#include "tests/support/every_driver_call.hpp"

namespace kestrune::testing {
namespace {

DriverOperation operation_at(std::size_t at) {
    return static_cast<DriverOperation>(at);
}

TEST(FaultSweepChecks, TheTestHelperCallsEveryDriverOperationOnce) {
    CountingDriver counting;
    call_every_operation(counting);
    for (std::size_t at = 0; at < DRIVER_OPERATION_COUNT; ++at) {
        EXPECT_EQ(counting.calls(operation_at(at)), 1U) << operation_name(operation_at(at));
    }
}

TEST(FaultSweepChecks, EveryDriverOperationIsRecordedAndPassedOn) {
    sim::FakeClock clock;
    CountingDriver inner;
    FaultyDriver driver{inner, clock, {}};
    const auto statuses = call_every_operation(driver);
    ASSERT_EQ(driver.calls().size(), DRIVER_OPERATION_COUNT);
    for (std::size_t at = 0; at < DRIVER_OPERATION_COUNT; ++at) {
        const char* name = operation_name(operation_at(at));
        EXPECT_EQ(statuses[at], LINK_OK) << name;
        EXPECT_EQ(inner.calls(operation_at(at)), 1U) << name;
        EXPECT_THAT(driver.calls()[at].name, ::testing::StartsWith(name));
    }
}

// A failure planned at any call makes that call fail and no other; the
// failed call does not reach the device, but for a close, which lets the
// handle go even when it fails.
TEST(FaultSweepChecks, EveryDriverOperationIsAFaultPoint) {
    for (std::size_t faulted = 0; faulted < DRIVER_OPERATION_COUNT; ++faulted) {
        const DriverOperation operation = operation_at(faulted);
        SCOPED_TRACE(operation_name(operation));
        sim::FakeClock clock;
        CountingDriver inner;
        FaultyDriver driver{inner, clock, {{Injection::fail_once, faulted}}};
        const auto statuses = call_every_operation(driver);
        for (std::size_t at = 0; at < DRIVER_OPERATION_COUNT; ++at) {
            EXPECT_EQ(statuses[at], at == faulted ? FaultyDriver::FAILED : LINK_OK)
                << "call " << at << " " << operation_name(operation_at(at));
        }
        EXPECT_EQ(inner.calls(operation), operation == DriverOperation::close ? 1U : 0U);
        EXPECT_EQ(driver.calls().size(), DRIVER_OPERATION_COUNT);
    }
}

}  // namespace
}  // namespace kestrune::testing
