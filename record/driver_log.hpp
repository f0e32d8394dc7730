// The diagnostic record of a run (--log) and the link's figures for the
// status file (--status), taken by a driver that wraps the real one
// (record/call_log.hpp), and the queue that writes the record to its file.
//
// Nothing here is used without those options: the program then talks to the
// real driver directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "record/call_log.hpp"
#include "record/destination.hpp"

namespace kestrune {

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

// The steady clock of the standard library, for the real program.
std::uint64_t steady_microseconds();

}  // namespace kestrune
