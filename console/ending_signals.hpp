// What a program still does when a signal or its console ends it at once:
// POSIX SIGINT, SIGTERM and SIGHUP (and, while the terminal console lives,
// SIGQUIT and SIGPIPE); on Windows Ctrl+C, Ctrl+Break, the console window
// closed, log-off and shut-down. One implementation per platform, beside the
// console's own handling of these: console/console_posix.cpp,
// console/console_win32.cpp.
#pragma once

#include <cstdint>

namespace kestrune {

// Whether what must be out before the process ends is out. It is called
// inside a signal handler: it may only read lock-free atomics.
using OutYet = bool (*)();

// From now on, such an ending first waits until `out_yet` says true, at most
// `bound_ms`, and then ends the process as it would have ended without it:
// by the same signal, or by the console's default handling. A signal the
// program was started to ignore stays ignored. A null `out_yet` waits no
// more.
void wait_before_ending(OutYet out_yet, std::uint32_t bound_ms);

}  // namespace kestrune
