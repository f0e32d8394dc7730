/*
 * Writes update files built from the sample image into a fresh scratch folder under the system's
 * temporary folder, keeping one path per size in made_ so that each size is written once; the
 * destructor removes the folder with every file in it.
 */
#include "bench/update_files.hpp"

#include <random>
#include <system_error>
#include <vector>

#include "image/update_image.hpp"
#include "tools/pack.hpp"

namespace kestrune::bench {

namespace fs = std::filesystem;

UpdateFiles::UpdateFiles() {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(random()));
    fs::create_directories(folder_);
}

UpdateFiles::~UpdateFiles() {
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, so a destructor never throws.
    fs::remove_all(folder_, ignored);
}

std::string UpdateFiles::make(std::uint32_t file_bytes) {
    if (const auto made = made_.find(file_bytes); made != made_.end()) {
        return made->second;
    }
    std::vector<std::uint8_t> file;
    pack::build_update_file(pack::sample_image(file_bytes - TRAILER_SIZE), {1, 5}, file);
    const std::string path = (folder_ / (std::to_string(file_bytes) + ".fwu")).string();
    // A failed write returns empty and records nothing, so a later call for that size tries again.
    if (!pack::write_file_bytes(path, file)) {
        return {};
    }
    made_.emplace(file_bytes, path);
    return path;
}

}  // namespace kestrune::bench
