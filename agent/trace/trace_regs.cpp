/*
 * Opens a trace macrocell through the driver's KRX operations, reads its set-up once and then
 * moves register values between callers and the core. Trace_Initialise has to come first, since it
 * opens the access and fills the version field that later checks go by; Trace_Finalise ends it and
 * frees the state. Reads and writes pass through CheckAccess and then Access, one register at a
 * time. Register 0 is treated apart, so that the shadow holds the caller's view while the core may
 * hold a forced programming bit.
 */
#include "agent/trace/trace_regs.h"

#include <new>

namespace {

uint8_t Bits(uint32_t value, unsigned high, unsigned low) {
    return static_cast<uint8_t>((value >> low) & ((1u << (high - low + 1)) - 1));
}

void DecodeControl(TraceRegState* s, uint32_t control) {
    static constexpr uint8_t kWidths[] = {4, 8, 16};
    // Codes 0, 1 and 2 pick 4, 8 and 16 bits; 3 to 7 lie past the table and give 0. A control
    // value of 0x14 has code 1 and mode bits 01, so width 8 and mode 1.
    const uint8_t code = Bits(control, 6, 4);
    s->portWidth = code < sizeof kWidths ? kWidths[code] : 0;
    s->portMode = Bits(control, 3, 2);
}

void DecodeConfiguration(TraceRegState* s, uint32_t code) {
    s->flags = ((code >> 23) & 1u) << 1 | ((code >> 16) & 1u);
    s->version = Bits(code, 31, 28);
    const uint8_t fields[6] = {Bits(code, 22, 20), Bits(code, 19, 17), Bits(code, 12, 8),
                               Bits(code, 15, 13), Bits(code, 7, 4),   Bits(code, 3, 0)};
    for (int i = 0; i < 6; ++i) s->fields[i] = fields[i];
}

DriverStatus CheckAccess(const TraceRegState* s, uint32_t bank, uint32_t mask) {
    if (s == nullptr) return DriverStatus::kNotInitialised;
    if (bank > kTraceLastBank || (bank == kTraceIdBank && s->version < 8) || (mask & 0xFFFF0000u) != 0)
        return DriverStatus::kIllegalBank;
    return DriverStatus::kOk;
}

DriverStatus Access(const TraceRegState* s, uint32_t readFlag, uint32_t reg, uint32_t* value) {
    if (s->genop == nullptr || s->genop->KRXAccessReg == nullptr) return DriverStatus::kNotInitialised;
    return s->genop->KRXAccessReg(s->access, readFlag, reg, value);
}

}  // namespace

DriverStatus Trace_Initialise(TraceRegState** out, DAD_AgentState* agent, const void*, const DADGenOp* genop,
                              const ppd::ProcDesc* procDesc, uint32_t familyWord, uint8_t tapPosition,
                              const DriverServices* services) {
    *out = nullptr;
    auto* s = new (std::nothrow) TraceRegState;
    if (s == nullptr) return DriverStatus::kOutOfMemory;
    *out = s;  // handed out at once: the caller finalises it whatever the result
    s->genop = genop;
    if (genop == nullptr || genop->KRXInitialise == nullptr) return DriverStatus::kNotInitialised;
    if (const int st = StatusCode(genop->KRXInitialise(tapPosition, agent, procDesc, familyWord, &s->access, services)))
        return AsDriverStatus(st);
    uint32_t regs[2] = {0, 0};
    if (const DriverStatus st = Trace_ReadReg(s, 0, 0x3, regs); Failed(st)) return st;
    // Has to precede the read of kTraceIdBank, because CheckAccess admits that bank by the version
    // decoded here.
    DecodeConfiguration(s, regs[1]);
    if (s->version >= 8) {
        uint32_t id = 0;
        if (const DriverStatus st = Trace_ReadReg(s, kTraceIdBank, 1u << 9, &id); Failed(st)) return st;
        s->idRegister = id;
    }
    // Trace_ReadReg sets the shadow but not the port fields, so they are decoded here.
    DecodeControl(s, regs[0]);
    return DriverStatus::kOk;
}

