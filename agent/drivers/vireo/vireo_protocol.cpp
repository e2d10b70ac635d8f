// The handler protocol over the JTAG layer: the driver's TAP macros, words to and from the
// handler, and the loading of mini instruction cache lines.
#include <algorithm>
#include <bit>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/vireo/vireo_state.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/tapop_client.h"
#include "protocol/macro.h"
#include "protocol/tapop.h"
#include "protocol/tapop_records.h"

namespace vireo {

namespace {

using pp::tapop::kMaxMacroParams;

constexpr uint32_t kScanBytes = 5;                  // every scan value of a parameter block
constexpr uint32_t kLineRunBytes = 9 * kScanBytes;  // macro 63: the command and eight words
// At 45 bytes a line, LoadICacheLines can take at most 2912 lines in one call (131040 bytes).
constexpr uint32_t kMaxParamBytes = 131072;
// A receive run makes at most 8192 / 5 = 1638 reads, which fill 8190 of these bytes.
constexpr uint32_t kResultBytes = 8192;
constexpr uint32_t kSendTries = 50;
constexpr uint32_t kIdleRunsLimit = 50;  // the receive gives up after 49 runs in a row without a word
// A run block carries at most this many whole scan values.
constexpr uint32_t kValuesPerRun = pp::tapop::kMaxRunBlockBytes / kScanBytes;

using tapclient::RetryBusy;

// One step of a macro, as Define hands it over. The bits of fixedMask and the digits of descriptor
// go together: 0xFC sets bits 2 to 7 and its descriptor lists 3 to 8, which leaves the first two
// parameters out of the fixed ones.
struct Step {
    uint32_t procedure;
    uint32_t fixedMask;
    const char* descriptor;
    uint8_t times;
    uint32_t values[kMaxMacroParams];
};

// The macros' steps. 63: an LDIC command scan, then eight LDIC data scans. 65: one DBGTX read.
// 66: DBGRX read until its bit 0 (full) reads 0, at most 50 times, then the word written.
const Step kLineCommand{
    pp::tapop::kProcTarnAccessDR_W, 0xFC, "TarnTAP_AccessDR_W:345678", 1, {0, 0, 0, 33, 0, 0xFFFFFFFFu, 0xFF, 0}};
// Repeated eight times, so one pass of macro 63 uses nine scan values from the run's block: the
// command's, then one for each word.
const Step kLineData{
    pp::tapop::kProcTarnAccessDR_W, 0xFC, "TarnTAP_AccessDR_W:345678", 8, {0, 0, 0, 33, 0, 0xFFFFFFFFu, 0xFF, 15}};
const Step kReadTx{pp::tapop::kProcTarnAccessDR_RW,
                   0x3FF,
                   "TarnTAP_AccessDR_RW:123456789A",
                   1,
                   {0, 0, 0, 0, 36, 0, 0xFFFFFFFFu, 0xFF, 0, 0}};
// All fourteen parameters are fixed, the try limit among them, so the polling happens inside the
// macro and a pass of macro 66 needs only the one scan value of the word it writes.
const Step kWaitRxEmpty{pp::tapop::kProcTarnAccessDR_RW_And_Test,
                        0x3FFF,
                        "TarnTAP_AccessDR_RW_And_Test:123456789ABCDE",
                        1,
                        {0, 0, 0, 0, 36, 1, 0, 0, 0, 0, 0xFFFFFFFFu, 0xFF, 0, kSendTries}};
const Step kWriteRx{
    pp::tapop::kProcTarnAccessDR_W, 0xFC, "TarnTAP_AccessDR_W:345678", 1, {0, 0, 0, 36, 0, 0xFFFFFFFFu, 0xFF, 4}};

// Packs the step's fixed values into a parameter block and defines the step under the macro's
// number. A block that cannot be built gives kMacroSpaceFull before the client is called.
DriverStatus Define(VireoState* s, uint8_t macro, const Step& step) {
    pp::tapop::MacroParamBlock block;
    if (pp::tapop::MakeParamBlock(step.procedure, step.fixedMask, step.values, &block) != pp::tapop::kOk)
        return DriverStatus::kMacroSpaceFull;
    return s->link->Check(RetryBusy([&] {
        return TAPOp_DefineMacro(*s->common.client, s->common.connectId, macro, step.descriptor, step.times,
                                 block.bytes, block.size);
    }));
}

// Least significant byte first, and only the low 40 bits: 0x100000007 becomes 07 00 00 00 01.
// ReceiveWords puts its scans together in the same order.
void AppendScan(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 5; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Bit 32 is set when the word has an odd number of ones, so the 33 bits together hold an even
// number: 0x7 becomes 0x100000007, while 0x3 stays as it is.
uint64_t ParityScan(uint32_t word) { return word | (uint64_t(std::popcount(word) & 1) << 32); }

// Runs `macro` `times` times over `block`; the failure's repetition into *loop.
TAPOp_Error Run(VireoState* s, uint8_t macro, const uint8_t* block, uint32_t len, uint32_t times, uint8_t* result,
                uint32_t* resultSize, uint32_t* loop, uint8_t deselect = 1) {
    // The call reports the failing macro line here, but callers get only the repetition, which is
    // all SendWords needs to count the words that went.
    uint32_t line = 0;
    return RetryBusy([&] {
        uint32_t room = resultSize ? *resultSize : 0;
        const TAPOp_Error e = TAPOp_RunMacro(*s->common.client, s->common.connectId, macro, block, len, &line, loop,
                                             result, resultSize ? &room : nullptr, times, deselect);
        if (resultSize) *resultSize = room;
        return e;
    });
}

}  // namespace

// Only the upper half decides; the lower 16 bits may hold anything. 0x00801234 is an
// acknowledgement, 0x00810000 is not.
bool IsAck(uint32_t word) { return (word >> 16) == kAckHigh; }

DriverStatus DefineMacros(VireoState* s) {
    DriverStatus first = DriverStatus::kOk;
    // The order counts where a macro number appears twice: the command scan has to come before the
    // data scans, and the wait for an empty register before the write, or a word could replace one
    // the core has not read.
    const std::pair<uint8_t, const Step*> steps[] = {{tapmacro::kVireoA, &kLineCommand},
                                                     {tapmacro::kVireoA, &kLineData},
                                                     {tapmacro::kVireoB, &kReadTx},
                                                     {tapmacro::kVireoC, &kWaitRxEmpty},
                                                     {tapmacro::kVireoC, &kWriteRx}};
    for (const auto& [macro, step] : steps) {
        const DriverStatus e = Define(s, macro, *step);
        // The remaining steps are still defined after a failure, but the first failing status is
        // the one returned.
        if (!Failed(first)) first = e;
    }
    return first;
}

// Sends the words in runs of macro 66, one pass a word, with the register selected once for all
// runs. With `sent`, a core that stops taking words is not an error, so the caller has to compare
// the count with `n`.
DriverStatus SendWords(VireoState* s, const uint32_t* words, uint32_t n, uint32_t* sent) {
    if (sent) *sent = 0;
    if (DriverStatus e = s->link->SelectInstruction(s->link->Instructions().dbgrx); Failed(e)) return e;
    uint32_t done = 0;
    while (done < n) {
        const uint32_t chunk = std::min(n - done, kValuesPerRun);
        s->params.clear();
        for (uint32_t i = 0; i < chunk; ++i) {
            const uint32_t w = words[done + i];
            AppendScan(s->params, (uint64_t{w} << kScanWordShift) | kScanWordValid);
        }
        // Set by the run when a pass fails; 0 is taken below to mean that no word of this run
        // went.
        uint32_t loop = 0;
        const TAPOp_Error e = Run(s, tapmacro::kVireoC, s->params.data(), static_cast<uint32_t>(s->params.size()),
                                  chunk, nullptr, nullptr, &loop);
        if (e == pp::tapop::kErrPollFailed) {
            // The core did not take a word within 50 reads. The server names the pass that
            // failed, counting from 1: the words of the passes before it went, its own did not.
            if (sent) {
                *sent = done + (loop > 0 ? loop - 1 : 0);
                return DriverStatus::kOk;
            }
            return Keep(s, DriverStatus::kHandlerNoAnswer);
        }
        // Other failures come back as a status with *sent still 0, so the count means something
        // only together with kOk.
        if (e != pp::tapop::kOk) return s->link->Check(e);
        done += chunk;
    }
    if (sent) *sent = done;
    return DriverStatus::kOk;
}

DriverStatus SendWord(VireoState* s, uint32_t word) { return SendWords(s, &word, 1, nullptr); }

DriverStatus ReceiveWords(VireoState* s, uint32_t* words, uint32_t n, uint32_t* got) {
    if (got) *got = 0;
    if (DriverStatus e = s->link->SelectInstruction(s->link->Instructions().dbgtx); Failed(e)) return e;
    s->results.resize(kResultBytes);
    uint8_t* const result = s->results.data();
    // Starting at 1 makes the limit of 50 stand for 49 runs. A run that brings a word puts the
    // count back to 1.
    uint32_t have = 0, idle = 1;
    while (have < n && idle < kIdleRunsLimit) {
        // Never more reads than words still missing, so a run cannot take words that belong to the
        // next answer.
        const uint32_t reads = std::min(n - have, kResultBytes / kScanBytes);
        uint32_t size = reads * kScanBytes, loop = 0;
        if (const TAPOp_Error e = Run(s, tapmacro::kVireoB, nullptr, 0, reads, result, &size, &loop);
            e != pp::tapop::kOk)
            return s->link->Check(e);
        bool brought = false;
        // The size the run reported bounds the loop, and a tail shorter than five bytes is not
        // decoded.
        for (uint32_t i = 0; i + kScanBytes <= size && have < n; i += kScanBytes) {
            uint64_t v = 0;
            for (uint32_t b = 0; b < kScanBytes; ++b) v |= uint64_t{result[i + b]} << (8 * b);
            // The handler had no word ready at this read. The scan is dropped and the words around
            // it keep their order.
            if (!(v & kScanWordReady)) continue;
            words[have++] = static_cast<uint32_t>(v >> kScanWordShift);
            brought = true;
        }
        idle = brought ? 0 : idle;
        ++idle;
    }
    if (got) {
        *got = have;
        return DriverStatus::kOk;
    }
    // Without `got` the caller could not see a short count, so it becomes a failure here.
    return have < n ? Keep(s, DriverStatus::kHandlerNoAnswer) : DriverStatus::kOk;
}

DriverStatus ReceiveWord(VireoState* s, uint32_t* word) { return ReceiveWords(s, word, 1, nullptr); }

DriverStatus ReceiveAck(VireoState* s) {
    uint32_t word = 0;
    if (DriverStatus e = ReceiveWord(s, &word); Failed(e)) return e;
    // A word that is no acknowledgement gives the same status as no word at all.
    return IsAck(word) ? DriverStatus::kOk : Keep(s, DriverStatus::kHandlerNoAnswer);
}

DriverStatus LoadICacheLines(VireoState* s, const LineEntry* lines, uint32_t n) {
    // Checked before any cache line is invalidated, so a refused call changes nothing in the core.
    // The 64-bit product keeps a large `n` from wrapping past the limit.
    if (uint64_t{n} * kLineRunBytes > kMaxParamBytes) return Keep(s, DriverStatus::kMacroSpaceFull);
    s->params.clear();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = lines[i].address;
        if (DriverStatus e = s->link->InvalidateICacheLine(a & ~31u); Failed(e)) return e;
        // The low five address bits drop out, so any address inside a line names that line. For
        // 0xFF000400 the scan is 0x1FE000803, which needs the 64-bit type.
        AppendScan(s->params, (uint64_t{a >> 5} << 6) | 3);  // address bit 31 lands in scan bit 32
        for (uint32_t w : lines[i].words) AppendScan(s->params, ParityScan(w));
    }
    // Whole lines per run, within the run-block limit.
    const uint32_t perRun = pp::tapop::kMaxRunBlockBytes / kLineRunBytes;
    for (uint32_t done = 0; done < n;) {
        const uint32_t chunk = std::min(n - done, perRun);
        uint32_t loop = 0;
        // All blocks were built above, so each run only moves on by whole lines of 45 bytes.
        // Unlike the word transfers, these runs pass 0 for deselect.
        if (const TAPOp_Error e = Run(s, tapmacro::kVireoA, s->params.data() + done * kLineRunBytes,
                                      chunk * kLineRunBytes, chunk, nullptr, nullptr, &loop, 0);
            e != pp::tapop::kOk)
            return s->link->Check(e);
        done += chunk;
    }
    return DriverStatus::kOk;
}

}  // namespace vireo
