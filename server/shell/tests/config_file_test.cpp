/*
 * Checks how the shell reads board configuration files and the IR-length list, by writing small
 * files and comparing return codes, report texts and the filled TapConfiguration. The fixture
 * gives each test a temporary folder that serves as the install folder, with a small IRlength.tarn
 * in it, and collects reports in a vector. Error tests call ParseConfigFile or ReadIRLengthFile
 * alone, while LoadConfigFile tests also cover matching driver names to IR lengths. Reports pile
 * up, so a test clears the vector before a load whose reports it checks. The last test leaves the
 * fixture aside and loads the configurations in the source tree.
 */
#include "server/shell/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/pp-shellcfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The readers look for IRlength.tarn and the USERDRV files in installDir, so a test
        // changes what they find by writing into dir_.
        env_.installDir = dir_;
        // The callback only appends, which lets a test check the number of reports as well as
        // their text. It captures this, so it is valid only while the fixture lives.
        env_.report = [this](const std::string& s) { errors_.push_back(s); };
        Write("IRlength.tarn", "; IR lengths\nCORE = 4\nTarnCore=4\nBSCAN = 5 ; plain part\nMarlin=8\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The temporary stream truncates an older file of the same name and is closed at the end
        // of this statement, so the text is on disk before a reader opens it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir_;
    std::vector<std::string> errors_;
    shell::ConfigEnvironment env_;
    shell::TapConfiguration cfg_;
};

struct ErrorCase {
    // A plain C string ends at its first NUL, so inputs that contain one cannot go into such a
    // table and are built as std::string with an explicit length.
    const char* text;
    const char* message;  // %s is replaced by the path
};

std::string Expand(const char* message, const std::string& path) {
    std::string m = message;
    size_t at = m.find("%s");
    if (at != std::string::npos) m.replace(at, 2, path);
    return m;
}

