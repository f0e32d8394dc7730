// Standard streams on POSIX systems: bytes already; a closed pipe must give
// EPIPE rather than SIGPIPE.
#include <csignal>

#include "tools/standard_streams.hpp"

namespace kestrune::pack {

void prepare_standard_streams() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kestrune::pack
