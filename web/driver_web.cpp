// The converter's driver operations over Web Serial.
//
// The page's script (web/serial_link.js) holds the port the user chose and
// does the work; each operation here waits on its promise. Opening opens the
// port at the converter's default settings, so that a port that cannot be
// opened fails the opening. A Web Serial port takes its speed and framing when
// it opens, so a change of speed or framing opens it again. The converter's
// reset and special characters have no counterpart in the browser and
// succeed without effect; purge drops what has arrived and not been read. A
// write counts the bytes handed to the port, which are sent whatever comes
// after; the write time-out bounds only the wait for the port to take them.
#include <emscripten.h>

#include "link/driver.hpp"

namespace kestrune {

namespace {

constexpr LinkStatus STATUS_INVALID_HANDLE = 1;
constexpr LinkStatus STATUS_INVALID_PARAMETER = 6;

// Each returns the driver status, or for read and write the count (a negative
// value being the status of a failure).
EM_ASYNC_JS(int, port_open, (), { return await Module.serialLink.open(); });
EM_ASYNC_JS(int, port_configure,
            (std::uint32_t baud, int data_bits, int stop_bits, int parity, int hardware_flow), {
                return await Module.serialLink.configure(baud, data_bits, stop_bits, parity,
                                                         hardware_flow);
            });
EM_ASYNC_JS(int, port_read, (std::uint8_t * dest, std::uint32_t wanted, std::uint32_t timeout_ms),
            { return await Module.serialLink.read(dest, wanted, timeout_ms); });
EM_ASYNC_JS(int, port_write,
            (const std::uint8_t* source, std::uint32_t count, std::uint32_t timeout_ms),
            { return await Module.serialLink.write(source, count, timeout_ms); });
EM_ASYNC_JS(int, port_purge, (), { return await Module.serialLink.purge(); });
EM_ASYNC_JS(int, port_close, (), { return await Module.serialLink.close(); });

// A port opened before its speed is set runs at the converter's default.
constexpr std::uint32_t DEFAULT_BAUD = 9600;
constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 300;

class WebSerialDriver final : public Driver {
  public:
    LinkStatus open(std::uint32_t device_index, DeviceHandle& handle) override {
        if (device_index != 0 || open_) {
            return STATUS_INVALID_PARAMETER;
        }
        const LinkStatus status = static_cast<LinkStatus>(port_open());
        if (status != LINK_OK) {
            return status;
        }
        open_ = true;
        ++openings_;
        settings_ = Settings{};
        read_timeout_ms_ = DEFAULT_TIMEOUT_MS;
        write_timeout_ms_ = DEFAULT_TIMEOUT_MS;
        handle = this_handle();
        return LINK_OK;
    }
    LinkStatus close(DeviceHandle handle) override {
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        open_ = false;
        return static_cast<LinkStatus>(port_close());
    }
    LinkStatus read(DeviceHandle handle, std::uint8_t* buffer, std::uint32_t wanted,
                    std::uint32_t& received) override {
        received = 0;
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        return counted(port_read(buffer, wanted, read_timeout_ms_), received);
    }
    LinkStatus write(DeviceHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                     std::uint32_t& written) override {
        written = 0;
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        return counted(port_write(buffer, count, write_timeout_ms_), written);
    }
    LinkStatus reset(DeviceHandle handle) override { return settled(handle); }
    LinkStatus set_baud_rate(DeviceHandle handle, std::uint32_t baud) override {
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        if (baud == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        settings_.baud = baud;
        return apply();
    }
    LinkStatus set_data_characteristics(DeviceHandle handle, std::uint8_t word_length,
                                        std::uint8_t stop_bits, std::uint8_t parity) override {
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        if ((word_length != 7 && word_length != 8) ||
            (stop_bits != STOP_BITS_ONE && stop_bits != STOP_BITS_TWO) ||
            parity > PARITY_BIT_EVEN) {
            return STATUS_INVALID_PARAMETER;
        }
        settings_.word_length = word_length;
        settings_.stop_bits = stop_bits == STOP_BITS_TWO ? 2 : 1;
        settings_.parity = parity;
        return apply();
    }
    LinkStatus set_flow_control(DeviceHandle handle, std::uint16_t mode, std::uint8_t,
                                std::uint8_t) override {
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        if (mode != FLOW_NONE && mode != FLOW_RTS_CTS) {
            return STATUS_INVALID_PARAMETER;
        }
        settings_.hardware_flow = mode == FLOW_RTS_CTS;
        return apply();
    }
    LinkStatus set_special_characters(DeviceHandle handle, std::uint8_t, std::uint8_t, std::uint8_t,
                                      std::uint8_t) override {
        return settled(handle);
    }
    LinkStatus purge(DeviceHandle handle, std::uint32_t) override {
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        return static_cast<LinkStatus>(port_purge());
    }
    LinkStatus set_timeouts(DeviceHandle handle, std::uint32_t read_timeout_ms,
                            std::uint32_t write_timeout_ms) override {
        if (!valid(handle)) {
            return STATUS_INVALID_HANDLE;
        }
        read_timeout_ms_ = read_timeout_ms;
        write_timeout_ms_ = write_timeout_ms;
        return LINK_OK;
    }

  private:
    struct Settings {
        std::uint32_t baud = DEFAULT_BAUD;
        int word_length = 8;
        int stop_bits = 1;
        int parity = 0;
        bool hardware_flow = false;
    };

    // A handle of its own for every opening, so that a stale one is told apart.
    DeviceHandle this_handle() const {
        return reinterpret_cast<DeviceHandle>(static_cast<std::uintptr_t>(openings_) * 16);
    }
    bool valid(DeviceHandle handle) const { return open_ && handle == this_handle(); }
    LinkStatus settled(DeviceHandle handle) const {
        return valid(handle) ? LINK_OK : STATUS_INVALID_HANDLE;
    }
    // Opens the port again when the settings changed.
    LinkStatus apply() {
        return static_cast<LinkStatus>(port_configure(settings_.baud, settings_.word_length,
                                                      settings_.stop_bits, settings_.parity,
                                                      settings_.hardware_flow ? 1 : 0));
    }
    static LinkStatus counted(int result, std::uint32_t& count) {
        if (result < 0) {
            return static_cast<LinkStatus>(-result);
        }
        count = static_cast<std::uint32_t>(result);
        return LINK_OK;
    }

    bool open_ = false;
    unsigned openings_ = 0;
    Settings settings_;
    std::uint32_t read_timeout_ms_ = DEFAULT_TIMEOUT_MS;
    std::uint32_t write_timeout_ms_ = DEFAULT_TIMEOUT_MS;
};

}  // namespace

Driver& system_driver() {
    static WebSerialDriver driver;
    return driver;
}

}  // namespace kestrune
