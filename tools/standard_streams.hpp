// kestrune-pack's standard input and output carry update files and images:
// bytes, not text.
#pragma once

namespace kestrune::pack {

// Sets standard input and output up for bytes before the first use: no line
// end translation, and a write to a closed pipe fails as a write (instead of
// ending the program unannounced).
void prepare_standard_streams();

}  // namespace kestrune::pack
