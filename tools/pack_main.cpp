// kestrune-pack: builds, samples and inspects update files.
#include <iostream>
#include <string>
#include <vector>

#include "console/standard_streams.hpp"
#include "tools/pack_command.hpp"
#include "tools/standard_streams.hpp"

// Stops with 2, the value of EXIT_FAILED, if the standard streams cannot be held open; nothing has
// been read or written yet.
int main(int argc, char** argv) {
    if (!kestrune::hold_standard_streams_open("kestrune-pack")) {
        return 2;
    }
    // Must come before the first read or write of the streams.
    kestrune::pack::prepare_standard_streams();
    // Takes the words after the program's name; when argc is 0 the list is empty instead of
    // starting past argv's end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::istream in(&kestrune::pack::standard_input());
    return kestrune::pack::run_pack_command(args, in, std::cout, std::cerr);
}
