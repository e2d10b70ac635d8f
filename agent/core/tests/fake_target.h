// A fake family driver behind a DADGenOp table: 64 KiB of target memory in either byte
// order, 37+ registers, configurable transfer limits, and a log of every memory call, so
// that the agent core's splitting, byte-order conversion and put-back can be checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"

namespace faketarget {

struct Call {
    char op;    // 'r' read, 'w' write
    int width;  // 1, 2 or 4
    uint32_t address;
    uint32_t count;  // units
    bool operator==(const Call&) const = default;
};

struct Target {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
    bool bigEndian = false;
    MaxTransferSizes limits{64, 64, 64, 64, 64, 64, 16};
    std::vector<Call> calls;
    uint32_t regs[42] = {};
    std::vector<uint32_t> regWrites;  // indices written
    std::vector<uint32_t> regReads;
    int abortAt = -1;  // a memory call touching this address gives 45
    std::vector<uint32_t> downloadFlags;
    // Code execution: the core stops after `pollsUntilStop` polls at `stopPc`.
    int pollsUntilStop = 1;
    int polls = 0;
    uint32_t stopPc = 0;
    uint32_t stopCause = 0;
    uint32_t startCpsr = 0;
    uint32_t startAddress = 0;
    int starts = 0;
    int finalises = 0;
    int initialises = 0;
    // Debug state as the reset paths see it.
    bool inDebug = true;
    bool haltWorks = true;
    bool breakOnReset = false;
    bool resetAsserted = false;
    uint32_t privateFlags = 0;
    // Coprocessor access through the driver: the answer, and what was asked.
    int cpResult = 0;
    uint32_t cpValue = 0;
    std::vector<uint32_t> cpRegisterValues;  // when long enough, the value of each register read
    std::vector<uint32_t> cpCalls;           // register numbers given to Read/WriteCPRegister
    uint32_t lastCodeWord = 0;               // the word at the code area when code was started
    std::vector<uint32_t> stopgateReads;
    uint32_t debugcellVersion = 2;

    uint32_t Get(uint32_t address, int width) const {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) {
            uint32_t byte = memory[(address + i) & 0xFFFF];
            v |= bigEndian ? byte << (8 * (width - 1 - i)) : byte << (8 * i);
        }
        return v;
    }
    void Put(uint32_t address, int width, uint32_t v) {
        for (int i = 0; i < width; ++i) {
            uint8_t byte = static_cast<uint8_t>(bigEndian ? v >> (8 * (width - 1 - i)) : v >> (8 * i));
            memory[(address + i) & 0xFFFF] = byte;
        }
    }
    bool Aborts(uint32_t address, uint32_t bytes) const {
        return abortAt >= 0 && static_cast<uint32_t>(abortAt) >= address &&
               static_cast<uint32_t>(abortAt) < address + bytes;
    }
};

// The one fake of the process (the table's functions are plain functions).
Target& TheTarget();
const DADGenOp& FakeTable();

// A processor description with or without halfword support (the word at offset 68).
struct FakeDesc {
    std::vector<uint8_t> bytes;
    ppd::ProcDesc desc;
    explicit FakeDesc(bool halfwords);
};

// A state wired to the fake: stopped core, the fake table, a driver handle.
DAD_AgentState* NewStoppedState(const FakeDesc& desc, bool targetLittleEndian);

}  // namespace faketarget