TEST_F(ConfigFileTest, EveryReaderErrorNamesFileAndLine) {
    const std::string longLine(255, 'x');
    const ErrorCase cases[] = {
        {"[\n", "Name expected after [ in file %s at line 1\n"},
        {"[TAP]\n", "TAP number expected in file %s at line 1\n"},
        {"[TAP 64]\n", "TAP number in file %s at line 1 exceeds maximum of 63\n"},
        {"[TAP 999999999999]\n", "TAP number in file %s at line 1 exceeds maximum of 63\n"},
        {"[TITLE\n", "Missing ] in file %s at line 1\n"},
        {"[TITLE] x\n", "Extraneous characters after ] in file %s at line 1\n"},
        {"[TAP0]\n", "Unrecognised name after [ in file %s at line 1\n"},
        {"[TITLE]\none\n\n; comment\ntwo\n", "Title respecified in file %s at line 5\n"},
        {"[TITLE]\none\n[TITLE]\none\n", "Title respecified in file %s at line 4\n"},
        {"[TAP 0]\n 7core\n", "Driver name expected in file %s at line 2\n"},
        {"[TIMING]\nspeed=3\n", "Timing setup expected in file %s at line 2\n"},
        {"[TIMING]\nhigh=3\nhigh=4\n", "High timing respecified in file %s at line 3\n"},
        {"[TIMING]\nLow=3\nlow=4\n", "Low timing respecified in file %s at line 3\n"},
        {"[TIMING]\nhigh 3\n", "= expected in file %s at line 2\n"},
        {"[TIMING]\nhigh = x\n", "Integer expected after = in file %s at line 2\n"},
        {"[TIMING]\nhigh = 3 4\n", "Extraneous characters after 3 in file %s at line 2\n"},
        {"[TIMING]\nhigh = 256\n", "Timing value in file %s at line 2 exceeds maximum of 255\n"},
        {"[TIMING]\nadaptive = maybe\n", "ON or OFF expected in file %s at line 2\n"},
        {"[TIMING]\nadaptive = on x\n", "Extraneous characters after ON in file %s at line 2\n"},
        {"[TIMING]\nADAPTIVE=Off!\n", "Extraneous characters after OFF in file %s at line 2\n"},
        {"[TAPINFO]\nYES\nNO\n", "The decision to read core information has been re-specified in file %s at line 3\n"},
        {"[TAPINFO]\nperhaps\n", "YES or NO expected in file %s at line 2\n"},
        {"[TAPINFO]\nyes please\n", "Extraneous characters after YES in file %s at line 2\n"},
        {"[TAPINFO]\nno 1\n", "Extraneous characters after NO in file %s at line 2\n"},
        {"[RESET]\nnRESET\n", "NTRST or NSRST expected in file %s at line 2\n"},
        {"[RESET]\nntrst x\n", "Extraneous characters after NTRST in file %s at line 2\n"},
        {"[RESET]\nnsrst x\n", "Extraneous characters after NSRST in file %s at line 2\n"},
        {"[RESET]\nntrst\nNTRST\n", "NTRST respecified in file %s at line 3\n"},
        {"[RESET]\nnsrst\nNSRST\n", "NSRST respecified in file %s at line 3\n"},
        {"\n; lead\nCORE\n", "Config file format error in %s at line 3\n"},
        {"[TIMING]\nhigh=5\n", "LOW timing must be specified when HIGH timing is specified in file %s\n"},
        {"[TIMING]\nlow=5\n", "HIGH timing must be specified when LOW timing is specified in file %s\n"},
        {"[RESET]\n; none\n", "No reset signals have been specified in file %s\n"},
        {"[TAP 0]\ncore , 256\n", "Version number in file %s at line 2 exceeds maximum of 255\n"},
        {"[TAP 0]\ncore\n[TAP 1]\nbs\n[TAP 0]\nother\n", "TAP 0 respecified in file %s at line 5\n"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        errors_.clear();
        std::string path = Write("t.cfg", c.text);
        EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 0);
        // Exactly one report means parsing stops at the first error. The ASSERT also protects the
        // index on the next line when nothing was reported.
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], Expand(c.message, path));
    }

    // Fixed-table limits and lines over 254 characters are refused, never cut.
    std::string longCfg = "[TITLE]\n" + std::string(255, 'a') + "\n";
    std::string path = Write("t.cfg", longCfg);
    errors_.clear();
    EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Line longer than 254 characters in file " + path + " at line 2\n");

    // The limit is inclusive: 254 characters pass and reach the title uncut, while the 255 above
    // are refused.
    std::string okCfg = "[TITLE]\n" + std::string(254, 'a') + "\n";
    path = Write("t.cfg", okCfg);
    EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 1);
    EXPECT_EQ(cfg_.title.size(), 254u);

    std::string many = "[TAP 0]\n";
    for (int i = 0; i < 65; ++i) many += "CORE\n";
    path = Write("t.cfg", many);
    errors_.clear();
    EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Too many drivers in file " + path + " at line 66 (maximum 64)\n");

    // At 128 characters the line is well below the 254 limit, so it is the separate limit on names
    // that refuses it.
    path = Write("t.cfg", "[TAP 0]\n" + std::string(128, 'A') + "\n");
    errors_.clear();
    EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Name too long in file " + path + " at line 2\n");

    // A NUL inside a driver name or anywhere else on a line.
    for (const std::string& text :
         {std::string("[TAP 0]\nTarn316\0evil\n", 21), std::string("[TAP 0]\nx ; \0\n", 14)}) {
        // The lengths 21 and 14 given above count the embedded NUL and the final newline; without
        // them the strings would end at the NUL. The second case puts the NUL inside a comment,
        // which does not excuse it.
        path = Write("t.cfg", text);
        errors_.clear();
        EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 0);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], "NUL character in file " + path + " at line 2\n");
    }

    errors_.clear();
    EXPECT_EQ(shell::ParseConfigFile(dir_ + "/missing.cfg", cfg_, env_), 0);
    EXPECT_EQ(errors_.at(0), "Failed to open file " + dir_ + "/missing.cfg\n");
}

