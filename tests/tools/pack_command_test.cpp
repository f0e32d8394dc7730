/*
 * Runs the pack tool's command entry point, run_pack_command, inside the test process, with string
 * streams standing in for standard input, output and error. It checks the exit codes, the exact
 * text written to each stream and the files left in a scratch folder. Most tests pass a table of
 * argument lists through the same assertions under SCOPED_TRACE, so a failing case names itself.
 * Expected files are built directly with build_update_file and compared byte for byte, or loaded
 * back with load_update_file. Outside Windows, further tests use a FIFO, special files and a
 * forked child with a file size limit to reach reads that could block and writes that fail part
 * way.
 */
#include "tools/pack_command.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/update_image.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/manifest.hpp"
#include "tools/pack.hpp"

namespace kestrune::pack {
namespace {

// What one run of the command gave: its exit code and everything it wrote to standard output and
// to standard error, kept whole so tests can check exact text, line counts and which stream a
// message went to.
struct Result {
    int exit_code;
    std::string out;
    std::string err;
};

// input is what standard input holds.
Result run(const std::vector<std::string>& args, const std::string& input = "") {
    // Standard input is a string stream over input, so a test that passes nothing gives the
    // command an empty input at once rather than one that waits; the empty image tests rely on
    // this.
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int exit_code = run_pack_command(args, in, out, err);
    return {exit_code, out.str(), err.str()};
}

// Copies the bytes one for one into a string, so an update file can be compared with the command's
// standard output, which is written as characters.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Builds an update file without the command, to compare with its output or to feed to it. A
// refused build is only recorded as a non-fatal failure and the file is still returned, so the
// caller goes on and fails on the contents.
std::vector<std::uint8_t> update_file(const std::vector<std::uint8_t>& image,
                                      FirmwareVersion version) {
    std::vector<std::uint8_t> file;
    EXPECT_EQ(build_update_file(image, version, file), BuildOutcome::built);
    return file;
}

// A failure is one line on the error stream and nothing on the output.
void expect_one_line_error(const Result& result, const std::string& contains) {
    EXPECT_EQ(result.exit_code, EXIT_FAILED);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(!result.err.empty() && result.err.back() == '\n') << result.err;
    EXPECT_NE(result.err.find(contains), std::string::npos) << result.err;
}

// gtest builds a new fixture for each test, so each test has its own scratch folder; that is why a
// test can count the folder's entries and expect only the files it made.
class PackCommand : public ::testing::Test {
  protected:
    testing::ScratchFolder folder_;
};

TEST_F(PackCommand, BadArgumentsGiveTheReasonAndTheUsage) {
    // This path is never created: the check after the loop shows that no argument error writes a
    // file, including the sample case that names a usable output path and adds one argument too
    // many.
    const std::string out = folder_.file("out.fwu");
    const std::string usage = "usage: kestrune-pack build IMAGE MAJOR.MINOR OUT\n";
    struct Case {
        std::vector<std::string> args;
        std::string reason;  // the first line on the error stream
    };
    // An empty reason is the no-arguments case: the error stream then begins with the usage
    // itself. The counts in the messages are the arguments after the command word, so 'sample 100
    // 1.0 out extra' reports 4.
    const Case cases[] = {
        {{}, ""},
        {{"pack"}, "unknown command 'pack'"},
        {{"--inspect", "a.fwu"}, "unknown option '--inspect'"},
        {{"-v"}, "unknown option '-v'"},
        {{"build"}, "build takes 3 arguments (IMAGE MAJOR.MINOR OUT), got 0"},
        {{"build", "image.bin", "1.0"}, "build takes 3 arguments (IMAGE MAJOR.MINOR OUT), got 2"},
        {{"sample", "100", "1.0", out, "extra"},
         "sample takes 3 arguments (SIZE MAJOR.MINOR OUT), got 4"},
        {{"inspect"}, "inspect takes 1 argument (FILE), got 0"},
        {{"inspect", "a.fwu", "b.fwu"}, "inspect takes 1 argument (FILE), got 2"},
        {{"--version", "x"}, "--version takes no arguments, got 1"},
        {{"--help", "build"}, "--help takes no arguments, got 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const Result result = run(c.args);
        EXPECT_EQ(result.exit_code, EXIT_FAILED);
        EXPECT_TRUE(result.out.empty()) << result.out;
        // Only the start of the error stream is compared, so the reason line and the usage must
        // come first; any text after the usage is left free.
        const std::string first_line = c.reason.empty() ? "" : "kestrune-pack: " + c.reason + "\n";
        EXPECT_EQ(result.err.substr(0, first_line.size() + usage.size()), first_line + usage);
        EXPECT_EQ(result.err.back(), '\n');
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(PackCommand, HelpAndVersionGoToTheOutput) {
    // rfind with position 0 is a starts-with test: each of the four words must begin its output
    // with the tool name and KESTRUNE_VERSION, exit with EXIT_DONE and write nothing to the error
    // stream.
    for (const char* word : {"--help", "-h", "help", "--version"}) {
        SCOPED_TRACE(word);
        const Result result = run({word});
        EXPECT_EQ(result.exit_code, EXIT_DONE);
        EXPECT_TRUE(result.err.empty()) << result.err;
        EXPECT_EQ(result.out.rfind(std::string("kestrune-pack ") + KESTRUNE_VERSION, 0), 0U)
            << result.out;
    }
    // The help describes every command and what each exit code means.
    const std::string help = run({"--help"}).out;
    // The newline and two spaces before 0, 1 and 2 tie each exit code to the start of an indented
    // line of the help, so a digit found elsewhere in the text does not count.
    for (const char* topic :
         {"  build IMAGE MAJOR.MINOR OUT\n", "  sample SIZE MAJOR.MINOR OUT\n",
          "  inspect [--json] FILE\n",
          "  manifest FILE [--notes NOTES] [--name TEXT] [--allow-picked-file]\n", "Examples:\n",
          "\n  0  ", "\n  1  ", "\n  2  "}) {
        EXPECT_NE(help.find(topic), std::string::npos) << topic;
    }
}

TEST_F(PackCommand, RefusedInputsWriteNothing) {
    const std::string image_path = folder_.write("image.bin", sample_image(100));
    // One byte over the longest image the tool accepts, so the size check is tested right at its
    // edge.
    const std::string too_large = folder_.write("large.bin", sample_image(MAX_IMAGE_LENGTH + 1));
    const std::string out = folder_.file("out.fwu");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each version part must fit in a byte, so 256 is one over, while a missing minor part or a
    // non-digit is refused as well. A SIZE of 99999999999 is past what 32 bits hold, and the test
    // expects it to be reported as too large rather than wrapped to a smaller size. A missing
    // output folder is reported as a failed write of the named path.
    const Case cases[] = {
        {{"build", image_path, "256.0", out}, "bad version '256.0'"},
        {{"build", image_path, "1", out}, "bad version '1'"},
        {{"sample", "100", "1.x", out}, "bad version '1.x'"},
        {{"build", folder_.file("missing.bin"), "1.0", out},
         "cannot read '" + folder_.file("missing.bin") + "': No such file or directory"},
        {{"inspect", folder_.file("missing.fwu")}, "': No such file or directory"},
        {{"build", too_large, "1.0", out}, "too large"},
        {{"sample", "4999997", "1.0", out}, "too large"},
        {{"sample", "99999999999", "1.0", out}, "too large"},
        {{"sample", "12k", "1.0", out}, "bad size '12k'"},
        {{"sample", "100", "1.0", folder_.file("no-folder/out.fwu")},
         "cannot write '" + folder_.file("no-folder/out.fwu") + "': No such file or directory"},
    };
    // The output path must not exist after any case, so a refused input leaves neither a partial
    // file nor an empty one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_one_line_error(run(c.args), c.message);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(PackCommand, SampleInspectAndLoad) {
    const std::string path = folder_.file("Kestrune.fwu");
    // A 99996-byte image plus the four-byte trailer (major, minor and a two-byte checksum) makes
    // the 100000-byte file_length checked below.
    const Result sampled = run({"sample", "99996", "3.14", path});
    ASSERT_EQ(sampled.exit_code, EXIT_DONE) << sampled.err;
    EXPECT_TRUE(sampled.err.empty());

    const Result inspected = run({"inspect", path});
    EXPECT_EQ(inspected.exit_code, EXIT_DONE);
    EXPECT_NE(inspected.out.find("image length: 99996 bytes\n"), std::string::npos)
        << inspected.out;
    EXPECT_NE(inspected.out.find("new version: 3.14\n"), std::string::npos);
    EXPECT_NE(inspected.out.find("checksum good\n"), std::string::npos);

    auto image = std::make_unique<UpdateImage>();
    ASSERT_EQ(load_update_file(*image, path.c_str()), LoadOutcome::loaded);
    EXPECT_EQ(image->file_length, 100'000U);
    EXPECT_EQ(image->new_major(), 3);
    EXPECT_EQ(image->new_minor(), 14);
    const std::vector<std::uint8_t> expected = sample_image(99'996);
    // The loaded buffer starts with exactly the bytes sample_image gives for that size, so the
    // sample command writes the same image that the helper returns.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image->buffer.begin()));
}

TEST_F(PackCommand, BuildCarriesTheImageUnchanged) {
    // Bytes that a text-mode read or write would change.
    const std::vector<std::uint8_t> image{'\r', '\n', '\n', 0x1A, 0x00, '\r', 0xFF};
    const std::string image_path = folder_.write("image.bin", image);
    const std::string path = folder_.file("built.fwu");
    // Version 0.255 puts the smallest major and the largest minor into the trailer; a part of 256
    // is refused in RefusedInputsWriteNothing.
    ASSERT_EQ(run({"build", image_path, "0.255", path}).exit_code, EXIT_DONE);

    auto loaded = std::make_unique<UpdateImage>();
    ASSERT_EQ(load_update_file(*loaded, path.c_str()), LoadOutcome::loaded);
    EXPECT_EQ(loaded->image_length(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), loaded->buffer.begin()));
    EXPECT_EQ(loaded->new_major(), 0);
    EXPECT_EQ(loaded->new_minor(), 255);
}

TEST_F(PackCommand, InspectReportsBadAndShortFiles) {
    std::vector<std::uint8_t> file;
    // With a 600-byte image the trailer sits at offsets 600 to 603.
    ASSERT_EQ(build_update_file(sample_image(600), {1, 1}, file), BuildOutcome::built);
    file[600] = 2;  // the major version
    // Changing the major byte after the checksum was computed makes the stored checksum disagree
    // with the contents. Inspect still shows the version it read, 2.1, but reports the checksum
    // bad, with EXIT_CHECKSUM_BAD rather than EXIT_FAILED.
    const Result bad = run({"inspect", folder_.write("bad.fwu", file)});
    EXPECT_EQ(bad.exit_code, EXIT_CHECKSUM_BAD);
    EXPECT_NE(bad.out.find("new version: 2.1\n"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("checksum bad\n"), std::string::npos);
    EXPECT_EQ(bad.out.find("checksum good"), std::string::npos);

    // Two bytes cannot hold the four-byte trailer. Inspect reports the file too short, yet answers
    // with the bad checksum exit code rather than with a failure to run.
    const Result short_file = run({"inspect", folder_.write("short.fwu", {0x56, 0xA8})});
    EXPECT_EQ(short_file.exit_code, EXIT_CHECKSUM_BAD);
    EXPECT_NE(short_file.out.find("too short"), std::string::npos) << short_file.out;
    EXPECT_NE(short_file.out.find("checksum bad\n"), std::string::npos);
}

// An output whose every write fails, as on a full disk or a closed pipe.
class RefusingBuffer : public std::streambuf {
  protected:
    // overflow returning eof and xsputn taking 0 characters make the first write put the stream
    // into a failed state, which the command must notice after it writes.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(PackCommand, AFailedWriteOfTheOutputIsAnError) {
    // These are the four bytes that AnEmptyImageIsWrittenWithAWarning expects for an empty image
    // at version 1.5, so the inspect cases have a real report to write.
    const std::string good = folder_.write("good.fwu", {0x01, 0x05, 0xF3, 0x6F});
    // Every command that writes to standard output is covered, including sample with '-' as its
    // output. Each must give EXIT_FAILED and exactly this one error line, without the status line
    // that a successful write to '-' adds.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"inspect", good},
                                                 {"inspect", "--json", good},
                                                 {"--help"},
                                                 {"--version"},
                                                 {"sample", "100", "1.0", "-"}}) {
        SCOPED_TRACE(args[0]);
        RefusingBuffer refusing;
        std::ostream out(&refusing);
        std::istringstream in;
        std::ostringstream err;
        EXPECT_EQ(run_pack_command(args, in, out, err), EXIT_FAILED);
        EXPECT_EQ(err.str(), "kestrune-pack: cannot write standard output\n");
    }
}

TEST_F(PackCommand, DashIsStandardInputOrOutputAndTheStatusGoesToTheErrorStream) {
    // Bytes that a text-mode stream would change.
    const std::vector<std::uint8_t> image{'\r', '\n', 0x1A, 0x00, 0xFF};
    // A '-' in the image place reads the image from standard input, and a '-' in the output place
    // writes the file to standard output. Because the file takes the output stream, the status
    // line goes to the error stream instead.
    const Result built = run({"build", "-", "2.7", "-"}, text_of(image));
    EXPECT_EQ(built.exit_code, EXIT_DONE);
    // Matching build_update_file's bytes shows that the carriage return, newline, 0x1A and 0x00
    // pass through both streams unchanged.
    EXPECT_EQ(built.out, text_of(update_file(image, {2, 7})));
    EXPECT_EQ(built.err, "wrote standard output: image 5 bytes, version 2.7\n");

    const Result sampled = run({"sample", "1000", "1.5", "-"});
    EXPECT_EQ(sampled.exit_code, EXIT_DONE);
    EXPECT_EQ(sampled.out, text_of(update_file(sample_image(1000), {1, 5})));

    // The sampled file is fed back in as standard input; inspect names it '-' on its first line.
    const Result inspected = run({"inspect", "-"}, sampled.out);
    EXPECT_EQ(inspected.exit_code, EXIT_DONE);
    EXPECT_EQ(inspected.out.rfind("file: -\nimage length: 1000 bytes\n", 0), 0U) << inspected.out;
    EXPECT_NE(inspected.out.find("checksum good\n"), std::string::npos);

    // From standard input to a file, and an image too large on standard input.
    const std::string path = folder_.file("piped.fwu");
    // When the output is a real file, the status line goes to standard output and names the path.
    EXPECT_EQ(run({"build", "-", "2.7", path}, text_of(image)).out,
              "wrote " + path + ": image 5 bytes, version 2.7\n");
    // MAX_IMAGE_LENGTH + 1 bytes on standard input are refused as too large, the same bound a file
    // gets.
    expect_one_line_error(run({"build", "-", "1.0", path}, std::string(MAX_IMAGE_LENGTH + 1, 'x')),
                          "kestrune-pack: standard input is too large");
}

// Standard input whose first read fails, as a closed descriptor's does.
class FailingInput final : public InputBuffer {
  public:
    // Returns a default std::error_code, which means no error, until underflow has run; after that
    // it returns the error underflow stored.
    std::error_code read_error() const override { return error_; }

  protected:
    // The first attempt to fill the buffer stores the error and reports end of input, so the
    // stream alone cannot tell this from an empty standard input; only read_error can.
    int_type underflow() override {
        error_ = std::make_error_code(std::errc::bad_file_descriptor);
        return traits_type::eof();
    }

  private:
    std::error_code error_;
};

TEST_F(PackCommand, StandardInputThatCannotBeReadIsNoEmptyImage) {
    const std::string out = folder_.file("out.fwu");
    // Every command that reads standard input is covered, writing both to a file and to '-'. Each
    // must report the read error with its system message instead of building an empty image, and
    // must leave the output empty and create no file.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"build", "-", "1.0", out},
                                                 {"build", "-", "1.0", "-"},
                                                 {"inspect", "-"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        FailingInput failing;
        std::istream in(&failing);
        std::ostringstream output;
        std::ostringstream err;
        EXPECT_EQ(run_pack_command(args, in, output, err), EXIT_FAILED);
        EXPECT_EQ(output.str(), "");
        EXPECT_EQ(err.str(), "kestrune-pack: cannot read standard input: " +
                                 std::make_error_code(std::errc::bad_file_descriptor).message() +
                                 "\n");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Both an empty standard input and sample 0 give an empty image. It is still written, as the
// four-byte trailer for version 1.5, with EXIT_DONE and a warning first on the error stream.
TEST_F(PackCommand, AnEmptyImageIsWrittenWithAWarning) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"build", "-", "1.5", "-"}, {"sample", "0", "1.5", "-"}}) {
        SCOPED_TRACE(args[0]);
        const Result result = run(args);
        EXPECT_EQ(result.exit_code, EXIT_DONE);
        EXPECT_EQ(result.out, text_of({0x01, 0x05, 0xF3, 0x6F}));
        EXPECT_EQ(result.err.rfind("kestrune-pack: warning: the image is empty: kestrune-update "
                                   "erases the device's main firmware and writes nothing",
                                   0),
                  0U)
            << result.err;
    }
    // A non-empty image gives no warning.
    EXPECT_EQ(run({"sample", "1", "1.5", "-"}).err.find("warning"), std::string::npos);
}

TEST_F(PackCommand, InspectJsonIsOneObject) {
    // The same bad file as in InspectReportsBadAndShortFiles: the major version set to 2 after the
    // checksum was computed.
    std::vector<std::uint8_t> bad = update_file(sample_image(600), {1, 1});
    bad[600] = 2;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        int exit_code;
        std::string json;
    };
    // Each json holds the object after its file member. In good.fwu the trailer bytes 0x38 and
    // 0xBE give a stored checksum of 0x38 << 8 | 0xBE = 14526, which matches the computed one. The
    // bad file's stored value is read the same way from offsets 602 and 603. A file too short for
    // a trailer gives null for every value that would come from the trailer.
    const Case cases[] = {
        {"good.fwu",
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x05, 0x38, 0xBE},
         EXIT_DONE,
         R"("read_length":9,"cut_short":false,"has_trailer":true,"image_length":5,)"
         R"("new_version":"1.5","stored_checksum":14526,"computed_checksum":14526,)"
         R"("checksum_good":true})"},
        {"bad.fwu", bad, EXIT_CHECKSUM_BAD,
         R"("read_length":604,"cut_short":false,"has_trailer":true,"image_length":600,)"
         R"("new_version":"2.1","stored_checksum":)" +
             std::to_string(bad[602] << 8 | bad[603]) + R"(,"computed_checksum":)" +
             std::to_string(describe_update_file(bad).computed_checksum) +
             R"(,"checksum_good":false})"},
        {"say \"hi\"\\.fwu",
         {0x56, 0xA8},
         EXIT_CHECKSUM_BAD,
         R"("read_length":2,"cut_short":false,"has_trailer":false,"image_length":null,)"
         R"("new_version":null,"stored_checksum":null,"computed_checksum":null,)"
         R"("checksum_good":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run({"inspect", "--json", folder_.write(c.name, c.bytes)});
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_TRUE(result.err.empty()) << result.err;
        // The expected file member is the full path with only the double quote and the backslash
        // escaped, each by a backslash. The case with quotes and a backslash in its name puts this
        // escaping to the test.
        std::string escaped;
        for (const char ch : folder_.file(c.name)) {
            escaped += (ch == '"' || ch == '\\') ? std::string{'\\', ch} : std::string{ch};
        }
        EXPECT_EQ(result.out, "{\"file\":\"" + escaped + "\"," + c.json + "\n");
    }
    // From standard input, and a control character in the name.
    EXPECT_EQ(run({"inspect", "--json", "-"}, "").out.rfind(R"({"file":"-","read_length":0,)", 0),
              0U);
    // A tab in the name of a file that does not exist: the error message must carry the name with
    // the tab kept as it is.
    const Result tab = run({"inspect", "--json", folder_.file("a\tb.fwu")});
    EXPECT_NE(tab.err.find("a\tb.fwu"), std::string::npos);
}

TEST_F(PackCommand, ManifestDescribesTheFileForItsPage) {
    const std::string path = folder_.file("Kestrune.fwu");
    // 99996 image bytes plus the trailer give the 100000 that the manifest reports as the size.
    ASSERT_EQ(run({"sample", "99996", "1.5", path}).exit_code, EXIT_DONE);
    // sha256sum's digest of this file.
    const std::string digest = "9aaab2441780cd012bb50086fed60b15e62fbbe227ab9b43a3ace786866f4ad1";
    // With no options, the name is the file's own name, the notes are empty and a picked file is
    // not allowed. The manifest is JSON with two-space indents and ends with a newline.
    const Result plain = run({"manifest", path});
    EXPECT_EQ(plain.exit_code, EXIT_DONE);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out,
              "{\n"
              "  \"manifest\": 1,\n"
              "  \"name\": \"Kestrune.fwu\",\n"
              "  \"file\": \"Kestrune.fwu\",\n"
              "  \"size\": 100000,\n"
              "  \"sha256\": \"" +
                  digest +
                  "\",\n"
                  "  \"version\": \"1.5\",\n"
                  "  \"notes\": \"\",\n"
                  "  \"allow_picked_file\": false\n"
                  "}\n");

