// The Tarn513 and Tarn517 cache tables against the server's engine and a virtual Tarn5 core with
// separate write-back data and instruction caches, in one process: the Tarn513 revision 0 (the
// early core) and the Tarn514 (a late core) of the Tarn513 table, and the Tarn517. The
// debugger's register and memory accesses must be what the core sees when it runs again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/tarn3and5/tests/cache_board_fixture.h"

namespace {

using cachetest::g_byteOrder;
using cachetest::kBranchSelf;

struct CoreCase {
    const char* name;
    const char* board;
    const coreprofiles::CoreProfile& (*profile)();
    const cp15FunctionTable* table;
    uint32_t id;
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.name; }

const std::string kTarn513Board = cachetest::Board("Tarn513", 0x05130F2F, "kind=tarn5 cp15=tarn513 cp15_id=0x41059130");

const std::string kTarn514Board = cachetest::Board("Tarn514", 0x15140F2F, "kind=tarn5 cp15=tarn513 cp15_id=0x41159140");

const std::string kTarn517Board =
    cachetest::Board("Tarn517", 0x15170F2F, "kind=tarn5 cp15=tarn517 cp15_id=0x41159170 cp15_delay=2");

constexpr uint32_t kCacheType = 0x00112112;  // 8 KB, 4 ways, 32-byte lines on both sides
constexpr uint32_t kCachesOn = 0x1005;       // MMU, data cache, instruction cache

class Tarn5CacheEndToEnd : public cachetest::CacheBoardTest, public ::testing::WithParamInterface<CoreCase> {
protected:
    void SetUp() override { Start(GetParam().board); }
    void Start(const std::string& boardText) { StartBoard(boardText, GetParam().profile(), '9', &transport); }
    int Write(uint32_t address, const std::vector<uint32_t>& words) { return WriteWords(address, words); }

    testsupport::InProcessTransport transport;
};

TEST_P(Tarn5CacheEndToEnd, TableComesFromTheDriverFileFlags) {
    OpenAndStop();
    ASSERT_EQ(h.state->cp15, GetParam().table);
    uint32_t id = 0, type = 0, controller = 0, valid = 1;
    ASSERT_EQ(ReadCp15(0, &id), 0);
    EXPECT_EQ(id, GetParam().id);
    ASSERT_EQ(ReadCp15(0, &type, cp15sel::kInstruction), 0);
    EXPECT_EQ(type, kCacheType);
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &controller), 0);
    EXPECT_EQ(controller, cp15mc::kMmu2);
    ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, cp15sel::kUnified, &valid), 0);
    EXPECT_EQ(valid, 0u);
    ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, cp15sel::kInstruction, &valid), 0);
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(ReadCp15(1, &type, cp15sel::kUnified), dadstatus::kBadCacheSelection);
}

// Registers reached physically (process id) and by interpreted transfers (table base, fault
// address) hold the debugger's values when the core runs again.
TEST_P(Tarn5CacheEndToEnd, DebuggerRegisterValuesReachTheRunningCore) {
    OpenAndStop();
    ASSERT_EQ(WriteCp15(13, 0x00C0FFEE), 0);
    ASSERT_EQ(WriteCp15(2, 0x00004000), 0);
    ASSERT_EQ(WriteCp15(6, 0x00001234), 0);
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(13, &v), 0);
    EXPECT_EQ(v, 0x00C0FFEEu);
    ASSERT_EQ(ReadCp15(2, &v), 0);
    EXPECT_EQ(v, 0x00004000u);
    ASSERT_EQ(ReadCp15(6, &v), 0);
    EXPECT_EQ(v, 0x00001234u);
    // MRC p15, 0, r1, c13; MRC p15, 0, r2, c2; MRC p15, 0, r6, c6.
    Run({0xEE1D1F10, 0xEE122F10, 0xEE166F10, kBranchSelf});
    EXPECT_EQ(Reg(1), 0x00C0FFEEu);
    EXPECT_EQ(Reg(2), 0x00004000u);
    EXPECT_EQ(Reg(6), 0x00001234u);
}

