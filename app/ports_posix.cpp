/*
 * Chooses the Linux serial driver for a run. Without --port it uses the platform's system driver,
 * which finds the first converter itself. With --port it uses a separate driver whose port listing
 * holds only the given path. list_ports describes the system's converter ports and adds, for each
 * one, the /dev/serial/by-id names that resolve to the same device.
 */
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/ports.hpp"
#include "link/serial_posix_driver.hpp"

namespace kestrune {

namespace {

constexpr const char* BY_ID_FOLDER = "/dev/serial/by-id";

// The first converter port, as without options.
serial::SerialDriver& first_converter_driver() {
    return static_cast<serial::SerialDriver&>(system_driver());
}

// The given port, whoever made it, as device 0.
serial::SerialDriver& named_port_driver(const std::string& path) {
    // Static, so the lambda keeps the path of the first call; later calls return this same driver
    // with that path.
    static serial::SerialDriver driver(
        [path] {
            // The path is tagged with the converter's vendor id, so the driver takes it as a
            // converter port whoever made it.
            return std::vector<serial::PortListing>{{path, serial::CONVERTER_USB_VENDOR_ID}};
        },
        serial::warn_on_stderr);
    return driver;
}

// realpath follows every symbolic link and allocates its result, which the unique_ptr frees. A
// path that does not resolve gives an empty string.
std::string real_path(const std::string& path) {
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                            &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The names under /dev/serial/by-id that lead to `path`.
std::vector<std::string> by_id_names(const std::string& path) {
    std::vector<std::string> names;
    const std::string target = real_path(path);
    DIR* folder = ::opendir(BY_ID_FOLDER);
    // With no by-id folder or an unresolvable path there are no names; the folder is closed on
    // either failure.
    if (folder == nullptr || target.empty()) {
        if (folder != nullptr) {
            ::closedir(folder);
        }
        return names;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = std::string(BY_ID_FOLDER) + "/" + entry->d_name;
        // Entries starting with '.' are skipped, which covers "." and "..". A match compares fully
        // resolved paths.
        if (entry->d_name[0] != '.' && real_path(name) == target) {
            names.push_back(name);
        }
    }
    ::closedir(folder);
    // Sorted because readdir's order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Spellings platform_spellings() {
    return {};
}

PortChoice choose_port(const std::optional<std::string>& port) {
    if (!port) {
        return {&first_converter_driver(), 0, {}};
    }
    return {&named_port_driver(*port), 0, {}};
}

std::string port_in_use(const PortChoice& choice) {
    // The cast holds because both branches of choose_port hand out a serial::SerialDriver.
    return static_cast<const serial::SerialDriver*>(choice.driver)->port_path();
}

std::vector<std::string> converter_port_names() {
    return serial::converter_ports(serial::list_system_ports());
}

std::string list_ports() {
    const std::string text =
        serial::describe_converter_listing(serial::list_system_ports(), by_id_names);
    // With no converter, the warning goes to standard error and standard output gets empty text.
    if (text.empty()) {
        serial::warn_on_stderr(serial::describe_no_converter());
    }
    return text;
}

}  // namespace kestrune
