// The agent's point manager: the agent as its owner, and the agent's use of it.
#include "agent/core/points/agent_points.h"

#include <memory>
#include <string>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/placed_words.h"
#include "agent/core/points/bphal.h"
#include "agent/core/points/point_manager.h"
#include "agent/drivers/agent_services.h"
#include "agent/drivers/break_services.h"
#include "agent/tapclient/dad_status.h"

namespace {

using wpbp::PointManager;

// Connects the agent and its PointManager in both directions. AgentOwner gives the manager memory
// access, placed-word records, debugger handles and answers to its questions. OpenManager and
// CloseManager, installed as driver services, make and free the manager. The Points_ functions,
// the core seams and the driver's wrappers forward to it, each with a fixed result when there is
// no manager, and several of them run through wpbp::RunAsking so that questions reach the owner.
// NormaliseStoppedCore uses the suspending calls before it corrects the PC.
constexpr unsigned kRdiAccessByte = 1, kRdiAccessHalfword = 2, kRdiAccessWord = 3;

// ---- the two paths to memory ----

// The agent's own memory accesses, in value mode (memory/memory.h).
class AgentMemory final : public wpbp::PointMemory {
public:
    explicit AgentMemory(DAD_AgentState* agent) : a_(agent) {}
    int Read(uint32_t address, wpbp::Size size, uint32_t* value) override;
    int Write(uint32_t address, wpbp::Size size, uint32_t value) override;
    // The answer differs from ProxyMemory's, so the manager can tell which of the two paths it may
    // use while the core runs.
    bool UsableWhileRunning() const override { return false; }

private:
    DAD_AgentState* a_;
};

// Lets the access fill a host variable of exactly its width and then widens it, so the upper bits
// of *value are zero on either host byte order. The result is stored even when the access fails,
// so a caller has to check the status before using it.
template <class T, class Access>
int ReadValue(uint32_t* value, Access access) {
    T v = 0;
    const int st = access(reinterpret_cast<uint8_t*>(&v));
    *value = v;
    return st;
}

// Goes through the width operations and not the masking Read, so the manager sees a break word
// that is really in memory instead of the program's word. A size other than 32 or 16 bits is read
// as a byte.
int AgentMemory::Read(uint32_t address, wpbp::Size size, uint32_t* value) {
    if (size == wpbp::kSize32)
        return ReadValue<uint32_t>(value,
                                   [&](uint8_t* b) { return ReadWords(a_, address, b, 4, false, kAccessModeAgent); });
    if (size == wpbp::kSize16)
        return ReadValue<uint16_t>(
            value, [&](uint8_t* b) { return ReadHalfwords(a_, address, b, 2, false, kAccessModeAgent); });
    return ReadValue<uint8_t>(value, [&](uint8_t* b) { return ReadBytes(a_, address, b, 1, kAccessModeAgent); });
}

int AgentMemory::Write(uint32_t address, wpbp::Size size, uint32_t value) {
    if (size == wpbp::kSize32)
        return WriteWords(a_, address, reinterpret_cast<const uint8_t*>(&value), 4, false, kAccessModeAgent);
    if (size == wpbp::kSize16) {
        // Narrowed into its own variable because the write takes the first two bytes at the
        // pointer; on a big-endian host those of the 32-bit value would be its upper half.
        const auto h = static_cast<uint16_t>(value);
        return WriteHalfwords(a_, address, reinterpret_cast<const uint8_t*>(&h), 2, false, kAccessModeAgent);
    }
    const auto b = static_cast<uint8_t>(value);
    return WriteBytes(a_, address, &b, 1, kAccessModeAgent);
}

// The debugger's proxy: its RDI read and write procedures, which move byte images in target
// order (values are swapped when host and target orders differ); the agent marks the proxy
// call as in progress around them.
class ProxyMemory final : public wpbp::PointMemory {
public:
    explicit ProxyMemory(DAD_AgentState* agent) : a_(agent) {}
    // Both procedures are required: with only one of them, reads and writes would go by different
    // paths, so the agent's own memory is used for both.
    static bool Registered(const DAD_AgentState* a) {
        return a->proxyVector != nullptr && a->proxyVector->read != nullptr && a->proxyVector->write != nullptr;
    }
    int Read(uint32_t address, wpbp::Size size, uint32_t* value) override;
    int Write(uint32_t address, wpbp::Size size, uint32_t value) override;
    bool UsableWhileRunning() const override { return true; }

private:
    bool Swapped() const { return a_->hostLittleEndian != a_->ident.targetLittleEndian; }
    // A byte swap undoes itself, so the same function turns a value into an image and an image
    // back into a value. When the orders differ, 0x11223344 becomes 0x44332211.
    uint32_t Image32(uint32_t v) const { return Swapped() ? __builtin_bswap32(v) : v; }
    uint16_t Image16(uint16_t v) const { return Swapped() ? __builtin_bswap16(v) : v; }
    int Call(uint32_t address, void* buffer, unsigned bytes, unsigned type, bool write);

