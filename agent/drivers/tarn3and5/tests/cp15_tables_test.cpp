// The Tarn3 and Tarn318r4 cache tables behind a Tarn3 driver opened against the recording fake:
// what they scan on chain 15, the macro they keep on the server, and the write byte-order
// correction they share.
#include <cstdio>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/cp15_registry.h"
#include "agent/drivers/cp15_table.h"
#include "agent/drivers/tarn3and5/tests/fixture.h"

namespace drvtest {
namespace {

const char* g_name = "TestTarn3";
uint8_t g_byteOrder = 255;

int Named(char* n, size_t size, char* type) {
    std::snprintf(n, size, "%s", g_name);
    *type = '7';
    return 0;
}
uint8_t ByteOrder() { return g_byteOrder; }

uint32_t Bits32(const ScanData40& d) { return d.low; }
uint64_t Bits40(const ScanData40& d) { return uint64_t{d.low} | (uint64_t{d.high} << 32); }

class Cp15TablesTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        svc.getConfiguredDriver = Named;
        svc.targetByteOrder = ByteOrder;
        SetTestAgentServices(&svc);
    }
    void TearDown() override {
        DriverTest::TearDown();
        SetTestAgentServices(nullptr);
        g_name = "TestTarn3";
        g_byteOrder = 255;
    }
    int OpenAs(const char* name, uint32_t idcode) {
        g_name = name;
        int r = Open(5, idcode);
        if (!r) Stopped();
        return r;
    }
    const cp15FunctionTable* T() { return S()->common.cp15; }
    void* X() { return S()->common.cp15Context; }
    // The chain-15 words scanned (33-bit Tarn3 words or 37-bit Tarn318r4 words).
    std::vector<const Rec*> ChainScans(uint8_t len) {
        std::vector<const Rec*> out;
        for (const Rec& r : fake.calls) {
            const bool scan = r.proc == pp::tapop::kProcTarnAccessDR_W || r.proc == pp::tapop::kProcTarnAccessDR_RW;
            if (scan && r.len == len) out.push_back(&r);
        }
        return out;
    }
    // Register-1 writes among the Tarn3 scans (the write instruction of CRn 1).
    int Register1Writes() {
        int n = 0;
        for (const Rec* r : ChainScans(33))
            if (r->tdi.low == Cp15WriteInstruction(1, 0, 1) && (r->tdi.high & 1)) ++n;
        return n;
    }
    void ReadValueIs(uint32_t v) {
        MacroReply rep;
        rep.useResult = true;
        rep.result = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), 0, 0, 0, 0};
        fake.macroDefault[tapmacro::kCp15Tarn3] = rep;
    }

    DriverAgentServices svc{};
};

TEST_F(Cp15TablesTest, Tarn3ReadDefinesMacro67OncePerConnection) {
    ASSERT_EQ(OpenAs("TestTarn3", 0x3A5E0F1F), 0);
    ASSERT_EQ(T(), &cp15_Tarn3FunctionTable);
    ReadValueIs(0x54125200);
    fake.Clear();
    uint32_t v = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 0, cp15sel::kUnified, 0, 0, 1, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0x54125200u);
    auto steps = fake.Steps(tapmacro::kCp15Tarn3);
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps[0]->desc, "TarnTAP_AccessDR_W:2345678");
    for (int i : {1, 2, 3, 5, 6}) EXPECT_EQ(steps[i]->desc, "TarnTAP_AccessDR_W:12345678") << i;
    EXPECT_EQ(steps[4]->desc, "TarnTAP_AccessDR_RW:123456789A");
    // Step 3 is the filler with flag 0, step 4 the filler with two clocks (the last fixed byte).
    EXPECT_EQ(steps[2]->bytes[4], 0);
    EXPECT_EQ(steps[3]->bytes.back(), 2);
    EXPECT_EQ(fake.OfProc(pp::tapop::kProcDeleteMacro).size(), 1u);
    auto runs = fake.Runs(tapmacro::kCp15Tarn3);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(tarn35::LE32(runs[0]->bytes.data()), 0xEE100F10u);  // MRC of CRn 0
    EXPECT_EQ(runs[0]->room, 8u);

    fake.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 5, cp15sel::kUnified, 0, 5, 1, &v), DriverStatus::kOk);
    EXPECT_TRUE(fake.Steps(tapmacro::kCp15Tarn3).empty());
    ASSERT_EQ(fake.Runs(tapmacro::kCp15Tarn3).size(), 1u);
    EXPECT_EQ(tarn35::LE32(fake.Runs(tapmacro::kCp15Tarn3)[0]->bytes.data()), 0xEE150F10u);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 1, cp15sel::kData, 0, 1, 1, &v),
              DriverStatus::kBadCacheSelection);
}

