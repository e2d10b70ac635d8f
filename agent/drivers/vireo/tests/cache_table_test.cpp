// The Vireo cache table against a recording core: the registers it saves at debug-state entry
// and answers the debugger's reads from, the checks before every access, the cache operations
// and the data-cache clean it runs through the handler.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/cp15_registry.h"
#include "agent/drivers/cp15_table.h"
#include "agent/drivers/handler_code.h"
#include "agent/tapclient/dad_status.h"

namespace {

// The core's coprocessor 15 as the table reaches it through the driver: registers by (CRn,
// selector A, selector B), every access recorded.
struct Access {
    bool write;
    uint32_t reg, selection;
    uint8_t a, b, origin;
    uint32_t value;
};
struct Core {
    std::map<std::tuple<uint32_t, uint8_t, uint8_t>, uint32_t> regs;
    std::vector<Access> log;
    uint32_t running = 0;
    // The handler's code runs: what was loaded, and r0/r1 of each run.
    std::vector<std::vector<uint32_t>> loaded;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    int executeStatus = 0;
    std::vector<std::string> messages;

    uint32_t& Reg(uint32_t reg, uint8_t a = 0, uint8_t b = 0) { return regs[{reg, a, b}]; }
    std::vector<Access> Writes() const {
        std::vector<Access> w;
        for (const Access& x : log)
            if (x.write) w.push_back(x);
        return w;
    }
};
Core* g_core = nullptr;

DriverStatus ReadCP(DADDriverHandle, uint32_t cp, uint32_t reg, uint32_t sel, uint8_t a, uint8_t b, uint8_t origin,
                    uint32_t* value) {
    EXPECT_EQ(cp, 15u);
    *value = g_core->Reg(reg, a, b);
    g_core->log.push_back({false, reg, sel, a, b, origin, *value});
    return DriverStatus::kOk;
}
DriverStatus WriteCP(DADDriverHandle, uint32_t cp, uint32_t reg, uint32_t sel, uint8_t a, uint8_t b, uint8_t origin,
                     const uint32_t* value) {
    EXPECT_EQ(cp, 15u);
    g_core->Reg(reg, a, b) = *value;
    g_core->log.push_back({true, reg, sel, a, b, origin, *value});
    return DriverStatus::kOk;
}
DriverStatus Running(DADDriverHandle, uint32_t* running) {
    *running = g_core->running;
    return DriverStatus::kOk;
}
int Load(DADDriverHandle, uint32_t n, const uint32_t* instructions, uint32_t addReturn) {
    EXPECT_EQ(addReturn, 1u);
    g_core->loaded.emplace_back(instructions, instructions + n);
    return 0;
}
int Execute(DADDriverHandle, uint32_t k, const uint32_t* in, uint32_t* out) {
    if (g_core->executeStatus) return g_core->executeStatus;
    const uint32_t r0 = k > 0 ? in[0] : 0, r1 = k > 1 ? in[1] : 0;
    g_core->runs.emplace_back(r0, r1);
    if (k == 2) {  // the allocation loop: r1 lines of 32 bytes from r0
        out[0] = r0 + 32 * r1;
        out[1] = 0;
    }
    return 0;
}
int Ask(const RDI_HostIF*, const char* text, const char*, int) {
    g_core->messages.emplace_back(text);
    return 0;
}
uint8_t g_order = 255;
uint8_t Order() { return g_order; }
uint32_t g_cleanData = 0;
uint32_t CleanData() { return g_cleanData; }

class VireoCacheTable : public ::testing::Test {
protected:
    void SetUp() override {
        g_core = &core;
        g_order = 255;
        genop.ReadCPRegister = ReadCP;
        genop.WriteCPRegister = WriteCP;
        genop.IsProcessorRunning = Running;
        services.agent.askUser = Ask;
        services.agent.targetByteOrder = Order;
        common.services = &services;
        runner = HandlerCodeRunner{DADDriverHandle{&common}, Load, Execute};
        table = DAD_Cp15TableFor('S', 0);
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(table->Finalise(ctx), DriverStatus::kOk);
        }
        g_core = nullptr;
    }
    int Open(const HandlerCodeRunner* r) {
        return StatusCode(table->Initialise(&ctx, const_cast<HandlerCodeRunner*>(r), nullptr, nullptr,
                                            DADDriverHandle{&common}, &genop, 0, nullptr, nullptr, 0, nullptr));
    }
    uint32_t Read(uint32_t reg, uint32_t sel, uint8_t a, uint8_t b, uint8_t origin, int expect = 0) {
        uint32_t v = 0xDEAD;
        EXPECT_EQ(table->ReadRegister(ctx, reg, sel, &v, a, b, origin), AsDriverStatus(expect));
        return v;
    }

    Core core;
    DADGenOp genop{};
    DriverServices services{};
    DADCommonState common{};
    HandlerCodeRunner runner;
    const cp15FunctionTable* table = nullptr;
    void* ctx = nullptr;
};

