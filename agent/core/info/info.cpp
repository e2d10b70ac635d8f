// The agent's info procedure and the info procedures of its other modules.
#include "agent/core/info/info.h"
#include "agent/core/base/core_caps.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/chip_facts.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/base/host_services.h"
#include "agent/core/info/error_severity.h"
#include "agent/core/info/module_desc.h"
#include "agent/core/info/properties.h"
#include "agent/core/info/rdilib.h"
#include "agent/core/memory/memory.h"
#include "agent/core/points/marlin_bp.h"
#include "agent/core/points/point_manager.h"
#include "agent/core/points/rdi_points.h"
#include "agent/core/registers/registers.h"
#include "agent/core/semihost/dcc_semihost.h"
#include "agent/core/semihost/semihost.h"
#include "agent/ppd/ppd_format.h"
#include "agent/trace/trace_regs.h"
#include "agent/trace/vrtrace.h"
#include "platform/clock.h"

// Vector catch and the vector base live with execution (exec/vector_catch.h), which may be
// built without this module (then the codes that need them answer that they are not offered).
int ApplyVectorCatchBreaks(DAD_AgentState* a) __attribute__((weak));
// A weak function that nothing defines has a null address, so every caller in these procedures
// compares it with nullptr before calling. A call without that test would jump to address zero in
// a build that leaves execution out.
int CheckVectorBaseChange(DAD_AgentState* a) __attribute__((weak));

