/*
 * Turns a Manifest into the JSON text that its header shows, and checks three texts a caller takes
 * from the user before they go into one: the published file name, a language tag and the next
 * step's link. manifest_json gathers each object's members as pairs of a key and a ready-made JSON
 * value, in the header's order, and json_object lays them out. Nested objects are built first and
 * then become plain values of the outer one. Each check returns the first problem it finds as a
 * phrase to follow a colon, or an empty string when the text can be used.
 */
#include "tools/manifest.hpp"

#include <utility>
#include <vector>

#include "json/json_string.hpp"

namespace kestrune::pack {

namespace {

// A JSON object of the given members, one to a line, indented by `indent`
// blanks inside braces that stand at `indent - 2`.
std::string json_object(const std::vector<std::pair<std::string, std::string>>& members,
                        std::size_t indent) {
    // `inside` is the members' indent, and its substr(2) is the closing brace's indent, so
    // `indent` must be at least 2, as the callers' 2, 4 and 6 are.
    const std::string inside(indent, ' ');
    std::string json = "{";
    for (const auto& [key, value] : members) {
        // Before the first member `json` is just "{", so only the later members get a comma.
        // Members a=1 and b=2 at indent 2 give "{", then `  "a": 1,`, then `  "b": 2`, then "}" on
        // its own line.
        json += json.size() > 1 ? ",\n" : "\n";
        // The value goes in as given, so callers pass it already as JSON: a json_string, a number,
        // true or false, or a nested object.
        json += inside + json_string(key) + ": " + value;
    }
    return json + "\n" + inside.substr(2) + "}";
}

}  // namespace

std::string manifest_json(const Manifest& manifest) {
    std::vector<std::pair<std::string, std::string>> members;
    // member only records the pairs, so the order of the calls below is the order of the output.
    const auto member = [&members](std::string_view key, std::string value) {
        members.emplace_back(key, std::move(value));
    };
    const FirmwareVersion version = manifest.version;
    member("manifest", std::to_string(MANIFEST_FORMAT));
    member("name", json_string(manifest.name));
    member("file", json_string(manifest.file));
    member("size", std::to_string(manifest.size));
    member("sha256", json_string(hex_digits(manifest.sha256)));
    // The version is a quoted string and not a JSON number: {1, 5} gives "1.5".
    member("version", json_string(std::to_string(version.major_number) + "." +
                                  std::to_string(version.minor_number)));
    member("notes", json_string(manifest.notes));
    member("allow_picked_file", manifest.allow_picked_file ? "true" : "false");
    // Without a next step the member is left out entirely, and a next step with an empty url
    // leaves out "url".
    if (const auto& next_step = manifest.next_step) {
        std::vector<std::pair<std::string, std::string>> step{
            {"text", json_string(next_step->text)}};
        if (!next_step->url.empty()) {
            step.emplace_back("url", json_string(next_step->url));
        }
        // Indent 4 puts the nested braces at 2, the indent of the outer members.
        member("next_step", json_object(step, 4));
    }
    if (!manifest.languages.empty()) {
        std::vector<std::pair<std::string, std::string>> languages;
        // std::map gives the tags in sorted order, so the same options always give the same text.
        for (const auto& [tag, words] : manifest.languages) {
            std::vector<std::pair<std::string, std::string>> given;
            // Pointers to the three optionals, with their keys in the header's order. A word that
            // is not given is left out, so a language may carry any subset of the three.
            for (const auto& [key, text] :
                 {std::pair{"name", &words.name}, std::pair{"notes", &words.notes},
                  std::pair{"next_step", &words.next_step_text}}) {
                if (*text) {
                    given.emplace_back(key, json_string(**text));
                }
            }
            // Each tag becomes a key of "languages", with its own object one level deeper, at
            // indent 6.
            languages.emplace_back(tag, json_object(given, 6));
        }
        member("languages", json_object(languages, 4));
    }
    // The header promises a line end after the closing brace.
    return json_object(members, 2) + "\n";
}

// The checks run in this order and the first failing one is reported, so "a/..b" is reported for
// its '/'.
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

namespace {

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// The tag is cut at each '-'. The first part must be 2 or 3 letters and each later part 1 to 8
// letters or digits. "zh-Hans" passes; "" and "d1" fail in the first part, and "de-" fails on its
// empty last part.
std::string language_tag_problem(std::string_view tag) {
    std::size_t part_start = 0;
    // part_start passes tag.size() only after the part that ended at the tag's end, so the loop
    // checks every part, including an empty one.
    for (std::size_t part = 0; part_start <= tag.size(); ++part) {
        // A missing '-' gives npos, and min turns that into tag.size(), so the last part runs to
        // the end.
        const std::size_t end = std::min(tag.find('-', part_start), tag.size());
        const std::string_view text = tag.substr(part_start, end - part_start);
        bool fits =
            part == 0 ? text.size() >= 2 && text.size() <= 3 : !text.empty() && text.size() <= 8;
        for (const char c : text) {
            fits = fits && (is_letter(c) || (part > 0 && is_digit(c)));
        }
        if (!fits) {
            return "it is no language tag such as de, pt-BR or zh-Hans";
        }
        part_start = end + 1;
    }
    return {};
}

std::string next_step_url_problem(std::string_view url) {
    if (url.empty()) {
        return "it is empty";
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x20 are the control characters and the blank, and 0x7F is delete. Bytes
        // from 0x80 on pass here and are judged by the UTF-8 check below.
        if (byte <= 0x20 || byte == 0x7F || c == '\\') {
            return "it holds a blank, a control character or a '\\'";
        }
    }
    if (!is_well_formed_utf8(url)) {
        return "it is not UTF-8";
    }
    // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    std::size_t at = 0;
    // A scheme counts only when ':' follows it: "page.html" runs to the end without one, and
    // "a/b:c" stops at the '/', so both go on as relative links.
    while (at < url.size() &&
           (is_letter(url[at]) || (at > 0 && (is_digit(url[at]) || url[at] == '+' ||
                                              url[at] == '-' || url[at] == '.')))) {
        ++at;
    }
    if (at > 0 && at < url.size() && url[at] == ':') {
        std::string scheme(url.substr(0, at));
        for (char& c : scheme) {
            // OR-ing 0x20 lower-cases ASCII letters and leaves digits, '+', '-' and '.' unchanged,
            // since those bytes already have that bit, so "HTTPS" matches.
            c = static_cast<char>(c | 0x20);
        }
        if (scheme != "https") {
            return "its scheme is " + scheme +
                   ":, and the page follows only https: or a relative link";
        }
        if (url.substr(at + 1, 2) != "//" || url.size() == at + 3 || url[at + 3] == '/') {
            return "it names no site after https://";
        }
        return {};
    }
    // Any other link is taken as relative, such as "settings" or "/settings", except one starting
    // with "//".
    if (url.substr(0, 2) == "//") {
        return "it starts with //, which leaves the scheme to the page: write https://";
    }
    return {};
}

}  // namespace kestrune::pack
