// The diagnostic record of a run, line by line: the driver's calls with their
// times and results, and the run's own notes. The console program writes it
// with --log; the web page puts the same lines in its record for support.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/run.hpp"
#include "console/console.hpp"
#include "image/update_image.hpp"
#include "link/driver.hpp"
#include "record/status_record.hpp"

namespace kestrune {

// Where the record's lines go, one at a time, without line end.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write_line(std::string_view line) = 0;
};

// Microseconds from any fixed point; only differences are used.
using MicrosecondClock = std::function<std::uint64_t()>;

// Passes every call on to `inner` unchanged and, with a sink, records it:
// the time since the first record, the call with its arguments (never the
// data bytes), its status, the bytes moved and how long it took. Counts the
// bytes moved.
class LoggingDriver final : public Driver {
  public:
    LoggingDriver(Driver& inner, LogSink* log, MicrosecondClock now_us);

    // Runs once, just before the first open is passed on: the run has checked
    // its file by then and is about to reach for the device.
    void before_first_open(std::function<void()> note) { before_first_open_ = std::move(note); }
    // A line of the run's own (a phase, the ending) in the record, with its time.
    void note(std::string_view text);

    std::uint64_t bytes_written() const { return bytes_written_; }
    std::uint64_t bytes_read() const { return bytes_read_; }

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
    // Times the call, then records "NAME(ARGUMENTS) -> STATUS[, RESULT] in N us".
    template <typename Call>
    LinkStatus recorded(const char* name, const std::string& arguments, Call call,
                        const std::uint32_t* moved = nullptr);
    void write_call(const char* name, const std::string& arguments, LinkStatus status,
                    const std::uint32_t* moved, std::uint64_t start_us, std::uint64_t took_us);
    std::string elapsed_text(std::uint64_t at_us);

    Driver& inner_;
    LogSink* log_;
    MicrosecondClock now_us_;
    std::function<void()> before_first_open_;
    bool started_ = false;
    std::uint64_t start_us_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t bytes_read_ = 0;
};

// Passes everything on to `inner` and records in the driver's log what the
// run says (its phases and its ending) and the keys it reads. Discarded keys
// leave no line: the record's keys are those the run reads.
class LoggingConsole final : public PassingConsole {
  public:
    LoggingConsole(Console& inner, LoggingDriver& log) : PassingConsole(inner), log_(log) {}

    void write_text(std::string_view text) override;
    char read_key() override;

  private:
    LoggingDriver& log_;
};

// A time in the record, with the blank after it: "12.345 ms ".
std::string log_time_text(std::uint64_t since_us);

// A handle as the record shows it.
std::string handle_text(DeviceHandle handle);

// The record's notes of the run's start (at the time given, as
// "2026-01-31T12:00:00Z"), its update file, its port and its ending.
std::string start_note(std::string_view utc_time, std::string_view version);
std::string file_note(const UpdateImage& image, std::string_view file_name);
std::string port_note(std::string_view port);
std::string ending_note(std::optional<Ending> ending, std::uint32_t duration_ms, int exit_code);

// The run's figures, as the driver counted them, for its status record; and
// the record's last two notes, its port ("none" when empty) and its ending.
LinkFigures note_ending(LoggingDriver& driver, const RunState& state, int exit_code,
                        std::uint32_t duration_ms, std::string port);

}  // namespace kestrune
