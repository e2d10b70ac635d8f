// Every core with caches, each on its shipped board behind the server process, through rdihost and
// the agent library: a program turns its caches on, stores a value through the data cache and
// stops; the debugger reads the new value, patches an instruction the core has already run, and
// the core runs the patched instruction at the next go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "rdi/rdi.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using testsupport::ExpectInOrder;

constexpr uint32_t kBranchSelf = 0xEAFFFFFE;
// MOV r0, #0x7D; MCR p15, 0, r0, c1, c0, 0: the unified cache on (Tarn317, Tarn318).
const std::vector<uint32_t> kUnifiedCacheOn = {0xE3A0007D, 0xEE010F10};
// MOV r0, #0x1000; ORR r0, r0, #5; MCR p15, 0, r0, c1, c0, 0: MMU, data and instruction caches on.
const std::vector<uint32_t> kMmuOn = {0xE3A00A01, 0xE3800005, 0xEE010F10};
// Region 0 (both sides) the whole address space, cacheable and bufferable, then the protection unit
// and both caches on.
const std::vector<uint32_t> kProtectionUnitOn = {0xE3A0003F, 0xEE060F10, 0xEE060F30, 0xE3A00001, 0xEE020F10,
                                                 0xEE020F30, 0xEE030F10, 0xE3A00A01, 0xE3800005, 0xEE010F10};
// The configuration word at the special-register base with the cache on (VantorA1).
const std::vector<uint32_t> kConfigWordOn = {0xE3A00002, 0xE3A0163F, 0xE381180F, 0xE5810000};
// MOV r0, #0x1000; ORR r0, r0, #0x7C; MCR p15, 0, r0, c1, c0, 0: both caches on (Tarn6).
const std::vector<uint32_t> kTarn6CachesOn = {0xE3A00A01, 0xE380007C, 0xEE010F10};

// After the caches: r3 = 0x9000; r4 = 1 (patched to 2); r4 stored at 0x9000; B . (the breakpoint).
const std::vector<uint32_t> kBody = {0xE3A03A09, 0xE3A04001, 0xE5834000, kBranchSelf};
constexpr uint32_t kPatch = 0xE3A04002;  // MOV r4, #2

struct CoreCase {
    const char* name;
    const char* board;
    const char* config;
    std::vector<const coreprofiles::CoreProfile*> driverFiles;
    const char* tap;
    const std::vector<uint32_t>* cachesOn;
    const char* edit = "";  // replaced on the board text by `to`
    const char* to = "";
    std::vector<std::string> hostOptions = {};
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.name; }

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::string Bytes(uint32_t word) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += " " + Hex((word >> (8 * i)) & 0xFF);
    return text;
}

// Starts the server on the core's board (each Tarn core with a fixed budget per driver call: the
// cores run alike on a busy machine) and runs `commands` through rdihost on the core's TAP.
testsupport::HostRun RunSession(const CoreCase& c, const std::string& prefix, const std::string& commands) {
    testsupport::BoardServer server;
    server.boardFile = c.board;
    server.configFile = c.config;
    server.driverFiles = c.driverFiles;
    std::string error;
    const bool started = server.Start("cache-cores", prefix + c.name + "-", &error, {}, [&](const std::string& text) {
        std::string t = text;
        if (*c.edit) t.replace(t.find(c.edit), std::string(c.edit).size(), c.to);
        const std::string core = "device kind=tarn";
        for (size_t at = t.find(core); at != std::string::npos; at = t.find(core, at + 1))
            if (std::isdigit(static_cast<unsigned char>(t[at + core.size()])))
                t.insert(t.find('\n', at), " budget=20000");
        return t;
    });
    EXPECT_TRUE(started) << error;
    if (!started) return {};
    testsupport::HostRun run = testsupport::RunRdiHost(server, {c.tap, c.name, c.hostOptions}, commands);
    server.Stop();
    return run;
}

