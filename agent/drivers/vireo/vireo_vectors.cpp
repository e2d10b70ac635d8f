/*
 * Turns a handler entry address and the vector settings into the eight-word lines of the two
 * vector tables, and interprets one ARM instruction on a register copy. For the lines,
 * EncodeVectorEntry makes word 0 out of EncodeBranch, the Build functions add words 1 to 7, and
 * BuildVectorLinesUnconnected chooses among them by each table's mode; CheckBaseAddress runs the
 * same build and keeps only its status. For the simulation, SimulateVectorInstruction checks
 * state, mode and condition, then passes loads and data processing to helpers that find registers
 * through CopyIndex and finish in Complete.
 */
#include "agent/drivers/vireo/vireo_vectors.h"

#include <bit>

#include "agent/drivers/common/drvcom.h"
#include "agent/drivers/vireo/vireo_handler.h"
#include "agent/tapclient/dad_status.h"

namespace vireo {

namespace {

constexpr uint32_t kBranchAlways = 0xEA000000;
constexpr uint32_t kMovPcImmediate = 0xE3A0F000;
constexpr uint32_t kModeMask = 0x1F;
constexpr uint32_t kWrenBit = 0x20;

uint32_t HandlerBase(uint32_t entry) { return entry - kHandlerEntry; }

int TableIndex(uint32_t table) { return table == kHighTable ? 1 : 0; }

// Word i (1..7) of a trap line: a branch back to word 0.
uint32_t TrapWord(uint32_t i) {
    // The PC reads 8 ahead, so word i goes back 8 + 4 * i bytes. Word 1 goes back 12, or 3 words,
    // which gives 0xEAFFFFFD. The distance is relative, so the line may lie at any address.
    return kBranchAlways | ((static_cast<uint32_t>(-8 - 4 * static_cast<int>(i)) >> 2) & 0xFFFFFF);
}

// The copy index of r13 and r14 and the SPSR (reg 16) of the banked modes.
int BankedIndex(uint32_t mode, uint32_t reg) {
    int first = 0;
    switch (mode) {
        case 0x13:
            first = 17;
            break;
        case 0x17:
            first = 20;
            break;
        case 0x1B:
            first = 23;
            break;
        case 0x12:
            first = 26;
            break;
        default:
            return -1;
    }
    return first + static_cast<int>(reg - 13);
}

// Operand values as the instruction reads them: the PC reads 8 ahead.
uint32_t ReadOperand(const RegisterCopy& regs, uint32_t mode, uint32_t reg) {
    return reg == 15 ? regs[kCopyPc] + 8 : regs[CopyIndex(mode, reg)];
}

// The PC moves past the instruction, then the destination takes its result (a PC destination
// therefore jumps).
void Complete(RegisterCopy& regs, uint32_t mode, uint32_t rd, uint32_t result) {
    regs[kCopyPc] += 4;
    regs[CopyIndex(mode, rd)] = result;
}

DriverStatus SimulateLoad(RegisterCopy& regs, uint32_t mode, uint32_t op, const ReadWord& read) {
    const uint32_t base = ReadOperand(regs, mode, (op >> 16) & 15);
    const uint32_t offset = op & 0xFFF;
    // Bit 23 adds or subtracts the offset. 0xE59FF018 at address 4 reads 4 + 8 + 0x18 = 0x24, and
    // the loaded word becomes the PC.
    const uint32_t address = (op & (1u << 23)) ? base + offset : base - offset;
    uint32_t word = 0;
    if (DriverStatus s = read(address, &word); Failed(s)) return s;
    Complete(regs, mode, (op >> 12) & 15, word);
    return DriverStatus::kOk;
}

// The data-processing forms without flags and without a shifted register.
DriverStatus SimulateDataProcessing(RegisterCopy& regs, uint32_t mode, uint32_t op) {
    const bool immediate = (op & (1u << 25)) != 0;
    // Refuses opcodes 8 to 11 without the S bit (status-register moves and the like), register
    // forms with bits 7 and 4 set (multiplies, extra loads and stores), and anything with the S
    // bit, since no flags are updated here.
    if ((op & 0x01900000) == 0x01000000 || (!immediate && (op & 0x90) == 0x90) || (op & (1u << 20)))
        return DriverStatus::kVectorNotSimulated;
    uint32_t operand2 = 0;
    if (immediate) {
        operand2 = std::rotr(op & 0xFF, static_cast<int>(2 * ((op >> 8) & 15)));
    } else if ((op & 0xFF0) == 0) {
        operand2 = ReadOperand(regs, mode, op & 15);
    } else {
        return DriverStatus::kVectorNotSimulated;
    }
    const uint32_t rn = ReadOperand(regs, mode, (op >> 16) & 15);
    uint32_t result = 0;
    switch ((op >> 21) & 15) {
        case 0:
            result = rn & operand2;
            break;
        case 1:
            result = rn ^ operand2;
            break;
        case 2:
            result = rn - operand2;
            break;
        case 3:
            result = operand2 - rn;
            break;
        case 4:
            result = rn + operand2;
            break;
        case 12:
            result = rn | operand2;
            break;
        case 13:
            result = operand2;
            break;
        case 14:
            result = rn & ~operand2;
            break;
        case 15:
            result = ~operand2;
            break;
        default:
            // Opcodes 5 to 7 end here: they take the carry flag as an input.
            return DriverStatus::kVectorNotSimulated;
    }
    Complete(regs, mode, (op >> 12) & 15, result);
    return DriverStatus::kOk;
}

}  // namespace

uint32_t VectorSettings::OtherMode(uint32_t tableAddress) const {
    if (tableAddress == kLowTable) return Mode(1);
    if (tableAddress == kHighTable) return Mode(0);
    return static_cast<uint32_t>(VectorMode::Overwrite);
}

DriverStatus EncodeBranch(uint32_t from, uint32_t to, uint32_t* word) {
    if (from == to || (to & 3) != 0) return DriverStatus::kBadHandlerAddress;
    // A move of an 8-bit value rotated right by an even count does not depend on `from`, so it is
    // tried first. For 0x10000000, r = 4 gives 1 and the word 0xE3A0F201.
    for (int r = 0; r < 32; r += 2) {
        const uint32_t rotated = std::rotl(to, r);
        if (rotated < 256) {
            *word = kMovPcImmediate | (static_cast<uint32_t>(r / 2) << 8) | rotated;
            return DriverStatus::kOk;
        }
    }
    const auto offset = static_cast<int32_t>(to - from - 8) >> 2;
    // The field is a signed 24-bit word offset, so bits 31 to 23 must all be equal. An offset of
    // 0x800000 words (32 MB) gives top = 1 and is refused.
    const uint32_t top = static_cast<uint32_t>(offset) >> 23;
    if (top != 0 && top != 0x1FF) return DriverStatus::kBadHandlerAddress;
    *word = kBranchAlways | (static_cast<uint32_t>(offset) & 0xFFFFFF);
    return DriverStatus::kOk;
}

DriverStatus EncodeVectorEntry(uint32_t entry, uint32_t table, const VectorSettings& settings, uint32_t* word) {
    if (!Failed(EncodeBranch(table, entry, word))) return DriverStatus::kOk;
    const uint32_t base = HandlerBase(entry);
    // The base can be in reach when the entry is not: from table 0, 0x10000020 fits neither form,
    // but 0x10000000 fits the move. The detour needs a trap line at the base, hence the test of
    // the other table's mode.
    if (table == base || settings.OtherMode(table) < static_cast<uint32_t>(VectorMode::Overwrite))
        return DriverStatus::kBadHandlerAddress;
    return EncodeBranch(table, base, word);  // the other table's trap line lies at the base
}

DriverStatus BuildTrapLine(uint32_t entry, uint32_t table, const VectorSettings& settings, VectorLine* line) {
    if (DriverStatus s = EncodeVectorEntry(entry, table, settings, &(*line)[0]); Failed(s)) return s;
    for (uint32_t i = 1; i < 8; ++i) (*line)[i] = TrapWord(i);
    return DriverStatus::kOk;
}

DriverStatus BuildBounceLine(uint32_t entry, uint32_t table, const VectorSettings& settings, VectorLine* line) {
    if (DriverStatus s = EncodeVectorEntry(entry, table, settings, &(*line)[0]); Failed(s)) return s;
    const uint32_t base = HandlerBase(entry);
    for (uint32_t i = 1; i < 8; ++i) {
        // Word 4 is the data abort vector and has its own bounce entry. Each branch is encoded
        // from its own address, and one target out of reach fails the whole line.
        const uint32_t target = base + (i == 4 ? kHandlerBounceAbortOffset : kHandlerBounceOffset);
        if (DriverStatus s = EncodeBranch(table + 4 * i, target, &(*line)[i]); Failed(s)) return s;
    }
    return DriverStatus::kOk;
}

DriverStatus BuildPreloadLine(uint32_t entry, uint32_t table, const VectorSettings& settings, VectorLine* line) {
    // TableIndex gives 0 for any address but the high table, so without this check a line
    // elsewhere would take the low table's opcodes.
    if (table != kLowTable && table != kHighTable) return DriverStatus::kBadHandlerAddress;
    if (DriverStatus s = EncodeVectorEntry(entry, table, settings, &(*line)[0]); Failed(s)) return s;
    for (int i = 1; i < 8; ++i) (*line)[i] = settings.Opcode(TableIndex(table), i);
    return DriverStatus::kOk;
}

DriverStatus BuildVectorLinesUnconnected(uint32_t entry, const VectorSettings& settings, VectorLines* out) {
    // A line moved to the base fills 0x20 bytes and ends where the entry begins. With entry 0x8020
    // and both tables in Ignore mode, the lines go to 0x8000 and 0x8400.
    uint32_t nextFree = HandlerBase(entry);
    for (int t = 0; t < 2; ++t) {
        const uint32_t table = t == 0 ? kLowTable : kHighTable;
        VectorLine& line = out->lines[t];
        DriverStatus s = DriverStatus::kOk;
        switch (static_cast<VectorMode>(settings.Mode(t))) {
            case VectorMode::Shadow:
                s = EncodeVectorEntry(entry, table, settings, &line[0]);
                break;
            case VectorMode::Bounce:
                s = BuildBounceLine(entry, table, settings, &line);
                break;
            case VectorMode::Preload:
                s = BuildPreloadLine(entry, table, settings, &line);
                break;
            case VectorMode::Overwrite:
            case VectorMode::Ignore:
                // Only Overwrite needs a word at the table address itself, so Ignore does not fail
                // when the handler is out of the table's reach.
                if (settings.Mode(t) == static_cast<uint32_t>(VectorMode::Overwrite)) {
                    s = EncodeVectorEntry(entry, table, settings, &out->overwrite[t]);
                    out->hasOverwrite[t] = !Failed(s);
                }
                if (!Failed(s)) {  // the line lies at the handler base (then base + 0x400) and runs there
                    out->address[t] = nextFree;
                    s = BuildTrapLine(entry, nextFree, settings, &line);
                    nextFree += 0x400;
                }
                break;
            default:
                break;  // an unknown mode leaves the table's line as it is
        }
        if (Failed(s)) return s;
    }
    return DriverStatus::kOk;
}

DriverStatus CheckBaseAddress(uint32_t entry, const VectorSettings& settings) {
    // The low 11 bits must be exactly 0x20: 0x8020 passes, 0x8000 and 0x8420 do not.
    if ((entry & (kHandlerAlignment - 1)) != kHandlerEntry) return DriverStatus::kBadHandlerAddress;
    VectorLines lines;
    return BuildVectorLinesUnconnected(entry, settings, &lines);
}

// Bit c of row f: condition c passes with the flags N Z C V = f (bit 3 N ... bit 0 V).
const std::array<uint16_t, 16> kConditionTable = [] {
    std::array<uint16_t, 16> t{};
    for (uint32_t f = 0; f < 16; ++f) {
        const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
        const bool pass[15] = {z,       !z,     c,      !c,           n,           !n,  v, !v, c && !z,
                               !c || z, n == v, n != v, !z && n == v, z || n != v, true};
        // Bit 15 stays clear, so condition 15 never passes. With only Z set (f = 4), conditions 0,
        // 3, 5, 7, 9, 10, 13 and 14 pass, which gives 0x66A9.
        for (int k = 0; k < 15; ++k)
            if (pass[k]) t[f] = static_cast<uint16_t>(t[f] | (1u << k));
    }
    return t;
}();

bool ConditionPasses(uint32_t cond, uint32_t cpsr) { return ((kConditionTable[cpsr >> 28] >> (cond & 15)) & 1) != 0; }

int CopyIndex(uint32_t mode, uint32_t reg) {
    if (mode > 0x1F || !drvcom::NamesAMode(mode) || reg > 15) return -1;
    // The PC must be taken out before the FIQ case, where 15 + 21 would give 36, the SPSR slot.
    // FIQ in turn comes before the reg < 13 test because it banks r8 to r12 as well.
    if (reg < 8 || reg == 15) return static_cast<int>(reg);
    if (mode == 0x11) return static_cast<int>(reg) + 21;  // FIQ r8-r14: 29-35
    if (reg < 13 || mode == 0x10 || mode == 0x1F) return static_cast<int>(reg);
    return BankedIndex(mode, reg);
}

DriverStatus SimulateVectorInstruction(RegisterCopy& regs, const ReadWord& read) {
    const uint32_t cpsr = regs[kCopyCpsr];
    if (cpsr & kWrenBit) return DriverStatus::kVectorWrenState;
    const uint32_t mode = cpsr & kModeMask;
    if (mode > 0x1F || !drvcom::NamesAMode(mode)) return DriverStatus::kVectorNotSimulated;  // no registers to work on
    uint32_t op = 0;
    if (DriverStatus s = read(regs[kCopyPc], &op); Failed(s)) return s;
    const uint32_t cond = op >> 28;
    if (cond == 15) return DriverStatus::kVectorNotSimulated;
    // Tested before decoding, so even an instruction that is not simulated succeeds as a plain
    // step of 4 when its condition fails.
    if (!ConditionPasses(cond, cpsr)) {
        regs[kCopyPc] += 4;
        return DriverStatus::kOk;
    }
    if (((op >> 24) & 15) == 0xA) {
        // The shifts sign-extend the 24-bit field and multiply it by four. 0xEAFFFFFE gives -8,
        // and adding 8 leaves the PC where it was.
        const auto offset = static_cast<int32_t>(op << 8) >> 6;
        regs[kCopyPc] += 8 + static_cast<uint32_t>(offset);
        return DriverStatus::kOk;
    }
    // The mask drops bit 23, the add or subtract choice. What matches is a word load with an
    // immediate offset and no write-back; stores, byte loads and register offsets are refused.
    if (((op >> 20) & 0xF7) == 0x51) return SimulateLoad(regs, mode, op, read);
    if (((op >> 26) & 3) == 0) return SimulateDataProcessing(regs, mode, op);
    return DriverStatus::kVectorNotSimulated;
}

}  // namespace vireo
