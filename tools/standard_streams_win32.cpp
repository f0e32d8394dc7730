// Standard streams on Windows: binary mode, so that no byte 0x0A gains a
// 0x0D and no 0x1A ends the input. A closed pipe already fails as a write.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "tools/standard_streams.hpp"

namespace kestrune::pack {

void prepare_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace kestrune::pack
