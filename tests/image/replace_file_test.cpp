// Writing a file whole or not at all.
#include "image/replace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.hpp"

namespace kestrune {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

FileReplace replace(const std::string& path, const std::string& text, std::error_code& error) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return replace_regular_file(path.c_str(), bytes, error);
}

// Counts every entry, hidden names included, so a leftover temporary file beside the target makes
// the count wrong.
std::size_t files_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(ReplaceRegularFile, CreatesAndReplacesLeavingNothingBeside) {
    const testing::ScratchFolder folder;
    const std::string path = folder.file("status.json");
    std::error_code error;
    ASSERT_EQ(replace(path, "first", error), FileReplace::replaced) << error.message();
    // The mode is changed between writes to check that the replacement takes the mode of the file
    // it replaces rather than a default.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(replace(path, "second, longer", error), FileReplace::replaced);
    EXPECT_EQ(contents(path), "second, longer");
    // Empty contents are a valid replacement and must not leave the old text.
    ASSERT_EQ(replace(path, "", error), FileReplace::replaced);
    EXPECT_EQ(contents(path), "");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U) << "the mode is kept";
    EXPECT_EQ(files_in(folder.path()), 1U);
}

TEST(ReplaceRegularFile, ALinkStaysAndTheFileItLeadsToIsReplaced) {
    const testing::ScratchFolder folder;
    std::filesystem::create_directory(folder.path() / "real");
    const std::string target = folder.file("real/Kestrune.fwu");
    std::error_code error;
    ASSERT_EQ(replace(target, "old", error), FileReplace::replaced);
    std::filesystem::create_symlink(target, folder.path() / "link");
    // Writing through the link must replace the file it points to, not turn the link into a
    // regular file.
    ASSERT_EQ(replace(folder.file("link"), "new", error), FileReplace::replaced);
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "link"));
    EXPECT_EQ(contents(target), "new");
    // The target's folder holds only the target afterwards, so nothing is left beside it.
    EXPECT_EQ(files_in(folder.path() / "real"), 1U);
}

TEST(ReplaceRegularFile, WhatIsNoRegularFileIsLeftAlone) {
    const testing::ScratchFolder folder;
    std::error_code error;
    // A character device and a folder are both refused without being touched, whereas a path
    // inside a missing folder fails with ENOENT.
    EXPECT_EQ(replace("/dev/null", "x", error), FileReplace::not_regular);
    EXPECT_EQ(replace(folder.path().string(), "x", error), FileReplace::not_regular);
    EXPECT_EQ(replace(folder.file("no-folder/x"), "x", error), FileReplace::failed);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    // None of the three calls may leave anything in the folder.
    EXPECT_EQ(files_in(folder.path()), 0U);
}

// The new file beside a name as long as a file name may be (255 bytes) has
// a name short enough itself.
TEST(ReplaceRegularFile, TakesTheLongestName) {
    const testing::ScratchFolder folder;
    const std::string path = folder.file(std::string(255, 's'));
    std::error_code error;
    ASSERT_EQ(replace(path, "whole", error), FileReplace::replaced) << error.message();
    EXPECT_EQ(contents(path), "whole");
    EXPECT_EQ(files_in(folder.path()), 1U);
}

// A writer killed before its new file took the name leaves that file behind.
// The next write to the same name clears such files, but never one that its
// writer still holds, nor anything else.
TEST(ReplaceRegularFile, ClearsTheNewFilesThatKilledWritersLeftBeside) {
    const testing::ScratchFolder folder;
    const std::string path = folder.file("Kestrune.fwu");
    // These names follow the pattern of a dot, the target name, two numbers joined by a dash, then
    // .tmp; the three in others each differ from that pattern in one way and must survive.
    const std::string abandoned = folder.write(".Kestrune.fwu.99999-0.tmp", {1, 2, 3});
    const std::string in_use = folder.write(".Kestrune.fwu.99998-3.tmp", {4});
    const std::string others[] = {folder.write(".Kestrune.fwu.notes.tmp", {}),
                                  folder.write(".Other.fwu.99999-0.tmp", {}),
                                  folder.write("Kestrune.fwu.99999-0.tmp", {})};
    // An exclusive, non-blocking flock marks this file as held by a live writer until it is closed
    // at the end of the test.
    const int held = ::open(in_use.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    std::error_code error;
    ASSERT_EQ(replace(path, "new", error), FileReplace::replaced) << error.message();
    EXPECT_EQ(contents(path), "new");
    // Only the abandoned file that matches the pattern and is unlocked is removed.
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(in_use));
    for (const std::string& other : others) {
        EXPECT_TRUE(std::filesystem::exists(other)) << other;
    }
    ::close(held);
}

}  // namespace
}  // namespace kestrune