// The rdihost commands that write `words` from `address` on.
std::string WriteWords(uint32_t address, const std::vector<uint32_t>& words) {
    std::string commands;
    for (size_t i = 0; i < words.size(); ++i)
        commands += "write " + Hex(address + 4 * static_cast<uint32_t>(i)) + Bytes(words[i]) + "; ";
    return commands;
}

class CacheCores : public ::testing::TestWithParam<CoreCase> {};

TEST_P(CacheCores, DataStoredThroughTheCacheIsSeenAndAPatchedInstructionRuns) {
    const CoreCase& c = GetParam();
    std::vector<uint32_t> program = *c.cachesOn;
    const uint32_t patchAt = 0x8000 + 4 * static_cast<uint32_t>(program.size()) + 4;
    program.insert(program.end(), kBody.begin(), kBody.end());
    const uint32_t stop = 0x8000 + 4 * static_cast<uint32_t>(program.size() - 1);
    std::string commands = "open; " + WriteWords(0x8000, program);
    commands += "write 0x9000" + Bytes(0x11) + "; break " + Hex(stop) + "; reg pc=0x8000; go; read 0x9000 4; write " +
                Hex(patchAt) + Bytes(kPatch) + "; reg pc=0x8000; go; read 0x9000 4; close";
    const testsupport::HostRun run = RunSession(c, "cache-", commands);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"0x00009000: 01 00 00 00\n", "0x00009000: 02 00 00 00\n"});
}

// A core whose code runs through a cache the debugger turns off and on: the program runs once
// with its caches on (the cache now holds its code); the debugger turns that cache off and lets the
// program run, then patches an instruction and lets it run (it runs the patch from memory); at the
// next stop the debugger turns the cache on again. The cache goes on empty, so the core runs the patch, not the
// line it kept from before the cache went off.
struct CacheOnAgainCase {
    const char* name;
    const char* board;
    const char* config;
    std::vector<const coreprofiles::CoreProfile*> driverFiles;
    const char* tap;
    const std::vector<uint32_t>* cachesOn;
    uint32_t off, on;          // control register 1 with the cache of the code off and on
    uint32_t origin = 0x8000;  // where the program lies
};
void PrintTo(const CacheOnAgainCase& c, std::ostream* os) { *os << c.name; }

class CacheOnAgain : public ::testing::TestWithParam<CacheOnAgainCase> {};

TEST_P(CacheOnAgain, APatchMadeWithTheCacheOffRunsOnceTheDebuggerTurnsItOn) {
    const CacheOnAgainCase& c = GetParam();
    testsupport::BoardServer server;
    server.boardFile = c.board;
    server.configFile = c.config;
    server.driverFiles = c.driverFiles;
    std::string error;
    ASSERT_TRUE(server.Start("cache-on-again", std::string("cache-on-") + c.name + "-", &error)) << error;

    std::vector<uint32_t> program = *c.cachesOn;
    const uint32_t body = c.origin + 4 * static_cast<uint32_t>(program.size());
    const uint32_t patchAt = body + 4;
    program.insert(program.end(), kBody.begin(), kBody.end());
    const uint32_t stop = c.origin + 4 * static_cast<uint32_t>(program.size() - 1);
    std::string commands = "open; " + WriteWords(c.origin, program);
    // Each change at a stop of its own, so that no table empties the cache on the way for another
    // reason (a restart after a write with the cache on).
    const std::string again = "; reg pc=" + Hex(body) + "; go; read 0x9000 4";
    commands += "break " + Hex(stop) + "; reg pc=" + Hex(c.origin) + "; go; read 0x9000 4; cp 15 1=" + Hex(c.off) +
                again + "; write " + Hex(patchAt) + Bytes(kPatch) + again + "; cp 15 1=" + Hex(c.on) + again +
                "; close";
    const testsupport::HostRun run = testsupport::RunRdiHost(server, {c.tap, c.name, {}}, commands);
    server.Stop();
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"0x00009000: 01 00 00 00\n", "0x00009000: 01 00 00 00\n", "0x00009000: 02 00 00 00\n",
                            "0x00009000: 02 00 00 00\n"});
}

