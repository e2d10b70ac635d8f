// String utilities, pattern matching, directories and file search.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "clx/dir.h"
#include "clx/findeach.h"
#include "clx/stringx.h"
#include "clx/toolconf.h"
#include "clx/wildcard.h"

namespace {

TEST(StringX, Comparisons) {
    // The first difference is 'C' against 'D', giving -1.
    EXPECT_LT(CIStrCmp("abc", "ABD"), 0);
    EXPECT_EQ(CIStrCmp("Hello", "hELLO"), 0);
    // Here 'D' is compared with the terminator of the shorter text, so the longer text is greater.
    EXPECT_GT(CIStrCmp("abcd", "ABC"), 0);
    EXPECT_EQ(CIStrnCmp("abcX", "ABCY", 3), 0);
    EXPECT_NE(CIStrnCmp("abcX", "ABCY", 4), 0);
    EXPECT_EQ(CIStrnCmp("x", "y", 0), 0);
    EXPECT_EQ(EOLStrCmp("name\r\n", "name"), 0);
    EXPECT_EQ(EOLStrCmp("name\nmore", "name\rother"), 0);
    EXPECT_NE(EOLStrCmp("Name", "name"), 0);
    EXPECT_EQ(EOLCIStrCmp("Name", "name\n"), 0);
    EXPECT_NE(EOLCIStrCmp("Name", "names"), 0);
    // The limit of 2 ends the comparison before 'c' meets 'd'; with 3, as in the last check, they
    // differ.
    EXPECT_EQ(EOLStrnCmp("abc\n", "abd", 2), 0);
    EXPECT_EQ(EOLCIStrnCmp("ABc", "abd", 2), 0);
    EXPECT_NE(EOLCIStrnCmp("ABc", "abd", 3), 0);
}

TEST(StringX, SubstringCopyAndDuplicate) {
    const char* cfg = "Config.XML";
    EXPECT_EQ(CIStrStr(cfg, "xml"), cfg + 7);
    const char* aab = "aab";
    // The attempt at the first 'a' fails on its second character, so the search must start again
    // one place further on.
    EXPECT_EQ(CIStrStr(aab, "ab"), aab + 1);
    EXPECT_EQ(CIStrStr(aab, ""), nullptr);
    EXPECT_EQ(CIStrStr(nullptr, "a"), nullptr);
    EXPECT_EQ(CIStrStr(aab, "abc"), nullptr);

    char area[4];
    // The filler shows that the terminator comes from the copy and was not there before.
    std::memset(area, '#', sizeof area);
    char* end = LimitedStrCpy(area, area + sizeof area, "hello");
    EXPECT_STREQ(area, "hel");
    EXPECT_EQ(end, area + 3);
    // end is area + 3, where only the terminator fits, so nothing of "more" is copied and the same
    // position comes back.
    EXPECT_EQ(LimitedStrCpy(end, area + sizeof area, "more"), end);
    EXPECT_STREQ(area, "hel");
    EXPECT_EQ(LimitedStrCpy(area + 4, area + 4, "x"), area + 4);  // nothing written

    char* d = StrDup("copy");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "copy");
    std::free(d);
    EXPECT_EQ(StrDup(nullptr), nullptr);
}

