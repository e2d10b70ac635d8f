// The scan-chain select layer.
#include "agent/tapclient/scselect.h"

#include <new>

#include "agent/ppd/ppd_image.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/dad_status.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/tapop_client.h"

using namespace pp::tapop;

namespace {

// Neither value is a mode a caller can ask for, as numbered selections accept 0 and 1 alone. 100
// marks a record whose macros were just defined and which has selected nothing yet; 2 is what
// SCSelect_UpdateSelectedState stores for states other than a numbered chain.
constexpr uint32_t kModeNone = 100;
constexpr uint32_t kModeOther = 2;

// The connection's last-error word: the owner's when it handed one over, else the record's own.
DriverStatus& LastError(SCSelect* s) { return s->lastError ? *s->lastError : s->ownLastError; }

using tapclient::RetryBusy;

// Any failure leaves the selection unknown; the status is the drivers' rule
// (SCRMan_FailedCallStatus).
DriverStatus Fail(SCSelect* s, TAPOp_Error e) {
    // The record is invalidated before the status is worked out, so whatever
    // SCRMan_FailedCallStatus returns, the next select request finds no matching state and sends
    // its whole sequence again.
    SCSelect_UpdateSelectedState(s, kSCSelectUnknown, 0, 0);
    const DriverStatus result = SCRMan_FailedCallStatus(s->scrman, e);
    LastError(s) = result;
    return result;
}

// Adds one step to macro macroNo; calls with the same number build the macro up in call order. The
// digits after the colon in the descriptor name the arguments that the block binds now, packed in
// that order. Arguments left out must come in the block of each run, so block and descriptor have
// to change together.
DriverStatus DefineStep(SCSelect* s, uint8_t macroNo, const char* descriptor, const uint8_t* block, uint32_t length) {
    TAPOp_Error e =
        RetryBusy([&] { return TAPOp_DefineMacro(*s->client, s->connectId, macroNo, descriptor, 1, block, length); });
    return e != kOk ? Fail(s, e) : DriverStatus::kOk;
}

// A definition block built on the stack.
struct Block {
    // The appenders do not check the capacity. The largest block built here is the fully bound DR
    // write: 4+1+1+1+1+4+1+1 = 14 bytes.
    uint8_t b[16];
    uint32_t n = 0;
    Block& U8(uint8_t v) {
        b[n++] = v;
        return *this;
    }
    // Low byte first: U16(0x1234) appends 34 12, and U32 appends its low half before its high
    // half.
    Block& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
    Block& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
};

// Decides which IR step the server is given. The newer step takes a clock count as third argument,
// so each block built for it carries one byte more than the older form.
bool NewIRSteps(const SCSelect* s) { return ServerVersion(*s->client) >= kIRnClksGateVersion; }

// Adds an IR access with all its arguments bound. On an older server the clock count is not sent
// but picks between the no-clock and the one-clock step; the callers here pass 0 or 1, so both
// forms mean the same.
DriverStatus IRStep(SCSelect* s, uint8_t macroNo, uint16_t instruction, uint8_t clocks) {
    Block blk;
    blk.U16(instruction).U8(0);
    if (NewIRSteps(s)) {
        blk.U8(clocks);
        return DefineStep(s, macroNo, "TarnTAP_AccessIR_nClks:123", blk.b, blk.n);
    }
    return DefineStep(s, macroNo, clocks ? "TarnTAP_AccessIR_1Clk:12" : "TarnTAP_AccessIR:12", blk.b, blk.n);
}

// The block holds the arguments that the definition left open, in step order. Macros whose steps
// are fully bound are run with a null block and length 0. The line, loop and size results are
// discarded; the error code alone decides.
DriverStatus RunSelectMacro(SCSelect* s, uint8_t macroNo, const uint8_t* block, uint32_t length) {
    TAPOp_Error e = RetryBusy([&] {
        uint32_t line = 0, loop = 0, size = 0;
        return TAPOp_RunMacro(*s->client, s->connectId, macroNo, block, length, &line, &loop, nullptr, &size, 1, 1);
    });
    return e != kOk ? Fail(s, e) : DriverStatus::kOk;
}

DriverStatus SelectFixedChain(SCSelect* s, uint32_t state, uint8_t macroNo) {
    if (!s) return DriverStatus::kNotInitialised;
    // The chain is already selected, so nothing is sent. The result is the last-error word and not
    // plain kOk, so an error still held there is reported here too.
    if (s->state == state) return LastError(s);
    // Until the macro has succeeded the record must match no chain, as the TAP may be part way
    // through the sequence. A failed run then turns this into the unknown state through Fail.
    s->state = kSCSelectInProgress;
    if (const DriverStatus r = RunSelectMacro(s, macroNo, nullptr, 0); Failed(r)) return r;
    s->state = state;
    s->mode = 1;
    return LastError(s);
}

// The index runs opposite to the mode: mode 1 takes entry 0 (INTEST when the image comes from
// SCSelect_ImageFromProcDesc) and mode 0 takes entry 1 (EXTEST).
uint16_t AccessInstruction(const SCSelect* s, uint32_t mode) {
    return mode == 1 ? s->image.accessInstruction[0] : s->image.accessInstruction[1];
}

DriverStatus MacroiseArray(SCSelect* s, const TAPCommand* commands, int count, uint16_t clockInstruction,
                           uint8_t macroNo);

}  // namespace

