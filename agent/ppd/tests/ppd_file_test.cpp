// The driver-file reader and the two-slot store, through files in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/ppd/ppd_byteorder.h"
#include "agent/ppd/ppd_crc.h"
#include "agent/ppd/ppd_file.h"
#include "agent/ppd/ppd_format.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/ppd/tests/ppd_test_image.h"
#include "platform/debuglog.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using ppdbuild::ByteOrder;

// The tests compare this with an image's byte order to predict whether the image looks reversed to
// the machine running them. For example, a big-endian file is reversed on a little-endian host and
// native on a big-endian one.
constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

using ppdtest::Build;
using ppdtest::Put32;

// Every test gets its own fixture object, so each starts with an empty store and a directory of
// its own, and no slot or file carries over from one test to the next.
class PpdFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/ppd_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(store_.SetPpdFilePath(dir_.c_str()));
    }
    void TearDown() override {
        // Some tests install a sink that captures a local vector by reference. Clearing it here,
        // which also happens after an ASSERT has ended the test early, keeps later log lines from
        // reaching a vector that no longer exists.
        pp::SetDebugLogSink({});
        std::filesystem::remove_all(dir_);
    }
    // Adds the extension itself, so callers pass the bare name that they later ask the store for.
    // An existing file of that name is replaced, and the stream closes on return, so the store
    // sees the complete bytes.
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(dir_ + "/" + name + ".ppd", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string dir_;
    ppd::DriverFileStore store_;
};

TEST(PpdCrc, CheckValueAndNibbleTables) {
    const char* text = "123456789";
    EXPECT_EQ(ppd::crc16(reinterpret_cast<const uint8_t*>(text), 9, 0), 0x2189);
    // One byte has only a low-nibble bit set and the other only a high-nibble bit, so each half of
    // the byte is checked separately. Shifting 0x10 right four times gives 1, and four further
    // steps give 0x1081; 0x01 needs all eight steps and ends at 0x1189.
    const uint8_t one = 0x01, sixteen = 0x10;
    EXPECT_EQ(ppd::crc16(&one, 1, 0), 0x1189);
    EXPECT_EQ(ppd::crc16(&sixteen, 1, 0), 0x1081);
    // Running the CRC over two halves gives the same as over the whole.
    const uint16_t first = ppd::crc16(reinterpret_cast<const uint8_t*>(text), 4, 0);
    EXPECT_EQ(ppd::crc16(reinterpret_cast<const uint8_t*>(text) + 4, 5, first), 0x2189);
}

TEST(PpdByteOrder, ReversedImagesConvertWordsAndHalfwords) {
    EXPECT_EQ(ppd::PpdHostVal(0x12345678, true), 0x78563412u);
    // The 16-bit form looks only at the low half of its argument: 0xABCD is dropped and 0x1234
    // becomes 0x3412. The second argument alone decides on the swap, so the expected values are
    // the same on every host.
    EXPECT_EQ(ppd::PpdHostVal16(0xABCD1234, true), 0x3412u);
    EXPECT_EQ(ppd::PpdHostVal(0x12345678, false), 0x12345678u);
    EXPECT_EQ(ppd::PpdHostVal16(0xABCD1234, false), 0x1234u);
}