    // Notes from a file or standard input, a name, and a picked file allowed;
    // options before or after the file.
    const std::string notes = folder_.write("notes.txt", {'F', 'i', 'x', '\r', '\n', '"', 0xFF});
    // Both option orders and both spellings, '--opt value' and '--opt=value', must give the same
    // manifest. The first list reads the notes from the file and leaves standard input unread; the
    // second reads the same bytes from standard input through '--notes=-'.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"manifest", path, "--notes", notes, "--name", "Kestrune main",
                                   "--allow-picked-file"},
          {"manifest", "--allow-picked-file", "--name=Kestrune main", "--notes=-", path}}) {
        const Result full = run(args, "Fix\r\n\"\xFF");
        EXPECT_EQ(full.exit_code, EXIT_DONE) << full.err;
        EXPECT_NE(
            full.out.find("\n  \"name\": \"Kestrune main\",\n  \"file\": \"Kestrune.fwu\",\n"),
            std::string::npos)
            << full.out;
        // The carriage return, newline and quote in the notes are escaped. The 0xFF byte, which is
        // not valid UTF-8, must come out as the three bytes expected here, so the manifest stays
        // valid UTF-8.
        EXPECT_NE(full.out.find("\n  \"notes\": \"Fix\\r\\n\\\"\xEF\xBF\xBD\",\n"),
                  std::string::npos)
            << full.out;
        EXPECT_NE(full.out.find("\n  \"allow_picked_file\": true\n}\n"), std::string::npos);
    }
}

