// Run-control settings files: what is written loads back identical; a bad file is refused with
// its file and line and leaves the settings and the mode as they were.
#include "server/shell/rcf_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "server/engine/engine.h"

namespace {

using shell::ReadRunControlFile;
using shell::ServerDocument;
using shell::WriteRunControlFile;

// A copy of one device's settings by value, so it stays unchanged when the document changes. The
// defaulted comparison covers each field, including the order of the lists and of the indices
// within them.
struct DeviceView {
    uint32_t all, stop, sync;
    std::vector<std::vector<int32_t>> lists;
    bool operator==(const DeviceView&) const = default;
};

// Takes the settings only; the dependants worked out from them are not included and have to be
// checked separately.
std::vector<DeviceView> View(ServerDocument& doc) {
    std::vector<DeviceView> out;
    for (size_t k = 0; k < doc.runControl.GetRunControlDeviceCount(); ++k) {
        const shell::RunControlDeviceList& s = doc.runControl.GetRunControlDevice(k)->settings;
        DeviceView v{s.GetAllDevices(), s.GetStopMode(), s.GetSyncStart(), {}};
        for (size_t i = 0; i < s.GetListCount(); ++i) v.lists.push_back(s.GetList(i)->indices);
        out.push_back(v);
    }
    return out;
}

class RcfFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Devices are addressed by their position in this list and not by the first number of an
        // entry: "A" and "B" share the number 2 but are devices 2 and 3.
        doc_.runControl.Build(
            {{0, "Tarn316", false, -1}, {1, "Tarn512", false, -1}, {2, "A", false, -1}, {2, "B", false, -1}});
        shell::RunControlDeviceList& s1 = doc_.runControl.GetRunControlDevice(1)->settings;
        s1.SetAllDevices(0);
        s1.AddRecentList({0, 2});
        // The newest list goes to the front, so {3} becomes list 0 and {0, 2} moves to list 1.
        s1.AddRecentList({3});
        s1.SetStopMode(2);
        s1.SetSyncStart(1);
        doc_.runControl.GetRunControlDevice(3)->settings.SetStopMode(1);
        doc_.SetRunControlMode(3);
        // The process id keeps test processes that run at the same time from writing to each
        // other's file.
        path_ = "/tmp/pp-rcf-" + std::to_string(getpid()) + ".rcf";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void WriteText(const std::string& text) { std::ofstream(path_) << text; }

    engine::Engine engine_;
    // doc_ is built from engine_, so engine_ has to be declared first: members are constructed in
    // this order and destroyed in reverse.
    ServerDocument doc_{engine_};
    std::string path_;
};

TEST_F(RcfFile, WrittenFileLoadsBackIdentical) {
    const std::vector<DeviceView> before = View(doc_);
    std::string error;
    ASSERT_TRUE(WriteRunControlFile(path_, doc_, "Polyprobe", &error)) << error;
    // Change everything, then load the file back.
    for (size_t k = 0; k < 4; ++k) {
        shell::RunControlDeviceList& s = doc_.runControl.GetRunControlDevice(k)->settings;
        // For device 1 these calls undo all that SetUp stored, so the comparison after the load
        // can succeed only if the values came from the file.
        s.SetAllDevices(1);
        s.RemoveAllLists();
        s.SetStopMode(0);
        s.SetSyncStart(0);
    }
    doc_.SetRunControlMode(0);
    ASSERT_TRUE(ReadRunControlFile(path_, doc_, &error)) << error;
    EXPECT_EQ(View(doc_), before);
    EXPECT_EQ(doc_.config.runControlMode, 3u);
    // Custom mode: device 1 stops the devices of its first (most recent) list.
    const shell::RunControlDevice* d1 = doc_.runControl.GetRunControlDevice(1);
    // List 0 is {3}, the one added last in SetUp. A load that reversed the lists would give {0, 2}
    // here.
    EXPECT_EQ(d1->dependants, std::vector<uint32_t>{3});
    EXPECT_EQ(d1->stopMode, 2u);
}

