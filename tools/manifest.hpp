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
//     "allow_picked_file": false,
//     "next_step": {
//       "text": "Now open the device's settings page.",
//       "url": "https://example.com/settings"
//     },
//     "languages": {
//       "de": {
//         "name": "Kestrune-Hauptfirmware",
//         "notes": "the notes in German",
//         "next_step": "Öffnen Sie jetzt die Einstellungsseite des Geräts."
//       }
//     }
//   }
//
// One JSON object in UTF-8, its members in this order. "next_step" (what the
// customer does after a completed update: a text, and a link that is https:
// or relative) and "languages" (the maker's words per language, by language
// tag, each member optional; the plain ones stand for every other language)
// are there only when given, so that a manifest without them is as it always
// was. A reader takes every manifest whose number it knows and passes over
// members it does not know.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/pack.hpp"
#include "tools/sha256.hpp"

namespace kestrune::pack {

// The format's number: a later format that older pages cannot read gets a
// larger one.
inline constexpr int MANIFEST_FORMAT = 1;

// The maker's words in one language; what is not given stays the plain one.
struct LanguageWords {
    std::optional<std::string> name;
    std::optional<std::string> notes;
    std::optional<std::string> next_step_text;
};

// What to do after a completed update: a text, and a link when `url` is not
// empty.
struct NextStep {
    std::string text;
    std::string url;
};

struct Manifest {
    std::string name;  // what the page calls the update
    std::string file;  // the update file's name beside the page
    std::uint32_t size = 0;
    Sha256Digest sha256{};
    FirmwareVersion version;
    std::string notes;  // any bytes; made valid JSON like every string
    bool allow_picked_file = false;
    std::optional<NextStep> next_step;
    std::map<std::string, LanguageWords> languages;  // by language tag, in name order
};

// The manifest as above, ending in a line end. Strings follow the rule of
// json/json_string.hpp.
std::string manifest_json(const Manifest& manifest);

// Why `name` cannot be a manifest's file (a page fetches only a file from its
// own folder, by a name that JSON carries unchanged): empty, a '/', a '\',
// "..", or bytes that are not UTF-8. Empty when it can.
std::string published_name_problem(std::string_view name);

// Why `tag` cannot name a language of the manifest: it must be a language tag
// of letters and digits such as "de", "pt-BR" or "zh-Hans" (2 or 3 letters,
// then parts of 1 to 8 letters or digits after a '-'). Empty when it can.
std::string language_tag_problem(std::string_view tag);

// Why `url` cannot be the next step's link: the page follows an https:
// address, or one relative to the page, and nothing else (no javascript:,
// data: or http:, no "//" that leaves the scheme to the page, no blanks,
// control characters or '\', and UTF-8 throughout). Empty when it can.
std::string next_step_url_problem(std::string_view url);

}  // namespace kestrune::pack
