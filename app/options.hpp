// The command line: options that act only when given.
//
// With no option the program runs the update exactly as without any
// arguments. An argument that does not start with '-' is passed over (Windows
// hands over a file dropped on the program that way).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr int USAGE_EXIT_CODE = 2;

enum class Action {
    update,       // the update, with the options below
    help,         // usage on standard output, exit 0
    version,      // the program's name and version on standard output, exit 0
    list,         // the converter ports, exit 0
    usage_error,  // usage on standard error, exit 2, nothing touched
};

struct Options {
    Action action = Action::update;
    std::optional<std::string> port;         // --port NAME, the last one given
    std::vector<std::string> ports;          // every --port NAME, in order
    bool all = false;                        // --all: every converter's device at once
    bool repeat = false;                     // --repeat: batch after batch
    std::optional<std::string> log_file;     // --log FILE
    std::optional<std::string> status_file;  // --status FILE
    std::string problem;                     // for usage_error: what was wrong
};

// Which spellings the platform takes besides the common ones.
struct Spellings {
    bool slash_help = false;  // "/?" asks for help (Windows)
};

// Reads the arguments after the program's name. A wrong option anywhere wins
// over everything else; then help, version and the list, in that order.
// Options with a value take it as the next argument or after '='
// ("--port=/dev/ttyUSB1"); the last one given counts, except that every
// --port counts for a batch. A next argument that starts with "--" is no value
// but a wrong option ("--log=--x" names the file "--x"). "--" ends the
// options. --all with --port, and one port named twice, are wrong.
Options parse_options(const std::vector<std::string_view>& arguments, Spellings spellings = {});

// Whether the options ask for a batch: --all, --repeat, or --port more than
// once. Otherwise the run is the single update, as without options.
bool is_batch(const Options& options);

// The usage text, ending in a line end.
std::string usage_text();

// Says on standard error what was wrong, with the usage after it when
// `with_usage`, and gives the exit code of a usage error.
int usage_error(const std::string& problem, bool with_usage = true);

}  // namespace kestrune
