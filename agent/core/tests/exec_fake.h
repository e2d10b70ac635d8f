// A fake core behind the generic-operations table for the execution, semihosting and
// breakpoint tests: byte-addressed little-endian memory, a register file by driver index,
// breakpoint units recorded as the driver would receive them, private flags and a scripted
// stop test.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/points/bphal.h"
#include "agent/core/points/point_manager.h"
#include "agent/core/semihost/semihost.h"
#include "agent/core/session/session.h"
#include "agent/drivers/dadgenop.h"
#include "agent/tapclient/backoff.h"

namespace exectest {

struct StopReport {
    uint32_t entered = 1, cause = 0, watchpoint = 0, pc = 0;
};

struct FakeCore {
    std::map<uint32_t, uint8_t> memory;
    std::vector<uint32_t> readOnly;  // word addresses whose writes are lost
    uint32_t regs[64] = {};
    uint32_t flags = 0;
    std::vector<uint32_t> flagWrites;
    uint32_t B = 2, A = 2, C = 0;
    int setBreaksCalls = 0;
    int setBreaksError = 0;
    std::vector<std::vector<uint32_t>> dirtyUnits;  // per SetBreaks call, the dirty unit numbers
    uint32_t units[32][7] = {};
    std::string chip = "Tarn316";
    uint32_t revision = 3;
    int starts = 0;
    int tests = 0;
    int halts = 0;
    uint32_t lastStartSingleStep = 0;
    // Called on every stop test; gives the report (entered 0: still running).
    std::function<StopReport(int pass)> onTest;
    std::function<StopReport()> onHalt;
    std::function<void()> onReadFlags;
    std::vector<uint32_t> toHostWords;    // words the core sends
    std::vector<uint32_t> fromHostWords;  // words the core received
    std::vector<uint32_t> vectorCatch;

