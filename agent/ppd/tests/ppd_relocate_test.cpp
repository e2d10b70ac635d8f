// The relocation walk over built images: marks, byte-order conversion, bounds, and the
// path target identification takes (store, version check, relocation) for broken images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/ppd/ppd_byteorder.h"
#include "agent/ppd/ppd_file.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/ppd/tests/ppd_test_image.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using coreprofiles::CoreProfile;
using ppdbuild::ByteOrder;

constexpr ByteOrder kHostOrder = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ByteOrder::kBig : ByteOrder::kLittle;
// A host-order image needs no swapping and one in the other order does, so tests that loop over
// both cover both paths on either kind of host.
constexpr ByteOrder kOtherOrder = kHostOrder == ByteOrder::kBig ? ByteOrder::kLittle : ByteOrder::kBig;

using ppdtest::Build;
using ppdtest::Put32;

int Relocate(std::vector<uint8_t>& bytes) { return ReverseAndRelocate(bytes.data(), bytes.size()); }

// A relocated copy, to find where the records of a raw image lie.
std::unique_ptr<ppd::PpdImage> Located(const std::vector<uint8_t>& bytes) {
    // Conversion changes words in place and moves nothing, so an offset found in this image also
    // holds in bytes, which stays raw.
    auto img = ppd::PpdImage::FromBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(ReverseAndRelocate(*img), 0);
    return img;
}

// The mark is bit 0 of a record's first word. Offset 0 stands for an absent record; without the
// test for it the header's magic would be read instead.
bool Marked(const ppd::PpdImage& img, uint32_t off) {
    return off != 0 && (ppd::LoadNative32(img.data() + off) & 1) != 0;
}

TEST(PpdRelocate, SameOrderImageGetsOnlyTheMarks) {
    const auto raw = Build(kHostOrder);
    auto rel = raw;
    ASSERT_EQ(Relocate(rel), 0);
    size_t marks = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == rel[i]) continue;
        // Only bit 0 of the low byte of a flags word may change.
        EXPECT_EQ(raw[i] ^ rel[i], 1) << "byte " << i;
        // The low byte of a word comes first on a little-endian host (i % 4 is 0) and last on a
        // big-endian one (i % 4 is 3).
        EXPECT_EQ(i % 4, kHostOrder == ByteOrder::kLittle ? 0u : 3u) << "byte " << i;
        ++marks;
    }
    // Keeps the test from passing when conversion returns 0 without having marked anything.
    EXPECT_GT(marks, 30u);
}

TEST(PpdRelocate, EveryKindOfSharedRecordIsMarked) {
    for (ByteOrder order : {kHostOrder, kOtherOrder}) {
        auto img = Located(Build(order));
        const ppd::ProcDesc d = img->Desc();
        const ppd::ScanChainSet s = d.ScanChains();
        const ppd::CoreMap m = d.Map();
        const ppd::RegisterDecoder dec = m.Decoder();
        const ppd::ChainRecord cell = s.Chain(1);
        const ppd::FieldNode group = cell.Field(2);  // a width-1 field: bit pair
        const ppd::FieldNode instr = s.Chain(0).Field(2);
        // Offsets rather than views, because the accessors strip the mark and Marked has to look
        // at the stored word.
        const std::vector<std::pair<const char*, uint32_t>> shared = {
            {"scan-chain set", s.offset()},
            {"masked entry", s.Instruction(3).offset()},
            {"chain record", cell.offset()},
            {"field node", group.offset()},
            {"bit pair", group.PositionOffset()},
            {"first bit range", instr.FirstRange().offset()},
            {"second bit range", instr.FirstRange().Next().offset()},
            {"counted mask", m.List(4).Entry(1).Mask().offset()},
            {"attribute record", d.Attributes().Entry(1).offset()},
            {"decode group", dec.Group(0).offset()},
            {"decode register", dec.Group(0).Register(8).offset()},
        };
        for (const auto& [what, off] : shared) {
            SCOPED_TRACE(what);
            EXPECT_TRUE(Marked(*img, off));
        }
        // Readers see the flags without the mark.
        EXPECT_EQ(d.Attributes().Entry(1).Flags(), 0x20u);
        EXPECT_EQ(group.BitPairFlags(), 0x10u);
        // A marked group stores 0x11 here; getting 0x11 back would show the mark leaking into the
        // flags.
        EXPECT_EQ(dec.Group(0).Flags(), 0x10u);
    }
}