TEST_F(PackCommand, ManifestOfAFileTheUpdaterWouldRefuseIsNotWritten) {
    // Flipping the lowest bit of one image byte leaves the trailer as it was built, so only the
    // checksum can catch the change.
    std::vector<std::uint8_t> damaged = update_file(sample_image(600), {1, 5});
    damaged[100] ^= 0x01;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::string good = folder_.write("good.fwu", update_file(sample_image(600), {1, 5}));
    // Faults in the update file itself (a bad checksum, a file too short for the trailer, more
    // than IMAGE_CAPACITY bytes) give EXIT_CHECKSUM_BAD. A failed read, standard input, a name
    // that could not stand beside the page, and bad notes give EXIT_FAILED. The files with a bad
    // name hold a valid empty-image update, so only their names are at fault. The notes limit is
    // 1000000 bytes, and the big file is one byte over.
    const Case cases[] = {
        {{"manifest", folder_.write("damaged.fwu", damaged)},
         EXIT_CHECKSUM_BAD,
         "damaged.fwu': checksum bad: kestrune-update would refuse it"},
        {{"manifest", folder_.write("short.fwu", {0x01, 0x05})},
         EXIT_CHECKSUM_BAD,
         "short.fwu': too short for the 4-byte trailer"},
        {{"manifest", folder_.write("long.fwu", std::vector<std::uint8_t>(IMAGE_CAPACITY + 1))},
         EXIT_CHECKSUM_BAD,
         "has more than 5000000 bytes"},
        {{"manifest", folder_.file("missing.fwu")}, EXIT_FAILED, "No such file or directory"},
        {{"manifest", "-"}, EXIT_FAILED, "not standard input"},
        {{"manifest", folder_.write("a..b.fwu", update_file({}, {1, 5}))},
         EXIT_FAILED,
         "the file's name 'a..b.fwu' cannot stand beside the page: it holds \"..\""},
        {{"manifest", folder_.write("a\\b.fwu", update_file({}, {1, 5}))},
         EXIT_FAILED,
         "it holds a '/' or a '\\'"},
        {{"manifest", folder_.write("\xFF.fwu", update_file({}, {1, 5}))},
         EXIT_FAILED,
         "it is not UTF-8"},
        {{"manifest", good, "--notes", folder_.file("missing.txt")},
         EXIT_FAILED,
         "missing.txt': No such file or directory"},
        {{"manifest", good, "--notes",
          folder_.write("big.txt", std::vector<std::uint8_t>(1'000'001))},
         EXIT_FAILED,
         "big.txt' is too large for notes: at most 1000000 bytes"},
    };
    // Every refusal writes no manifest and exactly one error line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // A command line it does not understand: the reason and the usage.
    for (const auto& [args, reason] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"manifest"}, "manifest takes 1 argument (FILE) besides its options, got 0"},
             {{"manifest", good, good},
              "manifest takes 1 argument (FILE) besides its options, got 2"},
             {{"manifest", good, "--json"}, "unknown option '--json'"},
             {{"manifest", good, "--name"}, "option '--name' needs a value"},
             {{"manifest", good, "--name", "--notes", "n.txt"}, "option '--name' needs a value"},
             {{"manifest", good, "--notes="}, "option '--notes' needs a value"},
         }) {
        // Command-line errors give the reason and then the usage. '--name' followed by another
        // option counts as having no value, so '--notes' is not taken as the name, and '--notes='
        // with nothing after the sign counts as no value either.
        const Result result = run(args);
        EXPECT_EQ(result.exit_code, EXIT_FAILED);
        EXPECT_EQ(result.err.rfind("kestrune-pack: " + reason + "\nusage: ", 0), 0U) << result.err;
    }
}