    uint32_t Word(uint32_t a) const {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            auto it = memory.find(a + i);
            v = (v << 8) | (it == memory.end() ? 0u : it->second);
        }
        return v;
    }
    void SetWord(uint32_t a, uint32_t v) {
        for (uint32_t w : readOnly)
            if (w == (a & ~3u)) return;
        for (int i = 0; i < 4; ++i) memory[a + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint16_t Half(uint32_t a) const { return static_cast<uint16_t>(Word(a & ~1u) >> 0) & 0xFFFF; }
    void SetBytes(uint32_t a, const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) memory[a + static_cast<uint32_t>(i)] = static_cast<const uint8_t*>(p)[i];
    }
    std::string String(uint32_t a) const {
        std::string s;
        for (;; ++a) {
            auto it = memory.find(a);
            if (it == memory.end() || it->second == 0) return s;
            s.push_back(static_cast<char>(it->second));
        }
    }
};

inline FakeCore* g_core = nullptr;
inline DADCommonState g_common{};

namespace ops {
inline DriverStatus ReadWords(DADDriverHandle, uint32_t a, uint32_t* b, uint32_t n, uint32_t) {
    for (uint32_t i = 0; i < n; ++i) b[i] = g_core->Word(a + 4 * i);
    return DriverStatus::kOk;
}
inline DriverStatus WriteWords(DADDriverHandle, uint32_t a, const uint32_t* d, uint32_t n, uint32_t) {
    for (uint32_t i = 0; i < n; ++i) g_core->SetWord(a + 4 * i, d[i]);
    return DriverStatus::kOk;
}
inline DriverStatus ReadBytes(DADDriverHandle, uint32_t a, uint8_t* b, uint32_t n, uint32_t) {
    for (uint32_t i = 0; i < n; ++i) {
        auto it = g_core->memory.find(a + i);
        b[i] = it == g_core->memory.end() ? 0 : it->second;
    }
    return DriverStatus::kOk;
}
inline DriverStatus WriteBytes(DADDriverHandle, uint32_t a, const uint8_t* d, uint32_t n, uint32_t) {
    for (uint32_t i = 0; i < n; ++i) {
        bool ro = false;
        for (uint32_t w : g_core->readOnly) ro |= w == ((a + i) & ~3u);
        if (!ro) g_core->memory[a + i] = d[i];
    }
    return DriverStatus::kOk;
}
inline DriverStatus ReadHalves(DADDriverHandle, uint32_t a, uint16_t* b, uint32_t n, uint32_t) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t lo = 0, hi = 0;
        ReadBytes({}, a + 2 * i, &lo, 1, 0);
        ReadBytes({}, a + 2 * i + 1, &hi, 1, 0);
        b[i] = static_cast<uint16_t>(lo | hi << 8);
    }
    return DriverStatus::kOk;
}
inline DriverStatus WriteHalves(DADDriverHandle, uint32_t a, const uint16_t* d, uint32_t n, uint32_t) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t two[2] = {static_cast<uint8_t>(d[i]), static_cast<uint8_t>(d[i] >> 8)};
        WriteBytes({}, a + 2 * i, two, 2, 0);
    }
    return DriverStatus::kOk;
}
inline DriverStatus Limits(DADDriverHandle, MaxTransferSizes* s) {
    *s = MaxTransferSizes{64, 64, 64, 64, 256, 256, 64};
    return DriverStatus::kOk;
}
inline DriverStatus ReadReg(DADDriverHandle, uint32_t i, uint32_t* v) {
    if (i >= 64) return DriverStatus::kUnsupported;
    *v = g_core->regs[i];
    return DriverStatus::kOk;
}
inline DriverStatus WriteReg(DADDriverHandle, uint32_t i, uint32_t v) {
    if (i >= 64) return DriverStatus::kUnsupported;
    g_core->regs[i] = v;
    return DriverStatus::kOk;
}
inline DriverStatus ReadRegs(DADDriverHandle, uint32_t mask, uint32_t* v) {
    for (uint32_t i = 0; i < 32; ++i)
        if (mask & (1u << i)) *v++ = g_core->regs[i];
    return DriverStatus::kOk;
}
inline DriverStatus WriteRegs(DADDriverHandle, uint32_t mask, const uint32_t* v) {
    for (uint32_t i = 0; i < 32; ++i)
        if (mask & (1u << i)) g_core->regs[i] = *v++;
    return DriverStatus::kOk;
}
inline DriverStatus BreakDetails(DADDriverHandle, uint8_t, uint32_t, uint32_t* b, uint32_t* a, uint32_t* c) {
    *b = g_core->B;
    *a = g_core->A;
    *c = g_core->C;
    return DriverStatus::kOk;
}
inline DriverStatus SetBreaks(DADDriverHandle, uint32_t, uint32_t, uint32_t, const uint32_t* values) {
    ++g_core->setBreaksCalls;
    if (g_core->setBreaksError) return AsDriverStatus(g_core->setBreaksError);
    std::vector<uint32_t> dirty;
    for (uint32_t u = 0; u < 32; ++u) {
        const uint32_t* rec = values + 15 * u;
        if (!rec[14]) continue;
        dirty.push_back(u);
        for (int r = 0; r < 7; ++r)
            if (rec[7 + r]) g_core->units[u][r] = rec[r];
    }
    g_core->dirtyUnits.push_back(dirty);
    return DriverStatus::kOk;
}
inline DriverStatus ChipType(DADDriverHandle, char* name, uint32_t* revision, uint32_t* version) {
    if (name) std::snprintf(name, 256, "%s", g_core->chip.c_str());
    if (revision) *revision = g_core->revision;
    if (version) *version = 3;
    return DriverStatus::kOk;
}
inline DriverStatus Start(DADDriverHandle, uint8_t, uint32_t single) {
    ++g_core->starts;
    g_core->lastStartSingleStep = single;
    return DriverStatus::kOk;
}
inline int Test(DADDriverHandle, uint32_t, uint32_t* entered, uint32_t* cause, uint32_t* wp, uint32_t* pc,
                uint32_t* extra) {
    StopReport r = g_core->onTest ? g_core->onTest(g_core->tests) : StopReport{};
    ++g_core->tests;
    *entered = r.entered, *cause = r.cause, *wp = r.watchpoint, *pc = r.pc, *extra = 0;
    return 0;
}
inline DriverStatus Halt(DADDriverHandle, uint32_t* entered, uint32_t* cause, uint32_t* wp, uint32_t* pc,
                         uint32_t* extra) {
    ++g_core->halts;
    StopReport r = g_core->onHalt ? g_core->onHalt() : StopReport{1, 2, 0, 0};
    *entered = r.entered, *cause = r.cause, *wp = r.watchpoint, *pc = r.pc, *extra = 0;
    return DriverStatus::kOk;
}
inline DriverStatus ReadFlags(DADDriverHandle, uint32_t* f) {
    if (g_core->onReadFlags) g_core->onReadFlags();
    *f = g_core->flags;
    return DriverStatus::kOk;
}
inline DriverStatus WriteFlags(DADDriverHandle, uint32_t f) {
    g_core->flags = f;
    g_core->flagWrites.push_back(f);
    return DriverStatus::kOk;
}
inline DriverStatus ReadDCC(DADDriverHandle, uint32_t* b, uint32_t max, uint32_t* count) {
    uint32_t n = 0;
    while (n < max && !g_core->toHostWords.empty()) {
        b[n++] = g_core->toHostWords.front();
        g_core->toHostWords.erase(g_core->toHostWords.begin());
    }
    *count = n;
    return DriverStatus::kOk;
}
inline DriverStatus WriteDCC(DADDriverHandle, const uint32_t* w, uint32_t n, uint32_t* sent) {
    g_core->fromHostWords.insert(g_core->fromHostWords.end(), w, w + n);
    *sent = n;
    return DriverStatus::kOk;
}
inline DriverStatus VectorCatch(DADDriverHandle, uint32_t bits) {
    g_core->vectorCatch.push_back(bits);
    return DriverStatus::kOk;
}
}  // namespace ops

