// The manifest of a published update: what a web page that holds the update
// file beside it shows and checks before it offers the update.
//
//   {
//     "manifest": 1,
//     "name": "Kestrune main firmware",
//     "file": "Kestrune.fwu",
//     "size": 100000,
//     "sha256": "<64 lower-case hexadecimal digits of the whole file>",
//     "version": "1.5",
//     "notes": "the text of the notes",
//     "allow_picked_file": false
//   }
//
// One JSON object in UTF-8, its members in this order. A reader takes every
// manifest whose number it knows and passes over members it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/pack.hpp"
#include "tools/sha256.hpp"

namespace kestrune::pack {

// The format's number: a later format that older pages cannot read gets a
// larger one.
inline constexpr int MANIFEST_FORMAT = 1;

struct Manifest {
    std::string name;  // what the page calls the update
    std::string file;  // the update file's name beside the page
    std::uint32_t size = 0;
    Sha256Digest sha256{};
    FirmwareVersion version;
    std::string notes;  // any bytes; made valid JSON like every string
    bool allow_picked_file = false;
};

// The manifest as above, ending in a line end. Strings follow the rule of
// json/json_string.hpp.
std::string manifest_json(const Manifest& manifest);

// Why `name` cannot be a manifest's file (a page fetches only a file from its
// own folder, by a name that JSON carries unchanged): empty, a '/', a '\',
// "..", or bytes that are not UTF-8. Empty when it can.
std::string published_name_problem(std::string_view name);

}  // namespace kestrune::pack
