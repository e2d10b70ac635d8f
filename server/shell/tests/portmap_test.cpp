// The port mapper the server starts: found by "servpath" or along absolute path folders, started
// only when none answers, and stopped at exit only when this server started it.
#include "server/shell/portmap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class PortMapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/pp-portmap-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // A stand-in program that stays in the foreground like the real one with -f.
        program_ = dir_ + "/rpcbind";
        std::ofstream(program_) << "#!/bin/sh\nexec sleep 30\n";
        chmod(program_.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    std::string program_;
};

TEST_F(PortMapperTest, FoundByServpathOrAbsolutePathFolders) {
    EXPECT_EQ(shell::FindPortMapper(dir_, ""), program_);
    EXPECT_EQ(shell::FindPortMapper(dir_ + "/none", "/usr/sbin"), "");  // servpath decides alone
    EXPECT_EQ(shell::FindPortMapper("", "/nonexistent:" + dir_), program_);
    // A relative folder (the current directory included) is never searched.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(shell::FindPortMapper("", ".:rel:"), "");
}

TEST_F(PortMapperTest, StartsOnlyWhenNoneAnswersAndStopsOnlyItsOwn) {
    shell::PortMapper running;
    std::string error;
    EXPECT_EQ(running.StartIfNeeded(
                  program_, [] { return true; }, 0, &error),
              shell::PortMapper::Result::kAlreadyRunning);
    EXPECT_FALSE(running.Started());
    running.Stop();  // nothing of ours to stop

    shell::PortMapper none;
    EXPECT_EQ(none.StartIfNeeded(
                  "", [] { return false; }, 0, &error),
              shell::PortMapper::Result::kNotFound);

    shell::PortMapper mine;
    ASSERT_EQ(mine.StartIfNeeded(
                  program_, [] { return false; }, 100, &error),
              shell::PortMapper::Result::kStarted)
        << error;
    const pid_t pid = mine.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    mine.Stop();
    EXPECT_FALSE(mine.Started());
    EXPECT_NE(kill(pid, 0), 0);  // ended and reaped
}

}  // namespace
