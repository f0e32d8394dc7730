// Replacing a regular file with POSIX calls: a new file beside it, fsync,
// rename.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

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

// The new files beside a target are named ".NAME.PID-N.tmp", NAME being the
// target's name cut to this many bytes, so that the whole stays within the
// 255 bytes a name may have.
constexpr std::size_t NAME_PART_MAX = 200;
constexpr std::string_view TEMPORARY_END = ".tmp";

struct Place {
    std::string folder;  // with its slash, or empty for the current folder
    std::string name_part;
};

Place place_of(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    Place place{slash == std::string::npos ? "" : target.substr(0, slash + 1),
                slash == std::string::npos ? target : target.substr(slash + 1)};
    if (place.name_part.size() > NAME_PART_MAX) {
        std::size_t cut = NAME_PART_MAX;
        while (cut > 0 && (static_cast<unsigned char>(place.name_part[cut]) & 0xC0) == 0x80) {
            --cut;  // not inside a UTF-8 character
        }
        place.name_part.resize(cut);
    }
    return place;
}

// A name for the new file beside `target` that no other writer uses.
std::string temporary_name(const Place& place) {
    static std::atomic<unsigned> counter{0};
    return place.folder + "." + place.name_part + "." + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + std::string(TEMPORARY_END);
}

// Whether `entry` is the name of a new file beside the target: ".NAME.PID-N.tmp".
bool is_temporary_name(std::string_view entry, const Place& place) {
    const std::string start = "." + place.name_part + ".";
    if (entry.size() <= start.size() + TEMPORARY_END.size() || !entry.starts_with(start) ||
        !entry.ends_with(TEMPORARY_END)) {
        return false;
    }
    entry = entry.substr(start.size(), entry.size() - start.size() - TEMPORARY_END.size());
    const std::size_t dash = entry.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(entry.substr(0, dash)) &&
           digits(entry.substr(dash + 1));
}

// Removes the new files beside the target that a writer killed before its
// file took the name left behind. A writer holds a lock on its new file
// from its making to its renaming, so a file that can be locked is nobody's.
void clear_abandoned(const Place& place) {
    DIR* folder = ::opendir(place.folder.empty() ? "." : place.folder.c_str());
    if (folder == nullptr) {
        return;
    }
    const int folder_fd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (!is_temporary_name(entry->d_name, place)) {
            continue;
        }
        const int fd = ::openat(folder_fd, entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat held {};
        struct stat named {};
        // Still the same regular file under that name once it is locked.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            S_ISREG(held.st_mode) &&
            ::fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            ::unlinkat(folder_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(folder);
}

// Makes the new file beside the target, locked for as long as it is open.
// -1 with errno set when it cannot be made.
int make_temporary(const Place& place, std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_name(place);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        // Another write's clearing may have taken it before the lock did.
        struct stat info {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
            return fd;
        }
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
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

    const Place place = place_of(target);
    std::string temporary;
    const int fd = make_temporary(place, temporary);
    if (fd < 0) {
        error = last_error();
        return FileReplace::failed;
    }
    bool done = write_all(fd, bytes) && (!existed || ::fchmod(fd, old.st_mode & 07777) == 0) &&
                ::fsync(fd) == 0;
    std::error_code reason = done ? std::error_code() : last_error();
    // The lock stays with this copy until the file has its name.
    const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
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
    }
    if (lock_fd >= 0) {
        ::close(lock_fd);
    }
    if (!done) {
        error = reason;
        return FileReplace::failed;
    }
    clear_abandoned(place);
    return FileReplace::replaced;
}

}  // namespace kestrune