const std::vector<const coreprofiles::CoreProfile*> kTarn317Files = {&coreprofiles::Tarn317Profile(),
                                                                     &coreprofiles::Tarn318Profile()};
const std::vector<const coreprofiles::CoreProfile*> kTarn513Files = {
    &coreprofiles::Tarn513Profile(), &coreprofiles::Tarn514Profile(), &coreprofiles::Tarn517Profile()};
const std::vector<const coreprofiles::CoreProfile*> kTarn521Files = {
    &coreprofiles::Tarn521Profile(), &coreprofiles::Tarn522Profile(), &coreprofiles::Tarn519Profile(),
    &coreprofiles::VantorA1Profile()};

INSTANTIATE_TEST_SUITE_P(Cores, CacheOnAgain,
                         ::testing::Values(
                             // The unified cache.
                             CacheOnAgainCase{"Tarn317", "tarn317_tarn318.board", "tarn317_tarn318.cfg", kTarn317Files,
                                              "0", &kUnifiedCacheOn, 0x79, 0x7D},
                             CacheOnAgainCase{"Tarn318", "tarn317_tarn318.board", "tarn317_tarn318.cfg", kTarn317Files,
                                              "1", &kUnifiedCacheOn, 0x79, 0x7D},
                             // The instruction cache (the data cache stays on).
                             CacheOnAgainCase{"Tarn514", "tarn513_tarn517.board", "tarn513_tarn517.cfg", kTarn513Files,
                                              "1", &kMmuOn, 0x0005, 0x1005},
                             CacheOnAgainCase{"Tarn517", "tarn513_tarn517.board", "tarn513_tarn517.cfg", kTarn513Files,
                                              "2", &kMmuOn, 0x0005, 0x1005},
                             // The configuration word as register 1; code in the first and in the second half
                             // of the 4 KB the cache maps with its 256 lines (which it keeps only 128 of while
                             // off).
                             CacheOnAgainCase{"VantorA1", "tarn521_tarn519.board", "tarn521_tarn519.cfg", kTarn521Files,
                                              "3", &kConfigWordOn, 0, 2},
                             CacheOnAgainCase{"VantorA1", "tarn521_tarn519.board", "tarn521_tarn519.cfg", kTarn521Files,
                                              "3", &kConfigWordOn, 0, 2, 0x8800}),
                         [](const ::testing::TestParamInfo<CacheOnAgainCase>& i) {
                             return std::string(i.param.name) + (i.param.origin >= 0x8800 ? "UpperLines" : "");
                         });