TEST_F(VireoCacheTable, OpensOnlyWithAWayToRunCodeAndKnowsTheCaches) {
    EXPECT_EQ(Open(nullptr), StatusCode(DriverStatus::kUnsupported));
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(Open(&runner), 0);
    const std::pair<uint32_t, uint32_t> valid[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}, {16, 0}, {17, 0}};
    for (auto [sel, flag] : valid) EXPECT_EQ(table->IsCacheTypeValid(ctx, sel), flag) << sel;
    EXPECT_EQ(table->MemoryControllerType(ctx), cp15mc::kMmu2);
    EXPECT_EQ(table->PatchUpCacheAfterDataAbort(ctx), DriverStatus::kOk) << "a data abort reports no details";
}

// At entry the data side's fault status and address and the process ID are saved; the
// debugger's reads answer the copies while the agent's own reach the core; a debugger write goes
// to the core and refreshes the copy; the restart writes the fault registers back.
TEST_F(VireoCacheTable, SavedRegistersAnswerTheDebugger) {
    ASSERT_EQ(Open(&runner), 0);
    core.Reg(5, 0, 5) = 0x35;
    core.Reg(6, 0, 6) = 0x9000;
    core.Reg(13, 0, 13) = 0x06000000;
    ASSERT_EQ(table->PreserveCacheOnDebugStateEntry(ctx), DriverStatus::kOk);
    EXPECT_TRUE(core.runs.empty()) << "the data cache is off: no clean";
    // The agent's work in debug state changes them on the core.
    core.Reg(5, 0, 5) = 0x1;
    core.Reg(6, 0, 6) = 0x2;
    core.Reg(13, 0, 13) = 0x3;
    EXPECT_EQ(Read(5, 0, 0, 5, cp15origin::kDebugger), 0x35u);
    EXPECT_EQ(Read(5, 1, 0x20, 5, cp15origin::kDebugger), 0x35u) << "no instruction side: the data side's copy";
    EXPECT_EQ(Read(6, 0, 0, 6, cp15origin::kDebugger), 0x9000u);
    EXPECT_EQ(Read(13, 0, 0, 13, cp15origin::kDebugger), 0x06000000u);
    EXPECT_EQ(Read(5, 0, 0, 5, cp15origin::kAgent), 0x1u);
    EXPECT_EQ(Read(1, 0, 0, 1, cp15origin::kDebugger), 0u) << "the control register is not copied";

    EXPECT_EQ(table->WriteRegister(ctx, 6, 0, 0x7000, 0, 6, cp15origin::kDebugger), DriverStatus::kOk);
    EXPECT_EQ(core.Reg(6, 0, 6), 0x7000u);
    EXPECT_EQ(Read(6, 0, 0, 6, cp15origin::kDebugger), 0x7000u);

    core.log.clear();
    ASSERT_EQ(table->RestoreCacheBeforeLeavingDebugState(ctx), DriverStatus::kOk);
    const std::vector<Access> w = core.Writes();
    ASSERT_EQ(w.size(), 2u) << "the process ID is never written back";
    EXPECT_EQ(w[0].reg, 5u);
    EXPECT_EQ(w[0].value, 0x35u);
    EXPECT_EQ(w[1].reg, 6u);
    EXPECT_EQ(w[1].value, 0x7000u);
}

TEST_F(VireoCacheTable, AccessesAreCheckedAndTestAndCleanIsARead) {
    ASSERT_EQ(Open(&runner), 0);
    core.running = 1;
    Read(1, 0, 0, 1, cp15origin::kAgent, StatusCode(DriverStatus::kNotInDebugState));
    EXPECT_EQ(table->WriteRegister(ctx, 1, 0, 0, 0, 0, cp15origin::kAgent), DriverStatus::kNotInDebugState);
    core.running = 0;
    Read(1, 2, 0, 1, cp15origin::kAgent, StatusCode(DriverStatus::kBadCacheSelection));
    Read(1, 16, 0, 1, cp15origin::kAgent, StatusCode(DriverStatus::kBadCacheSelection));
    EXPECT_TRUE(core.log.empty());
    Read(1, 17, 0, 1, cp15origin::kAgent);  // no particular cache: always let through
    core.log.clear();
    EXPECT_EQ(table->WriteRegister(ctx, 7, 0, 0x1234, 0x6A, 7, cp15origin::kDebugger), DriverStatus::kOk);
    ASSERT_EQ(core.log.size(), 1u);
    EXPECT_FALSE(core.log[0].write);
}

