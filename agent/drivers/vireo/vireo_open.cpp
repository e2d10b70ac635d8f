// Open and close of a Vireo core connection: the probe for a running handler, the choice of the
// handler address, the handler download (with or without a reset of the target) and the mode
// the core is left in.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/cp15_registry.h"
#include "agent/drivers/vireo/vireo_genop.h"
#include "agent/drivers/vireo/vireo_handler.h"
#include "agent/drivers/vireo/vireo_settings.h"
#include "agent/drivers/vireo/vireo_state.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "rdi/rdi.h"

namespace vireo {

using tapclient::RetryBusy;

namespace {

const DriverServices kNeutralServices{};

constexpr uint32_t kProbePasses = 1024;
constexpr uint32_t kReadLinkRegister = 0xE1A0000E;  // mov r0, lr
constexpr uint32_t kHoldResetFeature = 0x200;       // the system reset stays asserted during the download
constexpr uint32_t kResetTrapFeature = 0x800;       // the reset trap goes with the hold-reset request
constexpr uint32_t kDownloadDcsr = kDcsrHaltMode | kDcsrTrapReset;
constexpr uint32_t kOnExitMonitorMode = 1, kOnExitKeepHandler = 2;
constexpr uint32_t kMonitorOnExitSetting = 3;
constexpr uint32_t kHighIdMarker = 0x00B1;

enum class Probe { DownloadWithReset, InDebugState, Idle, MonitorMode };

uint32_t HotPlugging(const VireoState* s) { return ReadSettings(AgentServices(s))[kHotDebug]; }

DriverStatus WithRetry(VireoState* s, TAPOp_Error (*call)(pp::tapclient::TAPOpClient&, uint8_t, uint8_t, uint8_t),
                       uint8_t level, uint8_t deselect) {
    return s->link->Check(RetryBusy([&] { return call(*s->common.client, s->common.connectId, level, deselect); }));
}

DriverStatus OpenTap(VireoState* s) {
    const DriverAgentServices& a = AgentServices(s);
    char driver[64] = "";
    char type = ' ';
    if (a.getConfiguredDriver)
        if (const DriverStatus e = AsDriverStatus(a.getConfiguredDriver(driver, sizeof driver, &type)); Failed(e))
            return e;
    const char* name = a.getConfiguredConnectionName ? a.getConfiguredConnectionName() : nullptr;
    const JtagInstructions ir = ReadJtagInstructions(&s->common.procDesc);
    const uint8_t chains[1] = {0};
    const auto intest = static_cast<uint16_t>((1u << ir.irLength) - 1);
    uint8_t id = 0;
    const TAPOp_Error e = RetryBusy([&] {
        return TAPOp_OpenConnection(*s->common.client, s->tapPos, &id, 1, chains, 1, ir.irLength, intest, 0, 0, 1,
                                    name ? name : "Polyprobe", driver);
    });
    s->link = std::make_unique<JtagLink>(*s->common.client, id, ir, s->common.scrman, &s->common.lastError);
    if (e != pp::tapop::kOk) return s->link->Check(e);
    s->common.connectId = id;
    s->connected = true;
    return DriverStatus::kOk;
}

// Whether a handler is running, and in which state.
DriverStatus ProbeHandler(VireoState* s, Probe* result) {
    uint32_t dcsr = 0;
    if (HotPlugging(s))
        if (DriverStatus e = s->link->ReadDcsr(&dcsr); Failed(e)) return e;
    if (s->monitorMode) {
        *result = Probe::MonitorMode;
        if (DriverStatus e = s->link->ClearReceiveRegister(); Failed(e)) return e;
        return (dcsr & kDcsrHaltMode) ? s->link->WriteDcsr(dcsr & ~kDcsrHaltMode, false, false) : DriverStatus::kOk;
    }
    *result = Probe::DownloadWithReset;
    // Method 0 outside halt mode: nothing has debugged the core since power-on. In halt mode it
    // is also what the reset trap leaves behind a handler loaded with a reset, which a session
    // that never restarted the core leaves in debug state with its entry header waiting in the
    // transmit register: that handler is probed for like any other.
    const uint32_t method = (dcsr >> kDcsrEntryShift) & 7;
    if (method == 0 && !(dcsr & kDcsrHaltMode)) return DriverStatus::kOk;
    if (DriverStatus e = s->link->ClearReceiveRegister(); Failed(e)) return e;
    if (!(dcsr & (kDcsrHaltMode | kDcsrTrapReset)))
        if (DriverStatus e = s->link->WriteDcsr(dcsr | kDcsrHaltMode | kDcsrTrapReset, false, false); Failed(e))
            return e;
    uint32_t word = 0;
    for (uint32_t pass = 0; pass < kProbePasses; ++pass) {
        bool got = false;
        if (DriverStatus e = s->link->PollHandler(&word, &got); Failed(e)) return e;
        if (!got && method == kEntryNoEvent) {
            DriverStatus e = RequestHalt(s);
            if (!Failed(e)) e = ReceiveWord(s, &word);
            if (Failed(e) && e != DriverStatus::kHandlerNoAnswer) return e;
            s->common.lastError = DriverStatus::kOk;
        }
        if (word == kIdleMarker) {
            *result = Probe::Idle;
            return DriverStatus::kOk;
        }
        if ((word >> 16) == kHighIdMarker) {
            *result = Probe::InDebugState;
            return DriverStatus::kOk;
        }
        if (!got || method == kEntryNoEvent) return DriverStatus::kOk;
    }
    return DriverStatus::kOk;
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
DriverStatus SetHandlerBase(VireoState* s, uint32_t address, bool configuring) {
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
        if (DriverStatus e = CheckBaseAddress(entry, s->vectors); Failed(e)) return Keep(s, e);
    } else if (entry != s->handlerEntry) {
        char text[400];
        std::snprintf(text, sizeof text,
                      "Warning: The debug handler is loaded at address 0x%08X, but Polyprobe has been configured to "
                      "load the debug handler at address 0x%08X.\nTo download a debug handler at the configured "
                      "address, Polyprobe will have to reset the processor.\n Should Polyprobe continue with the "
                      "existing debug handler?",
                      static_cast<unsigned>(base), static_cast<unsigned>(HandlerBase(s)));
        const int answer = Ask(s, text, "Warning", RDIMsg_YesNoCancel | RDIMsg_IconQuestion);
        if (answer == RDIAnswer_No) return Keep(s, DriverStatus::kReloadHandler);
        if (answer != RDIAnswer_Yes) return Keep(s, DriverStatus::kResetDeclined);
    }
    s->handlerEntry = entry;
    return DriverStatus::kOk;
}

namespace {

void ConfiguredResetDelays(const VireoState* s, uint32_t d[5]) {
    ResetDelays(ReadSettings(AgentServices(s))[kLongReset] != 0, std::getenv("VIREO_RESET_DELAYS"), d);
}

DriverStatus ResetIntoHeldReset(VireoState* s, const uint32_t d[5], uint32_t features, bool* srstHeld) {
    if (DriverStatus e = WithRetry(s, TAPOp_SystemResetSignal, 1, 1); Failed(e)) return e;
    pp::SleepMs(d[0]);
    if (DriverStatus e = WithRetry(s, TAPOp_SetNTRSTSignal, 1, 0); Failed(e)) return e;
    pp::SleepMs(d[2]);
    if (DriverStatus e = WithRetry(s, TAPOp_SetNTRSTSignal, 0, 1); Failed(e)) return e;
    pp::SleepMs(d[3]);
    const uint32_t tdi = 0, tms = 0xBF;
    const TAPOp_Error t =
        RetryBusy([&] { return TAPOp_AnySequence_W(*s->common.client, s->common.connectId, 8, &tdi, &tms, 1); });
    if (DriverStatus e = s->link->Check(t); Failed(e)) return e;
    s->link->ForgetInstruction();
    const uint32_t value = kDcsrHaltMode | ((features & kResetTrapFeature) ? kDcsrTrapReset : 0);
    if (DriverStatus e = s->link->WriteDcsr(value, false, true); Failed(e)) return e;
    if (features & kHoldResetFeature) {
        *srstHeld = true;
        return DriverStatus::kOk;
    }
    if (DriverStatus e = WithRetry(s, TAPOp_SystemResetSignal, 0, 1); Failed(e)) return e;
    pp::SleepMs(d[1]);
    return s->link->WriteDcsr(value, false, true);
}

// The 62 handler lines (line 0 of each half stays for the vector lines).
DriverStatus HandlerLines(VireoState* s, std::vector<LineEntry>* lines) {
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
    return DriverStatus::kOk;
}

}  // namespace

DriverStatus DownloadHandler(VireoState* s, bool withReset) {
    uint32_t d[5];
    ConfiguredResetDelays(s, d);
    const uint32_t features = s->common.procDesc ? s->common.procDesc.Flags2() : 0;
    bool srstHeld = false;
    DriverStatus e =
        withReset ? ResetIntoHeldReset(s, d, features, &srstHeld) : s->link->WriteDcsr(kDcsrHaltMode, false, false);
    if (Failed(e)) return e;
    std::vector<LineEntry> lines;
    HandlerLines(s, &lines);
    if (e = s->link->SelectInstruction(s->link->Instructions().ldic); Failed(e)) return e;
    ForgetVectorSet(s, false);
    if (e = s->link->InvalidateMiniICache(); Failed(e)) return e;
    ForgetVectorSet(s, true);
    if (e = LoadICacheLines(s, lines.data(), static_cast<uint32_t>(lines.size())); Failed(e)) return e;
    if (e = LoadDefaultVectorLines(s); Failed(e)) return e;
    pp::SleepMs(d[4]);
    if (withReset) {
        if (!(features & kResetTrapFeature))
            if (e = s->link->WriteDcsr(kDownloadDcsr, false, true); Failed(e)) return e;
        if (e = s->link->WriteDcsr(kDownloadDcsr, false, false); Failed(e)) return e;
        if (srstHeld) {
            pp::SleepMs(20);
            if (e = WithRetry(s, TAPOp_SystemResetSignal, 0, 1); Failed(e)) return e;
            pp::SleepMs(d[1]);
        }
        s->running = 1;
    }
    s->link->SetDcsrCopy(kDownloadDcsr);
    s->dcsrLowBits = 0;
    return DriverStatus::kOk;
}

namespace {

DriverStatus DownloadWithReset(VireoState* s, bool* entered) {
    if (HotPlugging(s)) {
        const int answer = Ask(s,
                               "Warning: The debug handler can only be loaded onto the processor by resetting the "
                               "processor.\nShould the processor be reset?",
                               "Warning", RDIMsg_YesNo | RDIMsg_IconExclamation);
        if (answer != RDIAnswer_Yes) return Keep(s, DriverStatus::kResetDeclined);
    }
    DriverStatus e = DownloadHandler(s, true);
    if (!Failed(e)) e = s->link->ClearReceiveRegister();
    if (!Failed(e)) e = WaitForDebugEntry(s, entered);
    return e;
}

// A handler found in debug state: take its entry, then find its base from the link register of
// its call of the agent's sequence.
DriverStatus AdoptRunningHandler(VireoState* s, bool* entered, bool* reload) {
    *entered = true;
    if (DriverStatus e = ProcessDebugEntry(s, true); Failed(e)) return e;
    uint32_t lr = 0;
    const uint32_t configured = s->handlerEntry;
    // The sequence's branch needs an entry; the found handler's own is not known yet, so the
    // configured one stands in (its line at 0 only runs once the handler calls address 4).
    if (DriverStatus e = ExecuteInstructionSequence(s, 1, nullptr, &lr, 1, &kReadLinkRegister); Failed(e)) return e;
    s->handlerEntry = configured;
    const DriverStatus e = SetHandlerBase(s, lr, false);
    if (e == DriverStatus::kReloadHandler) {
        s->common.lastError = DriverStatus::kOk;
        *reload = true;
        return DriverStatus::kOk;
    }
    if (Failed(e)) return e;
    return LoadDefaultVectorLines(s);
}

DriverStatus Connect(VireoState* s, Probe probe, bool* entered) {
    switch (probe) {
        case Probe::MonitorMode:
            return DriverStatus::kOk;
        case Probe::DownloadWithReset:
            return DownloadWithReset(s, entered);
        case Probe::InDebugState: {
            bool reload = false;
            if (DriverStatus e = AdoptRunningHandler(s, entered, &reload); Failed(e)) return e;
            return reload ? DownloadWithReset(s, entered) : DriverStatus::kOk;
        }
        case Probe::Idle: {
            DriverStatus e = DownloadHandler(s, false);
            if (!Failed(e)) e = SendWord(s, 0);
            s->running = 1;
            if (!Failed(e)) e = WaitForDebugEntry(s, entered);
            // The core ran without a debugger: its instruction cache may hold what it fetched.
            const cp15FunctionTable* t = CacheTable(s);
            if (!Failed(e) && *entered && t != nullptr && t->FlushCache != nullptr)
                e = t->FlushCache(s->common.cp15Context, cp15sel::kInstruction);
            return e;
        }
    }
    return DriverStatus::kOk;
}

int RunnerLoad(DADDriverHandle h, uint32_t n, const uint32_t* instructions, uint32_t addReturn) {
    return StatusCode(LoadInstructionSequence(State(h), n, instructions, addReturn != 0));
}
int RunnerExecute(DADDriverHandle h, uint32_t k, const uint32_t* in, uint32_t* out) {
    return StatusCode(ExecuteInstruction(State(h), k, in, out));
}

// The cache table of the core, handed the way to run code through the handler.
DriverStatus OpenCacheTable(VireoState* s, DADDriverHandle h, const ppd::ProcDesc* procDesc) {
    const cp15FunctionTable* table = DAD_Cp15TableFor('S', procDesc->Flags1());
    if (table == nullptr || table->Initialise == nullptr) return DriverStatus::kOk;
    s->runner = HandlerCodeRunner{h, RunnerLoad, RunnerExecute};
    void* ctx = nullptr;
    const DriverStatus e = table->Initialise(&ctx, &s->runner, s->common.scrman, s->agent, h, &Vireo_DADGenOp,
                                             s->common.connectId, nullptr, procDesc, s->common.chipRevision, s->hostif);
    s->common.cp15 = table;
    s->common.cp15Context = ctx;
    return e;
}

DriverStatus InitialiseTail(VireoState* s, DADDriverHandle h, const ppd::ProcDesc* procDesc) {
    DriverStatus first = DriverStatus::kOk;
    auto keep = [&](DriverStatus e) {
        if (!Failed(first)) first = e;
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
        keep(SetHandlerBase(s, ReadSettings(AgentServices(s))[kHandlerBase], true));
    }
    bool entered = false;
    if (!Failed(first)) keep(Connect(s, probe, &entered));
    if (Failed(first)) return first;
    if (!s->monitorMode) {
        if (!entered) return DriverStatus::kNoDebugEntry;
        keep(SetVectorCatch(s, 0));
    }
    const DriverAgentServices& a = AgentServices(s);
    if (a.wpbpInitialise)
        keep(AsDriverStatus(a.wpbpInitialise(s->wpbp, procDesc, s->agent, s->common.scrman, h, &Vireo_DADGenOp, nullptr,
                                             s->hostif, s->tapPos, s->common.connectId, 'S', s->monitorMode)));
    return first;
}

}  // namespace

DriverStatus Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                        SCRMan** scrmanOut, DADDriverHandle* handleOut, WPBP_State** wpbpLocation,
                        const RDI_HostIF* hostif, uint32_t monitorMode, const DriverServices* services) {
    handleOut->state = nullptr;
    if (scrmanOut) *scrmanOut = nullptr;
    if (family != 'S') return DriverStatus::kUnsupportedFamily;
    if (!HasTAPOpClient(services)) return DriverStatus::kNotInitialised;
    auto* s = new (std::nothrow) VireoState{};
    if (!s) return DriverStatus::kOutOfMemory;
    s->common.services = services;
    s->common.client = services->tapop;
    s->common.procDesc = *procDesc;
    s->common.debugcellVersion = 0xFFFFFFFFu;
    s->tapPos = tapPos;
    s->agent = agent;
    s->hostif = hostif;
    s->monitorMode = monitorMode;
    s->wpbp = wpbpLocation;
    DADDriverHandle h{&s->common};

    SCRManImage image = SCRMan_ImageFromProcDesc(*procDesc);
    DriverStatus e = AsDriverStatus(SCRMan_Initialise(&s->common.scrman, *s->common.client, &image, agent,
                                                      const_cast<RDI_HostIF*>(hostif), &s->common.lastError,
                                                      &s->common.services->client));
    if (!Failed(e)) e = OpenTap(s);
    if (!Failed(e)) {
        SCRMan_SetConnectId(s->common.scrman, &s->common.connectId, nullptr);
        e = InitialiseTail(s, h, procDesc);
    }
    if (Failed(e)) {
        Finalise(h);
        if (wpbpLocation) *wpbpLocation = nullptr;
        return e;
    }
    if (scrmanOut) *scrmanOut = s->common.scrman;
    *handleOut = h;
    return DriverStatus::kOk;
}

DriverStatus Finalise(DADDriverHandle h) {
    VireoState* s = State(h);
    if (!s) return DriverStatus::kOk;
    const DriverAgentServices& a = AgentServices(s);
    if (s->wpbp && *s->wpbp && a.wpbpFinalise) a.wpbpFinalise(s->wpbp);
    if (s->connected) {
        // The handler takes the registers and enters again; its report stays in the transmit
        // register, where the next open finds a handler in debug state.
        if (!s->running && s->regsValid) SendRegisters(s, kCmdWriteBack, true);
        const uint32_t onExit = s->monitorMode ? kMonitorOnExitSetting : ReadSettings(a)[kOnExit];
        if (s->running && !(onExit & kOnExitKeepHandler) &&
            !Failed(s->link->SelectInstruction(s->link->Instructions().ldic)))
            s->link->InvalidateMiniICache();
        uint32_t dcsr = 0;
        if (!Failed(s->link->ReadDcsr(&dcsr))) {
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
    if (s->connected) RetryBusy([&] { return TAPOp_CloseConnection(*s->common.client, s->common.connectId); });
    if (s->common.scrman) SCRMan_Finalise(s->common.scrman);
    delete s;
    return DriverStatus::kOk;
}

}  // namespace vireo
