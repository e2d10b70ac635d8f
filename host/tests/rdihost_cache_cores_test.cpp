// Every core with caches, each on its shipped board behind the server process, through rdihost and
// the agent library: a program turns its caches on, stores a value through the data cache and
// stops; the debugger reads the new value, patches an instruction the core has already run, and
// the core runs the patched instruction at the next go.
#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <cstdio>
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

class CacheCores : public ::testing::TestWithParam<CoreCase> {};

TEST_P(CacheCores, DataStoredThroughTheCacheIsSeenAndAPatchedInstructionRuns) {
    const CoreCase& c = GetParam();
    testsupport::BoardServer server;
    server.boardFile = c.board;
    server.configFile = c.config;
    server.driverFiles = c.driverFiles;
    std::string error;
    // A fixed budget per driver call: the cores run alike on a busy machine.
    const bool started =
        server.Start("cache-cores", std::string("cache-") + c.name + "-", &error, {}, [&](const std::string& text) {
            std::string t = text;
            if (*c.edit) t.replace(t.find(c.edit), std::string(c.edit).size(), c.to);
            const std::string core = "device kind=tarn";
            for (size_t at = t.find(core); at != std::string::npos; at = t.find(core, at + 1))
                if (std::isdigit(static_cast<unsigned char>(t[at + core.size()])))
                    t.insert(t.find('\n', at), " budget=20000");
            return t;
        });
    ASSERT_TRUE(started) << error;

    std::vector<uint32_t> program = *c.cachesOn;
    const uint32_t patchAt = 0x8000 + 4 * static_cast<uint32_t>(program.size()) + 4;
    program.insert(program.end(), kBody.begin(), kBody.end());
    const uint32_t stop = 0x8000 + 4 * static_cast<uint32_t>(program.size() - 1);
    std::string commands = "open; ";
    for (size_t i = 0; i < program.size(); ++i) commands += "write " + Hex(0x8000 + 4 * i) + Bytes(program[i]) + "; ";
    commands += "write 0x9000" + Bytes(0x11) + "; break " + Hex(stop) + "; reg pc=0x8000; go; read 0x9000 4; write " +
                Hex(patchAt) + Bytes(kPatch) + "; reg pc=0x8000; go; read 0x9000 4; close";
    const testsupport::HostRun run = testsupport::RunRdiHost(server, {c.tap, c.name, c.hostOptions}, commands);
    server.Stop();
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
    uint32_t off, on;  // control register 1 with the cache of the code off and on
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
    const uint32_t body = 0x8000 + 4 * static_cast<uint32_t>(program.size());
    const uint32_t patchAt = body + 4;
    program.insert(program.end(), kBody.begin(), kBody.end());
    const uint32_t stop = 0x8000 + 4 * static_cast<uint32_t>(program.size() - 1);
    std::string commands = "open; ";
    for (size_t i = 0; i < program.size(); ++i) commands += "write " + Hex(0x8000 + 4 * i) + Bytes(program[i]) + "; ";
    // Each change at a stop of its own, so that no table empties the cache on the way for another
    // reason (a restart after a write with the cache on).
    const std::string again = "; reg pc=" + Hex(body) + "; go; read 0x9000 4";
    commands += "break " + Hex(stop) + "; reg pc=0x8000; go; read 0x9000 4; cp 15 1=" + Hex(c.off) + again +
                "; write " + Hex(patchAt) + Bytes(kPatch) + again + "; cp 15 1=" + Hex(c.on) + again + "; close";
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
                                              "2", &kMmuOn, 0x0005, 0x1005}),
                         [](const ::testing::TestParamInfo<CacheOnAgainCase>& i) { return std::string(i.param.name); });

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

}  // namespace
