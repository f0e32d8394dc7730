/*
 * Returns the first clash among the log, status and update files as a sentence. Each of the log
 * and status files is checked against the update file before the two are checked against each
 * other. The result is empty when there is no clash or neither option was given.
 */
#include "record/destination.hpp"

namespace kestrune {

std::string destination_clash(const std::optional<std::string>& log_file,
                              const std::optional<std::string>& status_file,
                              const std::string& update_file) {
    const struct {
        const char* what;
        const std::optional<std::string>& path;
    } files[] = {{"log", log_file}, {"status", status_file}};
    for (const auto& file : files) {
        if (file.path && same_destination(*file.path, update_file)) {
            return std::string("the ") + file.what + " file " + *file.path +
                   " is the update file " + update_file;
        }
    }
    if (log_file && status_file && same_destination(*log_file, *status_file)) {
        return "the log file " + *log_file + " and the status file " + *status_file +
               " are the same file";
    }
    return {};
}

}  // namespace kestrune
