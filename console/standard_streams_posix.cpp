// Standard descriptors 0, 1 and 2 held open on /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "console/standard_streams.hpp"

namespace kestrune {

bool hold_standard_streams_open() {
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The wrong way round on purpose: a read from this input and a write
        // to this output fail with EBADF, as on the closed descriptor.
        const int access = standard == STDIN_FILENO ? O_WRONLY : O_RDONLY;
        const int fd = ::open("/dev/null", access | O_NOCTTY);
        if (fd < 0) {
            return false;
        }
        // The lower descriptors are open, so this is the lowest free one.
        if (fd != standard) {
            const bool moved = ::dup2(fd, standard) == standard;
            ::close(fd);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace kestrune