namespace {

constexpr uint32_t kMarlinTag = 0x4D726C6E;  // "Mrln"

bool IsAgent(RDI_ModuleHandle mh) { return reinterpret_cast<uintptr_t>(mh) == reinterpret_cast<uintptr_t>(MH_AGENT); }

// Without a processor description both flag words read as 0. Handlers that test a feature bit then
// refuse the code by themselves and need no separate check for an unidentified target.
uint32_t Flags1(const DAD_AgentState* s) { return s->ident.procDesc ? s->ident.procDesc.Flags1() : 0; }
uint32_t Flags2(const DAD_AgentState* s) { return s->ident.procDesc ? s->ident.procDesc.Flags2() : 0; }

// Joins what identification found with what the first driver reports. The list is tested first
// because CoreCaps::OfFirstDriver is asked only when there is a driver; before that the answer is
// the identified capabilities alone.
uint32_t TargetBits(const DAD_AgentState* s) {
    uint32_t bits = s->ident.targetCapabilities;
    if (s->driverList != nullptr) bits |= CoreCaps::OfFirstDriver(s).TargetInfoBits();
    return bits;
}

bool HasDriver(const DAD_AgentState* s) { return DriverOf(s).Open(); }

// Hardware points can be changed while the core runs from Debugcell version 3 on; a cell
// that reports no version follows the code-sequences-through-the-proxy setting. A driver
// failure counts as "cannot".
bool HWPointsWhileRunning(DAD_AgentState* s) {
    if (!HasDriver(s)) return false;
    uint32_t cell = 0;
    if (DriverOf(s).GetChipType(nullptr, nullptr, &cell).Failed()) return false;
    // The cell version decides together with the proxy setting, so turning code sequences on or
    // off through InfoSetCodeSequences can change this answer for the same core.
    return HardwarePointsWhileRunning(cell, s->codeSequencesThroughProxy != 0);
}

int Driver(DAD_AgentState* s, int status) { return DAD_MapDriverFailure(s, status); }

// A callback of the debugger (or of comms-channel semihosting) holds the channel.
bool CallbackRegistered(DAD_AgentState* s) {
    ICEOS_State* os = GetOSState(s);
    return os != nullptr && (os->exec.toHost != nullptr || os->exec.fromHost != nullptr);
}
// Narrower than CallbackRegistered: the agent's own two semihosting procedures do not count here.
// That lets SetSemihostingState tell a channel taken by the debugger from one the agent itself has
// been using.
bool DebuggerCallbackRegistered(DAD_AgentState* s) {
    ICEOS_State* os = GetOSState(s);
    if (os == nullptr) return false;
    return (os->exec.toHost != nullptr && os->exec.toHost != ICEOS_DCCToHost) ||
           (os->exec.fromHost != nullptr && os->exec.fromHost != ICEOS_DCCFromHost);
}

bool InHostCall(DAD_AgentState* s) {
    int flag = 0;
    ICEOS_InHIFCallback(GetOSState(s), &flag);
    return flag != 0;
}

// With no open driver there is no channel to reset, and that counts as success. Callers can
// therefore reset while switching modes without testing for a driver first.
int ResetCommsChannel(DAD_AgentState* s) { return HasDriver(s) ? DriverOf(s).ResetDCC().Code(0) : 0; }

// Stores the new catch mask and, with the core stopped, has the breaks rewritten to match. If that
// cannot be done the old mask is put back, so the stored mask keeps describing what the target
// really has.
int VectorCatch(RDI_ModuleHandle mh, DAD_AgentState* s, uint32_t newMask) {
    (void)mh;
    if (HasDriver(s)) {
        ChipFacts chip;
        if (int st = ReadChip(DriverOf(s), &chip).Rdi(0)) return st;
        // The warning is given when bit 1 goes from set to clear, not on every mask without it:
        // old 0x02 and new 0x00 warns, old 0x00 and new 0x00 does not. It does not refuse the
        // change; the code goes on to store the mask.
        if (chip.Has(ChipErratum::kBreakpointsThroughUndefinedVector) && (s->points.vectorCatchMask & 2) &&
            !(newMask & 2)) {
            const std::string text = "Warning: " + chip.Revisions() +
                                     " requires the undefined instruction exception bit of\n"
                                     "vector_catch to be kept set for correct operation of breakpoints.\n"
                                     "Therefore please reinstate this bit if possible.";
            // The message goes to the processor's host interface where one is attached, otherwise
            // to the one the agent was opened with.
            s->host->Message(s->processorHostIF != nullptr ? s->processorHostIF : s->agentHostIF, text.c_str(),
                             "Warning", RDIMsg_OK | RDIMsg_IconExclamation);
        }
    }
    const uint32_t old = s->points.vectorCatchMask;
    // Only the low eight bits are taken from the caller, and the forced bits are added whatever
    // was asked. A new mask of 0x108 with forced bits 0x02 is stored as 0x0A, so a caller can't
    // clear a forced bit.
    s->points.vectorCatchMask = (newMask & 0xFF) | s->points.forcedVectorCatchBits;
    // No breaks are written while the core runs. The mask is kept and the call succeeds, so the
    // stored value can be ahead of the target until the breaks are next applied.
    if (s->exec.coreRunning) return 0;
    if (ApplyVectorCatchBreaks == nullptr) {
        s->points.vectorCatchMask = old;
        return RDIError_UnimplementedMessage;
    }
    // ApplyVectorCatchBreaks takes no mask argument and works from the agent state, which is why
    // the field is set before the call and restored after a failure.
    if (int st = ApplyVectorCatchBreaks(s)) {
        s->points.vectorCatchMask = old;
        return st;
    }
    return 0;
}

// Changes mode in a fixed order: remove the old break, shut down comms-channel semihosting if it
// was on, prepare it if it is wanted, then record the mode and apply it. Mode 0 is off and mode 2
// uses the comms channel. ApplySemihosting reads the recorded mode and may lower it, so the field
// is looked at again afterwards.
int SetSemihostingState(RDI_ModuleHandle mh, DAD_AgentState* s, uint32_t mode) {
    ICEOS_State* os = GetOSState(s);
    // The comparison is with the mode in effect, not the one last asked for. When they match,
    // nothing on the target has to change, so this also succeeds while the core runs; the running
    // test comes after it on purpose.
    if (mode == s->semihost.semihostingModeApplied) {
        s->semihost.semihostingMode = mode;
        return DAD_TargetStatus(s);
    }
    if (s->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
    // Taken before ClearSemihostingBreak, so that the test for leaving mode 2 uses the mode that
    // was in effect on entry even if clearing the break changes the field.
    const uint32_t applied = s->semihost.semihostingModeApplied;
    if (int st = ClearSemihostingBreak(s)) return st;
    if (applied == 2) {
        ICEOS_DisableDCCSemihosting(mh, os);
        ResetCommsChannel(s);
        // The from-host counts go back to zero together with the channel reset. If they kept their
        // values, words counted for the ended session would be taken as part of the next one.
        s->semihost.fromHostFill = 0;
        s->semihost.fromHostSent = 0;
    }
    if (mode == 2) {
        if (DebuggerCallbackRegistered(s)) return RDIError_CommsChannelInUse;
        // The handler must be on the target before its callbacks are enabled and the break is
        // applied. The recorded mode is still the former one here, so on failure ApplySemihosting
        // works from that former mode, and the caller gets the installation's status.
        if (int st = InstallDCCSemihostingHandler(s, s->semihost.dccHandlerAddress)) {
            ApplySemihosting(s);
            return st;
        }
        ICEOS_EnableDCCSemihosting(mh, os);
        s->semihost.handlerMoved = 0;
        ResetCommsChannel(s);
        s->semihost.fromHostFill = 0;
        s->semihost.fromHostSent = 0;
    }
    // Recorded before ApplySemihosting because that function takes the mode from the state and not
    // as an argument.
    s->semihost.semihostingMode = mode;
    if (mode != 0) {
        int st = ApplySemihosting(s);
        if (mode == 2 && s->semihost.semihostingMode != 2) {
            // The comms-channel vector could not be set: semihosting fell back to SWIs.
            int off = ICEOS_DisableDCCSemihosting(mh, os);
            // A failure to take the callbacks off again is reported first. Otherwise the caller
            // learns that there is no comms-channel handler, although semihosting itself may go on
            // in the mode it fell back to.
            return off != 0 ? off : RDIError_NoDCCSemihostingHandler;
        }
        if (st != 0) return st;
    }
    return DAD_TargetStatus(s);
}

// Keeps the SWI number in the agent state and hands it to the OS layer when there is one, so a
// number set early is not lost. In mode 2 the handler on the target is also installed again with
// the new numbers in place.
int SetSwi(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned code, uint32_t value) {
    (void)mh;
    if (s->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
    ICEOS_State* os = GetOSState(s);
    if (code == RDISemiHosting_SetTarnSWI) {
        s->semihost.tarnSwi = value;
        if (os != nullptr) ICEOS_SetTarnSWI(os, value);
    } else {
        s->semihost.wrenSwi = value;
        if (os != nullptr) ICEOS_SetWrenSWI(os, value);
    }
    if (s->semihost.semihostingMode == 2) {
        ClearSemihostingBreak(s);
        // If the handler cannot be put back, the mode drops to 0 before ApplySemihosting runs.
        // Applying mode 2 instead would direct the target to a handler that is not there.
        if (InstallDCCSemihostingHandler(s, s->semihost.dccHandlerAddress) != 0) s->semihost.semihostingMode = 0;
        return ApplySemihosting(s);
    }
    return 0;
}

// Outside mode 2 the address is just remembered for the next installation. In mode 2 the handler
// has to move at once, which needs a stopped core and the semihosting break taken out first.
int SetHandlerAddress(DAD_AgentState* s, uint32_t address) {
    if (s->semihost.semihostingMode != 2) {
        s->semihost.dccHandlerAddress = address;
        return DAD_TargetStatus(s);
    }
    if (s->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
    ClearSemihostingBreak(s);
    int st = InstallDCCSemihostingHandler(s, address);
    // The new address is committed after a successful installation and not before, so a failed
    // move leaves the old one on record. ApplySemihosting follows in both cases because the break
    // was cleared above; the installation's failure takes precedence in the answer.
    if (st == 0) s->semihost.dccHandlerAddress = address;
    int applied = ApplySemihosting(s);
    return st != 0 ? st : applied;
}

int SetVectorAddress(RDI_ModuleHandle mh, DAD_AgentState* s, uint32_t value) {
    if (!(Flags1(s) & ppd::kFlags1Cp15MovableVectors)) return RDIError_UnimplementedType;
    if (s->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
    // The vectors have two possible places, address 0 and 0xFFFF0000, chosen by a single control
    // register bit. Any other address is refused before the target is touched.
    if (value != 0 && value != 0xFFFF0000u) return RDIError_BadCPUStateSetting;
    RDI_Word reg1 = 0;
    if (int st = DLL_CPread_internal(s, mh, 15, 1u << 1, &reg1, 1, s->cp15CacheSelected)) return st;
    // Read, change and write back, so that the other bits of CP15 register 1 survive. With the
    // register at 0x78, address 0xFFFF0000 writes 0x2078; address 0 turns 0x2078 back into 0x78.
    reg1 = value != 0 ? (reg1 | 0x2000u) : (reg1 & ~0x2000u);
    if (int st = DLL_CPwrite_internal(s, mh, 15, 1u << 1, &reg1, 1, s->cp15CacheSelected)) return st;
    if (CheckVectorBaseChange == nullptr) return RDIError_UnimplementedMessage;
    // The write above does not touch the agent's own record of the vector base. This check brings
    // the rest of the agent in line with the moved vectors, and its status is the answer.
    return CheckVectorBaseChange(s);
}

// Reads a packed description: a 32-bit range count, then 16 bytes for each range. The caller must
// supply as many records as the count says. The fields are copied out with memcpy, so the buffer
// needs no particular alignment.
int DescribeCoPro(DAD_AgentState* s, RDI_Word cp, const void* description) {
    if (cp >= 16) return RDIError_UnknownCoPro;
    if (description == nullptr) return RDIError_BadValue;
    uint32_t count = 0;
    std::memcpy(&count, description, sizeof count);
    // The ranges are gathered in a local copy and moved into the agent at the very end. A failed
    // allocation therefore leaves the coprocessor's earlier description as it was.
    CoProDescription copy;
    try {
        // The count comes straight from the caller. One too large for memory or for the vector's
        // limit throws, and both cases are turned into an RDI status because no exception may
        // cross the RDI interface.
        copy.ranges.resize(count);
    } catch (const std::bad_alloc&) {
        return RDIError_OutOfStore;
    } catch (const std::length_error&) {
        return RDIError_OutOfStore;
    }
    const auto* bytes = static_cast<const uint8_t*>(description) + 4;
    for (uint32_t i = 0; i < count; ++i) {
        CoProRange& r = copy.ranges[i];
        // Record layout: first register at offset 0, last at 2, size at 4 and the eight access
        // bytes at 8. Range 2 thus starts 4 + 16 * 2 = 36 bytes into the description.
        std::memcpy(&r.first, bytes + 16 * i, 2);
        std::memcpy(&r.last, bytes + 16 * i + 2, 2);
        std::memcpy(&r.size, bytes + 16 * i + 4, 4);
        std::memcpy(r.bytes, bytes + 16 * i + 8, 8);
    }
    copy.present = true;
    // Replaces the whole earlier description; ranges are not merged. InfoMMU looks at the present
    // flag of entry 15, so describing coprocessor 15 also changes what that code answers.
    s->ident.coproDesc[cp] = std::move(copy);
    return 0;
}

// The inverse of DescribeCoPro, with the same layout. The first word of the buffer goes in as the
// number of ranges there is room for and comes back as the number that exist.
int RequestCoProDesc(DAD_AgentState* s, RDI_Word cp, void* buffer) {
    if (cp >= 16) return RDIError_UnknownCoPro;
    if (ModuleServer_IsLoaded(s)) return RDIError_UnknownCoPro;
    const CoProDescription& d = s->ident.coproDesc[cp];
    if (!d.present) return RDIError_UnknownCoPro;
    if (buffer == nullptr) return RDIError_BadValue;
    uint32_t capacity = 0;
    // The capacity must be read before the real count is written, since both use the same word.
    std::memcpy(&capacity, buffer, sizeof capacity);
    const uint32_t count = static_cast<uint32_t>(d.ranges.size());
    std::memcpy(buffer, &count, sizeof count);
    const uint32_t copied = std::min(count, capacity);
    auto* bytes = static_cast<uint8_t*>(buffer) + 4;
    for (uint32_t i = 0; i < copied; ++i) {
        const CoProRange& r = d.ranges[i];
        std::memcpy(bytes + 16 * i, &r.first, 2);
        std::memcpy(bytes + 16 * i + 2, &r.last, 2);
        std::memcpy(bytes + 16 * i + 4, &r.size, 4);
        std::memcpy(bytes + 16 * i + 8, r.bytes, 8);
    }
    // A short buffer still gets as many ranges as fit. With 5 ranges and room for 3, the first
    // word becomes 5, three records are copied and the status is RDIError_BufferFull, so the
    // caller can come back with a buffer of the right size.
    return count > capacity ? RDIError_BufferFull : 0;
}

int AllowedWhilstExecuting(RDI_ModuleHandle mh, DAD_AgentState* s, RDI_Word* arg1) {
    // Here arg1 does not point to a word but to a place for a procedure vector pointer. The caller
    // must provide room for a full pointer, which on a 64-bit host is wider than 32 bits.
    auto* out = reinterpret_cast<const RDI_ProcVec**>(arg1);
    if (out == nullptr) return RDIError_BadValue;
    if (IsAgent(mh)) {
        *out = s->vectors.null;
        return 0;
    }
    // The agent's own handle was answered above and needs no open module. Any other handle has to
    // belong to an open one before it is given the vector to use while the core runs.
    if (!IsModuleOpen(s, mh)) return RDIError_NoSuchHandle;
    *out = (s->exec.monitorMode || HWPointsWhileRunning(s)) ? s->vectors.rtmCapableWhilstExecuting
                                                            : s->vectors.nonRtmWhilstExecuting;
    return 0;
}

// Installs or removes the debugger's procedure for one direction. A null arg1 removes it;
// otherwise arg1 is the procedure and arg2 the argument kept alongside it for the call.
int CommsCallback(DAD_AgentState* s, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    const bool toHost = code == RDICommsChannel_ToHost;
    const DriverOps driver = DriverOf(s);
    // Each direction is checked on its own, so a driver that can read the channel but not write it
    // accepts a to-host callback and refuses a from-host one.
    if (!HasDriver(s) || !(toHost ? driver.ReadsCommsChannel() : driver.WritesCommsChannel()))
        return RDIError_NoDCCSemihostingHandler;
    // A callback is refused where the driver holds the channel (taking one back never is).
    if (arg1 != nullptr && DAD_CommsChannelHeldByDriver(s)) return RDIError_NoDCCSemihostingHandler;
    ICEOS_State* os = GetOSState(s);
    if (os == nullptr) return RDIError_NoSuchHandle;
    if (toHost) {
        // A registered procedure is not replaced silently. The owner has to take it back with a
        // null pointer first, and that is let through here at any time. Comms-channel semihosting
        // counts as an owner too.
        if (os->exec.toHost != nullptr && arg1 != nullptr) return RDIError_CommsChannelInUse;
        os->exec.toHost = reinterpret_cast<RDICCProc_ToHost>(arg1);
        os->exec.toHostArg = arg2;
    } else {
        if (os->exec.fromHost != nullptr && arg1 != nullptr) return RDIError_CommsChannelInUse;
        os->exec.fromHost = reinterpret_cast<RDICCProc_FromHost>(arg1);
        os->exec.fromHostArg = arg2;
    }
    return 0;
}

// Sends words to the running target by polling, for debuggers that register no callback. A
// callback in either direction bars this path, since two senders would mix their words in one
// channel.
int CallFromHost(DAD_AgentState* s, RDI_Word* words, RDI_Word* byteCount) {
    if (!s->exec.coreRunning) return RDIError_NotExecuting;
    if (CallbackRegistered(s)) return RDIError_CommsChannelInUse;
    if (byteCount == nullptr || (*byteCount % 4) != 0) return RDIError_BadValue;
    if (!HasDriver(s) || !DriverOf(s).WritesCommsChannel()) return RDIError_NoDCCSemihostingHandler;
    uint32_t sent = 0;
    // Bytes become words for the driver and the words taken become bytes again for the caller. For
    // 12 bytes three words are offered; if the driver takes two, the count comes back as 8 and the
    // caller still has 4 bytes to send.
    const uint32_t wanted = *byteCount / 4;
    if (wanted > 0 && words == nullptr) return RDIError_BadValue;
    const int st = DriverOf(s).WriteDCCData(words, wanted, &sent).Code();
    *byteCount = std::min(sent, wanted) * 4;
    // The byte count has already been updated by now, so a caller that gets a failure can still
    // see how much went out before it.
    return Driver(s, st);
}

}  // namespace

// ---------------------------------------------------------------------------

void ResetCommsChannelBuffer(DAD_AgentState* s) {
    // Drops words already read from the driver but not yet collected by the debugger. Words still
    // waiting in the driver's channel are untouched; ResetCommsChannel deals with those.
    s->semihost.toHost.count = 0;
    s->semihost.toHost.index = 0;
}

// Words are taken from index up to count, and index never passes count in the read loops, so the
// unsigned difference cannot wrap.
uint32_t CommsChannelBufferedWords(const DAD_AgentState* s) {
    return s->semihost.toHost.count - s->semihost.toHost.index;
}

// Serves the debugger from the words left by an earlier read and goes to the driver only when
// those have run out. One driver read may fetch more than was asked for, and the surplus waits in
// the agent for the next call.
int ReadCommsChannelBuffer(DAD_AgentState* s, RDI_Word* buffer, RDI_Word* byteCount) {
    if (byteCount == nullptr) return RDIError_BadValue;
    // Rounded down to whole words: a count of 10 bytes asks for 2 words. InfoCallToHost has
    // already refused such counts, but another caller may pass one.
    const uint32_t wanted = *byteCount / 4;
    if (wanted > 0 && buffer == nullptr) return RDIError_BadValue;
    // Fetched ahead of everything else because the size of the driver read further down depends on
    // these limits.
    if (int st = GetTransferLimits(s)) return st;
    ToHostBuffer& toHost = s->semihost.toHost;
    uint32_t delivered = 0;
    while (delivered < wanted && toHost.index < toHost.count) buffer[delivered++] = toHost.words[toHost.index++];
    // The count answered includes the words still waiting, so that a debugger asking with a
    // short buffer (or none) learns that more is there; only the words delivered are written.
    if (toHost.index < toHost.count) {
        *byteCount = (delivered + CommsChannelBufferedWords(s)) * 4;
        // With 5 words waiting and room for 2, two are delivered and the count answered is (2 + 3)
        // * 4 = 20 bytes. A caller must not take the count as the number of bytes written when it
        // exceeds what it asked for.
        return 0;
    }
    // The leftover words are used up at this point, so both positions return to the start and the
    // driver can fill the array from its first word.
    toHost.index = 0;
    toHost.count = 0;
    if (!HasDriver(s) || !DriverOf(s).ReadsCommsChannel()) {
        *byteCount = delivered * 4;
        // Words that were left over may have been delivered before this point. Their number is in
        // the byte count although the status says that the driver can't read the channel.
        return RDIError_NoDCCSemihostingHandler;
    }
    uint32_t limit = 64;
    // The driver's limit can lower the 64 words but not raise them: a limit of 16 gives 16, a
    // limit of 100 gives 64, and 0 stands for no limit and leaves 64.
    if (s->memory.limits.commsWords != 0) limit = std::min<uint32_t>(limit, s->memory.limits.commsWords);
    uint32_t got = 0;
    const int st = DriverOf(s).ReadDCCData(toHost.words, limit, &got).Code();
    toHost.count = std::min(got, limit);  // a driver never fills more than it was given
    while (delivered < wanted && toHost.index < toHost.count) buffer[delivered++] = toHost.words[toHost.index++];
    *byteCount = (delivered + CommsChannelBufferedWords(s)) * 4;
    // The status is looked at last. Whatever the driver did hand over before a failure has been
    // delivered or kept by then, so no words are lost with the error.
    return Driver(s, st);
}

// Three answers are possible: 0 for a code that may be used while the core runs, a refusal for a
// known code that needs a stopped core, and unknown for a number in neither list. The KRX module
// keeps lists of its own that differ; code 29 is refused here and allowed there.
int InfoAllowedWhilstExecuting(unsigned code) {
    static const unsigned kAllowed[] = {0, 1, 7, 32, 33, 34, 35, 37, 384, 768, 1792, 1795, 1797, 2048, 2049};
    static const unsigned kRefused[] = {3, 4, 5, 6, 29, 31, 40, 512, 1536, 1546, 1547, 2560, 32786, 35329, 35331};
    for (unsigned c : kAllowed)
        if (c == code) return 0;
    for (unsigned c : kRefused)
        if (c == code) return RDIError_NotAllowedWhilstExecuting;
    return RDIError_UnknownInfoCode;
}

// ---------------------------------------------------------------------------
// The codes of the agent and the Tarn core: one handler per code (or per group of codes
// answered alike), all taking the module, the agent, the code and the two words.

namespace {

using InfoHandler = int (*)(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned code, RDI_Word* arg1, RDI_Word* arg2);

int InfoTarget(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr || arg2 == nullptr) return RDIError_BadValue;
    *arg1 = 0x1001037u | TargetBits(s);
    *arg2 = kMarlinTag;
    return 0;
}

// The answer is a fixed set of point abilities plus the 0x4000 bit, which is left out when the
// host forbids software breakpoints: 0x71FC normally, 0x31FC then.
int InfoPoints(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = 0x31FCu | (s->host->CantSetSWBreakpoints() ? 0u : 0x4000u);
    return 0;
}

int InfoStep(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // Three things must agree: the description offers single step, and neither of the two flags
    // marks it unusable on this target. The answer is then 5, otherwise 0.
    const bool canStep =
        (Flags2(s) & ppd::kFlags2SingleStep) && !s->ident.singleStepUnusable && !s->ident.singleStepAlwaysUnusable;
    *arg1 = canStep ? 5 : 0;
    return 0;
}

int InfoMMU(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // CP15 can be read when it has been described and the core is stopped. In other cases the
    // answer is 0 with a success status, so a caller can't tell an absent MMU from a running core
    // by the status.
    if (s->ident.coproDesc[15].present && !s->exec.coreRunning)
        return DLL_CPread_internal(s, mh, 15, 1, arg1, 1, s->cp15CacheSelected == 16 ? 16 : 0);
    *arg1 = 0;
    return 0;
}

// Offered by every agent: nothing to read or write.
int InfoOffered(RDI_ModuleHandle, DAD_AgentState*, unsigned, RDI_Word*, RDI_Word*) { return 0; }

// Offered by the agent, and by a core that offers the code-area address.
int InfoOfferedByCodeAreaDrivers(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned, RDI_Word*, RDI_Word*) {
    // The agent always offers these codes. For the core it depends on the driver, and other
    // handles are refused.
    if (IsAgent(mh)) return 0;
    if (mh == MH_TARN_CORE && CoreCaps::OfFirstDriver(s).OffersCodeAreaAddress()) return 0;
    return RDIError_UnimplementedMessage;
}

int InfoSetTopMem(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    ICEOS_State* os = GetOSState(s);
    if (os == nullptr) return RDIError_NoSuchHandle;
    ICEOS_SetTopMem(os, *arg1);
    return 0;
}

int InfoModules(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    return ModuleListInfo(s, mh, code, arg1, reinterpret_cast<RDI_ModuleDesc*>(arg2));
}

int InfoMovableVectors(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word*, RDI_Word*) {
    return (Flags1(s) & ppd::kFlags1Cp15MovableVectors) ? 0 : RDIError_UnimplementedType;
}

// The cache selection (bit 0 of the first flags word) and the current memory area (bit 1)
// are offered while no module server is loaded.
int InfoCP15Selection(RDI_ModuleHandle, DAD_AgentState* s, unsigned code, RDI_Word*, RDI_Word*) {
    const uint32_t bit = code == RDIInfo_CP15CacheSelection ? 1u : 2u;
    return ((Flags1(s) & bit) && !ModuleServer_IsLoaded(s)) ? 0 : RDIError_UnimplementedType;
}

// The reset is recovered from before the answer (the target status check finds it): the core
// is in debug state again by the time the debugger next reads or writes it.
int InfoForceSystemReset(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word*, RDI_Word*) {
    if (!HasDriver(s)) return RDIError_UnimplementedMessage;
    const DriverOps driver = DriverOf(s);
    // Asserts the reset line; a driver that cannot do this ends the request here, before any wait.
    // The pair of writes must stay together, since the first alone would leave the target held in
    // reset.
    if (int st = driver.WriteSystemResetBit(1).Rdi(RDIError_UnimplementedMessage)) return st;
    // Holds the reset for a quarter of a second, so that the target system has time to notice it
    // before the release.
    pp::SleepMs(250);
    if (int st = driver.WriteSystemResetBit(0).Rdi()) return st;
    return DAD_TargetStatus(s);
}

int InfoSetIOBits(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    // Selectors 1 and 2 can be written, while InfoGetIOBits accepts 1 to 4. Bad arguments get the
    // same status as a driver without these bits, so a caller sees simply that the request is not
    // offered.
    if (arg1 == nullptr || arg2 == nullptr || (*arg1 != 1 && *arg1 != 2)) return RDIError_UnimplementedMessage;
    if (!HasDriver(s)) return RDIError_UnimplementedMessage;
    return DriverOf(s).WriteIOBit(*arg1, *arg2).Rdi(RDIError_UnimplementedMessage);
}

int InfoGetIOBits(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr || arg2 == nullptr || *arg1 < 1 || *arg1 > 4) return RDIError_UnimplementedMessage;
    if (!HasDriver(s)) return RDIError_UnimplementedMessage;
    return DriverOf(s).ReadIOBit(*arg1, arg2).Rdi(RDIError_UnimplementedMessage);
}

int InfoSemihostingDCC(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned, RDI_Word*, RDI_Word*) {
    if (IsAgent(mh)) return 0;
    if (mh == MH_TARN_CORE && (s->ident.targetCapabilities & 0x10000)) return 0;
    return RDIError_UnimplementedMessage;
}

int InfoSynchronizationControl(RDI_ModuleHandle, DAD_AgentState*, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // Written as four bytes and not as a word, so the 1 lands in the first byte on a host of
    // either byte order.
    const uint8_t bytes[4] = {1, 0, 0, 0};
    std::memcpy(arg1, bytes, 4);
    return 0;
}

int InfoReleaseControl(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word*, RDI_Word*) {
    // Control can be given up only during an execute call. The request is merely recorded here for
    // the execution code to act on, so a zero status means noted, not yet released.
    if (!s->exec.executing) return RDIError_UnimplementedMessage;
    s->exec.releaseRequested = 1;
    // Tells the caller that a host callback is still in progress, so the request cannot take
    // effect until that callback has returned.
    return InHostCall(s) ? RDIError_SignalInHostCall : 0;
}

// Every core family takes a proxy: the drivers whose break instructions need no unit write
// their breakpoint units through it.

int InfoSetProxy(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (!CoreCaps::OfFirstDriver(s).Known()) return RDIError_UnimplementedMessage;
    if (arg2 == nullptr) return RDIError_BadValue;
    // arg2 picks the action: 1 removes the proxy, 0 installs the one described by arg1, and other
    // values are refused. Removal also switches code sequences back to the agent, since without a
    // proxy they would have nowhere to go.
    if (*arg2 == 1) {
        s->proxyVector = nullptr;
        s->proxyModule = nullptr;
        s->codeSequencesThroughProxy = 0;
        return 0;
    }
    if (*arg2 != 0) return RDIError_UnimplementedMessage;
    const auto* desc = reinterpret_cast<const RDI_ModuleDesc*>(arg1);
    if (desc == nullptr) return RDIError_BadValue;
    // The descriptor is read once and not kept, but the procedure vector it points to is. That
    // vector must stay valid until the proxy is removed or replaced.
    s->proxyVector = desc->rdi;
    s->proxyModule = desc->handle;
    return 0;
}

// arg2 0 sends the code sequences through the proxy, 1 takes them back.
int InfoSetCodeSequences(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (!CoreCaps::OfFirstDriver(s).Known()) return RDIError_UnimplementedMessage;
    // Code sequences need a proxy that is installed and has an info procedure, so InfoSetProxy has
    // to come first.
    if (s->proxyVector == nullptr || s->proxyVector->info == nullptr) return RDIError_NoSuchHandle;
    if (arg1 == nullptr || arg2 == nullptr || *arg1 != RDICodeSequence_Query) return RDIError_UnimplementedMessage;
    if (*arg2 > 1) return RDIError_UnimplementedMessage;
    // The sense is inverted between the call and the field: 0 in arg2 stores 1. The field is also
    // read by HWPointsWhileRunning when the debug cell reports no version.
    s->codeSequencesThroughProxy = *arg2 == 0 ? 1 : 0;
    return 0;
}

int InfoWhilstExecutingProcs(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    return AllowedWhilstExecuting(mh, s, arg1);
}

int InfoInfoAllowedWhilstExecuting(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr) return RDIError_BadValue;
    int answer = InfoAllowedWhilstExecuting(*arg1);
    // arg2 is optional. A caller that leaves it out learns whether the code is allowed; one that
    // supplies it also gets the abilities that hold during a run for the target and points codes.
    if (arg2 == nullptr) return answer;
    // Lacks the 0x1000000 bit that InfoTarget includes, so this is the answer for a running core
    // and not a copy of the other one.
    if (*arg1 == RDIInfo_Target) *arg2 = 0x1037u | TargetBits(s);
    // The bits for hardware points are kept when those can be changed during a run. Otherwise
    // 0x1000 alone remains, and the 0x2000 and 0x4000 bits of InfoPoints are absent in both cases.
    if (*arg1 == RDIInfo_Points) *arg2 = HWPointsWhileRunning(s) ? 0x11FCu : 0x1000u;
    return answer;
}

int InfoErrorSeverity(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    return GetErrorSeverity(s->host, arg1, arg2);
}

int InfoWatchStatus(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr || arg2 == nullptr) return RDIError_BadValue;
    if (s->points.manager == nullptr) return RDIError_NoSuchHandle;
    uint32_t unit = 0;
    // The point handle arrives in a 32-bit word, so it is widened through uintptr_t before it
    // becomes a pointer type. The same word is overwritten with the unit number on success and
    // keeps the handle on failure.
    auto handle = reinterpret_cast<RDI_PointHandle>(static_cast<uintptr_t>(*arg1));
    if (int st = s->points.manager->WatchpointUnit(handle, &unit)) return DAD_RdiFailure(s, st);
    *arg1 = unit;
    *arg2 = 1;
    return 0;
}

int InfoBreakStatus(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr || arg2 == nullptr) return RDIError_BadValue;
    if (s->points.manager == nullptr) return RDIError_NoSuchHandle;
    uint32_t hardware = 0, unit = 0;
    auto handle = reinterpret_cast<RDI_PointHandle>(static_cast<uintptr_t>(*arg1));
    if (int st = s->points.manager->BreakpointUnit(handle, &hardware, &unit)) return DAD_RdiFailure(s, st);
    *arg1 = hardware;
    *arg2 = unit;
    return 0;
}