TEST(PpdRelocate, BothByteOrdersConvertToTheSameImage) {
    for (const CoreProfile* p : coreprofiles::AllCoreProfiles()) {
        SCOPED_TRACE(p->header.name);
        auto le = Build(ByteOrder::kLittle, *p);
        auto be = Build(ByteOrder::kBig, *p);
        ASSERT_EQ(le.size(), be.size());
        ASSERT_EQ(Relocate(le), 0);
        ASSERT_EQ(Relocate(be), 0);
        // The magic and the CRC stay as stored; everything else must agree.
        for (size_t i = 4; i < le.size(); ++i) {
            // The loop starts past the magic in bytes 0 to 3, and these two bytes hold the CRC.
            if (i == 58 || i == 59) continue;
            ASSERT_EQ(le[i], be[i]) << "byte " << i;
        }
    }
}

// The image is in the other byte order, where a second conversion of a record would undo the
// first: a width of 32 (0x20) would read as 0x20000000. The core map, both node arrays and the
// chain all lead to one field node, so the walk has four paths on which to make that mistake.
TEST(PpdRelocate, RecordReachedTwiceIsConvertedOnce) {
    auto img = Located(Build(kOtherOrder));
    const ppd::ProcDesc d = img->Desc();
    const ppd::FieldNode viaMap = d.Map().Field(ppd::kDataField);
    const ppd::FieldNode viaA = d.NodeArrayA().Node(0);
    const ppd::FieldNode viaB = d.NodeArrayB().Node(0);
    const ppd::FieldNode viaChain = d.ScanChains().Chain(0).Field(0);
    EXPECT_EQ(viaMap.offset(), viaA.offset());
    EXPECT_EQ(viaMap.offset(), viaB.offset());
    EXPECT_EQ(viaMap.offset(), viaChain.offset());
    EXPECT_EQ(viaMap.Width(), 32u);
    EXPECT_EQ(viaMap.FirstRange().Start(), 32u);
    EXPECT_EQ(viaMap.FirstRange().Step(), -1);
    EXPECT_EQ(viaMap.Name(), "Data");
}

TEST(PpdRelocate, ChainMasksStayAsStoredWithoutADecoder) {
    CoreProfile p = coreprofiles::TestTarn3Profile();
    p.coreMap->decoder.reset();
    auto raw = Build(kOtherOrder, p);
    auto img = Located(raw);
    const ppd::CoreMap m = img->Desc().Map();
    ASSERT_TRUE(m.HasChainMask(ppd::kMaskStatusSelect));
    // Without a decoder there is no word count for the masks, so conversion cannot tell how far to
    // swap and leaves their bytes alone.
    EXPECT_EQ(m.ChainMaskWordCount(), 0u);
    const uint32_t at = m.ChainMaskOffset(ppd::kMaskStatusSelect);
    EXPECT_EQ(0, std::memcmp(img->data() + at, raw.data() + at, 8));
    // The second mask word, 1, was written in the other byte order, so a native read gives
    // 0x01000000.
    EXPECT_EQ(ppd::LoadNative32(img->data() + at + 4), ppd::Swap32(0x01));
}

