// Semihosting through SWIs against a fake core: SWI recognition and the operations with
// their arguments in target memory and registers, files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/core/registers/registers.h"
#include "agent/core/semihost/dcc_semihost.h"
#include "agent/core/tests/exec_fake.h"

using namespace exectest;

namespace {

constexpr uint32_t kArgs = 0x9000;
constexpr uint32_t kSemihostingSwi = 0xEF123456u;

class ExecSemihost : public ::testing::Test {
protected:
    FakeAgent agent;
    std::filesystem::path dir;

    void SetUp() override {
        char tmpl[] = "/tmp/exec_semihost_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        agent.core.regs[16] = 0x13;  // supervisor mode, 32-bit
        setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("POLYPROBE_CONFIG_DIR");
        unsetenv("POLYPROBE_SEMIHOSTING_ALLOWSYSTEM");
        std::filesystem::remove_all(dir);
    }
    ICEOS_State* os() { return agent.os(); }

    // A semihosting SWI with r0 = op and the argument block at kArgs; gives the new r0.
    uint32_t Swi(uint32_t op, std::vector<uint32_t> args = {}) {
        args.resize(4, 0);
        for (uint32_t i = 0; i < 4; ++i) agent.core.SetWord(kArgs + 4 * i, args[i]);
        agent.core.regs[0] = op;
        agent.core.regs[1] = kArgs;
        uint32_t reason = 0;
        EXPECT_EQ(ICEOS_HandleSWI(MH_TARN_CORE, os(), kSemihostingSwi, &reason), kSwiServed) << "op " << op;
        return agent.core.regs[0];
    }
    uint32_t PutString(uint32_t address, const std::string& s) {
        agent.core.SetBytes(address, s.c_str(), s.size() + 1);
        return static_cast<uint32_t>(s.size());
    }
};

TEST_F(ExecSemihost, FileRoundTrip) {
    const std::string name = (dir / "data.bin").string();
    const uint32_t len = PutString(0x8000, name);
    const uint32_t h = Swi(1, {0x8000, 5 /* "wb" */, len});
    ASSERT_GE(h, 1u);
    ASSERT_LE(h, 20u);
    PutString(0xA000, "hello world");
    EXPECT_EQ(Swi(5, {h, 0xA000, 11}), 0u);
    EXPECT_EQ(Swi(9, {h}), 0u) << "a file is not the console";
    EXPECT_EQ(Swi(2, {h}), 0u);
    EXPECT_EQ(Swi(2, {h}), 0xFFFFFFFFu) << "closed twice";
    EXPECT_EQ(Swi(19), static_cast<uint32_t>(EBADF));

    const uint32_t r = Swi(1, {0x8000, 1 /* "rb" */, len});
    ASSERT_GE(r, 1u);
    EXPECT_EQ(Swi(12, {r}), 11u);
    EXPECT_EQ(Swi(10, {r, 6}), 0u);
    EXPECT_EQ(Swi(6, {r, 0xB000, 5}), 0u);
    EXPECT_EQ(agent.core.String(0xB000).substr(0, 5), "world");
    EXPECT_EQ(Swi(6, {r, 0xB000, 5}), 5u) << "at the end nothing is read";
    EXPECT_EQ(Swi(8, {0xFFFFFFFFu}), 1u);
    EXPECT_EQ(Swi(8, {0}), 0u);
    EXPECT_EQ(Swi(2, {r}), 0u);
    EXPECT_EQ(Swi(14, {0x8000, len}), 0u);
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(Swi(14, {0, 3}), 0xFFFFFFFFu);
    // Bad handles: the length for read and write, -1 for the others.
    EXPECT_EQ(Swi(5, {21, 0xA000, 7}), 7u);
    EXPECT_EQ(Swi(6, {0, 0xA000, 9}), 9u);
    EXPECT_EQ(Swi(12, {3}), 0xFFFFFFFFu);
}

TEST_F(ExecSemihost, OpenLimits) {
    PutString(0x8000, ":tt");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Swi(1, {0x8000, 0, 3}), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(Swi(1, {0x8000, 0, 3}), 0xFFFFFFFFu);
    EXPECT_EQ(Swi(19), 24u);
    EXPECT_EQ(Swi(9, {20}), 1u);
    EXPECT_EQ(Swi(2, {20}), 0u) << "the console stays open";
    // A name of 4096 bytes or more is refused before it is read.
    const std::string longName = (dir / std::string(4100, 'a')).string();
    const uint32_t len = PutString(0x10000, longName);
    EXPECT_EQ(Swi(1, {0x10000, 4, len}), 0xFFFFFFFFu);
    EXPECT_EQ(Swi(19), static_cast<uint32_t>(ENAMETOOLONG));
    EXPECT_EQ(Swi(1, {0x10000, 4, 4096}), 0xFFFFFFFFu);
    // A name with format directives is a plain name.
    const uint32_t plen = PutString(0x8000, (dir / "%s%n%x").string());
    const uint32_t h = Swi(1, {0x8000, 4, plen});
    ASSERT_NE(h, 0xFFFFFFFFu);
    EXPECT_TRUE(std::filesystem::exists(dir / "%s%n%x"));
    Swi(2, {h});
}

TEST_F(ExecSemihost, Console) {
    PutString(0x8000, ":tt");
    const uint32_t out = Swi(1, {0x8000, 4, 3});
    const uint32_t in = Swi(1, {0x8000, 0, 3});
    PutString(0xA000, "to the host");
    EXPECT_EQ(Swi(5, {out, 0xA000, 11}), 0u);
    EXPECT_EQ(g_console, "to the host");
    PutString(0xA100, "line\n");
    EXPECT_EQ(Swi(4, {}), 0u);  // r1 is the argument block: empty string there
    agent.core.regs[0] = 4;
    agent.core.regs[1] = 0xA100;
    uint32_t reason = 0;
    ASSERT_EQ(ICEOS_HandleSWI(MH_TARN_CORE, os(), kSemihostingSwi, &reason), kSwiServed);
    EXPECT_EQ(g_console, "to the hostline\n");
    g_consoleInput = {"abc\n"};
    EXPECT_EQ(Swi(6, {in, 0xB000, 10}), 7u) << "a line of 3 characters for 10 asked";
    EXPECT_EQ(agent.core.String(0xB000).substr(0, 3), "abc");
    EXPECT_EQ(Swi(7), static_cast<uint32_t>('x'));
    // A pending stop request interrupts console output: the SWI ends execution.
    agent.st.exec.stopRequest = 1;
    agent.core.regs[0] = 5;
    agent.core.SetWord(kArgs, out);
    agent.core.SetWord(kArgs + 4, 0xA000);
    agent.core.SetWord(kArgs + 8, 11);
    agent.core.regs[1] = kArgs;
    EXPECT_EQ(ICEOS_HandleSWI(MH_TARN_CORE, os(), kSemihostingSwi, &reason), kSwiExit);
    EXPECT_EQ(reason, 0x20025u);
    agent.st.exec.stopRequest = 0;
}

TEST_F(ExecSemihost, CommandLineHeapAndClock) {
    ICEOS_SetCommandLine(os(), "prog -v");
    EXPECT_EQ(Swi(21, {0xC000, 64}), 0u);
    EXPECT_EQ(agent.core.String(0xC000), "prog -v");
    EXPECT_EQ(agent.core.Word(kArgs + 4), 7u);
    EXPECT_EQ(Swi(21, {0xC000, 7}), 0xFFFFFFFFu) << "no room for the terminator";

    EXPECT_EQ(Swi(22, {0xD000}), 0xD000u);
    EXPECT_EQ(agent.core.Word(0xD000), 0u);
    EXPECT_EQ(agent.core.Word(0xD004), 0x80000u - 16384);
    EXPECT_EQ(agent.core.Word(0xD008), 0x80000u);
    EXPECT_EQ(agent.core.Word(0xD00C), 0x80000u - 16384);
    // With the comms-channel handler below the stack the heap stops short of it.
    agent.st.semihost.semihostingMode = 2;
    agent.st.semihost.dccHandlerAddress = 0x70000;
    EXPECT_EQ(Swi(22, {0xD000}), 0xD000u);
    EXPECT_EQ(agent.core.Word(0xD004), 0x70000u);
    agent.st.semihost.semihostingMode = 1;

    EXPECT_LT(Swi(16), 200u);
    const uint32_t t = Swi(17);
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(time(nullptr)), 2.0);
}

