// The bounded reader: only regular files, the size checked before and while reading, lines and
// their lengths checked while reading, and every refusal named with its path.
#include "platform/bounded_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using pp::BoundedFile;
using pp::FileError;
using pp::FileLimits;

class BoundedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pp-bounded-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(BoundedFileTest, LinesComeWithoutTheirEndsAndTheLastNeedsNone) {
    const std::string path = Write("a.txt", "one\r\ntwo\n\nthree");
    BoundedFile f;
    ASSERT_TRUE(f.Open(path, FileLimits{100, 5, 4}));
    std::vector<std::string> lines;
    std::string line;
    while (f.NextLine(&line)) lines.push_back(line);
    EXPECT_EQ(f.Error(), FileError::kNone) << f.Message();
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    std::string text, message;
    ASSERT_TRUE(pp::ReadBoundedFile(path, FileLimits{100, 5, 4}, &text, &message)) << message;
    EXPECT_EQ(text, "one\r\ntwo\n\nthree");
}

// Every limit, whole-file and line by line, and a line exactly at its limit passes.
TEST_F(BoundedFileTest, EachLimitRefusesWithItsReason) {
    struct Case {
        const char* text;
        FileLimits limits;
        FileError expected;
        const char* message;
    };
    const Case cases[] = {
        {"12345\n", {6, 5, 1}, FileError::kNone, ""},
        {"12345\r\n", {7, 5, 1}, FileError::kNone, ""},
        {"1234567", {6, SIZE_MAX, SIZE_MAX}, FileError::kTooLarge, "larger than 6 bytes"},
        {"ok\n123456\n", {100, 5, 10}, FileError::kLineTooLong, "line 2 is longer than 5 characters"},
        {"ok\n12345\r6\n", {100, 5, 10}, FileError::kLineTooLong, "line 2 is longer than 5 characters"},
        {"123456", {100, 5, 10}, FileError::kLineTooLong, "line 1 is longer than 5 characters"},
        {"a\nb\n\nc\n", {100, 5, 3}, FileError::kTooManyLines, "more than 3 lines"},
    };
    for (const Case& c : cases) {
        const std::string path = Write("case.txt", c.text);
        std::string text, message;
        const bool whole = pp::ReadBoundedFile(path, c.limits, &text, &message);
        EXPECT_EQ(whole, c.expected == FileError::kNone) << c.text;
        if (!whole) {
            EXPECT_EQ(message, path + ": " + c.message) << c.text;
        }

        BoundedFile f;
        std::string line;
        if (f.Open(path, c.limits))
            while (f.NextLine(&line)) {
            }
        EXPECT_EQ(f.Error(), c.expected) << c.text;
        if (c.expected != FileError::kNone) {
            EXPECT_EQ(f.Message(), path + ": " + c.message) << c.text;
        }
    }
}

// What is not a regular file is refused at once, never read and never waited on: a device that
// gives bytes for ever, a FIFO without a writer, a directory.
TEST_F(BoundedFileTest, DevicesFifosAndDirectoriesAreRefusedWithoutWaiting) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), fifo, dir_}) {
        BoundedFile f;
        EXPECT_FALSE(f.Open(path, FileLimits{}));
        EXPECT_EQ(f.Error(), FileError::kNotRegular) << path;
        EXPECT_EQ(f.Message(), path + ": not a regular file");
        std::string line;
        EXPECT_FALSE(f.NextLine(&line));
    }
    std::string text, message;
    EXPECT_FALSE(pp::ReadBoundedFile(dir_ + "/missing", FileLimits{}, &text, &message));
    EXPECT_EQ(message.rfind(dir_ + "/missing: cannot be opened", 0), 0u) << message;
}

}  // namespace
