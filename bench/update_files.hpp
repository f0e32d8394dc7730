// Update files for the benchmarks, in a scratch folder of their own under the
// system's temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace kestrune::bench {

// A folder of update files built from the sample image, removed with them at
// the end.
class UpdateFiles {
  public:
    UpdateFiles();
    ~UpdateFiles();
    UpdateFiles(const UpdateFiles&) = delete;
    UpdateFiles& operator=(const UpdateFiles&) = delete;

    // The path of a file of that many bytes, written at the first call for
    // that size; empty when it cannot be written.
    std::string make(std::uint32_t file_bytes);

  private:
    std::filesystem::path folder_;
    std::map<std::uint32_t, std::string> made_;
};

}  // namespace kestrune::bench
