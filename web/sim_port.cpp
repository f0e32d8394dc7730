// The simulated device at the far end of a stand-in serial port: the page's
// "Try it without a device" and the browser tests put such a port where the
// user's choice would be (web/sim_port.js). The script moves the bytes and
// the time; this holds the device. Times are microseconds as doubles, exact
// far beyond any run.
#include <emscripten.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.hpp"
#include "sim/device_config.hpp"
#include "tools/pack.hpp"

namespace {

using namespace kestrune;

std::unique_ptr<sim::Device> device;
std::string config_error;
std::vector<std::uint8_t> sample_file;

std::uint64_t micros(double at_us) {
    return at_us <= 0 ? 0 : static_cast<std::uint64_t>(at_us);
}

}  // namespace

extern "C" {

// A new device from the simulated device's text form (settings and faults).
// Returns 1, or 0 with kestrune_sim_error() naming the wrong line.
EMSCRIPTEN_KEEPALIVE int kestrune_sim_start(const char* config_text) {
    auto config = sim::parse_device_config(config_text, config_error);
    if (!config) {
        return 0;
    }
    device = std::make_unique<sim::Device>(*config);
    return 1;
}

EMSCRIPTEN_KEEPALIVE const char* kestrune_sim_error() {
    return config_error.c_str();
}

// The host's line speed from at_us on; 0 while the port is closed.
EMSCRIPTEN_KEEPALIVE void kestrune_sim_set_baud(std::uint32_t baud, double at_us) {
    device->set_host_baud(baud, micros(at_us));
}

EMSCRIPTEN_KEEPALIVE void kestrune_sim_receive(const std::uint8_t* bytes, std::uint32_t count,
                                               double at_us) {
    device->receive(bytes, count, micros(at_us));
}

// Moves up to max bytes that have reached the host by now_us into dest.
EMSCRIPTEN_KEEPALIVE std::uint32_t kestrune_sim_take(std::uint8_t* dest, std::uint32_t max,
                                                     double now_us) {
    return static_cast<std::uint32_t>(device->take_output(dest, max, micros(now_us)));
}

// When the next byte reaches the host; -1 when none is on its way.
EMSCRIPTEN_KEEPALIVE double kestrune_sim_next_output_us() {
    const auto next = device->next_output_us();
    return next ? static_cast<double>(*next) : -1.0;
}

// Drops what has reached the host by up_to_us and not been taken.
EMSCRIPTEN_KEEPALIVE void kestrune_sim_discard(double up_to_us) {
    device->discard_output(micros(up_to_us));
}

// False once the device's fault plan has dropped the connection.
EMSCRIPTEN_KEEPALIVE int kestrune_sim_connected() {
    return device->connected() ? 1 : 0;
}

// 1 when the flash begins with the length bytes at image.
EMSCRIPTEN_KEEPALIVE int kestrune_sim_flash_holds(const std::uint8_t* image, std::uint32_t length) {
    const auto flash = device->flash();
    return length <= flash.size() && std::equal(image, image + length, flash.begin()) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t kestrune_sim_blocks_written() {
    return device->blocks_written();
}

// A sample update file (the same pseudo-random image as the demo's) with the
// given version; returns its bytes, kestrune_sample_length() long.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* kestrune_sample_file(std::uint32_t image_length,
                                                              int major_number, int minor_number) {
    pack::build_update_file(
        pack::sample_image(image_length),
        {static_cast<std::uint8_t>(major_number), static_cast<std::uint8_t>(minor_number)},
        sample_file);
    return sample_file.data();
}

EMSCRIPTEN_KEEPALIVE std::uint32_t kestrune_sample_length() {
    return static_cast<std::uint32_t>(sample_file.size());
}

}  // extern "C"