// Binds the record to a connection and defines its three selection macros there. The client must
// already be set. A null image keeps the one in the record. The selection restarts as unknown, so
// the first select request runs its macro. An error returns at once, leaving the steps already
// defined in place.
DriverStatus SCSelect_DefineMacros(SCSelect* s, uint8_t connectId, const void* ownerTable, void* ownerContext,
                                   SCRMan* scrman, const SCSelectImage* image, void* agentState) {
    s->connectId = connectId;
    s->ownerTable = ownerTable;
    s->ownerContext = ownerContext;
    s->scrman = scrman;
    s->agentState = agentState;
    if (image) s->image = *image;
    s->state = kSCSelectUnknown;
    s->chain = 0;
    s->mode = kModeNone;
    const SCSelectImage& img = s->image;

    if (const DriverStatus r = MacroiseArray(s, img.selectDataBus.data(), int(img.selectDataBus.size()),
                                             img.clockInstruction, kMacroSelectDataBus);
        Failed(r))
        return r;
    if (const DriverStatus r = MacroiseArray(s, img.selectStopgate.data(), int(img.selectStopgate.size()),
                                             img.clockInstruction, kMacroSelectStopgate);
        Failed(r))
        return r;

    // Macro 15: select the scan-chain select register, write the chain number (from each run),
    // then the access instruction (from each run).
    {
        Block w;
        w.U16(img.scanSelectInstruction).U8(0);
        if (NewIRSteps(s)) w.U8(0);
        if (const DriverStatus r =
                DefineStep(s, kMacroSelectNumbered,
                           NewIRSteps(s) ? "TarnTAP_AccessIR_nClks:123" : "TarnTAP_AccessIR:12", w.b, w.n);
            Failed(r))
            return r;
    }
    {
        Block w;
        // Arguments 1 and 2, the low word and high byte of the value, stay open for the chain
        // number. The register length and the rest are bound here.
        w.U8(0).U8(uint8_t(img.selectRegisterLength)).U8(0).U32(0xFFFFFFFFu).U8(0xFF).U8(0);
        if (const DriverStatus r = DefineStep(s, kMacroSelectNumbered, "TarnTAP_AccessDR_W:345678", w.b, w.n);
            Failed(r))
            return r;
    }
    {
        // Argument 1, the instruction, stays open, so one macro serves both access modes.
        Block w;
        w.U8(0);
        if (NewIRSteps(s)) w.U8(0);
        if (const DriverStatus r = DefineStep(
                s, kMacroSelectNumbered, NewIRSteps(s) ? "TarnTAP_AccessIR_nClks:23" : "TarnTAP_AccessIR:2", w.b, w.n);
            Failed(r))
            return r;
    }
    return DriverStatus::kOk;
}

