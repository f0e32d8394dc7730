#include "record/driver_log.hpp"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "json/json_string.hpp"

namespace kestrune {

namespace {

std::string numbers(std::initializer_list<std::uint64_t> values) {
    std::string text;
    for (const std::uint64_t value : values) {
        text += (text.empty() ? "" : ", ") + std::to_string(value);
    }
    return text;
}

std::string with_handle(DeviceHandle handle, std::initializer_list<std::uint64_t> values) {
    const std::string rest = numbers(values);
    return handle_text(handle) + (rest.empty() ? "" : ", " + rest);
}

}  // namespace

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
        shared_->changed.wait_for(lock, wait, [this] {
            return shared_->ended || shared_->refused ||
                   (shared_->queued_lines == 0 && shared_->writing_lines == 0);
        });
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

void LoggingConsole::write_text(std::string_view text) {
    inner_.write_text(text);
    log_.note("say " + json_string(text));
}

char LoggingConsole::read_key() {
    const char key = inner_.read_key();
    log_.note("key " + json_string(std::string_view(&key, 1)));
    return key;
}

std::string handle_text(DeviceHandle handle) {
    char text[24];
    std::snprintf(text, sizeof text, "%#" PRIxPTR, reinterpret_cast<std::uintptr_t>(handle));
    return text;
}

LoggingDriver::LoggingDriver(Driver& inner, LogSink* log, MicrosecondClock now_us)
    : inner_(inner), log_(log), now_us_(std::move(now_us)) {}

std::string LoggingDriver::elapsed_text(std::uint64_t at_us) {
    if (!started_) {
        started_ = true;
        start_us_ = at_us;
    }
    const std::uint64_t since = at_us - start_us_;
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64 " ms ", since / 1000, since % 1000);
    return text;
}

void LoggingDriver::note(std::string_view text) {
    if (log_ != nullptr) {
        log_->write_line(elapsed_text(now_us_()) + std::string(text));
    }
}

template <typename Call>
LinkStatus LoggingDriver::recorded(const char* name, const std::string& arguments, Call call,
                                   const std::uint32_t* moved) {
    if (log_ == nullptr) {
        return call();
    }
    const std::uint64_t start = now_us_();
    const LinkStatus status = call();
    const std::uint64_t took = now_us_() - start;
    std::string line =
        elapsed_text(start) + name + "(" + arguments + ") -> " + std::to_string(status);
    if (moved != nullptr) {
        line += ", moved " + std::to_string(*moved);
    }
    line += " in " + std::to_string(took) + " us";
    log_->write_line(line);
    return status;
}

LinkStatus LoggingDriver::open(std::uint32_t device_index, DeviceHandle& handle) {
    if (before_first_open_) {
        const auto note_once = std::move(before_first_open_);
        before_first_open_ = nullptr;
        note_once();
    }
    const LinkStatus status = recorded("open", numbers({device_index}),
                                       [&] { return inner_.open(device_index, handle); });
    if (status == LINK_OK) {
        note("opened handle " + handle_text(handle));
    }
    return status;
}

LinkStatus LoggingDriver::close(DeviceHandle handle) {
    return recorded("close", handle_text(handle), [&] { return inner_.close(handle); });
}

LinkStatus LoggingDriver::read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                               std::uint32_t& received) {
    const LinkStatus status = recorded(
        "read", with_handle(handle, {wanted}),
        [&] { return inner_.read(handle, buffer, wanted, received); }, &received);
    bytes_read_ += received;
    return status;
}

LinkStatus LoggingDriver::write(DeviceHandle handle, const std::uint8_t* buffer,
                                std::uint32_t count, std::uint32_t& written) {
    const LinkStatus status = recorded(
        "write", with_handle(handle, {count}),
        [&] { return inner_.write(handle, buffer, count, written); }, &written);
    bytes_written_ += written;
    return status;
}

LinkStatus LoggingDriver::reset(DeviceHandle handle) {
    return recorded("reset", handle_text(handle), [&] { return inner_.reset(handle); });
}

LinkStatus LoggingDriver::set_baud_rate(DeviceHandle handle, std::uint32_t baud) {
    return recorded("set_baud_rate", with_handle(handle, {baud}),
                    [&] { return inner_.set_baud_rate(handle, baud); });
}

LinkStatus LoggingDriver::set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                                   std::uint8_t stop_bits, std::uint8_t parity) {
    return recorded(
        "set_data_characteristics", with_handle(handle, {word_length, stop_bits, parity}),
        [&] { return inner_.set_data_characteristics(handle, word_length, stop_bits, parity); });
}

LinkStatus LoggingDriver::set_flow_control(DeviceHandle handle, std::uint16_t mode,
                                           std::uint8_t xon, std::uint8_t xoff) {
    return recorded("set_flow_control", with_handle(handle, {mode, xon, xoff}),
                    [&] { return inner_.set_flow_control(handle, mode, xon, xoff); });
}

LinkStatus LoggingDriver::set_special_characters(DeviceHandle handle, std::uint8_t event_char,
                                                 std::uint8_t event_enable, std::uint8_t error_char,
                                                 std::uint8_t error_enable) {
    return recorded("set_special_characters",
                    with_handle(handle, {event_char, event_enable, error_char, error_enable}), [&] {
                        return inner_.set_special_characters(handle, event_char, event_enable,
                                                             error_char, error_enable);
                    });
}

LinkStatus LoggingDriver::purge(DeviceHandle handle, std::uint32_t mask) {
    return recorded("purge", with_handle(handle, {mask}),
                    [&] { return inner_.purge(handle, mask); });
}

LinkStatus LoggingDriver::set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                                       std::uint32_t write_timeout_ms) {
    return recorded("set_timeouts", with_handle(handle, {read_timeout_ms, write_timeout_ms}),
                    [&] { return inner_.set_timeouts(handle, read_timeout_ms, write_timeout_ms); });
}

}  // namespace kestrune