TEST_F(PackCommand, ManifestCarriesTheNextStepAndTheMakersWordsPerLanguage) {
    const std::string path = folder_.file("Kestrune.fwu");
    ASSERT_EQ(run({"sample", "99996", "1.5", path}).exit_code, EXIT_DONE);
    // German notes with an HTML tag, a newline and the non-UTF-8 byte 0xFF, to check that each is
    // escaped or replaced rather than dropped.
    const std::string german = folder_.write("notes.de.txt", {'<', 'b', '>', '\n', 0xFF});
    // The ja notes come from standard input, which is the second argument to run. The DE name and
    // the de notes end up under one language, spelled 'DE'.
    const Result result = run({"manifest",
                               path,
                               "--notes-for",
                               "ja",
                               "-",
                               "--name-for",
                               "DE",
                               "Kestrune \"Haupt\"",
                               "--next-step-text",
                               "Now open the device's settings page.",
                               "--next-step-url",
                               "https://example.com/settings?from=update",
                               "--notes-for",
                               "de",
                               german,
                               "--next-step-text-for",
                               "zh-Hans",
                               "\xE7\x8E\xB0\xE5\x9C\xA8",
                               "--name-for",
                               "ja",
                               "\xE3\x82\xB1"},
                              "\xE6\x9B\xB4\xE6\x96\xB0\n");
    // Languages are listed in byte order of their tags, so 'DE' comes before 'ja' and 'zh-Hans',
    // because uppercase letters sort before lowercase ones. A language holds only the members
    // given for it, as zh-Hans with only next_step shows.
    ASSERT_EQ(result.exit_code, EXIT_DONE) << result.err;
    // The plain members as before, then the next step and the languages in
    // name order; a tag given in another case is the same language.
    EXPECT_NE(result.out.find("  \"allow_picked_file\": false,\n"
                              "  \"next_step\": {\n"
                              "    \"text\": \"Now open the device's settings page.\",\n"
                              "    \"url\": \"https://example.com/settings?from=update\"\n"
                              "  },\n"
                              "  \"languages\": {\n"
                              "    \"DE\": {\n"
                              "      \"name\": \"Kestrune \\\"Haupt\\\"\",\n"
                              "      \"notes\": \"<b>\\n\xEF\xBF\xBD\"\n"
                              "    },\n"
                              "    \"ja\": {\n"
                              "      \"name\": \"\xE3\x82\xB1\",\n"
                              "      \"notes\": \"\xE6\x9B\xB4\xE6\x96\xB0\\n\"\n"
                              "    },\n"
                              "    \"zh-Hans\": {\n"
                              "      \"next_step\": \"\xE7\x8E\xB0\xE5\x9C\xA8\"\n"
                              "    }\n"
                              "  }\n"
                              "}\n"),
              std::string::npos)
        << result.out;
    // Without them, the manifest ends as it always did.
    EXPECT_NE(run({"manifest", path}).out.find("  \"allow_picked_file\": false\n}\n"),
              std::string::npos);
    // A next step without a link.
    EXPECT_NE(run({"manifest", path, "--next-step-text", "Restart it."})
                  .out.find("  \"next_step\": {\n    \"text\": \"Restart it.\"\n  }\n}\n"),
              std::string::npos);
}

