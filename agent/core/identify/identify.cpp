// Target identification and the reset-and-stop operations.
#include "agent/core/identify/identify.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "agent/config/winrdi_product.h"
#include "agent/core/base/agent_state.h"
#include "agent/core/base/chip_facts.h"
#include "agent/core/base/core_caps.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/ppd/ppd_file.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/backoff.h"
#include "agent/tapclient/scrman.h"
#include "platform/clock.h"

namespace {

// The state's own sleeper takes precedence, so the waits of the reset sequence can be replaced.
void Sleep(const DAD_AgentState* st, uint32_t ms) {
    if (st->sleep != nullptr)
        st->sleep(ms);
    else
        pp::SleepMs(ms);
}

// Internal status of a failed driver call: the target status first.
int FailedDriverStatus(DAD_AgentState* st, int status) { return SCRMan_StatusAfterFailure(st->scrman, status); }

// Without a scrman there is no target status to ask for, and the answer is 0.
int TargetStatusOnly(DAD_AgentState* st) {
    return st->scrman != nullptr ? StatusCode(SCRMan_CheckTargetStatus(st->scrman)) : 0;
}

int CallInitialise(DAD_AgentState* st, const DriverListEntry* entry) {
    const DriverOps driver = DriverOf(st);
    // A connection still held is closed, never forgotten: it would keep the TAP claimed.
    if (st->driverHandle.state != nullptr) driver.Finalise();
    // Both are cleared before the driver fills them in, so no pointer from the closed connection
    // remains.
    st->scrman = nullptr;
    st->driverHandle.state = nullptr;
    const int status =
        driver
            .Initialise(entry->tap, st, &st->ident.procDesc, static_cast<char>(st->ident.familyCharacter), &st->scrman,
                        0, 0, &st->driverHandle, &st->points.manager, st->processorHostIF, st->exec.monitorMode,
                        &st->driverServices)
            .Code(StatusCode(DriverStatus::kNotInitialised));
    if (status != 0) {
        st->driverHandle.state = nullptr;  // the driver leaves nothing behind
        st->scrman = nullptr;
    }
    return status;
}

// Marks the agent's own reset of the target for as long as it lives, so that the reset the unit
// reports meanwhile is not taken for a reset from outside (nested marks keep the outer one).
class OwnResetMark {
public:
    // The previous value is kept because marks nest: ReconnectAfterReset holds one while
    // ResetAndStopAtZero makes another. When the inner one ends it puts back 1, not 0, and the
    // outer mark stays in force.
    explicit OwnResetMark(DAD_AgentState* st) : st_(st), previous_(st->exec.resettingToStop) {
        st_->exec.resettingToStop = 1;
    }
    ~OwnResetMark() { st_->exec.resettingToStop = previous_; }
    // A copy would restore the old value a second time, possibly while another mark is still
    // alive.
    OwnResetMark(const OwnResetMark&) = delete;
    OwnResetMark& operator=(const OwnResetMark&) = delete;

private:
    DAD_AgentState* st_;
    uint32_t previous_;
};

// Only the entered flag is handed back; cause, hit, pc and cpsr are dropped. The flag is zeroed
// first, so a driver that does not write it counts as not in debug state.
int TestForDebugState(DAD_AgentState* st, uint32_t* entered) {
    uint32_t cause = 0, hit = 0, pc = 0, cpsr = 0;
    *entered = 0;
    return DriverOf(st).TestForDebugStateEntry(st->exec.syncStartCancelled, entered, &cause, &hit, &pc, &cpsr).Code();
}

int UpdateExecutingFlag(DAD_AgentState* st, bool executing) {
    const DriverOps driver = DriverOf(st);
    // A driver that keeps no private flags has nothing to update, which is success.
    if (!driver.KeepsPrivateFlags()) return 0;
    uint32_t flags = 0;
    if (int s = driver.ReadPrivateFlags(&flags).TargetCode()) return s;
    // Only the executing bit changes. The flags are read first so that the other bits are written
    // back as they were.
    flags = executing ? (flags | pp::tapop::kPrivExecuting) : (flags & ~pp::tapop::kPrivExecuting);
    return driver.WritePrivateFlags(flags).TargetCode();
}

void WriteBanner(DAD_AgentState* st, const DriverListEntry* entry) {
    const RDI_HostIF* hostif = st->processorHostIF;
    // The banner is optional output: a host without a write function simply gets none.
    if (hostif == nullptr || hostif->write == nullptr) return;
    const char* server =
        st->driverServices.agent.serverName != nullptr ? st->driverServices.agent.serverName() : nullptr;
    char text[600];
    FormatConnectionBanner(text, sizeof text, st->host->ProductName(), entry->tap,
                           entry->name != nullptr ? entry->name : "", server != nullptr ? server : "",
                           st->ident.targetLittleEndian != 0);
    hostif->write(hostif->hostosarg, text, static_cast<int>(std::strlen(text)));
}

}  // namespace

