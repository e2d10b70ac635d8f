// The Tarn513, Tarn517 and Tarn526 cache tables against the server's engine and a virtual Tarn5
// core, in one process: the Tarn513 revision 0 (the early core) and the Tarn514 (a late core) of
// the Tarn513 table and the Tarn517, with separate write-back data and instruction caches, and
// the Tarn526 on its shipped board, without caches. The debugger's register and memory accesses
// must be what the core sees when it runs again.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/tarn3and5/tests/cache_board_fixture.h"

// The cores of this file, apart from the other cache tests built with it.
namespace cp15_tarn5 {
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

const std::string kTarn513Board = cachetest::Board("Tarn513", 0x05130F2F, "kind=tarn5 cp15=tarn513 cp15_id=0x54055130");

const std::string kTarn514Board = cachetest::Board("Tarn514", 0x15140F2F, "kind=tarn5 cp15=tarn513 cp15_id=0x54155140");

const std::string kTarn517Board =
    cachetest::Board("Tarn517", 0x15170F2F, "kind=tarn5 cp15=tarn517 cp15_id=0x54155170 cp15_delay=2");

constexpr uint32_t kCacheType = 0x00112112;  // 8 KB, 4 ways, 32-byte lines on both sides
constexpr uint32_t kCachesOn = 0x1005;       // MMU, data cache, instruction cache

class Tarn5CacheEndToEnd : public cachetest::CacheBoardTest, public ::testing::WithParamInterface<CoreCase> {
protected:
    void SetUp() override { Start(GetParam().board); }
    void Start(const std::string& boardText) { StartBoard(boardText, GetParam().profile(), '9', &transport); }
    int Write(uint32_t address, const std::vector<uint32_t>& words) { return WriteWords(address, words); }

    testsupport::RecordingTransport transport;
};

TEST_P(Tarn5CacheEndToEnd, TableComesFromTheDriverFileFlags) {
    OpenAndStop();
    ASSERT_EQ(h.state->cp15, GetParam().table);
    uint32_t id = 0, type = 0, controller = 0, valid = 1;
    ASSERT_EQ(ReadCp15(0, &id), 0);
    EXPECT_EQ(id, GetParam().id);
    ASSERT_EQ(ReadCp15(0, &type, cp15sel::kInstruction), 0);
    EXPECT_EQ(type, kCacheType);
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &controller), DriverStatus::kOk);
    EXPECT_EQ(controller, cp15mc::kMmu2);
    ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, cp15sel::kUnified, &valid), DriverStatus::kOk);
    EXPECT_EQ(valid, 0u);
    ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, cp15sel::kInstruction, &valid), DriverStatus::kOk);
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(ReadCp15(1, &type, cp15sel::kUnified), StatusCode(DriverStatus::kBadCacheSelection));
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
              DriverStatus::kDataAbortWithDetails);
    uint32_t out = 0xA5A5A5A5, in = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x1000, &out, 1, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &in, 1, kAccessModeUnchanged), DriverStatus::kOk);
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
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 3, 0x9000), DriverStatus::kOk);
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
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x9000, &back, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(back, 0x22222222u);
    RunAgain();
    EXPECT_EQ(Reg(4), 2u);
    EXPECT_EQ(Reg(5), 0x22222222u);
    ASSERT_EQ(ReadCp15(1, &control), 0);
    EXPECT_EQ(control, kCachesOn);
}

std::string CaseName(const ::testing::TestParamInfo<CoreCase>& i) { return i.param.name; }

const CoreCase kTarn513r0{"Tarn513r0", kTarn513Board.c_str(), coreprofiles::Tarn513Profile, &cp15_Tarn513FunctionTable,
                          0x54055130};
const CoreCase kTarn514{"Tarn514", kTarn514Board.c_str(), coreprofiles::Tarn514Profile, &cp15_Tarn513FunctionTable,
                        0x54155140};
const CoreCase kTarn517{"Tarn517", kTarn517Board.c_str(), coreprofiles::Tarn517Profile, &cp15_Tarn517FunctionTable,
                        0x54155170};