// Accepted: https in any letter case with a host, relative links of every form, and non-ASCII path
// bytes that are valid UTF-8. Refused: every other scheme including plain http, links that start
// with '//' or backslashes, a leading space, an embedded tab or space, https without '//' or
// without a host, the empty string, and bytes that are not UTF-8.
TEST(NextStepUrl, OnlyHttpsOrRelativeLinksWithNothingABrowserWouldReadOtherwise) {
    for (const char* url :
         {"https://example.com/settings?x=1#top", "HTTPS://Example.com", "settings.html",
          "../help/", "/device", "#done", "?step=2", "https://example.com/\xC3\xA4"}) {
        EXPECT_EQ(next_step_url_problem(url), "") << url;
    }
    for (const char* url :
         {"", "javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,<b>x</b>",
          "http://example.com", "vbscript:x", "blob:https://example.com/1", "//example.com/x",
          " https://example.com", "java\tscript:alert(1)", "https://a b", "\\\\example.com",
          "https:example.com", "https://", "https:///x", "https://example.com/\xFF"}) {
        EXPECT_NE(next_step_url_problem(url), "") << url;
    }
}

// The first part must be two or three letters, so 'd', 'deut' and '1a' are refused. Later parts
// may hold letters or digits, as 'Hans' and '419' show. Empty parts, '_', spaces, non-ASCII
// letters and a nine-digit part are refused.
TEST(LanguageTag, LettersAndDigitsInParts) {
    for (const char* tag : {"de", "pt-BR", "zh-Hans", "sr-Latn-RS", "gsw", "es-419"}) {
        EXPECT_EQ(language_tag_problem(tag), "") << tag;
    }
    for (const char* tag : {"", "d", "deut", "de-", "-de", "de--at", "de_AT", "1a", "de-123456789",
                            "d\xC3\xA9", "de at"}) {
        EXPECT_NE(language_tag_problem(tag), "") << tag;
    }
}