TEST_F(ExecSemihost, TemporaryNamesAreFreshAndFit) {
    EXPECT_EQ(Swi(13, {0xE000, 3, 64}), 0u);
    const std::string first = agent.core.String(0xE000);
    EXPECT_EQ(first.rfind("/tmp/", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(first)) << "created exclusively";
    EXPECT_EQ(Swi(13, {0xE100, 3, 64}), 0u);
    EXPECT_EQ(agent.core.String(0xE100), first) << "the same identifier gives the same name";
    EXPECT_EQ(Swi(13, {0xE200, 4, 64}), 0u);
    const std::string second = agent.core.String(0xE200);
    EXPECT_NE(second, first);
    EXPECT_EQ(Swi(13, {0xE300, 3, static_cast<uint32_t>(first.size())}), 0xFFFFFFFFu);
    std::filesystem::remove(first);
    std::filesystem::remove(second);
}

TEST_F(ExecSemihost, SystemRunsOnlyWhenAllowed) {
    const uint32_t len = PutString(0x8000, "exit 3");
    EXPECT_EQ(Swi(18, {0x8000, len}), 0xFFFFFFFFu);
    EXPECT_EQ(Swi(19), static_cast<uint32_t>(EPERM));
    EXPECT_EQ(Swi(18, {0, len}), 1u);
    EXPECT_EQ(Swi(18, {0x8000, 4096}), 0xFFFFFFFFu);
    setenv("POLYPROBE_SEMIHOSTING_ALLOWSYSTEM", "1", 1);
    EXPECT_EQ(Swi(18, {0x8000, len}), 3u);
}

TEST_F(ExecSemihost, SwiRecognitionAndExits) {
    struct Case {
        uint32_t instruction, r0, r1;
        int result;
        uint32_t reason;
    } cases[] = {
        {0xEF123456u, 17, 0, kSwiServed, 0},
        {0x0F123456u, 17, 0, kSwiServed, 0},  // any condition
        {0xEF123457u, 17, 0, kSwiNotSemihosting, 0},
        {0x0000DFABu, 17, 0, kSwiServed, 0},
        {0x0000DFACu, 17, 0, kSwiNotSemihosting, 0},
        {0xE1A00000u, 17, 0, kSwiNotASwi, 0},
        {0xEF123456u, 24, 0x20026, kSwiExit, 0x20026},
        {0xEF123456u, 300, 0, kSwiExit, 0x20002},
        {0xEF123456u, 800, 0, kSwiExit, 0x20002},
        {0xEF123456u, 600, 0, kSwiServed, 0},
        {0xEF123456u, 0, 0, kSwiServed, 0},
    };
    for (const auto& c : cases) {
        agent.core.regs[0] = c.r0;
        agent.core.regs[1] = c.r1;
        uint32_t reason = 0;
        EXPECT_EQ(ICEOS_HandleSWI(MH_TARN_CORE, os(), c.instruction, &reason), c.result)
            << std::hex << c.instruction << " r0=" << std::dec << c.r0;
        if (c.result == kSwiExit) {
            EXPECT_EQ(reason, c.reason);
        }
    }
    agent.core.regs[0] = 600;
    uint32_t reason = 0;
    ICEOS_HandleSWI(MH_TARN_CORE, os(), kSemihostingSwi, &reason);
    EXPECT_EQ(agent.core.regs[0], 0xFFFFFFFFu);
    agent.core.regs[0] = 48;
    ICEOS_HandleSWI(MH_TARN_CORE, os(), kSemihostingSwi, &reason);
    EXPECT_EQ(agent.core.regs[0], 0xFFFFFFFFu);
    EXPECT_EQ(agent.core.regs[1], 0xFFFFFFFFu);
}

TEST_F(ExecSemihost, EnterSupervisorMode) {
    uint32_t spsr = 0x10;  // the caller was in user mode
    ASSERT_EQ(WriteCoreRegisters(&agent.st, 3, 1u << 18, &spsr), 0);
    uint32_t userSp = 0x7F000;
    ASSERT_EQ(WriteCoreRegisters(&agent.st, 0, 1u << 13, &userSp), 0);
    agent.core.regs[0] = 23;
    uint32_t reason = 0;
    ASSERT_EQ(ICEOS_HandleSWI(MH_TARN_CORE, os(), kSemihostingSwi, &reason), kSwiServed);
    EXPECT_EQ(agent.core.regs[0], 0u);
    uint32_t now[2] = {};
    ASSERT_EQ(ReadCoreRegisters(&agent.st, 3, (1u << 13) | (1u << 18), now), 0);
    EXPECT_EQ(now[0], 0x7F000u);
    EXPECT_EQ(now[1], 0xD3u);
}

// The semihosting reads of target memory, recorded; reads that reach `readable` fail.
struct CountedReads {
    IceosTargetAccess inner{};
    uint32_t readable = 0xFFFFFFFFu;
    std::vector<std::pair<uint32_t, uint32_t>> reads;  // address, count
};
CountedReads* g_counted = nullptr;

int CountedRead(void* ctx, uint32_t address, void* buffer, uint32_t count, int bytes) {
    g_counted->reads.emplace_back(address, count);
    if (address + count > g_counted->readable) return 1;
    return g_counted->inner.readMemory(ctx, address, buffer, count, bytes);
}

// A string the program writes is read a 16-byte block at a time; where such a piece cannot be
// read (the string ends just before memory that cannot be read), 4 bytes at a time.
TEST_F(ExecSemihost, AWrittenStringIsReadInBlocks) {
    CountedReads counted;
    counted.inner = os()->access;
    g_counted = &counted;
    os()->access.readMemory = CountedRead;
    auto writeString = [&](uint32_t address) {
        agent.core.regs[0] = 4;
        agent.core.regs[1] = address;
        uint32_t reason = 0;
        EXPECT_EQ(ICEOS_HandleSWI(MH_TARN_CORE, os(), kSemihostingSwi, &reason), kSwiServed);
    };
    using Reads = std::vector<std::pair<uint32_t, uint32_t>>;
    std::string line(63, 'x');
    line += '\n';
    PutString(0xA000, line);
    writeString(0xA000);
    EXPECT_EQ(g_console, line);
    EXPECT_EQ(counted.reads, (Reads{{0xA000, 16}, {0xA010, 16}, {0xA020, 16}, {0xA030, 16}, {0xA040, 16}}));

    g_console.clear();
    counted.reads.clear();
    counted.readable = 0xB009;
    PutString(0xB001, "abcdef");
    writeString(0xB001);
    EXPECT_EQ(g_console, "abcdef");
    EXPECT_EQ(counted.reads, (Reads{{0xB001, 15}, {0xB001, 4}, {0xB005, 11}, {0xB005, 4}}));
    os()->access = counted.inner;
    g_counted = nullptr;
}

}  // namespace

