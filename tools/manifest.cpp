#include "tools/manifest.hpp"

#include "json/json_string.hpp"

namespace kestrune::pack {

std::string manifest_json(const Manifest& manifest) {
    std::string json = "{\n";
    const auto member = [&json](std::string_view key, const std::string& value) {
        json += json.size() > 2 ? ",\n  \"" : "  \"";
        json += key;
        json += "\": ";
        json += value;
    };
    const FirmwareVersion version = manifest.version;
    member("manifest", std::to_string(MANIFEST_FORMAT));
    member("name", json_string(manifest.name));
    member("file", json_string(manifest.file));
    member("size", std::to_string(manifest.size));
    member("sha256", json_string(hex_digits(manifest.sha256)));
    member("version", json_string(std::to_string(version.major_number) + "." +
                                  std::to_string(version.minor_number)));
    member("notes", json_string(manifest.notes));
    member("allow_picked_file", manifest.allow_picked_file ? "true" : "false");
    return json + "\n}\n";
}

std::string published_name_problem(std::string_view name) {
    if (name.empty()) {
        return "it is empty";
    }
    if (name.find_first_of("/\\") != std::string_view::npos) {
        return "it holds a '/' or a '\\'";
    }
    if (name.find("..") != std::string_view::npos) {
        return "it holds \"..\"";
    }
    if (!is_well_formed_utf8(name)) {
        return "it is not UTF-8";
    }
    return {};
}

}  // namespace kestrune::pack