int InfoSignalStop(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word*, RDI_Word*) {
    // The request is recorded before the target is checked, so it stands even when the check fails
    // and this call returns that error.
    s->exec.stopRequest = 1;
    if (int st = DAD_TargetStatus(s)) return st;
    return (s->exec.executing && InHostCall(s)) ? RDIError_SignalInHostCall : 0;
}

int InfoVectorCatch(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    return VectorCatch(mh, s, *arg1);
}

int InfoSetSemihostingState(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    return SetSemihostingState(mh, s, *arg1);
}

int InfoGetSemihostingState(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = s->semihost.semihostingMode;
    return 0;
}

int InfoSetSemihostingVector(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // An active break belongs to the old vector and has to be removed while the state still names
    // that vector. The order is clear, change, apply; changing first would leave the old break
    // without a record. With semihosting off the address is only stored.
    if (s->semihost.semihostingMode != 0) {
        if (s->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
        ClearSemihostingBreak(s);
    }
    s->semihost.semihostingVector = *arg1;
    if (s->semihost.semihostingMode != 0)
        if (int st = ApplySemihosting(s)) return st;
    return DAD_TargetStatus(s);
}

int InfoGetSemihostingVector(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = s->semihost.semihostingVector;
    return 0;
}

int InfoGetLocks(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    if (s->points.manager == nullptr) return RDIError_NoSuchHandle;
    *arg1 = s->points.manager->LockedUnits();
    return 0;
}

int InfoSetLocks(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // The target is checked before the locks change, because locking or freeing units can require
    // points to be placed elsewhere.
    if (int st = DAD_TargetStatus(s)) return st;
    if (s->points.manager == nullptr) return RDIError_NoSuchHandle;
    wpbp::PointManager& m = *s->points.manager;
    return DAD_RdiFailure(s, wpbp::RunAsking(m, [&] { return m.SetLockedUnits(*arg1); }));
}

int InfoGetLoadSize(RDI_ModuleHandle, DAD_AgentState*, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = 32768;
    return 0;
}

int InfoCommsCallback(RDI_ModuleHandle, DAD_AgentState* s, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    return CommsCallback(s, code, arg1, arg2);
}

int InfoCallToHost(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (!s->exec.coreRunning) return RDIError_NotExecuting;
    // A registered callback is the receiver of the channel's words. Polling beside it would take
    // words that the callback is waiting for.
    if (CallbackRegistered(s)) return RDIError_CommsChannelInUse;
    // A count of 0 needs no buffer: it only asks how many words wait.
    if (arg2 == nullptr || (*arg2 % 4) != 0) return RDIError_BadValue;
    return ReadCommsChannelBuffer(s, arg1, arg2);
}

int InfoCallFromHost(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    return CallFromHost(s, arg1, arg2);
}

// arg1 0 resets both directions (and the driver's channel), RDICallCC_ToHost the buffered
// to-host words alone; RDICallCC_FromHost has nothing to reset.
int InfoCallReset(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    // Resetting under a registered callback would throw away words that its owner expects, so the
    // callback has to be removed first.
    if (CallbackRegistered(s)) return RDIError_CommsChannelInUse;
    if (arg1 == nullptr) return RDIError_BadValue;
    switch (*arg1) {
        case 0:
            ResetCommsChannelBuffer(s);
            return Driver(s, ResetCommsChannel(s));
        case RDICallCC_ToHost:
            ResetCommsChannelBuffer(s);
            return 0;
        case RDICallCC_FromHost:
            return 0;
        default:
            return RDIError_NoSuchHandle;
    }
}

int InfoSetSwi(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned code, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    return SetSwi(mh, s, code, *arg1);
}

int InfoGetSwi(RDI_ModuleHandle, DAD_AgentState* s, unsigned code, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    ICEOS_State* os = GetOSState(s);
    // The OS layer's number is the one answered where that layer exists. The agent's copy serves
    // until then.
    if (code == RDISemiHosting_GetTarnSWI)
        *arg1 = os != nullptr ? ICEOS_GetTarnSWI(os) : s->semihost.tarnSwi;
    else
        *arg1 = os != nullptr ? ICEOS_GetWrenSWI(os) : s->semihost.wrenSwi;
    return 0;
}

int InfoGetSafeNonVectorAddress(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = s->safeNonVectorAddress;
    return 0;
}

// The safe address must lie at least 64 KiB away from the vectors.
int InfoSetSafeNonVectorAddress(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // Both addresses are widened to 64 bits so that the difference keeps its sign. With the
    // vectors at 0xFFFF0000, address 0 gives a large negative distance and is accepted; in 32 bits
    // it would wrap to 0x10000.
    const int64_t distance = static_cast<int64_t>(*arg1) - static_cast<int64_t>(s->points.vectorBase);
    // The limits themselves are allowed: with the vectors at 0, 0xFFFF is refused and 0x10000 is
    // accepted.
    if (distance > -0x10000 && distance < 0x10000) return RDIError_BadCPUStateSetting;
    // Rounded down to a word boundary, so reading the address back can give a slightly lower value
    // than was set: 0x20003 is stored as 0x20000.
    s->safeNonVectorAddress = *arg1 & ~3u;
    return 0;
}

int InfoGetVectorAddress(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (!(Flags1(s) & ppd::kFlags1Cp15MovableVectors)) return RDIError_UnimplementedType;
    if (arg1 == nullptr) return RDIError_BadValue;
    // The base cannot be checked on a running core, so the last known one is filled in along with
    // the refusal. Callers that ignore the status get a value that may be out of date.
    if (s->exec.coreRunning) {
        *arg1 = s->points.vectorBase;
        return RDIError_NotAllowedWhilstExecuting;
    }
    if (CheckVectorBaseChange == nullptr) return RDIError_UnimplementedMessage;
    // The program may have moved the vectors since the last stop, so the check comes first and the
    // base is read from the state afterwards.
    if (int st = CheckVectorBaseChange(s)) return st;
    *arg1 = s->points.vectorBase;
    return 0;
}

int InfoSetVectorAddress(RDI_ModuleHandle mh, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    return SetVectorAddress(mh, s, *arg1);
}

int InfoGetCP15CacheSelected(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (!(Flags1(s) & 1)) return RDIError_UnimplementedType;
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = s->cp15CacheSelected;
    return 0;
}

int InfoSetCP15CacheSelected(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (!(Flags1(s) & 1)) return RDIError_UnimplementedType;
    if (arg1 == nullptr) return RDIError_BadValue;
    if (!HasDriver(s)) return RDIError_BadCPUStateSetting;
    uint32_t valid = 0;
    // The driver knows which selections its core has. An unsupported question, a failed one and a
    // selection it calls invalid all leave the current selection in place.
    if (int st = DriverOf(s).IsCacheTypeValid(*arg1, &valid).Rdi(RDIError_BadCPUStateSetting)) return st;
    if (!valid) return RDIError_BadCPUStateSetting;
    s->cp15CacheSelected = *arg1;
    return 0;
}

int InfoGetCP15CurrentMemoryArea(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (!(Flags1(s) & 2)) return RDIError_UnimplementedType;
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = s->cp15CurrentMemoryArea;
    return 0;
}

int InfoSetCP15CurrentMemoryArea(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (!(Flags1(s) & 2)) return RDIError_UnimplementedType;
    if (arg1 == nullptr) return RDIError_BadValue;
    // The areas are numbered 0 to 7.
    if (*arg1 > 7) return RDIError_BadCPUStateSetting;
    s->cp15CurrentMemoryArea = *arg1;
    return 0;
}

int InfoGetDCCHandlerAddress(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = s->semihost.dccHandlerAddress;
    return 0;
}

int InfoSetDCCHandlerAddress(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    return SetHandlerAddress(s, *arg1);
}

int InfoCPAccessCodeAddress(RDI_ModuleHandle, DAD_AgentState* s, unsigned code, RDI_Word* arg1, RDI_Word*) {
    if (!CoreCaps::OfFirstDriver(s).OffersCodeAreaAddress()) return RDIError_UnimplementedMessage;
    if (arg1 == nullptr) return RDIError_BadValue;
    if (code == RDIInfo_GetCPAccessCodeAddress) {
        *arg1 = s->memory.codeAreaAddress;
        return 0;
    }
    // Whatever the agent keeps at the old place goes back before the area moves.
    if (s->memory.codeAreaSaved && !s->exec.coreRunning)
        if (int st = RestoreCodeArea(s, 0, 0xFFFFFFFFu, 1)) return st;
    // For a stopped core a failed restore has already returned, so the address does not move on
    // while the old area still holds the agent's code in place of the program's own contents.
    s->memory.codeAreaAddress = *arg1;
    return 0;
}

int InfoCycles(RDI_ModuleHandle, DAD_AgentState*, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // The caller must provide room for twelve words, not one. No cycles are counted here, so all
    // of them read 0.
    std::memset(arg1, 0, 12 * sizeof(RDI_Word));
    return 0;
}

int InfoErrorP(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    ICEOS_State* os = GetOSState(s);
    if (os == nullptr) return RDIError_NoSuchHandle;
    ICEOS_GetErrorP(os, arg1);
    return 0;
}

int InfoSetCmdline(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    ICEOS_State* os = GetOSState(s);
    if (os == nullptr) return RDIError_NoSuchHandle;
    // arg1 carries the text itself, as a character pointer in the guise of a word pointer.
    ICEOS_SetCommandLine(os, reinterpret_cast<const char*>(arg1));
    return 0;
}

int InfoSetRDILevel(RDI_ModuleHandle, DAD_AgentState*, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // Levels 0 and 1 are accepted, and nothing is stored for either.
    return *arg1 < 2 ? 0 : RDIError_BadRDILevel;
}

int InfoDescribeCoPro(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr) return RDIError_BadValue;
    return DescribeCoPro(s, *arg1, arg2);
}

