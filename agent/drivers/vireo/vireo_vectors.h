// The Vireo exception-vector lines that sit beside the debug handler in the mini instruction
// cache, the check of a handler address, and the simulation of the program's own instruction at
// a vector when the core restarts there. Nothing here touches the core: the lines are built from
// the handler address and the vector settings, and the simulation works on the driver's register
// copy with a memory reader it is given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "agent/tapclient/dad_status.h"

namespace vireo {

// The handler block is 2 KB; its base is a 2 KB boundary and its entry the base plus 0x20.
inline constexpr uint32_t kHandlerAlignment = 0x800;
inline constexpr uint32_t kHandlerEntry = 0x20;
inline constexpr uint32_t kLowTable = 0x00000000;
inline constexpr uint32_t kHighTable = 0xFFFF0000;

// Handling modes of a vector table (word 0 of each group of the vector settings).
enum class VectorMode : uint32_t { Shadow = 0, Bounce = 1, Preload = 2, Overwrite = 3, Ignore = 4 };

// The 18 words of the Vireo vector settings: per table (low, then high) the mode, a word not
// used, and the opcodes of the vectors Undef, SWI, PAbort, DAbort, Resrved, IRQ and FIQ.
struct VectorSettings {
    std::array<uint32_t, 18> words{};

    uint32_t Mode(int table) const { return words[9 * table]; }
    uint32_t Opcode(int table, int vector) const { return words[9 * table + 1 + vector]; }  // vector 1..7
    // The mode of the table at the other vector address; any address but the two tables counts
    // as a table in Overwrite mode or above.
    uint32_t OtherMode(uint32_t tableAddress) const;
};

using VectorLine = std::array<uint32_t, 8>;

// A branch (or a move of a rotated immediate into the PC) at `from` that reaches `to`: 0, or
// kBadHandlerAddress when from equals to, when `to` is not word-aligned (no instruction can
// reach it exactly), or when it lies out of a branch's reach.
DriverStatus EncodeBranch(uint32_t from, uint32_t to, uint32_t* word);
// Word 0 of a vector line at `table` into the handler whose entry is `entry`; a table the entry
// is out of reach for branches to the handler base when the other table's line lies there.
DriverStatus EncodeVectorEntry(uint32_t entry, uint32_t table, const VectorSettings& settings, uint32_t* word);
// The lines of the modes: word 0 into the handler; words 1-7 branch back to word 0 (trap), to
// the handler's bounce entries (bounce), or are the configured opcodes (preload, only at the two
// table addresses).
DriverStatus BuildTrapLine(uint32_t entry, uint32_t table, const VectorSettings& settings, VectorLine* line);
DriverStatus BuildBounceLine(uint32_t entry, uint32_t table, const VectorSettings& settings, VectorLine* line);
DriverStatus BuildPreloadLine(uint32_t entry, uint32_t table, const VectorSettings& settings, VectorLine* line);

// The vector lines of a start, for the two tables (low first): where each line goes, its words
// and, for a table in Overwrite mode, the word written into memory at the table address.
struct VectorLines {
    std::array<VectorLine, 2> lines{};
    std::array<uint32_t, 2> address{kLowTable, kHighTable};
    std::array<uint32_t, 2> overwrite{};
    std::array<bool, 2> hasOverwrite{};
};
// Builds them without a connection (the low table in use, Shadow lines without the memory
// copy): the form that checks a handler address.
DriverStatus BuildVectorLinesUnconnected(uint32_t entry, const VectorSettings& settings, VectorLines* out);

// 0 when `entry` is a 2 KB boundary plus 0x20 and the vector lines can be built for it, else
// kBadHandlerAddress.
DriverStatus CheckBaseAddress(uint32_t entry, const VectorSettings& settings);

// Whether condition `cond` (0..15) passes with the flags of `cpsr`.
bool ConditionPasses(uint32_t cond, uint32_t cpsr);
extern const std::array<uint16_t, 16> kConditionTable;

// The driver's register copy: 0-14 r0-r14 of the user bank, 15 PC, 16 CPSR, 17-19 r13, r14
// and SPSR of Supervisor mode, 20-22 of Abort, 23-25 of Undefined, 26-28 of IRQ, 29-35 r8-r14
// of FIQ, 36 SPSR of FIQ.
inline constexpr int kRegisterCopyWords = 37;
inline constexpr int kCopyPc = 15;
inline constexpr int kCopyCpsr = 16;
using RegisterCopy = std::array<uint32_t, kRegisterCopyWords>;
// The copy index of register `reg` (0..15) in processor mode `mode` (CPSR bits 4-0), or -1
// for a mode the core does not have.
int CopyIndex(uint32_t mode, uint32_t reg);

// Reads one word of memory: kOk or a failing driver status.
using ReadWord = std::function<DriverStatus(uint32_t address, uint32_t* word)>;
// Carries out the program's own instruction at the PC (a vector address whose line holds the
// branch into the handler) on the register copy: 0; kVectorWrenState in Wren state;
// kVectorNotSimulated for an instruction (or a processor mode) it does not simulate; or the
// reader's failure.
DriverStatus SimulateVectorInstruction(RegisterCopy& regs, const ReadWord& read);

}  // namespace vireo