// ---- comms-channel semihosting: the word protocol, driven as the target's handler would ----

namespace {

class ExecDcc : public ::testing::Test {
protected:
    FakeAgent agent;
    std::map<uint32_t, uint8_t> memory;         // the target memory the handler reaches
    std::vector<std::vector<uint32_t>> frames;  // what the agent asked of the handler

    void SetUp() override { ASSERT_EQ(ICEOS_EnableDCCSemihosting(MH_TARN_CORE, agent.os()), 0); }
    void TearDown() override { ICEOS_DisableDCCSemihosting(MH_TARN_CORE, agent.os()); }

    uint32_t Word(uint32_t a) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | memory[a + i];
        return v;
    }
    bool Next(uint32_t* w) {
        for (int i = 0; i < 20000; ++i) {
            ICEOS_DCCSemihostingPoll(agent.os());  // the execution loop serves console calls
            int more = 0;
            RDI_Word word = 0;
            ICEOS_DCCFromHost(agent.os(), &word, &more);
            if (more) {
                *w = word;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }
    // Sends a request and serves the agent's memory requests until it answers; gives the
    // answer's header and result.
    std::pair<uint32_t, uint32_t> Request(uint32_t r0, uint32_t r1) {
        for (uint32_t w : {dcc::kRequest, r0, r1}) ICEOS_DCCToHost(agent.os(), w);
        for (;;) {
            uint32_t h = 0, a = 0, n = 0, v = 0;
            if (!Next(&h)) return {0, 0};
            if (h == dcc::kReadRequest) {
                Next(&a), Next(&n);
                frames.push_back({h, a, n});
                ICEOS_DCCToHost(agent.os(), dcc::kReadData);
                for (uint32_t i = 0; i < n; ++i) ICEOS_DCCToHost(agent.os(), Word(a + 4 * i));
            } else if (h == dcc::kWriteWords) {
                Next(&a), Next(&n);
                frames.push_back({h, a, n});
                for (uint32_t i = 0; i < n; ++i) {
                    Next(&v);
                    for (int b = 0; b < 4; ++b) memory[a + 4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
                }
            } else if (h == dcc::kWriteByte) {
                Next(&a), Next(&v);
                frames.push_back({h, a, v});
                memory[a] = static_cast<uint8_t>(v);
            } else if (h == dcc::kDone || h == dcc::kDoneOutputLost) {
                Next(&n), Next(&v);
                return {h, v};
            } else {
                return {h, 0};
            }
        }
    }
    void Put(uint32_t a, const std::vector<uint32_t>& words) {
        for (uint32_t w : words)
            for (int b = 0; b < 4; ++b, ++a) memory[a] = static_cast<uint8_t>(w >> (8 * b));
    }
};

TEST_F(ExecDcc, RequestsMoveMemoryThroughTheHandler) {
    // Console output of 3 bytes that start at an address ending in 2: two words are read.
    agent.os()->files[0] = agent.os()->consoleOut;
    Put(0x1000, {0x6F6C0000u /* "..lo" */, 0x00002121u /* "!!" */});
    Put(0x9000, {1, 0x1002, 3, 0});
    auto [header, result] = Request(5, 0x9000);
    EXPECT_EQ(header, dcc::kDone);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(g_console, "lo!");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (std::vector<uint32_t>{dcc::kReadRequest, 0x9000, 4}));  // the argument block
    EXPECT_EQ(frames[1], (std::vector<uint32_t>{dcc::kReadRequest, 0x1000, 2}));

    // A console read of 6 bytes: one word and two single bytes go back.
    frames.clear();
    agent.os()->files[1] = agent.os()->consoleIn;
    g_consoleInput = {"abcdef\n"};
    Put(0x9000, {2, 0x2000, 6, 0});
    std::tie(header, result) = Request(6, 0x9000);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1], (std::vector<uint32_t>{dcc::kWriteWords, 0x2000, 1}));
    EXPECT_EQ(frames[2], (std::vector<uint32_t>{dcc::kWriteByte, 0x2004, 'e'}));
    EXPECT_EQ(frames[3], (std::vector<uint32_t>{dcc::kWriteByte, 0x2005, 'f'}));
    EXPECT_EQ(Word(0x2000), 0x64636261u);
    EXPECT_EQ(ICEOS_DCCRequestsServed(agent.os()), 2u);
}