TEST_F(PpdFileTest, ReadsBothByteOrdersAndKeepsTheImagesOrder) {
    for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
        const auto bytes = Build(order);
        Write("TestTarn3", bytes);
        std::unique_ptr<ppd::PpdImage> image;
        ASSERT_EQ(store_.GetConfigAndReturnEntireFile("TestTarn3", &image), ppd::kFileOk);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->length(), bytes.size());
        // Exactly one of the two passes through the loop is reversed, whichever host runs the
        // test. On a little-endian host that is the kBig pass, since true != false.
        const bool reversed = (order == ByteOrder::kBig) != kHostBig;
        // A plain native load shows that reading a file leaves its bytes in file order; conversion
        // is a separate step.
        EXPECT_EQ(ppd::LoadNative32(image->data() + ppd::hdr::kMagic), reversed ? ppd::kMagicReversed : ppd::kMagic);
        // The image holds the file with its CRC field zeroed, followed by four zero bytes.
        EXPECT_EQ(image->data()[58], 0);
        EXPECT_EQ(image->data()[59], 0);
        // The comparison starts behind the 64-byte header because the zeroed CRC field makes the
        // header differ from the file.
        EXPECT_EQ(0, std::memcmp(image->data() + 64, bytes.data() + 64, bytes.size() - 64));
        // These four bytes lie beyond length(), so the image's buffer must be at least four bytes
        // larger than the length it reports.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(image->data()[bytes.size() + i], 0);
        // The image has not been converted yet, so the accessor itself has to allow for the byte
        // order to give 16 in both passes.
        EXPECT_EQ(image->FormatVersion(), 16);
    }
}

TEST_F(PpdFileTest, NameIsComparedWithoutCase) {
    // File name and request are spelled alike, so the file is found on a case-sensitive file
    // system too. What may differ in case is the name stored inside the image.
    Write("testtarn3", Build(ByteOrder::kLittle));
    std::unique_ptr<ppd::PpdImage> image;
    EXPECT_EQ(store_.GetConfigAndReturnEntireFile("testtarn3", &image), ppd::kFileOk);
}

TEST_F(PpdFileTest, BrokenFilesAreRefused) {
    // Each case damages a good image in one way. With fixCrc set, the checksum is computed again
    // after the damage, so the refusal has to come from the check being tested and not from a CRC
    // mismatch.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        bool fixCrc;
        int fileResult;
    };
    const ByteOrder o = ByteOrder::kBig;
    // The lengths 63 and 16385 lie one step outside the allowed 64 to 16384. The name field starts
    // at byte 12 and is 28 bytes long: changing its ninth character turns TestTarn3 into
    // TestTarn4, and 28 letters leave no room for a terminator. The last two cases shorten the
    // file while the length in its header stays as it was.
    const std::vector<Case> cases = {
        {"bad magic", [&](auto& b) { Put32(b, 0, 0x01234568, o); }, true, ppd::kFileBad},
        {"length 63", [&](auto& b) { Put32(b, 4, 63, o); }, true, ppd::kFileBad},
        {"length 16385", [&](auto& b) { Put32(b, 4, 16385, o); }, true, ppd::kFileBad},
        {"length past the file end", [&](auto& b) { Put32(b, 4, static_cast<uint32_t>(b.size() + 4), o); }, true,
         ppd::kFileBad},
        {"other name", [&](auto& b) { b[12 + 8] = '4'; }, true, ppd::kFileBad},
        {"name without terminator", [&](auto& b) { std::memset(&b[12], 'A', 28); }, true, ppd::kFileBad},
        {"bad CRC", [&](auto& b) { b[58] ^= 1; }, false, ppd::kFileBad},
        {"byte changed behind the CRC", [&](auto& b) { b[b.size() - 1] ^= 0x80; }, false, ppd::kFileBad},
        {"short header", [&](auto& b) { b.resize(40); }, false, ppd::kFileBad},
        {"truncated body", [&](auto& b) { b.resize(b.size() - 4); }, false, ppd::kFileBad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = Build(o);
        c.spoil(bytes);
        if (c.fixCrc) ppdbuild::StoreCrc(bytes, o);
        Write("TestTarn3", bytes);
        std::unique_ptr<ppd::PpdImage> image;
        EXPECT_EQ(store_.GetConfigAndReturnEntireFile("TestTarn3", &image), c.fileResult);
        EXPECT_FALSE(image);
        // The starting value differs from the blank expected below, which proves that a failed
        // read writes the output. This call also reports in the store's result codes, not the file
        // reader's.
        char family = 'x';
        EXPECT_EQ(store_.GetConfigAndReadFamily("TestTarn3", &family), ppd::kStoreBad);
        EXPECT_EQ(family, ' ');
    }
}