int InfoRequestCoProDesc(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr) return RDIError_BadValue;
    return RequestCoProDesc(s, *arg1, arg2);
}

int InfoGetLog(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    *arg1 = s->logLevel;
    return 0;
}

int InfoSetLog(RDI_ModuleHandle, DAD_AgentState* s, unsigned, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return RDIError_BadValue;
    // The level is kept before the driver hears of it, so it can be read back even if the driver
    // refuses it or none is open.
    s->logLevel = *arg1;
    return HasDriver(s) ? DriverOf(s).SetLogging(s->logLevel).Rdi(0) : 0;
}

// Ties one info code to its handler. Related codes may share a handler, which then tells them
// apart by the code passed to it, as InfoSetSwi and InfoCommsCallback do.
struct InfoEntry {
    unsigned code;
    InfoHandler handler;
};

// Sorted by code. A code missing here is a property code (answered by the properties) or
// not offered.
constexpr InfoEntry kInfoHandlers[] = {
    {RDIInfo_Target, InfoTarget},
    {RDIInfo_Points, InfoPoints},
    {RDIInfo_Step, InfoStep},
    {RDIInfo_MMU, InfoMMU},
    {RDIInfo_SemiHosting, InfoOffered},
    {RDIInfo_CoPro, InfoOffered},
    {RDIInfo_Stopgate, InfoOfferedByCodeAreaDrivers},
    {RDIInfo_CanTargetExecute, InfoOffered},
    {RDIInfo_SetTopMem, InfoSetTopMem},
    {RDIInfo_Modules, InfoModules},
    {RDIInfo_MovableVectors, InfoMovableVectors},
    {RDIInfo_CP15CacheSelection, InfoCP15Selection},
    {RDIInfo_CP15CurrentMemoryArea, InfoCP15Selection},
    {RDIInfo_SafeNonVectorAddress, InfoOfferedByCodeAreaDrivers},
    {RDIInfo_CanForceSystemReset, InfoOffered},
    {RDIInfo_ForceSystemReset, InfoForceSystemReset},
    {RDIInfo_IOBitsSupported, InfoOffered},
    {RDIInfo_SetIOBits, InfoSetIOBits},
    {RDIInfo_GetIOBits, InfoGetIOBits},
    {RDISemiHosting_DCC, InfoSemihostingDCC},
    {RDIInfo_SynchronizationControl, InfoSynchronizationControl},
    {RDIInfo_AllowStopping, InfoOffered},
    {RDISignal_ReleaseControl, InfoReleaseControl},
    {RDIInfo_SetProxy, InfoSetProxy},
    {RDIInfo_SetCodeSequences, InfoSetCodeSequences},
    {RDIInfo_AllowedWhilstExecuting, InfoWhilstExecutingProcs},
    {RDIInfo_InfoAllowedWhilstExecuting, InfoInfoAllowedWhilstExecuting},
    {RDIInfo_SubModules, InfoModules},
    {RDIInfo_ErrorSeverity, InfoErrorSeverity},
    {RDIPointStatus_Watch, InfoWatchStatus},
    {RDIPointStatus_Break, InfoBreakStatus},
    {RDISignal_Stop, InfoSignalStop},
    {RDIVector_Catch, InfoVectorCatch},
    {RDISemiHosting_SetState, InfoSetSemihostingState},
    {RDISemiHosting_GetState, InfoGetSemihostingState},
    {RDISemiHosting_SetVector, InfoSetSemihostingVector},
    {RDISemiHosting_GetVector, InfoGetSemihostingVector},
    {RDIStopgate_GetLocks, InfoGetLocks},
    {RDIStopgate_SetLocks, InfoSetLocks},
    {RDIInfo_GetLoadSize, InfoGetLoadSize},
    {RDICommsChannel_ToHost, InfoCommsCallback},
    {RDICommsChannel_FromHost, InfoCommsCallback},
    {RDICallCC_ToHost, InfoCallToHost},
    {RDICallCC_FromHost, InfoCallFromHost},
    {RDICallCC_Reset, InfoCallReset},
    {RDISemiHosting_SetTarnSWI, InfoSetSwi},
    {RDISemiHosting_GetTarnSWI, InfoGetSwi},
    {RDISemiHosting_SetWrenSWI, InfoSetSwi},
    {RDISemiHosting_GetWrenSWI, InfoGetSwi},
    {RDIInfo_GetSafeNonVectorAddress, InfoGetSafeNonVectorAddress},
    {RDIInfo_SetSafeNonVectorAddress, InfoSetSafeNonVectorAddress},
    {RDIInfo_GetVectorAddress, InfoGetVectorAddress},
    {RDIInfo_SetVectorAddress, InfoSetVectorAddress},
    {RDIInfo_GetCP15CacheSelected, InfoGetCP15CacheSelected},
    {RDIInfo_SetCP15CacheSelected, InfoSetCP15CacheSelected},
    {RDIInfo_GetCP15CurrentMemoryArea, InfoGetCP15CurrentMemoryArea},
    {RDIInfo_SetCP15CurrentMemoryArea, InfoSetCP15CurrentMemoryArea},
    {RDISemiHosting_GetDCCHandlerAddress, InfoGetDCCHandlerAddress},
    {RDISemiHosting_SetDCCHandlerAddress, InfoSetDCCHandlerAddress},
    {RDIInfo_GetCPAccessCodeAddress, InfoCPAccessCodeAddress},
    {RDIInfo_SetCPAccessCodeAddress, InfoCPAccessCodeAddress},
    {RDICycles, InfoCycles},
    {RDIErrorP, InfoErrorP},
    {RDISet_Cmdline, InfoSetCmdline},
    {RDISet_RDILevel, InfoSetRDILevel},
    {RDIInfo_DescribeCoPro, InfoDescribeCoPro},
    {RDIInfo_RequestCoProDesc, InfoRequestCoProDesc},
    {RDIInfo_Log, InfoGetLog},
    {RDIInfo_SetLog, InfoSetLog},
    {RDIInfo_SemiHostingSetTarnSWI, InfoOffered},
    {RDIInfo_SemiHostingGetTarnSWI, InfoOffered},
    {RDIInfo_SemiHostingSetWrenSWI, InfoOffered},
    {RDIInfo_SemiHostingGetWrenSWI, InfoOffered},
};

