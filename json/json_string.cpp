#include "json/json_string.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrune {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// How long the well-formed sequence that starts with `lead` is, and the range
// its second byte must lie in (the later ones lie in 0x80..0xBF); 0 for a
// byte that starts none.
struct SequenceStart {
    std::size_t length;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

SequenceStart sequence_start(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return {3, 0xA0, 0xBF};  // no overlong forms
    }
    if (lead == 0xED) {
        return {3, 0x80, 0x9F};  // no surrogates
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return {4, 0x90, 0xBF};  // no overlong forms
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (lead == 0xF4) {
        return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    }
    return {0, 0, 0};
}

// The number of bytes from `at` on that belong to one well-formed sequence
// (`complete` true) or to the longest start of one (`complete` false, at
// least one byte: a byte that starts nothing stands alone).
std::size_t sequence_at(std::string_view text, std::size_t at, bool& complete) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    const SequenceStart start = sequence_start(lead);
    complete = false;
    if (start.length == 0) {
        return 1;
    }
    std::size_t length = 1;
    while (length < start.length && at + length < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[at + length]);
        const std::uint8_t low = length == 1 ? start.second_low : 0x80;
        const std::uint8_t high = length == 1 ? start.second_high : 0xBF;
        if (byte < low || byte > high) {
            return length;
        }
        ++length;
    }
    complete = length == start.length;
    return length;
}

}  // namespace

void append_json_string(std::string& json, std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    json += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte >= 0x80) {
            bool complete = false;
            const std::size_t length = sequence_at(text, at, complete);
            if (complete) {
                json += text.substr(at, length);
            } else {
                json += REPLACEMENT_CHARACTER;
            }
            at += length;
            continue;
        }
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (c == '\n') {
            json += "\\n";
        } else if (c == '\r') {
            json += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            json += "\\u00";
            json += HEX_DIGITS[byte >> 4];
            json += HEX_DIGITS[byte & 0xF];
        } else {
            json += c;
        }
        ++at;
    }
    json += '"';
}

bool is_well_formed_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        bool complete = true;
        at += static_cast<std::uint8_t>(text[at]) < 0x80 ? 1 : sequence_at(text, at, complete);
        if (!complete) {
            return false;
        }
    }
    return true;
}

std::string json_string(std::string_view text) {
    std::string json;
    json.reserve(text.size() + 2);
    append_json_string(json, text);
    return json;
}

void JsonObject::add(std::string_view name, std::string_view value) {
    if (json_.size() > 1) {
        json_ += ", ";
    }
    append_json_string(json_, name);
    json_ += ": ";
    json_ += value;
}

}  // namespace kestrune
