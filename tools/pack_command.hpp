// The kestrune-pack command line, apart from main so that tests can run it.
#pragma once

#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace kestrune::pack {

inline constexpr int EXIT_DONE = 0;          // written, or inspected with a good checksum
inline constexpr int EXIT_CHECKSUM_BAD = 1;  // inspected: the updater would refuse the file
inline constexpr int EXIT_FAILED = 2;        // bad arguments, unreadable input, cannot write

// The name that stands for standard input (an image or a file to inspect) or
// standard output (the update file written).
inline constexpr const char* STANDARD_STREAM = "-";

// Standard input as the program reads it: a stream buffer that can say why
// a read failed (a closed descriptor, a folder), where a plain stream (a
// test's) can only set its bad bit. Either way a failed read is an error and
// never the end of the input.
class InputBuffer : public std::streambuf {
  public:
    // Clear until a read fails; then the system's reason.
    virtual std::error_code read_error() const = 0;
};

// args are the words after the program's name; in and out are standard input
// and output, both taken as bytes. Reports go to out, one-line errors,
// warnings and, when the update file goes to out, the status line to err.
// Help and version go to out; a command line the tool does not understand
// gets the reason and the usage on err, and EXIT_FAILED, and so does output
// that cannot be written whole.
int run_pack_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err);

}  // namespace kestrune::pack
