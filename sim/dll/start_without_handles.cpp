// Test equipment for the end-to-end runs: starts a program with some of its
// standard handles missing, as a service or a program that starts it detached
// may do, and ends with its exit code.
//
//   start-without-handles.exe [--foreign] WHICH PROGRAM [ARGUMENT...]
//
// WHICH names the handles left out, joined by commas: in, out, err. They are
// passed as null, or with --foreign as the value of a handle the program does
// not inherit (a value that names nothing in it, or something else later).
// The other handles are this program's own. Exit status 255 when the program
// cannot be started.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int EXIT_NOT_STARTED = 255;

bool names(const char* which, const char* handle) {
    const std::string list = std::string(",") + which + ",";
    return list.find(std::string(",") + handle + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    const bool foreign = argc > next && std::strcmp(argv[next], "--foreign") == 0;
    next += foreign ? 1 : 0;
    if (argc < next + 2) {
        std::fprintf(stderr,
                     "usage: start-without-handles [--foreign] WHICH PROGRAM [ARGUMENT...]\n");
        return EXIT_NOT_STARTED;
    }
    const char* which = argv[next++];
    // Not inheritable: in the program its value is no handle of its own.
    HANDLE left_out = nullptr;
    if (foreign) {
        left_out =
            CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    }
    std::string command;
    for (int index = next; index < argc; ++index) {
        command += (command.empty() ? "\"" : " \"") + std::string(argv[index]) + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = names(which, "in") ? left_out : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = names(which, "out") ? left_out : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = names(which, "err") ? left_out : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "start-without-handles: cannot start %s: error %lu\n", argv[next],
                     GetLastError());
        return EXIT_NOT_STARTED;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = EXIT_NOT_STARTED;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