// Runs at compile time. Requiring each code to be strictly greater than the one before rules out
// duplicates as well as disorder; either would make the binary search in FindInfoHandler miss an
// entry or pick one of two.
constexpr bool InfoHandlersSorted() {
    for (size_t i = 1; i < std::size(kInfoHandlers); ++i)
        if (kInfoHandlers[i - 1].code >= kInfoHandlers[i].code) return false;
    return true;
}
static_assert(InfoHandlersSorted(), "the info handlers are sorted by code, each code once");

InfoHandler FindInfoHandler(unsigned code) {
    const auto* end = std::end(kInfoHandlers);
    const auto* it = std::lower_bound(std::begin(kInfoHandlers), end, code,
                                      [](const InfoEntry& e, unsigned c) { return e.code < c; });
    // The search stops at the first entry whose code is not below the one wanted. For a code with
    // no entry that is its next higher neighbour or the end of the table, so equality has to be
    // tested before the handler is used.
    return (it != end && it->code == code) ? it->handler : nullptr;
}

}  // namespace

int Info_AgentAndCore(DAD_AgentState* s, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (s == nullptr) return RDIError_NoSuchHandle;
    // The table is asked before the property range, so a code with a handler of its own is served
    // by it even if its number falls among the properties.
    if (InfoHandler handler = FindInfoHandler(code)) return handler(mh, s, code, arg1, arg2);
    if (code >= RDIInfo_Properties && code <= RDIProperty_SetAsString) return PropertyInfo(s, mh, code, arg1, arg2);
    return RDIError_UnimplementedMessage;
}