    DAD_AgentState* a_;
};

int ProxyMemory::Call(uint32_t address, void* buffer, unsigned bytes, unsigned type, bool write) {
    const RDI_ProcVec* v = a_->proxyVector;
    unsigned n = bytes;
    // The earlier mark is kept and put back after the call instead of being cleared, so a call
    // made inside another leaves the outer one still marked.
    const int old = DLL_CallingRDIProxyFn(a_, 1);
    const int st = write ? v->write(a_->proxyModule, buffer, address, &n, type)
                         : v->read(a_->proxyModule, address, buffer, &n, type);
    DLL_CallingRDIProxyFn(a_, old);
    return st;
}

// Reads the image into a zeroed variable of the access width and turns it into a host value; a
// single byte has no order to turn. As in ReadValue, *value is written whatever the status.
int ProxyMemory::Read(uint32_t address, wpbp::Size size, uint32_t* value) {
    if (size == wpbp::kSize32) {
        uint32_t v = 0;
        const int st = Call(address, &v, 4, kRdiAccessWord, false);
        *value = Image32(v);
        return st;
    }
    if (size == wpbp::kSize16) {
        uint16_t v = 0;
        const int st = Call(address, &v, 2, kRdiAccessHalfword, false);
        *value = Image16(v);
        return st;
    }
    uint8_t v = 0;
    const int st = Call(address, &v, 1, kRdiAccessByte, false);
    *value = v;
    return st;
}

int ProxyMemory::Write(uint32_t address, wpbp::Size size, uint32_t value) {
    uint32_t w = Image32(value);
    if (size == wpbp::kSize32) return Call(address, &w, 4, kRdiAccessWord, true);
    // Cut to 16 bits before the swap: 0x1234 becomes 0x3412, while the low half of the swapped
    // 32-bit value would be 0.
    uint16_t h = Image16(static_cast<uint16_t>(value));
    if (size == wpbp::kSize16) return Call(address, &h, 2, kRdiAccessHalfword, true);
    auto b = static_cast<uint8_t>(value);
    return Call(address, &b, 1, kRdiAccessByte, true);
}

// ---- the agent as the manager's owner ----

// The texts of the manager's questions, by kind: the chips' names go between the two parts.
struct QuestionText {
    wpbp::Question::Kind kind;
    const char* before;
    const char* after;
    const char* caption;
};
// The texts carry their own spaces at the joins: with chips "A" the message begins "Warning: A may
// skip this breakpoint". A new question kind needs a row here, or Ask refuses it without showing
// anything.
constexpr QuestionText kQuestionTexts[] = {
    {wpbp::Question::kBreakpointMaySkip, "Warning: ",
     " may skip this breakpoint if it is branched to\nfrom the instruction two instructions before this "
     "address.\nShould this breakpoint still be set?",
     "Warning"},
};

class AgentOwner final : public wpbp::PointOwner {
public:
    // `display`: where the questions are shown (the processor's host interface at open).
    AgentOwner(DAD_AgentState* agent, const RDI_HostIF* display)
        : a_(agent), display_(display), own_(agent), proxy_(agent) {}

