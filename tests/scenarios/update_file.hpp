// Where a scenario's update file lies for the run: a scratch file on a
// system with files, the page's hook in the WebAssembly build.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::scenarios {

// Puts the bytes where the run reads its update file and returns the path to
// give the run; an empty span leaves no file there.
std::string place_update_file(std::span<const std::uint8_t> bytes);

}  // namespace kestrune::scenarios