int Info_Dispatch(DAD_AgentState* s, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (s == nullptr) return RDIError_NoSuchHandle;
    // The trace and Marlin modules answer their own codes, apart from the two module list codes.
    // Those go on to the common handlers, so the lists are built in one place whichever module is
    // asked.
    if ((mh == MH_MARLIN || mh == MH_KRX || mh == MH_VR_TRACE) && code != RDIInfo_Modules &&
        code != RDIInfo_SubModules) {
        if (mh == MH_MARLIN) return MRLICE_RDI_infoproc(s, mh, code, arg1, arg2);
        if (mh == MH_KRX) return KRXICE_RDI_infoproc(s, mh, code, arg1, arg2);
        return VRTraceDAD_RDI_infoproc(s, mh, code, arg1, arg2);
    }
    if (mh == MH_SDM_CORE) return TarnForSDM_RDI_infoproc(s, mh, code, arg1, arg2);
    // While a proxy call is under way the core refuses info calls, which keeps a caller from
    // entering it a second time half-way. The two comms-channel calls are exempt so that data can
    // still flow, and the agent's own handle is not affected.
    if (s->callingProxy && mh == MH_TARN_CORE && code != RDICallCC_ToHost && code != RDICallCC_FromHost)
        return RDIError_ProxyCallInProgress;
    return Info_AgentAndCore(s, mh, code, arg1, arg2);
}

