#include "agent/trace/vrtrace.h"

#include <cstring>
#include <iterator>
#include <new>

namespace {

constexpr int kNoState = RdiErrorFromDriverStatus(DriverStatus::kNotInitialised);
constexpr uint32_t kCp = 14;
constexpr uint32_t kTraceEnableBit = 1u << 0;
constexpr uint32_t kTraceRegisterBit = 1u << 1;  // the only bit of register 10 the module shows

const RDI_ModuleHandle kTraceHandle = MH_VR_TRACE;

constexpr VRTraceRegisterEntry kRegisterMap[] = {
    {kVRTraceControlReg, 0, 32, 1, "Control", "Reg 0A", "VRTrace General", 0},
    {kVRTraceCheckpoint0Reg, 0, 32, 1, "Checkpoint 0", "Reg 0C", "VRTrace General", 0},
    {kVRTraceCheckpoint1Reg, 0, 32, 1, "Checkpoint 1", "Reg 0D", "VRTrace General", 0},
};

DADDriverHandle Driver(const VRTraceState* s) { return s->driver != nullptr ? *s->driver : DADDriverHandle{nullptr}; }

// Coprocessor 14 register `reg`: cache selection 1, selectors and origin 0.
int ReadCp14(const VRTraceState* s, uint32_t reg, uint32_t* value) {
    const DADDriverHandle h = Driver(s);
    if (h.state == nullptr || s->genop == nullptr || s->genop->ReadCPRegister == nullptr)
        return RdiErrorFromDriverStatus(DriverStatus::kNotInitialised);
    return RdiErrorFromDriverStatus(s->genop->ReadCPRegister(h, kCp, reg, 1, 0, 0, 0, value));
}

int WriteCp14(const VRTraceState* s, uint32_t reg, uint32_t value) {
    const DADDriverHandle h = Driver(s);
    if (h.state == nullptr || s->genop == nullptr || s->genop->WriteCPRegister == nullptr)
        return RdiErrorFromDriverStatus(DriverStatus::kNotInitialised);
    return RdiErrorFromDriverStatus(s->genop->WriteCPRegister(h, kCp, reg, 1, 0, 0, 0, &value));
}

int ReadTargetBuffer(const VRTraceState* s, uint8_t* buffer) {
    const DADDriverHandle h = Driver(s);
    if (h.state == nullptr || s->ops == nullptr || s->ops->ReadTraceBuffer == nullptr)
        return RdiErrorFromDriverStatus(DriverStatus::kNotInitialised);
    return RdiErrorFromDriverStatus(s->ops->ReadTraceBuffer(h, buffer));
}

bool IsTraceRegister(uint32_t reg) {
    return reg == kVRTraceControlReg || reg == kVRTraceCheckpoint0Reg || reg == kVRTraceCheckpoint1Reg;
}

// Bank 0 and only the three registers, checked before any access.
int CheckAccess(const VRTraceState* s, uint32_t bank, uint32_t mask) {
    if (s == nullptr) return kNoState;
    if (bank != 0) return RDIError_BadValue;
    for (uint32_t reg = 0; reg < 32; ++reg)
        if ((mask & (1u << reg)) != 0 && !IsTraceRegister(reg)) return RDIError_BadValue;
    return 0;
}

void Notify(const VRTraceState* s, int event) {
    if (s->ready != nullptr) s->ready(&kTraceHandle, s->readyArg, event);
}

}  // namespace

const VRTraceRegisterEntry* RDILib_GetVRTraceRegisterMap(uint32_t* count) {
    if (count != nullptr) *count = static_cast<uint32_t>(std::size(kRegisterMap));
    return kRegisterMap;
}

DriverStatus VRTrace_Initialise(VRTraceState** out, DAD_AgentState*, const DADDriverHandle* driver,
                                const DADGenOp* genop, const TraceBufferOps* ops) {
    *out = nullptr;
    auto* s = new (std::nothrow) VRTraceState;
    if (s == nullptr) return DriverStatus::kOutOfMemory;
    s->driver = driver;
    s->genop = genop;
    s->ops = ops;
    *out = s;
    return DriverStatus::kOk;
}

DriverStatus VRTrace_Finalise(VRTraceState* s) {
    delete s;
    return DriverStatus::kOk;
}

int VRTrace_ReadReg(VRTraceState* s, uint32_t bank, uint32_t mask, uint32_t* values) {
    if (int e = CheckAccess(s, bank, mask)) return e;
    for (uint32_t reg = 0, n = 0; reg < 32; ++reg) {
        if ((mask & (1u << reg)) == 0) continue;
        uint32_t value = 0;
        if (int e = ReadCp14(s, reg, &value)) return e;
        values[n++] = reg == kVRTraceControlReg ? value & kTraceRegisterBit : value;
    }
    return 0;
}

int VRTrace_WriteReg(VRTraceState* s, uint32_t bank, uint32_t mask, const uint32_t* values) {
    if (int e = CheckAccess(s, bank, mask)) return e;
    for (uint32_t reg = 0, n = 0; reg < 32; ++reg) {
        if ((mask & (1u << reg)) == 0) continue;
        uint32_t value = values[n++];
        if (reg == kVRTraceControlReg) {
            uint32_t dcsr = 0;
            if (int e = ReadCp14(s, reg, &dcsr)) return e;
            value = (dcsr & ~kTraceRegisterBit) | (value & kTraceRegisterBit);
        }
        if (int e = WriteCp14(s, reg, value)) return e;
    }
    return 0;
}