// A shipped board (the Tarn526's), its cores on the fixed budget per driver call that the tests'
// polls count on; empty (a board the fixture refuses) when POLYPROBE_SOURCE_DIR names no source tree.
std::string ShippedBoard(const char* file) {
    const char* source = std::getenv("POLYPROBE_SOURCE_DIR");
    if (source == nullptr) return {};
    std::ifstream in(std::string(source) + "/vtarget/cores/boards/" + file);
    std::stringstream text;
    text << in.rdbuf();
    std::string board = text.str();
    for (size_t at = board.find("device kind=tarn"); at != std::string::npos;
         at = board.find("device kind=tarn", at + 1))
        board.insert(board.find('\n', at), " budget=20000");
    return board;
}
const std::string kTarn526Board = ShippedBoard("tarn526.board");
const CoreCase kTarn526{"Tarn526", kTarn526Board.c_str(), coreprofiles::Tarn526Profile, &cp15_Tarn526FunctionTable,
                        0x54155260};

INSTANTIATE_TEST_SUITE_P(Cores, Tarn5CacheEndToEnd, ::testing::Values(kTarn513r0, kTarn514, kTarn517), CaseName);

// The Tarn513 table's own refusals: a TLB register cannot be reached, and register 7 with
// operation 3 names no operation of this core.
using Tarn513EndToEnd = Tarn5CacheEndToEnd;
TEST_P(Tarn513EndToEnd, RefusedRegisters) {
    OpenAndStop();
    uint32_t v = 0;
    EXPECT_EQ(ReadCp15(8, &v), StatusCode(DriverStatus::kCoprocessorUnreachable));
    EXPECT_EQ(ReadCp15(4, &v), StatusCode(DriverStatus::kUnsupported));
    EXPECT_EQ(WriteCp15(0, 1), StatusCode(DriverStatus::kUnsupported));
    EXPECT_EQ(WriteCp15(7, 0x00001003), StatusCode(DriverStatus::kCoprocessorUnreachable));
    EXPECT_EQ(WriteCp15(7, 0x00001007), StatusCode(DriverStatus::kUnsupported));
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn513EndToEnd, ::testing::Values(kTarn513r0, kTarn514), CaseName);

