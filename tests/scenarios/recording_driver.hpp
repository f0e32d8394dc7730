// A driver that hands every call on to another and writes down each one with
// its arguments, its status, what it returned and when it was made, one line
// a call, in a text that is the same on every platform the program builds
// for: handles by the order in which they were opened (h1, h2 ...), bytes in
// hexadecimal (a digest beside the length once there are many).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/driver.hpp"
#include "sim/sim_time.hpp"

namespace kestrune::scenarios {

// FNV-1a, 64 bits: the digest of the bytes of a long read or write, and of the flash.
std::uint64_t bytes_digest(std::span<const std::uint8_t> bytes);

// "0A 0B 0C", or "512 bytes fnv 0123456789abcdef" past SHOWN_BYTES.
std::string bytes_text(std::span<const std::uint8_t> bytes);
inline constexpr std::size_t SHOWN_BYTES = 16;

class RecordingDriver final : public Driver {
  public:
    RecordingDriver(Driver& inner, sim::SimTime& time) : inner_(inner), time_(time) {}

    // "t=300000 read(h1,6) -> 0 got 6: 06 14 ..." and so on, in call order.
    const std::vector<std::string>& lines() const { return lines_; }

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
    // "h2" for the second handle opened, "null", or "h?" for one never handed out.
    std::string handle_name(DeviceHandle handle) const;
    // Records "t=START NAME(HANDLE,ARGUMENTS) -> STATUS" and returns the status.
    LinkStatus setting(std::uint64_t start_us, const std::string& name, DeviceHandle handle,
                       std::initializer_list<unsigned> arguments, LinkStatus status);
    void record(std::uint64_t start_us, std::string line);

    Driver& inner_;
    sim::SimTime& time_;
    std::vector<DeviceHandle> handles_;
    std::vector<std::string> lines_;
};

}  // namespace kestrune::scenarios
