// Standard input, output and error kept open from a program's first line.
//
// A program started with one of them closed (`1>&-`, a service manager, a
// careless script) would hand its number to the next file it opens: the
// serial port could then receive the console's text, or answer the question
// in place of the user. One implementation per platform:
// console/standard_streams_posix.cpp, console/standard_streams_win32.cpp.
#pragma once

#include <cstdio>

namespace kestrune {

// Puts the null device in the place of each standard stream that is missing,
// opened the other way round: a read from standard input and a write to
// standard output or error fail as they did on the missing stream (a closed
// input reads as its end), and nothing the program opens later can take its
// place. POSIX: descriptors 0, 1 and 2. Windows: the standard handles, when
// one is missing or is not a handle of this process. Call it first, before
// anything is opened. False when the null device cannot be opened; the
// program must then end without opening anything.
bool hold_standard_streams_open();

// The first step of every program: the above, and when it fails, why on
// standard error after `program`'s name.
inline bool hold_standard_streams_open(const char* program) {
    if (hold_standard_streams_open()) {
        return true;
    }
    std::fprintf(stderr,
                 "%s: a standard stream is closed, and the null device cannot be opened in "
                 "its place\n",
                 program);
    return false;
}

}  // namespace kestrune
