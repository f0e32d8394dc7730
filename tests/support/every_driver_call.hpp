// Every operation of the Driver seam, so that a test can reach each one through
// a driver that wraps another (the fault sweep's, the scenarios' recorder) and
// see that none of them is passed over.
//
// The compiler keeps this list whole: a new pure method in Driver leaves
// CountingDriver abstract until it is counted under an operation of its own,
// and call_operation's switch names every operation (-Wswitch, an error here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/driver.hpp"

namespace kestrune::testing {

// In the order call_every_operation makes them: open first, close last.
enum class DriverOperation {
    open,
    read,
    write,
    reset,
    set_baud_rate,
    set_data_characteristics,
    set_flow_control,
    set_special_characters,
    purge,
    set_timeouts,
    close,
};
inline constexpr std::size_t DRIVER_OPERATION_COUNT =
    static_cast<std::size_t>(DriverOperation::close) + 1;

// The operation's method name in Driver, such as "set_baud_rate".
const char* operation_name(DriverOperation operation);

// Makes the one call, with arguments of its own; open sets handle.
LinkStatus call_operation(Driver& driver, DriverOperation operation, DeviceHandle& handle);

// Calls every operation once, in DriverOperation's order, on the handle the
// open gives; returns each call's status in that order.
std::array<LinkStatus, DRIVER_OPERATION_COUNT> call_every_operation(Driver& driver);

// Answers every call with success (a read brings READ_BYTE, a write takes
// everything) and counts the calls of each operation.
class CountingDriver final : public Driver {
  public:
    static constexpr std::uint8_t READ_BYTE = 0x5A;

    std::size_t calls(DriverOperation operation) const {
        return calls_.at(static_cast<std::size_t>(operation));
    }

    LinkStatus open(std::uint32_t device_index, DeviceHandle& handle) override;
    LinkStatus close(DeviceHandle handle) override;
    LinkStatus read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                    std::uint32_t& received) override;
    LinkStatus write(DeviceHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                     std::uint32_t& written) override;
    LinkStatus reset(DeviceHandle handle) override;
    LinkStatus set_baud_rate(DeviceHandle handle, std::uint32_t baud) override;
    LinkStatus set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                        std::uint8_t stop_bits, std::uint8_t parity) override;
    LinkStatus set_flow_control(DeviceHandle handle, std::uint16_t mode, std::uint8_t xon,
                                std::uint8_t xoff) override;
    LinkStatus set_special_characters(DeviceHandle handle, std::uint8_t event_char,
                                      std::uint8_t event_enable, std::uint8_t error_char,
                                      std::uint8_t error_enable) override;
    LinkStatus purge(DeviceHandle handle, std::uint32_t mask) override;
    LinkStatus set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                            std::uint32_t write_timeout_ms) override;

  private:
    LinkStatus count(DriverOperation operation) {
        ++calls_.at(static_cast<std::size_t>(operation));
        return LINK_OK;
    }

    std::array<std::size_t, DRIVER_OPERATION_COUNT> calls_{};
    int device_ = 0;  // its address is the handle handed out
};

}  // namespace kestrune::testing
