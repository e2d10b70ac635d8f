// Open and close of a Vireo core connection: the probe for a running handler, the choice of the
// handler address, the handler download (with or without a reset of the target) and the mode
// the core is left in.
#include <cstdio>
#include <new>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/cp15_registry.h"
#include "agent/drivers/vireo/vireo_genop.h"
#include "agent/drivers/vireo/vireo_handler.h"
#include "agent/drivers/vireo/vireo_state.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "rdi/rdi.h"

namespace vireo {

namespace {

const DriverServices kNeutralServices{};

constexpr uint32_t kDefaultHandlerBase = 0xFF000000u;
constexpr uint32_t kProbePasses = 1024;
constexpr uint32_t kReadLinkRegister = 0xE1A0000E;  // mov r0, lr
constexpr uint32_t kHoldResetFeature = 0x200;       // the system reset stays asserted during the download
constexpr uint32_t kResetTrapFeature = 0x800;       // the reset trap goes with the hold-reset request
constexpr uint32_t kDownloadDcsr = kDcsrHaltMode | kDcsrTrapReset;
constexpr uint32_t kOnExitMonitorMode = 1, kOnExitKeepHandler = 2;
constexpr uint32_t kMonitorOnExitSetting = 3;
constexpr uint32_t kHighIdMarker = 0x00B1;

enum class Probe { DownloadWithReset, InDebugState, Idle, MonitorMode };

uint32_t HotPlugging(const VireoState* s) {
    const DriverAgentServices& a = AgentServices(s);
    return a.debugHandlerHotPlugging ? static_cast<uint32_t>(a.debugHandlerHotPlugging()) : 1;
}

int WithRetry(VireoState* s, TAPOp_Error (*call)(uint8_t, uint8_t, uint8_t), uint8_t level, uint8_t deselect) {
    TAPOp_Error e;
    while ((e = call(s->common.connectId, level, deselect)) == pp::tapop::kErrBusy) pp::SleepMs(0);
    return s->link->Check(e);
}

int OpenTap(VireoState* s) {
    const DriverAgentServices& a = AgentServices(s);
    char driver[64] = "";
    char type = ' ';
    if (a.getConfiguredDriver)
        if (int e = a.getConfiguredDriver(driver, sizeof driver, &type)) return e;
    const char* name = a.getConfiguredConnectionName ? a.getConfiguredConnectionName() : nullptr;
    const JtagInstructions ir = ReadJtagInstructions(&s->common.procDesc);
    const uint8_t chains[1] = {0};
    const auto intest = static_cast<uint16_t>((1u << ir.irLength) - 1);
    uint8_t id = 0;
    TAPOp_Error e;
    while ((e = TAPOp_OpenConnection(s->tapPos, &id, 1, chains, 1, ir.irLength, intest, 0, 0, 1,
                                     name ? name : "Polyprobe", driver)) == pp::tapop::kErrBusy)
        pp::SleepMs(0);
    s->link = std::make_unique<JtagLink>(id, ir, s->common.scrman, &s->common.lastError);
    if (e != pp::tapop::kOk) return s->link->Check(e);
    s->common.connectId = id;
    s->connected = true;
    return 0;
}

// Whether a handler is running, and in which state.
int ProbeHandler(VireoState* s, Probe* result) {
    uint32_t dcsr = 0;
    if (HotPlugging(s))
        if (int e = s->link->ReadDcsr(&dcsr)) return e;
    if (s->monitorMode) {
        *result = Probe::MonitorMode;
        if (int e = s->link->ClearReceiveRegister()) return e;
        return (dcsr & kDcsrHaltMode) ? s->link->WriteDcsr(dcsr & ~kDcsrHaltMode, false, false) : 0;
    }
    *result = Probe::DownloadWithReset;
    // Method 0 outside halt mode: nothing has debugged the core since power-on. In halt mode it
    // is also what the reset trap leaves behind a handler loaded with a reset, which a session
    // that never restarted the core leaves in debug state with its entry header waiting in the
    // transmit register: that handler is probed for like any other.
    const uint32_t method = (dcsr >> kDcsrEntryShift) & 7;
    if (method == 0 && !(dcsr & kDcsrHaltMode)) return 0;
    if (int e = s->link->ClearReceiveRegister()) return e;
    if (!(dcsr & (kDcsrHaltMode | kDcsrTrapReset)))
        if (int e = s->link->WriteDcsr(dcsr | kDcsrHaltMode | kDcsrTrapReset, false, false)) return e;
    uint32_t word = 0;
    for (uint32_t pass = 0; pass < kProbePasses; ++pass) {
        bool got = false;
        if (int e = s->link->PollHandler(&word, &got)) return e;
        if (!got && method == kEntryNoEvent) {
            int e = RequestHalt(s);
            if (!e) e = ReceiveWord(s, &word);
            if (e && e != StatusCode(DriverStatus::kHandlerNoAnswer)) return e;
            s->common.lastError = DriverStatus::kOk;
        }
        if (word == kIdleMarker) {
            *result = Probe::Idle;
            return 0;
        }
        if ((word >> 16) == kHighIdMarker) {
            *result = Probe::InDebugState;
            return 0;
        }
        if (!got || method == kEntryNoEvent) return 0;
    }
    return 0;
}

}  // namespace

const DriverAgentServices& AgentServices(const VireoState* s) {
    return (s->common.services ? *s->common.services : kNeutralServices).agent;
}

uint32_t HandlerBase(const VireoState* s) { return s->handlerEntry - kHandlerEntry; }

DriverStatus Keep(VireoState* s, DriverStatus status) {
    if (Failed(status)) s->common.lastError = status;
    return status;
}

// Chooses the handler address. Configuring: the configured base, rounded down to a 2 KB
// boundary with a warning, checked against the vector settings. Checking: the base of a handler
// found running, kept when the user agrees.
int SetHandlerBase(VireoState* s, uint32_t address, bool configuring) {
    uint32_t base = address;
    if (base & (kHandlerAlignment - 1)) {
        base &= ~(kHandlerAlignment - 1);
        if (configuring) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "Warning: The debug handler base address must be aligned on a 2KB boundary. (Rounding "
                          "address to 0x%08X.)",
                          static_cast<unsigned>(base));
            Ask(s, text, "Error", RDIMsg_OK | RDIMsg_IconExclamation);
        }
    }
    const uint32_t entry = base + kHandlerEntry;
    if (configuring) {
        RefreshVectorSettings(s);
        if (int e = CheckBaseAddress(entry, s->vectors)) return StatusCode(Keep(s, e));
    } else if (entry != s->handlerEntry) {
        char text[400];
        std::snprintf(text, sizeof text,
                      "Warning: The debug handler is loaded at address 0x%08X, but Polyprobe has been configured to "
                      "load the debug handler at address 0x%08X.\nTo download a debug handler at the configured "
                      "address, Polyprobe will have to reset the processor.\n Should Polyprobe continue with the "
                      "existing debug handler?",
                      static_cast<unsigned>(base), static_cast<unsigned>(HandlerBase(s)));
        const int answer = Ask(s, text, "Warning", RDIMsg_YesNoCancel | RDIMsg_IconQuestion);
        if (answer == RDIAnswer_No) return StatusCode(Keep(s, DriverStatus::kReloadHandler));
        if (answer != RDIAnswer_Yes) return StatusCode(Keep(s, DriverStatus::kResetDeclined));
    }
    s->handlerEntry = entry;
    return 0;
}

