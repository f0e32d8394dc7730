// Which listed port is device index N.
#include <gtest/gtest.h>

#include "link/serial_posix_ports.hpp"

namespace kestrune::serial {
namespace {

// A vendor id other than CONVERTER_USB_VENDOR_ID, so listings made with it must be skipped by
// select_port.
constexpr std::uint16_t OTHER_MAKER = 0x10C4;

// ours, theirs and built_in build a PortListing from a name and an optional vendor id; built_in
// has no id at all.
PortListing ours(const char* name) {
    return {name, CONVERTER_USB_VENDOR_ID};
}
PortListing theirs(const char* name) {
    return {name, OTHER_MAKER};
}
PortListing built_in(const char* name) {
    return {name, std::nullopt};
}

// An empty list, or a list with none of the converter's ports, has no index 0.
TEST(SelectPort, NothingToChooseFrom) {
    EXPECT_EQ(select_port({}, 0), std::nullopt);
    EXPECT_EQ(select_port({theirs("/dev/ttyUSB0"), built_in("/dev/ttyS0")}, 0), std::nullopt);
}

TEST(SelectPort, OtherMakersAndBuiltInPortsAreSkipped) {
    const std::vector<PortListing> ports = {built_in("/dev/ttyS0"), theirs("/dev/ttyACM0"),
                                            theirs("/dev/ttyUSB0"), ours("/dev/ttyUSB1")};
    EXPECT_EQ(select_port(ports, 0), "/dev/ttyUSB1");
    EXPECT_EQ(select_port(ports, 1), std::nullopt);
}

// The index counts only our ports, sorted by name_before: ttyUSB0 is someone else's, so index 0 is
// ttyUSB1. ttyUSB2 comes before ttyUSB10 because 2 < 10. Any index from the count of our ports up
// to 0xFFFFFFFF gives nullopt.
TEST(SelectPort, IndexCountsInNameOrderWithNumbersByValue) {
    const std::vector<PortListing> ports = {ours("/dev/ttyUSB10"), theirs("/dev/ttyUSB0"),
                                            ours("/dev/ttyUSB2"), ours("/dev/ttyUSB1")};
    EXPECT_EQ(select_port(ports, 0), "/dev/ttyUSB1");
    EXPECT_EQ(select_port(ports, 1), "/dev/ttyUSB2");
    EXPECT_EQ(select_port(ports, 2), "/dev/ttyUSB10");
    EXPECT_EQ(select_port(ports, 3), std::nullopt);
    EXPECT_EQ(select_port(ports, 0xFFFFFFFF), std::nullopt);
}

// Only our ports are listed, in the same order as select_port counts them. The by-id line appears
// only when the callback returns paths, and a missing serial number or description prints "-". A
// list with none of our ports gives an empty string.
TEST(ConverterListing, ListsThePortsInTheOrderTheDriverNumbersThem) {
    std::vector<PortListing> ports = {ours("/dev/ttyUSB10"), built_in("/dev/ttyS0"),
                                      ours("/dev/ttyUSB2"), theirs("/dev/ttyUSB0"),
                                      ours("/dev/ttyUSB1")};
    ports[0].serial_number = "FT10";
    ports[0].description = "Kestrune link";
    const auto by_id = [](const std::string& name) {
        return name == "/dev/ttyUSB2" ? std::vector<std::string>{"/dev/serial/by-id/usb-2"}
                                      : std::vector<std::string>{};
    };
    EXPECT_EQ(describe_converter_listing(ports, by_id),
              "/dev/ttyUSB1\n  serial number: -\n  description: -\n"
              "/dev/ttyUSB2\n  by-id: /dev/serial/by-id/usb-2\n"
              "  serial number: -\n  description: -\n"
              "/dev/ttyUSB10\n  serial number: FT10\n  description: Kestrune link\n");
    // The list's n-th port is the driver's device index n.
    EXPECT_EQ(select_port(ports, 0), "/dev/ttyUSB1");
    EXPECT_EQ(select_port(ports, 1), "/dev/ttyUSB2");
    EXPECT_EQ(select_port(ports, 2), "/dev/ttyUSB10");
    EXPECT_EQ(describe_converter_listing({built_in("/dev/ttyS0")}, by_id), "");
}

TEST(NameBefore, OrdersNamesAsPeopleReadThem) {
    const struct {
        const char* left;
        const char* right;
    } ordered[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB1"},   {"/dev/ttyUSB9", "/dev/ttyUSB10"},
        {"/dev/ttyUSB2", "/dev/ttyUSB10"},  {"/dev/ttyACM5", "/dev/ttyUSB0"},
        {"/dev/ttyUSB", "/dev/ttyUSB0"},    {"/dev/ttyUSB01", "/dev/ttyUSB1"},
        {"/dev/ttyUSB1", "/dev/ttyUSB01a"},
    };
    // Each pair is checked both ways, so the order must be strict: for example ttyUSB01 comes
    // before ttyUSB1, yet ttyUSB1 comes before ttyUSB01a. Equal names are never before each other.
    for (const auto& pair : ordered) {
        SCOPED_TRACE(std::string(pair.left) + " < " + pair.right);
        EXPECT_TRUE(name_before(pair.left, pair.right));
        EXPECT_FALSE(name_before(pair.right, pair.left));
    }
    EXPECT_FALSE(name_before("/dev/ttyUSB3", "/dev/ttyUSB3"));
}

}  // namespace
}  // namespace kestrune::serial
