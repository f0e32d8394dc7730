// Every operation of the Driver seam, so that a test can reach each one through
// a driver that wraps another (the fault sweep's, the scenarios' recorder, the
// log's) and see that none of them is passed over.
//
// The compiler keeps this list whole:
// - a new pure method in Driver leaves CountingDriver abstract until it has
//   the method too;
// - each of CountingDriver's methods counts its calls under the operation
//   named after the method itself (ThisMethod), found while compiling, so a
//   method with no operation of its own name does not build, and none can
//   count under another's;
// - operation_name's and call_operation's switches name every operation
//   (-Wswitch, an error here);
// - DriverOperation ends in `end`, which every loop runs to, and a
//   static_assert keeps close the last operation before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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
    // Not an operation: the number of those above.
    end,
};
inline constexpr std::size_t DRIVER_OPERATION_COUNT =
    static_cast<std::size_t>(DriverOperation::end);
static_assert(static_cast<std::size_t>(DriverOperation::close) + 1 == DRIVER_OPERATION_COUNT,
              "close stays the last driver operation: put a new one before it");

// The operation's method name in Driver, such as "set_baud_rate".
constexpr const char* operation_name(DriverOperation operation) {
    switch (operation) {
        case DriverOperation::open:
            return "open";
        case DriverOperation::read:
            return "read";
        case DriverOperation::write:
            return "write";
        case DriverOperation::reset:
            return "reset";
        case DriverOperation::set_baud_rate:
            return "set_baud_rate";
        case DriverOperation::set_data_characteristics:
            return "set_data_characteristics";
        case DriverOperation::set_flow_control:
            return "set_flow_control";
        case DriverOperation::set_special_characters:
            return "set_special_characters";
        case DriverOperation::purge:
            return "purge";
        case DriverOperation::set_timeouts:
            return "set_timeouts";
        case DriverOperation::close:
            return "close";
        case DriverOperation::end:
            break;
    }
    return "";
}

// Never defined: a method of CountingDriver whose name is no operation's makes
// the compiler stop here, naming it.
void no_driver_operation_is_named_after_this_method();

// The operation whose name is `method`, while compiling.
consteval DriverOperation operation_named(std::string_view method) {
    for (std::size_t at = 0; at < DRIVER_OPERATION_COUNT; ++at) {
        const auto operation = static_cast<DriverOperation>(at);
        if (method == operation_name(operation)) {
            return operation;
        }
    }
    no_driver_operation_is_named_after_this_method();
    return DriverOperation::end;
}

// Makes the one call, with arguments of its own; open sets handle.
LinkStatus call_operation(Driver& driver, DriverOperation operation, DeviceHandle& handle);

// Calls every operation once, in DriverOperation's order, on the handle the
// open gives; returns each call's status in that order.
std::array<LinkStatus, DRIVER_OPERATION_COUNT> call_every_operation(Driver& driver);

// Answers every call with success (a read brings READ_BYTE, a write takes
// everything) and counts the calls of each operation.
class CountingDriver final : public Driver {
  private:
    // The operation of the method that makes it, by the method's own name
    // (__builtin_FUNCTION, evaluated where the default argument is used).
    class ThisMethod {
      public:
        consteval explicit ThisMethod(std::string_view method = __builtin_FUNCTION())
            : operation_(operation_named(method)) {}
        DriverOperation operation() const { return operation_; }

      private:
        DriverOperation operation_;
    };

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
    // Every method counts its call through this: `return count(ThisMethod{});`.
    LinkStatus count(ThisMethod method) {
        ++calls_.at(static_cast<std::size_t>(method.operation()));
        return LINK_OK;
    }

    std::array<std::size_t, DRIVER_OPERATION_COUNT> calls_{};
    int device_ = 0;  // its address is the handle handed out
};

}  // namespace kestrune::testing
