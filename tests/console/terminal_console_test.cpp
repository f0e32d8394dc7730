// The terminal console, driven through a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "console/console_posix.hpp"
#include "tests/console/pseudo_terminal.hpp"

namespace kestrune {
namespace {

using testing::PseudoTerminal;
using testing::same_settings;

constexpr char ESC = '\x1b';
constexpr char CTRL_C = '\x03';

// read_key on another thread, so that a console waiting for a key that never
// comes fails the test instead of hanging it: the terminal is hung up then,
// which ends the wait.
class KeyReader {
  public:
    // Starts read_key on a new thread at once. The lambda holds the console by reference, and the
    // destructor of a future from std::async waits for the call to finish, so the console outlives
    // the call.
    KeyReader(Console& console, PseudoTerminal& pty)
        : pty_(pty),
          key_(std::async(std::launch::async, [&console] { return console.read_key(); })) {}

    // Waits PTY_PATIENCE_MS at most. On a timeout it records a failure and hangs up the terminal,
    // which makes read_key return, so get() then never blocks indefinitely.
    char key() {
        if (key_.wait_for(std::chrono::milliseconds(testing::PTY_PATIENCE_MS)) !=
            std::future_status::ready) {
            ADD_FAILURE() << "read_key is still waiting";
            pty_.hang_up();
        }
        return key_.get();
    }

  private:
    PseudoTerminal& pty_;
    std::future<char> key_;
};

char read_key_in_time(Console& console, PseudoTerminal& pty) {
    return KeyReader(console, pty).key();
}

// 'a' is typed before the console exists, so building the console must keep input already queued
// rather than flush it.
TEST(TerminalConsole, ReturnsKeysInOrderIncludingThoseTypedBeforeItStarted) {
    PseudoTerminal pty;
    pty.type("a");  // typed while the program was starting
    TerminalConsole console(pty.terminal(), pty.terminal());
    pty.type("bY");
    // Waits until the typed bytes have reached the terminal, so the reads that follow do not race
    // the typing.
    ASSERT_TRUE(pty.input_arrived());

    EXPECT_EQ(read_key_in_time(console, pty), 'a');
    EXPECT_EQ(read_key_in_time(console, pty), 'b');
    EXPECT_EQ(read_key_in_time(console, pty), 'Y');
    EXPECT_FALSE(console.key_waiting());
    EXPECT_TRUE(console.has_keyboard());
}

TEST(TerminalConsole, KeyWaitingLeavesTheKeyQueued) {
    PseudoTerminal pty;
    TerminalConsole console(pty.terminal(), pty.terminal());
    EXPECT_FALSE(console.key_waiting());

    pty.type("n");
    ASSERT_TRUE(pty.input_arrived());
    // Asked twice to show that key_waiting only looks and does not take the key.
    EXPECT_TRUE(console.key_waiting());
    EXPECT_TRUE(console.key_waiting());
    EXPECT_EQ(read_key_in_time(console, pty), 'n');
    EXPECT_FALSE(console.key_waiting());
}

struct SilentKey {
    const char* name;
    std::string sequence;
};

TEST(TerminalConsole, CursorAndFunctionKeysCountAsWaitingButProduceNoCharacter) {
    const std::vector<SilentKey> keys = {
        {"cursor up", "\x1b[A"},
        {"cursor up in application mode", "\x1bOA"},
        {"F1", "\x1bOP"},
        {"F5", "\x1b[15~"},
        {"Shift+F1", "\x1b[1;2P"},
        {"Alt+F3", "\x1b[1;3R"},
        {"Ctrl+F12", "\x1b[24;5~"},
        {"Delete", "\x1b[3~"},
        {"Alt+cursor up", "\x1b\x1b[A"},
        {"F1 on the Linux console", "\x1b[[A"},
    };
    PseudoTerminal pty;
    TerminalConsole console(pty.terminal(), pty.terminal());
    for (const SilentKey& key : keys) {
        SCOPED_TRACE(key.name);
        pty.type(key.sequence);
        ASSERT_TRUE(pty.input_arrived());
        // The sequence alone counts as a waiting key, yet read_key skips all of it and returns the
        // 'y' typed after it.
        EXPECT_TRUE(console.key_waiting());

        pty.type("y");
        EXPECT_EQ(read_key_in_time(console, pty), 'y');
        EXPECT_FALSE(console.key_waiting()) << "left part of the sequence behind";
    }
}

struct KeyCase {
    const char* name;
    std::string typed;
    char expected;
};

// When Esc is followed by nothing, or by bytes that complete no sequence, a character comes out:
// Esc alone gives Esc, while Esc followed by a character gives that character, even '[' with
// nothing after it, and a second Esc gives Esc.
TEST(TerminalConsole, EscAloneAndAltWithAKeyProduceCharacters) {
    const std::vector<KeyCase> cases = {
        {"Esc", std::string(1, ESC), ESC},
        {"Alt+y", "\x1by", 'y'},
        {"Alt+[", "\x1b[", '['},
        {"Alt+Esc", "\x1b\x1b", ESC},
    };
    PseudoTerminal pty;
    TerminalConsole console(pty.terminal(), pty.terminal());
    for (const KeyCase& key : cases) {
        SCOPED_TRACE(key.name);
        pty.type(key.typed);
        ASSERT_TRUE(pty.input_arrived());
        EXPECT_EQ(read_key_in_time(console, pty), key.expected);
        EXPECT_FALSE(console.key_waiting());
    }
}

// Ctrl+C normally raises SIGINT; only while read_key waits is ISIG cleared, so the key arrives as
// byte 3.
TEST(TerminalConsole, CtrlCDuringReadKeyIsCode3) {
    PseudoTerminal pty;
    TerminalConsole console(pty.terminal(), pty.terminal());
    EXPECT_TRUE(pty.settings().c_lflag & ISIG) << "Ctrl+C must end the program outside read_key";

    KeyReader reader(console, pty);
    // Polls the terminal settings until ISIG is off, so the Ctrl+C is typed only once read_key has
    // switched the terminal.
    EXPECT_TRUE(pty.settings_become([](tcflag_t flags) { return (flags & ISIG) == 0; }));
    pty.type(std::string(1, CTRL_C));
    EXPECT_EQ(reader.key(), CTRL_C);
    EXPECT_TRUE(pty.settings().c_lflag & ISIG) << "Ctrl+C must interrupt again after read_key";
}

TEST(TerminalConsole, SwitchesTheTerminalWhileItLivesAndPutsItBack) {
    PseudoTerminal pty;
    const termios before = pty.settings();
    struct sigaction interrupt_before {};
    ::sigaction(SIGINT, nullptr, &interrupt_before);
    {
        TerminalConsole console(pty.terminal(), pty.terminal());
        const termios during = pty.settings();
        // No line editing and no echo, and with VMIN 1 and VTIME 0 each read waits, without a time
        // limit, for a single byte.
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0U);
        EXPECT_EQ(during.c_cc[VMIN], 1);
        EXPECT_EQ(during.c_cc[VTIME], 0);
    }
    // Leaving the scope destroys the console, which must restore both the terminal settings and
    // the SIGINT handler.
    EXPECT_TRUE(same_settings(pty.settings(), before));
    struct sigaction interrupt_after {};
    ::sigaction(SIGINT, nullptr, &interrupt_after);
    EXPECT_EQ(interrupt_after.sa_handler, interrupt_before.sa_handler);
}

// After a hang-up there is nothing left to wait for: key_waiting reports true so that waiting
// loops stop, and read_key returns 'N', as at the end of a script's input.
TEST(TerminalConsole, ATerminalThatHasGoneAwayEndsEveryWait) {
    PseudoTerminal pty;
    TerminalConsole console(pty.terminal(), pty.terminal());
    pty.hang_up();
    EXPECT_TRUE(console.key_waiting());
    EXPECT_EQ(read_key_in_time(console, pty), 'N');
}

// Keys typed ahead, a cursor key's whole sequence among them, go unread; the
// key typed next is read. A terminal that has hung up can have nothing
// removed.
TEST(TerminalConsole, DiscardKeysDropsWhatWasTypedAhead) {
    PseudoTerminal pty;
    TerminalConsole console(pty.terminal(), pty.terminal());
    // Six bytes: two answers, a three-byte cursor sequence, and another answer.
    const std::string typed = "yY\x1b[Ay";
    pty.type(typed);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::PTY_PATIENCE_MS);
    int arrived = 0;
    // discard_keys can drop only what has already arrived, so this polls FIONREAD every
    // millisecond until all six bytes are queued, the patience runs out, or ioctl fails.
    while (::ioctl(pty.terminal(), FIONREAD, &arrived) == 0 &&
           arrived < static_cast<int>(typed.size()) && std::chrono::steady_clock::now() < end) {
        ::usleep(1000);
    }
    ASSERT_EQ(arrived, static_cast<int>(typed.size()));