DriverStatus SCSelect_Initialise(SCSelect** handle, pp::tapclient::TAPOpClient& client, uint8_t connectId,
                                 const void* ownerTable, void* ownerContext, SCRMan* scrman, const SCSelectImage* image,
                                 void* agentState, DriverStatus* lastError) {
    if (handle) *handle = nullptr;
    SCSelect* s = new (std::nothrow) SCSelect{};
    if (!s) return DriverStatus::kOutOfMemory;
    // Defining the macros already needs the client, and a failure there writes the last-error
    // word, so both are set first. If it fails the record is deleted and the handle stays null.
    s->client = &client;
    s->lastError = lastError;
    if (const DriverStatus r = SCSelect_DefineMacros(s, connectId, ownerTable, ownerContext, scrman, image, agentState);
        Failed(r)) {
        delete s;
        return r;
    }
    if (handle) *handle = s;
    return DriverStatus::kOk;
}

DriverStatus SCSelect_Finalise(SCSelect* s) {
    // A record that was never allocated reports what its failed allocation did.
    if (!s) return DriverStatus::kOutOfMemory;
    // Frees the record alone. Nothing is sent to the server, and the client, the SCRMan and the
    // owner's last-error word stay with their owners.
    delete s;
    return DriverStatus::kOk;
}

// Records a selection made by other means, for example by a macro the caller ran; nothing is sent.
// The in-progress state and a numbered chain with a mode above 1 are refused, leaving the recorded
// selection as it was.
DriverStatus SCSelect_UpdateSelectedState(SCSelect* s, uint32_t state, uint32_t mode, uint32_t chain) {
    if (!s) return DriverStatus::kNotInitialised;
    if (state >= kSCSelectInProgress || (state == kSCSelectNumbered && mode > 1)) {
        LastError(s) = DriverStatus::kInvalidScanChain;
        return DriverStatus::kInvalidScanChain;
    }
    s->state = state;
    s->chain = chain;
    s->mode = state == kSCSelectNumbered ? mode : kModeOther;
    return DriverStatus::kOk;
}

DriverStatus SCSelect_SelectStopgateScanChain(SCSelect* s) {
    return SelectFixedChain(s, kSCSelectStopgate, kMacroSelectStopgate);
}

DriverStatus SCSelect_SelectDataBusScanChain(SCSelect* s) {
    return SelectFixedChain(s, kSCSelectDataBus, kMacroSelectDataBus);
}

DriverStatus SCSelect_SelectNumberedScanChain(SCSelect* s, uint8_t chain, uint32_t mode) {
    if (!s) return DriverStatus::kNotInitialised;
    if (mode > 1) return DriverStatus::kInvalidScanChain;
    const uint16_t instruction = AccessInstruction(s, mode);
    // The select register already holds this chain's number, so a change of mode needs just the
    // other access instruction. With chain 5 in mode 1, asking for chain 5 in mode 0 sends one IR
    // access, while asking for chain 6 runs the whole macro.
    if (s->state == kSCSelectNumbered && s->chain == chain) {
        if (s->mode == mode) return LastError(s);
        TAPOp_Error e =
            RetryBusy([&] { return TarnTAP_AccessIR_nClks(*s->client, s->connectId, instruction, 0, 0, 0); });
        if (e != kOk) return Fail(s, e);
        s->mode = mode;
        return LastError(s);
    }
    s->state = kSCSelectInProgress;
    Block blk;
    // Fills the arguments macro 15 left open, in step order: value low word, value high byte,
    // instruction. Chain 5 with instruction 0x000C gives 05 00 00 00 00 0C 00.
    blk.U32(chain).U8(0).U16(instruction);
    if (const DriverStatus r = RunSelectMacro(s, kMacroSelectNumbered, blk.b, blk.n); Failed(r)) return r;
    s->state = kSCSelectNumbered;
    s->chain = chain;
    s->mode = mode;
    return LastError(s);
}

