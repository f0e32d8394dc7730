/*
 * Puts log lines in a bounded queue in memory and writes them out on a thread of their own, so the
 * caller never waits on the destination. Shared holds the queue, its counts and flags under one
 * mutex, and the thread keeps its own shared_ptr to it, so a detached thread still has it.
 * write_line appends under the lock and wakes the thread. write_out takes the whole queue as one
 * batch, writes it unlocked, and counts its lines as dropped if the write fails. finish waits for
 * the queue to empty, stops the thread and reports every line not written.
 */
#include "record/driver_log.hpp"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "json/json_string.hpp"

namespace kestrune {

struct QueuedLog::Shared {
    explicit Shared(std::unique_ptr<TextDestination> to, std::size_t limit)
        : destination(std::move(to)), limit_bytes(limit) {}

    std::unique_ptr<TextDestination> destination;
    const std::size_t limit_bytes;
    std::mutex mutex;
    std::condition_variable changed;
    std::string queued;  // whole lines, each with its line end
    std::uint64_t queued_lines = 0;
    std::uint64_t writing_lines = 0;  // taken by the thread, not yet written
    std::uint64_t dropped = 0;
    bool refused = false;        // the destination failed: nothing more reaches it
    bool in_destination = true;  // the thread is in open() or write(), which may wait
    bool stopping = false;
    bool ended = false;  // the thread has returned
    // queued_lines + writing_lines, for a reader that may not lock.
    std::atomic<std::uint64_t> unwritten{0};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    // After every change of the two counts, under the lock.
    void count_unwritten() { unwritten.store(queued_lines + writing_lines); }
};

QueuedLog::QueuedLog(std::unique_ptr<TextDestination> destination, std::size_t limit_bytes)
    : shared_(std::make_shared<Shared>(std::move(destination), limit_bytes)) {
    try {
        // The lambda copies shared_, so Shared outlives this object when finish detaches a thread
        // still in the destination.
        writer_ = std::thread([shared = shared_] { write_out(*shared); });
    } catch (const std::system_error&) {
        // No thread: nothing is written, and every line counts as lost.
        shared_->refused = true;
        shared_->in_destination = false;
        shared_->ended = true;
    }
}

QueuedLog::~QueuedLog() {
    if (!finished_) {
        finish(std::chrono::milliseconds(0));
    }
}

void QueuedLog::write_line(std::string_view line) {
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        // A line takes its length plus one for its line end. With a limit of 10 and 6 bytes
        // queued, a 3-byte line needs 10 and fits, but a 4-byte line needs 11 and is dropped.
        if (shared_->refused || shared_->stopping ||
            shared_->queued.size() + line.size() + 1 > shared_->limit_bytes) {
            ++shared_->dropped;
            return;
        }
        shared_->queued.append(line);
        shared_->queued += '\n';
        ++shared_->queued_lines;
        shared_->count_unwritten();
    }
    // Notified after the lock is released, so the woken thread does not block again at once on the
    // mutex.
    shared_->changed.notify_all();
}

std::uint64_t QueuedLog::dropped() const {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->dropped;
}

std::error_code QueuedLog::failure() const {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    // Once refused, the thread leaves the destination alone.
    return shared_->refused ? shared_->destination->failure() : std::error_code();
}

bool QueuedLog::all_written() const noexcept {
    return shared_->unwritten.load() == 0;
}

bool QueuedLog::wait_written(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const auto written = [this] {
        return shared_->queued_lines == 0 && shared_->writing_lines == 0;
    };
    shared_->changed.wait_for(lock, wait,
                              [&] { return shared_->refused || shared_->ended || written(); });
    return !shared_->refused && written();
}

std::uint64_t QueuedLog::finish(std::chrono::milliseconds wait) {
    std::uint64_t lost = 0;
    bool waiting = false;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        // Also ends early when refused or ended, since no more lines will be written then and
        // waiting out the full time gains nothing.
        shared_->changed.wait_for(lock, wait, [this] {
            return shared_->ended || shared_->refused ||
                   (shared_->queued_lines == 0 && shared_->writing_lines == 0);
        });
        // Read before stopping is set, so lines in a batch still being written count as lost, even
        // if that write later succeeds.
        lost = shared_->dropped + shared_->queued_lines + shared_->writing_lines;
        shared_->stopping = true;
        waiting = shared_->in_destination;
    }
    shared_->changed.notify_all();
    finished_ = true;
    if (writer_.joinable()) {
        // A thread that is not waiting on the destination ends at once.
        if (waiting) {
            writer_.detach();
        } else {
            writer_.join();
        }
    }
    return lost;
}

void QueuedLog::write_out(Shared& shared) {
    // open() runs without the lock because it may wait. in_destination starts true, so a finish
    // before open() returns detaches the thread rather than joining it.
    const bool opened = shared.destination->open();
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.in_destination = false;
    shared.refused = !opened;
    while (!shared.refused && !shared.stopping) {
        if (shared.queued_lines == 0) {
            shared.changed.wait(lock);
            continue;
        }
        std::string batch;
        // The swap leaves queued empty, so write_line keeps appending while the batch is written,
        // and the limit counts only the new lines.
        batch.swap(shared.queued);
        shared.writing_lines = shared.queued_lines;
        shared.queued_lines = 0;
        shared.in_destination = true;
        lock.unlock();
        const bool written = shared.destination->write(batch);
        lock.lock();
        shared.in_destination = false;
        if (!written) {
            shared.refused = true;
            shared.dropped += shared.writing_lines;
        }
        shared.writing_lines = 0;
        shared.count_unwritten();
        shared.changed.notify_all();
    }
    // Lines queued during or after the failed write are counted as dropped here, because nothing
    // reaches the destination any more.
    if (shared.refused) {
        shared.dropped += shared.queued_lines;
        shared.queued_lines = 0;
        shared.queued.clear();
        shared.count_unwritten();
    }
    shared.ended = true;
    shared.changed.notify_all();
}

std::uint64_t steady_microseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace kestrune