    // Decided at each call and not at construction, so a proxy registered later is used from the
    // next request on. Both paths are members, so the reference stays valid as long as the owner
    // does.
    wpbp::PointMemory& Memory() override {
        if (ProxyMemory::Registered(a_)) return proxy_;
        return own_;
    }
    bool Ask(const wpbp::Question& question) override;
    uint32_t NextDebuggerHandle() override { return a_->host != nullptr ? a_->host->NextPointHandle() : 0; }
    // Follows the agent's setting alone; whether a proxy is registered is not looked at here.
    bool UnitsThroughProxy() const override { return a_->codeSequencesThroughProxy != 0; }
    // Keeps the memory module's table in step with the manager, so that masked reads go on showing
    // the program's words.
    void NotePlacedWord(uint32_t address, uint32_t bytes, uint32_t original, uint32_t placed) override {
        Memory_NotePlacedWord(a_, address, bytes, original, placed);
    }
    bool ForgetPlacedWord(uint32_t address, uint32_t* original) override {
        return Memory_ForgetPlacedWord(a_, address, original);
    }

private:
    // Plain pointers, not owned: the agent and the display have to outlive this object.
    DAD_AgentState* a_;
    const RDI_HostIF* display_;
    AgentMemory own_;
    ProxyMemory proxy_;
};

bool AgentOwner::Ask(const wpbp::Question& question) {
    for (const QuestionText& t : kQuestionTexts) {
        if (t.kind != question.kind) continue;
        const std::string text = t.before + question.chips + t.after;
        return HostAskYesNo(a_->host, display_, text.c_str(), t.caption);
    }
    // A kind without a text cannot be put to the user and counts as a no.
    return false;
}

// ---- the driver's part: making and freeing the manager, the breakpoint services ----

// The driver's open makes the agent's manager; `location` is where the agent keeps it (the
// driver was handed it with the open).
int OpenManager(PointManager** location, const ppd::ProcDesc* procDesc, DAD_AgentState* agent, SCRMan*,
                DADDriverHandle handle, const DADGenOp* table, SCSelect*, const RDI_HostIF* parent, uint8_t, uint8_t,
                char family, uint32_t monitorMode) {
    // With nowhere to store a manager, or no agent to serve, nothing is made and the open still
    // reports success.
    if (location == nullptr || agent == nullptr) return 0;
    wpbp::SetUp setUp;
    // Copied, with a default description standing in for a null one.
    setUp.procDesc = procDesc != nullptr ? *procDesc : ppd::ProcDesc();
    setUp.driver = handle;
    setUp.genop = table;
    setUp.family = family;
    setUp.monitorMode = monitorMode != 0;
    // Needs the agent's host to be in place before the driver opens.
    setUp.softwareBreakpointsOff = agent->host->CantSetSWBreakpoints() != 0;
    std::unique_ptr<PointManager> manager;
    // The unique_ptr holds the manager until release hands it to *location, from where
    // CloseManager deletes it. The store happens whatever the status, so *location becomes null if
    // Create leaves the pointer empty.
    const int st = PointManager::Create(setUp, std::make_unique<AgentOwner>(agent, parent), &manager);
    *location = manager.release();
    return st;
}

int CloseManager(PointManager** location) {
    if (location == nullptr) return 0;
    // Deleting null does nothing, and the pointer is cleared afterwards, so a second close is
    // harmless and later null tests see that the manager is gone.
    delete *location;
    *location = nullptr;
    return 0;
}

// The driver holds only the manager: the questions its calls leave are asked through the
// manager's owner.
int WriteStopgateForDriver(PointManager* m, uint32_t reg, uint32_t value, uint32_t running) {
    if (m == nullptr) return RDIError_UnknownCoPro;
    return wpbp::RunAsking(*m, [&] { return m->WriteStopgateRegister(reg, value, running != 0); });
}
// No manager means no points to put back, which counts as success; the wrappers for the stopgate
// and the locks report an error instead.
int ReapplyForDriver(PointManager* m) { return m != nullptr ? m->Reapply() : 0; }
int SetLockedForDriver(PointManager* m, uint32_t mask) {
    if (m == nullptr) return RDIError_BadPointLocks;
    return wpbp::RunAsking(*m, [&] { return m->SetLockedUnits(mask); });
}

// The manager is made through wpbpInitialise, so the table has to be filled before the driver
// opens.
void InstallDriverServices(DriverServices* services) {
    services->agent.wpbpInitialise = OpenManager;
    services->agent.wpbpFinalise = CloseManager;
    Tarn35BreakServices& breaks = services->breaks;
    breaks.bphalReadRegister = BPHAL_ReadRegister;
    breaks.bphalWriteRegister = BPHAL_WriteRegister;
    breaks.bphalApplyBreakpoints = BPHAL_ApplyBreakpoints;
    breaks.wpbpWriteStopgateRegister = WriteStopgateForDriver;
    breaks.wpbpReapply = ReapplyForDriver;
    breaks.wpbpSetLockedPoints = SetLockedForDriver;
}

// ---- the core seams ----

bool Running(const DAD_AgentState* a) { return a->exec.coreRunning != 0; }

int ReadStopgate(DAD_AgentState* a, uint32_t reg, uint32_t* v) {
    return a->points.manager != nullptr ? a->points.manager->ReadStopgateRegister(reg, v) : RDIError_UnknownCoPro;
}
// Shares the driver's wrapper, so both routes handle questions and an absent manager alike.
int WriteStopgate(DAD_AgentState* a, uint32_t reg, uint32_t v, uint32_t running) {
    return WriteStopgateForDriver(a->points.manager, reg, v, running);
}

}  // namespace

int Points_SetOwnBreakpoint(DAD_AgentState* a, uint32_t address, RDI_PointHandle* h) {
    PointManager* m = a->points.manager;
    if (m == nullptr) return RDIError_NoMorePoints;
    // The running state is read inside the lambda, so it is the state at the time of the call and
    // not one captured earlier.
    return wpbp::RunAsking(*m, [&] { return m->SetOwnBreakpoint(address, Running(a), h); });
}

