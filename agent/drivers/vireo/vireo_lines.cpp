// The exception-vector lines of a connection: built from the vector settings and the core's
// vector table (Shadow copies memory under a swapped process ID), the Ignore warnings, and the
// loading of the two lines into the mini instruction cache.
#include <array>
#include <cstdio>
#include <utility>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/vireo/vireo_handler.h"
#include "agent/drivers/vireo/vireo_settings.h"
#include "agent/drivers/vireo/vireo_state.h"
#include "rdi/rdi.h"

namespace vireo {

namespace {

constexpr uint32_t kHighVectorsBit = 0x2000;
constexpr uint32_t kSecondLine = 0x400;
constexpr uint32_t kLineAlignment = 0x400;
constexpr uint32_t kAllDomainsManager = 0xFFFFFFFFu;

bool IsDataAbort(DriverStatus status) {
    return status == DriverStatus::kDataAbort || status == DriverStatus::kDataAbortWithDetails;
}

bool AskYesNo(VireoState* s, const char* text) {
    return Ask(s, text, "Warning", RDIMsg_YesNo | RDIMsg_IconQuestion) == RDIAnswer_Yes;
}

// The Ignore warnings: the table in use ignored since the last start changed, and both tables
// ignored.
DriverStatus IgnoreWarnings(VireoState* s, int t, bool inUse, uint32_t high) {
    const char* name = t == 0 ? "low" : "high";
    const uint32_t ignore = static_cast<uint32_t>(VectorMode::Ignore);
    if (inUse && (s->lastModes[t] != ignore || s->lastHighVectors != high)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Warning: Polyprobe configured to ignore the %s vectors, but target is configured to use the %s "
                      "vectors. Continue with execute?",
                      name, name);
        if (!AskYesNo(s, text)) return DriverStatus::kIgnoreDeclined;
    }
    if (t == 0 && s->vectors.Mode(1) == ignore &&
        !AskYesNo(s, "Warning: Polyprobe configured to ignore both low and high vectors. Continue with execute?"))
        return DriverStatus::kIgnoreDeclined;
    return DriverStatus::kOk;
}

DriverStatus ShadowLine(VireoState* s, uint32_t table, VectorLine* line) {
    if (DriverStatus e = EncodeVectorEntry(s->handlerEntry, table, s->vectors, &(*line)[0]); Failed(e)) return e;
    if (DriverStatus e = SwapProcessId(s, true); Failed(e)) return e;
    const DriverStatus e = ReadMemory(s, table + 4, line->data() + 1, 7, 4);
    if (IsDataAbort(e)) {
        s->common.lastError = DriverStatus::kOk;
        return BuildTrapLine(s->handlerEntry, table, s->vectors, line);
    }
    return e;
}

DriverStatus BuildTable(VireoState* s, int t, uint32_t high, uint32_t* nextFree, VectorLines* out) {
    const uint32_t table = t == 0 ? kLowTable : kHighTable;
    const bool inUse = (t == 1) == (high != 0);
    VectorLine& line = out->lines[t];
    const uint32_t mode = s->vectors.Mode(t);
    switch (static_cast<VectorMode>(mode)) {
        case VectorMode::Shadow:
            return ShadowLine(s, table, &line);
        case VectorMode::Bounce:
            return BuildBounceLine(s->handlerEntry, table, s->vectors, &line);
        case VectorMode::Preload:
            return BuildPreloadLine(s->handlerEntry, table, s->vectors, &line);
        case VectorMode::Overwrite:
            if (DriverStatus e = EncodeVectorEntry(s->handlerEntry, table, s->vectors, &out->overwrite[t]); Failed(e))
                return e;
            out->hasOverwrite[t] = true;
            break;
        case VectorMode::Ignore:
            if (DriverStatus e = IgnoreWarnings(s, t, inUse, high); Failed(e)) return e;
            break;
        default:
            return DriverStatus::kOk;  // an unknown mode leaves the table's line as it is
    }
    // Overwrite and Ignore: a trap line at the handler base (then base + 0x400).
    out->address[t] = *nextFree;
    const DriverStatus e = BuildTrapLine(s->handlerEntry, *nextFree, s->vectors, &line);
    *nextFree += kSecondLine;
    return e;
}

bool Holds(const VireoState* s, uint32_t address) {
    return s->vectorSetKnown && (s->vectorSet[0] == address || s->vectorSet[1] == address);
}

// The two vector lines share one set of the two-way mini cache, so loading them must leave
// exactly them there: an earlier line at a table address (an instruction sequence at 0) would
// otherwise overlay the program's own vectors. A line the set does not hold yet goes first, so
// that whichever way it replaces, the second load keeps it. When the set's contents are unknown
// the pair is loaded twice: the second pass finds the first line still there or puts it back
// over the stranger, never over the second line.
DriverStatus LoadVectorSet(VireoState* s, const std::array<LineEntry, 2>& pair) {
    std::array<LineEntry, 4> lines{pair[0], pair[1], pair[0], pair[1]};
    uint32_t n = 2;
    if (!s->vectorSetKnown)
        n = 4;
    else if (Holds(s, pair[0].address) && !Holds(s, pair[1].address))
        std::swap(lines[0], lines[1]);
    s->vectorSetKnown = false;
    if (DriverStatus e = LoadICacheLines(s, lines.data(), n); Failed(e)) return e;
    s->vectorSet = {pair[0].address, pair[1].address};
    s->vectorSetKnown = true;
    return DriverStatus::kOk;
}

}  // namespace