using ByteOrderEndToEnd = Tarn5CacheEndToEnd;
// With the configured byte order different from the core's, control register bit 7 is turned
// over for each write and back after it, also for a write large enough to run the range clean
// (whose own download must not turn it back early).
TEST_P(ByteOrderEndToEnd, WritesRunInTheConfiguredByteOrder) {
    g_byteOrder = 0;  // big-endian configured; the core is little-endian
    OpenAndStop();
    Run({0xE3A00A01, 0xE3800005, 0xEE010F10, kBranchSelf});
    std::vector<uint32_t> words(32, 0xE1A00000);
    for (uint32_t bytes : {4u, 128u}) {
        SCOPED_TRACE(bytes);
        ASSERT_EQ(Table().InformAboutNextAction(Context(), 1, words.data(), 0x20000, bytes, 3, 0), DriverStatus::kOk);
        uint32_t control = 0;
        ASSERT_EQ(Table().ReadRegister(Context(), 1, cp15sel::kInstruction, &control, 0, 1, cp15origin::kAgent),
                  DriverStatus::kOk);
        EXPECT_EQ(control & 0x80u, 0x80u);
        ASSERT_EQ(Table().InformAboutLastAction(Context(), 1, words.data(), 0x20000, bytes, 3, 0), DriverStatus::kOk);
        ASSERT_EQ(Table().ReadRegister(Context(), 1, cp15sel::kInstruction, &control, 0, 1, cp15origin::kAgent),
                  DriverStatus::kOk);
        EXPECT_EQ(control & 0x80u, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, ByteOrderEndToEnd, ::testing::Values(kTarn513r0, kTarn514, kTarn517, kTarn526),
                         CaseName);

// The Tarn517 and the Tarn526, whose 39-bit chains address the coprocessor by a code.
using CodedChainEndToEnd = Tarn5CacheEndToEnd;

bool IsTarn526(const CoreCase& c) { return c.table == &cp15_Tarn526FunctionTable; }

// The codes of the debugger's accesses: refused registers and selector values, read-only registers
// and the operations each core has, by table.
TEST_P(CodedChainEndToEnd, RegisterCodes) {
    OpenAndStop();
    const struct {
        uint32_t reg, selection;
        uint8_t selectorA;
        bool write;
        int tarn517, tarn526;
    } cases[] = {
        {0, 0, 0, true, StatusCode(DriverStatus::kRegisterReadOnly), StatusCode(DriverStatus::kUnsupported)},
        {0, 2, 0, false, StatusCode(DriverStatus::kBadCacheSelection), 0},  // the Tarn526 has no sides
        {4, 0, 0, false, StatusCode(DriverStatus::kUnsupported), StatusCode(DriverStatus::kUnsupported)},
        {7, 0, 0, false, StatusCode(DriverStatus::kUnsupported), StatusCode(DriverStatus::kUnsupported)},
        {7, 0, 0x3D, true, StatusCode(DriverStatus::kCoprocessorUnreachable),
         StatusCode(DriverStatus::kCoprocessorUnreachable)},
        {7, 0, 0x20, true, StatusCode(DriverStatus::kIllegalBank), StatusCode(DriverStatus::kCoprocessorUnreachable)},
        {7, 0, 0x90, true, StatusCode(DriverStatus::kIllegalBank), StatusCode(DriverStatus::kUnsupported)},
        {7, 0, 0x9A, true, 0,
         StatusCode(DriverStatus::kCoprocessorUnreachable)},  // the drain, which the Tarn517 completes
        {8, 0, 0x15, true, 0, StatusCode(DriverStatus::kUnsupported)},
        {9, 0, 0, false, StatusCode(DriverStatus::kUnsupported), StatusCode(DriverStatus::kUnsupported)},
        {13, 0, 0, false, 0, StatusCode(DriverStatus::kUnsupported)},
        {15, 0, 0x18, true, StatusCode(DriverStatus::kRegisterReadOnly), StatusCode(DriverStatus::kUnsupported)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "register " << c.reg << " A 0x" << std::hex << int{c.selectorA});
        uint32_t v = 0x1234;
        const auto reg = static_cast<uint8_t>(c.reg);
        const int r =
            StatusCode(c.write ? Tarn3and5_DADGenOp.WriteCPRegister(h, 15, c.reg, c.selection, c.selectorA, reg, 1, &v)
                               : Tarn3and5_DADGenOp.ReadCPRegister(h, 15, c.reg, c.selection, c.selectorA, reg, 1, &v));
        EXPECT_EQ(r, IsTarn526(GetParam()) ? c.tarn526 : c.tarn517);
    }
}

// A read scans the code with the read data (all ones on the Tarn517, zeros on the Tarn526), a
// write the value with the code and the write bit.
TEST_P(CodedChainEndToEnd, AccessesCarryTheirCode) {
    OpenAndStop();
    const bool t526 = IsTarn526(GetParam());
    transport.Clear();
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(0, &v), 0);
    EXPECT_EQ(v, GetParam().id);
    ASSERT_FALSE(cachetest::ChainWords(transport).empty());
    EXPECT_EQ(cachetest::ChainWords(transport)[0].tdi, t526 ? 0u : (uint64_t{48} << 32 | 0xFFFFFFFFu));
    transport.Clear();
    ASSERT_EQ(WriteCp15(1, 0x80), 0);
    ASSERT_FALSE(cachetest::ChainWords(transport).empty());
    EXPECT_EQ(cachetest::ChainWords(transport)[0].tdi, uint64_t{1} << 38 | uint64_t{t526 ? 2u : 49u} << 32 | 0x80u);
}

// The control register the debugger writes is the one the program reads when it runs.
TEST_P(CodedChainEndToEnd, ControlRegisterReachesTheRunningCore) {
    OpenAndStop();
    ASSERT_EQ(WriteCp15(1, 0x81), 0);
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, 0x81u);
    Run({0xEE111F10, kBranchSelf});  // MRC p15, 0, r1, c1, c0, 0
    EXPECT_EQ(Reg(1), 0x81u);
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, 0x81u);
}

// While the core runs, the registers cannot be reached.
TEST_P(CodedChainEndToEnd, RegistersOnlyInDebugState) {
    ASSERT_EQ(Open(), 0);
    uint32_t v = 0;
    EXPECT_EQ(ReadCp15(0, &v), StatusCode(DriverStatus::kNotInDebugState));
    EXPECT_EQ(WriteCp15(13, 1), IsTarn526(GetParam()) ? StatusCode(DriverStatus::kUnsupported)
                                                      : StatusCode(DriverStatus::kNotInDebugState));
}

