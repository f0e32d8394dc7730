/*
 * Device threads add lines under the mutex. write_out swaps the lines out, then writes them to
 * standard error without holding the mutex.
 */
#include "batch/devices.hpp"

#include <cstdio>

namespace kestrune {

void WarningLines::add(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

void WarningLines::write_out() {
    std::vector<std::string> lines;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(lines_);
    }
    for (const std::string& line : lines) {
        std::fputs((line + "\n").c_str(), stderr);
    }
    std::fflush(stderr);
}

}  // namespace kestrune