    EXPECT_TRUE(console.discard_keys());
    EXPECT_FALSE(console.key_waiting());
    pty.type("n");
    EXPECT_EQ(read_key_in_time(console, pty), 'n');

    pty.hang_up();
    // Fails on a hung-up terminal, while key_waiting still reports true so that waits end.
    EXPECT_FALSE(console.discard_keys());
    EXPECT_TRUE(console.key_waiting());
}

TEST(TerminalConsole, CursorMovesOnlyWhenStandardOutputIsTheTerminal) {
    {
        PseudoTerminal pty;
        TerminalConsole console(pty.terminal(), pty.terminal());
        console.write_text("Load: 7 %");
        console.cursor_to_line_start();
        console.write_text("Load: 8 %\n");
        // The terminal itself turns the line end into CR LF.
        const std::string expected = "Load: 7 %\rLoad: 8 %\r\n";
        // Reads exactly as many bytes as expected, so the comparison does not wait for output that
        // never comes.
        EXPECT_EQ(pty.screen(expected.size()), expected);
    }
    {
        PseudoTerminal pty;
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        // The input is still a terminal but the output is a pipe, so no carriage return may be
        // written.
        TerminalConsole console(pty.terminal(), output[1]);
        console.write_text("Load: 7 %");
        console.cursor_to_line_start();
        console.write_text("Load: 8 %\n");
        ::close(output[1]);
        char shown[64] = {};
        // One read is enough: the output is 19 bytes, below the 64-byte buffer, and its write end
        // is already closed.
        const ssize_t got = ::read(output[0], shown, sizeof shown);
        ::close(output[0]);
        EXPECT_EQ(std::string(shown, got > 0 ? static_cast<std::size_t>(got) : 0U),
                  "Load: 7 %Load: 8 %\n");
    }
}

}  // namespace
}  // namespace kestrune