void ForgetVectorSet(VireoState* s, bool emptied) {
    s->vectorSetKnown = emptied;
    s->vectorSet = {kNoLine, kNoLine};
}

int Ask(VireoState* s, const char* text, const char* caption, int style) {
    const DriverAgentServices& a = AgentServices(s);
    return a.askUser ? a.askUser(s->hostif, text, caption, style) : RDIAnswer_None;
}

void RefreshVectorSettings(VireoState* s) {
    const Settings settings = ReadSettings(AgentServices(s));
    for (size_t i = 0; i < s->vectors.words.size(); ++i) s->vectors.words[i] = settings[kVectors + i];
}

DriverStatus BuildVectorLines(VireoState* s, VectorLines* out) {
    uint32_t control = 0;
    if (DriverStatus e = ReadCP(s, 15, 1, 0, 0, 0, 0, &control); Failed(e)) return e;
    const uint32_t high = control & kHighVectorsBit;
    uint32_t nextFree = HandlerBase(s);
    *out = VectorLines{};
    for (int t = 0; t < 2; ++t) {
        if (DriverStatus e = BuildTable(s, t, high, &nextFree, out); Failed(e)) return Keep(s, e);
        s->lastModes[t] = s->vectors.Mode(t);
    }
    s->lastHighVectors = high;
    return DriverStatus::kOk;
}

DriverStatus LoadVectorLines(VireoState* s, uint32_t a, uint32_t b, const VectorLine& lineA, const VectorLine& lineB,
                             bool recompute) {
    VectorLine first = lineA, second = lineB;
    const uint32_t base = HandlerBase(s), entry = s->handlerEntry;
    if (recompute) {
        RefreshVectorSettings(s);
        const uint32_t overwrite = static_cast<uint32_t>(VectorMode::Overwrite);
        if (a == kLowTable && s->vectors.Mode(1) < overwrite)
            b = kHighTable;
        else if (a == kHighTable && s->vectors.Mode(0) < overwrite)
            b = kLowTable;
        else
            b = a == base ? base + kSecondLine : base;
        if (DriverStatus e = BuildTrapLine(entry, b, s->vectors, &second); Failed(e)) return Keep(s, e);
    }
    if (a == b || a % kLineAlignment || b % kLineAlignment) return Keep(s, DriverStatus::kBadHandlerAddress);
    DriverStatus e = DriverStatus::kOk;
    if (Failed(EncodeBranch(a, entry, &first[0]))) {
        e = EncodeBranch(b, entry, &second[0]);
        if (!Failed(e)) e = EncodeBranch(a, b, &first[0]);
    } else if (Failed(EncodeBranch(b, entry, &second[0]))) {
        e = EncodeBranch(b, a, &second[0]);
    }
    if (Failed(e)) return Keep(s, e);
    if (DriverStatus r = s->link->SelectInstruction(s->link->Instructions().ldic); Failed(r)) return r;
    return LoadVectorSet(s, std::array<LineEntry, 2>{LineEntry{a, first}, LineEntry{b, second}});
}

DriverStatus LoadDefaultVectorLines(VireoState* s) {
    VectorLine trap{};
    RefreshVectorSettings(s);
    if (DriverStatus e = BuildTrapLine(s->handlerEntry, kLowTable, s->vectors, &trap); Failed(e)) {
        // The low table cannot reach the entry directly: the loader routes word 0 through the
        // other line.
        (void)e;
        trap[0] = kNopWord;
        VectorLine full{};
        BuildTrapLine(s->handlerEntry, HandlerBase(s), s->vectors, &full);
        for (int i = 1; i < 8; ++i) trap[i] = full[i];
    }
    return LoadVectorLines(s, kLowTable, kHighTable, trap, trap, true);
}

DriverStatus SwapProcessId(VireoState* s, bool set) {
    if (set == s->pidSwapped) return DriverStatus::kOk;
    const uint32_t message[3] = {CommandWord(kCmdSetProcessId, 8), set ? 0 : s->startProcessId,
                                 set ? kAllDomainsManager : s->keptDomainAccess};
    if (DriverStatus e = SendWords(s, message, 3, nullptr); Failed(e)) return e;
    uint32_t answer[2] = {};
    if (DriverStatus e = ReceiveWords(s, answer, 2, nullptr); Failed(e)) return e;
    if (!IsAck(answer[0])) return Keep(s, DriverStatus::kHandlerNoAnswer);
    if (set) s->keptDomainAccess = answer[1];
    s->pidSwapped = set;
    return DriverStatus::kOk;
}

}  // namespace vireo