// Passing null brings back the platform's own sleep.
void Identify_SetSleeperForTesting(DAD_AgentState* state, void (*sleeper)(uint32_t ms)) { state->sleep = sleeper; }

// Text longer than the buffer is cut off at size - 1 characters and still terminated.
void FormatConnectionBanner(char* buffer, size_t size, const char* productName, int tap, const char* driver,
                            const char* server, bool littleEndian) {
    std::snprintf(buffer, size,
                  "%s JTAG debug agent, version 0.1.0\n"
                  "Connected to TAP %d, %s on Server \"%s\", %s target.\n\n",
                  productName, tap, driver, server, littleEndian ? "Little-Endian" : "Big-Endian");
}

// Walks the decoder's groups in order and folds neighbouring registers of equal size and access
// into one range. A description without a map or decoder is no error: the result is true with
// present left false. False means the table is full, and the ranges gathered so far are then
// incomplete.
bool BuildDebugRegisterRanges(const ppd::ProcDesc& desc, CoProDescription* out) {
    out->present = false;
    out->ranges.clear();
    ppd::CoreMap map = desc.Map();
    if (!map) return true;
    ppd::RegisterDecoder decoder = map.Decoder();
    if (!decoder) return true;
    const uint32_t groups = decoder.GroupCount();
    const uint32_t perGroup = decoder.RegistersPerGroup();
    uint32_t n = 0;
    bool first = true;
    for (uint32_t q = 0; q < groups; ++q) {
        ppd::DecodeGroup group = decoder.Group(q);
        // The register number n does not advance here. With 16 registers per group and group 1
        // absent, the registers of group 2 are numbered from 16, not 32.
        if (!group) continue;  // absent first-level entries do not count
        for (uint32_t s = 0; s < perGroup; ++s, ++n) {
            ppd::DecodeRegister reg = group.Register(s);
            // Unlike an absent group, an absent register uses up its number, so the registers on
            // either side of it end up in separate ranges.
            if (!reg) continue;
            // Bits are rounded up to whole bytes: 32 bits give 4, 33 give 5.
            const uint32_t size = (reg.Bits() + 7) / 8;
            uint8_t access = 0;
            if (reg.Flags() & 0x2) access |= kCoProReadable;
            if (reg.Flags() & 0x4) access |= kCoProWritable;
            if (!first) {
                CoProRange& last = out->ranges.back();
                // Registers 4, 5 and 6 of 4 bytes, all readable and writable, become the single
                // range 4 to 6. If 6 were read-only it would start a range of its own.
                if (n == static_cast<uint32_t>(last.last) + 1 && last.size == size && last.access() == access) {
                    last.last = static_cast<uint16_t>(n);
                    continue;
                }
            }
            // The limit is tested only when a new range is needed, so a full table can still have
            // its last range extended.
            if (out->ranges.size() >= kMaxDebugRegisterRanges) return false;
            CoProRange range;
            range.first = range.last = static_cast<uint16_t>(n);
            range.size = size;
            range.bytes[0] = access;
            out->ranges.push_back(range);
            first = false;
        }
    }
    out->present = true;
    return true;
}