namespace {

void ResetDelays(const VireoState* s, uint32_t d[5]) {
    const DriverAgentServices& a = AgentServices(s);
    static const uint32_t kDefaults[5] = {10, 200, 10, 10, 20};
    for (int i = 0; i < 5; ++i) d[i] = kDefaults[i];
    if (a.vireoResetTimes) a.vireoResetTimes(d);
}

int ResetIntoHeldReset(VireoState* s, const uint32_t d[5], uint32_t features, bool* srstHeld) {
    if (int e = WithRetry(s, TAPOp_SystemResetSignal, 1, 1)) return e;
    pp::SleepMs(d[0]);
    if (int e = WithRetry(s, TAPOp_SetNTRSTSignal, 1, 0)) return e;
    pp::SleepMs(d[2]);
    if (int e = WithRetry(s, TAPOp_SetNTRSTSignal, 0, 1)) return e;
    pp::SleepMs(d[3]);
    const uint32_t tdi = 0, tms = 0xBF;
    TAPOp_Error t;
    while ((t = TAPOp_AnySequence_W(s->common.connectId, 8, &tdi, &tms, 1)) == pp::tapop::kErrBusy) pp::SleepMs(0);
    if (int e = s->link->Check(t)) return e;
    s->link->ForgetInstruction();
    const uint32_t value = kDcsrHaltMode | ((features & kResetTrapFeature) ? kDcsrTrapReset : 0);
    if (int e = s->link->WriteDcsr(value, false, true)) return e;
    if (features & kHoldResetFeature) {
        *srstHeld = true;
        return 0;
    }
    if (int e = WithRetry(s, TAPOp_SystemResetSignal, 0, 1)) return e;
    pp::SleepMs(d[1]);
    return s->link->WriteDcsr(value, false, true);
}

// The 62 handler lines (line 0 of each half stays for the vector lines).
int HandlerLines(VireoState* s, std::vector<LineEntry>* lines) {
    const uint32_t* words = DebugHandlerWords();
    const uint32_t base = HandlerBase(s);
    for (uint32_t line = 0; line < kHandlerWords / kHandlerLineWords; ++line) {
        const uint32_t* w = words + line * kHandlerLineWords;
        if (line % 32 == 0) {
            for (uint32_t i = 0; i < kHandlerLineWords; ++i)
                if (w[i] != kNopWord)
                    Ask(s, "Error: The debug handler does not have NOPs in the right place (internal fault)", "Error",
                        RDIMsg_OK | RDIMsg_IconStop);
            continue;
        }
        LineEntry e{base + 32 * line, {}};
        for (uint32_t i = 0; i < kHandlerLineWords; ++i) e.words[i] = w[i];
        lines->push_back(e);
    }
    return 0;
}

}  // namespace