// The debugger's cache bit waits for the restart: the core gets the control register without
// it in debug state, the debugger reads it back set, and the restart turns the cache on. The cache
// was off: it is invalidated before the write, so it goes on empty.
TEST_F(Cp15TablesTest, Tarn3DebuggerCacheBitIsAppliedAtRestart) {
    ASSERT_EQ(OpenAs("TestTarn3", 0x3A5E0F1F), 0);
    ReadValueIs(0x00000079);
    fake.Clear();
    uint32_t v = 0x7D;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 1, cp15sel::kUnified, 0, 1, 1, &v), DriverStatus::kOk);
    auto scans = ChainScans(33);
    ASSERT_EQ(scans.size(), 14u);
    const uint32_t nop = img.desc.Nop();
    const struct {
        uint32_t word;
        uint8_t flag, clocks;
    } expected[] = {{0xEE070F17, 1, 1}, {nop, 1, 1}, {nop, 0, 1}, {0, 0, 2},    {nop, 1, 1}, {nop, 1, 1}, {nop, 1, 1},
                    {0xEE010F10, 1, 1}, {nop, 1, 1}, {nop, 0, 1}, {0x79, 0, 2}, {nop, 1, 1}, {nop, 1, 1}, {nop, 1, 1}};
    for (size_t i = 0; i < scans.size(); ++i) {
        EXPECT_EQ(Bits32(scans[i]->tdi), expected[i].word) << i;
        EXPECT_EQ(scans[i]->tdi.high, expected[i].flag) << i;
        EXPECT_EQ(scans[i]->nclks, expected[i].clocks) << i;
        EXPECT_EQ(scans[i]->rev, 1) << i;
    }
    // Written again with the cache bit, the register is not invalidated again: the cache counts as on.
    fake.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 1, cp15sel::kUnified, 0, 1, 1, &v), DriverStatus::kOk);
    EXPECT_EQ(ChainScans(33).size(), 7u);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 1, cp15sel::kUnified, 0, 1, 1, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0x7Du);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 1, cp15sel::kUnified, 0, 1, 0, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0x79u);  // the agent's own read sees the core

    if (img.desc.Cp15CacheSelection() == 16) {
        fake.Clear();
        ASSERT_EQ(T()->RestoreCacheBeforeLeavingDebugState(X()), DriverStatus::kOk);
        EXPECT_EQ(Register1Writes(), 1);
    }
}