INSTANTIATE_TEST_SUITE_P(
    Cores, CacheCores,
    ::testing::Values(
        CoreCase{"Tarn317",
                 "tarn317_tarn318.board",
                 "tarn317_tarn318.cfg",
                 {&coreprofiles::Tarn317Profile(), &coreprofiles::Tarn318Profile()},
                 "0",
                 &kUnifiedCacheOn},
        CoreCase{"Tarn318",
                 "tarn317_tarn318.board",
                 "tarn317_tarn318.cfg",
                 {&coreprofiles::Tarn317Profile(), &coreprofiles::Tarn318Profile()},
                 "1",
                 &kUnifiedCacheOn},
        CoreCase{"Tarn513",
                 "tarn513_tarn517.board",
                 "tarn513_tarn517.cfg",
                 {&coreprofiles::Tarn513Profile(), &coreprofiles::Tarn514Profile(), &coreprofiles::Tarn517Profile()},
                 "0",
                 &kMmuOn},
        CoreCase{"Tarn514",
                 "tarn513_tarn517.board",
                 "tarn513_tarn517.cfg",
                 {&coreprofiles::Tarn513Profile(), &coreprofiles::Tarn514Profile(), &coreprofiles::Tarn517Profile()},
                 "1",
                 &kMmuOn},
        CoreCase{"Tarn517",
                 "tarn513_tarn517.board",
                 "tarn513_tarn517.cfg",
                 {&coreprofiles::Tarn513Profile(), &coreprofiles::Tarn514Profile(), &coreprofiles::Tarn517Profile()},
                 "2",
                 &kMmuOn},
        CoreCase{"Tarn521",
                 "tarn521_tarn519.board",
                 "tarn521_tarn519.cfg",
                 {&coreprofiles::Tarn521Profile(), &coreprofiles::Tarn522Profile(), &coreprofiles::Tarn519Profile(),
                  &coreprofiles::VantorA1Profile()},
                 "0",
                 &kProtectionUnitOn},
        CoreCase{"Tarn522",
                 "tarn521_tarn519.board",
                 "tarn521_tarn519.cfg",
                 {&coreprofiles::Tarn521Profile(), &coreprofiles::Tarn522Profile(), &coreprofiles::Tarn519Profile(),
                  &coreprofiles::VantorA1Profile()},
                 "1",
                 &kProtectionUnitOn},
        CoreCase{"Tarn519",
                 "tarn521_tarn519.board",
                 "tarn521_tarn519.cfg",
                 {&coreprofiles::Tarn521Profile(), &coreprofiles::Tarn522Profile(), &coreprofiles::Tarn519Profile(),
                  &coreprofiles::VantorA1Profile()},
                 "2",
                 &kMmuOn},
        CoreCase{"VantorA1",
                 "tarn521_tarn519.board",
                 "tarn521_tarn519.cfg",
                 {&coreprofiles::Tarn521Profile(), &coreprofiles::Tarn522Profile(), &coreprofiles::Tarn519Profile(),
                  &coreprofiles::VantorA1Profile()},
                 "3",
                 &kConfigWordOn},
        // The Vireo's debug handler goes in with a reset of the core, which the host agrees to.
        CoreCase{"Vireo-Cedar",
                 "vireo.board",
                 "vireo.cfg",
                 {&coreprofiles::VireoProfile()},
                 "0",
                 &kMmuOn,
                 "",
                 "",
                 {"--answer", std::to_string(RDIAnswer_Yes)}},
        CoreCase{"Tarn611", "tarn6.board", "tarn6.cfg", {&coreprofiles::Tarn611Profile()}, "0", &kTarn6CachesOn},
        CoreCase{"Tarn611",
                 "tarn6.board",
                 "tarn6.cfg",
                 {&coreprofiles::Tarn611Profile()},
                 "0",
                 &kTarn6CachesOn,
                 "revision=1",
                 "revision=0"}),
    [](const ::testing::TestParamInfo<CoreCase>& i) {
        std::string name = i.param.name;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());  // test names are identifiers
        return name + (*i.param.edit ? "Rev0" : "");
    });

// The cores of the two Tarn5 cache boards.
CoreCase OnTarn513Board(const char* name, const char* tap) {
    return CoreCase{name,
                    "tarn513_tarn517.board",
                    "tarn513_tarn517.cfg",
                    {&coreprofiles::Tarn513Profile(), &coreprofiles::Tarn514Profile(), &coreprofiles::Tarn517Profile()},
                    tap,
                    &kMmuOn};
}
CoreCase OnTarn521Board(const char* name, const char* tap) {
    return CoreCase{name,
                    "tarn521_tarn519.board",
                    "tarn521_tarn519.cfg",
                    {&coreprofiles::Tarn521Profile(), &coreprofiles::Tarn522Profile(), &coreprofiles::Tarn519Profile(),
                     &coreprofiles::VantorA1Profile()},
                    tap,
                    &kMmuOn};
}

// A program that turns the caches on with the memory management unit left off, then stores 1 at
// 0x9000 and stops: with the unit off nothing is cached, so the debugger's reads of the code and
// its patch of an instruction are memory's, and the core runs the patched instruction.
class MmuOffCores : public ::testing::TestWithParam<CoreCase> {};

