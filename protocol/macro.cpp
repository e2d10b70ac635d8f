// Macro step descriptors, the step parameter table and parameter blocks.
#include "protocol/macro.h"

#include <bit>
#include <cstring>

namespace pp::tapop {
namespace {

// In these tables an entry's index is its bit in a mask and its place in a block, so reordering
// entries changes the block layout. Here "WRoffset" has index 5, which is bit 5 and position
// character '6'. All ten values together take 16 bytes.
constexpr MacroParam kTarnDR_RW[] = {{"TDI low", 4},  {"TDI high", 1}, {"TDIrev", 1},     {"TDOrev", 1},
                                     {"len", 1},      {"WRoffset", 1}, {"WRmask low", 4}, {"WRmask high", 1},
                                     {"RDoffset", 1}, {"nclks", 1}};
constexpr MacroParam kTarnDR_W[] = {{"TDI low", 4},  {"TDI high", 1},   {"TDIrev", 1},      {"len", 1},
                                    {"WRoffset", 1}, {"WRmask low", 4}, {"WRmask high", 1}, {"nclks", 1}};
constexpr MacroParam kDR_W[] = {  // 7, 8 and 12
    {"TDI low", 4}, {"TDI high", 1}, {"TDIrev", 1}, {"len", 1}, {"WRoffset", 1}, {"WRmask low", 4}, {"WRmask high", 1}};
constexpr MacroParam kIR[] = {{"TDI", 2}, {"TDIrev", 1}};  // 9, 10 and 15
constexpr MacroParam kClockTarn[] = {{"nclocks", 1}};
constexpr MacroParam kDR_RW[] = {{"TDI low", 4},  {"TDI high", 1},   {"TDIrev", 1},      {"TDOrev", 1},  {"len", 1},
                                 {"WRoffset", 1}, {"WRmask low", 4}, {"WRmask high", 1}, {"RDoffset", 1}};
// The longest table: its 17 entries fill kMaxMacroParams and take 1 + 16 * 4 = 65 bytes. "TMS word
// 0" has index 9, the first one that needs a letter, 'A'.
constexpr MacroParam kAnySequence[] = {
    {"numTCKs", 1},    {"TDI word 0", 4}, {"TDI word 1", 4}, {"TDI word 2", 4}, {"TDI word 3", 4}, {"TDI word 4", 4},
    {"TDI word 5", 4}, {"TDI word 6", 4}, {"TDI word 7", 4}, {"TMS word 0", 4}, {"TMS word 1", 4}, {"TMS word 2", 4},
    {"TMS word 3", 4}, {"TMS word 4", 4}, {"TMS word 5", 4}, {"TMS word 6", 4}, {"TMS word 7", 4}};
constexpr MacroParam kRW_And_Test[] = {
    {"TDI low", 4},      {"TDI high", 1},      {"TDIrev", 1},      {"TDOrev", 1},       {"len", 1},
    {"maskBits low", 4}, {"maskBits high", 1}, {"resBits low", 4}, {"resBits high", 1}, {"WRoffset", 1},
    {"WRmask low", 4},   {"WRmask high", 1},   {"RDoffset", 1},    {"nTries", 4}};
constexpr MacroParam kFlags[] = {{"flags", 4}};
constexpr MacroParam kCommon[] = {{"commonBlk 0", 4}, {"commonBlk 1", 4}, {"commonBlk 2", 4}, {"commonBlk 3", 4}};
constexpr MacroParam kUser1[] = {{"user1", 1}};
constexpr MacroParam kUser2[] = {{"user2", 1}};
constexpr MacroParam kWait[] = {{"us_delay", 4}};
constexpr MacroParam kBypass[] = {{"auto_bypass", 4}};
constexpr MacroParam kIRnClks[] = {{"TDI", 2}, {"TDIrev", 1}, {"nclks", 1}};

// N is deduced from the array, so the count always matches the table it describes.
template <size_t N>
constexpr MacroStepInfo Row(uint32_t proc, MacroUse use, const MacroParam (&p)[N], uint32_t result) {
    return {use == MacroUse::Step ? proc : 0, p, N, result};
}
// For procedures without parameters. The count of 0 keeps loops over the parameters from touching
// the null pointer, and such a procedure can still be a step.
constexpr MacroStepInfo Row(uint32_t proc, MacroUse use, std::nullptr_t, uint32_t result) {
    return {use == MacroUse::Step ? proc : 0, nullptr, 0, result};
}

// One row per procedure; a procedure that cannot be a step keeps number 0 and is not indexed.
#define PP_TAPOP_STEP(n, Id, Name, In, Out, Use, Gate, Flags, Client, LogArgs, LogResult, Params, Result) \
    Row(n, MacroUse::Use, Params, Result),
constexpr MacroStepInfo kSteps[] = {PP_TAPOP_PROCEDURES(PP_TAPOP_STEP)};
#undef PP_TAPOP_STEP

// '1'..'9' -> 0..8, letters (either case) -> 9..34, anything else -> -1.
int PositionIndex(char c) {
    if (c >= '1' && c <= '9') return c - '1';
    if (c >= 'A' && c <= 'Z') return 9 + (c - 'A');
    if (c >= 'a' && c <= 'z') return 9 + (c - 'a');
    return -1;
}

// The inverse of PositionIndex for indexes 0..34, with letters in upper case: 8 gives '9', 9 gives
// 'A' and 16 gives 'H'.
char PositionChar(uint32_t index) { return index < 9 ? char('1' + index) : char('A' + (index - 9)); }

// The step table by procedure number: every macro step and every run of one looks its
// procedure up, several times per scan.
struct StepIndex {
    // Slots start as null, so a number that no step claims is reported as not being a step.
    const MacroStepInfo* byProcedure[kProcLast + 1] = {};
    // Runs at compile time. The stored pointers refer to kSteps, which lives as long as the
    // program, so callers may keep them.
    constexpr StepIndex() {
        for (const auto& s : kSteps)
            if (s.procedure != 0 && s.procedure <= kProcLast) byProcedure[s.procedure] = &s;
    }
};
constexpr StepIndex kStepIndex;

}  // namespace

// The bound is tested before the table is indexed, so any number may be passed. Number 0 yields
// null because its slot is never filled.
const MacroStepInfo* FindMacroStep(uint32_t procedure) {
    return procedure <= kProcLast ? kStepIndex.byProcedure[procedure] : nullptr;
}

// The result is cleared first and filled only after the last check, so every failure leaves an
// empty descriptor. For example, positions "1A" on a step with at least ten parameters give bits 0
// and 9, mask 0x201, and a count of 2.
TAPOp_Error ParseMacroStepDescriptor(const char* text, MacroStepDescriptor* out) {
    *out = {};
    if (!text) return kErrUnknownProcedureName;
    // The scan stops after 50 characters, which is enough to tell a 49-character text from a
    // longer one without looking for its end.
    size_t n = ::strnlen(text, kMaxDescriptorLength + 1);
    if (n > kMaxDescriptorLength) return kErrBadFixedParameter;

    const char* colon = static_cast<const char*>(std::memchr(text, ':', n));
    size_t nameLen = colon ? size_t(colon - text) : n;

    // Position characters first: any character that names no parameter is refused.
    uint64_t mask = 0;
    uint32_t count = 0;
    bool duplicate = false;
    if (colon) {
        for (const char* p = colon + 1; p < text + n; ++p) {
            int index = PositionIndex(*p);
            if (index < 0) return kErrBadFixedParameter;
            // A repeat is only noted here, because an unknown or refused name is reported ahead of
            // it. The mask has 64 bits since 'Z' maps to index 34, beyond a 32-bit word.
            if (mask & (uint64_t(1) << index)) duplicate = true;
            mask |= uint64_t(1) << index;
            ++count;
        }
    }

    // The length check above leaves at most 49 characters, so the name and its terminator fit.
    char name[kMaxDescriptorLength + 1];
    std::memcpy(name, text, nameLen);
    name[nameLen] = '\0';
    const ProcedureInfo* proc = FindProcedureByName(name);
    if (!proc || !proc->macroStep) {
        // A known procedure that is refused in macros gets its own error; an unknown name falls
        // through to the general one.
        if (proc && proc->refusedInMacro) return kErrNotMacroProcedure;
        return kErrUnknownProcedureName;
    }
    const MacroStepInfo* step = FindMacroStep(proc->number);
    if (!step) return kErrUnknownProcedureName;
    // Shifting out the valid positions leaves only those the step does not have. With three
    // parameters, position '4' sets bit 3, and 8 >> 3 = 1 is refused.
    if (duplicate || (mask >> step->count) != 0) return kErrBadFixedParameter;

    out->procedure = proc->number;
    // The narrowing loses nothing: the check above has shown that no bit lies at or beyond the
    // step's parameter count, which is at most 17.
    out->fixedMask = uint32_t(mask);
    out->fixedCount = count;
    return kOk;
}

bool FormatMacroStepDescriptor(uint32_t procedure, uint32_t fixedMask, char out[50]) {
    // The fill also supplies the terminator, since the code below appends characters without
    // writing one.
    std::memset(out, 0, 50);
    const ProcedureInfo* proc = FindProcedure(procedure);
    const MacroStepInfo* step = FindMacroStep(procedure);
    if (!proc || !step) return false;
    // Shifting a 32-bit value by 32 or more is undefined, hence the guard on the count.
    if (step->count < 32 && (fixedMask >> step->count) != 0) return false;
    size_t len = std::strlen(proc->name);
    std::memcpy(out, proc->name, len);
    if (fixedMask) {
        out[len++] = ':';
        for (uint32_t i = 0; i < step->count; ++i) {
            if (!(fixedMask & (1u << i))) continue;
            // Stopping at 49 characters keeps the last of the 50 bytes as the terminator. A false
            // result here leaves a partial text in out.
            if (len >= kMaxDescriptorLength) return false;
            out[len++] = PositionChar(i);
        }
    }
    return len <= kMaxDescriptorLength;
}

// Example: for a step using kIRnClks, mask 5 selects "TDI" and "nclks", which gives 2 + 1 = 3
// bytes.
uint32_t MacroParamBytes(uint32_t procedure, uint32_t mask) {
    const MacroStepInfo* step = FindMacroStep(procedure);
    if (!step) return 0;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < step->count; ++i)
        if (mask & (1u << i)) bytes += step->params[i].width;
    return bytes;
}