int VRTrace_GetBufferFormats(VRTraceState* s, RDI_Word* offered, RDI_Word* wanted) {
    if (s == nullptr) return kNoState;
    if (offered == nullptr || wanted == nullptr) return RDIError_BadValue;
    const uint32_t common = *offered & *wanted;
    if (common != 0 && common != kVRTraceFormat) return RDIError_BadFormat;
    *offered = *wanted = kVRTraceFormat;
    return 0;
}

int VRTrace_SetBufferFormat(VRTraceState* s, uint32_t format) {
    if (s == nullptr) return kNoState;
    return format == kVRTraceFormat ? 0 : RDIError_BadFormat;
}

int VRTrace_GetBufferDetails(VRTraceState* s, uint32_t* start, uint32_t* size) {
    if (s == nullptr) return kNoState;
    if (start != nullptr) *start = 0;
    if (size != nullptr) *size = kTraceBufferBytes;
    return 0;
}

int VRTrace_SetReadyProc(VRTraceState* s, RDITrace_ReadyProc proc, void* arg) {
    if (s == nullptr) return kNoState;
    s->ready = proc;
    s->readyArg = arg;
    return 0;
}

DriverStatus VRTrace_SetExecutionState(VRTraceState* s, int running) {
    if (s == nullptr) return DriverStatus::kNotInitialised;
    const VRTraceExecution now = running ? VRTraceExecution::kRunning : VRTraceExecution::kStopped;
    if (s->execution == now) return DriverStatus::kOk;
    s->execution = now;
    if (!running && s->clearPending) {
        // The run mixed bytes from before the clear with those after it: none of them is shown,
        // and the next run starts from an empty buffer. A failed clear is tried at the next stop.
        s->clearPending = ReadTargetBuffer(s, nullptr) != 0;
        s->buffer = VRTraceBuffer::kCleared;
    } else if (s->enabled) {
        // Whatever the copy held belongs to the run before: the next read asks the core again
        // (after a clear the core's buffer holds only what was recorded since). Without tracing
        // the core records nothing, and the copy, or its clear, stays as it was.
        s->buffer = VRTraceBuffer::kNotRead;
    }
    if (s->enabled) Notify(s, running ? kVRTraceEventRunning : kVRTraceEventStopped);
    return DriverStatus::kOk;
}

int VRTrace_Control(VRTraceState* s, uint32_t operation) {
    if (s == nullptr) return kNoState;
    if (operation == 0 || operation == 1) {
        uint32_t dcsr = 0;
        if (int e = ReadCp14(s, kVRTraceControlReg, &dcsr)) return e;
        const uint32_t next = operation ? dcsr | kTraceEnableBit : dcsr & ~kTraceEnableBit;
        s->enabled = operation;
        return next == dcsr ? 0 : WriteCp14(s, kVRTraceControlReg, next);
    }
    if (operation == 2) {
        // The copy goes, and with it the core's bytes: a later read of the core must not bring
        // back what was recorded before the clear.
        if (s->execution == VRTraceExecution::kRunning) {
            s->clearPending = true;
            s->buffer = VRTraceBuffer::kCleared;
        } else {
            if (int e = ReadTargetBuffer(s, nullptr)) return e;
            if (s->buffer == VRTraceBuffer::kRead) s->buffer = VRTraceBuffer::kCleared;
        }
        if (s->enabled) Notify(s, kVRTraceEventCleared);
    }
    return 0;
}

int VRTrace_ReadMarkerPos(VRTraceState* s, RDI_Word* position) {
    if (s == nullptr) return kNoState;
    if (position != nullptr) *position = static_cast<RDI_Word>(-1);
    return 0;
}

int VRTrace_DescribeRegisterMap(VRTraceState* s, RDI_Word* count, const VRTraceRegisterEntry** map) {
    if (s == nullptr) return kNoState;
    uint32_t n = 0;
    const VRTraceRegisterEntry* entries = RDILib_GetVRTraceRegisterMap(&n);
    if (count != nullptr) *count = n;
    if (map != nullptr) *map = entries;
    return 0;
}

int VRTrace_ReadTraceBuffer(VRTraceState* s, uint8_t* destination, RDI_Word* request) {
    if (s == nullptr) return kNoState;
    if (request == nullptr) return RDIError_BadValue;
    if (s->buffer == VRTraceBuffer::kNotRead) {
        if (int e = ReadTargetBuffer(s, s->copy)) return e;  // the state stays: the next read tries again
        s->buffer = VRTraceBuffer::kRead;
    }
    const auto offset = static_cast<int32_t>(request[1]);
    uint32_t count = request[0];
    // The count is bounded by the bytes after the offset, never by adding the two: a count near
    // the top of the word range cannot wrap round into a small end.
    if (s->buffer == VRTraceBuffer::kCleared || offset < 0 || offset >= static_cast<int32_t>(kTraceBufferBytes))
        count = 0;
    else if (count > kTraceBufferBytes - static_cast<uint32_t>(offset))
        count = kTraceBufferBytes - static_cast<uint32_t>(offset);
    if (count != 0 && destination == nullptr) return RDIError_BadValue;
    if (count != 0) std::memcpy(destination, s->copy + offset, count);
    request[0] = count;
    return 0;
}