TEST_F(PpdFileTest, HeaderOnlyImageIsReadable) {
    std::vector<uint8_t> bytes(64, 0);
    Put32(bytes, 0, ppd::kMagic, ByteOrder::kLittle);
    Put32(bytes, 4, 64, ByteOrder::kLittle);
    // Nine characters are copied without a terminator; the zero-filled vector supplies it.
    std::memcpy(&bytes[12], "TestTarn3", 9);
    bytes[48] = '9';
    ppdbuild::StoreCrc(bytes, ByteOrder::kLittle);
    Write("TestTarn3", bytes);
    uint8_t header[64];
    ASSERT_EQ(store_.GetConfigAndReturnHeader("TestTarn3", header), ppd::kFileOk);
    EXPECT_EQ(header[48], '9');
    char family = 0;
    EXPECT_EQ(store_.GetConfigAndReadFamily("TestTarn3", &family), ppd::kStoreOk);
    EXPECT_EQ(family, '9');
    // Without a description it cannot be converted.
    std::unique_ptr<ppd::PpdImage> image;
    ASSERT_EQ(store_.GetConfigAndReturnEntireFile("TestTarn3", &image), ppd::kFileOk);
    EXPECT_EQ(ReverseAndRelocate(*image), ppd::kBadImage);
}