namespace {

// Every parameter of the table is 1, 2 or 4 bytes wide.
constexpr bool WidthsAreOneTwoOrFour() {
    // Evaluated by the static_assert below, so a table entry with another width stops the build
    // instead of being read or written at the wrong size.
    for (const auto& s : kSteps)
        for (uint32_t i = 0; i < s.count; ++i)
            if (s.params[i].width != 1 && s.params[i].width != 2 && s.params[i].width != 4) return false;
    return true;
}
static_assert(WidthsAreOneTwoOrFour(), "LoadParam and StoreParam handle widths 1, 2 and 4 only");

// A value of a run block at its width, least significant byte first.
uint32_t LoadParam(const uint8_t* at, uint32_t width) {
    uint32_t v = at[0];
    if (width >= 2) v |= uint32_t{at[1]} << 8;
    // The bytes are widened to unsigned before shifting: a plain uint8_t is promoted to int, and a
    // byte of 0x80 or more shifted by 24 would reach its sign bit.
    if (width == 4) v |= uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
    return v;
}

// A value into a block at its width, least significant byte first: on a little-endian host that
// is the value's own first bytes, copied whole.
void StoreParam(uint8_t* at, uint32_t width, uint32_t v) {
    // Both branches produce the same bytes: 0x1234 at width 2 becomes 34 12. Bits above the width
    // are dropped, so 0x1FF at width 1 is stored as FF.
    if constexpr (std::endian::native == std::endian::little) {
        if (width == 4) {
            std::memcpy(at, &v, 4);
        } else if (width == 2) {
            const auto half = static_cast<uint16_t>(v);
            std::memcpy(at, &half, 2);
        } else {
            at[0] = static_cast<uint8_t>(v);
        }
        return;
    }
    at[0] = static_cast<uint8_t>(v);
    if (width >= 2) at[1] = static_cast<uint8_t>(v >> 8);
    if (width == 4) {
        at[2] = static_cast<uint8_t>(v >> 16);
        at[3] = static_cast<uint8_t>(v >> 24);
    }
}

}  // namespace

