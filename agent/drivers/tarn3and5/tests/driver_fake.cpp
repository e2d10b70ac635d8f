/*
 * Stands in for the TAPOp client: each call is turned into a Rec, answered from what the test
 * prepared, and appended to the record, with no server involved. Tests queue scan answers, macro
 * replies and errors first, run the driver, and then pick calls out of the record by procedure or
 * macro number. The helpers at the end build core images and convert data words to and from the
 * reversed bit order of the Tarn3 data chain, so that prepared macro results look like real
 * captures.
 */
#include "agent/drivers/tarn3and5/tests/driver_fake.h"

#include <cstdio>

namespace drvtest {

namespace {
ScanData40 S(uint32_t low, uint8_t high) { return ScanData40{low, high}; }
}  // namespace

// The lock covers the whole call, because the driver may call from more than one thread. The reply
// is cleared first, so anything not set below reads as zero and no error. The result is true in
// every case: failures are delivered in the reply's error field and not as a failed transport.
bool DriverFake::Call(TAPOpRole, uint32_t proc, const pp::tapop::RecordCodec&, const void* in,
                      const pp::tapop::RecordCodec& outCodec, void* out) {
    std::lock_guard<std::mutex> guard(lock);
    std::memset(out, 0, outCodec.size);
    Rec r;
    r.proc = proc;
    switch (proc) {
        // Rec has no fields of its own for this call, so some are borrowed: ir holds intest, flags
        // the scan_n value, len the IR length and offset the SCSR length.
        case pp::tapop::kProcOpenConnection: {
            auto* o = static_cast<TAPOp_OpenConnectionOut*>(out);
            o->connectId = connectId;
            auto* i = static_cast<const TAPOp_OpenConnectionIn*>(in);
            r.desc = std::string(i->debuggerName) + "/" + i->driverName;
            r.bytes.assign(i->scanChains, i->scanChains + i->numScanChains);
            r.ir = i->intest;
            r.flags = i->scan_n;
            r.len = i->IRLen;
            r.offset = i->SCSRlen;
            break;
        }
        case pp::tapop::kProcDefineMacro: {
            auto* i = static_cast<const TAPOp_DefineMacroIn*>(in);
            r.macro = i->macroNo;
            r.desc = i->callDetails;
            r.nTimes = i->nTimes;
            r.bytes.assign(i->ParamBlock.val, i->ParamBlock.val + i->ParamBlock.len);
            break;
        }
        case pp::tapop::kProcRunMacro: {
            auto* i = static_cast<const TAPOp_RunMacroIn*>(in);
            r.macro = i->macroNo;
            r.nTimes = i->nTimes;
            r.deselect = i->deselect;
            r.room = i->resultSize;
            // The length counts 32-bit words, so the recorded bytes are rounded up to a multiple
            // of four. A 10-byte block is recorded as 12 bytes, and nTimes tells how much of it is
            // meant.
            r.bytes.resize(i->ParamBlock.len * 4);
            pp::tapop::WordsToBytes(i->ParamBlock.val, r.bytes.size(), r.bytes.data());
            MacroReply rep;
            // A reply is chosen in a fixed order: the next queued one for this macro, then the
            // macro's default, then the runResult function, and else a block of zeros. A queue
            // that has run empty falls through to the later choices.
            auto it = macroReplies.find(r.macro);
            if (it != macroReplies.end() && !it->second.empty()) {
                rep = it->second.front();
                it->second.pop_front();
            } else if (macroDefault.count(r.macro)) {
                rep = macroDefault[r.macro];
            } else if (runResult) {
                rep.result = runResult(r);
                rep.useResult = true;
            }
            auto* o = static_cast<TAPOp_RunMacroOut*>(out);
            o->err = rep.err;
            o->lineno_error = rep.line;
            o->loopno_error = rep.loop;
            std::vector<uint8_t> res = rep.useResult ? rep.result : std::vector<uint8_t>(r.room, 0);
            // A result longer than the caller asked for is cut, while a shorter one is returned
            // short, so a test can play a truncated reply.
            if (res.size() > r.room) res.resize(r.room);
            o->resultSize = static_cast<uint32_t>(res.size());
            o->resultBlock.len = pp::tapop::WordsForBytes(o->resultSize);
            // One spare word is allocated so that an empty result still has a real block. The fake
            // keeps no pointer to it, so it belongs to the receiver of the reply.
            o->resultBlock.val = static_cast<uint32_t*>(std::calloc(o->resultBlock.len + 1, 4));
            pp::tapop::BytesToWords(res.data(), res.size(), o->resultBlock.val);
            break;
        }
        case pp::tapop::kProcTarnAccessDR_W: {
            auto* i = static_cast<const TarnTAP_AccessDR_WIn*>(in);
            r.tdi = i->TDI, r.mask = i->WRmask, r.rev = i->TDIrev, r.len = i->len, r.offset = i->WRoffset;
            r.nclks = i->nclks, r.deselect = i->deselect;
            break;
        }
        case pp::tapop::kProcTarnAccessDR_RW: {
            auto* i = static_cast<const TarnTAP_AccessDR_RWIn*>(in);
            r.tdi = i->TDI, r.mask = i->WRmask, r.rev = i->TDIrev, r.len = i->len, r.offset = i->WRoffset;
            r.nclks = i->nclks, r.deselect = i->deselect, r.rdOffset = i->RDoffset;
            auto* o = static_cast<TarnTAP_AccessDR_RWOut*>(out);
            // Answers are handed out in call order, one to a read scan, whichever register it is
            // for. With the queue empty the scan reads 0.
            if (!tdoQueue.empty()) {
                o->TDO = tdoQueue.front();
                tdoQueue.pop_front();
            }
            break;
        }
        case pp::tapop::kProcTarnAccessIR_nClks: {
            auto* i = static_cast<const TarnTAP_AccessIR_nClksIn*>(in);
            r.ir = i->TDI, r.nclks = i->nclks, r.deselect = i->deselect;
            break;
        }
        case pp::tapop::kProcSetControlMacros: {
            auto* i = static_cast<const TAPOp_SetControlMacrosIn*>(in);
            r.flags = i->flags;
            // The order of these five bytes is what tests index: 0 event, 1 before execution, 2
            // execute, 3 after execution, 4 stop.
            r.bytes = {i->eventMacroNo, i->preExecMacroNo, i->executeMacroNo, i->postExecMacroNo, i->stopMacroNo};
            r.tdi = S(i->eventMask_low, i->eventMask_high);
            r.mask = S(i->eventXOR_low, i->eventXOR_high);
            break;
        }
        case pp::tapop::kProcFillMacroBuffer: {
            auto* i = static_cast<const TAPOp_FillMacroBufferIn*>(in);
            r.flags = i->bufferNo;
            r.bytes.resize(i->ParamBlock.len * 4);
            pp::tapop::WordsToBytes(i->ParamBlock.val, r.bytes.size(), r.bytes.data());
            break;
        }
        case pp::tapop::kProcRunBufferedMacro: {
            auto* i = static_cast<const TAPOp_RunBufferedMacroIn*>(in);
            r.macro = i->macroNo;
            r.flags = i->bufferNo;
            r.nTimes = i->nTimes;
            r.deselect = i->deselect;
            break;
        }
        case pp::tapop::kProcReadPPBFlags:
            static_cast<TAPOp_ReadPPBFlagsOut*>(out)->flags = ppbFlags;
            break;
        case pp::tapop::kProcLogString:
            r.desc = static_cast<const TAPOp_LogStringIn*>(in)->text;
            break;
        case pp::tapop::kProcWritePPBUser1:
        case pp::tapop::kProcWritePPBUser2:
            r.flags = static_cast<const TAPOp_WritePPBUser1In*>(in)->user1;
            break;
        case pp::tapop::kProcReadPrivateFlags:
            static_cast<TAPOp_ReadPrivateFlagsOut*>(out)->flags = privateFlags;
            break;
        case pp::tapop::kProcWritePrivateFlags:
            r.flags = static_cast<const TAPOp_WritePrivateFlagsIn*>(in)->flags;
            // The written flags are kept, so a later read returns them as the server would.
            privateFlags = r.flags;
            break;
        default:
            break;
    }
    // One queued error is used up by each call of the procedure, so later calls succeed again. It
    // is set after the reply is filled in, and the reply types differ in where the error lies,
    // hence the separate cases. Macro runs take their error from the MacroReply above.
    auto err = errors.find(proc);
    if (err != errors.end() && !err->second.empty()) {
        TAPOp_Error e = err->second.front();
        err->second.pop_front();
        if (proc == pp::tapop::kProcOpenConnection)
            static_cast<TAPOp_OpenConnectionOut*>(out)->err = e;
        else if (proc == pp::tapop::kProcReadPPBFlags)
            static_cast<TAPOp_ReadPPBFlagsOut*>(out)->err = e;
        else if (proc == pp::tapop::kProcReadPrivateFlags)
            static_cast<TAPOp_ReadPrivateFlagsOut*>(out)->err = e;
        else if (proc == pp::tapop::kProcTarnAccessDR_RW)
            static_cast<TarnTAP_AccessDR_RWOut*>(out)->err = e;
        else if (&outCodec == &pp::tapop::codec::Error)
            *static_cast<TAPOp_Error*>(out) = e;
    }
    // Recorded last, and also when an error was returned, so tests can count failed attempts.
    calls.push_back(std::move(r));
    return true;
}

// The pointers refer to entries of the record itself, so they must not be used after it has been
// cleared.
std::vector<const Rec*> DriverFake::Steps(uint8_t macro) const {
    std::vector<const Rec*> v;
    for (const Rec& r : calls)
        if (r.proc == pp::tapop::kProcDefineMacro && r.macro == macro) v.push_back(&r);
    return v;
}

// Matches direct runs only. Runs from a server buffer are a different procedure and are found
// through OfProc.
std::vector<const Rec*> DriverFake::Runs(uint8_t macro) const {
    std::vector<const Rec*> v;
    for (const Rec& r : calls)
        if (r.proc == pp::tapop::kProcRunMacro && r.macro == macro) v.push_back(&r);
    return v;
}

std::vector<const Rec*> DriverFake::OfProc(uint32_t proc) const {
    std::vector<const Rec*> v;
    for (const Rec& r : calls)
        if (r.proc == proc) v.push_back(&r);
    return v;
}

// Any failure gives a TestImage without an image, which is what callers check for. The description
// is taken after the relocation, because before it the image still has its file form.
TestImage LoadProfileImage(const coreprofiles::CoreProfile& profile) {
    TestImage t;
    auto built = ppdbuild::BuildPpdImage(profile, ppdbuild::ByteOrder::kLittle);
    if (!built.ok()) return t;
    t.image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
    if (!t.image || ReverseAndRelocate(*t.image) != 0) return TestImage{};
    t.desc = t.image->Desc();
    return t;
}

std::string Hex(const std::vector<uint8_t>& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

// The chain carries the data word in reverse: value bit b goes to chain bit 32 - b, and chain bit
// 0 stays 0. So 0x00000001 gives low 0 and high 1, while 0x80000000 gives low 2 and high 0.
ScanData40 Tarn3DataBits(uint32_t value) {
    uint64_t chain = 0;
    for (int b = 0; b < 32; ++b)
        if ((value >> b) & 1) chain |= uint64_t{1} << (32 - b);
    return ScanData40{static_cast<uint32_t>(chain), static_cast<uint8_t>(chain >> 32)};
}

// The reverse of Tarn3DataBits. Chain bit 0 and the bits above 32 are ignored, so a scan that
// carries other signals there still gives its data word.
uint32_t Tarn3DataValue(uint32_t low, uint8_t high) {
    uint64_t chain = low | (uint64_t{high} << 32);
    uint32_t v = 0;
    for (int b = 0; b < 32; ++b)
        if ((chain >> (32 - b)) & 1) v |= 1u << b;
    return v;
}

void PutCapture(std::vector<uint8_t>& out, uint32_t value) {
    // The capture starts at chain bit 1: chain bit 32 - b arrives as bit 31 - b.
    ScanData40 d = Tarn3DataBits(value);
    uint64_t chain = d.low | (uint64_t{d.high} << 32);
    // For the value 1 the chain is bit 32, which moves to bit 31 and is stored as 00 00 00 80 00.
    // After the shift the word fits 32 bits, so the fifth byte is 0, but it must be there to keep
    // the five-byte spacing.
    uint64_t v = chain >> 1;
    for (int i = 0; i < 5; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Fills the room with as many whole captures as fit, so a 12-byte result gets two of them. The
// value is captured by copy, so the function stays usable after this call. Queued and default
// macro replies still come first.
void CapturesOf(DriverFake& fake, uint32_t value) {
    fake.runResult = [value](const Rec& r) {
        std::vector<uint8_t> out;
        while (out.size() + 5 <= r.room) PutCapture(out, value);
        return out;
    };
}

// Unlike PutCapture this stores the chain unshifted, from bit 0. The value 1 becomes 00 00 00 00
// 01, so the fifth byte carries data here.
void PutChain(std::vector<uint8_t>& out, uint32_t value) {
    ScanData40 d = Tarn3DataBits(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(d.low >> (8 * i)));
    out.push_back(d.high);
}

}  // namespace drvtest