DriverStatus Trace_Finalise(TraceRegState* s) {
    if (s == nullptr) return DriverStatus::kNotInitialised;
    const DriverStatus st = s->genop != nullptr && s->genop->KRXFinalise != nullptr && s->access.context != nullptr
                                ? s->genop->KRXFinalise(s->access)
                                : DriverStatus::kOk;
    // Freed even when KRXFinalise fails, so the caller must not use or finalise the state again.
    delete s;
    return st;
}

DriverStatus Trace_WriteReg(TraceRegState* s, uint32_t bank, uint32_t mask, const uint32_t* values) {
    if (const DriverStatus st = CheckAccess(s, bank, mask); Failed(st)) return st;
    // The value index n moves on only for set bits: bank 1 with mask 0x5 writes values[0] to
    // register 16 and values[1] to register 18. A failure stops the loop and leaves the registers
    // before it written.
    for (uint32_t index = 0, n = 0; index < 16; ++index) {
        if ((mask & (1u << index)) == 0) continue;
        const uint32_t reg = bank * 16 + index;
        uint32_t value = values[n++];
        if (reg == 0) {
            // Stored before the forced bit is added, so that leaving the mode can put the caller's
            // own value back.
            s->controlShadow = value;
            if (s->forceProgram) value |= kTraceProgramBit;
        }
        if (const DriverStatus st = Access(s, 0, reg, &value); Failed(st)) return st;
        if (reg == 0) DecodeControl(s, value);
    }
    return DriverStatus::kOk;
}

DriverStatus Trace_ReadReg(TraceRegState* s, uint32_t bank, uint32_t mask, uint32_t* values) {
    if (const DriverStatus st = CheckAccess(s, bank, mask); Failed(st)) return st;
    for (uint32_t index = 0, n = 0; index < 16; ++index) {
        if ((mask & (1u << index)) == 0) continue;
        const uint32_t reg = bank * 16 + index;
        uint32_t value = 0;
        if (const DriverStatus st = Access(s, 1, reg, &value); Failed(st)) return st;
        if (reg == 0) {
            // In force-program mode the programming bit the core shows is the router's own:
            // the caller sees the bit it last wrote.
            s->controlShadow =
                s->forceProgram ? (s->controlShadow & kTraceProgramBit) | (value & ~kTraceProgramBit) : value;
            // With a shadow of 0 and a core showing 0x410 in the forced mode, the caller gets
            // 0x010.
            value = s->controlShadow;
        }
        values[n++] = value;
    }
    return DriverStatus::kOk;
}

DriverStatus Trace_GetFormat(TraceRegState* s, uint32_t* code, uint32_t* format) {
    if (s == nullptr) return DriverStatus::kNotInitialised;
    // Built from the decoded port fields without touching the core: mode 1 with width 16 gives
    // 0x100000 + 0x40000 = 0x140000.
    uint32_t f = 0;
    if (s->portMode & 1u) f += 0x100000;
    if (s->portMode & 2u) f += 0x200000;
    static constexpr struct {
        uint8_t width;
        uint32_t bits;
    } kWidthFormats[] = {{4, 0x20000}, {8, 0x30000}, {16, 0x40000}};
    for (const auto& w : kWidthFormats)
        if (w.width == s->portWidth) f += w.bits;
    if (code != nullptr) *code = kTraceFormatCode;
    if (format != nullptr) *format = f;
    return DriverStatus::kOk;
}

DriverStatus Trace_ForceProgramMode(TraceRegState* s, int on) {
    if (s == nullptr) return DriverStatus::kNotInitialised;
    if (s->version >= 2) return DriverStatus::kOk;
    s->forceProgram = on ? 1 : 0;
    // A shadow of 0x10 goes out as 0x410 when the mode comes on and as 0x10 when it goes off; the
    // shadow itself stays 0x10.
    const uint32_t shadow = s->controlShadow;
    return Trace_WriteReg(s, 0, 1, &shadow);
}