TAPOp_Error ReadMacroParams(uint32_t procedure, uint32_t mask, uint32_t count, const uint8_t* block, size_t blockLen,
                            size_t* pos, uint32_t values[kMaxMacroParams]) {
    if (count == 0) return kOk;
    if (!block) return kErrIncompleteParameters;
    const MacroStepInfo* step = FindMacroStep(procedure);
    // An unknown procedure counts as having no parameters, so the first set bit is refused below
    // before the null step is used.
    uint32_t params = step ? step->count : 0;
    uint32_t taken = 0;
    size_t p = *pos;
    // The walk covers all 32 bits, not just the step's parameters, so that a set bit beyond them
    // is met and refused instead of skipped.
    for (uint32_t i = 0; i < 32 && taken < count; ++i) {
        if (!(mask & (1u << i))) continue;
        if (i >= params) return kErrBadFixedParameter;
        uint32_t w = step->params[i].width;
        // Testing p first keeps the subtraction from wrapping. With 10 bytes in the block and p at
        // 8, a 4-byte value finds only 2 left and is refused.
        if (p > blockLen || blockLen - p < w) return kErrIncompleteParameters;
        values[i] = LoadParam(block + p, w);
        p += w;
        ++taken;
    }
    // Reached when the mask has fewer bits than count, such as a count of 3 with two bits set.
    // *pos is still unchanged, though values already holds what was read.
    if (taken < count) return kErrBadFixedParameter;
    *pos = p;
    return kOk;
}