TEST_F(RcfFile, HandWrittenFormsAreAccepted) {
    std::string error;
    // Keywords may be in lower case, indented, or separated by tabs, and the device blocks may
    // come in any order. Each list line starts with its number of indices: "2 1 2" is the list {1,
    // 2}, and "0" is an empty list.
    WriteText(
        "; comment\n\n  device_count 4   ; four devices\nRUN_CONTROL_SET\t2\n"
        "DEVICE 3\nALL_DEVICES 0\nLIST_COUNT 6\n1 0\n1 1\n1 2\n0\n2 0 1\n2 1 2\nRUN_CONTROL_TYPE 1\nSYNC_START 1\n"
        "DEVICE 0\nALL_DEVICES 1\nLIST_COUNT 0\nRUN_CONTROL_TYPE 0\nSYNC_START 0\n"
        "DEVICE 1\nALL_DEVICES 1\nLIST_COUNT 0\nRUN_CONTROL_TYPE 0\nSYNC_START 0\n"
        "DEVICE 2\nALL_DEVICES 1\nLIST_COUNT 0\nRUN_CONTROL_TYPE 0\nSYNC_START 0\n");
    ASSERT_TRUE(ReadRunControlFile(path_, doc_, &error)) << error;
    // Six lists read: the last four, in file order.
    const shell::RunControlDeviceList& s3 = doc_.runControl.GetRunControlDevice(3)->settings;
    // Of the six lists {0}, {1}, {2}, {}, {0, 1} and {1, 2}, the first two are dropped, so list 0
    // is {2} and list 3 is {1, 2}.
    ASSERT_EQ(s3.GetListCount(), 4u);
    EXPECT_EQ(s3.GetList(0)->indices, std::vector<int32_t>{2});
    EXPECT_TRUE(s3.GetList(1)->indices.empty());
    EXPECT_EQ(s3.GetList(3)->indices, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(doc_.config.runControlMode, 2u);
}

TEST_F(RcfFile, BadFilesAreRefusedAndChangeNothing) {
    const std::string head = "DEVICE_COUNT 4\nRUN_CONTROL_SET 1\n";
    const std::string good = "ALL_DEVICES 1\nLIST_COUNT 0\nRUN_CONTROL_TYPE 0\nSYNC_START 0\n";
    auto block = [&](int d) { return "DEVICE " + std::to_string(d) + "\n" + good; };
    const std::string all = block(0) + block(1) + block(2) + block(3);
    struct Case {
        std::string text;
        std::string message;  // %s stands for the file
    };
    // Used inside a comment line, to show that the 254 limit applies to comments as well.
    const std::string longLine(300, 'x');
    const Case cases[] = {
        {"DEVICE_COUNT 3\nRUN_CONTROL_SET 1\n",
         "The file %s requires a configuration containing 3 devices. It is not compatible with the currently loaded "
         "configuration."},
        {"DEVICE_COUNT 4\nRUN_CONTROL_SET 7\n", "In file %s at line 2 the run control method type  (7 )  is invalid."},
        {head + block(1) + block(1), "Parsing error in file %s at line 8. Duplicate definition found for device 1."},
        {head + "DEVICE\n", "Parsing error in file %s at line 3. Expected device number was invalid."},
        {head + "DEVICE 0\nALL_DEVICES 1\nLIST_COUNT 1\n2 5\n",
         "Parsing error in file %s at line 6. Expected a list of devices but this was absent or malformed."},
        {head + "DEVICE 0\nALL_DEVICES 1\nLIST_COUNT 0\nRUN_CONTROL_TYPE -1\n",
         "Extraneous characters after RUN_CONTROL_TYPE in file %s at line 6\n"},
        {head + "DEVICE 0\nALL_DEVICES 1 x\n", "Extraneous characters after 1 in file %s at line 4\n"},
        {head + "DEVICE 0\nALL_DEVICES 1\nLIST_COUNT 0\nRUN_CONTROL_TYPE 3\n",
         "Format error in file %s at line 6. Invalid run control type (3) found."},
        {head + "DEVICE 0\nALL_DEVICES 1\nLIST_COUNT 0\nRUN_CONTROL_TYP 1\n",
         "Parsing error in file %s at line 6. Did not find expected RUN_CONTROL_TYPE token"},
        {head + block(0) + "DEVICE 1\nALL_DEVICES 1\nLIST_COUNT 2\n0\n",
         "Parsing error found in file %s at line 11. Unexpected file end reached."},
        {head + all + "DEVICE 0\n", "Extraneous characters after 0 in file %s at line 23\n"},
        // An empty file has no line to name; one of comments only ends at its last line.
        {"", "Parsing error found in file %s. The file is empty."},
        {"; settings\n\n", "Parsing error found in file %s at line 2. Unexpected file end reached."},
        {head + block(0) + "; " + longLine + "\n",
         "Parsing error in file %s at line 8. The line is longer than 254 characters."},
    };
    const std::vector<DeviceView> before = View(doc_);
    // A copy and not a reference, since the original is what a failed read might change. View
    // leaves the dependants out.
    const std::vector<uint32_t> dependants = doc_.runControl.GetRunControlDevice(1)->dependants;
    for (const Case& c : cases) {
        WriteText(c.text);
        std::string error;
        EXPECT_FALSE(ReadRunControlFile(path_, doc_, &error)) << c.text;
        std::string expected = c.message;
        // Each message needs a %s: without one, find returns npos and replace throws.
        expected.replace(expected.find("%s"), 2, path_);
        EXPECT_EQ(error, expected) << c.text;
        EXPECT_EQ(View(doc_), before) << c.text;
        // SetUp chose mode 3, and most of the files ask for mode 1 before they fail, so this shows
        // that the mode is not applied until the whole file has been accepted.
        EXPECT_EQ(doc_.config.runControlMode, 3u) << c.text;
        EXPECT_EQ(doc_.runControl.GetRunControlDevice(1)->dependants, dependants) << c.text;
    }
    std::string error;
    EXPECT_FALSE(ReadRunControlFile("/nonexistent/x.rcf", doc_, &error));
    EXPECT_EQ(error, "Failed to open /nonexistent/x.rcf.");
}

// A FIFO or a device is never read or waited on, and a file of one endless line is refused at
// the line's 255th character, not read whole; the settings stay as they were.
TEST_F(RcfFile, FifosDevicesAndEndlessLinesAreRefusedAtOnce) {
    const std::string fifo = path_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<DeviceView> before = View(doc_);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        std::string error;
        EXPECT_FALSE(ReadRunControlFile(path, doc_, &error));
        EXPECT_EQ(error, "Failed to open " + path + ". (" + path + ": not a regular file)");
    }
    // TearDown removes path_ only, so the FIFO has to be removed here.
    unlink(fifo.c_str());
    // 8 MiB on one line breaks both limits, and the size limit of 1048576 bytes is the one
    // reported.
    WriteText(std::string(8u << 20, 'D'));
    std::string error;
    EXPECT_FALSE(ReadRunControlFile(path_, doc_, &error));
    EXPECT_EQ(error, "Failed to open " + path_ + ". (" + path_ + ": larger than 1048576 bytes)");
    WriteText("DEVICE_COUNT 4\n" + std::string(900u << 10, ' '));
    EXPECT_FALSE(ReadRunControlFile(path_, doc_, &error));
    EXPECT_EQ(error, "Parsing error in file " + path_ + " at line 2. The line is longer than 254 characters.");
    EXPECT_EQ(View(doc_), before);
}

}  // namespace