// One table drives both matchers, because the file search applies the two in turn and a name has
// to pass both.
TEST(StringX, PatternMatchingBothMatchers) {
    struct Case {
        const char* pattern;
        const char* text;
        int match;
    };
    const Case cases[] = {
        {"*.xml", "board.XML", 1},
        {"*.xml", "board.xmlx", 0},
        {"a?c", "abc", 1},
        {"a?c", "ac", 0},
        {"*", "", 1},
        {"*", "anything", 1},
        {"", "", 1},
        {"", "a", 0},
        {"a", "", 0},
        {"**x*", "abxcd", 1},
        {"*a*b", "xaxb", 1},
        {"*a*b", "xaxbc", 0},
        {"ABC", "abc", 1},
        {"?", "", 0},
        {"a*", "a", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_string_to_pattern(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    }
}

// A fresh directory under the system temp directory, removed with its contents at the end.
class TempDir {
public:
    // mkdtemp writes the chosen name over the X's, so the template is a local array. On failure
    // path_ stays empty, which the tests assert against and which makes the destructor skip the
    // removal.
    TempDir() {
        char tmpl[] = "/tmp/clx_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made) path_ = made;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }
    void mkdir(const std::string& name) const { ::mkdir(sub(name).c_str(), 0755); }
    // The temporary stream is closed at the end of the statement, so the file exists with its one
    // byte on return.
    void touch(const std::string& name) const { std::ofstream(sub(name)) << "x"; }

private:
    std::string path_;
};

TEST(Dir, IteratorMatchesPatternIncludingDotEntries) {
    TempDir t;
    ASSERT_FALSE(t.path().empty());
    t.touch("a.xml");
    t.touch("B.XML");
    t.touch("c.txt");
    // Must start with a null stream, since dir_findFirst closes whatever stream the handle holds.
    dir_handle h = {nullptr, nullptr};
    std::vector<std::string> names;
    for (const char* n = dir_findFirst(t.path().c_str(), "*.xml", &h); n; n = dir_findNext(&h)) names.push_back(n);
    dir_finalise(&h);
    // Directory order is not defined, so the names are sorted; upper case sorts first, which puts
    // "B.XML" before "a.xml".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.XML", "a.xml"}));

    names.clear();
    // The same handle serves again after dir_finalise.
    for (const char* n = dir_findFirst(t.path().c_str(), "*", &h); n; n = dir_findNext(&h)) names.push_back(n);
    dir_finalise(&h);
    EXPECT_EQ(names.size(), 5u);  // ".", ".." and three files
    EXPECT_NE(std::find(names.begin(), names.end(), ".."), names.end());

    EXPECT_EQ(dir_findFirst(t.sub("missing").c_str(), "*", &h), nullptr);
    dir_finalise(&h);
    dir_finalise(nullptr);
    EXPECT_EQ(dir_getdirsep(), '/');
}

TEST(Dir, EnsurePathCreatesParentsWithMode0755) {
    TempDir t;
    ASSERT_FALSE(t.path().empty());
    mode_t old = umask(0);  // so the mode seen is the one asked for
    std::string deep = t.sub("a/b/c");
    // dir_ensurePath cuts the text at its slashes while it works, so it gets a writable,
    // terminated buffer.
    std::vector<char> buf(deep.begin(), deep.end());
    buf.push_back('\0');
    int r = dir_ensurePath(buf.data());
    // Restored before the checks, so that a failing one cannot leave the process with an open
    // mask.
    umask(old);
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(buf.data(), deep.c_str());  // text restored
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat(t.sub(p).c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    EXPECT_EQ(dir_ensurePath(buf.data()), 0);  // existing directory

    t.touch("file");
    std::string file = t.sub("file");
    EXPECT_EQ(dir_ensurePath(file.data()), 17);
    std::string under = t.sub("file/x/y");
    // "file" is no directory, so mkdir reports ENOTDIR. Only ENOENT leads to creating parents, so
    // the error comes straight back.
    EXPECT_EQ(dir_ensurePath(under.data()), ENOTDIR);
}

// Log of the callback's calls, which also holds the value the callback is to return.
struct Visit {
    std::vector<std::string> dirs;   // directory of every call
    std::vector<std::string> files;  // dir/name of every call
    int result = 0;                  // what the callback returns
};

int record(void* ctx, const char* dir, const char* name) {
    Visit* v = static_cast<Visit*>(ctx);
    // Only a change of directory is logged, so successive files add one entry, while a later
    // return to a directory would show up as a second entry.
    if (v->dirs.empty() || v->dirs.back() != dir) v->dirs.push_back(dir);
    v->files.push_back(std::string(dir) + "/" + name);
    return v->result;
}

// Six directories with the same three files each, and the process moved into "cwd" so that "." has
// a known meaning. TearDown runs before the members are destroyed, so the process has left the
// temporary directory before t removes it.
class FindEach : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(t.path().empty());
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        oldCwd = buf;
        for (const char* d : {"cwd", "x", "y", "Data", "data", "eq=dir"}) {
            t.mkdir(d);
            t.touch(std::string(d) + "/one.xml");
            t.touch(std::string(d) + "/two.xml");
            t.touch(std::string(d) + "/skip.txt");
        }
        ASSERT_EQ(chdir(t.sub("cwd").c_str()), 0);
        // The current directory as the walk reads it.
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd = buf;
    }
    void TearDown() override {
        if (!oldCwd.empty()) (void)chdir(oldCwd.c_str());
        unsetenv("CLX_TEST_A");
        unsetenv("CLX_TEST_B");
    }
    TempDir t;
    std::string oldCwd, cwd;
};

TEST_F(FindEach, StartPathThenVariablesEachDirectoryOnce) {
    std::string x = t.sub("x"), y = t.sub("y");
    setenv("CLX_TEST_A", (x + ":" + y).c_str(), 1);
    setenv("CLX_TEST_B", y.c_str(), 1);
    Visit v;
    // The joined list is ".:x:y:y" with full paths for x and y. The unset variable and the extra
    // blanks add nothing, and the second y is already in the visited set.
    EXPECT_EQ(clx_findEach(record, &v, ".", "  CLX_TEST_A CLX_TEST_UNSET   CLX_TEST_B ", "*.xml"), 0);
    EXPECT_EQ(v.dirs, (std::vector<std::string>{cwd, x, y}));
    EXPECT_EQ(v.files.size(), 6u);  // two .xml files per directory, no .txt
    for (const std::string& f : v.files) EXPECT_EQ(f.substr(f.size() - 4), ".xml");
}

TEST_F(FindEach, NonZeroResultStopsOnlyItsDirectory) {
    std::string x = t.sub("x"), y = t.sub("y");
    Visit v;
    v.result = 1;
    // The empty elements at the start, middle and end are skipped and neither stop the walk nor
    // change its result.
    std::string list = ":" + x + "::" + y + ":";
    EXPECT_EQ(clx_findEachOnPath(record, &v, list.c_str(), "*.xml", nullptr), 1);
    EXPECT_EQ(v.dirs, (std::vector<std::string>{x, y}));
    EXPECT_EQ(v.files.size(), 2u);  // one file per directory

    // A directory with no match gives 0, and the walk's result is the last directory's.
    Visit w;
    w.result = 1;
    std::string list2 = x + ":" + t.sub("missing");
    // x stops at its first file with 1; the missing directory then gives 0, which replaces it.
    EXPECT_EQ(clx_findEachOnPath(record, &w, list2.c_str(), "*.xml", nullptr), 0);
    EXPECT_EQ(w.files.size(), 1u);
}

TEST_F(FindEach, DirectoryNamesCompareExactly) {
    std::string upper = t.sub("Data"), lower = t.sub("data"), eq = t.sub("eq=dir");
    // Upper and lower differ only in case and must both be searched, while the repeated upper and
    // eq are dropped. The '=' in a name would split a toolconf path if the name itself were the
    // key.
    std::string list = upper + ":" + lower + ":" + eq + ":" + upper + ":" + eq;
    Visit v;
    clx_findEachOnPath(record, &v, list.c_str(), "one.xml", nullptr);
    EXPECT_EQ(v.dirs, (std::vector<std::string>{upper, lower, eq}));

    // A caller's visited set carries over between walks.
    toolconf visited = ToolConf_New(-1);
    Visit first, second;
    clx_findEachOnPath(record, &first, upper.c_str(), "*.xml", visited);
    // upper was recorded by the first walk, so only lower is searched now.
    clx_findEachOnPath(record, &second, (upper + ":" + lower).c_str(), "*.xml", visited);
    EXPECT_EQ(first.dirs, (std::vector<std::string>{upper}));
    EXPECT_EQ(second.dirs, (std::vector<std::string>{lower}));
    ToolConf_Reset(visited);
}

TEST_F(FindEach, NothingToSearch) {
    Visit v;
    // The variable is unset and there is no start list, so the path is empty and the callback is
    // not reached.
    EXPECT_EQ(clx_findEach(record, &v, nullptr, "CLX_TEST_UNSET", "*.xml"), 0);
    EXPECT_EQ(clx_findEach(record, &v, "", nullptr, "*.xml"), 0);
    EXPECT_EQ(clx_findEach(nullptr, &v, ".", nullptr, "*.xml"), 0);
    EXPECT_EQ(clx_findEach(record, &v, ".", nullptr, nullptr), 0);
    EXPECT_TRUE(v.files.empty());
    setenv("CLX_TEST_A", t.sub("x").c_str(), 1);
    // Without a start list the variable's value alone forms the path, with no separator in front.
    EXPECT_EQ(clx_findEach(record, &v, nullptr, "CLX_TEST_A", "two.*"), 0);
    EXPECT_EQ(v.files, (std::vector<std::string>{t.sub("x") + "/two.xml"}));
}

}  // namespace
