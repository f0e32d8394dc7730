// The converter's driver operations, as the program uses them.
//
// One method per operation of the driver library. Every operation returns the
// driver's 32-bit status, 0 meaning success. The implementation is chosen per
// platform: the driver library loaded at run time on Windows, the serial port on
// Linux, and the simulated device in tests and the demo.
#pragma once

#include <cstdint>

namespace kestrune {

using LinkStatus = std::uint32_t;
using DeviceHandle = void*;

inline constexpr LinkStatus LINK_OK = 0;

// The line codes the operations take, as the driver library defines them.
// set_data_characteristics: the word length in bits, then these (PARITY_BIT_,
// since the Windows headers take PARITY_NONE and its kind as macros).
inline constexpr std::uint8_t WORD_LENGTH_8 = 8;
inline constexpr std::uint8_t STOP_BITS_ONE = 0;
inline constexpr std::uint8_t STOP_BITS_TWO = 2;
inline constexpr std::uint8_t PARITY_BIT_NONE = 0;
inline constexpr std::uint8_t PARITY_BIT_ODD = 1;
inline constexpr std::uint8_t PARITY_BIT_EVEN = 2;
inline constexpr std::uint8_t PARITY_BIT_MARK = 3;
inline constexpr std::uint8_t PARITY_BIT_SPACE = 4;
// set_flow_control's mode.
inline constexpr std::uint16_t FLOW_NONE = 0x0000;
inline constexpr std::uint16_t FLOW_RTS_CTS = 0x0100;
inline constexpr std::uint16_t FLOW_DTR_DSR = 0x0200;
inline constexpr std::uint16_t FLOW_XON_XOFF = 0x0400;
// purge's mask: the bytes waiting to be read, and those waiting to be sent.
inline constexpr std::uint32_t PURGE_RECEIVE = 1;
inline constexpr std::uint32_t PURGE_TRANSMIT = 2;

class Driver {
  public:
    virtual ~Driver() = default;

    // Ordinal 1: open the device with the given index; on status 0 the handle is valid.
    virtual LinkStatus open(std::uint32_t device_index, DeviceHandle& handle) = 0;
    // Ordinal 2.
    virtual LinkStatus close(DeviceHandle handle) = 0;
    // Ordinal 3: returns within about the read time-out with what has arrived, possibly nothing.
    virtual LinkStatus read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                            std::uint32_t& received) = 0;
    // Ordinal 4.
    virtual LinkStatus write(DeviceHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                             std::uint32_t& written) = 0;
    // Ordinal 6.
    virtual LinkStatus reset(DeviceHandle handle) = 0;
    // Ordinal 7.
    virtual LinkStatus set_baud_rate(DeviceHandle handle, std::uint32_t baud) = 0;
    // Ordinal 8.
    virtual LinkStatus set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                                std::uint8_t stop_bits, std::uint8_t parity) = 0;
    // Ordinal 9.
    virtual LinkStatus set_flow_control(DeviceHandle handle, std::uint16_t mode, std::uint8_t xon,
                                        std::uint8_t xoff) = 0;
    // Ordinal 15.
    virtual LinkStatus set_special_characters(DeviceHandle handle, std::uint8_t event_char,
                                              std::uint8_t event_enable, std::uint8_t error_char,
                                              std::uint8_t error_enable) = 0;
    // Ordinal 16.
    virtual LinkStatus purge(DeviceHandle handle, std::uint32_t mask) = 0;
    // Ordinal 17.
    virtual LinkStatus set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                                    std::uint32_t write_timeout_ms) = 0;
};

}  // namespace kestrune

namespace kestrune {
// The platform's driver, alive for the whole process.
Driver& system_driver();
}  // namespace kestrune
