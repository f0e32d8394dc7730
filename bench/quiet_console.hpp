// A console for the benchmarks: no keyboard to wait on, the text taken and
// dropped, and every question answered with the same key.
#pragma once

#include <string_view>

#include "console/console.hpp"

namespace kestrune::bench {

class QuietConsole final : public Console {
  public:
    explicit QuietConsole(char answer) : answer_(answer) {}

    void write_text(std::string_view) override {}
    char read_key() override { return answer_; }
    bool key_waiting() override { return false; }
    bool discard_keys() override { return true; }
    void cursor_to_line_start() override {}
    bool has_keyboard() const override { return false; }

  private:
    char answer_;
};

}  // namespace kestrune::bench
