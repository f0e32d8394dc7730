/*
 * Drives any Driver through each of its operations, and defines CountingDriver, a Driver that
 * succeeds at every call and counts the calls of each operation. call_operation maps one
 * DriverOperation to one call with fixed arguments. call_every_operation walks the enumeration
 * from open to close, passing one handle along so that the handle open sets reaches every later
 * call, and collects the statuses in that order. Each CountingDriver method ends in
 * count(ThisMethod{}), whose default argument names the enclosing method while compiling and so
 * picks the counter to raise.
 */
#include "tests/support/every_driver_call.hpp"

#include <type_traits>

namespace kestrune::testing {

static_assert(!std::is_abstract_v<CountingDriver>,
              "CountingDriver must count every operation of Driver under one of its own");

// handle is taken by reference so that open's result carries over to the calls after it; the
// four-byte buffer serves read, which may fill all four, and write, which sends the first three.
LinkStatus call_operation(Driver& driver, DriverOperation operation, DeviceHandle& handle) {
    std::uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    std::uint32_t moved = 0;
    switch (operation) {
        case DriverOperation::open:
            return driver.open(0, handle);
        case DriverOperation::read:
            return driver.read(handle, bytes, 4, moved);
        case DriverOperation::write:
            return driver.write(handle, bytes, 3, moved);
        case DriverOperation::reset:
            return driver.reset(handle);
        case DriverOperation::set_baud_rate:
            return driver.set_baud_rate(handle, 115'200);
        case DriverOperation::set_data_characteristics:
            return driver.set_data_characteristics(handle, WORD_LENGTH_8, STOP_BITS_ONE,
                                                   PARITY_BIT_NONE);
        case DriverOperation::set_flow_control:
            return driver.set_flow_control(handle, FLOW_NONE, 0x11, 0x13);
        case DriverOperation::set_special_characters:
            return driver.set_special_characters(handle, 0, 0, 0, 0);
        case DriverOperation::purge:
            return driver.purge(handle, PURGE_RECEIVE | PURGE_TRANSMIT);
        case DriverOperation::set_timeouts:
            return driver.set_timeouts(handle, 300, 300);
        case DriverOperation::close:
            return driver.close(handle);
        // end is listed so that -Wswitch sees every enumerator; it makes no call and falls through
        // to LINK_OK.
        case DriverOperation::end:
            break;
    }
    return LINK_OK;
}

std::array<LinkStatus, DRIVER_OPERATION_COUNT> call_every_operation(Driver& driver) {
    std::array<LinkStatus, DRIVER_OPERATION_COUNT> statuses{};
    DeviceHandle handle = nullptr;
    // Stops before end, so each operation is called exactly once.
    for (std::size_t at = 0; at < DRIVER_OPERATION_COUNT; ++at) {
        statuses[at] = call_operation(driver, static_cast<DriverOperation>(at), handle);
    }
    return statuses;
}

// Every open hands out the address of device_, so the handle is never null and is the same each
// time.
LinkStatus CountingDriver::open(std::uint32_t, DeviceHandle& handle) {
    handle = &device_;
    // ThisMethod{} takes its default argument here, so the name it sees is this method's own,
    // open.
    return count(ThisMethod{});
}

LinkStatus CountingDriver::close(DeviceHandle) {
    return count(ThisMethod{});
}

LinkStatus CountingDriver::read(DeviceHandle, std::uint8_t* buffer, std::uint32_t wanted,
                                std::uint32_t& received) {
    // Brings at most one byte, READ_BYTE, however many were wanted; wanting zero brings none and
    // leaves buffer untouched.
    received = wanted > 0 ? 1 : 0;
    if (received > 0) {
        buffer[0] = READ_BYTE;
    }
    return count(ThisMethod{});
}

LinkStatus CountingDriver::write(DeviceHandle, const std::uint8_t*, std::uint32_t size,
                                 std::uint32_t& written) {
    // Reports the whole size as written without reading the bytes.
    written = size;
    return count(ThisMethod{});
}

LinkStatus CountingDriver::reset(DeviceHandle) {
    return count(ThisMethod{});
}

LinkStatus CountingDriver::set_baud_rate(DeviceHandle, std::uint32_t) {
    return count(ThisMethod{});
}

LinkStatus CountingDriver::set_data_characteristics(DeviceHandle, std::uint8_t, std::uint8_t,
                                                    std::uint8_t) {
    return count(ThisMethod{});
}

LinkStatus CountingDriver::set_flow_control(DeviceHandle, std::uint16_t, std::uint8_t,
                                            std::uint8_t) {
    return count(ThisMethod{});
}

LinkStatus CountingDriver::set_special_characters(DeviceHandle, std::uint8_t, std::uint8_t,
                                                  std::uint8_t, std::uint8_t) {
    return count(ThisMethod{});
}

LinkStatus CountingDriver::purge(DeviceHandle, std::uint32_t) {
    return count(ThisMethod{});
}

LinkStatus CountingDriver::set_timeouts(DeviceHandle, std::uint32_t, std::uint32_t) {
    return count(ThisMethod{});
}

}  // namespace kestrune::testing