// A debug read of an aborting region leaves the core's fault registers overwritten: the debugger
// learns the abort, its next accesses work, and the program still finds its own fault address.
TEST_P(Tarn5CacheEndToEnd, DataAbortIsPatchedUpAndTheFaultRegistersRestored) {
    OpenAndStop();
    // MOV r0, #0x5500; MCR p15, 0, r0, c6, c0, 0.
    Run({0xE3A00C55, 0xEE060F10, kBranchSelf});
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged),
              dadstatus::kDataAbortWithDetails);
    uint32_t out = 0xA5A5A5A5, in = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x1000, &out, 1, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &in, 1, kAccessModeUnchanged), 0);
    EXPECT_EQ(in, out);
    uint32_t far = 0;
    ASSERT_EQ(ReadCp15(6, &far), 0);
    EXPECT_EQ(far, 0x5500u);
    // MRC p15, 0, r6, c6, c0, 0.
    Run({0xEE166F10, kBranchSelf});
    EXPECT_EQ(Reg(6), 0x5500u);
}

// With both caches on, the core has its code in instruction-cache lines and its data in a
// data-cache line; what the debugger writes over them is what it runs and loads next.
TEST_P(Tarn5CacheEndToEnd, PatchedCodeAndDataReachTheCachedCore) {
    OpenAndStop();
    ASSERT_EQ(Write(0x9000, {0x11111111}), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 3, 0x9000), 0);
    // MOV r0, #0x1000; ORR r0, r0, #5; MCR p15, 0, r0, c1 (caches on); MOV r4, #1; LDR r5, [r3]; B .
    Run({0xE3A00A01, 0xE3800005, 0xEE010F10, 0xE3A04001, 0xE5935000, kBranchSelf});
    ASSERT_EQ(Reg(4), 1u);
    ASSERT_EQ(Reg(5), 0x11111111u);
    uint32_t control = 0;
    ASSERT_EQ(ReadCp15(1, &control), 0);
    EXPECT_EQ(control, kCachesOn);
    ASSERT_EQ(Write(0x800C, {0xE3A04002}), 0);  // MOV r4, #2
    ASSERT_EQ(Write(0x9000, {0x22222222}), 0);
    uint32_t back = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x9000, &back, 1, kAccessModeUnchanged), 0);
    EXPECT_EQ(back, 0x22222222u);
    RunAgain();
    EXPECT_EQ(Reg(4), 2u);
    EXPECT_EQ(Reg(5), 0x22222222u);
    ASSERT_EQ(ReadCp15(1, &control), 0);
    EXPECT_EQ(control, kCachesOn);
}

// With the configured byte order different from the core's, control register bit 7 is turned
// over for each write and back after it, also for a write large enough to run the range clean
// (whose own download must not turn it back early).
TEST_P(Tarn5CacheEndToEnd, WritesRunInTheConfiguredByteOrder) {
    g_byteOrder = 0;  // big-endian configured; the core is little-endian
    OpenAndStop();
    Run({0xE3A00A01, 0xE3800005, 0xEE010F10, kBranchSelf});
    std::vector<uint32_t> words(32, 0xE1A00000);
    for (uint32_t bytes : {4u, 128u}) {
        SCOPED_TRACE(bytes);
        ASSERT_EQ(Table().InformAboutNextAction(Context(), 1, words.data(), 0x20000, bytes, 3, 0), 0);
        uint32_t control = 0;
        ASSERT_EQ(Table().ReadRegister(Context(), 1, cp15sel::kInstruction, &control, 0, 1, cp15origin::kAgent), 0);
        EXPECT_EQ(control & 0x80u, 0x80u);
        ASSERT_EQ(Table().InformAboutLastAction(Context(), 1, words.data(), 0x20000, bytes, 3, 0), 0);
        ASSERT_EQ(Table().ReadRegister(Context(), 1, cp15sel::kInstruction, &control, 0, 1, cp15origin::kAgent), 0);
        EXPECT_EQ(control & 0x80u, 0u);
    }
}

