// Where a stopped core goes next: the address of the instruction that follows the one at the PC,
// worked out from that instruction and the core's registers, flags and memory. rdihost uses it
// to step one instruction on a core that has no single step of its own: a temporary breakpoint
// at the next address, then a run.
//
// Covered: the sequential instruction, branches (with their condition decided by the flags),
// branch-and-exchange, loads of the PC from memory (single and multiple loads, Wren pops) and
// data-processing instructions that write the PC. An instruction that takes an exception (SWI,
// undefined, an abort) is taken to go on to the sequential instruction.
#pragma once

#include <cstdint>
#include <functional>

namespace rdihost {

// The state the next address depends on. r[15] is the address of the instruction itself (not
// the pipeline's view of the PC).
struct CoreView {
    uint32_t r[16] = {};
    uint32_t cpsr = 0;
    // Reads the word at a word-aligned address; false when it cannot be read.
    std::function<bool(uint32_t address, uint32_t* value)> readWord;
};

struct NextAddress {
    uint32_t address = 0;
    bool wren = false;  // the instruction there runs in Wren (16-bit) state
};

inline constexpr uint32_t kCpsrWren = 1u << 5;

// The next address after `instruction` (a Tarn word, or in Wren state the halfword in the low
// 16 bits) at view.r[15]. False when a value it needs cannot be read.
bool NextInstructionAddress(uint32_t instruction, const CoreView& view, NextAddress* next);

}  // namespace rdihost