TEST(PpdRelocate, OffsetMayEqualTheLengthButNotPassIt) {
    for (ByteOrder order : {kHostOrder, kOtherOrder}) {
        const auto raw = Build(order);
        // Byte 4 of a chain record holds the offset of its name.
        const uint32_t nameField = Located(raw)->Desc().ScanChains().Chain(0).offset() + 4;
        auto atEnd = raw;
        Put32(atEnd, nameField, static_cast<uint32_t>(raw.size()), order);
        auto img = ppd::PpdImage::FromBytes(atEnd.data(), static_cast<uint32_t>(atEnd.size()));
        ASSERT_EQ(ReverseAndRelocate(*img), 0);
        EXPECT_EQ(img->Desc().ScanChains().Chain(0).Name(), "");
        auto past = raw;
        Put32(past, nameField, static_cast<uint32_t>(raw.size() + 1), order);
        EXPECT_EQ(Relocate(past), ppd::kBadImage);
    }
}

TEST(PpdRelocate, MalformedImagesAreRefused) {
    struct Case {
        const char* what;
        // Spoils `b` (in `o`), given the relocated copy `r` of the good image.
        std::function<void(std::vector<uint8_t>& b, const ppd::PpdImage& r, ByteOrder o)> spoil;
        // 0 is for an image that is damaged but must still be accepted.
        int expected;
    };
    // Bytes 0, 4, 44 and 60 are the header's magic, length, feature bits and description offset;
    // the other places are found through r. Large counts test the arithmetic as well as the
    // bounds: 0x20000000 attribute pairs of 8 bytes come to 2^32, which is 0 in 32 bits and would
    // seem to fit. A decode index of 12 bits is within the limit, but its 4096 groups do not fit
    // in the image, while 13 bits are over the limit itself.
    const std::vector<Case> cases = {
        {"magic", [](auto& b, auto&, auto o) { Put32(b, 0, 0x76543210, o); }, ppd::kBadImage},
        {"length below 64", [](auto& b, auto&, auto o) { Put32(b, 4, 60, o); }, ppd::kBadImage},
        {"length past the buffer", [](auto& b, auto&, auto o) { Put32(b, 4, static_cast<uint32_t>(b.size() + 4), o); },
         ppd::kBadImage},
        {"no description", [](auto& b, auto&, auto o) { Put32(b, 60, 0, o); }, ppd::kBadImage},
        {"description straddles the end",
         [](auto& b, auto&, auto o) { Put32(b, 60, static_cast<uint32_t>(b.size() - 96), o); }, ppd::kBadImage},
        {"core map past the end",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().offset() + 56, static_cast<uint32_t>(b.size() + 4), o); },
         ppd::kBadImage},
        {"attribute table straddles the end",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().offset(), static_cast<uint32_t>(b.size() - 4), o); },
         ppd::kBadImage},
        {"attribute pairs pass the end",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Attributes().offset() + 4, 0x20000000, o); }, ppd::kBadImage},
        {"chain with too many fields",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().ScanChains().Chain(1).offset() + 12, 0x0CCCCCCD, o); },
         ppd::kBadImage},
        {"tagged list too long",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Map().offset() + 68, 0x15555556, o); }, ppd::kBadImage},
        {"bank record too long",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Banks().Bank(15).offset(), 0x10000000, o); }, ppd::kBadImage},
        {"IR mask past the end",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().ScanChains().offset() + 4, 0xFFFFFFFF, o); }, ppd::kBadImage},
        {"decode table wider than 12 bits",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Map().Decoder().Q().offset() + 8, 13, o); }, ppd::kBadImage},
        {"decode table of 4096 groups",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Map().Decoder().Q().offset() + 8, 12, o); }, ppd::kBadImage},
        {"decode registers past the end",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Map().Decoder().S().offset() + 8, 11, o); }, ppd::kBadImage},
        {"variant table without flags 3 bit 0",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().offset() + 96, 0x4, o); }, ppd::kBadImage},
        {"variant table without feature bit 0", [](auto& b, auto&, auto o) { Put32(b, 44, 0x4, o); }, ppd::kBadImage},
        {"bit ranges in a cycle",
         [](auto& b, auto& r, auto o) {
             const ppd::BitRange first = r.Desc().ScanChains().Chain(0).Field(2).FirstRange();
             // Byte 20 of a bit range links to the next, so the second range now leads back to the
             // first. The walk can stop there because the first is already marked, and the image
             // is accepted; code that follows the ranges later has to bound its own loop.
             Put32(b, first.Next().offset() + 20, first.offset(), o);
         },
         0},
        {"field nodes straddle the end",
         [](auto& b, auto& r, auto o) {
             const ppd::ChainRecord c = r.Desc().ScanChains().Chain(0);
             // The offset itself lies inside the image; what fails is the end of the table, since
             // 40 bytes are too few for this chain's field nodes.
             Put32(b, c.offset() + 16, static_cast<uint32_t>(b.size() - 40), o);
         },
         ppd::kBadImage},
        // A count word naming far more records than the image holds, their table left out (so
        // that nothing bounds the count by the image): the check of the fields against their
        // chains costs a unit per record a count names, from a budget in proportion to the
        // image, and gives up at once.
        {"chains counted past the image",
         [](auto& b, auto& r, auto o) {
             const uint32_t set = r.Desc().ScanChains().offset();
             Put32(b, set + 16, 0x7FFFFFFF, o);
             Put32(b, set + 24, 0, o);  // no chain numbers
             Put32(b, set + 28, 0, o);  // no chain records
         },
         ppd::kBadImage},
        {"fields counted past the image",
         [](auto& b, auto& r, auto o) {
             const uint32_t chain = r.Desc().ScanChains().Chain(0).offset();
             // Byte 12 is the chain's field count and byte 16 the offset of its field nodes.
             Put32(b, chain + 12, 0x7FFFFFFF, o);
             Put32(b, chain + 16, 0, o);
         },
         ppd::kBadImage},
        {"nodes counted past the image",
         [](auto& b, auto& r, auto o) {
             const uint32_t array = r.Desc().NodeArrayA().offset();
             // In a node array the count is at byte 8 and the offset of the nodes at byte 12.
             Put32(b, array + 8, 0x7FFFFFFF, o);
             Put32(b, array + 12, 0, o);
         },
         ppd::kBadImage},
        {"field nodes laid over their own chain record",
         [](auto& b, auto& r, auto o) {
             // The overlapping records are each converted once, but the field read from the
             // chain record's words lies outside the chain.
             const ppd::ChainRecord c = r.Desc().ScanChains().Chain(0);
             Put32(b, c.offset() + 16, c.offset(), o);
         },
         ppd::kBadImage},
    };
    for (ByteOrder order : {kHostOrder, kOtherOrder}) {
        const auto good = Build(order);
        const auto located = Located(good);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (order == kHostOrder ? " (host order)" : " (other order)"));
            // A fresh copy for each case, so that damage does not add up; located can be shared,
            // as the cases only read it.
            auto bytes = good;
            c.spoil(bytes, *located, order);
            EXPECT_EQ(Relocate(bytes), c.expected);
        }
    }
}