// Resets the target and tries to stop it at the reset vector. With halt set it requests a halt
// after the reset; otherwise it polls for the stop that the break on reset should cause. The
// result is 0 only when the core was seen in debug state.
int ResetAndStopAtZero(DAD_AgentState* st, int halt) {
    const DriverOps driver = DriverOf(st);
    if (!driver.CanResetAndStop()) return StatusCode(DriverStatus::kUnsupported);
    OwnResetMark mark(st);
    if (int s = driver.WriteSystemResetBit(1).TargetCode()) return s;
    if (int s = driver.AssertTestLogicResetBit(50).TargetCode()) return s;
    Sleep(st, 10);
    // The break is armed after the test logic reset and while system reset is still held, so it is
    // in place before the core fetches its first instruction.
    if (int s = driver.SetBreakOnReset().TargetCode()) return s;
    if (int s = driver.WriteSystemResetBit(0).TargetCode()) return s;
    // The target gets 200 ms to come out of reset before its status is asked for.
    Sleep(st, 200);
    if (int s = TargetStatusOnly(st)) return s;
    uint32_t entered = 0;
    if (!halt) {
        BackOff_Initialise(st->exec.backOff, 5);
        // BackOff_Initialise reports failure through the pointer itself, so it has to be checked
        // before the loop uses it.
        if (st->exec.backOff == nullptr) return StatusCode(DriverStatus::kOutOfMemory);
        while (true) {
            int answer = BackOff_IsItTimeYet(st->exec.backOff);
            // Running out of time is not an error at this point. The loop ends with entered at 0,
            // the break is still removed below, and the result is kNotInDebugState.
            if (answer == kBackOffTimeUp) break;
            if (answer == kBackOffAskNow) {
                if (int s = TestForDebugState(st, &entered)) return FailedDriverStatus(st, s);
                if (entered) break;
            }
            Sleep(st, 10);
        }
    } else {
        uint32_t cause = 0, hit = 0, pc = 0, cpsr = 0;
        const DriverCall halt = driver.HaltExecution(&entered, &cause, &hit, &pc, &cpsr);
        if (int s = halt.IsMissing() ? 0 : halt.TargetCode()) return s;  // without the slot: not stopped
    }
    // The break goes whether or not the core stopped; left armed, it would catch later resets too.
    if (int s = driver.ClearBreakOnReset().TargetCode()) return s;
    return entered ? 0 : entrycode::kNotInDebugState;
}

// With haltFirst set, a plain halt is tried first and the user is asked before anything is reset.
// With 0 the reset follows at once, without a question.
int OfferResetAndStop(DAD_AgentState* st, int haltFirst) {
    if (haltFirst) {
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        if (int s = DriverOf(st).HaltExecution(&entered, &cause, &hit, &pc, &cpsr).TargetCode()) return s;
        if (entered) return 0;
        if (!HostAskYesNo(st->host, st->processorHostIF,
                          "Target processor would not enter debug state when requested.\n"
                          "Do you want to try asserting System Reset with a breakpoint on address 0 ?\n"
                          "This will affect the other processors in a multi-processor system.",
                          "Warning"))
            return entrycode::kNotInDebugState;
    }
    // Set only when the reset path is really taken. StopCore uses it to tell a reset, which needs
    // a new connection, from a plain halt, which does not.
    st->ident.resetAndStopOffered = 1;
    return ResetAndStopAtZero(st, haltFirst);
}

