// The command line: which action, which values, and what counts as wrong.
#include <gtest/gtest.h>

#include "app/options.hpp"

namespace kestrune {
namespace {

// Each case pairs the arguments with the action and values parse_options should give. A null
// pointer stands for a value left unset; it is compared as "(none)", so a failure prints the
// missing value beside the expected one.
TEST(Options, ArgumentsToActionsAndValues) {
    struct Case {
        std::vector<std::string_view> arguments;
        Action action;
        const char* port;
        const char* log;
        const char* status;
    };
    // When several actions are named, help beats version and list wherever it stands, and version
    // beats list. Words that are no option, and anything after "--", leave the action at update.
    const Case cases[] = {
        {{}, Action::update, nullptr, nullptr, nullptr},
        // A file dropped on the program, and other arguments that are no option.
        {{"C:\\Users\\me\\Kestrune.fwu", "anything"}, Action::update, nullptr, nullptr, nullptr},
        {{"--help"}, Action::help, nullptr, nullptr, nullptr},
        {{"-h"}, Action::help, nullptr, nullptr, nullptr},
        {{"--version"}, Action::version, nullptr, nullptr, nullptr},
        {{"--list"}, Action::list, nullptr, nullptr, nullptr},
        {{"--version", "--help", "--list"}, Action::help, nullptr, nullptr, nullptr},
        {{"--list", "--version"}, Action::version, nullptr, nullptr, nullptr},
        {{"--port", "/dev/ttyUSB1", "--log", "run.log", "--status=s.json"},
         Action::update,
         "/dev/ttyUSB1",
         "run.log",
         "s.json"},
        // Given twice, both count (a batch); port keeps the last.
        {{"--port=1", "--port", "2"}, Action::update, "2", nullptr, nullptr},
        // After '=' a value may start with "--": it names that file.
        {{"--log=--list", "--status=--x"}, Action::update, nullptr, "--list", "--x"},
        {{"--port", "-"}, Action::update, "-", nullptr, nullptr},
        {{"--", "--bogus"}, Action::update, nullptr, nullptr, nullptr},
        // On Linux "/?" is no option.
        {{"/?"}, Action::update, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const Options options = parse_options(c.arguments);
        // The first argument names the case in a failure message; an empty argument list is shown
        // as "(none)".
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : std::string(c.arguments.front()));
        // The problem text is streamed on failure, so an unexpected usage_error names its own
        // cause.
        EXPECT_EQ(options.action, c.action) << options.problem;
        EXPECT_EQ(options.port.value_or("(none)"), c.port ? c.port : "(none)");
        EXPECT_EQ(options.log_file.value_or("(none)"), c.log ? c.log : "(none)");
        EXPECT_EQ(options.status_file.value_or("(none)"), c.status ? c.status : "(none)");
    }
    // "/?" is help only when the caller asks for slash_help; the default parse above takes it for
    // an ordinary argument.
    EXPECT_EQ(parse_options({"/?"}, {.slash_help = true}).action, Action::help);
}

// A batch: --all, --repeat, or --port more than once; one --port or none is
// the single update.
TEST(Options, BatchOptions) {
    // ports keeps every --port value in the order given. is_batch should be true for --all, for
    // --repeat, or for two ports or more, and false for one port or none.
    struct Case {
        std::vector<std::string_view> arguments;
        std::vector<std::string> ports;
        bool all;
        bool repeat;
        bool batch;
    };
    const Case cases[] = {
        {{}, {}, false, false, false},
        {{"--port", "/dev/ttyUSB1"}, {"/dev/ttyUSB1"}, false, false, false},
        {{"--port", "/dev/ttyUSB1", "--port=/dev/ttyUSB0"},
         {"/dev/ttyUSB1", "/dev/ttyUSB0"},
         false,
         false,
         true},
        {{"--all"}, {}, true, false, true},
        {{"--all", "--repeat", "--status", "s.json"}, {}, true, true, true},
        {{"--repeat"}, {}, false, true, true},
        {{"--repeat", "--port", "3"}, {"3"}, false, true, true},
    };
    for (const Case& c : cases) {
        const Options options = parse_options(c.arguments);
        // The last argument names the case, since several cases begin with the same "--port".
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : std::string(c.arguments.back()));
        EXPECT_EQ(options.action, Action::update) << options.problem;
        EXPECT_EQ(options.ports, c.ports);
        EXPECT_EQ(options.all, c.all);
        EXPECT_EQ(options.repeat, c.repeat);
        EXPECT_EQ(is_batch(options), c.batch);
    }
}

TEST(Options, WrongOptionWinsOverEverythingAndIsNamed) {
    // The action is always usage_error, whichever valid options stand before or after the wrong
    // one. A value that starts with "--" after a space counts as a forgotten value, while after
    // '=' the first test accepts it. A port named twice, and --all with --port, are refused too.
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-"}, "unknown option '-'"},
        {{"--help", "-x"}, "unknown option '-x'"},
        {{"--help=yes"}, "unknown option '--help=yes'"},
        {{"--port"}, "option '--port' needs a value"},
        {{"--log="}, "option '--log' needs a value"},
        {{"--version", "--status"}, "option '--status' needs a value"},
        // Wherever it stands, a wrong option beats the list, help and version.
        {{"--list", "--bogus"}, "unknown option '--bogus'"},
        {{"--bogus", "--list", "--help", "--version"}, "unknown option '--bogus'"},
        // An option as the value of another is taken for a forgotten value.
        {{"--log", "--list"}, "option '--log' needs a value, not the option '--list'"},
        {{"--port", "--log", "x"}, "option '--port' needs a value, not the option '--log'"},
        {{"--status", "--"}, "option '--status' needs a value, not the option '--'"},
        {{"--all", "--port", "1"}, "options '--all' and '--port' cannot be given together"},
        {{"--port", "1", "--port=1"}, "port '1' is named twice"},
        {{"--all=yes"}, "unknown option '--all=yes'"},
    };
    for (const auto& [arguments, problem] : cases) {
        const Options options = parse_options(arguments);
        // Both the action and the exact wording of the problem are checked.
        EXPECT_EQ(options.action, Action::usage_error) << problem;
        EXPECT_EQ(options.problem, problem);
    }
}

TEST(Options, UsageNamesEveryOption) {
    // Only that each option's spelling, placeholder included, appears somewhere in the text is
    // checked; neither order nor the surrounding wording is. The text must end with a newline.
    const std::string usage = usage_text();
    for (const char* option : {"--help", "-h", "/?", "--version", "--port NAME", "--all",
                               "--repeat", "--list", "--log FILE", "--status FILE"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace kestrune
