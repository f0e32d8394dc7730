// The one JSON string writer: escapes, well-formed UTF-8 passed on, and
// U+FFFD for each maximal ill-formed part.
#include "json/json_string.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

constexpr const char* FFFD = "\xEF\xBF\xBD";

TEST(JsonString, EscapesAndPassesAndReplaces) {
    const std::string R = FFFD;
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", R"("")"},
        {"Kestrune.fwu", R"("Kestrune.fwu")"},
        {"say \"hi\" C:\\x", R"("say \"hi\" C:\\x")"},
        {"a\nb\rc\td", R"("a\nb\rc\u0009d")"},
        {std::string("\0\x01\x1F\x7F", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"/ ~", R"("/ ~")"},
        // Well-formed UTF-8 of each length, and the edges of its ranges.
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7\""},
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
         "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\""},
        // Unicode's own example of maximal parts: a, 3 x FFFD, b, FFFD, c, 2 x FFFD, d.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "\"a" + R + R + R + "b" + R + "c" + R + R + "d\""},
        // Stray continuation bytes, bytes that start nothing.
        {"\x80\xBF\xC0\xC1\xF5\xFF", "\"" + R + R + R + R + R + R + "\""},
        // Overlong forms and surrogates: each byte alone.
        {"\xC0\x80", "\"" + R + R + "\""},
        {"\xE0\x80\x80", "\"" + R + R + R + "\""},
        {"\xED\xA0\x80", "\"" + R + R + R + "\""},
        {"\xF0\x80\x80\x80", "\"" + R + R + R + R + "\""},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80", "\"" + R + R + R + R + "\""},
        // Cut short: one for the start, at the end or before another byte.
        {"\xE2\x82", "\"" + R + "\""},
        {"\xF0\x9F\x94\"", "\"" + R + "\\\"\""},
        {"\xC3", "\"" + R + "\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << testing::PrintToString(c.text);
        // Well-formed exactly when nothing was replaced.
        EXPECT_EQ(is_well_formed_utf8(c.text), c.json.find(R) == std::string::npos)
            << testing::PrintToString(c.text);
    }
    std::string json = "{";
    append_json_string(json, "a");
    EXPECT_EQ(json, R"({"a")");
}

}  // namespace
}  // namespace kestrune