namespace {

// A driver already connected is finalised before the target is identified afresh.
void FinaliseOldConnection(DAD_AgentState* st, int reinitialise) {
    // When reinitialise is set the old connection is left open here, and CallInitialise closes it
    // just before connecting again.
    if (reinitialise != 0 || !st->driverInitialised || st->driverHandle.state == nullptr) return;
    if (DriverOf(st).Finalise().IsMissing()) return;  // a table that closes nothing keeps the handle
    st->driverHandle.state = nullptr;
    st->driverInitialised = 0;
}

// The driver image: read, checked and converted to host order.
int LoadDriverImage(DAD_AgentState* st, const DriverListEntry* entry) {
    ppd::DriverFileStore* files = st->driverFiles;
    if (files == nullptr) return RdiErrorFromDriverStatus(ppd::kStoreMissing);
    int slot = 0;
    if (int s = files->ReadInConfigurationFile(entry->name, &slot)) return RdiErrorFromDriverStatus(s);
    std::shared_ptr<ppd::PpdImage> image;
    uint32_t length = 0;
    if (int s = files->GetConfigData(slot, &image, &length)) return RdiErrorFromDriverStatus(s);
    if (!image) return RdiErrorFromDriverStatus(kSpecDriverFileBad);
    st->ident.image = image;
    st->ident.allowedFeatureBits = 7;
    // The version is checked before the conversion, so an image of an unsupported layout is
    // refused before it is relocated.
    if (int s = CheckPpdVersion(*image)) return s;  // 285 too old, 284 too new or unknown features
    std::string why;
    if (int s = ReverseAndRelocate(*image, &why)) {
        const std::string text = "The driver file " + std::string(entry->name) + ".ppd cannot be used: " + why + ".";
        HostMessage(st->host, st->processorHostIF, text.c_str(), "Error");
        return s;
    }
    // The description is taken only after ReverseAndRelocate, since its fields are not in host
    // order before that.
    st->ident.procDesc = image->Desc();
    if (!st->ident.procDesc) return RdiErrorFromDriverStatus(kSpecDriverFileBad);
    st->ident.familyCharacter = static_cast<uint8_t>(image->Family());
    return 0;
}

CoProDescription DescribeBank(const ppd::BankRecord& bank) {
    CoProDescription d;
    d.present = true;
    const uint32_t count = bank.Count();
    // At most 256 entries are taken, even if the record's count is larger.
    for (uint32_t k = 0; k < count && k < 256; ++k) {
        ppd::BankEntry e = bank.Entry(k);
        CoProRange r;
        r.first = e.first;
        r.last = e.last;
        r.size = e.size;
        std::memcpy(r.bytes, e.bytes, sizeof r.bytes);
        d.ranges.push_back(r);
    }
    return d;
}

// Coprocessor descriptions from the bank table (bounded by the table's own count).
void DescribeCoprocessors(DAD_AgentState* st) {
    ppd::BankTable banks = st->ident.procDesc.Banks();
    if (banks && banks.Bank(15))
        st->cp15CacheSelected = static_cast<uint32_t>(static_cast<int32_t>(st->ident.procDesc.Cp15CacheSelection()));
    // All 16 slots are rewritten, absent banks with an empty description, so nothing survives from
    // a target identified earlier.
    for (uint32_t cp = 0; cp < 16; ++cp) {
        ppd::BankRecord bank = banks ? banks.Bank(cp) : ppd::BankRecord();
        st->ident.coproDesc[cp] = bank ? DescribeBank(bank) : CoProDescription{};
    }
}

// Cores that clean their cache through downloaded code (all but the chips that clean it themselves).
int CheckCacheCleanCode(DAD_AgentState* st) {
    // Bit 12 of Flags1 marks the cores concerned. The flag set below also makes DAD_RDI_writeproc
    // warn when a memory write overlaps the cache clean code. If the driver cannot read the chip,
    // the flag stays as it was.
    if (!(st->ident.procDesc.Flags1() & 0x1000)) return 0;
    ChipFacts chip;
    const DriverCall read = ReadChip(DriverOf(st), &chip);
    if (read.IsMissing()) return 0;
    if (int s = read.Rdi()) return s;
    if (!chip.Has(ChipTrait::kCleansCacheWithoutCode)) st->memory.cacheCleanCodeInUse = 1;
    return 0;
}

// Attaching: the core is left as it is, running or stopped.
int AttachToCore(DAD_AgentState* st) {
    uint32_t entered = 0;
    if (int s = TestForDebugState(st, &entered)) return DAD_MapDriverFailure(st, s);
    // Set before the steps that can still fail, so that a later identification finds the open
    // connection and finalises it.
    st->driverInitialised = 1;
    if (int s = UpdateExecutingFlag(st, !entered)) return RdiErrorFromDriverStatus(s);
    st->exec.coreRunning = entered ? 0 : 1;
    // A core that is running has not had the semihosting mode applied to it, so the record of the
    // applied mode is cleared.
    if (!entered) st->semihost.semihostingModeApplied = 0;
    return 0;
}

// The reset disturbed the connection: connect again. Closing the first connection let the
// core run on from the reset vector: stop it there again on the new connection.
int ReconnectAfterReset(DAD_AgentState* st, DriverListEntry* entry, int* status) {
    // The mark spans the closing, the new connection and the second stop, so a reset reported in
    // between still counts as the agent's own.
    OwnResetMark mark(st);
    st->ident.resetAndStopOffered = 0;
    DriverOf(st).Finalise();
    st->driverHandle.state = nullptr;
    // Failing to connect is returned directly and ends the identification. The state of the core
    // goes out through status, which StopCore examines later.
    if (int s = CallInitialise(st, entry)) return DAD_MapDriverFailure(st, s);
    uint32_t entered = 0;
    *status = FailedDriverStatus(st, TestForDebugState(st, &entered));
    // A core already found in debug state is left alone. One that ran on is reset again with halt
    // 0, so it is caught by the break on reset.
    if (*status == 0 && !entered) *status = ResetAndStopAtZero(st, 0);
    return 0;
}

// Stopping: the core is reset and stopped (or halted first, as configured).
int StopCore(DAD_AgentState* st, DriverListEntry* entry) {
    // The host's setting is inverted: when reset on startup is chosen, haltFirst is 0 and no plain
    // halt is tried.
    const int haltFirst = st->host->ResetAndStopOnStartupSetting(entry) ? 0 : 1;
    int status = OfferResetAndStop(st, haltFirst);
    // Only a successful reset leads to a reconnect. After a plain halt the first connection is
    // kept.
    if (status == 0 && st->ident.resetAndStopOffered)
        if (int s = ReconnectAfterReset(st, entry, &status)) return s;
    if (int s = UpdateExecutingFlag(st, false)) return RdiErrorFromDriverStatus(s);
    st->exec.coreRunning = 0;
    if (status != 0) return RdiErrorFromDriverStatus(status);
    st->driverInitialised = 1;
    return 0;
}

// Capabilities, attributes and the debug register ranges of the driver's description.
int ReadTargetFeatures(DAD_AgentState* st) {
    if (int s = GetTransferLimits(st)) return s;
    st->ident.attributes = st->ident.procDesc.Attributes();
    if (st->ident.procDesc.Word(68) != 0) st->ident.targetCapabilities |= 0x8000;
    if (st->ident.procDesc.Flags2() & 0x20) st->ident.targetCapabilities |= 0x10000;
    CoProDescription ranges;
    if (!BuildDebugRegisterRanges(st->ident.procDesc, &ranges))
        return RDIError_AgentTooOldForPpd;  // more ranges than the table holds
    // The debug register ranges take the place of coprocessor 0's bank description, so this has to
    // run after DescribeCoprocessors, which would overwrite them.
    if (ranges.present) st->ident.coproDesc[0] = ranges;
    return 0;
}

// Single step is marked unusable only when the driver has the check and it fails; a missing slot
// proves nothing. The always-unusable setting then overrides a passed check, but it too counts
// only on cores with bit 0 of Flags2.
void CheckSingleStep(DAD_AgentState* st) {
    if (!(st->ident.procDesc.Flags2() & 0x1)) return;
    const DriverCall hardware = DriverOf(st).CheckSingleStepSupport();
    if (!hardware.IsMissing() && hardware.Failed()) st->ident.singleStepUnusable = 1;
    if (st->ident.singleStepAlwaysUnusable) st->ident.singleStepUnusable = 1;
}

// A revision-0 core cleans its cache and restarts through downloaded code.
int CheckRestartCode(DAD_AgentState* st) {
    if (!(st->ident.procDesc.Flags2() & 0x2)) return 0;
    char name[256] = {};
    uint32_t revision = 0, dcVersion = 0;
    const DriverCall chip = DriverOf(st).GetChipType(name, &revision, &dcVersion);
    if (chip.IsMissing()) return 0;  // an unidentified core runs no such code
    if (int s = chip.Rdi()) return s;
    // Later revisions leave both flags untouched, so cacheCleanCodeInUse keeps what
    // CheckCacheCleanCode decided.
    if (revision == 0) {
        st->memory.cacheCleanCodeInUse = 1;
        st->exec.restartCodeNeeded = 1;
    }
    return 0;
}

}  // namespace