// Compares against the record without asking the target, and leaves the last-error word alone.
// Mode and chain count for a numbered chain and are ignored for the other states.
DriverStatus SCSelect_CheckScanChainSelection(SCSelect* s, uint32_t state, uint32_t mode, uint32_t chain) {
    if (!s) return DriverStatus::kNotInitialised;
    if (state < kSCSelectStopgate || state > kSCSelectNumbered) return DriverStatus::kUnsupported;
    if (s->state != state) return DriverStatus::kInvalidScanChain;
    if (state == kSCSelectNumbered && (s->mode != mode || s->chain != chain)) return DriverStatus::kInvalidScanChain;
    return DriverStatus::kOk;
}

// Adds the selection steps to a macro of the caller's. The recorded selection does not change, so
// whoever runs that macro has to report the new chain through SCSelect_UpdateSelectedState.
DriverStatus SCSelect_MacroiseSelectStopgateScanChain(SCSelect* s, uint8_t macroNo) {
    if (!s) return DriverStatus::kNotInitialised;
    const DriverStatus r = MacroiseArray(s, s->image.selectStopgate.data(), int(s->image.selectStopgate.size()),
                                         s->image.clockInstruction, macroNo);
    return Failed(r) ? r : LastError(s);
}

DriverStatus SCSelect_MacroiseSelectDataBusScanChain(SCSelect* s, uint8_t macroNo) {
    if (!s) return DriverStatus::kNotInitialised;
    const DriverStatus r = MacroiseArray(s, s->image.selectDataBus.data(), int(s->image.selectDataBus.size()),
                                         s->image.clockInstruction, macroNo);
    return Failed(r) ? r : LastError(s);
}

// Unlike macro 15, this binds chain number and access instruction at definition, so a run needs no
// arguments for these steps. The recorded selection is not changed here either.
DriverStatus SCSelect_MacroiseSelectNumberedScanChain(SCSelect* s, uint8_t macroNo, uint8_t chain, uint32_t mode) {
    if (!s) return DriverStatus::kNotInitialised;
    if (mode > 1) return DriverStatus::kInvalidScanChain;
    if (const DriverStatus r = IRStep(s, macroNo, s->image.scanSelectInstruction, 0); Failed(r)) return r;
    Block blk;
    blk.U32(chain).U8(0).U8(0).U8(uint8_t(s->image.selectRegisterLength)).U8(0).U32(0xFFFFFFFFu).U8(0xFF).U8(0);
    if (const DriverStatus r = DefineStep(s, macroNo, "TarnTAP_AccessDR_W:12345678", blk.b, blk.n); Failed(r)) return r;
    if (const DriverStatus r = IRStep(s, macroNo, AccessInstruction(s, mode), 0); Failed(r)) return r;
    return LastError(s);
}