TEST(PpdRelocate, SecondConversionOfAStoreImageChangesNothing) {
    const auto raw = Build(kOtherOrder);
    auto img = ppd::PpdImage::FromBytes(raw.data(), static_cast<uint32_t>(raw.size()));
    ASSERT_EQ(ReverseAndRelocate(*img), 0);
    const std::vector<uint8_t> once(img->data(), img->data() + img->length());
    // The magic stays as stored, so the bytes alone still look unconverted; the image object has
    // to remember that they are done. Without that, this call would swap the words of an
    // other-order image a second time.
    EXPECT_EQ(ReverseAndRelocate(*img), 0);
    EXPECT_EQ(0, std::memcmp(once.data(), img->data(), once.size()));
}

// The whole path of target identification for a driver file: store, version check,
// conversion. Every broken image ends with its own status.
class PpdIdentifyPath : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's with the name it picked, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/ppd_identify_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(store_.SetPpdFilePath(dir_.c_str()));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Goes through the steps in order and returns the first status that is not 0, so a test can
    // tell a refusal by the store from one by the version check or by conversion. why is passed to
    // conversion alone and stays untouched when an earlier step refuses.
    int Identify(const std::vector<uint8_t>& bytes, std::string* why = nullptr) {
        {
            // The inner block closes the file, and so flushes it, before the store reads it.
            // Truncation keeps out the tail of a longer image from an earlier case.
            std::ofstream out(dir_ + "/TestTarn3.ppd", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // The cases share the name TestTarn3, so whatever the store holds from the one before is
        // dropped before the file is read again.
        store_.CleanUpConfigMemory();
        int slot = -1;
        const int read = store_.ReadInConfigurationFile("TestTarn3", &slot);
        std::shared_ptr<ppd::PpdImage> image;
        uint32_t length = 0;
        // Asked even after a failed read: the slot must give the same status as the read did.
        const int status = store_.GetConfigData(slot, &image, &length);
        EXPECT_EQ(status, read);
        if (status != 0) return status;
        if (const int v = CheckPpdVersion(*image); v != 0) return v;
        return ReverseAndRelocate(*image, why);
    }
    std::string dir_;
    ppd::DriverFileStore store_;
};

TEST_F(PpdIdentifyPath, BrokenImagesGiveTheirStatus) {
    struct Case {
        const char* what;
        // Changes the profile before the image is built, so the CRC comes out right for the
        // change; the member below patches the finished bytes instead. Either may be null.
        std::function<void(CoreProfile&)> profile;
        std::function<void(std::vector<uint8_t>&, const ppd::PpdImage&, ByteOrder)> bytes;
        int expected;
    };
    // With 15 too old and 17 too new, 16 is the one version between them that can pass. Feature
    // bit 3 (0x8) counts as too new, just as a later version does, while 0x6 passes. The name
    // mismatch arises because the file stays TestTarn3.ppd while the header says TestTarn4.
    const std::vector<Case> cases = {
        {"good image", nullptr, nullptr, 0},
        {"bad magic", nullptr, [](auto& b, auto&, auto o) { Put32(b, 0, 0x01234560, o); }, ppd::kStoreBad},
        {"short length", nullptr, [](auto& b, auto&, auto o) { Put32(b, 4, 48, o); }, ppd::kStoreBad},
        {"name mismatch", [](CoreProfile& p) { p.header.name = "TestTarn4"; }, nullptr, ppd::kStoreBad},
        {"bad CRC", nullptr, [](auto& b, auto&, auto) { b[100] ^= 0x40; }, ppd::kStoreBad},
        {"version 15", [](CoreProfile& p) { p.header.formatVersion = 15; }, nullptr, ppd::kImageTooOld},
        {"version 17", [](CoreProfile& p) { p.header.formatVersion = 17; }, nullptr, ppd::kImageTooNew},
        {"feature bit 3", [](CoreProfile& p) { p.header.featureBits = 0x8; }, nullptr, ppd::kImageTooNew},
        {"feature bits 0 to 2", [](CoreProfile& p) { p.header.featureBits = 0x6; }, nullptr, 0},
        {"offset past the end", nullptr,
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().offset() + 52, static_cast<uint32_t>(b.size() + 1), o); },
         ppd::kBadImage},
        {"record straddling the end", nullptr,
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().offset() + 56, static_cast<uint32_t>(b.size() - 100), o); },
         ppd::kBadImage},
        {"oversized decode table", nullptr,
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Map().Decoder().Q().offset() + 8, 31, o); }, ppd::kBadImage},
    };
    for (ByteOrder order : {kHostOrder, kOtherOrder}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (order == kHostOrder ? " (host order)" : " (other order)"));
            CoreProfile p = coreprofiles::TestTarn3Profile();
            if (c.profile) c.profile(p);
            auto bytes = Build(order, p);
            if (c.bytes) {
                // The temporary from Located lasts until the call returns, which is as long as the
                // patch needs it.
                c.bytes(bytes, *Located(bytes), order);
                // The patch has made the CRC stale. Unless it is stored anew, the store would
                // refuse the image with kStoreBad, and the cases that expect kBadImage would not
                // reach conversion. The bad CRC case keeps the stale value on purpose.
                if (std::string(c.what) != "bad CRC") ppdbuild::StoreCrc(bytes, order);
            }
            EXPECT_EQ(Identify(bytes), c.expected);
        }
    }
}

