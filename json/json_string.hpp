// Text as a JSON string: the one writer of every string in the program's
// JSON (the status record, kestrune-pack's inspect --json and manifest) and
// of the quoted text in the diagnostic log.
//
// Any bytes give valid JSON in UTF-8:
// - well-formed UTF-8 passes unchanged;
// - '"' and '\' are escaped with a backslash, the line ends as \n and \r,
//   every other byte below 0x20 and the byte 0x7F as \u00XX;
// - each byte that is no part of well-formed UTF-8 (a stray continuation
//   byte, an overlong form, a surrogate, a code point above U+10FFFF, a
//   sequence cut short) becomes U+FFFD, one for each maximal part that could
//   have begun a character ("\xE2\x82" gives one, "\xC0\x80" two).
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// `text` in double quotes, as above.
std::string json_string(std::string_view text);

// The same, appended to `json`.
void append_json_string(std::string& json, std::string_view text);

// One JSON object on one line, its members in the order they are added:
// {"name": value, "other": value}.
class JsonObject {
  public:
    // A member whose value is JSON already: a number, null, true, an array,
    // or a string that json_string wrote.
    void add(std::string_view name, std::string_view value);
    // The whole object.
    std::string text() const { return json_ + "}"; }

  private:
    std::string json_ = "{";
};

// Whether `text` is well-formed UTF-8 throughout: json_string passes it on
// unchanged, apart from its escapes.
bool is_well_formed_utf8(std::string_view text);

}  // namespace kestrune