namespace {
// 0 or the first error.
DriverStatus MacroiseArray(SCSelect* s, const TAPCommand* commands, int count, uint16_t clockInstruction,
                           uint8_t macroNo) {
    // A null array or a count of 0 defines nothing and succeeds. An error stops the loop, but the
    // steps defined before it remain in the macro.
    for (int i = 0; commands && i < count; ++i) {
        const TAPCommand& c = commands[i];
        DriverStatus r = DriverStatus::kOk;
        switch (c.kind) {
            case 0:
            case 1:
                // The kind doubles as the clock count: kind 0 is a plain IR access, kind 1 one
                // followed by a clock.
                r = IRStep(s, macroNo, c.instruction, uint8_t(c.kind));
                break;
            case 2: {
                Block blk;
                blk.U32(c.value.low)
                    .U8(c.value.high)
                    .U8(0)
                    .U8(uint8_t(c.lengthBits))
                    .U8(0)
                    .U32(0xFFFFFFFFu)
                    .U8(0xFF)
                    .U8(0);
                r = DefineStep(s, macroNo, "TarnTAP_AccessDR_W:12345678", blk.b, blk.n);
                break;
            }
            case 3:
            case 4:
                LastError(s) = DriverStatus::kBadTapCommand;
                return DriverStatus::kBadTapCommand;
            case 5: {
                // The count is the low byte of the word. A newer server gets the clocks as part of
                // an access of clockInstruction, and a count of 0 adds no step, as that access
                // would serve no purpose. An older server gets a separate clock step.
                uint8_t clocks = uint8_t(c.word);
                Block blk;
                if (NewIRSteps(s)) {
                    if (clocks == 0) break;
                    blk.U16(clockInstruction).U8(0).U8(clocks);
                    r = DefineStep(s, macroNo, "TarnTAP_AccessIR_nClks:123", blk.b, blk.n);
                } else {
                    blk.U8(clocks);
                    r = DefineStep(s, macroNo, "TarnTAP_ClockTarn:1", blk.b, blk.n);
                }
                break;
            }
            case 6: {
                // The low word of the value is left open for each run while the high byte is bound
                // to 0, so a length above 32 bits could not be supplied.
                if (c.lengthBits > 32) {
                    LastError(s) = DriverStatus::kBadTapCommand;
                    return DriverStatus::kBadTapCommand;
                }
                Block blk;
                blk.U8(0).U8(0).U8(uint8_t(c.lengthBits)).U8(0).U32(0xFFFFFFFFu).U8(0xFF).U8(0);
                r = DefineStep(s, macroNo, "TarnTAP_AccessDR_W:2345678", blk.b, blk.n);
                break;
            }
            default:
                break;  // kinds 7 and above are skipped
        }
        if (Failed(r)) return r;
    }
    return DriverStatus::kOk;
}
}  // namespace

DriverStatus SCSelect_MacroiseTAPCommandArray(SCSelect* s, const TAPCommand* commands, int count,
                                              uint16_t clockInstruction, uint8_t macroNo) {
    if (!s) return DriverStatus::kNotInitialised;
    const DriverStatus r = MacroiseArray(s, commands, count, clockInstruction, macroNo);
    return Failed(r) ? r : LastError(s);
}

std::vector<TAPCommand> SCSelect_CommandsFromList(const ppd::TaggedList& list) {
    std::vector<TAPCommand> out;
    // Stops at the first entry that does not read, or after 4096 entries, which bounds the work on
    // a damaged image.
    for (uint32_t i = 0; i < list.Count() && i < 4096; ++i) {
        ppd::TaggedEntry e = list.Entry(i);
        if (!e) break;
        TAPCommand c;
        c.flags = e.Flags();
        c.kind = e.Kind();
        if (c.kind == 0 || c.kind == 1) {
            c.instruction = uint16_t(e.Instruction().Value());
        } else if (c.kind == 2 || c.kind == 6) {
            ppd::CountedMask m = e.Mask();
            c.lengthBits = m.BitCount();
            // The value is at most 40 bits: mask words 0x12345678 and 0x0000000A give low
            // 0x12345678 and high 0x0A. Missing words read as 0.
            c.value.low = m.MaskWordCount() > 0 ? m.MaskWord(0) : 0;
            c.value.high = m.MaskWordCount() > 1 ? uint8_t(m.MaskWord(1)) : 0;
        } else {
            c.word = e.Word();
        }
        out.push_back(c);
    }
    return out;
}

