// Where a stopped core goes next: the address of the instruction that follows the one at the PC,
// worked out from that instruction and the core's registers, flags and memory. rdihost uses it
// to step one instruction on a core that has no single step of its own: a temporary breakpoint
// at the next address, then a run.
//
// Covered: the sequential instruction, branches (with their condition decided by the flags),
// branch-and-exchange, loads of the PC from memory (single and multiple loads, Wren pops) and
// data-processing instructions that write the PC. An instruction that always raises an exception
// (a SWI whose condition holds, a permanently undefined encoding) also names that exception's
// vector; it goes on to the sequential instruction when the exception handler returns (or the
// debugger serves a semihosting SWI). Other exceptions (aborts, coprocessors a core lacks) are
// not foreseen.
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

// Vector offsets (from the vector base) of the exceptions an instruction raises by itself.
inline constexpr uint32_t kNoVector = 0;  // the reset vector is never an instruction's
inline constexpr uint32_t kUndefinedVector = 0x04;
inline constexpr uint32_t kSwiVector = 0x08;

struct NextAddress {
    uint32_t address = 0;
    bool wren = false;            // the instruction there runs in Wren (16-bit) state
    uint32_t vector = kNoVector;  // the exception the instruction raises, by its vector offset
};

inline constexpr uint32_t kCpsrWren = 1u << 5;

// The next address after `instruction` (a Tarn word, or in Wren state the halfword in the low
// 16 bits) at view.r[15]. False when a value it needs cannot be read.
bool NextInstructionAddress(uint32_t instruction, const CoreView& view, NextAddress* next);

}  // namespace rdihost
