// The core profiles against the driver images built from them, and the boards that carry the
// virtual cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "agent/ppd/ppd_format.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/registration.h"
#include "vtarget/cores/tarn_core.h"
#include "vtarget/system.h"

namespace vcores {
namespace {

// Little-endian image reader with bounds checks.
class Image {
public:
    // The reader owns its bytes: callers move their buffer in, and every offset used below counts
    // from the start of that buffer.
    explicit Image(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}
    // An offset past the end records a test failure and gives 0, so a bad pointer in the image
    // shows up as a failed expectation and not as a read outside the vector.
    uint32_t Word(uint32_t at) const {
        EXPECT_LE(at + 4, b_.size());
        if (at + 4 > b_.size()) return 0;
        // Lowest byte first: 2F 0F 16 13 reads as 0x13160F2F. The top byte is widened to uint32_t
        // before its shift, because a uint8_t promotes to int and a value of 0x80 or more shifted
        // by 24 would not fit one.
        return b_[at] | b_[at + 1] << 8 | b_[at + 2] << 16 | uint32_t(b_[at + 3]) << 24;
    }
    // Unlike Word, a byte past the end gives 0 without recording a failure; the caller has to
    // check the size itself.
    uint8_t Byte(uint32_t at) const { return at < b_.size() ? b_[at] : 0; }
    // The header stores the descriptor's offset, so DescWord(off) takes two reads: one to find the
    // descriptor, one for the field inside it.
    uint32_t Desc() const { return Word(ppd::hdr::kDescOffset); }
    uint32_t DescWord(uint32_t off) const { return Word(Desc() + off); }
    uint32_t CoreMap() const { return DescWord(ppd::pd::kCoreMap); }
    // A chain record keeps its bit count at byte 8; the argument is the record's own offset, which
    // callers first read out of a map or decoder field.
    uint32_t ChainBits(uint32_t chainRecord) const { return Word(chainRecord + 8); }
    // The instruction value of a masked entry (first word of its mask).
    uint32_t MaskedValue(uint32_t entry) const { return Word(Word(entry + 8)); }
    size_t Size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

// Both ways in end with a whole image in memory. The profile's header name picks the file, so a
// shipped image is compared with the profile that carries its name.
Image ImageOf(const coreprofiles::CoreProfile& p) {
    // The shipped file when the build already placed it in the driver directory, else a fresh
    // build of the same profile.
    if (const char* dir = std::getenv("POLYPROBE_DRIVER_DIR")) {
        std::ifstream f(std::string(dir) + "/" + p.header.name + ".ppd", std::ios::binary);
        // A directory that is set but lacks this file is no error: control falls through to the
        // build below.
        if (f) {
            // The extra parentheses round the first iterator keep this from being parsed as a
            // function declaration. Stream buffer iterators skip no whitespace, so the image
            // arrives byte for byte.
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            return Image(std::move(bytes));
        }
    }
    // Little-endian, because Image::Word decodes no other order.
    ppdbuild::BuildResult r = ppdbuild::BuildPpdImage(p, ppdbuild::ByteOrder::kLittle);
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. After
    // a failed build the test goes on to its own size check.
    EXPECT_TRUE(r.ok()) << r.error;
    return Image(std::move(r.image));
}

// The parameter is a pointer to the profile, so each case works on the very object the profile
// function returns, not on a copy.
class ProfileTest : public ::testing::TestWithParam<const coreprofiles::CoreProfile*> {};

// Compares three views of one core: the profile, the driver image, and the CoreLayout the virtual
// core is set up from. A field changed in just one of them fails here.
TEST_P(ProfileTest, ImageAndVirtualCoreAgree) {
    const coreprofiles::CoreProfile& p = *GetParam();
    // Both ValidateProfile and FromProfile report through a string: empty means success, anything
    // else is the message that gtest prints.
    EXPECT_EQ(coreprofiles::ValidateProfile(p), "");
    CoreLayout l;
    ASSERT_EQ(CoreLayout::FromProfile(p, &l), "");
    const Image img = ImageOf(p);
    // Stops the test on an empty or cut-off image, which would otherwise give a long run of
    // failures from the reads below.
    ASSERT_GT(img.Size(), 100u);
    EXPECT_EQ(char(img.Byte(ppd::hdr::kFamily)), l.family);

    // PC corrections, restart offsets and clock counts.
    const auto& d = p.desc;
    // Each pair is a byte offset in the descriptor and the profile's value for it. Offsets are
    // spelt out as numbers so that a shifted field in the image layout is noticed; the order of
    // the rows does not matter.
    const std::pair<uint32_t, uint32_t> words[] = {{12, d.clocksAfterInstruction},
                                                   {16, d.tarnRestartOffset},
                                                   {20, d.wrenRestartOffset},
                                                   {24, d.stopPcCorrectionA},
                                                   {28, d.stopPcCorrectionB},
                                                   {32, d.requestedStopPcCorrection},
                                                   {36, d.wrenEntryPcCorrection},
                                                   {40, d.tarnCloseCorrection},
                                                   {44, d.wrenCloseCorrection},
                                                   {48, d.restartPcCorrection},
                                                   {88, d.nop},
                                                   {80, d.flags2}};
    for (const auto& [off, v] : words) EXPECT_EQ(img.DescWord(off), v) << "ProcDesc +" << off;

    // Chains and instructions as the virtual core uses them.
    const uint32_t map = img.CoreMap();
    // Fatal, because with a zero map offset the reads below would take bytes at the start of the
    // image for map fields.
    ASSERT_NE(map, 0u);
    // Map fields hold offsets, not values: the field leads to the chain record, and the record
    // gives the bit count.
    EXPECT_EQ(img.ChainBits(img.Word(map + ppd::cm::kDataBusChain)), l.busBits);
    // One step further than the data bus chain: the map leads to the decoder, and the decoder's
    // first word leads to the chain record.
    const uint32_t decoder = img.Word(map + ppd::cm::kRegisterDecoder);
    EXPECT_EQ(img.ChainBits(img.Word(decoder)), l.cellBits);
    EXPECT_EQ(img.MaskedValue(img.Word(map + ppd::cm::kIntest)), l.intest);
    EXPECT_EQ(img.MaskedValue(img.Word(map + ppd::cm::kScanSelect)), l.scanN);
    const uint32_t set = img.DescWord(ppd::pd::kScanChainSet);
    EXPECT_EQ(img.Word(set + ppd::scs::kIrLength), l.irLength);
    const uint32_t entries = img.Word(set + ppd::scs::kInstructions);
    // Entries are kMaskedEntrySize bytes apart, so index 4 is the fifth. The mask leaves the low
    // 16 bits of the value to compare with the layout's instruction.
    EXPECT_EQ(img.MaskedValue(entries + 4 * ppd::kMaskedEntrySize) & 0xFFFF, l.idcode);  // the fifth entry
    // For these five slots the map holds the offset of a mask; just the mask's first word is
    // compared with the profile.
    for (int k : {1, 2, 6, 8, 10})
        EXPECT_EQ(img.Word(img.Word(map + ppd::cm::ChainMaskOffset(k))), p.coreMap->chainMasks[k][0]) << "mask " << k;
    // The descriptor gives the offset of each node array, whose first two words lie 4 bytes apart.
    const uint32_t nodeA = img.DescWord(ppd::pd::kNodeArrayA), nodeB = img.DescWord(ppd::pd::kNodeArrayB);
    EXPECT_EQ(img.Word(nodeA), p.nodeArrayA->word0);
    EXPECT_EQ(img.Word(nodeA + 4), p.nodeArrayA->word1);
    EXPECT_EQ(img.Word(nodeB), p.nodeArrayB->word0);
    EXPECT_EQ(img.Word(nodeB + 4), p.nodeArrayB->word1);
}

// The last argument names each case after its profile, so a failure reads as Tarn316 and not as an
// index. gtest accepts letters, digits and underscores in such names and wants them unique.
INSTANTIATE_TEST_SUITE_P(Cores, ProfileTest,
                         ::testing::Values(&Tarn316Profile(), &Tarn512Profile(), &Tarn317Profile(), &Tarn318Profile()),
                         [](const auto& info) { return info.param->header.name; });

// Addresses are compared, not contents: the lookup has to return the same object as the profile
// function, and null for a name it does not know.
TEST(Profiles, LookupByDriverNameIgnoresCase) {
    EXPECT_EQ(FindVirtualCoreProfile("tarn316"), &Tarn316Profile());
    EXPECT_EQ(FindVirtualCoreProfile("TARN512"), &Tarn512Profile());
    EXPECT_EQ(FindVirtualCoreProfile("tarn318"), &Tarn318Profile());
    EXPECT_EQ(FindVirtualCoreProfile("Tarn999"), nullptr);
    EXPECT_EQ(FindVirtualCoreProfile("TestTarn3"), nullptr);  // a driver file without a virtual core
}

// Every profile that the shipped list marks as modelled goes on a board as a virtual core of its
// family, and only those: the test cores have driver files alone.
TEST(Profiles, EveryModelledProfileHasAVirtualCore) {
    const auto modelled = coreprofiles::VirtualCoreProfiles();
    for (const coreprofiles::CoreProfile* p : coreprofiles::AllCoreProfiles()) {
        const std::string& name = p->header.name;
        SCOPED_TRACE(name);
        // Membership goes by pointer, so both lists must refer to the same profile objects; an
        // equal copy would count as not listed.
        const bool listed = std::find(modelled.begin(), modelled.end(), p) != modelled.end();
        // rfind with position 0 can match at the start alone, which makes this a prefix test: a
        // profile is listed exactly when its name does not begin with "Test". A new driver-only
        // profile needs that prefix or this fails.
        EXPECT_EQ(listed, name.rfind("Test", 0) != 0);
        if (!listed) continue;
        std::string board;
        // Each family needs its own board text, because the tap line has to suit the device kind
        // under it.
        switch (p->header.family) {
            case '7':
            case '9': {
                CoreLayout layout;
                ASSERT_EQ(CoreLayout::FromProfile(*p, &layout), "");
                // The tap line is built from the profile's own layout, so the instruction and
                // select lengths agree with what the device checks.
                board = "tap irlen=" + std::to_string(layout.irLength) +
                        " idcode=0x1 idcode_ir=" + std::to_string(layout.idcode) +
                        " scan_n=" + std::to_string(layout.scanN) +
                        " scsr=" + std::to_string(p->scanChains->selectRegisterLength) +
                        "\ndevice kind=" + (p->header.family == '7' ? "tarn3" : "tarn5") + " profile=" + name + "\n";
                EXPECT_EQ(FindVirtualCoreProfile(name), p);
                break;
            }
            case 'A':
                // This family's tap values are fixed here and not taken from the profile; the
                // device wants a 5-bit chain select.
                board = "tap irlen=4 idcode=0x1 idcode_ir=14 scan_n=2 scsr=5\ndevice kind=tarn6 profile=" + name + "\n";
                break;
            case 'S':
                // This device line names no profile, and its tap has neither scan_n nor scsr.
                board = "tap irlen=5 idcode=0x1 idcode_ir=30\ndevice kind=vireo\n";
                break;
            default:
                ADD_FAILURE() << "no virtual core of family " << p->header.family;
                // Inside the switch, continue moves on to the next profile; a break would go on to
                // parse a board that has no tap or device.
                continue;
        }
        std::string error;
        EXPECT_TRUE(vtarget::ParseBoard(board + "ram base=0 size=0x1000\n", "b", vcores::CoreBoardKit().kinds, &error))
            << board << error;
    }
}

// The text follows a good tap line, and message is a fragment that the parser's error has to
// contain.
struct BadBoard {
    const char* what;
    const char* text;
    const char* message;
};

TEST(Boards, CoreLinesAreCheckedAgainstTheProfile) {
    // This tap suits Tarn316, so in the table below the fault lies in the lines added after it.
    const std::string tap = "tap irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n";
    // Two cases sit on a boundary. In "overlap" RAM covers 0 to 0xFFF and ROM starts at 0x800,
    // inside it. In "word outside memory" RAM ends at 0xFFF and the word at 0x1000 is the first
    // one past it.
    const BadBoard cases[] = {
        {"unknown profile", "device kind=tarn3 profile=Tarn999\n", "unknown core profile"},
        {"family mismatch", "device kind=tarn3 profile=Tarn512\n", "not of the Tarn3 family"},
        {"missing profile", "device kind=tarn5\n", "missing key 'profile'"},
        {"bad memory line", "device kind=tarn3 profile=Tarn316\nflash base=0 size=4\n", "unknown statement 'flash'"},
        {"overlap", "device kind=tarn3 profile=Tarn316\nram base=0 size=0x1000\nrom base=0x800 size=0x1000\n",
         "overlaps"},
        {"misspelt key", "device kind=tarn3 profile=Tarn316 budgte=5\n", "unknown key 'budgte'"},
        {"unit chain", "device kind=tarn_ieu chain=12\n", "at most 11"},
        {"word outside memory",
         "device kind=tarn3 profile=Tarn316\nram base=0 size=0x1000\nword address=0x1000 value=1\n",
         "lie in RAM or ROM"},
        {"misaligned word", "device kind=tarn3 profile=Tarn316\nword address=2 value=1\n", "word-aligned"},
        {"word without value", "device kind=tarn3 profile=Tarn316\nword address=0\n", "missing key 'value'"},
    };
    for (const BadBoard& c : cases) {
        std::string error;
        EXPECT_FALSE(vtarget::ParseBoard(tap + c.text, "b", vcores::CoreBoardKit().kinds, &error)) << c.what;
        // A search anywhere in the error, so the line number in front of the message is not
        // checked here.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
    std::string error;
    // Now the device line is good and the tap is wrong, first in its IR length (5 for 4), then in
    // its chain select length (5 for 4).
    EXPECT_FALSE(
        vtarget::ParseBoard("tap irlen=5 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
                            "device kind=tarn3 profile=Tarn316\n",
                            "b", vcores::CoreBoardKit().kinds, &error));
    EXPECT_NE(error.find("IR length must be 4"), std::string::npos) << error;
    EXPECT_FALSE(
        vtarget::ParseBoard("tap irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=5\n"
                            "device kind=tarn3 profile=Tarn316\n",
                            "b", vcores::CoreBoardKit().kinds, &error));
    EXPECT_NE(error.find("scsr=4"), std::string::npos) << error;
}

// A board's RAM and ROM, all cores together, are bounded: a board asking for more is refused
// before anything is allocated, with the line that passes the bound.
TEST(Boards, TargetMemoryIsBoundedForTheWholeBoard) {
    const std::string tap3 =
        "tap irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\ndevice kind=tarn3 profile=Tarn316\n";
    std::string sixteen = tap3;
    for (int i = 0; i < 16; ++i) sixteen += "ram base=" + std::to_string(i * 0x10000000u) + " size=0x10000000\n";
    // The second core's regions pass the bound only together with the first core's 256 MB.
    const std::string twoCores =
        tap3 + "ram base=0 size=0x10000000\n" + tap3 +
        "ram base=0 size=0x0FC00000\nrom base=0x10000000 size=0x400000\nrom base=0x20000000 size=4\n";
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"sixteen 256 MB regions", sixteen, "b:5: the board's RAM and ROM, all cores together, would pass 512 MB"},
        {"a second core past the bound", twoCores,
         "b:8: the board's RAM and ROM, all cores together, would pass 512 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(vtarget::ParseBoard(c.text, "b", vcores::CoreBoardKit().kinds, &error));
        // The whole text is compared, since the line number is part of what is promised.
        EXPECT_EQ(error, c.message);
    }
}

// Every core kind reads its memory lines alike: the same bound, the same messages, each at the
// line concerned.
TEST(Boards, EveryCoreKindReadsItsMemoryLinesAlike) {
    // Every entry is exactly two lines long; the line numbers in the messages below depend on it.
    const char* const cores[] = {
        "tap irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\ndevice kind=tarn3 profile=Tarn316\n",
        "tap irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\ndevice kind=tarn5 profile=Tarn512\n",
        "tap irlen=4 idcode=0x06100F0F idcode_ir=14 scan_n=2 scsr=5\ndevice kind=tarn6 profile=Tarn611\n",
        "tap irlen=5 idcode=0x1A0E1013 idcode_ir=30\ndevice kind=vireo\n",
    };
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "ram base=" + std::to_string(i * 0x10000000u) + " size=0x10000000\n";
    // The region too large is one byte over 256 MB. The word outside memory stands before its RAM
    // line, yet the error has to name the word's line, 3.
    struct Case {
        const char* what;
        std::string lines;  // after the core's two lines
        const char* message;
    } cases[] = {
        {"past the board's bound", sixteen, "b:5: the board's RAM and ROM, all cores together, would pass 512 MB"},
        {"a region too large", "ram base=0 size=0x10000001\n", "b:3: a RAM or ROM region holds at most 256 MB"},
        {"a word between words", "ram base=0 size=0x1000\nword address=2 value=1\n",
         "b:4: a word must be word-aligned and lie in RAM or ROM"},
        {"a word outside memory", "word address=0x00400000 value=1\nram base=0 size=0x1000\n",
         "b:3: a word must be word-aligned and lie in RAM or ROM"},
        {"an unknown statement", "rom base=0 size=4\nflash base=0 size=4\n",
         "b:4: unknown statement 'flash' for a core (expected ram, rom, abort or word)"},
        {"a word line without its value", "word address=0\n", "b:3: "},
    };
    for (const char* core : cores) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on " + core);
            std::string error;
            EXPECT_FALSE(vtarget::ParseBoard(core + c.lines, "b", vcores::CoreBoardKit().kinds, &error));
            // The error has to begin with the message. For the word line without its value that
            // pins the line number and leaves the wording open.
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        }
        // Without a region the core has 4 MB of RAM from 0, and words go into it.
        std::string error;
        // 0x3FFFFC is the last word of 4 MB (0x400000 - 4), so this fails if the default region is
        // any smaller.
        auto board = vtarget::ParseBoard(std::string(core) + "word address=0x3FFFFC value=1\n", "b",
                                         vcores::CoreBoardKit().kinds, &error);
        EXPECT_TRUE(board) << core << error;
    }
}

TEST(Boards, DefaultAndShippedBoardsHoldTheCores) {
    const vtarget::BoardKit kit = CoreBoardKit();
    EXPECT_EQ(kit.defaultBoard, DefaultCoreBoardText());
    std::string error;
    auto def = vtarget::ParseBoard(kit.defaultBoard, "default", kit.kinds, &error);
    // Fatal, because the chain is read through this pointer next.
    ASSERT_TRUE(def) << error;
    ASSERT_EQ(def->chain.TapCount(), 1u);
    EXPECT_STREQ(def->chain.TapAt(0).DeviceAt(0)->Kind(), "tarn3");

    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    auto shipped = vtarget::LoadBoardFile(std::string(src) + "/vtarget/cores/boards/tarn3_tarn5.board",
                                          vcores::CoreBoardKit().kinds, &error);
    ASSERT_TRUE(shipped) << error;
    // Fatal too: index 1 is used below and needs a second TAP.
    ASSERT_EQ(shipped->chain.TapCount(), 2u);
    // Index 0 is nearest TDO: the Tarn5 core.
    EXPECT_STREQ(shipped->chain.TapAt(0).DeviceAt(0)->Kind(), "tarn5");
    EXPECT_STREQ(shipped->chain.TapAt(1).DeviceAt(0)->Kind(), "tarn3");
}

// The built-in board, the two-core board and the shipped board files: every core, left to run
// from reset, stays at the reset vector in Supervisor mode with IRQ and FIQ off.
TEST(Boards, ShippedBoardsHoldTheirCoresQuietlyAtTheResetVector) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    // Reads a board file whole, so that files and built-in texts can share one table and one parse
    // path.
    auto fileText = [&](const char* file) {
        std::ifstream in(std::string(src) + "/vtarget/cores/boards/" + file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::pair<const char*, std::string> boards[] = {{"default", DefaultCoreBoardText()},
                                                          {"two-core", TwoCoreBoardText()},
                                                          {"tarn3_tarn5.board", fileText("tarn3_tarn5.board")},
                                                          {"tarn317_tarn318.board", fileText("tarn317_tarn318.board")},
                                                          {"tarn521_tarn519.board", fileText("tarn521_tarn519.board")}};
    for (const auto& [name, text] : boards) {
        std::string error;
        auto board = vtarget::ParseBoard(text, name, vcores::CoreBoardKit().kinds, &error);
        ASSERT_TRUE(board) << name << ": " << error;
        for (size_t i = 0; i < board->chain.TapCount(); ++i) {
            SCOPED_TRACE(std::string(name) + " TAP index " + std::to_string(i));
            const vtarget::Tap& tap = board->chain.TapAt(i);
            // The cast gives null for a device of another class, so a board whose TAP starts with
            // a Tarn6 or Vireo core does not belong in this list.
            auto* core = dynamic_cast<TarnCoreDevice*>(tap.DeviceAt(0));
            ASSERT_NE(core, nullptr);
            // Calls the device directly and not through the chain, so one core at a time spends
            // its budgets.
            for (int call = 0; call < 3; ++call) core->OnDriverCall(tap);  // three instruction budgets
            // Checked together with the PC: a core that had stopped at reset would show PC 0 as
            // well.
            EXPECT_TRUE(core->Running());
            EXPECT_EQ(core->Cpu().Pc(), 0u);
            EXPECT_EQ(core->Cpu().Mode(), vtarget::TarnMode::Supervisor);
            // 0xC0 is bit 7 (IRQ off) and bit 6 (FIQ off); both have to be set.
            EXPECT_EQ(core->Cpu().Cpsr() & 0xC0u, 0xC0u) << "IRQ and FIQ disabled";
        }
    }
}

TEST(Boards, ASystemRunsTheDefaultCore) {
    vtarget::System sys(vcores::CoreBoardKit());
    std::string error;
    ASSERT_TRUE(sys.LoadDefaultBoard(&error)) << error;
    EXPECT_EQ(sys.TapCount(), 1u);
    // WithBoard passes on what the callback returns, so just a bool leaves it and no pointer into
    // the board. A first device of another class gives false, not a crash.
    const bool running = sys.WithBoard([](vtarget::Board& b, vtarget::InterfaceUnit&) {
        auto* core = dynamic_cast<TarnCoreDevice*>(b.chain.TapAt(0).DeviceAt(0));
        return core && core->Running() && !core->InDebugState();
    });
    EXPECT_TRUE(running);
}

}  // namespace
}  // namespace vcores