// Field positions reach the scan-chain register layer, which reads and writes chain images of
// the chain's length: an image whose CRC is right but whose fields leave their chain is
// refused, and the refusal names the field.
TEST_F(PpdIdentifyPath, FieldsOutsideTheirChainAreRefusedByName) {
    using coreprofiles::BitRange;
    // Value bit first lies at chain bit start, and each following bit lies step further on, up to
    // last. range(0, 3, 36, 1) puts bits 0 to 3 at 36 to 39, while a chain of 38 bits ends at 37;
    // range(0, 31, 30, -1) runs down from 30 to 30 - 31 = -1.
    auto range = [](uint32_t first, uint32_t last, uint32_t start, int32_t step) {
        BitRange r;
        r.first = first;
        r.last = last;
        r.start = start;
        r.step = step;
        return r;
    };
    struct Case {
        const char* what;
        std::function<void(CoreProfile&)> spoil;
        const char* message;  // "" for an image that is accepted
    };
    // The order of the checks shows in the messages: value bits 0..40 would also leave the 38-bit
    // chain, but the width is tested first. The start 0x7FFFFFF0 puts value bit 31 at 2147483647,
    // the largest signed 32-bit number, and the message names the start, 2147483632, as the bit
    // outside. A signal at bit 38 is one past the end of Debugcell, and bit 37 in the last case is
    // accepted.
    const std::vector<Case> cases = {
        {"value bits past the width",
         [&](CoreProfile& p) { p.scanChains->chains[1].fields[1].ranges = {range(0, 40, 0, 1)}; },
         "field \"Address\" of chain \"Debugcell\" (38 bits) value bits 0..40 pass its width of 4"},
        {"chain bits past the chain",
         [&](CoreProfile& p) { p.scanChains->chains[1].fields[1].ranges = {range(0, 3, 36, 1)}; },
         "field \"Address\" of chain \"Debugcell\" (38 bits) value bits 0..3 reach chain bit 39, outside the chain"},
        {"chain bits below 0",
         [&](CoreProfile& p) { p.scanChains->chains[0].fields[0].ranges = {range(0, 31, 30, -1)}; },
         "field \"Data\" of chain \"Data Bus\" (33 bits) value bits 0..31 reach chain bit -1"},
        {"second range outside",
         [&](CoreProfile& p) { p.scanChains->chains[0].fields[2].ranges[1] = range(16, 31, 0x7FFFFFF0, 1); },
         "field \"Instruction\" of chain \"Data Bus\" (33 bits) value bits 16..31 reach chain bit 2147483632"},
        {"signal outside", [&](CoreProfile& p) { p.scanChains->chains[1].fields[3].bit = 38; },
         "field \"Write\" of chain \"Debugcell\" (38 bits) lies at chain bit 38, outside the chain"},
        {"range running backwards",
         [&](CoreProfile& p) { p.scanChains->chains[1].fields[0].ranges = {range(31, 0, 0, 1)}; },
         "field \"Data\" of chain \"Debugcell\" (38 bits) value bits 31..0 run backwards"},
        {"field wider than two words",
         [&](CoreProfile& p) {
             // The borrowed field has a place within the 40 bits of this chain, so its width of 65
             // is what gets refused.
             p.scanChains->chains[2].fields = {p.scanChains->chains[0].fields[0]};
             p.scanChains->chains[2].fields[0].width = 65;
         },
         "field \"Data\" of chain \"Trace\" (40 bits) is 65 bits wide (at most 64)"},
        {"chain longer than a scan", [&](CoreProfile& p) { p.scanChains->chains[2].bits = 256; },
         "chain \"Trace\" is 256 bits long (at most 255)"},
        {"core map field in another chain",
         [&](CoreProfile& p) {
             // Field 1 of chain 1 is good within Debugcell; it fails because field 0 of the core
             // map is measured against the 33 bits of Data Bus.
             p.coreMap->fields[0] = coreprofiles::FieldRef{1, 1};
         },
         "field \"Address\" of chain \"Data Bus\" (33 bits) value bits 0..3 reach chain bit 35"},
        {"read offset outside the data bus", [&](CoreProfile& p) { p.desc.registerReadOffset = 33; },
         "the register read offset 33 lies outside chain \"Data Bus\" (33 bits)"},
        {"control characters in a name",
         [&](CoreProfile& p) {
             // The name holds an escape byte, which has to come out as a question mark in the
             // message. Bit 99 is outside the 38-bit chain and is there to cause a refusal that
             // quotes the name.
             p.scanChains->chains[1].fields[3].name = "Wr\x1b[2Jite";
             p.scanChains->chains[1].fields[3].bit = 99;
         },
         "field \"Wr?[2Jite\" of chain"},
        {"the last bit of each chain", [&](CoreProfile& p) { p.scanChains->chains[1].fields[3].bit = 37; }, ""},
    };
    for (ByteOrder order : {kHostOrder, kOtherOrder}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (order == kHostOrder ? " (host order)" : " (other order)"));
            CoreProfile p = coreprofiles::TestTarn3Profile();
            c.spoil(p);
            std::string why;
            const int status = Identify(Build(order, p), &why);
            if (*c.message == '\0') {
                EXPECT_EQ(status, 0) << why;
                continue;
            }
            EXPECT_EQ(status, ppd::kBadImage);
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
        }
    }
}