TEST_P(MmuOffCores, NothingIsCachedWhileTheMmuIsOff) {
    const CoreCase& c = GetParam();
    // MOV r0, #0x1000; ORR r0, r0, #4; MCR p15, 0, r0, c1, c0, 0: both caches on, the unit off.
    std::vector<uint32_t> program = {0xE3A00A01, 0xE3800004, 0xEE010F10};
    const uint32_t patchAt = 0x8000 + 4 * static_cast<uint32_t>(program.size()) + 4;
    program.insert(program.end(), kBody.begin(), kBody.end());
    const uint32_t stop = 0x8000 + 4 * static_cast<uint32_t>(program.size() - 1);
    const std::string commands = "open; " + WriteWords(0x8000, program) + "break " + Hex(stop) +
                                 "; reg pc=0x8000; go; read 0x8000 64; write " + Hex(patchAt) + Bytes(kPatch) +
                                 "; reg pc=0x8000; go; read 0x9000 4; close";
    const testsupport::HostRun run = RunSession(c, "mmu-off-", commands);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("0x00009000: 02 00 00 00\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cores, MmuOffCores,
                         ::testing::Values(OnTarn513Board("Tarn513", "0"), OnTarn513Board("Tarn514", "1"),
                                           OnTarn513Board("Tarn517", "2"), OnTarn521Board("Tarn519", "2")),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

// The translation table base and the domain access control register hold every bit written.
TEST(Tarn519, TableBaseAndDomainsHoldWholeWords) {
    const testsupport::HostRun run =
        RunSession(OnTarn521Board("Tarn519", "2"), "words-",
                   "open; cp 15 2=0x12344000; cp 15 3=0x5555AAAA; cp 15 2; cp 15 3; close");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"cp15 r2 = 0x12344000\n", "cp15 r3 = 0x5555aaaa\n"});
}

// A debugger read that aborts on the Tarn519 is reported with the fault address and status the
// core recorded for it.
TEST(Tarn519, AnAbortedReadReportsWhereItFaulted) {
    const testsupport::HostRun run =
        RunSession(OnTarn521Board("Tarn519", "2"), "abort-", "open; read 0x40000000 4; read 0x100 4; close");
    EXPECT_NE(run.err.find("Data Abort - FAR=0x40000000, FSR=0x00000008"), std::string::npos) << run.err << run.out;
    EXPECT_NE(run.out.find("0x00000100:"), std::string::npos) << run.out;
}

// On the Tarn513 of the board (revision 0), a write after an entry with the instruction cache on
// has its instruction lines invalidated after it: a write that aborted is still reported.
TEST(Tarn513, AnAbortedWriteIsReportedWhenTheInstructionCacheWasOn) {
    // MOV r0, #0x1000; MCR p15, 0, r0, c1, c0, 0 (the instruction cache on); B .
    const std::vector<uint32_t> program = {0xE3A00A01, 0xEE010F10, kBranchSelf};
    const testsupport::HostRun run = RunSession(OnTarn513Board("Tarn513", "0"), "abort-write-",
                                                "open; " + WriteWords(0x8000, program) +
                                                    "break 0x8008; reg pc=0x8000; go; write 0x40000000 0x11; "
                                                    "write 0x9000 0x22; read 0x9000 1; close");
    EXPECT_NE(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("write failed"), std::string::npos) << run.err << run.out;
    EXPECT_NE(run.err.find("Data Abort"), std::string::npos) << run.err << run.out;
    EXPECT_NE(run.out.find("0x00009000: 22\n"), std::string::npos) << run.out;
}

CoreCase ProtectionUnitOn(CoreCase c) {
    c.cachesOn = &kProtectionUnitOn;
    return c;
}

// The dump `read` prints of `bytes` from `address` on: 16 bytes a line.
std::string Dump(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::string text;
    char item[24];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) {
            std::snprintf(item, sizeof item, "%s0x%08x:", i ? "\n" : "", address + static_cast<uint32_t>(i));
            text += item;
        }
        std::snprintf(item, sizeof item, " %02x", bytes[i]);
        text += item;
    }
    return text + "\n";
}

