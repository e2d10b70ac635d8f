// The execution, semihosting and breakpoint tests' set-up on the fake driver: a processor
// description with breakpoint unit attributes, an RDI 1.50 host that records messages and
// console traffic, and an agent state with a connected fake core, its manager and semihosting
// state.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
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
#include "agent/core/tests/fake_driver.h"
#include "agent/drivers/dadgenop.h"
#include "agent/tapclient/backoff.h"

namespace exectest {

using fakedriver::StopReport;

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
    fakedriver::Core core;
    DADGenOp table = fakedriver::Table();
    FakeProcDesc pd;
    RDI_HostIF host = MakeHost();
    DAD_AgentState st;
    explicit FakeAgent(uint32_t flags1 = 0, uint32_t flags2 = 0x21, uint32_t flags3 = 0, char family = '7',
                       uint32_t units = 2)
        : pd(flags1, flags2, flags3) {
        fakedriver::Attach(&core);
        core.registerCount = 64;
        core.limits = MaxTransferSizes{64, 64, 64, 64, 256, 256, 64};
        core.revision = 3;
        core.debugcellVersion = 3;
        core.A = units;
        core.B = units;
        g_messages.clear();
        g_console.clear();
        Session_SetUpAgent(&st);
        st.host = &DLL_HostServices();
        st.vectors = Edge_Vectors();
        st.genop = &table;
        st.driverHandle = fakedriver::Handle();
        st.ident.procDesc = pd.Get();
        st.ident.familyCharacter = static_cast<uint8_t>(family);
        st.ident.targetLittleEndian = 1;
        st.exec.coreRunning = 0;
        st.processorHostIF = &host;
        Edge_Agent() = &st;
        // The manager as the driver's open makes it, through the services the agent hands it.
        st.driverServices.agent.wpbpInitialise(&st.points.manager, &st.ident.procDesc, &st, nullptr,
                                               fakedriver::Handle(), &table, nullptr, &host, 0, 0, family, 0);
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
        fakedriver::Attach(nullptr);
    }
    ICEOS_State* os() { return static_cast<ICEOS_State*>(st.semihost.semihostingState); }
};

}  // namespace exectest