// A string the program writes goes to the debugger's console in one hand-over, not one a
// character: each hand-over waits for a poll of the execution loop.
TEST_F(ExecDcc, AWrittenStringReachesTheConsoleInOneHandOver) {
    Put(0x1000, {0x6C6C6568u /* "hell" */, 0x0A21216Fu /* "o!!\n" */, 0});
    g_consoleWrites = 0;
    auto [header, result] = Request(4, 0x1000);
    EXPECT_EQ(header, dcc::kDone);
    EXPECT_EQ(g_console, "hello!!\n");
    EXPECT_EQ(g_consoleWrites, 1);
    // A single character is handed over before the request is answered.
    Put(0x1000, {'x'});
    std::tie(header, result) = Request(3, 0x1000);
    EXPECT_EQ(header, dcc::kDone);
    EXPECT_EQ(g_console, "hello!!\nx");
}

// A string goes over the channel as the argument block the request reads at its address, then
// one read for each further 16-byte block it reaches; no read goes past the block that holds its
// terminator (nor past the argument block).
TEST_F(ExecDcc, AWrittenStringCostsOneReadPerBlockItReaches) {
    struct Case {
        uint32_t address;
        uint32_t length;
        std::vector<std::vector<uint32_t>> reads;  // after the argument block
    } cases[] = {
        {0x1000, 64, {{0x1010, 4}, {0x1020, 4}, {0x1030, 4}, {0x1040, 4}}},  // a line
        {0x1000, 0, {}},
        {0x1000, 15, {}},
        {0x1000, 16, {{0x1010, 4}}},
        {0x1006, 9, {}},
        {0x1006, 10, {{0x1010, 4}}},  // the argument block ends at 0x1018, the block at 0x1020
        {0x100F, 30, {{0x1020, 4}}},  // the argument block reached 0x1020
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " at " + std::to_string(c.address));
        memory.clear();
        for (uint32_t i = 0; i < 96; ++i) memory[c.address + i] = i < c.length ? static_cast<uint8_t>('a' + i % 26) : 0;
        for (uint32_t i = c.length + 1; i < 96; ++i) memory[c.address + i] = '#';  // after the terminator
        frames.clear();
        g_console.clear();
        auto [header, result] = Request(4, c.address);
        EXPECT_EQ(header, dcc::kDone);
        EXPECT_EQ(g_console.size(), c.length);
        EXPECT_EQ(g_console.find('#'), std::string::npos);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0],
                  (std::vector<uint32_t>{dcc::kReadRequest, c.address & ~3u, (16 + (c.address & 3) + 3) / 4}));
        std::vector<std::vector<uint32_t>> reads;
        for (size_t i = 1; i < frames.size(); ++i) reads.push_back({frames[i][1], frames[i][2]});
        EXPECT_EQ(reads, c.reads);
        const uint32_t terminatorBlockEnd = ((c.address + c.length) | 15) + 1;
        for (const auto& f : frames)
            EXPECT_LE(f[1] + 4 * f[2], std::max(terminatorBlockEnd, (c.address + 16 + 3) & ~3u));
    }
}