TEST_F(PackCommand, ManifestRefusesWhatThePageCouldNotUse) {
    const std::string good = folder_.write("good.fwu", update_file(sample_image(600), {1, 5}));
    const std::string notes = folder_.write("notes.txt", {'n'});
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool usage;  // the usage follows the reason
    };
    // usage tells whether the usage follows the reason. A link with a forbidden scheme and an
    // unreadable notes file are problems with a value and are reported alone. A missing partner
    // option, a malformed or repeated option, or standard input used twice are command-line errors
    // and come with the usage. '--name-for' takes two values, so neither the '=' form nor a
    // following option satisfies it, and 'de' after 'DE' counts as a repeat.
    const Case cases[] = {
        {{"manifest", good, "--next-step-text", "Go on.", "--next-step-url", "javascript:alert(1)"},
         "the next step's link 'javascript:alert(1)': its scheme is javascript:, and the page "
         "follows only https: or a relative link",
         false},
        {{"manifest", good, "--next-step-url", "https://example.com"},
         "option '--next-step-url' needs '--next-step-text'",
         true},
        {{"manifest", good, "--next-step-text-for", "de", "Weiter."},
         "option '--next-step-text-for' needs '--next-step-text', the text for every other "
         "language",
         true},
        {{"manifest", good, "--name-for", "de"},
         "option '--name-for' needs a language tag and a value",
         true},
        {{"manifest", good, "--name-for", "de", "--notes", notes},
         "option '--name-for' needs a language tag and a value",
         true},
        {{"manifest", good, "--name-for=de", "Name"},
         "option '--name-for' needs a language tag and a value",
         true},
        {{"manifest", good, "--name-for", "de_AT", "Name"},
         "option '--name-for': 'de_AT': it is no language tag such as de, pt-BR or zh-Hans",
         true},
        {{"manifest", good, "--name-for", "de", "A", "--name-for", "DE", "B"},
         "option '--name-for' is given twice for 'de'",
         true},
        {{"manifest", good, "--notes", "-", "--notes-for", "de", "-"},
         "standard input ('-') can give the notes only once",
         true},
        {{"manifest", good, "--notes-for", "de", folder_.file("missing.txt")},
         "missing.txt': No such file or directory",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result result = run(c.args);
        EXPECT_EQ(result.exit_code, EXIT_FAILED);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("kestrune-pack: ", 0), 0U) << result.err;
        // The message must end a line, so longer text that merely begins with it does not pass.
        EXPECT_NE(result.err.find(c.message + "\n"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("\nusage: ") != std::string::npos, c.usage) << result.err;
    }
}