// A load right after a stop with the instruction cache on: the Tarn522 cannot invalidate so long
// a range line by line, so it invalidates the whole cache at the next restart instead. That is no
// failure of the write: every block of the load goes in, and the load answers success. (The
// board's cores run in real time here: with a budget per driver call the other cores would run
// theirs at each of the load's many calls.)
TEST(Tarn522, AWholeLoadAfterAStopWithTheCachesOnGoesInAndReadsBack) {
    const CoreCase c = OnTarn521Board("Tarn522", "1");
    testsupport::BoardServer server;
    server.boardFile = c.board;
    server.configFile = c.config;
    server.driverFiles = c.driverFiles;
    std::string error;
    ASSERT_TRUE(server.Start("cache-cores", "whole-load-", &error)) << error;
    std::vector<uint32_t> program = kProtectionUnitOn;
    program.push_back(kBranchSelf);
    const uint32_t stop = 0x8000 + 4 * static_cast<uint32_t>(program.size() - 1);
    std::vector<uint8_t> image(1u << 20);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 131 + (i >> 9)) ^ 0x5A);
    const std::string file = server.dir + "/image.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // A whole mebibyte in and out beside cores running in real time: the bound only guards against a
    // hang, with room for a sanitizer build on a busy machine (some 25 s there when the machine is not).
    testsupport::RdiHostSession session{c.tap, c.name, {}};
    session.timeoutMs = 240000;
    const testsupport::HostRun run =
        testsupport::RunRdiHost(server, session,
                                "open; " + WriteWords(0x8000, program) + "break " + Hex(stop) +
                                    "; reg pc=0x8000; go; load " + file + " 0x100000; read 0x100000 0x100000; close");
    server.Stop();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"stopped at breakpoint 1", Dump(0x100000, image)});
}

// A data-cache clean at entry that cannot be downloaded (the clean code address aborts) is only
// a warning: the entry, and the debugging after it, go on. The Tarn513 of the board (revision 0)
// cleans at every entry with its data cache on; the Tarn517 cleans before it turns the cache off,
// the Tarn521 after it has set its regions for debug state.
class UncleanableCores : public ::testing::TestWithParam<CoreCase> {};

TEST_P(UncleanableCores, AFailedCleanAtEntryIsOnlyAWarning) {
    CoreCase c = GetParam();
    const std::string config = ::testing::TempDir() + "clean-aborts-" + std::to_string(getpid()) + ".conf";
    std::ofstream(config) << "Polyprobe_CleanCodeAddr=0x40000000\n";
    c.hostOptions = {"--config", config};
    // MOV r0, #5; MCR p15, 0, r0, c1, c0, 0 (the MMU and the data cache on), or the protection
    // unit's set-up; then B .
    std::vector<uint32_t> program = {0xE3A00005, 0xEE010F10};
    if (c.cachesOn == &kProtectionUnitOn) program = kProtectionUnitOn;
    program.push_back(kBranchSelf);
    const uint32_t stop = 0x8000 + 4 * static_cast<uint32_t>(program.size() - 1);
    char pc[32];
    std::snprintf(pc, sizeof pc, "pc = 0x%08x\n", stop);
    const testsupport::HostRun run =
        RunSession(c, "unclean-",
                   "open; " + WriteWords(0x8000, program) + "break " + Hex(stop) +
                       "; reg pc=0x8000; go; reg pc; write 0x9000 0x33; read 0x9000 1; close");
    std::remove(config.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("Could not clean D-Cache"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"stopped at breakpoint 1", pc, "0x00009000: 33\n"});
}

INSTANTIATE_TEST_SUITE_P(Cores, UncleanableCores,
                         ::testing::Values(OnTarn513Board("Tarn513", "0"), OnTarn513Board("Tarn517", "2"),
                                           ProtectionUnitOn(OnTarn521Board("Tarn521", "0"))),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

}  // namespace