int DownloadHandler(VireoState* s, bool withReset) {
    uint32_t d[5];
    ResetDelays(s, d);
    const uint32_t features = s->common.procDesc ? s->common.procDesc.Flags2() : 0;
    bool srstHeld = false;
    int e = withReset ? ResetIntoHeldReset(s, d, features, &srstHeld) : s->link->WriteDcsr(kDcsrHaltMode, false, false);
    if (e) return e;
    std::vector<LineEntry> lines;
    HandlerLines(s, &lines);
    if ((e = s->link->SelectInstruction(s->link->Instructions().ldic))) return e;
    ForgetVectorSet(s, false);
    if ((e = s->link->InvalidateMiniICache())) return e;
    ForgetVectorSet(s, true);
    if ((e = LoadICacheLines(s, lines.data(), static_cast<uint32_t>(lines.size())))) return e;
    if ((e = LoadDefaultVectorLines(s))) return e;
    pp::SleepMs(d[4]);
    if (withReset) {
        if (!(features & kResetTrapFeature))
            if ((e = s->link->WriteDcsr(kDownloadDcsr, false, true))) return e;
        if ((e = s->link->WriteDcsr(kDownloadDcsr, false, false))) return e;
        if (srstHeld) {
            pp::SleepMs(20);
            if ((e = WithRetry(s, TAPOp_SystemResetSignal, 0, 1))) return e;
            pp::SleepMs(d[1]);
        }
        s->running = 1;
    }
    s->link->SetDcsrCopy(kDownloadDcsr);
    s->dcsrLowBits = 0;
    return 0;
}

