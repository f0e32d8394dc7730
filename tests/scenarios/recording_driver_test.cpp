// The scenarios compare the native and the WebAssembly runs through
// RecordingDriver's lines: an operation it passed on without a line would
// drop out of that comparison without a word.
#include "tests/scenarios/recording_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sim/fake_clock.hpp"
#include "tests/support/every_driver_call.hpp"

namespace kestrune::scenarios {
namespace {

using testing::CountingDriver;
using testing::DRIVER_OPERATION_COUNT;
using testing::DriverOperation;

TEST(RecordingDriver, RecordsEveryOperationOnceUnderItsName) {
    sim::FakeClock clock;
    CountingDriver inner;
    RecordingDriver driver{inner, clock};
    testing::call_every_operation(driver);
    ASSERT_EQ(driver.lines().size(), DRIVER_OPERATION_COUNT);
    for (std::size_t at = 0; at < DRIVER_OPERATION_COUNT; ++at) {
        const auto operation = static_cast<DriverOperation>(at);
        const std::string name = testing::operation_name(operation);
        EXPECT_EQ(inner.calls(operation), 1U) << name;
        EXPECT_THAT(driver.lines()[at], ::testing::StartsWith("t=0 " + name + "("));
        // Every call but the open names the handle the open gave.
        if (operation != DriverOperation::open) {
            EXPECT_THAT(driver.lines()[at], ::testing::HasSubstr("(h1")) << name;
        }
    }
}

}  // namespace
}  // namespace kestrune::scenarios
