// A scenario's update file in the WebAssembly build: the bytes stay in
// memory, and the hook that the page's file reader calls serves them.
#include <emscripten.h>

#include <vector>

#include "tests/scenarios/update_file.hpp"

namespace kestrune::scenarios {

namespace {

EM_JS(void, serve_update_file, (const std::uint8_t* bytes, int length), {
    Module.updateFile = {
        copy(path, dest, capacity){if (length < 0 || path != 'Kestrune.fwu') return -1;
    const count = Math.min(capacity, length);
    HEAPU8.copyWithin(dest, bytes, bytes + count);
    return count;
        },
};
});

std::vector<std::uint8_t> held;

}  // namespace

std::string place_update_file(std::span<const std::uint8_t> bytes) {
    held.assign(bytes.begin(), bytes.end());
    serve_update_file(held.data(), bytes.empty() ? -1 : static_cast<int>(held.size()));
    return "Kestrune.fwu";
}

}  // namespace kestrune::scenarios