// ---------------------------------------------------------------------------
// Point inquiry

int Info_PointInquiry(DAD_AgentState* s, RDI_ModuleHandle mh, RDI_Word* address, unsigned type, unsigned datatype,
                      RDI_Word* bound) {
    // Asks whether a point could be set, without setting it. A datatype of 0 stands for a
    // breakpoint and anything else for a watchpoint; both questions end at the point manager, with
    // the running state passed along because it limits what can be placed.
    if (s == nullptr) return RDIError_NoSuchHandle;
    if (mh == MH_KRX || mh == MH_VR_TRACE || mh == MH_MARLIN) return RDIError_UnimplementedMessage;
    if (s->callingProxy && mh == MH_TARN_CORE) return RDIError_ProxyCallInProgress;
    if (address == nullptr) return RDIError_BadValue;
    if (s->points.manager == nullptr) return RDIError_NoSuchHandle;
    int st = 0;
    if (datatype == 0) {
        wpbp::Placement kind;
        // Two bits of the type choose the placement: 0x200 insists on hardware and 0x400 on
        // software. With neither or both set, the agent's preference decides.
        if ((type & 0x600u) == 0x200u)
            kind = wpbp::kHardwareOnly;
        else if ((type & 0x600u) == 0x400u)
            kind = wpbp::kSoftwareOnly;
        else
            kind = s->points.swBreakpointsPreferred ? wpbp::kPreferSoftware : wpbp::kAny;
        // What may remain is the placement bits, 0x100 and 0x10. A type of 0x210 passes; 0x211
        // does not, because its low bits ask for a comparison other than equality.
        if (type & ~0x710u) return RDIError_UnimplementedType;
        const wpbp::Breakpoint point{*address, (type & RDIPoint_16Bit) ? wpbp::kSize16 : wpbp::kSize32, kind};
        st = s->points.manager->CouldSetBreakpoint(point, s->exec.coreRunning);
    } else {
        // Checked before decoding, so DecodeWatch is given only combinations of address, type and
        // size that passed the check.
        if (int check = CheckWatchDataType(*address, type, datatype)) return check;
        // The watchpoint setwatch would set: an equal comparison has no don't-care bits.
        uint32_t kind = 0, mask = 0;
        // A missing bound counts as 0.
        DecodeWatch(type, datatype, bound != nullptr ? *bound : 0, &kind, &mask);
        st = s->points.manager->CouldSetWatchpoint({static_cast<wpbp::WatchAccess>(kind), *address, mask},
                                                   s->exec.coreRunning);
    }
    return DAD_RdiFailure(s, st);
}

// ---------------------------------------------------------------------------
// The other modules' info procedures

int MRLICE_RDI_infoproc(DAD_AgentState* s, RDI_ModuleHandle, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (s == nullptr) return RDIError_NoSuchHandle;
    // Most codes get fixed answers, and the module has no property range: a code not listed here
    // is unimplemented. Only the break status and the stop request touch shared agent state.
    switch (code) {
        case RDIInfo_Target:
        case RDIInfo_Points:
        case RDIInfo_Step:
        case RDIInfo_GetLoadSize:
            if (arg1 == nullptr) return RDIError_BadValue;
            *arg1 = code == RDIInfo_Target   ? 4149u
                    : code == RDIInfo_Points ? 4096u
                    : code == RDIInfo_Step   ? 4u
                                             : 32768u;
            return 0;
        case RDIInfo_Stopgate:
        case RDIInfo_Modifiable:
            return 0;
        case RDIInfo_SynchronizationControl: {
            if (arg1 == nullptr) return RDIError_BadValue;
            const uint8_t bytes[4] = {1, 0, 0, 0};
            std::memcpy(arg1, bytes, 4);
            return 0;
        }
        case RDIInfo_ErrorSeverity:
            return GetErrorSeverity(s->host, arg1, arg2);
        case RDIPointStatus_Break: {
            if (arg1 == nullptr || arg2 == nullptr) return RDIError_BadValue;
            uint32_t unit = 0, hardware = 0;
            // The handle is looked up among this module's own breaks and not in the point manager
            // that InfoBreakStatus uses. An unknown handle leaves both words unchanged.
            if (!Marlin_FindBreak(s, reinterpret_cast<void*>(static_cast<uintptr_t>(*arg1)), &unit, &hardware))
                return RDIError_NoSuchPoint;
            *arg1 = unit;
            *arg2 = hardware;
            return 0;
        }
        case RDISignal_Stop:
            s->exec.stopRequest = 1;
            // The stop flag is shared with the core's own stop signal. Unlike InfoSignalStop, this
            // answer does not say whether a host callback is in progress.
            return DAD_TargetStatus(s);
        default:
            return RDIError_UnimplementedMessage;
    }
}

