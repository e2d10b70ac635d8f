// Marlin DSP breakpoints: breakpoint words planted in the Tarn core's memory, or one of the two
// hardware units of the Marlin debug logic. Everything here needs a Marlin connection (the
// connection block and register cache of the Marlin driver); without one the breakpoint list
// stays empty. A planted word is noted with the memory module (placed_words.h), whose reads show
// the program's word and whose writes there become it.
#pragma once

#include <cstdint>

#include "agent/drivers/marlin_table.h"
#include "rdi/rdi.h"

struct DAD_AgentState;

inline constexpr uint32_t kMarlinBreakWord = 0xFEC00000u;

// Installs (or, with null, removes) the Marlin connection; the breakpoint list is emptied.
struct MarlinBreak {
    MarlinBreak* next = nullptr;
    uint32_t address = 0;
    uint32_t saved = 0;
    uint32_t references = 1;
    uint32_t unit = 0;
    uint32_t kind = 0;  // 0 hardware unit, 2 breakpoint word in memory
};

// The Marlin state of one agent; its breakpoint list goes with it.
struct MarlinState {
    bool connected = false;
    MarlinConnection connection{};
    MarlinBreak* list = nullptr;
    uint32_t unitsInUse = 0;
    uint32_t memoryBreaks = 0;
    uint32_t savedRegisters[8] = {};
    bool breakAtPc = false;
    bool restartNeeded = false;
    bool stepping = false;  // the agent single-steps the Marlin

    MarlinState() = default;
    MarlinState(const MarlinState&) = delete;
    MarlinState& operator=(const MarlinState&) = delete;
    ~MarlinState() {
        while (list != nullptr) {
            MarlinBreak* next = list->next;
            delete list;
            list = next;
        }
    }
};

void Marlin_SetConnection(DAD_AgentState* state, const MarlinConnection* connection);
bool Marlin_Connected(const DAD_AgentState* state);

int Marlin_SetBreak(DAD_AgentState* state, uint32_t address, RDI_PointHandle* handle);
int MarlinClearBreak(DAD_AgentState* state, RDI_PointHandle handle);
// True when handle is a Marlin breakpoint: its hardware unit and 1 for a hardware one, 0 for a
// memory one.
bool Marlin_FindBreak(DAD_AgentState* state, RDI_PointHandle handle, uint32_t* unit, uint32_t* hardware);

int MarlinRestartSequence(DAD_AgentState* state);
int MarlinStepPrepare(DAD_AgentState* state);
int MarlinStepFinish(DAD_AgentState* state);

// The Marlin's part of a run of the core, each skipped without a Marlin connection (always, in
// this system). Before the core starts: flush the register cache, the restart sequence when it
// is needed, resume. After the execution loop: the post-execution handler, then the stop: whether
// the Marlin saw the synchronised start cancelled and the address it stopped at (register 2 of
// bank 0). Results are RDI errors (mapped, target status first).
int Marlin_BeforeRun(DAD_AgentState* state);
int Marlin_AfterRun(DAD_AgentState* state);
struct MarlinStop {
    bool syncStartCancelled = false;
    uint32_t address = 0;
};
int Marlin_DecodeStop(DAD_AgentState* state, MarlinStop* stop);
// Around a long write to target memory: the Marlin connection's download flag (a driver status).
int Marlin_SetDownloadFlag(DAD_AgentState* state, int on);
// What the Tarn drivers ask of the agent about the Marlin: its connection record (null without
// one) and whether the agent is stepping it.
MrlConnection* Marlin_ConnectionRecord(const DAD_AgentState* state);
bool Marlin_IsStepping(const DAD_AgentState* state);

// The Marlin breakpoint at address (the Marlin's stop address), or null.
RDI_PointHandle Marlin_BreakAt(DAD_AgentState* state, uint32_t address);

// Flags of the Marlin state (tests and the execution loop): a break word planted in memory, the
// restart sequence wanted before the next run (after a plant, a removal or a debugger's write).
bool Marlin_BreakWordsInMemory(const DAD_AgentState* state);
bool Marlin_RestartNeeded(const DAD_AgentState* state);
void Marlin_MarkRestartNeeded(DAD_AgentState* state);
int Marlin_BreakpointCount(const DAD_AgentState* state);