TEST_F(PpdFileTest, MissingFileUnknownDirectoryAndUnusableNames) {
    std::unique_ptr<ppd::PpdImage> image;
    EXPECT_EQ(store_.GetConfigAndReturnEntireFile("NoSuchCore", &image), ppd::kFileMissing);
    char family = 'x';
    EXPECT_EQ(store_.GetConfigAndReadFamily("NoSuchCore", &family), ppd::kStoreMissing);
    EXPECT_EQ(family, ' ');

    // A name from the server becomes a file name only if it is a plain identifier.
    Write("TestTarn3", Build(ByteOrder::kLittle));
    // The copy makes sub/TestTarn3 a file that really exists, so refusing that name cannot be
    // explained by a missing file.
    std::filesystem::create_directories(dir_ + "/sub");
    std::filesystem::copy_file(dir_ + "/TestTarn3.ppd", dir_ + "/sub/TestTarn3.ppd");
    std::string path;
    for (const char* bad : {"sub/TestTarn3", "../TestTarn3", "", "Test Tarn3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(store_.GetPathToConfigFile(bad, &path));
        // A refused name gives the same result as a file that is not there.
        EXPECT_EQ(store_.GetConfigAndReturnEntireFile(bad, &image), ppd::kFileMissing);
    }
    EXPECT_FALSE(store_.GetPathToConfigFile(std::string(96, 'a').c_str(), &path));  // 100 with ".ppd"
    // With the extension this makes 99 characters, the longest file name accepted.
    EXPECT_TRUE(store_.GetPathToConfigFile(std::string(95, 'a').c_str(), &path));

    EXPECT_TRUE(store_.GetPathToConfigFile("TestTarn3", &path));
    EXPECT_EQ(path, dir_ + "/TestTarn3.ppd");
    // A refused directory also discards the one set before, so the store is back to knowing none.
    // GetPathToConfigFile then still fills in the path, with an empty directory part, and only its
    // result tells that the path is unusable.
    EXPECT_FALSE(store_.SetPpdFilePath(std::string(401, 'd').c_str()));
    EXPECT_FALSE(store_.IsPpdPathKnown());
    EXPECT_FALSE(store_.GetPathToConfigFile("TestTarn3", &path));
    EXPECT_EQ(path, "/TestTarn3.ppd");
    EXPECT_EQ(store_.GetConfigAndReturnEntireFile("TestTarn3", &image), ppd::kFileMissing);
    int slot = -1;
    EXPECT_EQ(store_.ReadInConfigurationFile("TestTarn3", &slot), ppd::kStoreMissing);
}

TEST_F(PpdFileTest, StoreSlotsStatusesAndThirdRead) {
    Write("TestTarn3", Build(ByteOrder::kBig));
    // The two files have opposite byte orders, so on any host one of them needs swapping and the
    // other does not.
    Write("TestTarn5", Build(ByteOrder::kLittle, coreprofiles::TestTarn5Profile()));
    std::vector<std::string> log;
    pp::SetDebugLogEnabled(true);
    pp::SetDebugLogSink([&](std::string_view line) { log.emplace_back(line); });

    std::shared_ptr<ppd::PpdImage> image;
    uint32_t length = 99;
    EXPECT_EQ(store_.GetConfigData(0, &image, &length), ppd::kStoreEmpty);
    EXPECT_EQ(store_.GetDeviceCount(), 0);

    int slot = -1;
    ASSERT_EQ(store_.ReadInConfigurationFile("TestTarn3", &slot), ppd::kStoreOk);
    EXPECT_EQ(slot, 0);
    // A failed read still takes a slot.
    EXPECT_EQ(store_.ReadInConfigurationFile("Missing", &slot), ppd::kStoreMissing);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(store_.GetDeviceCount(), 2);
    // The slot remembers how its read ended, and later queries return that status along with a
    // null image and length 0.
    EXPECT_EQ(store_.GetConfigData(1, &image, &length), ppd::kStoreMissing);
    EXPECT_FALSE(image);
    EXPECT_EQ(length, 0u);

    char family = 0;
    uint16_t version = 0;
    EXPECT_EQ(store_.GetConfigFamily(0, &family), ppd::kStoreOk);
    EXPECT_EQ(family, '7');
    EXPECT_EQ(store_.GetConfigVersion(0, &version), ppd::kStoreOk);
    EXPECT_EQ(version, 16);
    EXPECT_EQ(store_.GetConfigFamily(1, &family), ppd::kStoreMissing);
    EXPECT_EQ(family, ' ');

    std::shared_ptr<ppd::PpdImage> first;
    ASSERT_EQ(store_.GetConfigData(0, &first, &length), ppd::kStoreOk);
    // The pointer shares the image with slot 0, so this conversion in place also changes what the
    // store reads from that slot.
    ASSERT_EQ(ReverseAndRelocate(*first), 0);
    EXPECT_EQ(store_.GetConfigVersion(0, &version), ppd::kStoreOk);  // read in host order once converted
    EXPECT_EQ(version, 16);

    // Third read: message, slot 1 reused, count stays 2.
    ASSERT_EQ(store_.ReadInConfigurationFile("TestTarn5", &slot), ppd::kStoreOk);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(store_.GetDeviceCount(), 2);
    // A single line also shows that the earlier reads, including the failed one, logged nothing.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Attempt to read in more than two drivers");
    std::shared_ptr<ppd::PpdImage> second;
    ASSERT_EQ(store_.GetConfigData(1, &second, &length), ppd::kStoreOk);
    EXPECT_EQ(second->Family(), '9');

    // A fourth read replaces slot 1 again, but the image handed out stays valid.
    ASSERT_EQ(store_.ReadInConfigurationFile("TestTarn3", &slot), ppd::kStoreOk);
    EXPECT_EQ(second->Family(), '9');
    EXPECT_EQ(ReverseAndRelocate(*second), 0);
    EXPECT_EQ(second->Desc().ScanChains().IrLength(), 5u);

    // Cleaning up frees the store's references only.
    store_.CleanUpConfigMemory();
    EXPECT_EQ(store_.GetDeviceCount(), 0);
    EXPECT_EQ(store_.GetConfigData(0, &image, &length), ppd::kStoreEmpty);
    // `first` is still an owner of its image, so the converted records stay readable after the
    // store has let go.
    EXPECT_EQ(first->Desc().ScanChains().IrLength(), 4u);
    pp::SetDebugLogEnabled(false);
}

// Two stores in one process (two libraries' states, two tests side by side) share nothing: each
// reads its own directory into its own slots, and emptying one leaves the other's images.
TEST_F(PpdFileTest, TwoStoresKeepTheirOwnDirectoryAndSlots) {
    Write("TestTarn3", Build(ByteOrder::kLittle));
    const std::string otherDir = dir_ + "/other";
    std::filesystem::create_directories(otherDir);
    std::filesystem::copy_file(dir_ + "/TestTarn3.ppd", otherDir + "/TestTarn3.ppd");
    ppd::DriverFileStore other;
    EXPECT_FALSE(other.IsPpdPathKnown());  // a new store knows no directory
    ASSERT_TRUE(other.SetPpdFilePath(otherDir.c_str()));
    std::string path;
    ASSERT_TRUE(store_.GetPathToConfigFile("TestTarn3", &path));
    EXPECT_EQ(path, dir_ + "/TestTarn3.ppd");
    ASSERT_TRUE(other.GetPathToConfigFile("TestTarn3", &path));
    EXPECT_EQ(path, otherDir + "/TestTarn3.ppd");

    int slot = -1;
    ASSERT_EQ(store_.ReadInConfigurationFile("TestTarn3", &slot), ppd::kStoreOk);
    // Filling both slots here means that a slot counter shared between stores would put the other
    // store's first read in slot 1 and not in slot 0.
    ASSERT_EQ(store_.ReadInConfigurationFile("TestTarn3", &slot), ppd::kStoreOk);
    EXPECT_EQ(other.GetDeviceCount(), 0);
    ASSERT_EQ(other.ReadInConfigurationFile("TestTarn3", &slot), ppd::kStoreOk);
    EXPECT_EQ(slot, 0);  // not the third read of the process
    other.NoteConnectionOpen(0);
    // Slot 0 is in use in this store, so the 0 is its own connection flag and not the answer to an
    // invalid index.
    EXPECT_EQ(store_.IsConnectionOpen(0), 0);

    // A directory the other store cannot use changes nothing here.
    EXPECT_FALSE(other.SetPpdFilePath(""));
    EXPECT_TRUE(store_.IsPpdPathKnown());
    other.CleanUpConfigMemory();
    EXPECT_EQ(store_.GetDeviceCount(), 2);
    std::shared_ptr<ppd::PpdImage> image;
    uint32_t length = 0;
    EXPECT_EQ(store_.GetConfigData(1, &image, &length), ppd::kStoreOk);
    EXPECT_TRUE(image);
}

TEST_F(PpdFileTest, ConnectionFlagsCheckTheSlotIndex) {
    Write("TestTarn3", Build(ByteOrder::kLittle));
    std::vector<std::string> log;
    pp::SetDebugLogEnabled(true);
    pp::SetDebugLogSink([&](std::string_view line) { log.emplace_back(line); });
    int slot = -1;
    ASSERT_EQ(store_.ReadInConfigurationFile("TestTarn3", &slot), ppd::kStoreOk);
    store_.NoteConnectionOpen(0);
    EXPECT_EQ(store_.IsConnectionOpen(0), 1);
    store_.NoteConnectionClosed(0);
    EXPECT_EQ(store_.IsConnectionOpen(0), 0);
    // Slot 1 is not in use yet.
    store_.NoteConnectionOpen(1);
    store_.NoteConnectionClosed(-1);
    // An invalid index gives 0, just like a closed connection, so only the log line tells the two
    // apart.
    EXPECT_EQ(store_.IsConnectionOpen(1), 0);
    // Comparing the whole log also proves that the valid calls on slot 0 wrote no message.
    EXPECT_EQ(log, (std::vector<std::string>{"NoteConnectionOpen: Invalid config ID passed",
                                             "NoteConnectionClosed: Invalid config ID passed",
                                             "IsConnectionOpen: Invalid config ID passed"}));
    pp::SetDebugLogEnabled(false);
}

}  // namespace
