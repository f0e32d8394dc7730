// Writing files whole, apart from the rest of kestrune_pack: the web page
// links that library and writes no file.
#include <cerrno>
#include <cstdio>

#include "image/replace_file.hpp"
#include "tools/pack.hpp"

namespace kestrune::pack {

bool write_file_bytes(const std::string& path, std::span<const std::uint8_t> bytes,
                      std::error_code& error) {
    switch (replace_regular_file(path.c_str(), bytes, error)) {
        case FileReplace::replaced:
            return true;
        case FileReplace::failed:
            return false;
        case FileReplace::not_regular:
            break;
    }
    // A device or a FIFO (/dev/null, /dev/stdout) is written as it is.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = {errno, std::generic_category()};
        return false;
    }
    bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::error_code reason;
    if (!written) {
        reason = {errno, std::generic_category()};
    }
    // Closing writes out what is still buffered: it can fail too.
    if (std::fclose(file) != 0 && written) {
        written = false;
        reason = {errno, std::generic_category()};
    }
    if (!written) {
        error = reason ? reason : std::make_error_code(std::errc::io_error);
    }
    return written;
}

bool write_file_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::error_code ignored;
    return write_file_bytes(path, bytes, ignored);
}

}  // namespace kestrune::pack
