// Replacing a regular file with POSIX calls: a new file beside it, fsync,
// rename.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "image/replace_file.hpp"

namespace kestrune {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The file a path leads to, through symbolic links; empty with errno set
// when there is none.
std::string resolved_path(const char* path) {
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path, nullptr), &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// A name for the new file beside `target` that no other writer uses.
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder + "." + name + "." + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + ".tmp";
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            return false;
        } else if (count == 0) {
            errno = EIO;
            return false;
        }
    }
    return true;
}

}  // namespace

FileReplace replace_regular_file(const char* path, std::span<const std::uint8_t> bytes,
                                 std::error_code& error) {
    error.clear();
    std::string target = path;
    struct stat old {};
    const bool existed = ::stat(path, &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) {
        return FileReplace::not_regular;
    }
    if (!existed && errno != ENOENT) {
        error = last_error();
        return FileReplace::failed;
    }
    struct stat link {};
    if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        target = resolved_path(path);
        if (target.empty()) {  // a link that leads nowhere
            error = last_error();
            return FileReplace::failed;
        }
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporary_name(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error = last_error();
        return FileReplace::failed;
    }
    bool done = write_all(fd, bytes) && (!existed || ::fchmod(fd, old.st_mode & 07777) == 0) &&
                ::fsync(fd) == 0;
    std::error_code reason = done ? std::error_code() : last_error();
    if (::close(fd) != 0 && done) {
        done = false;
        reason = last_error();
    }
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0) {
        done = false;
        reason = last_error();
    }
    if (!done) {
        ::unlink(temporary.c_str());
        error = reason;
        return FileReplace::failed;
    }
    return FileReplace::replaced;
}

}  // namespace kestrune