namespace {

bool Macroisable(const std::vector<TAPCommand>& commands) {
    // An empty list counts as not macroisable, so that it too is replaced by a spelt-out selection
    // when the chain's number can be found.
    if (commands.empty()) return false;
    for (const TAPCommand& c : commands)
        if (c.kind == 3 || c.kind == 4) return false;
    return true;
}

// The chain's number on the core's TAP, found by its record in the scan-chain set.
bool ChainNumberOf(const ppd::ScanChainSet& set, const ppd::ChainRecord& chain, uint32_t* number) {
    if (!chain) return false;
    for (uint32_t i = 0; i < set.ChainCount() && i < 256; ++i) {
        // Records are matched by their place in the image, not by content. The number is written
        // on a match alone.
        if (set.Chain(i).offset() == chain.offset()) {
            *number = set.ChainNumber(i);
            return true;
        }
    }
    return false;
}

// SCAN_N, the chain number into the select register, then the access instruction.
std::vector<TAPCommand> NumberedSelection(const SCSelectImage& img, uint32_t number) {
    // The order matters: the number can be written once the select register is in the DR path, and
    // the access instruction then connects the chosen chain. Entry 0 is the instruction of mode 1,
    // the mode SelectFixedChain records. The image's instructions and register length must be
    // filled in beforehand.
    TAPCommand scanN, write, access;
    scanN.kind = 0;
    scanN.instruction = img.scanSelectInstruction;
    write.kind = 2;
    write.lengthBits = img.selectRegisterLength;
    write.value = {number, 0};
    access.kind = 0;
    access.instruction = img.accessInstruction[0];
    return {scanN, write, access};
}

}  // namespace

SCSelectImage SCSelect_ImageFromProcDesc(const ppd::ProcDesc& desc) {
    SCSelectImage img;
    ppd::CoreMap map = desc.Map();
    ppd::ScanChainSet set = desc.ScanChains();
    ppd::MaskedEntry intest = map ? map.Intest() : ppd::MaskedEntry();
    if (set) {
        img.selectRegisterLength = set.SelectRegisterLength();
        ppd::MaskedEntry scanN = map ? map.ScanSelect() : ppd::MaskedEntry();
        img.scanSelectInstruction = uint16_t(scanN ? scanN.Value() : set.FindInstruction("SCAN_N").Value());
        // The core map's INTEST takes precedence; the scan-chain set is searched when the map has
        // none.
        if (!intest) intest = set.FindInstruction("INTEST");
        img.accessInstruction[1] = uint16_t(set.FindInstruction("EXTEST").Value());
    }
    img.accessInstruction[0] = uint16_t(intest.Value());
    img.clockInstruction = uint16_t(intest.Value());
    // Without a core map both select lists stay empty, and their macros are then defined with no
    // steps.
    if (!map) return img;
    img.selectStopgate = SCSelect_CommandsFromList(map.List(0));
    img.selectDataBus = SCSelect_CommandsFromList(map.List(1));
    // Images whose select lists only name the selection (kinds 3 and 4) get the selection
    // spelt out through the scan-chain select register. The shipped TestTarn3 and TestTarn5
    // driver files (drivers/, from vtarget/profiles/test_profiles.cpp) select their chains this
    // way; without the rewrite defining macros 4 and 5 would stop with 10 and those drivers could
    // not open. Lists of any other kind go to the macros unchanged, and a kind 3 or 4 command met
    // while a macro is defined still stops it with 10.
    uint32_t number = 0;
    // The lookup runs just for a list that needs replacing. If the chain is not in the set, the
    // list stays as it was read.
    if (!Macroisable(img.selectStopgate) && ChainNumberOf(set, map.Decoder().Chain(), &number))
        img.selectStopgate = NumberedSelection(img, number);
    if (!Macroisable(img.selectDataBus) && ChainNumberOf(set, map.DataBusChain(), &number))
        img.selectDataBus = NumberedSelection(img, number);
    return img;
}