INSTANTIATE_TEST_SUITE_P(Cores, CodedChainEndToEnd, ::testing::Values(kTarn517, kTarn526), CaseName);

using Tarn517EndToEnd = Tarn5CacheEndToEnd;

// A coprocessor write whose completion the core never reports ends with the time-out status:
// the debug-state entry that saves the registers fails instead of hanging.
TEST_P(Tarn517EndToEnd, WriteThatNeverCompletesFails) {
    StopBoard();
    std::string text = kTarn517Board;
    text.replace(text.find("cp15_delay=2"), 12, "cp15_delay=never");
    Start(text);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(TryHalt(), StatusCode(DriverStatus::kWaitTimedOut));
    uint32_t v = 7;
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 13, 0, 0, 13, 1, &v), DriverStatus::kWaitTimedOut);
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn517EndToEnd, ::testing::Values(kTarn517), CaseName);

// The Tarn526: nothing to keep coherent. The table comes from driver-file flag 0x10000 and has no
// cache to name; a data abort in a debug access is a plain one.
using Tarn526EndToEnd = Tarn5CacheEndToEnd;
TEST_P(Tarn526EndToEnd, NoCacheToManage) {
    OpenAndStop();
    ASSERT_EQ(h.state->cp15, &cp15_Tarn526FunctionTable);
    uint32_t controller = 0, valid = 1;
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &controller), DriverStatus::kOk);
    EXPECT_EQ(controller, cp15mc::kNeither);
    for (uint32_t selection : {0u, 1u, 2u, 3u, 16u, 17u}) {
        ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, selection, &valid), DriverStatus::kOk);
        EXPECT_EQ(valid, 0u) << selection;
    }
    uint8_t state = 0;
    EXPECT_EQ(Table().FlushCache(Context(), 0), DriverStatus::kUnsupported);
    EXPECT_EQ(Table().IsCacheEnabled(Context(), &state), DriverStatus::kUnsupported);
    EXPECT_EQ(Table().EnableCache(Context(), 0), DriverStatus::kUnsupported);
    EXPECT_EQ(Table().DisableCache(Context(), 1), DriverStatus::kUnsupported);
    EXPECT_EQ(Table().FlushCacheAddress(Context(), 0, 0x8000, 4), DriverStatus::kUnsupported);
    EXPECT_EQ(Table().CleanDataCache(Context(), 0), DriverStatus::kUnsupported);
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    ASSERT_EQ(Write(0x9000, {0xA5A5A5A5}), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x9000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(w, 0xA5A5A5A5u);
}

// A memory write turns the core's big-endian bit over only when the configured byte order differs
// from the core's: register 1 is written twice (over and back), else never. The core's bit is
// the one it had at the last entry.
TEST_P(Tarn526EndToEnd, ByteOrderSwitchFollowsTheCoresBit) {
    const struct {
        uint8_t configured;  // 0 big-endian, 1 little-endian, 255 none
        uint32_t control;    // what the program leaves in register 1
        size_t controlWrites;
    } cases[] = {{0, 0x00, 2}, {0, 0x80, 0}, {1, 0x80, 2}, {1, 0x00, 0}, {255, 0x00, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "configured " << int{c.configured} << " control 0x" << std::hex
                                        << c.control);
        g_byteOrder = c.configured;
        OpenAndStop();
        // MOV r0, #control; MCR p15, 0, r0, c1, c0, 0.
        Run({0xE3A00000 | c.control, 0xEE010F10, kBranchSelf});
        transport.Clear();
        ASSERT_EQ(Write(0x9000, {0x12345678}), 0);
        size_t writes = 0;
        for (const auto& w : cachetest::ChainWords(transport))
            if ((w.tdi >> 32) == ((uint64_t{1} << 6) | 2)) ++writes;  // write bit, code 2
        EXPECT_EQ(writes, c.controlWrites);
        uint32_t v = 0;
        ASSERT_EQ(ReadCp15(1, &v), 0);
        EXPECT_EQ(v, c.control);  // turned back
        ASSERT_EQ(Tarn3and5_DADGenOp.Finalise(h), DriverStatus::kOk);
        h = DADDriverHandle{nullptr};
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn526EndToEnd, ::testing::Values(kTarn526), CaseName);

}  // namespace

}  // namespace cp15_tarn5
