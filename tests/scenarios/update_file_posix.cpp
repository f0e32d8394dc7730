// A scenario's update file as a file in a scratch folder, removed at exit.
#include <filesystem>
#include <vector>

#include "tests/scenarios/update_file.hpp"
#include "tests/support/scratch_folder.hpp"

namespace kestrune::scenarios {

std::string place_update_file(std::span<const std::uint8_t> bytes) {
    static const testing::ScratchFolder folder;
    const std::string path = folder.file("Kestrune.fwu");
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (bytes.empty()) {
        return path;
    }
    return folder.write("Kestrune.fwu", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace kestrune::scenarios