inline DADGenOp MakeTable() {
    DADGenOp t{};
    t.ReadMemoryWords = ops::ReadWords;
    t.WriteMemoryWords = ops::WriteWords;
    t.ReadMemoryBytes = ops::ReadBytes;
    t.WriteMemoryBytes = ops::WriteBytes;
    t.ReadMemoryHalfwords = ops::ReadHalves;
    t.WriteMemoryHalfwords = ops::WriteHalves;
    t.GetMaxTransferSizes = ops::Limits;
    t.ReadTarnReg = ops::ReadReg;
    t.WriteTarnReg = ops::WriteReg;
    t.ReadTarnRegs = ops::ReadRegs;
    t.WriteTarnRegs = ops::WriteRegs;
    t.GetBreakDetails = ops::BreakDetails;
    t.SetBreaks = ops::SetBreaks;
    t.GetChipType = ops::ChipType;
    t.StartExecution = ops::Start;
    t.TestForDebugStateEntry = ops::Test;
    t.HaltExecution = ops::Halt;
    t.ReadPrivateFlags = ops::ReadFlags;
    t.WritePrivateFlags = ops::WriteFlags;
    t.ReadDCCData = ops::ReadDCC;
    t.WriteDCCData = ops::WriteDCC;
    t.SetVectorCatch = ops::VectorCatch;
    return t;
}

// A processor description with the given flag words and an attribute table for units 0
// and 1: pair 0 breakpoint control 0x100 + u, pair 1 watchpoint 0x200 + u, pair 2 comparator
// 0x300 + u, pair 3 released 0x7.
inline uint32_t BreakControl(uint32_t u) { return 0x100 + u; }
inline uint32_t WatchControl(uint32_t u) { return 0x200 + u; }
inline uint32_t ComparatorControl(uint32_t u) { return 0x300 + u; }
inline constexpr uint32_t kReleasedControl = 0x7;

struct FakeProcDesc {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(216, 0);
    FakeProcDesc(uint32_t flags1, uint32_t flags2, uint32_t flags3) {
        auto at = [&](uint32_t offset, uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); };
        auto put = [&](uint32_t field, uint32_t v) { at(4 + field, v); };
        put(0, 104);  // attribute table
        put(68, 1);   // halfword access present
        put(72, flags1);
        put(80, flags2);
        put(96, flags3);
        at(104, 2);  // two entries
        at(108, 4);  // four pairs each
        for (uint32_t u = 0; u < 2; ++u) {
            const uint32_t rec = 128 + 44 * u;
            at(112 + 8 * u, 0);
            at(116 + 8 * u, rec);
            const uint32_t pairs[4][2] = {{BreakControl(u), 0x1F0},
                                          {WatchControl(u), 0x2F1},
                                          {ComparatorControl(u), 0x3F0},
                                          {kReleasedControl, 0}};
            for (uint32_t k = 0; k < 4; ++k) {
                at(rec + 12 + 8 * k, pairs[k][0]);
                at(rec + 16 + 8 * k, pairs[k][1]);
            }
        }
    }
    ppd::ProcDesc Get() const { return ppd::ProcDesc(bytes.data(), static_cast<uint32_t>(bytes.size()), 4); }
};

