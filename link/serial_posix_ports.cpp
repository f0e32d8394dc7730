/*
 * Lists the system's serial ports through libserialport, keeps those whose USB vendor is the
 * converter's maker and sorts them so digit runs compare by value. Data flows from
 * list_system_ports into converter_listings, which does the filtering and sorting.
 * converter_ports, select_port and describe_converter_listing all build on converter_listings, so
 * a device index and the --list output number ports alike. describe_port_choice expects the names
 * in converter_ports order.
 */
#include "link/serial_posix_ports.hpp"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>

namespace kestrune::serial {

namespace {

bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Compares the digit runs starting at i and j; sets the positions past them.
int compare_numbers(const std::string& left, std::size_t& i, const std::string& right,
                    std::size_t& j) {
    // Leading zeros are skipped first, so "007" and "7" compare equal and a run of only zeros has
    // length 0.
    while (i < left.size() && left[i] == '0') {
        ++i;
    }
    while (j < right.size() && right[j] == '0') {
        ++j;
    }
    const std::size_t left_start = i;
    const std::size_t right_start = j;
    while (i < left.size() && is_digit(left[i])) {
        ++i;
    }
    while (j < right.size() && is_digit(right[j])) {
        ++j;
    }
    // More significant digits means a larger number: "10" against "2" gives lengths 2 and 1, so
    // the result is 1. Only runs of equal length are compared character by character.
    const std::size_t left_length = i - left_start;
    const std::size_t right_length = j - right_start;
    if (left_length != right_length) {
        return left_length < right_length ? -1 : 1;
    }
    const int order = left.compare(left_start, left_length, right, right_start, right_length);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

// Steps through both names at once. Where both sides start a digit run, the runs are compared by
// value; elsewhere single bytes are compared as unsigned values.
bool name_before(const std::string& left, const std::string& right) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (is_digit(left[i]) && is_digit(right[j])) {
            const int order = compare_numbers(left, i, right, j);
            if (order != 0) {
                return order < 0;
            }
            // compare_numbers has already moved i and j past both runs, so no increment is needed
            // here.
            continue;
        }
        if (left[i] != right[j]) {
            return static_cast<unsigned char>(left[i]) < static_cast<unsigned char>(right[j]);
        }
        ++i;
        ++j;
    }
    // Exactly one name is used up: the one that ended sorts first, as "ttyUSB" does before
    // "ttyUSB0".
    if ((i < left.size()) != (j < right.size())) {
        return j < right.size();
    }
    // Equal as numbers ("ttyUSB01" and "ttyUSB1"): fall back to the plain order.
    return left < right;
}

std::vector<PortListing> converter_listings(std::vector<PortListing> ports) {
    // A port without a vendor ID is also dropped, since an empty optional never equals the maker's
    // ID.
    std::erase_if(ports, [](const PortListing& port) {
        return port.usb_vendor_id != CONVERTER_USB_VENDOR_ID;
    });
    // Equal names are the only ties, so the unstable sort cannot change the numbering.
    std::sort(ports.begin(), ports.end(), [](const PortListing& left, const PortListing& right) {
        return name_before(left.name, right.name);
    });
    return ports;
}

std::vector<std::string> converter_ports(std::vector<PortListing> ports) {
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (PortListing& port : converter_listings(std::move(ports))) {
        names.push_back(std::move(port.name));
    }
    return names;
}

std::optional<std::string> select_port(std::vector<PortListing> ports, std::uint32_t index) {
    std::vector<std::string> names = converter_ports(std::move(ports));
    // An index past the last converter port gives nothing rather than an error.
    if (index >= names.size()) {
        return std::nullopt;
    }
    return std::move(names[index]);
}

std::string describe_converter_listing(
    std::vector<PortListing> ports,
    const std::function<std::vector<std::string>(const std::string& name)>& other_names) {
    std::string text;
    for (const PortListing& port : converter_listings(std::move(ports))) {
        text += port.name + "\n";
        for (const std::string& name : other_names(port.name)) {
            text += "  by-id: " + name + "\n";
        }
        // An empty serial number or description prints as "-" so each line still has a value.
        text +=
            "  serial number: " + (port.serial_number.empty() ? "-" : port.serial_number) + "\n";
        text += "  description: " + (port.description.empty() ? "-" : port.description) + "\n";
    }
    return text;
}

std::string describe_port_choice(const std::vector<std::string>& ports, std::uint32_t index) {
    // at() throws std::out_of_range when index is not below ports.size().
    std::string line = "kestrune-update: using serial port " + ports.at(index);
    std::string others;
    for (std::size_t position = 0; position < ports.size(); ++position) {
        if (position != index) {
            // The rest keep their order, comma-separated: for {a, b, c} and index 1 this gives
            // "using serial port b; other converter ports passed over: a, c."
            others += (others.empty() ? "" : ", ") + ports[position];
        }
    }
    if (!others.empty()) {
        line += "; other converter ports passed over: " + others;
    }
    return line + ".";
}

std::string describe_no_converter() {
    char vendor[8];
    // Four zero-padded hex digits; the 8-byte buffer holds them and the terminator.
    std::snprintf(vendor, sizeof vendor, "%04x", unsigned{CONVERTER_USB_VENDOR_ID});
    return std::string(
               "kestrune-update: no serial port of a USB-serial converter with vendor "
               "ID ") +
           vendor + " found.";
}

std::vector<PortListing> list_system_ports() {
    std::vector<PortListing> listing;
    sp_port** ports = nullptr;
    // A failed listing gives the same empty result as a system with no ports.
    if (sp_list_ports(&ports) != SP_OK || ports == nullptr) {
        return listing;
    }
    for (sp_port** port = ports; *port != nullptr; ++port) {
        const char* name = sp_get_port_name(*port);
        if (name == nullptr) {
            continue;
        }
        PortListing entry{name, std::nullopt, {}, {}};
        int vendor = 0;
        int product = 0;
        // A vendor ID is kept only for USB ports whose IDs can be read and fit in 16 bits, and the
        // serial number is only asked for then. Any other port keeps an empty vendor ID and is
        // later dropped by converter_listings.
        if (sp_get_port_transport(*port) == SP_TRANSPORT_USB &&
            sp_get_port_usb_vid_pid(*port, &vendor, &product) == SP_OK && vendor >= 0 &&
            vendor <= 0xFFFF) {
            entry.usb_vendor_id = static_cast<std::uint16_t>(vendor);
            const char* serial_number = sp_get_port_usb_serial(*port);
            entry.serial_number = serial_number != nullptr ? serial_number : "";
        }
        const char* description = sp_get_port_description(*port);
        entry.description = description != nullptr ? description : "";
        listing.push_back(std::move(entry));
    }
    // Every string has already been copied into the entries, so freeing the list leaves them
    // intact.
    sp_free_port_list(ports);
    return listing;
}

}  // namespace kestrune::serial
