// The diagnostic record of a run (--log) and the link's figures for the
// status file (--status), taken by a driver that wraps the real one.
//
// Nothing here is used without those options: the program then talks to the
// real driver directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "console/console.hpp"
#include "link/driver.hpp"
#include "record/destination.hpp"

namespace kestrune {

// Where the record's lines go, one at a time, without line end.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write_line(std::string_view line) = 0;
};

// Lines for a destination that may be slow or stop taking them (a FIFO whose
// reader pauses, a full disk), so that the run never waits for it: write_line
// only puts the line in a queue in memory, and a thread of the log's own
// writes the queue out, each batch handed to the system at once, so that the
// record holds what was written up to a crash or a signal. When the queue
// holds `limit_bytes`, further lines are dropped and counted.
class QueuedLog final : public LogSink {
  public:
    // A whole update of the largest image logs about 3 MB against the
    // simulated device, more when the answers come in many USB packets.
    static constexpr std::size_t QUEUE_LIMIT_BYTES = 16 * 1024 * 1024;

    explicit QueuedLog(std::unique_ptr<TextDestination> destination,
                       std::size_t limit_bytes = QUEUE_LIMIT_BYTES);
    ~QueuedLog() override;
    QueuedLog(const QueuedLog&) = delete;
    QueuedLog& operator=(const QueuedLog&) = delete;

    // Never waits for the destination.
    void write_line(std::string_view line) override;
    // The lines dropped so far because the queue was full or the destination
    // refused them.
    std::uint64_t dropped() const;
    // Waits at most `wait` for the thread to write out every line queued so
    // far, and goes on taking lines; true when it has.
    bool wait_written(std::chrono::milliseconds wait);
    // Why the destination refused the lines, once it has.
    std::error_code failure() const;
    // Whether no line waits to be written: all are out, or dropped. Safe in
    // a signal handler, where the program's last wait asks it.
    bool all_written() const noexcept;
    // Waits at most `wait` for the thread to write out the queue, then stops
    // it and returns the lines lost: dropped, still queued, or in a write
    // that had not ended. A thread still waiting on the destination is left
    // to end with the process. Later lines are dropped.
    std::uint64_t finish(std::chrono::milliseconds wait);

  private:
    struct Shared;
    static void write_out(Shared& shared);

    std::shared_ptr<Shared> shared_;
    std::thread writer_;
    bool finished_ = false;
};

// Microseconds from any fixed point; only differences are used.
using MicrosecondClock = std::function<std::uint64_t()>;

// The steady clock of the standard library, for the real program.
std::uint64_t steady_microseconds();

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
// run says (its phases and its ending) and the keys it reads.
class LoggingConsole final : public Console {
  public:
    LoggingConsole(Console& inner, LoggingDriver& log) : inner_(inner), log_(log) {}

    void write_text(std::string_view text) override;
    char read_key() override;
    bool key_waiting() override { return inner_.key_waiting(); }
    void cursor_to_line_start() override { inner_.cursor_to_line_start(); }
    bool has_keyboard() const override { return inner_.has_keyboard(); }

  private:
    Console& inner_;
    LoggingDriver& log_;
};

// A handle as the record shows it.
std::string handle_text(DeviceHandle handle);

}  // namespace kestrune