#ifndef _WIN32
// Opens the FIFO's writing end now and then until stopped, so that a reader
// stuck in opening it gets through: a test of a tool that would wait on the
// FIFO then fails instead of hanging.
class FifoReleaser {
  public:
    // thread_ is declared last, so it is constructed after path_, the mutex, the condition
    // variable and stopped_, which run() uses from its very start.
    explicit FifoReleaser(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    // stopped_ is set under the mutex, so run() cannot miss it between checking the predicate and
    // starting to wait. The join keeps the destructor waiting until the loop has ended, before the
    // members it uses are destroyed.
    ~FifoReleaser() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        stop_.notify_one();
        thread_.join();
    }
    FifoReleaser(const FifoReleaser&) = delete;
    FifoReleaser& operator=(const FifoReleaser&) = delete;

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        // With a predicate, wait_for returns true as soon as stopped_ is set and false after each
        // second without it, so the FIFO is tried about once a second until the releaser is
        // stopped.
        while (!stop_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
            // Succeeds only while a reader has the FIFO open or is opening it.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            // Closing at once leaves a reader that was stuck in opening the FIFO with an end of
            // input and no bytes, so it goes on instead of hanging.
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    std::string path_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread thread_;
};

TEST_F(PackCommand, ReadsOnlyRegularFilesAndNeverWaitsOnOne) {
    const std::string fifo = folder_.file("Kestrune.fwu");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The releaser lives for the whole test, so a tool that did open the FIFO for reading would be
    // freed and fail the expectation instead of hanging the test.
    const FifoReleaser releaser(fifo);
    const std::string out = folder_.file("out.fwu");
    // A FIFO, a character device and a directory: each must be refused for its type, with one
    // error line naming the path, and build must write no output.
    for (const std::string& path : {fifo, std::string("/dev/null"), folder_.path().string()}) {
        SCOPED_TRACE(path);
        expect_one_line_error(run({"inspect", path}), "'" + path + "' is not a regular file");
        expect_one_line_error(run({"build", path, "1.0", out}),
                              "'" + path + "' is not a regular file");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// The exit code of the command run in a child process that may write no file
// larger than `limit` bytes: a full disk.
int run_with_file_size_limit(const std::vector<std::string>& args, rlim_t limit) {
    // The command runs in a child process, so the size limit and the ignored signal never touch
    // the test process itself.
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
        // The soft and hard limits are both set to limit, so the child cannot raise them again; a
        // file cannot grow past limit bytes.
        const rlimit size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &size);
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        // _exit ends the child with the command's exit code without running exit handlers or
        // flushing stdio buffers copied from the parent.
        _exit(run_pack_command(args, in, out, err));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit status lies between 0 and 255, so -1 marks a child that was ended by a signal
    // instead.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PackCommand, AFailedWriteLeavesTheOldFileAsItWasAndNothingBeside) {
    const std::vector<std::uint8_t> old_file = update_file(sample_image(1000), {1, 4});
    const std::string path = folder_.write("Kestrune.fwu", old_file);
    // A 100000-byte image makes a file of 100004 bytes, far over the 4096-byte limit, so the write
    // fails part way. The old file must be unchanged, and the folder must still hold only that
    // file, with no partial or temporary file beside it.
    EXPECT_EQ(run_with_file_size_limit({"sample", "100000", "1.5", path}, 4096), EXIT_FAILED);
    std::vector<std::uint8_t> kept;
    // With MAX_IMAGE_LENGTH as its bound, read_file_bytes reads the whole 1004-byte old file.
    EXPECT_EQ(read_file_bytes(path, MAX_IMAGE_LENGTH, kept), ReadOutcome::read);
    EXPECT_EQ(kept.size(), old_file.size());
    EXPECT_TRUE(kept == old_file);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);

    // Room enough: the new file in its place, and still nothing beside it.
    ASSERT_EQ(run_with_file_size_limit({"sample", "100000", "1.5", path}, 200'000), EXIT_DONE);
    // The 100004-byte file fits under the 200000-byte limit, so the new contents replace the old
    // ones and the folder still holds a single entry.
    EXPECT_EQ(read_file_bytes(path, MAX_IMAGE_LENGTH, kept), ReadOutcome::read);
    EXPECT_TRUE(kept == update_file(sample_image(100'000), {1, 5}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}
#endif

}  // namespace
}  // namespace kestrune::pack
