// Standard streams on Windows: binary mode, so that no byte 0x0A gains a
// 0x0D and no 0x1A ends the input. A closed pipe already fails as a write.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cstdio>

#include "tools/pack_command.hpp"
#include "tools/standard_streams.hpp"

namespace kestrune::pack {

namespace {

// The standard input handle through ReadFile: bytes untranslated, and a read
// that fails keeps the system's reason instead of looking like the end of
// the input. A pipe whose writer has closed it is its end.
class StandardInput final : public InputBuffer {
  public:
    std::error_code read_error() const override { return error_; }

  protected:
    int_type underflow() override {
        if (error_) {
            return traits_type::eof();
        }
        DWORD count = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer_.data(),
                      static_cast<DWORD>(buffer_.size()), &count, nullptr)) {
            const DWORD reason = GetLastError();
            if (reason != ERROR_BROKEN_PIPE && reason != ERROR_HANDLE_EOF) {
                error_ = {static_cast<int>(reason), std::system_category()};
            }
            return traits_type::eof();
        }
        if (count == 0) {
            return traits_type::eof();
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
        return traits_type::to_int_type(buffer_[0]);
    }

  private:
    std::array<char, 65536> buffer_{};
    std::error_code error_;
};

}  // namespace

void prepare_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

InputBuffer& standard_input() {
    static StandardInput input;
    return input;
}

}  // namespace kestrune::pack