// Files that would never end are not read on: devices and FIFOs are refused before anything is
// read (a FIFO without a writer is not even waited for), and a regular file is read no further
// than any configuration could be long.
TEST_F(ConfigFileTest, FilesThatNeverEndAreRefused) {
    const std::string fifo = dir_ + "/fifo.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The folder dir_ itself is the third path, so directories get the same refusal as devices and
    // FIFOs.
    for (const std::string& path : {std::string("/dev/zero"), fifo, dir_}) {
        SCOPED_TRACE(path);
        errors_.clear();
        EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 0);
        EXPECT_EQ(errors_.at(0), "File " + path + " is not a regular file\n");
    }
    // Blank lines break no other rule, so only the size, one byte over the bound, can cause the
    // refusal.
    const std::string blank = Write("blank.cfg", std::string(shell::kMaxConfigFileBytes + 1, '\n'));
    const std::string zeros = Write("zeros.cfg", "[TITLE]\n" + std::string(shell::kMaxConfigFileBytes, '\0'));
    for (const std::string& path : {blank, zeros}) {
        SCOPED_TRACE(path);
        errors_.clear();
        EXPECT_EQ(shell::ParseConfigFile(path, cfg_, env_), 0);
        EXPECT_EQ(errors_.at(0), "File " + path + " is longer than 1048576 bytes\n");
    }
    EXPECT_EQ(shell::ParseConfigFile(Write("lines.cfg", std::string(shell::kMaxConfigFileBytes, '\n')), cfg_, env_), 1)
        << "a file of exactly the bound is read";

    fs::remove(dir_ + "/IRlength.tarn");
    // The IR-length list goes through the same regular-file check, so a FIFO in its place gives an
    // error and does not block the reader.
    ASSERT_EQ(mkfifo((dir_ + "/IRlength.tarn").c_str(), 0600), 0);
    errors_.clear();
    EXPECT_EQ(shell::ReadIRLengthFile(cfg_, env_), 0);
    EXPECT_EQ(errors_.at(0), "File IRlength.tarn is not a regular file\n");
}