// The records of a malformed image are named in the refusal too.
TEST(PpdRelocate, RefusalsSayWhatIsWrong) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>& b, const ppd::PpdImage& r, ByteOrder o)> spoil;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"magic", [](auto& b, auto&, auto o) { Put32(b, 0, 0x76543210, o); }, "the magic word is wrong"},
        {"length", [](auto& b, auto&, auto o) { Put32(b, 4, 60, o); }, "the length 60 is not that of the image"},
        {"no description", [](auto& b, auto&, auto o) { Put32(b, 60, 0, o); }, "no processor description"},
        {"core map past the end",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().offset() + 56, static_cast<uint32_t>(b.size() + 4), o); },
         "processor description at 0x"},
        {"attribute pairs",
         [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Attributes().offset() + 4, 0x20000000, o); },
         "pass the end of the image"},
        {"decode table", [](auto& b, auto& r, auto o) { Put32(b, r.Desc().Map().Decoder().S().offset() + 8, 13, o); },
         "indexed by 1 and 13 bits (at most 12 each)"},
        {"variant flags", [](auto& b, auto& r, auto o) { Put32(b, r.Desc().offset() + 96, 0x4, o); },
         "extension table at 0x"},
    };
    // In the other byte order the numbers in a message have to be taken after swapping: the length
    // 60 looks like 0x3C000000 to a native read and must still be reported as 60.
    const auto good = Build(kOtherOrder);
    const auto located = Located(good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        c.spoil(bytes, *located, kOtherOrder);
        std::string why;
        EXPECT_EQ(ReverseAndRelocate(bytes.data(), bytes.size(), &why), ppd::kBadImage);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

}  // namespace