TEST_F(VireoCacheTable, CacheOperations) {
    ASSERT_EQ(Open(&runner), 0);
    core.Reg(1) = 0x1005;  // MMU, data and instruction caches on
    uint8_t state = 0;
    EXPECT_EQ(table->IsCacheEnabled(ctx, &state), DriverStatus::kOk);
    EXPECT_EQ(state, 3);

    core.log.clear();
    ASSERT_EQ(table->DisableCache(ctx, 0), DriverStatus::kOk);
    std::vector<Access> w = core.Writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].reg, 1u);
    EXPECT_EQ(w[0].value, 0x1001u);
    EXPECT_EQ(std::make_tuple(w[1].reg, w[1].a, w[1].b), std::make_tuple(7u, uint8_t{0x8A}, uint8_t{7}))
        << "the write buffer drained: CRn 7, CRm 10, opcode 2 = 4";
    core.log.clear();
    ASSERT_EQ(table->DisableCache(ctx, 0), DriverStatus::kOk);
    EXPECT_TRUE(core.Writes().empty()) << "already off";
    ASSERT_EQ(table->EnableCache(ctx, 1), DriverStatus::kOk) << "already on";
    EXPECT_TRUE(core.Writes().empty());
    EXPECT_EQ(table->EnableCache(ctx, 16), DriverStatus::kBadCacheSelection);

    const struct {
        uint32_t sel, address, length;
        int expect;
        uint8_t a;
    } lines[] = {{0, 0x8004, 4, 0, 0x26},
                 {1, 0x8001, 2, 0, 0x25},
                 {1, 0x8002, 4, StatusCode(DriverStatus::kUnsupported), 0},
                 {16, 0x8000, 4, StatusCode(DriverStatus::kBadCacheSelection), 0}};
    for (const auto& l : lines) {
        core.log.clear();
        EXPECT_EQ(table->FlushCacheAddress(ctx, l.sel, l.address, l.length), AsDriverStatus(l.expect)) << l.address;
        if (l.expect) continue;
        ASSERT_EQ(core.Writes().size(), 1u);
        EXPECT_EQ(core.Writes()[0].a, l.a);
        EXPECT_EQ(core.Writes()[0].value, l.address & ~3u);
    }
}

// With the data cache on, the entry cleans it through the handler: 1024 lines of 32 bytes from
// 0xE0000000 in eight runs, then the invalidate and drain. A clean that fails warns once and the
// entry goes on.
TEST_F(VireoCacheTable, EntryCleansTheDataCacheThroughTheHandler) {
    ASSERT_EQ(Open(&runner), 0);
    core.Reg(1) = 0x5;
    ASSERT_EQ(table->PreserveCacheOnDebugStateEntry(ctx), DriverStatus::kOk);
    ASSERT_EQ(core.loaded.size(), 2u);
    EXPECT_EQ(core.loaded[0], (std::vector<uint32_t>{0xEE070FB2u, 0xE2800020u, 0xE2511001u, 0x1AFFFFFBu}));
    EXPECT_EQ(core.loaded[1], (std::vector<uint32_t>{0xEE07BF16u, 0xEE07BF9Au}));
    ASSERT_EQ(core.runs.size(), 9u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(core.runs[i].first, 0xE0000000u + i * 128 * 32) << i;
        EXPECT_EQ(core.runs[i].second, 128u) << i;
    }
    EXPECT_EQ(table->CleanDataCache(ctx, 1), DriverStatus::kUnsupported);
    EXPECT_EQ(table->CleanDataCache(ctx, 16), DriverStatus::kBadCacheSelection);

    // The configured clean-data address, through the agent's service.
    services.agent.cacheCleanDataAddress = CleanData;
    g_cleanData = 0x40000000;
    core.runs.clear();
    ASSERT_EQ(table->CleanDataCache(ctx, 17), DriverStatus::kOk);
    ASSERT_EQ(core.runs.size(), 9u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(core.runs[i].first, 0x40000000u + i * 128 * 32) << i;

    core.executeStatus = StatusCode(DriverStatus::kCacheOperationFailed);
    EXPECT_EQ(table->PreserveCacheOnDebugStateEntry(ctx), DriverStatus::kOk);
    EXPECT_EQ(table->PreserveCacheOnDebugStateEntry(ctx), DriverStatus::kOk);
    ASSERT_EQ(core.messages.size(), 1u);
    EXPECT_NE(core.messages[0].find("Unable to clean the cache"), std::string::npos);
    core.executeStatus = StatusCode(DriverStatus::kHandlerNoAnswer);
    EXPECT_EQ(table->PreserveCacheOnDebugStateEntry(ctx), DriverStatus::kHandlerNoAnswer);
}

// A big-endian target whose core runs little-endian has the bit turned over for each write.
TEST_F(VireoCacheTable, WritesTurnTheByteOrderBitForTheirDuration) {
    g_order = 0;  // big-endian configured
    ASSERT_EQ(Open(&runner), 0);
    ASSERT_EQ(table->PreserveCacheOnDebugStateEntry(ctx), DriverStatus::kOk);  // the core: little-endian
    EXPECT_EQ(table->InformAboutNextAction(ctx, 0, nullptr, 0x8000, 4, 3, 0), DriverStatus::kOk);
    EXPECT_EQ(core.Reg(1) & 0x80, 0u) << "reads leave it";
    EXPECT_EQ(table->InformAboutNextAction(ctx, 1, nullptr, 0x8000, 4, 3, 0), DriverStatus::kOk);
    EXPECT_EQ(core.Reg(1) & 0x80, 0x80u);
    EXPECT_EQ(table->InformAboutLastAction(ctx, 1, nullptr, 0x8000, 4, 3, 0), DriverStatus::kOk);
    EXPECT_EQ(core.Reg(1) & 0x80, 0u);
}

}  // namespace
