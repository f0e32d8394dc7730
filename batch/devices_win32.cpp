// The devices of a batch on Windows: the driver library, loaded once, opens
// each device by its index. The library keeps nothing per device for the
// program: every device's run shares the one LibraryDriver, whose calls on
// different handles may come from different threads at once.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <memory>

#include "app/ports.hpp"
#include "batch/devices.hpp"
#include "record/driver_log.hpp"

namespace kestrune {

namespace {

class ConsoleRows final : public RowScreen {
  public:
    bool in_place() const override {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        return ::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0;
    }
    void rows_up(Console&, std::uint32_t rows) override {
        const HANDLE screen = ::GetStdHandle(STD_OUTPUT_HANDLE);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (::GetConsoleScreenBufferInfo(screen, &info) == 0) {
            return;
        }
        COORD start{};
        start.X = 0;
        start.Y = static_cast<SHORT>(info.dwCursorPosition.Y > static_cast<SHORT>(rows)
                                         ? info.dwCursorPosition.Y - static_cast<SHORT>(rows)
                                         : 0);
        ::SetConsoleCursorPosition(screen, start);
    }
};

}  // namespace

DeviceChoice named_devices(const std::vector<std::string>& names, WarningLines&) {
    DeviceChoice choice;
    std::vector<std::uint32_t> seen;
    for (const std::string& name : names) {
        const PortChoice port = choose_port(name);
        if (port.driver == nullptr) {
            choice.problem = port.problem;
            return choice;
        }
        if (std::find(seen.begin(), seen.end(), port.device_index) != seen.end()) {
            choice.problem =
                "device index " + std::to_string(port.device_index) + " is named twice";
            return choice;
        }
        seen.push_back(port.device_index);
        // The program's one driver, alive for the whole process: not owned here.
        const std::shared_ptr<Driver> driver(std::shared_ptr<Driver>(), port.driver);
        choice.devices.push_back(
            {port_in_use(port), driver, port.device_index, &system_clock(), steady_microseconds});
    }
    return choice;
}

RowScreen& system_row_screen() {
    static ConsoleRows screen;
    return screen;
}

}  // namespace kestrune
