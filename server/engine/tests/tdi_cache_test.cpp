// The unit's data register seen through the engine's TDI register cache: writes of different
// lengths, offsets and bit orders one after another, through the generic (12, 14) and the
// Tarn-TAP (6, 5) writes, against the 40-bit register of the virtual core TAP (a real shift
// register). A write must leave the register as it would with the cache emptied before it.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "server/engine/engine.h"
#include "server/engine/scans.h"
#include "server/engine/tarn_tap.h"
#include "server/engine/tests/engine_board_fixture.h"

namespace enginetest {
namespace {

using namespace engine;

constexpr uint64_t kAll40 = (uint64_t{1} << 40) - 1;
constexpr uint32_t kDr40 = 12;  // the core TAP's instruction of its 40-bit register

uint64_t Reverse40(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 40; ++i)
        if ((v >> i) & 1) r |= uint64_t{1} << (39 - i);
    return r;
}

ScanData40 Data40(uint64_t v) { return ScanData40{static_cast<uint32_t>(v), static_cast<uint8_t>(v >> 32)}; }

// The generic writes (the TAPs parked in Run-Test/Idle) or the Tarn-TAP writes (in Select-DR-Scan).
enum class Family { kGeneric, kTarnTap };

// One write: the plain write (12 or 6) or the read-and-write scan (14 or 5).
struct Write {
    bool reads = false;
    uint8_t len = 40;
    uint8_t offset = 0;
    uint8_t rev = 0;
    uint64_t value = 0;
    uint64_t mask = kAll40;
    uint8_t rdOffset = 0;
    uint8_t nclks = 0;  // Tarn-TAP writes only
};

class TDICache : public EngineBoard, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kCoreBoard, {4, 5});
        family = GetParam();
        id = static_cast<uint8_t>(Connect(kCorePos, {1}, family == Family::kTarnTap ? 1 : 0));
        if (family == Family::kTarnTap) {
            const ScanData40 ir{kDr40, 0};
            ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, id, &ir, 0, 0, 1), kOk);
        } else {
            ASSERT_EQ(IR(id, kDr40), kOk);
        }
    }

    // The write through this family's procedure; *tdo what a read-and-write scan read.
    TAPOp_Error Do(const Write& w, uint64_t* tdo = nullptr) {
        const ScanData40 tdi = Data40(w.value);
        const ScanData40 mask = Data40(w.mask);
        ScanData40 out{};
        TAPOp_Error rc = kOk;
        if (family == Family::kGeneric) {
            rc = w.reads ? TAPOp_AccessDR_RW(eng, id, &tdi, w.rev, &out, 0, w.len, w.offset, &mask, w.rdOffset, 1)
                         : TAPOp_AccessDR_W(eng, id, &tdi, w.rev, w.len, w.offset, &mask, 1);
        } else {
            rc = w.reads ? TarnTAP_AccessDR_RW(eng, id, &tdi, w.rev, &out, 0, w.len, w.offset, &mask, w.rdOffset,
                                               w.nclks, 1)
                         : TarnTAP_AccessDR_W(eng, id, &tdi, w.rev, w.len, w.offset, &mask, w.nclks, 1);
        }
        if (tdo) *tdo = (uint64_t{out.high} << 32) | out.low;
        return rc;
    }

    // Starts the register at `start` and performs the writes, with the cache as the engine keeps
    // it or emptied before each write; the register after each write, and what each read.
    struct Run {
        std::vector<uint64_t> registers;
        std::vector<uint64_t> reads;
    };
    Run Perform(uint64_t start, const std::vector<Write>& writes, bool emptyCache) {
        SetReg(kCoreIndex, "dr40", start);
        InvalidateTDIRegisterCache(eng);
        Run run;
        for (size_t k = 0; k < writes.size(); ++k) {
            if (emptyCache) InvalidateTDIRegisterCache(eng);
            uint64_t tdo = 0;
            EXPECT_EQ(Do(writes[k], &tdo), kOk) << "write " << k;
            run.registers.push_back(Reg(kCoreIndex, "dr40"));
            run.reads.push_back(writes[k].reads ? tdo : 0);
        }
        return run;
    }

    Family family = Family::kGeneric;
    uint8_t id = 0;
};

// A whole 40-bit load, then a write of another length (reloading only the byte that changed),
// then a write the cache might wrongly take as loaded already.
struct PairCase {
    const char* what;
    Write first;
    Write second;
};

