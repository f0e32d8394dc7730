// Prints what each of the program's JSON writers makes of random byte
// strings, for check_json.py to judge with a JSON parser of its own.
//
// One line per sample: "FIELD HEX JSON", where FIELD names the member of the
// object that holds the string, HEX is the string's bytes and JSON the
// writer's object, both in hexadecimal.
//
// usage: kestrune-json-samples [COUNT [SEED]]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "record/status_record.hpp"
#include "sim/fake_clock.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/scripted_console.hpp"
#include "tests/support/scripted_driver.hpp"
#include "tools/pack.hpp"
#include "tools/pack_command.hpp"

namespace {

using namespace kestrune;

// Pieces that make up the strings, in hexadecimal: plain text, the bytes
// JSON must escape, well-formed UTF-8 of each length and at the edges of its
// ranges, and bytes that are no part of any.
constexpr const char* PIECES_HEX =
    "61 4b657374 20 22 5c "                  // text, quote, backslash
    "0a 0d 09 01 1f 7f "                     // control characters
    "c3a9 e282ac f09f94a7 efbfbd "           // well-formed
    "ed9fbf ee8080 f48fbfbf c280 e0a080 "    // and its edges
    "80 bf c1 f5 fe ff "                     // bytes that start nothing
    "c080 e08080 f0808080 eda080 f4908080 "  // overlong, surrogate, too high
    "c3 e282 f09f94";                        // cut short

std::vector<std::string> pieces() {
    std::vector<std::string> list;
    std::istringstream words(PIECES_HEX);
    std::string word;
    while (words >> word) {
        std::string piece;
        for (std::size_t at = 0; at + 1 < word.size(); at += 2) {
            piece += static_cast<char>(std::stoi(word.substr(at, 2), nullptr, 16));
        }
        list.push_back(piece);
    }
    return list;
}

std::string random_string(std::mt19937& random) {
    static const std::vector<std::string> PIECES = pieces();
    std::uniform_int_distribution<int> length(1, 12);  // an empty port is null
    std::uniform_int_distribution<std::size_t> piece(0, PIECES.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text;
    const int count = length(random);
    for (int at = 0; at < count; ++at) {
        // Every other piece a byte of any value.
        if (random() % 2 == 0) {
            text += static_cast<char>(byte(random));
        } else {
            text += PIECES[piece(random)];
        }
    }
    return text;
}

std::string hex_of(const std::string& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto value = static_cast<unsigned char>(c);
        hex += DIGITS[value >> 4];
        hex += DIGITS[value & 0xF];
    }
    return hex.empty() ? "-" : hex;
}

void print_sample(const char* field, const std::string& bytes, const std::string& json) {
    std::printf("%s %s %s\n", field, hex_of(bytes).c_str(), hex_of(json).c_str());
}

// The output of kestrune-pack with these arguments; exits when it fails.
std::string pack_output(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    if (pack::run_pack_command(args, in, out, err) != 0) {
        std::fprintf(stderr, "%s %s: %s", args[0].c_str(), hex_of(args[1]).c_str(),
                     err.str().c_str());
        std::exit(2);
    }
    return out.str();
}

// A file name of the random bytes: no '/' and no NUL, not "." or "..".
std::string file_name_of(std::string bytes) {
    for (char& c : bytes) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    return "f" + bytes.substr(0, 200);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::mt19937 random(argc > 2 ? static_cast<std::uint32_t>(std::atoll(argv[2])) : 20U);

    sim::FakeClock clock;
    testing::ScriptedDriver driver(clock);
    testing::ScriptedConsole console(clock);
    const auto state = std::make_unique<RunState>(driver, clock, console);
    state->ending = Ending::not_found;
    const testing::ScratchFolder folder;
    std::vector<std::uint8_t> update_file;
    pack::build_update_file(pack::sample_image(16), {1, 5}, update_file);
    folder.write("Kestrune.fwu", update_file);

    for (int sample = 0; sample < count; ++sample) {
        const std::string port = random_string(random);
        print_sample("port", port, status_json(*state, 0, {0, 0, 0, port}));

        const std::string path = folder.file(file_name_of(random_string(random)));
        std::error_code error;
        std::filesystem::remove(path, error);
        folder.write(std::filesystem::path(path).filename().string(), update_file);
        print_sample("file", path, pack_output({"inspect", "--json", path}));

        // A manifest's name and notes.
        const std::string name = random_string(random);
        const std::string notes = random_string(random);
        folder.write("notes.txt", std::vector<std::uint8_t>(notes.begin(), notes.end()));
        const std::string manifest =
            pack_output({"manifest", folder.file("Kestrune.fwu"), "--name=" + name, "--notes",
                         folder.file("notes.txt")});
        print_sample("name", name, manifest);
        print_sample("notes", notes, manifest);
    }
    return 0;
}