std::string CaseName(const ::testing::TestParamInfo<CoreCase>& i) { return i.param.name; }

const CoreCase kTarn513r0{"Tarn513r0", kTarn513Board.c_str(), coreprofiles::Tarn513Profile, &cp15_Tarn513FunctionTable,
                          0x41059130};
const CoreCase kTarn514{"Tarn514", kTarn514Board.c_str(), coreprofiles::Tarn514Profile, &cp15_Tarn513FunctionTable,
                        0x41159140};
const CoreCase kTarn517{"Tarn517", kTarn517Board.c_str(), coreprofiles::Tarn517Profile, &cp15_Tarn517FunctionTable,
                        0x41159170};

INSTANTIATE_TEST_SUITE_P(Cores, Tarn5CacheEndToEnd, ::testing::Values(kTarn513r0, kTarn514, kTarn517), CaseName);

// The Tarn513 table's own refusals: a TLB register cannot be reached, and register 7 with
// operation 3 names no operation of this core.
using Tarn513EndToEnd = Tarn5CacheEndToEnd;
TEST_P(Tarn513EndToEnd, RefusedRegisters) {
    OpenAndStop();
    uint32_t v = 0;
    EXPECT_EQ(ReadCp15(8, &v), dadstatus::kCoprocessorUnreachable);
    EXPECT_EQ(ReadCp15(4, &v), dadstatus::kUnsupported);
    EXPECT_EQ(WriteCp15(0, 1), dadstatus::kUnsupported);
    EXPECT_EQ(WriteCp15(7, 0x00001003), dadstatus::kCoprocessorUnreachable);
    EXPECT_EQ(WriteCp15(7, 0x00001007), dadstatus::kUnsupported);
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn513EndToEnd, ::testing::Values(kTarn513r0, kTarn514), CaseName);

// The Tarn517 table's codes: refused registers and selector values, read-only registers.
using Tarn517EndToEnd = Tarn5CacheEndToEnd;
TEST_P(Tarn517EndToEnd, RegisterCodes) {
    OpenAndStop();
    uint32_t v = 0x1234;
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 0, 0, 0, 0, 1, &v), dadstatus::kRegisterReadOnly);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 7, 0, 0x3D, 7, 1, &v), dadstatus::kCoprocessorUnreachable);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 7, 0, 0x20, 7, 1, &v), dadstatus::kIllegalBank);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 15, 0, 0x18, 15, 1, &v), dadstatus::kRegisterReadOnly);
    EXPECT_EQ(ReadCp15(0, &v, cp15sel::kSecondData), dadstatus::kBadCacheSelection);
    EXPECT_EQ(ReadCp15(7, &v), dadstatus::kUnsupported);
    EXPECT_EQ(ReadCp15(9, &v), dadstatus::kUnsupported);
    // The drain (selector A 0x9A) is an operation the core completes.
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 7, 0, 0x9A, 7, 1, &v), 0);
}

// A coprocessor write whose completion the core never reports ends with the time-out status:
// the debug-state entry that saves the registers fails instead of hanging.
TEST_P(Tarn517EndToEnd, WriteThatNeverCompletesFails) {
    StopBoard();
    std::string text = kTarn517Board;
    text.replace(text.find("cp15_delay=2"), 12, "cp15_delay=never");
    Start(text);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(TryHalt(), dadstatus::kWaitTimedOut);
    uint32_t v = 7;
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 13, 0, 0, 13, 1, &v), dadstatus::kWaitTimedOut);
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn517EndToEnd, ::testing::Values(kTarn517), CaseName);

}  // namespace
