/*
 * Runs the kestrune-pack command line. run_pack_command finds the first word in COMMANDS, takes a
 * --json right after it for a command that accepts it, checks the argument count unless the
 * command reads its own words, and calls the command with a Context of the given streams. build
 * and sample both end in write_update_file, and inspect prints what the updater would make of a
 * file. manifest parses its own options, refuses bad words before reading any file, runs the
 * updater's own load_update_bytes, and only then prints manifest_json. Errors go to err with the
 * tool's name in front, and a failed final flush of out turns the run into a failure.
 */
#include "tools/pack_command.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <ios>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json_string.hpp"
#include "tools/manifest.hpp"
#include "tools/pack.hpp"

namespace kestrune::pack {

namespace {

// The project's version, given by the build.
constexpr const char* PACK_VERSION = KESTRUNE_VERSION;

// Printed after every command-line error and in the help.
constexpr const char* USAGE =
    "usage: kestrune-pack build IMAGE MAJOR.MINOR OUT\n"
    "       kestrune-pack sample SIZE MAJOR.MINOR OUT\n"
    "       kestrune-pack inspect [--json] FILE\n"
    "       kestrune-pack manifest FILE [--notes NOTES] [--name TEXT] [--allow-picked-file]\n"
    "                [--next-step-text TEXT [--next-step-url URL]] [--name-for LANG TEXT]\n"
    "                [--notes-for LANG NOTES] [--next-step-text-for LANG TEXT]\n"
    "       kestrune-pack --help | --version\n";

// The most bytes of notes a manifest carries.
constexpr std::uint32_t NOTES_LIMIT = 1'000'000;

// The help text below writes the limit out as 4999996 twice; this assert stops the build when
// MAX_IMAGE_LENGTH changes and the text does not.
static_assert(MAX_IMAGE_LENGTH == 4'999'996, "the help names the largest image");
constexpr const char* HELP_BODY =
    "Commands:\n"
    "  build IMAGE MAJOR.MINOR OUT\n"
    "      Writes the update file OUT: the bytes of the firmware image IMAGE\n"
    "      unchanged, then the new version (2 bytes), then the CRC-16 over both\n"
    "      (2 bytes, high byte first).\n"
    "  sample SIZE MAJOR.MINOR OUT\n"
    "      Like build, with SIZE bytes of made-up image data, the same on every\n"
    "      run: a file to try the updater and its link with, not a firmware.\n"
    "  inspect [--json] FILE\n"
    "      Shows what kestrune-update makes of FILE: image length, new version,\n"
    "      stored and computed checksum, and whether it would accept the file.\n"
    "      With --json: the same as one JSON object on one line.\n"
    "  manifest FILE [--notes NOTES] [--name TEXT] [--allow-picked-file]\n"
    "      Checks FILE as kestrune-update would and writes to standard output\n"
    "      the manifest.json that publishes it on the web page beside it: the\n"
    "      format's number, the name (TEXT, else the file's name), the file's\n"
    "      name, size and SHA-256, its new version, the notes (the text of the\n"
    "      file NOTES, else empty) and whether the page may also take a file\n"
    "      the user picks (only with --allow-picked-file).\n"
    "      --next-step-text TEXT and --next-step-url URL: what the customer does\n"
    "      after a completed update, shown only then, as text, with its link.\n"
    "      --name-for, --notes-for and --next-step-text-for: the name, the notes\n"
    "      (the text of the file NOTES) and the next step's text in the language\n"
    "      LANG, each for as many languages as wanted; the plain ones stand for\n"
    "      every other language.\n"
    "\n"
    "Arguments:\n"
    "  IMAGE        the firmware image, a regular file of at most 4999996 bytes\n"
    "  MAJOR.MINOR  the new firmware's version, two decimal numbers 0..255\n"
    "  SIZE         a decimal number of bytes, 0..4999996\n"
    "  OUT          the file to write; an existing file is replaced, whole or\n"
    "               not at all (a new file beside it takes its name).\n"
    "               kestrune-update reads Kestrune.fwu in its current folder.\n"
    "  FILE         an update file, a regular file\n"
    "  NOTES        a text file of at most 1000000 bytes, shown as it is\n"
    "  LANG         a language tag: de, fr, ja, pt-BR, zh-Hans ...\n"
    "  URL          an https: address, or one relative to the page\n"
    "  -            as IMAGE or FILE: standard input; as OUT: standard output\n"
    "               (the line saying what was written then goes to standard error)\n"
    "\n"
    "Examples:\n"
    "  kestrune-pack build firmware.bin 2.15 Kestrune.fwu\n"
    "  kestrune-pack inspect Kestrune.fwu\n"
    "  kestrune-pack sample 100000 1.0 Kestrune.fwu\n"
    "  kestrune-pack manifest Kestrune.fwu --notes notes.txt > manifest.json\n"
    "\n"
    "Exit codes:\n"
    "  0  the file is written; or inspected (or its manifest written), and\n"
    "     kestrune-update would accept it\n"
    "  1  inspected, and kestrune-update would refuse it: checksum bad or too\n"
    "     short; for manifest also longer than it reads (no manifest written)\n"
    "  2  wrong arguments, a file or standard input that cannot be read, or\n"
    "     output that cannot be written whole (a full disk, a closed pipe)\n";

// Returns EXIT_FAILED, so a caller can report and leave in one statement: return fail(...).
int fail(std::ostream& err, const std::string& message) {
    err << "kestrune-pack: " << message << '\n';
    return EXIT_FAILED;
}

// A command line the tool does not understand: the reason, then the usage.
int fail_usage(std::ostream& err, const std::string& message) {
    err << "kestrune-pack: " << message << '\n' << USAGE;
    return EXIT_FAILED;
}

// The streams and options of one command.
struct Context {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool json = false;
};

// STANDARD_STREAM is the word that stands for standard input or output, "-" in the help.
bool is_standard_stream(const std::string& path) {
    return path == STANDARD_STREAM;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// A file in messages: its quoted path, or the standard stream it stands for.
std::string file_name(const std::string& path, const char* stream) {
    // "-" with "standard input" gives standard input, and "a.bin" gives 'a.bin'. quoted adds only
    // the quotes and escapes nothing.
    return is_standard_stream(path) ? std::string(stream) : quoted(path);
}

std::string version_text(FirmwareVersion version) {
    return std::to_string(version.major_number) + "." + std::to_string(version.minor_number);
}

// Callers pass the subject with its verb, for instance "size 6000000 is", which then reads as
// "size 6000000 is too large: the image may have at most 4999996 bytes ...".
std::string too_large_message(const std::string& what) {
    return what + " too large: the image may have at most " + std::to_string(MAX_IMAGE_LENGTH) +
           " bytes (" + std::to_string(IMAGE_CAPACITY) + " with the 4-byte trailer)";
}

// The error for a file that read_file_bytes did not read, or an empty text.
std::string read_failure(const std::string& path, ReadOutcome outcome,
                         const std::error_code& error) {
    // Only the two failures have a message. Callers handle read and longer_than_limit before
    // calling, so the empty text is never shown.
    switch (outcome) {
        case ReadOutcome::cannot_read:
            return "cannot read " + file_name(path, "standard input") + ": " + error.message();
        case ReadOutcome::not_regular_file:
            return quoted(path) + " is not a regular file";
        case ReadOutcome::read:
        case ReadOutcome::longer_than_limit:
            break;
    }
    return {};
}

// Reads the file at path, or standard input for "-", as read_file_bytes does.
ReadOutcome read_input(const std::string& path, std::uint32_t limit, std::istream& in,
                       std::vector<std::uint8_t>& bytes, std::error_code& error) {
    // A named file keeps read_file_bytes' rules, including its refusal of a file that is not
    // regular; standard input can only end in read, cannot_read or longer_than_limit.
    if (!is_standard_stream(path)) {
        return read_file_bytes(path, limit, bytes, error);
    }
    error.clear();
    // One byte more than the limit tells an input that is too long.
    bytes.resize(std::size_t{limit} + 1);
    // A short input sets eofbit and failbit, which is normal here. gcount gives the bytes actually
    // read, and only a real read error below counts as a failure.
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // When the stream reads through an InputBuffer that reports an error, that error is the
    // system's reason. Otherwise bad() is the only sign left, and it is reported as io_error.
    const auto* source = dynamic_cast<const InputBuffer*>(in.rdbuf());
    if (source != nullptr && source->read_error()) {
        error = source->read_error();
    } else if (in.bad()) {
        error = std::make_error_code(std::errc::io_error);
    }
    // As with read_file_bytes, a failed read leaves bytes empty.
    if (error) {
        bytes.clear();
        return ReadOutcome::cannot_read;
    }
    return bytes.size() > limit ? ReadOutcome::longer_than_limit : ReadOutcome::read;
}

void warn_empty_image(std::ostream& err) {
    err << "kestrune-pack: warning: the image is empty: kestrune-update erases the device's main "
           "firmware and writes nothing in its place\n";
}

// The steps run in order: the version is parsed, the file is built, an empty image is warned
// about, then the file is written. A bad version is therefore reported before anything is written.
int write_update_file(const std::vector<std::uint8_t>& image, const std::string& version_arg,
                      const std::string& out_path, const Context& context) {
    FirmwareVersion version;
    if (!parse_version(version_arg, version)) {
        return fail(context.err, "bad version " + quoted(version_arg) +
                                     ": expected MAJOR.MINOR, each a decimal number 0..255");
    }
    std::vector<std::uint8_t> file;
    if (build_update_file(image, version, file) != BuildOutcome::built) {
        return fail(context.err, too_large_message("image"));
    }
    if (image.empty()) {
        warn_empty_image(context.err);
    }
    // The file's bytes on standard output leave only the error stream for the status.
    std::ostream* status = &context.out;
    if (is_standard_stream(out_path)) {
        context.out.write(reinterpret_cast<const char*>(file.data()),
                          static_cast<std::streamsize>(file.size()));
        // flush makes a write error on out show now, rather than after the status line.
        if (!context.out.flush()) {
            return fail(context.err, "cannot write standard output");
        }
        status = &context.err;
    } else {
        std::error_code error;
        // write_file_bytes replaces an existing file whole or leaves it alone, so a failure here
        // keeps the old OUT.
        if (!write_file_bytes(out_path, file, error)) {
            return fail(context.err, "cannot write " + quoted(out_path) + ": " + error.message());
        }
    }
    *status << "wrote " << (is_standard_stream(out_path) ? "standard output" : out_path)
            << ": image " << image.size() << " bytes, version " << version_text(version) << '\n';
    return EXIT_DONE;
}

// run_pack_command has already checked that exactly three words follow the command, so args[1] to
// args[3] exist.
int build_command(const std::vector<std::string>& args, const Context& context) {
    const std::string& image_path = args[1];
    std::vector<std::uint8_t> image;
    std::error_code error;
    // Reading at most MAX_IMAGE_LENGTH plus one byte tells a too-long image without reading it
    // whole.
    const ReadOutcome outcome = read_input(image_path, MAX_IMAGE_LENGTH, context.in, image, error);
    if (outcome == ReadOutcome::longer_than_limit) {
        return fail(context.err,
                    too_large_message(file_name(image_path, "standard input") + " is"));
    }
    if (outcome != ReadOutcome::read) {
        return fail(context.err, read_failure(image_path, outcome, error));
    }
    return write_update_file(image, args[2], args[3], context);
}

int sample_command(const std::vector<std::string>& args, const Context& context) {
    std::uint32_t size = 0;
    if (!parse_size(args[1], MAX_IMAGE_LENGTH, size)) {
        // parse_size fails both on words that are not digits and on numbers past the limit. An
        // all-digit word can only have failed on size, even one too big for 32 bits: "6000000" is
        // too large, while "12k" and "" are bad sizes.
        if (!args[1].empty() && args[1].find_first_not_of("0123456789") == std::string::npos) {
            return fail(context.err, too_large_message("size " + args[1] + " is"));
        }
        return fail(context.err,
                    "bad size " + quoted(args[1]) + ": expected a decimal number of bytes");
    }
    return write_update_file(sample_image(size), args[2], args[3], context);
}

// Four upper-case hexadecimal digits after a lower-case "0x": 10 gives 0x000A. std::uppercase does
// not touch the literal "0x".
std::string hex_text(std::uint16_t value) {
    std::ostringstream text;
    text << "0x" << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << value;
    return text.str();
}

// The description as one JSON object on one line; the fields that need the
// trailer are null without it.
void write_json_description(std::ostream& out, const std::string& path,
                            const UpdateFileDescription& description) {
    // Every field written through this lambda becomes null when there is no trailer. checksum_good
    // is written outside it, so it is always present, and false without a trailer.
    const auto field = [&](const char* name, const std::string& value) {
        out << ',' << json_string(name) << ':' << (description.has_trailer ? value : "null");
    };
    out << "{\"file\":" << json_string(path) << ",\"read_length\":" << description.read_length
        << ",\"cut_short\":" << (description.cut_short ? "true" : "false")
        << ",\"has_trailer\":" << (description.has_trailer ? "true" : "false");
    field("image_length", std::to_string(description.image_length));
    field("new_version", json_string(version_text(description.version)));
    field("stored_checksum", std::to_string(description.stored_checksum));
    field("computed_checksum", std::to_string(description.computed_checksum));
    out << ",\"checksum_good\":" << (description.checksum_good ? "true" : "false") << "}\n";
}

// A file longer than the capacity is not an error here. Its first IMAGE_CAPACITY + 1 bytes are
// kept, and describe_update_file clips them to IMAGE_CAPACITY and sets cut_short.
int inspect_command(const std::vector<std::string>& args, const Context& context) {
    std::ostream& out = context.out;
    const std::string& path = args[1];
    std::vector<std::uint8_t> file;
    std::error_code error;
    // Beyond the capacity the updater reads nothing more: neither does inspect.
    const ReadOutcome outcome = read_input(path, IMAGE_CAPACITY, context.in, file, error);
    if (outcome == ReadOutcome::cannot_read || outcome == ReadOutcome::not_regular_file) {
        return fail(context.err, read_failure(path, outcome, error));
    }
    const UpdateFileDescription description = describe_update_file(file);
    // Exit 1 (EXIT_CHECKSUM_BAD) covers a bad checksum and a missing trailer alike, since
    // checksum_good is false in both cases.
    const int exit_code = description.checksum_good ? EXIT_DONE : EXIT_CHECKSUM_BAD;
    if (context.json) {
        write_json_description(out, path, description);
        return exit_code;
    }
    out << "file: " << path << '\n';
    if (description.cut_short) {
        out << "note: longer than " << IMAGE_CAPACITY << " bytes; the updater reads only the first "
            << IMAGE_CAPACITY << '\n';
    }
    // Without a trailer only the length is printed, and the file still counts as "checksum bad",
    // as the updater would refuse it.
    if (!description.has_trailer) {
        out << "file length: " << description.read_length
            << " bytes, too short for the 4-byte trailer\n"
            << "checksum bad\n";
        return EXIT_CHECKSUM_BAD;
    }
    out << "image length: " << description.image_length << " bytes\n"
        << "new version: " << version_text(description.version) << '\n'
        << "checksum: stored " << hex_text(description.stored_checksum) << ", computed "
        << hex_text(description.computed_checksum) << '\n'
        << (description.checksum_good ? "checksum good\n" : "checksum bad\n");
    return exit_code;
}

// The words of manifest's options, as given.
struct ManifestOptions {
    // Every word that is not an option, in order. manifest_command requires exactly one.
    std::vector<std::string> files;
    std::optional<std::string> notes_path;
    std::optional<std::string> name;
    bool allow_picked_file = false;
    std::optional<std::string> next_step_text;
    std::optional<std::string> next_step_url;
    // Per language tag: the name, the notes' file and the next step's text.
    std::map<std::string, LanguageWords> languages;
};

// Reads manifest's command line into `options`; an empty text, or the reason
// it cannot be read.
std::string read_manifest_options(const std::vector<std::string>& args, ManifestOptions& options) {
    // The options that take a language tag before their value, and where the
    // value goes.
    using Field = std::optional<std::string> LanguageWords::*;
    // Each option that takes a language tag, paired with the LanguageWords member its value goes
    // to.
    const std::pair<std::string_view, Field> per_language[] = {
        {"--name-for", &LanguageWords::name},
        {"--notes-for", &LanguageWords::notes},
        {"--next-step-text-for", &LanguageWords::next_step_text},
    };
    // Only "--" marks an option, so "-" and words such as "-x" are taken as file names.
    const auto is_option = [](const std::string& word) { return word.compare(0, 2, "--") == 0; };
    // args[0] is the command word.
    for (std::size_t at = 1; at < args.size(); ++at) {
        const std::string& word = args[at];
        // Tested before any '=' is split off, so "--allow-picked-file=yes" ends as an unknown
        // option.
        if (word == "--allow-picked-file") {
            options.allow_picked_file = true;
            continue;
        }
        if (word.size() < 2 || !is_option(word)) {
            options.files.push_back(word);
            continue;
        }
        // The word up to its first '=': "--name=Foo" gives "--name".
        const std::string option = word.substr(0, word.find('='));
        const auto language_option =
            std::find_if(std::begin(per_language), std::end(per_language),
                         [&](const auto& entry) { return entry.first == option; });
        if (language_option != std::end(per_language)) {
            // Language options take no "=" form. They need two following words, neither starting
            // with "--", and a non-empty value. An empty tag is caught by language_tag_problem
            // below.
            if (option.size() < word.size() || at + 2 >= args.size() || is_option(args[at + 1]) ||
                is_option(args[at + 2]) || args[at + 2].empty()) {
                return "option " + quoted(option) + " needs a language tag and a value";
            }
            const std::string& tag = args[at + 1];
            if (const std::string problem = language_tag_problem(tag); !problem.empty()) {
                return "option " + quoted(option) + ": " + quoted(tag) + ": " + problem;
            }
            // Tags name the same language whatever their case.
            std::string key = tag;
            for (const auto& [known, words] : options.languages) {
                if (known.size() == tag.size() &&
                    std::equal(known.begin(), known.end(), tag.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                    })) {
                    key = known;
                }
            }
            // operator[] creates the language's entry on first use.
            std::optional<std::string>& value = options.languages[key].*(language_option->second);
            if (value) {
                return "option " + quoted(option) + " is given twice for " + pack::quoted(key);
            }
            // For --notes-for this is a file's name. manifest_command later replaces it with the
            // file's text.
            value = args[at + 2];
            at += 2;
            continue;
        }
        // The options with one value. Given twice, a plain option keeps its last value.
        std::optional<std::string>* value = option == "--notes"            ? &options.notes_path
                                            : option == "--name"           ? &options.name
                                            : option == "--next-step-text" ? &options.next_step_text
                                            : option == "--next-step-url"  ? &options.next_step_url
                                                                           : nullptr;
        if (value == nullptr) {
            return "unknown option " + quoted(word);
        }
        // The "=" form takes the rest of the word, and otherwise the next word is taken unless it
        // is an option. "--name=" and an empty next word both end at the empty-value check below.
        if (option.size() < word.size()) {
            *value = word.substr(option.size() + 1);
        } else if (at + 1 < args.size() && !is_option(args[at + 1])) {
            *value = args[++at];
        } else {
            return "option " + quoted(option) + " needs a value";
        }
        if ((*value)->empty()) {
            return "option " + quoted(option) + " needs a value";
        }
    }
    return {};
}

// Reads a notes file (or standard input for "-") into `notes`; an empty text,
// or the error.
std::string read_notes(const std::string& path, std::istream& in, std::string& notes) {
    // The notes are read through read_input, so "-" reads them from standard input, and they are
    // limited to NOTES_LIMIT bytes.
    std::vector<std::uint8_t> bytes;
    std::error_code error;
    const ReadOutcome outcome = read_input(path, NOTES_LIMIT, in, bytes, error);
    if (outcome == ReadOutcome::longer_than_limit) {
        return file_name(path, "standard input") + " is too large for notes: at most " +
               std::to_string(NOTES_LIMIT) + " bytes";
    }
    if (outcome != ReadOutcome::read) {
        return read_failure(path, outcome, error);
    }
    // The bytes are kept as they are; manifest_json turns them into a valid JSON string.
    notes.assign(bytes.begin(), bytes.end());
    return {};
}

// kestrune-pack manifest FILE [--notes NOTES] [--name TEXT] [--allow-picked-file]
//     [--next-step-text TEXT [--next-step-url URL]] [--name-for LANG TEXT]
//     [--notes-for LANG NOTES] [--next-step-text-for LANG TEXT]
int manifest_command(const std::vector<std::string>& args, const Context& context) {
    // Every check that needs no file comes first: options, argument count, the link and its text,
    // standard input, then the published name. A usage error therefore reads nothing, and in
    // particular no standard input.
    ManifestOptions options;
    if (const std::string problem = read_manifest_options(args, options); !problem.empty()) {
        return fail_usage(context.err, problem);
    }
    const std::vector<std::string>& files = options.files;
    if (files.size() != 1) {
        return fail_usage(context.err,
                          "manifest takes 1 argument (FILE) besides its options, got " +
                              std::to_string(files.size()));
    }
    const std::string& path = files.front();
    // The manifest's "file" is the name of this path, so standard input, which has no name, cannot
    // be used.
    if (is_standard_stream(path)) {
        return fail(context.err, "manifest needs the update file by its name, not standard input");
    }
    if (options.next_step_url && !options.next_step_text) {
        return fail_usage(context.err, "option '--next-step-url' needs '--next-step-text'");
    }
    if (options.next_step_url) {
        if (const std::string problem = next_step_url_problem(*options.next_step_url);
            !problem.empty()) {
            return fail(context.err, "the next step's link " +
                                         pack::quoted(*options.next_step_url) + ": " + problem);
        }
    }
    // Standard input can be used up only once, so at most one notes option may name "-".
    std::size_t from_standard_input =
        options.notes_path && is_standard_stream(*options.notes_path) ? 1 : 0;
    for (const auto& [tag, words] : options.languages) {
        if (words.next_step_text && !options.next_step_text) {
            return fail_usage(context.err,
                              "option '--next-step-text-for' needs '--next-step-text', the text "
                              "for every other language");
        }
        from_standard_input += words.notes && is_standard_stream(*words.notes) ? 1 : 0;
    }
    if (from_standard_input > 1) {
        return fail_usage(context.err, "standard input ('-') can give the notes only once");
    }
    // The file's name as it will stand beside the page.
    const std::string published_name = std::filesystem::path(path).filename().string();
    if (const std::string problem = published_name_problem(published_name); !problem.empty()) {
        return fail(context.err, "the file's name " + quoted(published_name) +
                                     " cannot stand beside the page: " + problem);
    }

    std::vector<std::uint8_t> file;
    std::error_code error;
    // Unlike inspect, a file longer than the updater reads is refused here with exit 1, and no
    // manifest is written.
    const ReadOutcome outcome = read_file_bytes(path, IMAGE_CAPACITY, file, error);
    if (outcome == ReadOutcome::cannot_read || outcome == ReadOutcome::not_regular_file) {
        return fail(context.err, read_failure(path, outcome, error));
    }
    if (outcome == ReadOutcome::longer_than_limit) {
        context.err << "kestrune-pack: " << quoted(path) << " has more than " << IMAGE_CAPACITY
                    << " bytes: kestrune-update would read only the first\n";
        return EXIT_CHECKSUM_BAD;
    }
    // The updater's own check of the file.
    const auto image = std::make_unique<UpdateImage>();
    // The outcome of the updater's own loading decides. The message tells a file too short for the
    // trailer apart from a bad checksum by its size.
    if (load_update_bytes(*image, file) != LoadOutcome::loaded) {
        context.err << "kestrune-pack: " << quoted(path) << ": "
                    << (file.size() < TRAILER_SIZE ? "too short for the 4-byte trailer"
                                                   : "checksum bad")
                    << ": kestrune-update would refuse it\n";
        return EXIT_CHECKSUM_BAD;
    }
    if (image->image_length() == 0) {
        warn_empty_image(context.err);
    }

    std::string notes;
    if (options.notes_path) {
        if (const std::string problem = read_notes(*options.notes_path, context.in, notes);
            !problem.empty()) {
            return fail(context.err, problem);
        }
    }
    // The fields in Manifest's order: the name (--name or the file's name), the published name,
    // the loaded image's file length, the SHA-256 of the bytes read, the version from the image,
    // the notes, the option, no next step yet, and the languages.
    Manifest manifest{options.name.value_or(published_name),
                      published_name,
                      image->file_length,
                      sha256(file),
                      {image->new_major(), image->new_minor()},
                      notes,
                      options.allow_picked_file,
                      std::nullopt,
                      options.languages};
    if (options.next_step_text) {
        // Without --next-step-url the link is empty, so manifest_json leaves "url" out.
        manifest.next_step = NextStep{*options.next_step_text, options.next_step_url.value_or("")};
    }
    // The notes' option holds a file's name until the file is read.
    for (auto& [tag, words] : manifest.languages) {
        if (words.notes) {
            std::string text;
            if (const std::string problem = read_notes(*words.notes, context.in, text);
                !problem.empty()) {
                return fail(context.err, problem);
            }
            words.notes = text;
        }
    }
    // Written only after every check and read has passed, so standard output never gets a partial
    // manifest.
    context.out << manifest_json(manifest);
    return EXIT_DONE;
}

int help_command(const std::vector<std::string>&, const Context& context) {
    context.out << "kestrune-pack " << PACK_VERSION
                << ": builds and inspects update files for kestrune-update.\n\n"
                << USAGE << '\n'
                << HELP_BODY;
    return EXIT_DONE;
}

// Prints only the name and version, without the usage.
int version_command(const std::vector<std::string>&, const Context& context) {
    context.out << "kestrune-pack " << PACK_VERSION << '\n';
    return EXIT_DONE;
}

// How many arguments a command takes when it does not read them itself.
constexpr std::size_t OWN_ARGUMENTS = static_cast<std::size_t>(-1);

struct Command {
    const char* name;
    const char* parameters;  // empty: the command takes no arguments
    std::size_t argument_count;
    bool takes_json;  // accepts --json before its arguments
    int (*run)(const std::vector<std::string>& args, const Context& context);
};

// Searched in order by exact name; "--help", "-h" and "help" all run the same help.
constexpr Command COMMANDS[] = {
    {"build", "IMAGE MAJOR.MINOR OUT", 3, false, build_command},
    {"sample", "SIZE MAJOR.MINOR OUT", 3, false, sample_command},
    {"inspect", "FILE", 1, true, inspect_command},
    {"manifest", "FILE", OWN_ARGUMENTS, false, manifest_command},
    {"--help", "", 0, false, help_command},
    {"-h", "", 0, false, help_command},
    {"help", "", 0, false, help_command},
    {"--version", "", 0, false, version_command},
};

}  // namespace

int run_pack_command(const std::vector<std::string>& given_args, std::istream& in,
                     std::ostream& out, std::ostream& err) {
    // A copy, because a --json may be erased from it.
    std::vector<std::string> args = given_args;
    // No words at all: only the usage, with no message before it.
    if (args.empty()) {
        err << USAGE;
        return EXIT_FAILED;
    }
    const std::string& word = args[0];
    const auto command = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                      [&](const Command& c) { return word == c.name; });
    if (command == std::end(COMMANDS)) {
        // A word starting with '-' is called an option, unless it is "-" alone: "-x" is an unknown
        // option and "-" an unknown command.
        const bool option = word.size() > 1 && word[0] == '-';
        return fail_usage(err, (option ? "unknown option " : "unknown command ") + quoted(word));
    }
    Context context{in, out, err};
    // --json counts only right after the command, so "inspect FILE --json" is two arguments and is
    // refused.
    if (command->takes_json && args.size() > 1 && args[1] == "--json") {
        context.json = true;
        args.erase(args.begin() + 1);
    }
    // The command word itself is not counted.
    const std::size_t given = args.size() - 1;
    if (command->argument_count != OWN_ARGUMENTS && given != command->argument_count) {
        if (command->argument_count == 0) {
            return fail_usage(err, word + " takes no arguments, got " + std::to_string(given));
        }
        return fail_usage(err, word + " takes " + std::to_string(command->argument_count) +
                                   " argument" + (command->argument_count == 1 ? "" : "s") + " (" +
                                   command->parameters + "), got " + std::to_string(given));
    }
    const int exit_code = command->run(args, context);
    // What did not reach standard output (a full disk, a closed pipe) is no success.
    if (!out.flush() && exit_code != EXIT_FAILED) {
        return fail(err, "cannot write standard output");
    }
    return exit_code;
}

}  // namespace kestrune::pack
