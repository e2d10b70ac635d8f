// The INI settings store: round trips, precedence, environment overrides,
// hand-written files and refusal of values that would break the file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/settings.h"

namespace pp {
namespace {

// Each test gets a fresh temporary directory with one user and one machine path, changes settings
// through a Settings object and often checks the result with a second object, which has to load
// the file, or in the raw text. Hand-written input is put in place before the Settings object is
// built. Environment variables belong to the whole process, so a test that sets them unsets them
// before it ends, or later tests would read the overrides.
class PlatformSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pp-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        user_ = dir_ + "/user/polyprobe.ini";  // the directory does not exist yet
        machine_ = dir_ + "/machine.ini";
    }
    void TearDown() override {
        // Remove what the tests created (no shell: unlink each entry).
        for (const std::string& sub : {dir_ + "/user", dir_}) {
            if (DIR* d = opendir(sub.c_str())) {
                while (dirent* e = readdir(d)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..") unlink((sub + "/" + n).c_str());
                }
                closedir(d);
            }
        }
        // rmdir takes only an empty directory, so the files go first and the child before its
        // parent.
        rmdir((dir_ + "/user").c_str());
        rmdir(dir_.c_str());
    }
    static void Write(const std::string& path, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so a Settings built next
        // sees the whole text.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, user_, machine_;
};

TEST_F(PlatformSettings, ValuesSurviveARoundTripThroughTheFile) {
    const std::pair<const char*, const char*> values[] = {
        {"Plain", "localhost"},
        {"WithEquals", "a=b=c"},
        {"InnerSpaces", "C:\\Program Files\\Polyprobe"},
        {"OuterSpaces", "  padded  "},
        {"Quoted", "\"quoted\""},
        {"Semicolon", "x; y # z"},
        {"Empty", ""},
        {"Tab", "a\tb"},
    };
    {
        // The writer is gone before the second object is built, so what that one returns comes
        // from the file.
        Settings s(user_, "");
        for (const auto& [key, value] : values) ASSERT_TRUE(s.SetString("Server", key, value)) << key;
        ASSERT_TRUE(s.SetInt("Server", "Port", 0x8500));
    }
    Settings again(user_, "");
    // The fallback "?" is none of the stored values, so a lost key shows even where the stored
    // value is empty.
    for (const auto& [key, value] : values) EXPECT_EQ(again.GetString("Server", key, "?"), value) << key;
    EXPECT_EQ(again.GetInt("Server", "Port", -1), 0x8500);

    struct stat st {};
    ASSERT_EQ(stat(user_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the file and its lock is left in the directory (no temporaries).
    int entries = 0;
    DIR* d = opendir((dir_ + "/user").c_str());
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 2);
}

TEST_F(PlatformSettings, SectionsAndKeysAreCaseInsensitive) {
    Settings s(user_, "");
    ASSERT_TRUE(s.SetString("Server", "LogLevel", "2"));
    EXPECT_EQ(s.GetString("SERVER", "loglevel"), "2");
    ASSERT_TRUE(s.SetString("server", "LOGLEVEL", "3"));
    EXPECT_EQ(s.GetInt("Server", "LogLevel", 0), 3);
    EXPECT_EQ(s.Keys("SERVER").size(), 1u);
    const std::string text = Read(user_);
    // find is case-sensitive: this matches only if the second write added a section in its own
    // spelling.
    EXPECT_EQ(text.find("[server]"), std::string::npos) << "a second section was written:\n" << text;
    EXPECT_TRUE(s.Remove("SeRvEr", "loglevel"));
    EXPECT_FALSE(s.Has("Server", "LogLevel"));
}

TEST_F(PlatformSettings, EnvironmentBeatsUserBeatsMachineBeatsDefault) {
    Write(machine_, "[Agent]\nppdpath=/opt/polyprobe/drivers\nservpath=/opt/polyprobe/bin\nUse RDI-Version=150\n");
    Settings s(user_, machine_);
    EXPECT_EQ(s.GetString("Agent", "ppdpath"), "/opt/polyprobe/drivers");
    EXPECT_EQ(s.GetString("Agent", "missing", "dflt"), "dflt");
    ASSERT_TRUE(s.SetString("Agent", "ppdpath", "/home/me/drivers"));
    EXPECT_EQ(s.GetString("Agent", "ppdpath"), "/home/me/drivers");
    EXPECT_EQ(Read(machine_).find("/home/me"), std::string::npos) << "machine file is read only";

    EXPECT_EQ(Settings::EnvName("Agent", "Use RDI-Version"), "POLYPROBE_AGENT_USE_RDI_VERSION");
    // s was built before these variables were set, so it has to consult the environment after
    // loading its files. The lower-case lookup below must still arrive at the upper-case name.
    setenv("POLYPROBE_AGENT_USE_RDI_VERSION", "151", 1);
    setenv("POLYPROBE_AGENT_PPDPATH", "/env/drivers", 1);
    EXPECT_EQ(s.GetInt("agent", "use rdi-version", 0), 151);
    EXPECT_EQ(s.GetString("Agent", "ppdpath"), "/env/drivers");
    EXPECT_TRUE(s.Has("Agent", "ppdpath"));
    unsetenv("POLYPROBE_AGENT_USE_RDI_VERSION");
    unsetenv("POLYPROBE_AGENT_PPDPATH");
    Settings reread(user_, machine_);
    EXPECT_EQ(reread.GetString("Agent", "ppdpath"), "/home/me/drivers") << "an override is never saved";
}

TEST_F(PlatformSettings, DefaultLocationsFollowTheEnvironment) {
    // This variable names a directory, to which the store adds polyprobe.ini; the machine variable
    // names the file itself.
    setenv("POLYPROBE_CONFIG_DIR", (dir_ + "/user").c_str(), 1);
    setenv("POLYPROBE_MACHINE_CONFIG", machine_.c_str(), 1);
    Write(machine_, "[Server]\nTitle=machine\n");
    {
        Settings s;
        EXPECT_EQ(s.UserFile(), user_);
        EXPECT_EQ(s.MachineFile(), machine_);
        EXPECT_EQ(s.GetString("Server", "Title"), "machine");
        EXPECT_TRUE(s.SetString("Server", "Title", "user"));
    }
    EXPECT_EQ(Settings().GetString("Server", "Title"), "user");
    unsetenv("POLYPROBE_CONFIG_DIR");
    unsetenv("POLYPROBE_MACHINE_CONFIG");
    const std::string m = Settings::DefaultMachineFile();
    // 21 is the length of the expected ending; what precedes it is left open, apart from the
    // leading slash.
    EXPECT_EQ(m.substr(m.size() - 21), "/../etc/polyprobe.ini");
    EXPECT_EQ(m[0], '/');
}

TEST_F(PlatformSettings, HandWrittenFileIsReadAndItsCommentsKept) {
    ASSERT_EQ(mkdir((dir_ + "/user").c_str(), 0700), 0);
    // Mixes both line endings, spaces around names and values, a line without a key and one
    // without '='. The last two must not stop the read: x=1 after them is still found.
    Write(user_,
          "; written by hand\r\n"
          "# another comment\n"
          "\n"
          "  [ Server ]  \n"
          "  Port = 12  \r\n"
          "Path=/a b/c\n"
          "=no key\n"
          "garbage line\n"
          "[Other]\n"
          "x=1\n");
    Settings s(user_, "");
    EXPECT_EQ(s.GetInt("Server", "Port", 0), 12);
    EXPECT_EQ(s.GetString("Server", "Path"), "/a b/c");
    EXPECT_EQ(s.GetString("Other", "x"), "1");
    ASSERT_TRUE(s.SetString("Server", "New", "v"));
    ASSERT_TRUE(s.SetString("Third", "k", "w"));
    const std::string text = Read(user_);
    EXPECT_NE(text.find("; written by hand"), std::string::npos);
    EXPECT_NE(text.find("# another comment"), std::string::npos);
    // The new key joins its own section, not the end of the file.
    EXPECT_LT(text.find("New=v"), text.find("[Other]")) << text;
    EXPECT_GT(text.find("k=w"), text.find("[Third]")) << text;
    Settings again(user_, "");
    EXPECT_EQ(again.GetString("Server", "New"), "v");
    EXPECT_EQ(again.GetString("Other", "x"), "1");
}

TEST_F(PlatformSettings, NumbersParseStrictly) {
    ASSERT_EQ(mkdir((dir_ + "/user").c_str(), 0700), 0);
    Write(user_, "[N]\ndec=42\nhex=0x1F\nneg=-5\nword=abc\nempty=\ntrailing=12abc\nbig=4294967295\nhuge=99999999999\n");
    Settings s(user_, "");
    // The fallback 7 marks refused text: 12abc is not cut to 12, and 99999999999 does not fit 32
    // bits. 4294967295 fits as an unsigned value and comes back as -1, which has the same bits.
    const std::pair<const char*, int> cases[] = {
        {"dec", 42},     {"hex", 31}, {"neg", -5}, {"word", 7},   {"empty", 7},
        {"trailing", 7}, {"big", -1}, {"huge", 7}, {"absent", 7},
    };
    for (const auto& [key, expect] : cases) EXPECT_EQ(s.GetInt("N", key, 7), expect) << key;
    EXPECT_EQ(s.GetInt64("N", "huge", 0), 99999999999LL);
}

TEST_F(PlatformSettings, RefusesTextThatWouldChangeTheFileStructure) {
    Settings s(user_, "");
    ASSERT_TRUE(s.SetString("Server", "Name", "ok"));
    const std::string before = Read(user_);
    // Stored as they stand, such texts could read back as something else: a line break can open a
    // new section, ']' ends the header early, '=' in a key moves the split and a leading ';' makes
    // a comment.
    struct {
        const char *section, *key, *value;
    } bad[] = {
        {"Server", "Name", "x\n[Evil]\nk=v"},
        {"Server", "Name", "x\r"},
        {"Server", "Name", "bell\a"},
        {"Ser]ver", "Name", "v"},
        {"Server", "Na=me", "v"},
        {"Server", "", "v"},
        {"", "Name", "v"},
        {"Server", " Name", "v"},
        {"Server", ";Name", "v"},
    };
    for (const auto& c : bad) EXPECT_FALSE(s.SetString(c.section, c.key, c.value)) << c.section << "/" << c.key;
    // The explicit length carries the NUL byte along; built from the bare literal, the view would
    // stop after the a.
    EXPECT_FALSE(s.SetString("Server", "Name", std::string_view("a\0b", 3)));
    EXPECT_EQ(Read(user_), before);
    EXPECT_EQ(s.GetString("Server", "Name"), "ok");
}

TEST_F(PlatformSettings, TwoWritersOfOneFileKeepEachOthersValues) {
    // Both objects exist before either writes, so each later saves from a stale picture. Writing
    // out only that picture would drop the other's key; a save has to merge with the file as it
    // stands.
    Settings a(user_, ""), b(user_, "");
    ASSERT_TRUE(a.SetString("Server", "A", "1"));
    ASSERT_TRUE(b.SetString("Server", "B", "2"));  // b has not seen A
    ASSERT_TRUE(a.SetString("Agent", "C", "3"));   // a has not seen B
    Settings c(user_, "");
    EXPECT_EQ(c.GetString("Server", "A"), "1");
    EXPECT_EQ(c.GetString("Server", "B"), "2");
    EXPECT_EQ(c.GetString("Agent", "C"), "3");
}

}  // namespace
}  // namespace pp
