// The files around a run: the status record replaced whole, and the log and
// the status file never the update file nor each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "record/destination.hpp"
#include "record/status.hpp"
#include "tests/support/scratch_folder.hpp"

namespace kestrune {
namespace {

// Reads the whole file in binary, so line ends come back exactly as written; a file that cannot be
// opened reads as an empty string.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the entries directly in the folder (files, links and subfolders alike) without
// descending, to show that a step made no extra file.
std::size_t files_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(StatusFile, TheRunningRecordReplacesAnEarlierOneAndTheFinalOneReplacesIt) {
    const testing::ScratchFolder folder;
    const std::string path = folder.write("status.json", {});
    // The earlier record is longer than the new one, so getting exactly the new text back shows
    // the file was replaced whole, not overwritten from its start with the old tail left behind.
    std::ofstream(path) << R"({"ending": "completed", "exit_code": 1, "more": "text"})" << '\n';
    StatusFile status;
    std::string problem;
    ASSERT_TRUE(status.begin(path, "{\"ending\": \"running\"}\n", problem)) << problem;
    // A run killed now leaves this, never the earlier success.
    EXPECT_EQ(contents(path), "{\"ending\": \"running\"}\n");
    ASSERT_TRUE(status.finish("{\"ending\": \"declined\"}\n", problem)) << problem;
    EXPECT_EQ(contents(path), "{\"ending\": \"declined\"}\n");
    // Only status.json remains, so replacing the record left no second file beside it.
    EXPECT_EQ(files_in(folder.path()), 1U);
}

TEST(StatusFile, ARecordThatCannotBeWrittenIsSaidAndLeavesNothing) {
    const testing::ScratchFolder folder;
    StatusFile status;
    std::string problem;
    // The folder "missing" does not exist, so opening fails, and the message carries the path and
    // the system's text for that error.
    const std::string path = folder.file("missing/status.json");
    EXPECT_FALSE(status.begin(path, "{}\n", problem));
    EXPECT_EQ(problem, "cannot open status file " + path + ": " +
                           std::make_error_code(std::errc::no_such_file_or_directory).message());
    // A folder given as the path fails too; its message is not checked here.
    EXPECT_FALSE(status.begin(folder.path().string(), "{}\n", problem));
    // Neither failure left anything behind, not even a partial record.
    EXPECT_EQ(files_in(folder.path()), 0U);
}

// A log cut short inside a line (a full disk, a killed writer) gets a line
// end before the next run's first line, which would be glued onto it.
TEST(Destinations, AnAppendedRecordStartsOnAFreshLine) {
    // Each case gives the log before it is opened and after one line is appended; only the third,
    // which ends inside a line, gets an extra line end first.
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"", "1 ms starts\n"},
        {"0 ms ending completed\n", "0 ms ending completed\n1 ms starts\n"},
        {"0 ms read(0x1, 6) -> 0, mo", "0 ms read(0x1, 6) -> 0, mo\n1 ms starts\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        const testing::ScratchFolder folder;
        const std::string path = folder.file("run.log");
        std::ofstream(path) << c.before;
        std::error_code error;
        auto destination = open_for_appending(path, error);
        ASSERT_TRUE(destination) << error.message();
        // Opening is a step of its own after open_for_appending, and the write follows it.
        ASSERT_TRUE(destination->open());
        ASSERT_TRUE(destination->write("1 ms starts\n"));
        EXPECT_EQ(contents(path), c.after);
    }
}

TEST(Destinations, LogOrStatusNamingTheUpdateFileOrEachOtherClash) {
    const testing::ScratchFolder folder;
    const std::string update = folder.write("Kestrune.fwu", {1, 5, 0, 0});
    std::filesystem::create_hard_link(update, folder.path() / "hard.fwu");
    std::filesystem::create_symlink(update, folder.path() / "soft.fwu");
    std::filesystem::create_directory(folder.path() / "sub");
    const std::string dotted = folder.file("sub/../Kestrune.fwu");
    const std::string other = folder.file("other.log");
    const std::string missing = folder.file("new.log");
    const std::string missing_too = folder.file("sub/../new.log");

    const std::string is_update = " is the update file " + update;
    EXPECT_EQ(destination_clash(update, std::nullopt, update),
              "the log file " + update + is_update);
    // The dotted path reaches the update file through sub, and the message keeps the path as
    // given.
    EXPECT_EQ(destination_clash(std::nullopt, dotted, update),
              "the status file " + dotted + is_update);
    // A hard link and a symbolic link to the update file both clash; only that some message comes
    // back is checked.
    EXPECT_NE(destination_clash(folder.file("hard.fwu"), other, update), "");
    EXPECT_NE(destination_clash(other, folder.file("soft.fwu"), update), "");
    // Neither file exists yet, but both paths name the same file once sub/.. is resolved.
    EXPECT_EQ(
        destination_clash(missing, missing_too, update),
        "the log file " + missing + " and the status file " + missing_too + " are the same file");
    // Different files clash with nothing, even when one is missing; naming neither never clashes.
    EXPECT_EQ(destination_clash(other, missing, update), "");
    EXPECT_EQ(destination_clash(std::nullopt, std::nullopt, update), "");

    // An update file not there yet: a log by its name would become it.
    std::filesystem::remove(update);
    // Even with the update file gone, the dotted path still names it, while a name that only
    // begins with the update file's name does not clash.
    EXPECT_NE(destination_clash(dotted, std::nullopt, update), "");
    EXPECT_EQ(destination_clash(folder.file("Kestrune.fwu.log"), std::nullopt, update), "");
    // What is left is hard.fwu, the now dangling soft.fwu and sub, so none of the checks created a
    // file.
    EXPECT_EQ(files_in(folder.path()), 3U) << "nothing made";
}

TEST(Destinations, KindsOfDestination) {
    const testing::ScratchFolder folder;
    EXPECT_EQ(destination_kind(folder.file("new.json")), DestinationKind::missing);
    EXPECT_EQ(destination_kind(folder.write("s.json", {})), DestinationKind::regular);
    EXPECT_EQ(destination_kind(folder.path().string()), DestinationKind::folder);
    // A device node is neither a regular file nor a folder, so it counts as other.
    EXPECT_EQ(destination_kind("/dev/null"), DestinationKind::other);
    EXPECT_FALSE(is_standard_output_or_error(folder.file("s.json")));
}

}  // namespace
}  // namespace kestrune
