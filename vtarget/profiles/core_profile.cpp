/*
 * Builds TAP command records, looks up chains, fields and instructions inside a core profile, and
 * checks a profile for internal consistency. Cross-references in a profile are indexes rather than
 * pointers, so the bounds-checked lookups serve the validation code as well as outside callers.
 * ValidateProfile walks a fixed table of check functions, each returning an empty string on
 * success or the text of its first fault. The optional parts of a profile are tested before use,
 * and an absent part passes its own check. StopCorrectionsFor derives the PC corrections with
 * which a profile's stored values are compared.
 */
#include "vtarget/profiles/core_profile.h"

#include <cctype>

namespace coreprofiles {

// A negative instruction index is accepted here and later passes CheckTapCommand; an index of zero
// or more must exist in the profile's instruction list.
TapCommand TapCommand::IrScan(int instruction, bool trailingClock) {
    TapCommand c;
    c.kind = trailingClock ? 1 : 0;
    c.instruction = instruction;
    return c;
}

// The size of value is not compared with bits here. CheckTapCommand does that, expecting one
// 32-bit word per started group of 32 bits.
TapCommand TapCommand::DrWrite(uint32_t bits, std::vector<uint32_t> value) {
    TapCommand c;
    c.kind = 2;
    c.bitCount = bits;
    c.mask = std::move(value);
    return c;
}

// The mask is allocated as zeros and sized by rounding up, so 33 bits give (33 + 31) / 32 = 2
// words. That satisfies the same size rule that CheckTapCommand applies to DrWrite commands.
TapCommand TapCommand::DrWriteRunTime(uint32_t bits) {
    TapCommand c;
    c.kind = 6;
    c.bitCount = bits;
    c.mask.assign((bits + 31) / 32, 0);
    return c;
}

TapCommand TapCommand::SelectStopgate() {
    TapCommand c;
    c.kind = 3;
    c.word = 0;
    return c;
}

TapCommand TapCommand::SelectDataBus() {
    TapCommand c;
    c.kind = 4;
    c.word = 0;
    return c;
}

TapCommand TapCommand::Clock(uint32_t n) {
    TapCommand c;
    c.kind = 5;
    c.word = n;
    return c;
}

// Returns null for a negative index as well as for one past the end. A caller that must tell an
// unset reference from a wrong one tests the sign first, as CheckCoreMapReferences does. The
// pointer refers into the profile's own vector, so it must not outlive the profile or a change to
// that vector.
const Chain* CoreProfile::ChainAt(int index) const {
    if (!scanChains || index < 0 || static_cast<size_t>(index) >= scanChains->chains.size()) return nullptr;
    return &scanChains->chains[static_cast<size_t>(index)];
}

// A linear search with an exact, case-sensitive comparison; if two chains share a name, the first
// one is returned.
const Chain* CoreProfile::FindChain(std::string_view name) const {
    if (!scanChains) return nullptr;
    for (const Chain& c : scanChains->chains)
        if (c.name == name) return &c;
    return nullptr;
}

const Chain* CoreProfile::FindChainByNumber(uint32_t number) const {
    if (!scanChains) return nullptr;
    for (const Chain& c : scanChains->chains)
        if (c.number == number) return &c;
    return nullptr;
}

// ChainAt screens the chain index, so a bad chain, a negative field and a field past the end all
// give null.
const Field* CoreProfile::FieldAt(FieldRef ref) const {
    const Chain* c = ChainAt(ref.chain);
    if (!c || ref.field < 0 || static_cast<size_t>(ref.field) >= c->fields.size()) return nullptr;
    return &c->fields[static_cast<size_t>(ref.field)];
}

int CoreProfile::InstructionIndex(std::string_view name) const {
    if (!scanChains) return -1;
    for (size_t i = 0; i < scanChains->instructions.size(); ++i)
        if (scanChains->instructions[i].name == name) return static_cast<int>(i);
    return -1;
}

// Dereferencing scanChains is valid here because InstructionIndex returns a non-negative index
// only when the set exists.
const Instruction* CoreProfile::FindInstruction(std::string_view name) const {
    const int i = InstructionIndex(name);
    return i < 0 ? nullptr : &scanChains->instructions[static_cast<size_t>(i)];
}

namespace {

// Bits 0 and 24 must be clear in the flag words that the checks below pass to SharedFlagsOk.
constexpr uint32_t kReservedSharedBits = 0x01000001u;

bool SharedFlagsOk(uint32_t flags) { return (flags & kReservedSharedBits) == 0; }

// Width decides which description of the bits applies. A 1-bit field uses its bit pair and must
// have no ranges; for other widths only the ranges are checked and the bit pair flags are ignored.
// The caller supplies where as the prefix of the message.
std::string CheckField(const Field& f, const std::string& where) {
    if (!SharedFlagsOk(f.flags)) return where + ": flags use bit 0 or 24";
    if (f.width == 1) {
        if (!SharedFlagsOk(f.bitPairFlags)) return where + ": bit pair flags use bit 0 or 24";
        if (!f.ranges.empty()) return where + ": a 1-bit field has a bit pair, not ranges";
    } else {
        for (const BitRange& r : f.ranges)
            if (!SharedFlagsOk(r.flags)) return where + ": bit range flags use bit 0 or 24";
    }
    return {};
}

// Tests for exactly 2^width entries: width 3 needs 8, width 0 needs 1. The cap of 12 is evaluated
// first, which keeps the shift in range and limits a table to 4096 entries.
bool IsPowerOfTwoSize(size_t n, uint32_t width) { return width <= 12 && n == (size_t{1} << width); }

// With no scan chains the count is 0, so no index is accepted.
bool InstructionOk(const CoreProfile& p, int i) {
    const size_t instructionCount = p.scanChains ? p.scanChains->instructions.size() : 0;
    return i >= 0 && static_cast<size_t>(i) < instructionCount;
}

// An absent reference is fine here; only a present one has to resolve. Callers that require the
// field must test for it themselves, as CheckNodeArrays does.
bool FieldOk(const CoreProfile& p, FieldRef r) { return !r.present() || p.FieldAt(r) != nullptr; }

// Each check returns the first fault it finds in its part of the profile, or an empty string.
using ProfileCheck = std::string (*)(const CoreProfile& p);

std::string CheckName(const CoreProfile& p) {
    if (p.header.name.empty() || p.header.name.size() > 27) return "driver name must have 1 to 27 characters";
    return {};
}

std::string CheckInstructions(const ScanChainSet& s) {
    for (const Instruction& ins : s.instructions) {
        if (!SharedFlagsOk(ins.flags)) return "instruction " + ins.name + ": flags use bit 0 or 24";
        // With a 4-bit IR, 0xF >> 4 is 0 and passes, while 0x1F >> 4 is 1 and fails. The test for
        // 64 comes first because shifting a 64-bit value by its full width is undefined.
        if (s.irLength < 64 && (ins.value >> s.irLength) != 0) return "instruction " + ins.name + " wider than the IR";
    }
    return {};
}

std::string CheckChains(const ScanChainSet& s) {
    for (const Chain& c : s.chains) {
        if (!SharedFlagsOk(c.flags)) return "chain " + c.name + ": flags use bit 0 or 24";
        for (const Field& f : c.fields) {
            std::string e = CheckField(f, "field " + c.name + "." + f.name);
            if (!e.empty()) return e;
        }
    }
    return {};
}

std::string CheckScanChains(const CoreProfile& p) {
    if (!p.scanChains) return {};
    const ScanChainSet& s = *p.scanChains;
    if (!SharedFlagsOk(s.flags)) return "scan-chain set flags use bit 0 or 24";
    // The range is settled before CheckInstructions runs, since that function shifts by irLength.
    if (s.irLength == 0 || s.irLength > 64) return "IR length must be 1 to 64";
    std::string e = CheckInstructions(s);
    return e.empty() ? CheckChains(s) : e;
}

std::string CheckAttributes(const CoreProfile& p) {
    if (!p.attributes) return {};
    for (const AttributeEntry& e : p.attributes->entries) {
        // A null record is a permitted gap in the table, not a fault.
        if (!e.record) continue;
        if (!SharedFlagsOk(e.record->flags)) return "attribute record flags use bit 0 or 24";
        if (e.record->pairs.size() != p.attributes->pairsPerRecord)
            return "attribute record with the wrong number of pairs";
    }
    return {};
}

// Kinds 0 and 1 are checked for their instruction, kinds 2 and 6 for their mask; other kinds pass
// as they are. A bit count of 0 requires an empty mask.
std::string CheckTapCommand(const CoreProfile& p, const TapCommand& c) {
    if (c.kind == 0 || c.kind == 1) {
        if (c.instruction >= 0 && !InstructionOk(p, c.instruction)) return "TAP command: instruction out of range";
    } else if (c.kind == 2 || c.kind == 6) {
        if (!SharedFlagsOk(c.maskFlags)) return "TAP command: mask flags use bit 0 or 24";
        if (c.mask.size() != (c.bitCount + 31) / 32) return "TAP command: mask size does not match its bit count";
    }
    return {};
}

// The references of the core map itself and of its TAP command lists.
std::string CheckCoreMapReferences(const CoreProfile& p, const CoreMap& m) {
    if (m.dataBusChain >= 0 && !p.ChainAt(m.dataBusChain)) return "core map: data-bus chain out of range";
    for (FieldRef r : m.fields)
        if (!FieldOk(p, r)) return "core map: field reference out of range";
    for (int i : {m.intestInstruction, m.scanSelectInstruction})
        if (i >= 0 && !InstructionOk(p, i)) return "core map: instruction reference out of range";
    for (const auto& list : m.lists) {
        for (const TapCommand& c : list) {
            std::string e = CheckTapCommand(p, c);
            if (!e.empty()) return e;
        }
    }
    return {};
}

// The decode table: 2^width(Q) groups of 2^width(S) registers.
std::string CheckDecodeGroups(const CoreProfile& p, const RegisterDecoder& d) {
    const Field* q = p.FieldAt(d.q);
    const Field* s = p.FieldAt(d.s);
    // CheckDecoder lets an absent Q or S through, but a decode table cannot be sized without their
    // widths, so both must resolve here.
    if (!q || !s) return "register decoder: a decode table needs the Q and S fields";
    // A Q of width 3 and an S of width 2 call for 8 groups of 4 registers. Null groups and null
    // registers are allowed as holes, but they still count towards the sizes.
    if (!IsPowerOfTwoSize(d.groups.size(), q->width)) return "register decoder: 2^width(Q) groups expected";
    for (const auto& g : d.groups) {
        if (!g) continue;
        if (!SharedFlagsOk(g->flags)) return "decode group flags use bit 0 or 24";
        if (!IsPowerOfTwoSize(g->registers.size(), s->width))
            return "register decoder: 2^width(S) registers per group expected";
        for (const auto& reg : g->registers)
            if (reg && !SharedFlagsOk(reg->flags)) return "decode register flags use bit 0 or 24";
    }
    return {};
}

// The caller must have established that m.decoder is set, as it is dereferenced at once. Masks are
// measured against the decoder's chain: 105 bits need (105 + 31) / 32 = 4 words. An empty mask is
// accepted at any chain length.
std::string CheckDecoder(const CoreProfile& p, const CoreMap& m) {
    const RegisterDecoder& d = *m.decoder;
    const Chain* r = p.ChainAt(d.chain);
    if (!r) return "register decoder: chain out of range";
    const size_t maskWords = (r->bits + 31) / 32;
    for (FieldRef f : {d.p, d.q, d.s, d.t})
        if (!FieldOk(p, f)) return "register decoder: field reference out of range";
    if (!d.groups.empty()) {
        std::string e = CheckDecodeGroups(p, d);
        if (!e.empty()) return e;
    }
    for (const auto& mask : m.chainMasks)
        if (!mask.empty() && mask.size() != maskWords)
            return "chain mask size must be ceil(decoder chain bits / 32) words";
    return {};
}

std::string CheckCoreMap(const CoreProfile& p) {
    if (!p.coreMap) return {};
    const CoreMap& m = *p.coreMap;
    std::string e = CheckCoreMapReferences(p, m);
    if (!e.empty()) return e;
    // Without a register decoder the masks are carried as they are, at any size.
    return m.decoder ? CheckDecoder(p, m) : std::string();
}

// Unlike the core map's references, a node has to be present as well as valid, hence the extra
// test beside FieldOk.
std::string CheckNodeArrays(const CoreProfile& p) {
    for (const auto* na : {&p.nodeArrayA, &p.nodeArrayB})
        if (*na)
            for (FieldRef r : (*na)->nodes)
                if (!r.present() || !FieldOk(p, r)) return "node array: field reference out of range";
    return {};
}

// The rule works in one direction: a variant table, even an empty one, needs bit 0 of flags3, but
// the bit may be set without a table. Null records are skipped, though they count towards the
// limit of 127.
std::string CheckCp15Variants(const CoreProfile& p) {
    if (!p.extension || !p.extension->cp15Variants) return {};
    if (p.extension->cp15Variants->size() > 127) return "at most 127 coprocessor 15 variant records";
    if (!(p.desc.flags3 & 1)) return "a variant table needs flags 3 bit 0";
    for (const auto& v : *p.extension->cp15Variants)
        if (v && v->opcodes.size() > 255) return "at most 255 variants per register";
    return {};
}

// The stop corrections a driver file carries are those its core's pipeline gives.
std::string CheckStopCorrections(const CoreProfile& p) {
    // Without an entry pipeline there is nothing to derive from, so the stored corrections are
    // accepted unchecked.
    if (!p.entryPipeline) return {};
    const StopCorrections c = StopCorrectionsFor(*p.entryPipeline, p.header.family);
    if (p.desc.stopPcCorrectionA != c.breakpoint || p.desc.stopPcCorrectionB != c.watchpoint ||
        p.desc.requestedStopPcCorrection != c.request)
        return "the stop corrections disagree with the entry pipeline";
    return {};
}

// In this order: the first fault found is the one reported.
constexpr ProfileCheck kProfileChecks[] = {
    CheckName, CheckScanChains, CheckAttributes, CheckCoreMap, CheckNodeArrays, CheckCp15Variants, CheckStopCorrections,
};

}  // namespace

StopCorrections StopCorrectionsFor(const EntryPipeline& pipeline, char family) {
    // At an entry in Tarn state the driver reads a PC 36 bytes past the core's fetch address (the
    // 24 it adds to what it reads, and 12 of the debug pipeline); a correction takes it back to
    // the instruction the core resumes at. The Tarn3 driver scans one more instruction in Tarn
    // state before it reads the state of a requested stop.
    constexpr int32_t kReadAhead = 36;
    // The negative byte distance is kept as an unsigned 32-bit value, so adding it to a 32-bit PC
    // wraps round and moves the PC back. One word gives 36 + 4 = 40, stored as 0xFFFFFFD8.
    const auto back = [](uint32_t words) {
        return static_cast<uint32_t>(-(kReadAhead + 4 * static_cast<int32_t>(words)));
    };
    StopCorrections c;
    c.breakpoint = back(pipeline.onFetch);
    c.watchpoint = back(pipeline.onFetch + pipeline.onAbortedWatch);
    // For family '7' the extra scanned instruction adds one word: an onRequest of 2 gives 36 + 4 *
    // 3 = 48 bytes back, against 44 for other families.
    c.request = back(pipeline.onRequest + (family == '7' ? 1 : 0));
    return c;
}

// Stops at the first failing check and returns its message; an empty string means that all of them
// passed.
std::string ValidateProfile(const CoreProfile& p) {
    for (ProfileCheck check : kProfileChecks) {
        std::string e = check(p);
        if (!e.empty()) return e;
    }
    return {};
}

// Matches the whole name without regard to case and returns the first hit, or null if there is
// none. Comparing lengths first keeps the indexing of driverName in bounds. The casts to unsigned
// char are needed because std::toupper is undefined for negative values other than EOF.
const CoreProfile* FindCoreProfile(std::string_view driverName) {
    for (const CoreProfile* p : AllCoreProfiles()) {
        const std::string& n = p->header.name;
        if (n.size() != driverName.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(n[i])) ==
                   std::toupper(static_cast<unsigned char>(driverName[i]));
        if (same) return p;
    }
    return nullptr;
}

}  // namespace coreprofiles
