// Reading a regular file with POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/regular_file.hpp"

namespace kestrune {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

FileRead read_regular_file(const char* path, std::span<std::uint8_t> dest, std::uint32_t& length,
                           std::error_code& error) {
    length = 0;
    error.clear();
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; a regular file ignores the flag.
    const Descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        error = last_error();
        return FileRead::cannot_open;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        error = last_error();
        return FileRead::cannot_open;
    }
    if (!S_ISREG(status.st_mode)) {
        return FileRead::not_regular;
    }
    // A regular file's read returns all that is there; repeat only after a
    // signal or should the system hand out less.
    while (length < dest.size()) {
        const ssize_t count = ::read(file.get(), dest.data() + length, dest.size() - length);
        if (count > 0) {
            length += static_cast<std::uint32_t>(count);  // never more than asked
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            error = last_error();
            return FileRead::read_failed;
        }
    }
    return FileRead::read;
}

}  // namespace kestrune
