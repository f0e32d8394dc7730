// Reading a file in the browser: the page reads the picked or dropped file
// into memory under its name (web/page.js); this copies its first bytes.
#include <emscripten.h>

#include "image/regular_file.hpp"

namespace kestrune {

namespace {

// The number of bytes copied, or -1 when the page holds no file by that name.
EM_JS(int, page_copy_file, (const char* path, std::uint8_t* dest, std::uint32_t capacity),
      { return Module.updateFile.copy(UTF8ToString(path), dest, capacity); });

}  // namespace

FileRead read_regular_file(const char* path, std::span<std::uint8_t> dest, std::uint32_t& length,
                           std::error_code& error) {
    error.clear();
    length = 0;
    const int copied = page_copy_file(path, dest.data(), static_cast<std::uint32_t>(dest.size()));
    if (copied < 0) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return FileRead::cannot_open;
    }
    length = static_cast<std::uint32_t>(copied);
    return FileRead::read;
}

}  // namespace kestrune