TEST_P(TDICache, AWriteAfterAWriteOfAnotherLengthLeavesTheRegisterAsWritten) {
    constexpr uint64_t kPrime = 0xAABBCC0001ull;
    const PairCase cases[] = {
        {"16 bits, then 40 bits equal to the 16 bits", {false, 16, 0, 0, 0x0002}, {false, 40, 0, 0, 0x0000000002}},
        {"16 bits, then a read-and-write of 40 bits equal to them",
         {false, 16, 0, 0, 0x0002},
         {true, 40, 0, 0, 0x0000000002}},
        {"32 bits, then 40 bits equal to the 32 bits", {false, 32, 0, 0, 0xBBCC0002}, {false, 40, 0, 0, 0x00BBCC0002}},
        {"24 bits, then 40 bits changing byte 0 of them", {false, 24, 0, 0, 0xBBCC05}, {false, 40, 0, 0, 0x0000BBCC06}},
        {"reversed 16 bits, then reversed 40 bits equal to them", {false, 16, 0, 1, 0x8001}, {false, 40, 0, 1, 0x8001}},
        {"16 bits at offset 8, then 40 bits at offset 8", {false, 16, 8, 0, 0x0002}, {false, 40, 8, 0, 0x0000000002}},
        {"40 bits, then 16 bits", {false, 40, 0, 0, 0x1122334455}, {false, 16, 0, 0, 0x3355}},
        {"40 bits at offset 8, then 40 bits at offset 0",
         {false, 40, 8, 0, 0xAABBCC0002},
         {false, 40, 0, 0, 0xAABBCC0003}},
        {"reversed 16 bits, then plain 40 bits", {false, 16, 0, 1, 0x8001}, {false, 40, 0, 0, 0x0000000001}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.what);
        Write prime{false, 40, c.first.offset, c.first.rev, kPrime};
        const std::vector<Write> writes = {prime, c.first, c.second};
        const Run withCache = Perform(0, writes, false);
        const Run emptied = Perform(0, writes, true);
        EXPECT_EQ(withCache.registers, emptied.registers);
        EXPECT_EQ(withCache.reads, emptied.reads);
        if (c.second.len == 40 && c.second.offset == 0) {
            // All 40 bits written: the register holds the second write's value whatever came before.
            EXPECT_EQ(withCache.registers.back(), c.second.rev ? Reverse40(c.second.value) : c.second.value);
        }
    }
}

// Random writes of every shape: the register after each, and what each read-and-write scan read,
// are what they are when nothing is taken from the cache.
TEST_P(TDICache, RandomWritesMatchARunWithTheCacheEmptiedBeforeEachWrite) {
    std::mt19937_64 random(76);
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<Write> writes;
    for (int k = 0; k < 300; ++k) {
        Write w;
        w.reads = below(3) == 0;
        // Mostly lengths that take the unit's data register; the short shift now and then.
        w.len = static_cast<uint8_t>(below(4) == 0 ? 1 + below(40) : 16 + below(25));
        w.offset = static_cast<uint8_t>(below(3) == 0 ? below(w.len) : 0);
        w.rdOffset = static_cast<uint8_t>(below(4) == 0 ? below(w.len) : w.offset);
        w.rev = static_cast<uint8_t>(below(4) == 0 ? 1 : 0);
        w.value = random() & kAll40;
        // Often the value the last write loaded (its high byte counts only beyond 32 bits) with one bit
        // changed, so that the unit's register is patched by a byte.
        if (!writes.empty() && below(2) == 0) {
            const Write& last = writes.back();
            w.value = (last.value & (last.len > 32 ? kAll40 : 0xFFFFFFFFull)) ^ (uint64_t{1} << below(40));
        }
        w.mask = below(6) == 0 ? random() & kAll40 : kAll40;
        w.nclks = static_cast<uint8_t>(below(3));
        writes.push_back(w);
    }
    const Run withCache = Perform(0x0123456789ull, writes, false);
    const Run emptied = Perform(0x0123456789ull, writes, true);
    size_t differences = 0;
    for (size_t k = 0; k < writes.size(); ++k) {
        if (withCache.registers[k] == emptied.registers[k] && withCache.reads[k] == emptied.reads[k]) continue;
        if (++differences <= 3)
            ADD_FAILURE() << "write " << k << " (len " << int(writes[k].len) << ", offset " << int(writes[k].offset)
                          << (writes[k].rev ? ", reversed" : "") << (writes[k].reads ? ", read-and-write" : "")
                          << ") leaves 0x" << std::hex << withCache.registers[k] << ", not 0x" << emptied.registers[k];
    }
    EXPECT_EQ(differences, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, TDICache, ::testing::Values(Family::kGeneric, Family::kTarnTap),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param == Family::kGeneric ? "Generic" : "TarnTap");
                         });

}  // namespace
}  // namespace enginetest