namespace {

int DownloadWithReset(VireoState* s, bool* entered) {
    if (HotPlugging(s)) {
        const int answer = Ask(s,
                               "Warning: The debug handler can only be loaded onto the processor by resetting the "
                               "processor.\nShould the processor be reset?",
                               "Warning", RDIMsg_YesNo | RDIMsg_IconExclamation);
        if (answer != RDIAnswer_Yes) return StatusCode(Keep(s, DriverStatus::kResetDeclined));
    }
    int e = DownloadHandler(s, true);
    if (!e) e = s->link->ClearReceiveRegister();
    if (!e) e = WaitForDebugEntry(s, entered);
    return e;
}

// A handler found in debug state: take its entry, then find its base from the link register of
// its call of the agent's sequence.
int AdoptRunningHandler(VireoState* s, bool* entered, bool* reload) {
    *entered = true;
    if (int e = ProcessDebugEntry(s, true)) return e;
    uint32_t lr = 0;
    const uint32_t configured = s->handlerEntry;
    // The sequence's branch needs an entry; the found handler's own is not known yet, so the
    // configured one stands in (its line at 0 only runs once the handler calls address 4).
    if (int e = ExecuteInstructionSequence(s, 1, nullptr, &lr, 1, &kReadLinkRegister)) return e;
    s->handlerEntry = configured;
    const int e = SetHandlerBase(s, lr, false);
    if (e == StatusCode(DriverStatus::kReloadHandler)) {
        s->common.lastError = DriverStatus::kOk;
        *reload = true;
        return 0;
    }
    if (e) return e;
    return LoadDefaultVectorLines(s);
}

int Connect(VireoState* s, Probe probe, bool* entered) {
    switch (probe) {
        case Probe::MonitorMode:
            return 0;
        case Probe::DownloadWithReset:
            return DownloadWithReset(s, entered);
        case Probe::InDebugState: {
            bool reload = false;
            if (int e = AdoptRunningHandler(s, entered, &reload)) return e;
            return reload ? DownloadWithReset(s, entered) : 0;
        }
        case Probe::Idle: {
            int e = DownloadHandler(s, false);
            if (!e) e = SendWord(s, 0);
            s->running = 1;
            if (!e) e = WaitForDebugEntry(s, entered);
            // The core ran without a debugger: its instruction cache may hold what it fetched.
            const cp15FunctionTable* t = CacheTable(s);
            if (!e && *entered && t != nullptr && t->FlushCache != nullptr)
                e = StatusCode(t->FlushCache(s->common.cp15Context, cp15sel::kInstruction));
            return e;
        }
    }
    return 0;
}

int RunnerLoad(DADDriverHandle h, uint32_t n, const uint32_t* instructions, uint32_t addReturn) {
    return LoadInstructionSequence(State(h), n, instructions, addReturn != 0);
}
int RunnerExecute(DADDriverHandle h, uint32_t k, const uint32_t* in, uint32_t* out) {
    return ExecuteInstruction(State(h), k, in, out);
}

// The cache table of the core, handed the way to run code through the handler.
int OpenCacheTable(VireoState* s, DADDriverHandle h, const ppd::ProcDesc* procDesc) {
    const cp15FunctionTable* table = DAD_Cp15TableFor('S', procDesc->Flags1());
    if (table == nullptr || table->Initialise == nullptr) return 0;
    s->runner = HandlerCodeRunner{h, RunnerLoad, RunnerExecute};
    void* ctx = nullptr;
    const int e =
        StatusCode(table->Initialise(&ctx, &s->runner, s->common.scrman, s->agent, h, &Vireo_DADGenOp,
                                     s->common.connectId, nullptr, procDesc, s->common.chipRevision, s->hostif));
    s->common.cp15 = table;
    s->common.cp15Context = ctx;
    return e;
}

int InitialiseTail(VireoState* s, DADDriverHandle h, const ppd::ProcDesc* procDesc) {
    int first = 0;
    auto keep = [&](int e) {
        if (!first) first = e;
        return first;
    };
    keep(DefineMacros(s));
    uint32_t id = 0;
    keep(s->link->ReadIdcode(&id));
    s->idcode = id;
    s->common.chipRevision = id >> 28;
    if (!s->monitorMode) keep(OpenCacheTable(s, h, procDesc));
    Probe probe = Probe::DownloadWithReset;
    keep(ProbeHandler(s, &probe));
    if (!s->monitorMode) {
        const DriverAgentServices& a = AgentServices(s);
        keep(SetHandlerBase(s, a.debugHandlerBaseAddress ? a.debugHandlerBaseAddress() : kDefaultHandlerBase, true));
    }
    bool entered = false;
    if (!first) keep(Connect(s, probe, &entered));
    if (first) return first;
    if (!s->monitorMode) {
        if (!entered) return StatusCode(DriverStatus::kNoDebugEntry);
        keep(SetVectorCatch(s, 0));
    }
    const DriverAgentServices& a = AgentServices(s);
    if (a.wpbpInitialise)
        keep(a.wpbpInitialise(s->wpbp, procDesc, s->agent, s->common.scrman, h, &Vireo_DADGenOp, nullptr, s->hostif,
                              s->tapPos, s->common.connectId, 'S', s->monitorMode));
    return first;
}

}  // namespace

int Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family, SCRMan** scrmanOut,
               DADDriverHandle* handleOut, WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode,
               const DriverServices* services) {
    handleOut->state = nullptr;
    if (scrmanOut) *scrmanOut = nullptr;
    if (family != 'S') return StatusCode(DriverStatus::kUnsupportedFamily);
    auto* s = new (std::nothrow) VireoState{};
    if (!s) return StatusCode(DriverStatus::kOutOfMemory);
    s->common.services = services ? services : &kNeutralServices;
    s->common.procDesc = *procDesc;
    s->common.debugcellVersion = 0xFFFFFFFFu;
    s->tapPos = tapPos;
    s->agent = agent;
    s->hostif = hostif;
    s->monitorMode = monitorMode;
    s->wpbp = wpbpLocation;
    DADDriverHandle h{&s->common};

    SCRManImage image = SCRMan_ImageFromProcDesc(*procDesc);
    int e = SCRMan_Initialise(&s->common.scrman, &image, agent, const_cast<RDI_HostIF*>(hostif), &s->common.lastError,
                              &s->common.services->client);
    if (!e) e = OpenTap(s);
    if (!e) {
        SCRMan_SetConnectId(s->common.scrman, &s->common.connectId, nullptr);
        e = InitialiseTail(s, h, procDesc);
    }
    if (e) {
        Finalise(h);
        if (wpbpLocation) *wpbpLocation = nullptr;
        return e;
    }
    if (scrmanOut) *scrmanOut = s->common.scrman;
    *handleOut = h;
    return 0;
}

int Finalise(DADDriverHandle h) {
    VireoState* s = State(h);
    if (!s) return 0;
    const DriverAgentServices& a = AgentServices(s);
    if (s->wpbp && *s->wpbp && a.wpbpFinalise) a.wpbpFinalise(s->wpbp);
    if (s->connected) {
        // The handler takes the registers and enters again; its report stays in the transmit
        // register, where the next open finds a handler in debug state.
        if (!s->running && s->regsValid) SendRegisters(s, kCmdWriteBack, true);
        const uint32_t onExit = s->monitorMode ? kMonitorOnExitSetting
                                               : (a.vireoOnExitSetting ? a.vireoOnExitSetting() : kOnExitKeepHandler);
        if (s->running && !(onExit & kOnExitKeepHandler) &&
            s->link->SelectInstruction(s->link->Instructions().ldic) == 0)
            s->link->InvalidateMiniICache();
        uint32_t dcsr = 0;
        if (s->link->ReadDcsr(&dcsr) == 0) {
            // The trace-buffer controls the debugger set since the last restart go with this
            // write: no restart follows to carry them.
            if (!s->running) dcsr = (dcsr & ~kDcsrLowBits) | s->dcsrLowBits;
            if (onExit & kOnExitMonitorMode)
                s->link->WriteDcsr(dcsr & ~(kDcsrHaltMode | kDcsrVectorTraps), false, false);
            else
                s->link->WriteDcsr(dcsr | kDcsrTrapReset, false, false);
        }
    }
    if (const cp15FunctionTable* table = CacheTable(s); table && table->Finalise)
        table->Finalise(s->common.cp15Context);
    s->common.cp15Context = nullptr;
    if (s->common.scrman) SCRMan_SetConnectId(s->common.scrman, nullptr, nullptr);
    if (s->connected)
        while (TAPOp_CloseConnection(s->common.connectId) == pp::tapop::kErrBusy) pp::SleepMs(0);
    if (s->common.scrman) SCRMan_Finalise(s->common.scrman);
    delete s;
    return 0;
}

}  // namespace vireo
