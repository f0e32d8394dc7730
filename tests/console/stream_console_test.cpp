// The console without a terminal: answers from standard input, for scripts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "console/console_posix.hpp"

namespace kestrune {
namespace {

// Standard input and output as pipes; the input is complete and closed.
class Pipes {
  public:
    // Creates both pipes, then writes the whole input and closes the input's write end, so the
    // console reads the input followed by end of file, like a script that has finished.
    explicit Pipes(const std::string& input) {
        if (::pipe(input_) != 0 || ::pipe(output_) != 0) {
            throw std::runtime_error("no pipe");
        }
        if (::write(input_[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            throw std::runtime_error("cannot fill the input pipe");
        }
        ::close(input_[1]);
    }
    // The read ends are always open here; the output's write end is closed only if written() has
    // not already closed it and marked it with -1.
    ~Pipes() {
        ::close(input_[0]);
        ::close(output_[0]);
        if (output_[1] >= 0) {
            ::close(output_[1]);
        }
    }
    Pipes(const Pipes&) = delete;
    Pipes& operator=(const Pipes&) = delete;

    int input() const { return input_[0]; }
    int output() const { return output_[1]; }
    // Closes the write end first because this object holds it: without that, read would never
    // return 0 and the loop would block once the console's output was drained. It can be called
    // only once, and output() returns -1 after it.
    std::string written() {
        ::close(output_[1]);
        output_[1] = -1;
        std::string text;
        char chunk[256];
        ssize_t got = 0;
        while ((got = ::read(output_[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

  private:
    int input_[2] = {-1, -1};
    int output_[2] = {-1, -1};
};

struct AnswerCase {
    const char* name;
    std::string input;
    std::string answers;  // one read_key each
};

// Only y, Y, n and N count as answers, and every other byte the cases use is skipped: line ends, a
// space, Ctrl+C, a whole cursor sequence and the letters after a y. Each read past the end gives
// N.
TEST(StreamConsole, AnswersWithYOrNFromStandardInputAndNAtItsEnd) {
    const std::vector<AnswerCase> cases = {
        {"answers in order", "yYnN", "yYnNN"},
        {"other bytes passed over", "x\r\n \x03\x1b[Ay\n", "yN"},
        {"empty input", "", "NN"},
        {"the rest of a word passed over", "yes\n", "yN"},
    };
    for (const AnswerCase& answer : cases) {
        SCOPED_TRACE(answer.name);
        Pipes pipes(answer.input);
        StreamConsole console(pipes.input(), pipes.output());
        std::string got;
        // Reads exactly as many keys as there are expected answers, and each case expects one more
        // than its input holds, so every case also checks the answer at end of input.
        for (std::size_t index = 0; index < answer.answers.size(); ++index) {
            got.push_back(console.read_key());
        }
        EXPECT_EQ(got, answer.answers);
    }
}

TEST(StreamConsole, HasNoKeyboardAndNoCursor) {
    Pipes pipes("y");
    StreamConsole console(pipes.input(), pipes.output());
    EXPECT_FALSE(console.has_keyboard());
    EXPECT_FALSE(console.key_waiting()) << "a byte of input is no key press";

    console.write_text("Load: 0 %");
    console.cursor_to_line_start();
    console.write_text("Load: 1 %\n");
    // With a pipe as output, cursor_to_line_start writes nothing, so the two texts run together.
    EXPECT_EQ(pipes.written(), "Load: 0 %Load: 1 %\n");
    // Reports success but must leave the pending 'y' in place, as the next line checks.
    EXPECT_TRUE(console.discard_keys());
    EXPECT_EQ(console.read_key(), 'y') << "key_waiting or discard_keys took a script's answer";
}

}  // namespace
}  // namespace kestrune
