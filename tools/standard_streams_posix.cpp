// Standard streams on POSIX systems: bytes already; a closed pipe must give
// EPIPE rather than SIGPIPE.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "tools/pack_command.hpp"
#include "tools/standard_streams.hpp"

namespace kestrune::pack {

namespace {

// Descriptor 0 through read(2): a read that fails (a closed descriptor, a
// folder) keeps errno instead of looking like the end of the input.
class StandardInput final : public InputBuffer {
  public:
    std::error_code read_error() const override { return error_; }

  protected:
    int_type underflow() override {
        while (!error_) {
            const ssize_t count = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
            if (count > 0) {
                setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
                return traits_type::to_int_type(buffer_[0]);
            }
            if (count == 0) {
                break;
            }
            if (errno != EINTR) {
                error_ = {errno, std::generic_category()};
            }
        }
        return traits_type::eof();
    }

  private:
    std::array<char, 65536> buffer_{};
    std::error_code error_;
};

}  // namespace

void prepare_standard_streams() {
    std::signal(SIGPIPE, SIG_IGN);
}

InputBuffer& standard_input() {
    static StandardInput input;
    return input;
}

}  // namespace kestrune::pack
