// kestrune-pack's standard input and output carry update files and images:
// bytes, not text.
#pragma once

namespace kestrune::pack {

// Sets standard input and output up for bytes before the first use: no line
// end translation, and a write to a closed pipe fails as a write (instead of
// ending the program unannounced).
void prepare_standard_streams();

class InputBuffer;

// Standard input, read as bytes straight from the system, with the reason
// when a read fails.
InputBuffer& standard_input();

}  // namespace kestrune::pack