TEST_F(Cp15TablesTest, Tarn3CacheOperations) {
    ASSERT_EQ(OpenAs("TestTarn3", 0x3A5E0F1F), 0);
    const cp15FunctionTable* t = T();
    EXPECT_EQ(t->FlushCacheAddress(X(), cp15sel::kUnified, 0, 4), DriverStatus::kUnsupported);
    EXPECT_EQ(t->CleanDataCache(X(), cp15sel::kUnified), DriverStatus::kUnsupported);
    EXPECT_EQ(t->EnableCache(X(), cp15sel::kData), DriverStatus::kBadCacheSelection);
    EXPECT_EQ(t->IsCacheTypeValid(X(), cp15sel::kUnified), 1u);
    EXPECT_EQ(t->IsCacheTypeValid(X(), cp15sel::kData), 0u);
    EXPECT_EQ(t->MemoryControllerType(X()), cp15mc::kNotKnownYet);
    // An enable on a core whose cache is on already writes nothing.
    ReadValueIs(0x7D);
    fake.Clear();
    EXPECT_EQ(t->EnableCache(X(), cp15sel::kUnified), DriverStatus::kOk);
    EXPECT_EQ(Register1Writes(), 0);
    EXPECT_EQ(t->DisableCache(X(), cp15sel::kUnified), DriverStatus::kOk);
    EXPECT_EQ(Register1Writes(), 1);
    // Flush: CRn 7 written with selector A 7.
    fake.Clear();
    EXPECT_EQ(t->FlushCache(X(), cp15sel::kUnified), DriverStatus::kOk);
    ASSERT_FALSE(ChainScans(33).empty());
    EXPECT_EQ(Bits32(ChainScans(33)[0]->tdi), 0xEE070F17u);
    // The ID register read at entry gives the memory controller (bits 8-11).
    const struct {
        uint32_t id;
        uint32_t code;
    } ids[] = {{0x100, 1}, {0x200, 2}, {0x400, 3}, {0x300, 255}};
    for (const auto& c : ids) {
        void* ctx = nullptr;
        ASSERT_EQ(t->Initialise(&ctx, nullptr, S()->common.scrman, nullptr, h, &Tarn3and5_DADGenOp, 3,
                                S()->common.scselect, &img.desc, 0, nullptr),
                  DriverStatus::kOk);
        ReadValueIs(c.id);
        ASSERT_EQ(t->PreserveCacheOnDebugStateEntry(ctx), DriverStatus::kOk);
        EXPECT_EQ(t->MemoryControllerType(ctx), c.code) << std::hex << c.id;
        t->Finalise(ctx);
    }
}

// Control register 1 around a one-word write: turned over before and back after when the
// configured byte order and the core's differ, untouched when they agree or either is unknown.
TEST_F(Cp15TablesTest, WriteByteOrderCorrection) {
    const struct {
        uint8_t configured;  // 0 big, 1 little, 255 not configured
        uint32_t register1;  // what the core reports at entry
        bool entry;          // the core's byte order was read at a debug-state entry
        int writes;
    } cases[] = {
        {1, 0x00, true, 0},     // little, little
        {1, 0x80, true, 2},     // little configured, big core
        {0, 0x00, true, 2},     // big configured, little core
        {0, 0x80, true, 0},     // big, big
        {255, 0x80, true, 0},   // none configured
        {255, 0x00, false, 0},  // none configured and the core never read
        {0, 0x00, false, 0},    // the core starts with the configured order until it is read
    };
    for (const auto& c : cases) {
        g_byteOrder = c.configured;
        ASSERT_EQ(OpenAs("TestTarn3", 0x3A5E0F1F), 0);
        ReadValueIs(c.register1);
        if (c.entry) {
            ASSERT_EQ(T()->PreserveCacheOnDebugStateEntry(X()), DriverStatus::kOk);
        }
        fake.Clear();
        const uint32_t word = 0x12345678;
        ASSERT_EQ(T()->InformAboutNextAction(X(), 1, &word, 0x8000, 4, 3, 0), DriverStatus::kOk);
        ASSERT_EQ(T()->InformAboutLastAction(X(), 1, &word, 0x8000, 4, 3, 0), DriverStatus::kOk);
        EXPECT_EQ(Register1Writes(), c.writes) << int(c.configured) << " " << c.register1;
        fake.Clear();
        ASSERT_EQ(T()->InformAboutNextAction(X(), 0, nullptr, 0x8000, 4, 3, 0), DriverStatus::kOk);
        EXPECT_EQ(Register1Writes(), 0);  // reads are never switched
        Tarn3and5_DADGenOp.Finalise(h);
        h.state = nullptr;
    }
}

