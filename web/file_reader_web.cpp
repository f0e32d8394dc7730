// The update file in the browser: the page reads the picked or dropped file
// into memory under its name (web/page.js); this copies its first bytes.
#include <emscripten.h>

#include "image/file_reader.hpp"

namespace kestrune {

namespace {

// The number of bytes copied, or -1 when the page holds no file by that name.
EM_JS(int, page_copy_file, (const char* path, std::uint8_t* dest, std::uint32_t capacity),
      { return Module.updateFile.copy(UTF8ToString(path), dest, capacity); });

}  // namespace

bool read_file_prefix(const char* path, std::uint8_t* dest, std::uint32_t capacity,
                      std::uint32_t& length) {
    length = 0;
    const int copied = page_copy_file(path, dest, capacity);
    if (copied < 0) {
        return false;
    }
    length = static_cast<std::uint32_t>(copied);
    return true;
}

}  // namespace kestrune