int Points_ClearOwnBreakpoint(DAD_AgentState* a, RDI_PointHandle h) {
    PointManager* m = a->points.manager;
    if (m == nullptr) return RDIError_NoSuchPoint;
    // Of the calls here, only clearing gives RunAsking a second callable, Reallocate, which also
    // reads the running state when it is called.
    return wpbp::RunAsking(
        *m, [&] { return m->ClearOwnBreakpoint(h, Running(a)); }, [&] { return m->Reallocate(Running(a)); });
}

// Without a manager neither output is written, so the caller may use them only after checking the
// status.
int Points_BreakpointAt(DAD_AgentState* a, uint32_t address, RDI_PointHandle* handle, bool* debuggers) {
    const PointManager* m = a->points.manager;
    return m != nullptr ? m->BreakpointAt(address, handle, debuggers) : RDIError_NoSuchPoint;
}

uint32_t Points_LockedUnits(const DAD_AgentState* a) {
    return a->points.manager != nullptr ? a->points.manager->LockedUnits() : 0;
}

// With no manager there is nothing to suspend, and 0 is returned. This and the two other
// suspending calls go straight to the manager, without RunAsking.
int Points_SuspendSoftwareBreakpoints(DAD_AgentState* a, uint32_t start, uint32_t end) {
    PointManager* m = a->points.manager;
    return m != nullptr ? m->SuspendSoftwareBreakpoints(start, end, Running(a)) : 0;
}

int Points_SuspendWatchpoints(DAD_AgentState* a, uint32_t start, uint32_t end) {
    PointManager* m = a->points.manager;
    return m != nullptr ? m->SuspendWatchpoints(start, end, Running(a)) : 0;
}

int Points_SuspendHardwareBreakpoints(DAD_AgentState* a, uint32_t start, uint32_t end) {
    PointManager* m = a->points.manager;
    return m != nullptr ? m->SuspendHardwareBreakpoints(start, end, Running(a)) : 0;
}

int Points_EnsureAllSet(DAD_AgentState* a) {
    PointManager* m = a->points.manager;
    // Success, unlike in Points_SetOwnBreakpoint: without a manager no point can be left unset.
    if (m == nullptr) return 0;
    return wpbp::RunAsking(*m, [&] { return m->EnsureAllSet(Running(a)); });
}

int Points_Reapply(DAD_AgentState* a) { return ReapplyForDriver(a->points.manager); }

// Suspends watchpoints and then hardware breakpoints over the whole address space, and afterwards
// corrects the PC where the mode calls for it. The first failure ends the sequence, with the
// earlier steps left done; software breakpoints are not suspended here.
int NormaliseStoppedCore(DAD_AgentState* state) {
    if (int s = Points_SuspendWatchpoints(state, 0, 0xFFFFFFFFu)) return DAD_RdiFailure(state, s);
    if (int s = Points_SuspendHardwareBreakpoints(state, 0, 0xFFFFFFFFu)) return DAD_RdiFailure(state, s);
    const DriverOps driver = DriverOf(state);
    uint32_t cpsr = 0;
    const DriverCall mode = driver.ReadTarnReg(16, &cpsr);
    if (mode.IsMissing()) return 0;  // no saved registers to put right
    if (int s = mode.Rdi()) return s;
    if ((cpsr & 0x10) == 0) {  // a 26-bit mode: the PC holds only address bits
        uint32_t pc = 0;
        if (int s = driver.ReadTarnReg(15, &pc).Rdi()) return s;
        // The mask keeps bits 2 to 25 and drops the status bits that share the register in these
        // modes: 0x60008003 becomes 0x8000.
        if (int s = driver.WriteTarnReg(15, pc & 0x3FFFFFCu).Rdi(0)) return s;
    }
    return 0;
}

void Points_InstallHooks(DAD_AgentState* state) {
    // Starts from a copy of the seams already installed and replaces five entries, so that the
    // others survive when the whole set is stored back.
    AgentCoreSeams seams = DAD_CoreSeams(state);
    seams.ensureAllPointsSet = Points_EnsureAllSet;
    seams.setBreakpoint = Points_SetOwnBreakpoint;
    seams.clearBreakpoint = Points_ClearOwnBreakpoint;
    seams.readStopgateRegister = ReadStopgate;
    seams.writeStopgateRegister = WriteStopgate;
    DAD_SetCoreSeams(state, &seams);
    // Written straight into the agent's own table, with no copy to store back.
    InstallDriverServices(&state->driverServices);
}