// Example: for a step using kIRnClks, mask 6 gives count 2, indexes 1 and 2, widths 1 and 1, and 2
// bytes in total.
MacroValuePlan PlanMacroValues(uint32_t procedure, uint32_t mask) {
    MacroValuePlan plan;
    const MacroStepInfo* step = FindMacroStep(procedure);
    if (!step) return plan;
    for (uint32_t i = 0; i < step->count; ++i) {
        if (!(mask & (1u << i))) continue;
        plan.index[plan.count] = static_cast<uint8_t>(i);
        plan.width[plan.count] = step->params[i].width;
        plan.bytes = static_cast<uint16_t>(plan.bytes + step->params[i].width);
        // Advanced last, because the lines above use it as the slot being filled. It cannot pass
        // the arrays' end, as no step has more than kMaxMacroParams parameters.
        ++plan.count;
    }
    return plan;
}

TAPOp_Error ReadPlannedValues(const MacroValuePlan& plan, const uint8_t* block, size_t blockLen, size_t* pos,
                              uint32_t values[kMaxMacroParams]) {
    // A step with nothing to read succeeds even without a block, so this test comes before the one
    // for null.
    if (plan.count == 0) return kOk;
    size_t p = *pos;
    // One bound for the whole step: the block holds every value or none is read.
    if (!block || p > blockLen || blockLen - p < plan.bytes) return kErrIncompleteParameters;
    for (uint32_t k = 0; k < plan.count; ++k) {
        // Only entries named by the plan are written; the others keep what the caller put there.
        values[plan.index[k]] = LoadParam(block + p, plan.width[k]);
        p += plan.width[k];
    }
    *pos = p;
    return kOk;
}

TAPOp_Error WriteMacroParams(uint32_t procedure, uint32_t mask, const uint32_t values[kMaxMacroParams], uint8_t* out,
                             size_t capacity, size_t* pos) {
    // Checked here because an unknown procedure would yield an empty plan, and writing that would
    // succeed with no bytes.
    if (!FindMacroStep(procedure)) return kErrBadParameter;
    return WritePlannedValues(PlanMacroValues(procedure, mask), values, out, capacity, pos);
}

TAPOp_Error MakeParamBlock(uint32_t procedure, uint32_t mask, const uint32_t values[kMaxMacroParams],
                           MacroParamBlock* out) {
    size_t size = 0;
    const TAPOp_Error e = WriteMacroParams(procedure, mask, values, out->bytes, sizeof out->bytes, &size);
    // Stored on failure too: the position is not advanced then, so the block reads as empty. Only
    // the first size bytes are meaningful, since bytes beyond them are not cleared.
    out->size = static_cast<uint32_t>(size);
    return e;
}