// A server that answers busy for ever: the access gives up with the busy error after its bound.
TEST_F(Cp15TablesTest, EndlessBusyEndsWithAnError) {
    ASSERT_EQ(OpenAs("TestTarn3", 0x3A5E0F1F), 0);
    MacroReply busy;
    busy.err = pp::tapop::kErrBusy;
    fake.macroDefault[tapmacro::kCp15Tarn3] = busy;
    uint32_t v = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 1, cp15sel::kUnified, 0, 1, 1, &v),
              DriverStatusFromTapOp(pp::tapop::kErrBusy));
    EXPECT_EQ(DAD_LastError(h), DriverStatusFromTapOp(pp::tapop::kErrBusy));
}

TEST_F(Cp15TablesTest, Tarn318r4RegisterMap) {
    ASSERT_EQ(OpenAs("Tarn318", 0x4A5E0F1F), 0);
    ASSERT_EQ(T(), &cp15_Tarn318r4FunctionTable);
    const struct {
        uint32_t reg;
        uint8_t a;
        bool write;
        int status;
        uint32_t index;
    } cases[] = {
        {0, 0, false, 0, 0},    {0, 0, true, 27, 0},  {1, 0, true, 0, 1},   {5, 0, false, 0, 4},
        {6, 0, true, 0, 5},     {7, 0, false, 27, 0}, {7, 0, true, 0, 8},   {8, 0, true, 0, 9},
        {8, 0x20, true, 0, 10}, {8, 0, false, 27, 0}, {13, 0, false, 0, 6}, {13, 0x20, true, 0, 7},
        {4, 0, false, 27, 0},   {15, 0, true, 27, 0},
    };
    for (const auto& c : cases) {
        fake.Clear();
        fake.tdoQueue = {ScanData40{0xCAFE0000u | c.reg, 0x5}};
        uint32_t v = 0xA5A50000 | c.reg;
        int r = StatusCode(c.write ? Tarn3and5_DADGenOp.WriteCPRegister(h, 15, c.reg, 16, c.a, c.reg, 1, &v)
                                   : Tarn3and5_DADGenOp.ReadCPRegister(h, 15, c.reg, 16, c.a, c.reg, 1, &v));
        EXPECT_EQ(r, c.status) << c.reg << (c.write ? " write" : " read");
        auto scans = ChainScans(37);
        if (c.status) {
            EXPECT_TRUE(scans.empty()) << c.reg;
            continue;
        }
        ASSERT_EQ(scans.size(), c.write ? 1u : 2u) << c.reg;
        const uint64_t w = Bits40(scans[0]->tdi);
        EXPECT_EQ((w >> 32) & 0xF, c.index) << c.reg;
        EXPECT_EQ((w >> 36) & 1, c.write ? 1u : 0u) << c.reg;
        EXPECT_EQ(scans[0]->rev, 0);
        if (c.write) {
            EXPECT_EQ(static_cast<uint32_t>(w), 0xA5A50000u | c.reg);
        } else {
            EXPECT_EQ(Bits40(scans[1]->tdi), 0u);
            EXPECT_EQ(v, 0xCAFE0000u | c.reg);
        }
    }
    EXPECT_EQ(T()->MemoryControllerType(X()), cp15mc::kMmu2);
    EXPECT_EQ(T()->FlushCacheAddress(X(), 16, 0, 4), DriverStatus::kUnsupported);
    EXPECT_EQ(T()->CleanDataCache(X(), 16), DriverStatus::kUnsupported);
    // Outside debug state nothing is scanned.
    F()->inDebugState = 0;
    fake.Clear();
    uint32_t v = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 1, 16, 0, 1, 1, &v), DriverStatus::kNotInDebugState);
    EXPECT_TRUE(ChainScans(37).empty());
}

}  // namespace
}  // namespace drvtest
