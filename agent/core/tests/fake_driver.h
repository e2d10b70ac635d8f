// A fake family driver for the agent core's tests: one table of generic operations over one
// fake core. The core has 64 KiB of memory in either byte order (with read-only words, transfer
// limits, a data abort at a chosen address and a log of every memory call), a register file by
// driver index, breakpoint units recorded as the driver receives them, the connection's private
// flags, the comms channel, coprocessor and stopgate registers, and a run model: the core stops
// after a number of polls, or as a test's script says.
//
// The table drives the core attached last (Attach); NewStoppedState attaches the process's own
// core, TheTarget(), and a fixture owning a core attaches that one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/drivers/dadgenop.h"

namespace fakedriver {

struct Call {
    char op;    // 'r' read, 'w' write
    int width;  // 1, 2 or 4
    uint32_t address;
    uint32_t count;  // units
    bool operator==(const Call&) const = default;
};

// What a stop test or a halt reports (entered 0: still running).
struct StopReport {
    uint32_t entered = 1, cause = 0, watchpoint = 0, pc = 0;
};

struct Core {
    // ---- memory ----
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);  // addresses wrap at 64 KiB
    bool bigEndian = false;
    std::vector<uint32_t> readOnly;  // word addresses whose driver writes are lost
    MaxTransferSizes limits{64, 64, 64, 64, 64, 64, 16};
    std::vector<Call> calls;
    int abortAt = -1;  // a memory call touching this address gives a data abort
    std::vector<uint32_t> downloadFlags;
    // ---- registers, by driver index (16: CPSR) ----
    uint32_t regs[64] = {};
    uint32_t registerCount = 42;      // indices from here on are refused
    std::vector<uint32_t> regWrites;  // indices written
    std::vector<uint32_t> regReads;
    // ---- private flags ----
    uint32_t flags = 0;
    std::vector<uint32_t> flagWrites;
    std::function<void()> onReadFlags;  // called before every read of the flags
    // ---- breakpoint units ----
    uint32_t B = 2, A = 2, C = 0;  // the break details the driver gives
    int setBreaksCalls = 0;
    int setBreaksError = 0;
    std::vector<std::vector<uint32_t>> dirtyUnits;  // per SetBreaks call, the dirty unit numbers
    uint32_t units[32][7] = {};
    std::vector<uint32_t> vectorCatch;
    // ---- running: starts, the stop test and halts ----
    // Without a script the core stops after `pollsUntilStop` polls (negative: never) at
    // `stopPc` with `stopCause`; a halt stops it when `haltWorks`.
    std::function<StopReport(int pass)> onTest;
    std::function<StopReport()> onHalt;
    bool inDebug = true;
    int pollsUntilStop = 1;
    int polls = 0;
    uint32_t stopPc = 0;
    uint32_t stopCause = 0;
    bool haltWorks = true;
    bool breakOnReset = false;
    bool resetAsserted = false;
    int starts = 0;  // starts of the program or of agent code
    int tests = 0;
    int halts = 0;
    uint32_t lastStartSingleStep = 0;
    uint32_t startCpsr = 0;
    uint32_t startAddress = 0;
    uint32_t lastCodeWord = 0;  // the word at the code area when code was started
    int initialises = 0;
    int finalises = 0;
    // ---- comms channel ----
    std::vector<uint32_t> toHostWords;    // words the core sends
    std::vector<uint32_t> fromHostWords;  // words the core received
    // ---- coprocessor and stopgate registers ----
    int cpResult = 0;
    uint32_t cpValue = 0;
    std::vector<uint32_t> cpRegisterValues;  // when long enough, the value of each register read
    std::vector<uint32_t> cpCalls;           // register numbers given to Read/WriteCPRegister
    std::vector<uint32_t> stopgateReads;
    // ---- identity ----
    std::string chip = "Tarn316";
    uint32_t revision = 1;
    uint32_t debugcellVersion = 2;

    // Memory in the core's byte order, `width` 1, 2 or 4 bytes, read-only words or not.
    uint32_t Get(uint32_t address, int width) const;
    void Put(uint32_t address, int width, uint32_t value);
    bool ReadOnly(uint32_t address) const;
    bool Aborts(uint32_t address, uint32_t bytes) const;
    // A test's view: words and halfwords; SetWord honours read-only words, SetBytes does not.
    uint32_t Word(uint32_t address) const { return Get(address, 4); }
    uint16_t Half(uint32_t address) const { return static_cast<uint16_t>(Get(address & ~1u, 2)); }
    void SetWord(uint32_t address, uint32_t value);
    void SetBytes(uint32_t address, const void* bytes, size_t n);
    std::string String(uint32_t address) const;  // up to the terminating zero
};

// The generic operations over the attached core: every slot the agent core uses.
const DADGenOp& Table();
// The connection state behind the handle the table's Initialise gives (its last error).
DADCommonState& Common();
DADDriverHandle Handle();
void Attach(Core* core);  // the core the table drives from now on (nullptr: none)
Core* Attached();

// The process's own core, set afresh and attached by NewStoppedState.
Core& TheTarget();

// A processor description with or without halfword support (the word at offset 68).
struct FakeDesc {
    std::vector<uint8_t> bytes;
    ppd::ProcDesc desc;
    explicit FakeDesc(bool halfwords);
};

// A state wired to TheTarget(), set afresh: stopped core, the fake table, a driver handle.
DAD_AgentState* NewStoppedState(const FakeDesc& desc, bool targetLittleEndian);

}  // namespace fakedriver
