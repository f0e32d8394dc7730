// The files named by --log and --status, with POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/destination.hpp"

namespace kestrune {

namespace {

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

}  // namespace kestrune
