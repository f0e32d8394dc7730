// The program's batch (--all, --repeat, --port more than once): the devices
// of this platform, the system's console, clock and rows, and the files of
// --log and --status around the bench.
#pragma once

#include <string>

#include "app/options.hpp"

namespace kestrune {

// Runs the bench as the options ask and returns the exit code (2 for a usage
// error found before anything is touched).
int run_bench_program(const Options& options, const std::string& program_version);

}  // namespace kestrune
