// The files named by --log and --status, with POSIX calls.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "record/destination.hpp"

namespace kestrune {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// A file by its identity, or a file not there yet by its folder's identity
// and its name.
struct Location {
    bool known = false;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // for a file not there yet
};

Location location_of(const std::string& path) {
    Location location;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return {true, true, info.st_dev, info.st_ino, {}};
    }
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (errno != ENOENT || ::stat(folder.c_str(), &info) != 0) {
        return location;
    }
    return {true, false, info.st_dev, info.st_ino, path.substr(slash + 1)};
}

bool same_file_as_descriptor(const Location& location, int fd) {
    struct stat info {};
    return location.exists && ::fstat(fd, &info) == 0 && info.st_dev == location.device &&
           info.st_ino == location.inode;
}

// Standard output's or standard error's descriptor when the path leads to the
// file it writes to, else -1.
int standard_descriptor_of(const std::string& path) {
    const Location location = location_of(path);
    for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
        if (same_file_as_descriptor(location, standard)) {
            return standard;
        }
    }
    return -1;
}

// Whether the regular file at `path` ends inside a line: a record cut short
// by a full disk or a killed writer.
bool ends_inside_a_line(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        ::pread(fd, &last, 1, info.st_size - 1) != 1) {
        last = '\n';
    }
    ::close(fd);
    return last != '\n';
}

bool is_fifo(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

class AppendingFile final : public TextDestination {
  public:
    // With `line_end_first`, the first text written starts with a line end.
    AppendingFile(std::string path, int fd, bool line_end_first = false)
        : path_(std::move(path)), fd_(fd), line_end_first_(line_end_first) {}
    ~AppendingFile() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    AppendingFile(const AppendingFile&) = delete;
    AppendingFile& operator=(const AppendingFile&) = delete;

    bool open() override {
        // This thread's writes to a pipe whose reader is gone fail with
        // EPIPE instead of ending the program. The signals that end the
        // program are taken by another thread, whose handler may wait for
        // this one to write out what is queued.
        sigset_t signals;
        sigemptyset(&signals);
        for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&signals, signal_number);
        }
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        while (fd_ < 0) {
            // Waits for a FIFO's reader; a regular file was opened at once.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0 && errno != EINTR) {
                failure_ = last_error();
                return false;
            }
        }
        return true;
    }

    bool write(std::string_view text) override {
        if (line_end_first_ && !text.empty()) {
            line_end_first_ = false;
            if (!write("\n")) {
                return false;
            }
        }
        while (!text.empty()) {
            const ssize_t count = ::write(fd_, text.data(), text.size());
            if (count > 0) {
                text.remove_prefix(static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                failure_ = count == 0 ? std::make_error_code(std::errc::io_error) : last_error();
                return false;
            }
        }
        return true;
    }

    std::error_code failure() const override { return failure_; }

  private:
    std::string path_;
    int fd_;
    std::error_code failure_;
    bool line_end_first_;
};

}  // namespace

DestinationKind destination_kind(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return DestinationKind::missing;
    }
    if (S_ISREG(info.st_mode)) {
        return DestinationKind::regular;
    }
    return S_ISDIR(info.st_mode) ? DestinationKind::folder : DestinationKind::other;
}

bool same_destination(const std::string& left, const std::string& right) {
    const Location one = location_of(left);
    const Location two = location_of(right);
    return one.known && two.known && one.exists == two.exists && one.device == two.device &&
           one.inode == two.inode && one.name == two.name;
}

bool is_standard_output_or_error(const std::string& path) {
    return standard_descriptor_of(path) >= 0;
}

std::error_code check_writable(const std::string& path) {
    const DestinationKind kind = destination_kind(path);
    if (kind == DestinationKind::folder) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    if (kind == DestinationKind::missing || is_fifo(path)) {
        return ::access(path.c_str(), W_OK) == 0 ? std::error_code() : last_error();
    }
    // A file or a device, opened as the log opens it: a terminal that is not
    // there (/dev/tty without one) or a socket fails here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    ::close(fd);
    return {};
}

std::unique_ptr<TextDestination> open_for_appending(const std::string& path,
                                                    std::error_code& error) {
    error.clear();
    // Standard output's or error's own file ("--log /dev/stdout > out.txt")
    // is written through their descriptor: a file opened anew would keep a
    // place of its own in it, and the transcript would overwrite the log.
    if (const int standard = standard_descriptor_of(path); standard >= 0) {
        const int fd = ::fcntl(standard, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            error = last_error();
            return nullptr;
        }
        return std::make_unique<AppendingFile>(path, fd);
    }
    // Without O_NONBLOCK opening a FIFO waits for a reader; with it the
    // opening fails at once (ENXIO), and the queue's thread waits instead.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                    0666);
    if (fd < 0) {
        const std::error_code reason = last_error();
        if (reason.value() != ENXIO || !is_fifo(path)) {
            error = reason;
            return nullptr;
        }
    }
    // From here on a write may wait: it happens in the queue's thread.
    if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = last_error();
        ::close(fd);
        return nullptr;
    }
    // A run's record starts on a line of its own.
    const bool line_end_first =
        destination_kind(path) == DestinationKind::regular && ends_inside_a_line(path);
    return std::make_unique<AppendingFile>(path, fd, line_end_first);
}

}  // namespace kestrune