// Messages the agent shows, through the host log of an RDI 1.50 host.
inline std::vector<std::string> g_messages;
inline void HostLog(void*, const char* format, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    g_messages.emplace_back(text);
}
inline int HostMessage(void*, const char* text, int) {
    g_messages.emplace_back(text);
    return RDIAnswer_Yes;
}
inline std::string g_console;
inline int g_consoleWrites = 0;  // calls of the two console-output callbacks
inline void ConsoleWriteC(void*, int c) {
    ++g_consoleWrites;
    g_console.push_back(static_cast<char>(c));
}
inline int ConsoleWrite(void*, const char* b, int n) {
    ++g_consoleWrites;
    g_console.append(b, static_cast<size_t>(n));
    return 0;
}
inline std::vector<std::string> g_consoleInput;
inline char* ConsoleGets(void*, char* b, int n) {
    if (g_consoleInput.empty()) return nullptr;
    std::snprintf(b, static_cast<size_t>(n), "%s", g_consoleInput.front().c_str());
    g_consoleInput.erase(g_consoleInput.begin());
    return b;
}
inline int ConsoleReadC(void*) { return 'x'; }

inline RDI_HostIF MakeHost() {
    RDI_HostIF h{};
    h.dbgprint = HostLog;
    h.message = HostMessage;
    h.writec = ConsoleWriteC;
    h.readc = ConsoleReadC;
    h.write = ConsoleWrite;
    h.gets = ConsoleGets;
    return h;
}

// An agent state with a connected fake core, its manager and semihosting state.
struct FakeAgent {
    FakeCore core;
    DADGenOp table = MakeTable();
    FakeProcDesc pd;
    RDI_HostIF host = MakeHost();
    DAD_AgentState st;
    explicit FakeAgent(uint32_t flags1 = 0, uint32_t flags2 = 0x21, uint32_t flags3 = 0, char family = '7',
                       uint32_t units = 2)
        : pd(flags1, flags2, flags3) {
        g_core = &core;
        core.A = units;
        core.B = units;
        g_messages.clear();
        g_console.clear();
        Session_SetUpAgent(&st);
        st.host = &DLL_HostServices();
        st.vectors = Edge_Vectors();
        st.genop = &table;
        st.driverHandle.state = &g_common;
        st.ident.procDesc = pd.Get();
        st.ident.familyCharacter = static_cast<uint8_t>(family);
        st.ident.targetLittleEndian = 1;
        st.exec.coreRunning = 0;
        st.processorHostIF = &host;
        Edge_Agent() = &st;
        // The manager as the driver's open makes it, through the services the agent hands it.
        st.driverServices.agent.wpbpInitialise(&st.points.manager, &st.ident.procDesc, &st, nullptr,
                                               DADDriverHandle{&g_common}, &table, nullptr, &host, 0, 0, family, 0);
        ICEOS_State* os = ICEOS_Initialise(&st, &host);
        st.semihost.semihostingState = os;
        st.semihost.tarnSwi = os->tarnSwi;
        st.semihost.wrenSwi = os->wrenSwi;
    }
    ~FakeAgent() {
        BackOff_Finalise(st.exec.backOff);
        st.exec.backOff = nullptr;
        ICEOS_Finalise(static_cast<ICEOS_State*>(st.semihost.semihostingState));
        st.semihost.semihostingState = nullptr;
        st.driverServices.agent.wpbpFinalise(&st.points.manager);
        Edge_Agent() = nullptr;
        g_core = nullptr;
    }
    ICEOS_State* os() { return static_cast<ICEOS_State*>(st.semihost.semihostingState); }
};

}  // namespace exectest