TEST_F(ConfigFileTest, IRLengthListErrors) {
    const ErrorCase cases[] = {
        {"=4\n", "Driver name expected in file IRlength.tarn at line 1\n"},
        {"CORE 4\n", "= expected in file IRlength.tarn at line 1\n"},
        {"\nCORE = 4 x\n", "Extraneous characters after 4 in file IRlength.tarn at line 2\n"},
        {"CORE = 300\n", "IR length in file IRlength.tarn at line 1 exceeds maximum of 255\n"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        errors_.clear();
        Write("IRlength.tarn", c.text);
        EXPECT_EQ(shell::ReadIRLengthFile(cfg_, env_), 0);
        ASSERT_EQ(errors_.size(), 1u);
        // Compared without Expand, because these reports name the list by its bare file name and
        // not by its full path.
        EXPECT_EQ(errors_[0], c.message);
    }
    std::string many;
    for (int i = 0; i < 201; ++i) many += "D" + std::to_string(i) + "=4\n";
    Write("IRlength.tarn", many);
    errors_.clear();
    EXPECT_EQ(shell::ReadIRLengthFile(cfg_, env_), 0);
    EXPECT_EQ(errors_.at(0), "Too many entries in file IRlength.tarn at line 201 (maximum 200)\n");

    fs::remove(dir_ + "/IRlength.tarn");
    errors_.clear();
    EXPECT_EQ(shell::ReadIRLengthFile(cfg_, env_), 0);
    EXPECT_EQ(errors_.at(0), "Failed to open configuration file IRlength.tarn\n");

    Write("IRlength.tarn", "Mixed_Case = 7\nNoValue =\n");
    EXPECT_EQ(shell::ReadIRLengthFile(cfg_, env_), 1);
    // Two entries and no more: the failed reads above used the same cfg_ and must leave nothing
    // behind in the list.
    ASSERT_EQ(cfg_.irLengths.size(), 2u);
    EXPECT_EQ(cfg_.irLengths[0].name, "Mixed_Case");
    EXPECT_EQ(cfg_.irLengths[0].irLength, 7);
    // An entry with nothing after the = is accepted and stored as 255, whereas a timing line
    // without a valid integer is an error.
    EXPECT_EQ(cfg_.irLengths[1].irLength, 255);
}

TEST_F(ConfigFileTest, ValidFileFillsTheConfiguration) {
    // The text uses CR LF line ends, and none of the values checked below may contain a CR. "high
    // = 0" followed by "high=9" is accepted although high=3 then high=4 is refused: a zero counts
    // as not yet set.
    std::string path = Write("board.cfg",
                             "; a board\r\n"
                             "[TITLE]\r\n"
                             "  Two cores ; and a comment\r\n"
                             "[ tap 0 ]\r\n"
                             "core  fast , 2\r\n"
                             "Marlin\r\n"
                             "[TAP 1]\r\n"
                             "bscan *opt*,\r\n"
                             "[Timing]\r\n"
                             "high = 0\r\n"
                             "high=9\r\n"
                             "Low = 9\r\n"
                             "Adaptive=on\r\n"
                             "[TAPINFO]\r\nno\r\n"
                             "[RESET]\r\nnsrst\r\n");
    ASSERT_EQ(shell::LoadConfigFile(path, cfg_, env_), 1) << (errors_.empty() ? "" : errors_[0]);
    // Spaces around a title are kept; just the comment and the line end are removed.
    EXPECT_EQ(cfg_.title, "  Two cores ");
    ASSERT_EQ(cfg_.drivers.size(), 3u);
    // Driver names match the list without regard to case and take the list's spelling, while
    // options such as "fast" keep the case of the file.
    EXPECT_EQ(cfg_.drivers[0].name, "CORE");
    EXPECT_EQ(cfg_.drivers[0].options, "fast");
    EXPECT_EQ(cfg_.drivers[0].versionRequired, 2);
    EXPECT_EQ(cfg_.drivers[0].tapPosition, 0);
    EXPECT_EQ(cfg_.drivers[1].name, "Marlin") << "replaced by the IR-length entry's spelling";
    EXPECT_EQ(cfg_.drivers[2].name, "BSCAN");
    EXPECT_EQ(cfg_.drivers[2].options, "*opt*");
    // A comma with no number after it is no error and means version 0, the same as no version.
    EXPECT_EQ(cfg_.drivers[2].versionRequired, 0);
    EXPECT_EQ(cfg_.drivers[2].tapPosition, 1);
    // This vector runs parallel to drivers: the lengths 4, 8 and 5 belong to CORE, Marlin and
    // BSCAN, in file order.
    EXPECT_EQ(cfg_.driverIRLength, (std::vector<uint8_t>{4, 8, 5}));
    EXPECT_EQ(cfg_.fileTiming.high, 9);
    EXPECT_EQ(cfg_.fileTiming.low, 9);
    // The file gives only periods; the preset is derived from them, and 9 and 9 give 2, as in the
    // TimingPresets test.
    EXPECT_EQ(cfg_.fileTiming.preset, 2);
    EXPECT_EQ(cfg_.fileTiming.adaptive, 1);
    // Naming nsrst alone gives 1; the file without a [RESET] section further down gives 2.
    EXPECT_EQ(cfg_.fileTiming.reset, 1);
    EXPECT_EQ(cfg_.userTiming.preset, 2);
    EXPECT_EQ(cfg_.useFileTiming, 1u);
    EXPECT_EQ(cfg_.readCoreInfo, 0u);

    // No [TIMING] and no [RESET]: preset 0, adaptive off, both reset lines; the auto-detection flag
    // turns core identification on.
    path = Write("plain.cfg", "[TAP 0]\nCORE\n");
    bool flag = true;
    // The callback returns the old value and clears the flag it borrows, so the last check of this
    // test can see that the reader called it.
    env_.takeAutodetectFlag = [&] {
        bool f = flag;
        flag = false;
        return f;
    };
    ASSERT_EQ(shell::LoadConfigFile(path, cfg_, env_), 1);
    // cfg_ still holds the 9/9 timing of the first load, so these zeros also show that a load
    // resets what its file does not mention.
    EXPECT_EQ(cfg_.fileTiming.preset, 0);
    EXPECT_EQ(cfg_.fileTiming.high, 0);
    EXPECT_EQ(cfg_.fileTiming.adaptive, 0);
    EXPECT_EQ(cfg_.fileTiming.reset, 2);
    EXPECT_EQ(cfg_.readCoreInfo, 1u);
    EXPECT_FALSE(flag) << "the reader takes and clears the flag";
}

TEST_F(ConfigFileTest, UnknownDevicesAndUserDrivers) {
    // Every name the auto-detection writes for an unknown device (UNKNOWN + '0' + IR length, 1-63)
    // reads back with its IR length, including ';' (11) and the lower-case letters.
    for (int ir = 1; ir <= 63; ++ir) {
        SCOPED_TRACE(ir);
        // The length is coded as one character: 11 gives ';', which elsewhere starts a comment,
        // and 49 gives 'a'. Folding that 'a' to 'A' along with the rest of the name would read
        // back as 17.
        std::string name = std::string("UNKNOWN") + static_cast<char>('0' + ir);
        std::string path =
            Write("auto.cfg", "[TAP 0]  ;IR_len=" + std::to_string(ir) + ", ID_code=00000000\n" + name + "\n\n");
        errors_.clear();
        ASSERT_EQ(shell::LoadConfigFile(path, cfg_, env_), 1) << (errors_.empty() ? "" : errors_[0]);
        ASSERT_EQ(cfg_.drivers.size(), 1u);
        EXPECT_EQ(cfg_.drivers[0].name, "UNKNOWN");
        EXPECT_EQ(cfg_.driverIRLength[0], ir);
        EXPECT_EQ(cfg_.drivers[0].options, "");
    }

    // A user driver file for 4 substitutes its first word and keeps the IR length.
    Write("USERDRV4.txt", "  MyChip extra words\n");
    // The lower-case unknown4 finds USERDRV4.txt too. There is no such file for 5, so the second
    // driver stays UNKNOWN with its length of 5.
    std::string path = Write("u.cfg", "[TAP 0]\nunknown4 opts\n[TAP 1]\nUNKNOWN5\n");
    ASSERT_EQ(shell::LoadConfigFile(path, cfg_, env_), 1) << (errors_.empty() ? "" : errors_[0]);
    EXPECT_EQ(cfg_.drivers[0].name, "MyChip");
    EXPECT_EQ(cfg_.drivers[0].options, "opts");
    EXPECT_EQ(cfg_.driverIRLength[0], 4);
    EXPECT_EQ(cfg_.drivers[1].name, "UNKNOWN");
    EXPECT_EQ(cfg_.driverIRLength[1], 5);

    // A user driver file of one endless word gives a name that still fits a driver record.
    Write("USERDRV6.txt", std::string(5000, 'W') + " tail\n");
    ASSERT_EQ(shell::LoadConfigFile(Write("long.cfg", "[TAP 0]\nUNKNOWN6\n"), cfg_, env_), 1);
    // The 5000-character word is cut to 200 and not refused, unlike an overlong name in the
    // configuration file itself.
    EXPECT_EQ(cfg_.drivers[0].name, std::string(200, 'W'));
    EXPECT_EQ(cfg_.driverIRLength[0], 6);

    // An empty IR-length list resolves nothing: the first driver is reported as the reader stored it.
    Write("IRlength.tarn", "; nothing\n");
    errors_.clear();
    EXPECT_EQ(shell::LoadConfigFile(path, cfg_, env_), 0);
    // The reader stores the substituted name and its IR length joined as MyChip_SUBST_4; the step
    // that matches the list splits them again, as the earlier load of this file shows.
    EXPECT_EQ(errors_.at(0), "No entry for driver MyChip_SUBST_4 in file IRlength.tarn\n");

    Write("IRlength.tarn", "CORE=4\n");
    path = Write("m.cfg", "[TAP 0]\ncore\nmystery\n");
    errors_.clear();
    EXPECT_EQ(shell::LoadConfigFile(path, cfg_, env_), 0);
    // CORE resolves, so the second driver is the one reported, in the upper case the reader gave
    // it and not as written in the file.
    EXPECT_EQ(errors_.at(0), "No entry for driver MYSTERY in file IRlength.tarn\n");
}

TEST(TimingPresets, TableAndInverse) {
    EXPECT_EQ(shell::PeriodsToTimingPreset(9, 9), 2);
    // Unequal periods, and equal ones with no preset of their own such as 200 and 200, both give
    // 4.
    EXPECT_EQ(shell::PeriodsToTimingPreset(9, 10), 4);
    EXPECT_EQ(shell::PeriodsToTimingPreset(200, 200), 4);
    EXPECT_EQ(shell::PeriodsToTimingPreset(158, 158), 3);
    // Starting from -5 proves that the call for preset 7 writes zeros and does not leave the
    // outputs untouched.
    int32_t h = -5, l = -5;
    shell::TimingPresetToPeriods(7, &h, &l);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(l, 0);
}

}  // namespace

namespace {

TEST(ShippedConfigurations, EveryShippedFileLoadsWithTheShippedIRLengths) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string dir = std::string(src) + "/server/shell/configs";
    shell::ConfigEnvironment env;
    // The IR lengths come from the same folder as the configurations, so a driver added to a .cfg
    // there also needs an entry in that folder's list.
    env.installDir = dir;
    std::vector<std::string> errors;
    env.report = [&](const std::string& s) { errors.push_back(s); };
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".cfg") continue;
        ++files;
        shell::TapConfiguration cfg;
        EXPECT_EQ(shell::LoadConfigFile(e.path().string(), cfg, env), 1)
            << e.path() << (errors.empty() ? "" : errors.back());
        EXPECT_FALSE(cfg.drivers.empty()) << e.path();
    }
    // Without a minimum, an empty folder would let the loop pass having checked nothing.
    EXPECT_GE(files, 2);
}

}  // namespace