// What a request read is not taken for memory in the next one: the program ran in between.
TEST_F(ExecDcc, EachRequestReadsMemoryAfresh) {
    Put(0x1000, {0x00636261u /* "abc" */});
    EXPECT_EQ(Request(4, 0x1000).first, dcc::kDone);
    Put(0x1000, {0x007A7978u /* "xyz" */});
    EXPECT_EQ(Request(4, 0x1000).first, dcc::kDone);
    EXPECT_EQ(g_console, "abcxyz");
}

TEST_F(ExecDcc, UnexpectedWordsAreDroppedAndWarnedOnce) {
    auto warnings = [] {
        int n = 0;
        for (const auto& m : g_messages) n += m.find("received unexpected data") != std::string::npos;
        return n;
    };
    ICEOS_DCCToHost(agent.os(), 0x12345678u);
    EXPECT_EQ(warnings(), 0) << "the first is silent";
    ICEOS_DCCToHost(agent.os(), dcc::kReadData);  // only a request may open a frame now
    EXPECT_EQ(warnings(), 1);
    ICEOS_DCCToHost(agent.os(), 7);
    EXPECT_EQ(warnings(), 1);
    // The protocol goes on: a request after the noise is served.
    auto [header, result] = Request(17, 0);
    EXPECT_EQ(header, dcc::kDone);
    EXPECT_NEAR(static_cast<double>(result), static_cast<double>(time(nullptr)), 2.0);
}

TEST_F(ExecDcc, HandlerImagesKeepTheirLayout) {
    for (bool big : {false, true})
        for (bool tarn6 : {false, true}) {
            uint32_t n = 0;
            const uint32_t* image = DCC_HandlerImage(big, tarn6, &n);
            ASSERT_GT(n, 3u);
            EXPECT_EQ(image[0], 0xEAFFFFFEu) << "word 0 branches to itself";
            EXPECT_EQ(image[1], 0x123456u);
            EXPECT_EQ(image[2], 0xDF00DF00u);
            EXPECT_EQ(image[3], 0xE92D40FCu) << "the entry saves the registers it uses";
        }
}

}  // namespace
