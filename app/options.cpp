/*
 * Turns the arguments into one Options value in a single pass. Flags set booleans, and the three
 * value options are found through a table of member pointers, so they share one parsing path. Each
 * wrong argument is reported through `wrong`, which keeps only the first problem. After the pass,
 * any problem makes the action usage_error; otherwise help, version and list are chosen in that
 * order, and update stays the default. is_batch and usage_error read the result, and usage_error
 * prints the same text usage_text returns.
 */
#include "app/options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kestrune {

namespace {

// A value option's spelling and the Options member that receives its value.
struct ValueOption {
    std::string_view name;
    std::optional<std::string> Options::*field;
};

constexpr std::array<ValueOption, 3> VALUE_OPTIONS{{
    {"--port", &Options::port},
    {"--log", &Options::log_file},
    {"--status", &Options::status_file},
}};

}  // namespace

Options parse_options(const std::vector<std::string_view>& arguments, Spellings spellings) {
    Options options;
    bool help = false;
    bool version = false;
    bool list = false;
    // Only the first problem is kept, so the message names the earliest wrong argument; later ones
    // are dropped.
    const auto wrong = [&options](std::string problem) {
        if (options.problem.empty()) {
            options.problem = std::move(problem);
        }
    };
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string_view argument = arguments[at];
        // Arguments after "--" are neither read nor checked.
        if (argument == "--") {
            break;
        }
        if (argument == "--help" || argument == "-h" ||
            (spellings.slash_help && argument == "/?")) {
            help = true;
            continue;
        }
        if (argument == "--version") {
            version = true;
            continue;
        }
        if (argument == "--list") {
            list = true;
            continue;
        }
        if (argument == "--all") {
            options.all = true;
            continue;
        }
        if (argument == "--repeat") {
            options.repeat = true;
            continue;
        }
        // An empty argument is passed over too. A lone "-" or "-x" goes on and ends as an unknown
        // option.
        if (argument.empty() || argument.front() != '-') {
            continue;  // not an option: passed over
        }
        // The name is the text before the first '='; without one, find gives npos and the whole
        // argument is the name. "--port=/dev/ttyUSB1" gives name "--port" and value
        // "/dev/ttyUSB1"; "--log=--x" gives the value "--x".
        const std::string_view name = argument.substr(0, argument.find('='));
        const ValueOption* option = nullptr;
        for (const ValueOption& candidate : VALUE_OPTIONS) {
            if (candidate.name == name) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            wrong("unknown option '" + std::string(argument) + "'");
            continue;
        }
        std::string_view value;
        // A value after '=' is taken as it stands, even when it starts with "--".
        if (name.size() < argument.size()) {
            value = argument.substr(name.size() + 1);
        } else if (at + 1 < arguments.size() && !arguments[at + 1].starts_with("--")) {
            value = arguments[++at];
        } else if (at + 1 < arguments.size()) {
            // A forgotten value: "--log --list" must not log to a file named "--list".
            wrong("option '" + std::string(name) + "' needs a value, not the option '" +
                  std::string(arguments[at + 1]) + "'");
            continue;
        } else {
            wrong("option '" + std::string(name) + "' needs a value");
            continue;
        }
        // "--port=" and an empty next argument both end here.
        if (value.empty()) {
            wrong("option '" + std::string(name) + "' needs a value");
            continue;
        }
        // Plain assignment, so the last --port, --log or --status given wins.
        options.*(option->field) = std::string(value);
        // Every --port is also appended, even a duplicate: "--port a --port a" flags a problem and
        // leaves ports as {a, a}.
        if (option->field == &Options::port) {
            if (std::find(options.ports.begin(), options.ports.end(), value) !=
                options.ports.end()) {
                wrong("port '" + std::string(value) + "' is named twice");
            }
            options.ports.emplace_back(value);
        }
    }
    // Checked after the loop, so the order of --all and --port does not matter.
    if (options.all && !options.ports.empty()) {
        wrong("options '--all' and '--port' cannot be given together");
    }
    // A problem wins over every request: "--help --bogus" is a usage error.
    if (!options.problem.empty()) {
        options.action = Action::usage_error;
    } else if (help) {
        options.action = Action::help;
    } else if (version) {
        options.action = Action::version;
    } else if (list) {
        options.action = Action::list;
    }
    return options;
}

bool is_batch(const Options& options) {
    // A single --port is no batch; --repeat alone is one.
    return options.all || options.repeat || options.ports.size() > 1;
}

std::string usage_text() {
    return "Usage: kestrune-update [OPTION]...\n"
           "Installs the main firmware in Kestrune.fwu, in the current folder, into the\n"
           "device attached through the USB-serial converter. Without options it asks\n"
           "before it changes anything.\n"
           "\n"
           "  -h, --help       show this text and exit (also /? on Windows)\n"
           "      --version    show the program's version and exit\n"
           "      --port NAME  use this port: on Linux a serial port such as /dev/ttyUSB1\n"
           "                   or a /dev/serial/by-id/ name, on Windows the converter's\n"
           "                   device index (0 to 15); no other port is tried. Given\n"
           "                   more than once: update the devices at those ports at once\n"
           "      --all        update the devices at every converter port at once, one\n"
           "                   question for all of them\n"
           "      --repeat     after each batch, wait for the next devices and go on\n"
           "                   (Enter: next batch, Esc: end); alone it means --all\n"
           "      --list       list the converter ports and exit\n"
           "      --log FILE   append a diagnostic record of the run to FILE\n"
           "      --status FILE  write the run's result to FILE as one JSON object\n"
           "\n"
           "Exit status: 1 after a completed update, 0 after any other ending, 2 for a\n"
           "wrong option or a log or status file that cannot be used. With several\n"
           "devices: 1 when every device of every batch completed, 0 otherwise.\n";
}

int usage_error(const std::string& problem, bool with_usage) {
    std::fprintf(stderr, "kestrune-update: %s\n%s", problem.c_str(),
                 with_usage ? usage_text().c_str() : "");
    // Always 2, whatever the problem.
    return USAGE_EXIT_CODE;
}

}  // namespace kestrune