int KRXICE_RDI_infoproc(DAD_AgentState* s, RDI_ModuleHandle, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (s == nullptr) return RDIError_NoSuchHandle;
    switch (code) {
        case RDIInfo_Target:
            if (arg1 == nullptr) return RDIError_BadValue;
            *arg1 = 0x80030;
            return 0;
        case RDIInfo_AllowedWhilstExecuting:
            if (arg1 == nullptr) return RDIError_BadValue;
            *reinterpret_cast<const RDI_ProcVec**>(arg1) = s->vectors.krxWhilstExecuting;
            return 0;
        // Follows the scheme of InfoAllowedWhilstExecuting with this module's own lists: allowed,
        // known but refused, or unknown. A code in neither list, such as 2, gives
        // RDIError_UnknownInfoCode.
        case RDIInfo_InfoAllowedWhilstExecuting: {
            if (arg1 == nullptr) return RDIError_BadValue;
            static const unsigned kAllowed[] = {0, 29, 1536, 1546};
            static const unsigned kRefused[] = {1,  3,   4,   5,   6,    7,    31,   32,   33,   34,    35,    37,
                                                40, 384, 512, 768, 1547, 1792, 2048, 2049, 2560, 32786, 35329, 35331};
            for (unsigned c : kAllowed)
                if (c == *arg1) {
                    // For the target code the abilities during a run are the same as those with
                    // the core stopped, so the same constant is answered in both places.
                    if (c == 0 && arg2 != nullptr) *arg2 = 0x80030;
                    return 0;
                }
            for (unsigned c : kRefused)
                if (c == *arg1) return RDIError_NotAllowedWhilstExecuting;
            return RDIError_UnknownInfoCode;
        }
        case RDIInfo_ErrorSeverity:
            return GetErrorSeverity(s->host, arg1, arg2);
        case RDITrace_Format:
        case 1545: {
            auto* krx = static_cast<TraceRegState*>(s->krxTraceState);
            // The state exists from OpenKRX until CloseKRX; outside that span the format cannot be
            // asked for.
            if (krx == nullptr) return RDIError_NoSuchHandle;
            return RdiErrorFromDriverStatus(Trace_GetFormat(krx, arg1, arg2));
        }
        case 1546:
            return 0;
        default:
            return RDIError_UnimplementedMessage;
    }
}

namespace {

// RDITrace_BufferExtent: which extent of the buffer arg1 asks for.
int VRTraceExtent(VRTraceState* vr, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr || arg2 == nullptr) return RDIError_BadValue;
    uint32_t start = 0, size = 0;
    // The buffer's details are fetched before the selector is looked at, so a failing driver is
    // reported even for a selector that would be refused.
    if (int e = VRTrace_GetBufferDetails(vr, &start, &size)) return e;
    switch (*arg1) {
        case 0:
            *arg2 = start;
            return 0;
        // The end is the address just past the buffer: a start of 0x100 and a size of 0x40 give
        // 0x140.
        case 1:
            *arg2 = start + size;
            return 0;
        // Selectors 2 to 5 all answer with the full size of the buffer.
        case 2:
        case 3:
        case 4:
        case 5:
            *arg2 = size;
            return 0;
        default:
            return RDIError_UnimplementedMessage;
    }
}

// Hands the trace codes on to the buffer's own functions and reinterprets the two words as each
// one needs: a procedure with its argument, a byte buffer with its count, or a place for a table
// pointer. Null is tested here for arguments that are read or written on the spot.
int VRTraceOperation(VRTraceState* vr, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    switch (code) {
        case RDITrace_Control:
            return arg1 == nullptr ? RDIError_BadValue : VRTrace_Control(vr, *arg1);
        case RDITrace_BufferExtent:
            return VRTraceExtent(vr, arg1, arg2);
        case RDITrace_GetBlockSize: {
            uint32_t start = 0, size = 0;
            if (arg1 == nullptr) return RDIError_BadValue;
            if (int e = VRTrace_GetBufferDetails(vr, &start, &size)) return e;
            *arg1 = size;
            return 0;
        }
        case RDITrace_SetReadyProc:
            return VRTrace_SetReadyProc(vr, reinterpret_cast<RDITrace_ReadyProc>(arg1), arg2);
        case RDITrace_Read:
            return VRTrace_ReadTraceBuffer(vr, reinterpret_cast<uint8_t*>(arg1), arg2);
        case 1548:
            return VRTrace_ReadMarkerPos(vr, arg1);
        case 1549:
            return VRTrace_GetBufferFormats(vr, arg1, arg2);
        case 1550:
            return arg1 == nullptr ? RDIError_BadValue : VRTrace_SetBufferFormat(vr, *arg1);
        case RDIInfo_SelfDescribingModules_FirstInfo:
            return VRTrace_DescribeRegisterMap(vr, arg1, reinterpret_cast<const VRTraceRegisterEntry**>(arg2));
        default:
            return RDIError_UnimplementedMessage;
    }
}

}  // namespace

int VRTraceDAD_RDI_infoproc(DAD_AgentState* s, RDI_ModuleHandle, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    // No code is answered without an open trace buffer, not even the target code. VRTraceOperation
    // can therefore rely on its state being present.
    if (s == nullptr || s->traceBufferState == nullptr) return RDIError_NoSuchHandle;
    auto* vr = static_cast<VRTraceState*>(s->traceBufferState);
    switch (code) {
        case RDIInfo_Target:
            if (arg1 == nullptr) return RDIError_BadValue;
            *arg1 = 0x80030;
            return 0;
        // This module has no procedures of its own for a running core and says so, where the KRX
        // module would hand out a vector.
        case RDIInfo_AllowedWhilstExecuting:
        case RDIInfo_InfoAllowedWhilstExecuting:
            return RDIError_UnimplementedMessage;
        case RDIInfo_ErrorSeverity:
            return GetErrorSeverity(s->host, arg1, arg2);
        case RDIInfo_Trace:
        case 1546:
        case 1547:
            return 0;
        default:
            return VRTraceOperation(vr, code, arg1, arg2);
    }
}

// ---------------------------------------------------------------------------

namespace {

// The trace-macrocell module: its register access over the core driver's KRX operations, on the
// TAP of the driver list's KRX device. Open with the core stopped starts force-program mode.
int OpenKRX(DAD_AgentState* st) {
    TraceRegState* krx = nullptr;
    const uint32_t family = static_cast<uint8_t>(st->ident.image->Family());
    int s = StatusCode(Trace_Initialise(&krx, st, nullptr, st->genop, &st->ident.procDesc, family,
                                        static_cast<uint8_t>(st->krxTapPosition), &st->driverServices));
    // Stored whatever the status was, so that after a failed open CloseKRX can still release
    // anything Trace_Initialise handed out.
    st->krxTraceState = krx;
    // Program mode is entered only after a good start and with the core stopped. A core that is
    // running at the time is left tracing as it was.
    if (s == 0 && !st->exec.coreRunning) s = StatusCode(Trace_ForceProgramMode(krx, 1));
    return s != 0 ? DAD_MapDriverFailure(st, s) : DAD_TargetStatus(st);
}

void CloseKRX(DAD_AgentState* st) {
    Trace_Finalise(static_cast<TraceRegState*>(st->krxTraceState));
    // Cleared so that later info calls see no open module and answer RDIError_NoSuchHandle, where
    // a stale pointer would lead them into released state.
    st->krxTraceState = nullptr;
}

// The on-chip trace buffer's module, over the core connection's handle and the family's
// trace-buffer operations; the buffer hears at once whether the core runs.
int OpenVRTrace(DAD_AgentState* st) {
    VRTraceState* vr = nullptr;
    const DriverStatus s = VRTrace_Initialise(&vr, st, &st->driverHandle, st->genop, CoreCaps::Of(st).TraceBuffer());
    // Kept even on failure, as in OpenKRX, so that CloseVRTrace has the pointer to finish with.
    st->traceBufferState = vr;
    if (Failed(s)) return RdiErrorFromDriverStatus(s);
    // The buffer module keeps its own idea of whether the core runs. Without this first report it
    // would start with a guess when it is opened on a running target.
    VRTrace_SetExecutionState(vr, st->exec.coreRunning ? 1 : 0);
    return 0;
}

void CloseVRTrace(DAD_AgentState* st) {
    // Finalised first and cleared afterwards; the null pointer is what makes
    // VRTraceDAD_RDI_infoproc refuse calls from then on.
    VRTrace_Finalise(static_cast<VRTraceState*>(st->traceBufferState));
    st->traceBufferState = nullptr;
}

}  // namespace

void Info_InstallHooks(DAD_AgentState* state) {
    // Starts from a copy of the seams already installed and changes only the ones served here.
    // Setting up an empty structure instead would wipe what other modules have put in.
    AgentCoreSeams seams = DAD_CoreSeams(state);
    seams.krxInitialise = OpenKRX;
    seams.krxFinalise = CloseKRX;
    seams.traceBufferInitialise = OpenVRTrace;
    seams.traceBufferFinalise = CloseVRTrace;
    seams.startModuleServer = ModuleServer_Start;
    // Close agent: the module server goes, and so do the long module names handed out.
    seams.closeModuleServer = [](DAD_AgentState* state) {
        ModuleServer_Close(state);
        // Module descriptions handed to the debugger may point at these names, so they live until
        // the agent closes and are freed after the module server is gone.
        ModuleDesc_FreeLongNames(&state->info.longNames);
    };
    DAD_SetCoreSeams(state, &seams);
}