// The order matters: the image supplies the description and family character that CallInitialise
// hands to the driver, and the core must be attached or stopped before its features are read. Each
// failure ends the sequence with an RDI error.
int IdentifyTarget(DAD_AgentState* st, int reinitialise, RDI_ModuleHandle handle) {
    if (st == nullptr || st->genop == nullptr) return RDIError_NoSuchHandle;
    FinaliseOldConnection(st, reinitialise);
    DriverListEntry* entry = FindDriverForModule(st, handle);
    if (entry == nullptr) return RDIError_NoSuchHandle;
    if (int s = LoadDriverImage(st, entry)) return s;
    DescribeCoprocessors(st);

    if (int s = CallInitialise(st, entry)) return DAD_MapDriverFailure(st, s);
    st->host->Status(st->agentHostIF, nullptr);
    if (int s = CheckCacheCleanCode(st)) return s;
    // Bit 4 of the open type selects attaching, which neither halts nor resets the core; otherwise
    // it is stopped.
    if (int s = st->openTypeBit4 ? AttachToCore(st) : StopCore(st, entry)) return s;

    WriteBanner(st, entry);
    if (int s = ReadTargetFeatures(st)) return s;
    CheckSingleStep(st);
    if (int s = CheckRestartCode(st)) return s;
    // Even when every step succeeded, a target status that is not 0 becomes the result.
    return DAD_TargetStatus(st);
}