TAPOp_Error WritePlannedValues(const MacroValuePlan& plan, const uint32_t values[kMaxMacroParams], uint8_t* out,
                               size_t capacity, size_t* pos) {
    size_t p = *pos;
    // One bound for the whole step: every value fits or none is written.
    if (p > capacity || capacity - p < plan.bytes) return kErrBadParameter;
    for (uint32_t k = 0; k < plan.count; ++k) {
        // values is indexed by parameter and the plan by slot, so the chosen values are written
        // without gaps, in parameter order.
        StoreParam(out + p, plan.width[k], values[plan.index[k]]);
        p += plan.width[k];
    }
    *pos = p;
    return kOk;
}

// words must have room for len / 4 words, rounded up. Example: the five bytes 01 02 03 04 05
// become 0x04030201 and 0x00000005.
void BytesToWords(const uint8_t* bytes, size_t len, uint32_t* words) {
    if constexpr (std::endian::native == std::endian::little) {
        // The words' byte image is the bytes themselves; a last partial word is zero-filled.
        if (len % 4 != 0) words[len / 4] = 0;
        if (len > 0) std::memcpy(words, bytes, len);
        return;
    }
    for (size_t w = 0; w < (len + 3) / 4; ++w) {
        uint32_t v = 0;
        for (size_t b = 0; b < 4 && 4 * w + b < len; ++b) v |= uint32_t(bytes[4 * w + b]) << (8 * b);
        words[w] = v;
    }
}

void WordsToBytes(const uint32_t* words, size_t len, uint8_t* bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        if (len > 0) std::memcpy(bytes, words, len);
        return;
    }
    // Byte i lies in word i / 4, shifted by 8 bits for each place within it: byte 6 is bits 16..23
    // of word 1.
    for (size_t i = 0; i < len; ++i) bytes[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
}

TAPOp_Error MacroValueStream::AppendU32(uint32_t v) {
    // Comparing with the size less 4, not adding to ValPtr, avoids any wrap. The last accepted
    // position is 131068, which fills the buffer exactly.
    if (ValPtr > kValuesSize - 4) return kErrBadParameter;
    for (int b = 0; b < 4; ++b) Values[ValPtr++] = uint8_t(v >> (8 * b));
    return kOk;
}

TAPOp_Error MacroValueStream::AppendU16(uint16_t v) {
    if (ValPtr > kValuesSize - 2) return kErrBadParameter;
    Values[ValPtr++] = uint8_t(v);
    Values[ValPtr++] = uint8_t(v >> 8);
    return kOk;
}

TAPOp_Error MacroValueStream::AppendU8(uint8_t v) {
    if (ValPtr > kValuesSize - 1) return kErrBadParameter;
    Values[ValPtr++] = v;
    return kOk;
}

TAPOp_Error MacroValueStream::AppendParams(uint32_t procedure, uint32_t mask, const uint32_t values[kMaxMacroParams]) {
    // The writer takes a size_t position, so it works on a copy, and ValPtr moves only on success.
    // The narrowing back fits because the position cannot pass kValuesSize.
    size_t pos = ValPtr;
    TAPOp_Error e = WriteMacroParams(procedure, mask, values, Values, kValuesSize, &pos);
    if (e == kOk) ValPtr = uint32_t(pos);
    return e;
}

// Like AppendParams, but the plan is already worked out, so the step table is not searched for
// each append.
TAPOp_Error MacroValueStream::AppendPlanned(const MacroValuePlan& plan, const uint32_t values[kMaxMacroParams]) {
    size_t pos = ValPtr;
    TAPOp_Error e = WritePlannedValues(plan, values, Values, kValuesSize, &pos);
    if (e == kOk) ValPtr = uint32_t(pos);
    return e;
}

TAPOp_Error MacroValueStream::AppendBytes(const uint8_t* bytes, uint32_t n) {
    // n is tested first because kValuesSize - n would wrap for a larger n and let the append
    // through.
    if (n > kValuesSize || ValPtr > kValuesSize - n) return kErrBadParameter;
    // The guard allows a null pointer with n of 0, which memcpy itself does not permit.
    if (n > 0) std::memcpy(Values + ValPtr, bytes, n);
    ValPtr += n;
    return kOk;
}

}  // namespace pp::tapop
