// Byte order, file search, the library loader and the wall clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/core/base/utils.h"

namespace {

// With the switch at 1 a word comes back with its four bytes reversed, 0x12345678 as 0x78563412;
// with 0 it comes back as it was. Both states are checked on the same AgentUtils.
TEST(AgentByteOrder, ConversionsFollowTheSwitch) {
    AgentUtils u;
    bytesex_reverse(&u, 1);
    EXPECT_EQ(bytesex_reversing(&u), 1);
    EXPECT_EQ(bytesex_hostval(&u, 0x12345678u), 0x78563412u);
    // Only the low half of the argument counts: 0xABCD is dropped and 0x1234 swapped gives 0x3412.
    EXPECT_EQ(bytesex_hostval_16(&u, 0xABCD1234u), 0x3412u);
    uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dest[8] = {};
    memcpy_bytesex_hostval(&u, dest, source, 7);  // one whole word
    // The length of 7 is cut to 4, the whole words in it, so bytes 5 to 7 of the source are not
    // copied and the second half of dest keeps its zeros.
    const uint8_t expected[8] = {4, 3, 2, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(dest, expected, 8), 0);
    bytesex_reverse(&u, 0);
    EXPECT_EQ(bytesex_hostval(&u, 0x12345678u), 0x12345678u);
    EXPECT_EQ(bytesex_hostval_16(&u, 0xABCD1234u), 0x1234u);
}

// Each agent has its own switch and its own search and loader results.
TEST(AgentByteOrder, EachAgentKeepsItsOwnSwitchAndResults) {
    AgentUtils first, second;
    bytesex_reverse(&first, 1);
    EXPECT_EQ(bytesex_hostval(&second, 0x12345678u), 0x12345678u);
    EXPECT_EQ(bytesex_hostval(&first, 0x12345678u), 0x78563412u);
    EXPECT_EQ(Dynlink_LoadLibrary(&first, "", nullptr), nullptr);
    EXPECT_STREQ(Dynlink_LastError(&first), "Dynamic library loader: file not found");
    // The failed load left its message in first alone; a message shared between agents would show
    // up here.
    EXPECT_EQ(second.loaderMessage, nullptr);
}

// Gives each test a scratch directory holding sub/found.cfg, and removes it together with the
// environment variables the tests set.
class AgentFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/pp-utils-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        mkdir((dir_ + "/sub").c_str(), 0700);
        std::ofstream(dir_ + "/sub/found.cfg") << "x";
    }
    void TearDown() override {
        // rmdir takes only empty directories, so the files go first, then sub, then its parent.
        // The unlink of libplug.so simply fails for a test that made no copy.
        unlink((dir_ + "/sub/found.cfg").c_str());
        unlink((dir_ + "/sub/libplug.so").c_str());
        rmdir((dir_ + "/sub").c_str());
        rmdir(dir_.c_str());
        unsetenv("PP_TEST_DIRS");
        unsetenv("RIVEROD");
    }
    std::string dir_;
};

TEST_F(AgentFileTest, FindFileAlongAnEnvironmentList) {
    AgentUtils u;
    EXPECT_EQ(clx_findfile(&u, "PP_TEST_DIRS", "found", "cfg"), nullptr);
    // The first entry does not exist, so the search has to go on to the second one.
    std::string list = "/nonexistent:" + dir_ + "/sub";
    setenv("PP_TEST_DIRS", list.c_str(), 1);
    const char* path = clx_findfile(&u, "PP_TEST_DIRS", "found", "cfg");
    ASSERT_NE(path, nullptr);
    // The result points at the searchBuffer of u and is not a separate allocation for the caller
    // to free.
    EXPECT_EQ(path, u.searchBuffer);
    EXPECT_EQ(std::string(path), dir_ + "/sub/found.cfg");
    EXPECT_STREQ(std::getenv("PP_TEST_DIRS"), list.c_str());   // the environment is not changed
    EXPECT_FALSE(clx_isregularfile((dir_ + "/sub").c_str()));  // a directory is no file
    char buffer[256];
    // This form takes the list itself, not the name of a variable, and writes to the caller's
    // buffer.
    EXPECT_TRUE(clx_findfileonpath(list.c_str(), "found", "cfg", buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), dir_ + "/sub/found.cfg");
}

TEST_F(AgentFileTest, LibrariesLoadOnlyFromAbsolutePlaces) {
    const char* build = std::getenv("POLYPROBE_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "POLYPROBE_BUILD_DIR not set";
    std::string agent = std::string(build) + "/agent/libPolyprobe.so";
    if (!clx_isregularfile(agent.c_str())) GTEST_SKIP() << "agent library not built";
    // Absolute path, with and without the extension.
    AgentUtils u;
    char directory[1024] = {};
    void* handle = Dynlink_LoadLibrary(&u, agent.c_str(), directory);
    ASSERT_NE(handle, nullptr) << Dynlink_LastError(&u);
    EXPECT_EQ(std::string(directory), std::string(build) + "/agent");
    EXPECT_NE(Dynlink_GetProcAddressNoCast(&u, handle, "WinRDI_GetVersion"), nullptr);
    EXPECT_EQ(Dynlink_GetProcAddressNoCast(&u, handle, "RDI_readproc"), nullptr);  // not exported
    EXPECT_EQ(Dynlink_UnloadLibrary(&u, handle), 0);
    // By name from an absolute RIVEROD directory, as name.so.
    std::string copy = dir_ + "/sub/libplug.so";
    {
        // The inner block closes both streams, so the copy is completely written before it is
        // loaded.
        std::ifstream in(agent, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    setenv("RIVEROD", ("relative/dir:" + dir_ + "/sub").c_str(), 1);
    handle = Dynlink_LoadLibrary(&u, "libplug", directory);
    ASSERT_NE(handle, nullptr) << Dynlink_LastError(&u);
    EXPECT_EQ(std::string(directory), dir_ + "/sub");
    Dynlink_UnloadLibrary(&u, handle);
    // Relative paths and relative search directories are never used.
    ASSERT_EQ(chdir((dir_ + "/sub").c_str()), 0);
    // The working directory is now the one holding libplug.so, so searching "." would find it: the
    // null result shows that the relative entry was passed over.
    setenv("RIVEROD", ".:sub", 1);
    EXPECT_EQ(Dynlink_LoadLibrary(&u, "libplug", nullptr), nullptr);
    EXPECT_STREQ(Dynlink_LastError(&u), "Dynamic library loader: file not found");
    EXPECT_EQ(Dynlink_LoadLibrary(&u, "./libplug.so", nullptr), nullptr);
    // Leaves the scratch directory before TearDown deletes it, so later tests do not run in a
    // removed directory.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_STREQ(Dynlink_GetDLLExt(), ".so");
    EXPECT_STRNE(Dynlink_SafeLastError(&u), "");
}

TEST(AgentWallClock, CountsAndResets) {
    WallClock* clock = nullptr;
    WallClock_Initialise(&clock);
    ASSERT_NE(clock, nullptr);
    uint32_t first = WallClock_GetClock(clock, 0);
    usleep(20000);
    // The 1 restarts the clock after the reading, while 0 only reads it. The bound of 15 below
    // leaves some room under the 20 ms sleep.
    uint32_t second = WallClock_GetClock(clock, 1);
    EXPECT_GE(second, first);
    EXPECT_GE(second, 15u);
    EXPECT_LT(WallClock_GetClock(clock, 0), second);  // started again near 0
    WallClock_Initialise(nullptr);
    WallClock_Finalise(clock);
}

}  // namespace
