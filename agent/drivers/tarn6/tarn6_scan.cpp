// The Tarn6 driver's scans: the connection, chain selection, the debug status register, the
// TAP macros 44 to 60 and the instruction runs built on them.
#include <cstring>
#include <iterator>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn6/tarn6_state.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "protocol/macro.h"
#include "protocol/tapop.h"

namespace tarn6 {

namespace {

using pp::tapop::kMaxMacroParams;

using tapclient::RetryBusy;

// Carries the driver's requests to the core as TAP scans, either one by one or through macros
// stored on the server. SelectChain remembers the chain and the LOAD or CHECK instruction in
// force, so repeated direct accesses can skip the selection scans; a macro that moves the
// selection, or a failed call, makes that note unknown. DefineMacros must have run before the
// Execute functions, which pack words into five-byte transfers and start the stored macros through
// RunOnce. The live register and CPSR functions are built on these in turn. Server errors become
// driver statuses in Failure.
DriverStatus Check(Tarn6State* s, TAPOp_Error e) { return e == pp::tapop::kOk ? DriverStatus::kOk : Failure(s, e); }

// From version 37 on, an instruction scan with a clock count is requested as one procedure; older
// servers get the older procedures instead.
bool NewServer(pp::tapclient::TAPOpClient& client) { return ServerVersion(client) >= 37; }

// Instruction and data scans are 33 bits long with the word above bit 0, so it moves up one place
// and its top bit goes into the fifth byte: 0x80000001 becomes low 0x00000002, high 1.
ScanData40 Transfer(uint32_t word) { return ScanData40{word << 1, static_cast<uint8_t>(word >> 31)}; }

// The step forms of the macros, each with the parameter mask of its fixed values.
struct StepForm {
    uint32_t procedure;
    // Bit n set means parameter n+1 is fixed in the macro; a clear bit leaves it to the parameter
    // block of the run. 0xFC thus leaves the first two parameters, the two parts of the data word,
    // open.
    uint32_t fixedMask;
    // Lists the same fixed parameters as the mask, one digit or letter each after the colon, so
    // the two must be changed together: 0xFC goes with 345678.
    const char* descriptor;
};
constexpr StepForm kIrNClks{pp::tapop::kProcTarnAccessIR_nClks, 0x7, "TarnTAP_AccessIR_nClks:123"};
constexpr StepForm kIrOld{pp::tapop::kProcTarnAccessIR, 0x3, "TarnTAP_AccessIR:12"};
constexpr StepForm kClockOld{pp::tapop::kProcTarnClockTarn, 0x1, "TarnTAP_ClockTarn:1"};
constexpr StepForm kDrFixed{pp::tapop::kProcTarnAccessDR_W, 0xFF, "TarnTAP_AccessDR_W:12345678"};
constexpr StepForm kDrRun{pp::tapop::kProcTarnAccessDR_W, 0xFC, "TarnTAP_AccessDR_W:345678"};
constexpr StepForm kDrWait{pp::tapop::kProcTarnAccessDR_RW_And_Test, 0x3FFF,
                           "TarnTAP_AccessDR_RW_And_Test:123456789ABCDE"};
constexpr StepForm kDrRead{pp::tapop::kProcTarnAccessDR_RW, 0x3FF, "TarnTAP_AccessDR_RW:123456789A"};

// Builds one macro on the server step by step; after the first failure the rest of the group
// is skipped and that failure kept.
class MacroBuilder {
public:
    // Every step is sent to the server when its method is called, so the order of calls is the
    // order in which the macro will run.
    MacroBuilder(Tarn6State* s, uint8_t macro) : s_(s), macro_(macro) {}
    DriverStatus Result() const { return error_; }

    // A shorter brace list is filled up with zeros to kMaxMacroParams, so callers write out only
    // the leading values.
    void Step(const StepForm& form, const uint32_t (&v)[kMaxMacroParams]) {
        if (Failed(error_)) return;
        pp::tapop::MacroParamBlock block;
        // A block that cannot be built is reported as lack of macro space, and the server is not
        // called.
        if (pp::tapop::MakeParamBlock(form.procedure, form.fixedMask, v, &block) != pp::tapop::kOk) {
            error_ = DriverStatus::kMacroSpaceFull;
            return;
        }
        const TAPOp_Error e = RetryBusy([&] {
            return TAPOp_DefineMacro(*s_->common.client, s_->common.connectId, macro_, form.descriptor, 1, block.bytes,
                                     block.size);
        });
        error_ = Check(s_, e);
    }
    // Chooses the form by server version: one procedure with a clock count, or on older servers a
    // plain scan when no clock is wanted and a bare clock otherwise.
    void Ir(uint16_t instruction, uint8_t clocks) {
        if (NewServer(*s_->common.client)) {
            Step(kIrNClks, {instruction, 0, clocks});
        } else if (clocks == 0) {
            Step(kIrOld, {instruction, 0});
        } else {
            // On an older server only the block read clocks an instruction scan; macro 51 has
            // left CHECK selected, so one clock does the same.
            Step(kClockOld, {1});
        }
    }
    // Leaves the chain-select instruction in force, so a Load or CheckIr has to follow before the
    // chain's data can be scanned.
    void Select(uint8_t chain) {
        Ir(kIrScanN, 0);
        Step(kDrFixed, {chain, 0, 0, kSelectLength, 0, 0xFFFFFFFFu, 0xFF, 0});
    }
    void Load() { Ir(kIrLoad, 0); }
    void CheckIr() { Ir(kIrCheck, 0); }
    // Stores the word in the macro itself. `clocks` is 0 while more has to be scanned in before
    // the core may act, and 1 on the scan that sets the instruction going.
    void Put(uint32_t word, uint8_t clocks) {
        const ScanData40 t = Transfer(word);
        Step(kDrFixed, {t.low, t.high, 0, 33, 0, 0xFFFFFFFFu, 0xFF, clocks});
    }
    // The open counterpart of Put: each one takes the next five bytes of the run's parameter
    // block, in the order of the steps.
    void PutRun(uint8_t clocks) { Step(kDrRun, {0, 0, 0, 33, 0, 0xFFFFFFFFu, 0xFF, clocks}); }
    // A run whose polling gives up ends with kErrPollFailed, which Failure reports as
    // kInstructionIncomplete.
    void Wait() { Step(kDrWait, {0, 0, 0, 0, 33, 1, 0, 1, 0, 0, 0xFFFFFFFFu, 0xFF, 0, 10}); }
    // Adds one five-byte capture to the results of the run, to be decoded with WordOfTransfer.
    void Read() { Step(kDrRead, {0, 0, 0, 0, 33, 0, 0xFFFFFFFFu, 0xFF, 0, 0}); }

    // Ends with the wait, so the next step may rely on the instruction having finished. It leaves
    // the instruction chain selected.
    void Exec(uint32_t i) { Select(kChainItr), Load(), Put(i, 1), CheckIr(), Wait(); }
    // The instruction goes in without a clock and the data with one, so the core does not act
    // before its data is in place.
    void ExecInFixed(uint32_t i, uint32_t d) {
        Select(kChainItr), Load(), Put(i, 0), Select(kChainDtr), Load(), Put(d, 1), CheckIr(), Wait();
    }
    // Like ExecInFixed, but the data word comes from the parameter block, five bytes per call.
    void ExecInRun(uint32_t i) {
        Select(kChainItr), Load(), Put(i, 0), Select(kChainDtr), Load(), PutRun(1), CheckIr(), Wait();
    }
    // The data chain is selected after the instruction has been clocked and before the wait, so
    // the wait and the read both work on the register that receives the result.
    void ExecOut(uint32_t i) { Select(kChainItr), Load(), Put(i, 1), Select(kChainDtr), CheckIr(), Wait(), Read(); }

private:
    Tarn6State* s_;
    uint8_t macro_;
    DriverStatus error_ = DriverStatus::kOk;
};

// Values for the CPSR, loaded by way of r1. They share the upper three bits and differ in the
// lower five, which pick the mode.
constexpr uint32_t kModeUndefined = 0xDB, kModeAbort = 0xD7, kModeIrq = 0xD2, kModeFiq = 0xD1, kModeSupervisor = 0xD3,
                   kModeSystem = 0xDF;

DriverStatus DefineAccessMacros(Tarn6State* s) {
    DriverStatus first = DriverStatus::kOk;
    // Records the macro's outcome and hands back the first failure so far, which lets each block
    // below leave the group at once.
    auto keep = [&](const MacroBuilder& b) {
        if (!Failed(first)) first = b.Result();
        return first;
    };
    {
        MacroBuilder b(s, kMacroExecute);
        b.Select(kChainItr), b.Load(), b.PutRun(1), b.CheckIr(), b.Wait();
        if (Failed(keep(b))) return first;
    }
    {
        // Takes ten bytes per run, the instruction and then its data, the order in which
        // ExecuteInstructionWithData packs them.
        MacroBuilder b(s, kMacroExecuteWithData);
        b.Select(kChainItr), b.Load(), b.PutRun(0), b.Select(kChainDtr), b.Load(), b.PutRun(1), b.CheckIr(), b.Wait();
        if (Failed(keep(b))) return first;
    }
    {
        // A byte or halfword goes through r1 first, so both macros overwrite the live r1. The word
        // macro further down stores straight from the data transfer register and needs one
        // instruction.
        MacroBuilder b(s, kMacroWriteByte);
        b.ExecInRun(insn::kDtrToR1), b.Exec(insn::kStoreByte);
        if (Failed(keep(b))) return first;
    }
    {
        MacroBuilder b(s, kMacroWriteHalfword);
        b.ExecInRun(insn::kDtrToR1), b.Exec(insn::kStoreHalf);
        if (Failed(keep(b))) return first;
    }
    {
        MacroBuilder b(s, kMacroWriteWord);
        b.ExecInRun(insn::kStoreWordFromDtr);
        if (Failed(keep(b))) return first;
    }
    {
        // The same steps as ExecOut, with the instruction taken from the parameter block.
        MacroBuilder b(s, kMacroExecuteAndRead);
        b.Select(kChainItr), b.Load(), b.PutRun(1), b.Select(kChainDtr), b.CheckIr(), b.Wait(), b.Read();
        if (Failed(keep(b))) return first;
    }
    for (auto [macro, load] :
         {std::pair{kMacroReadByte, insn::kLoadByte}, std::pair{kMacroReadHalfword, insn::kLoadHalf}}) {
        MacroBuilder b(s, macro);
        // Exec has left the instruction chain selected, so the second instruction needs only LOAD
        // and no new selection. The loaded value passes through r1, which is overwritten.
        b.Exec(load), b.Load(), b.Put(insn::kR1ToDtr, 1), b.Select(kChainDtr), b.CheckIr(), b.Wait(), b.Read();
        if (Failed(keep(b))) return first;
    }
    MacroBuilder b(s, kMacroReadWord);
    b.ExecOut(insn::kLoadWordToDtr);
    return keep(b);
}

DriverStatus DefineReadBankedMacro(Tarn6State* s) {
    MacroBuilder b(s, kMacroReadBanked);
    // r13 and r14 of the mode the core is in are read before the first mode change. Each of the
    // five modes then adds r13, r14 and its SPSR, so a run returns 2 + 5 * 3 = 17 words, or 85
    // bytes, in this order.
    b.ExecOut(insn::RegToDtr(13)), b.ExecOut(insn::RegToDtr(14));
    for (uint32_t mode : {kModeUndefined, kModeAbort, kModeIrq, kModeFiq, kModeSupervisor}) {
        // Changes both r1 and the CPSR, and the macro does not put them back, so their values must
        // be saved before it runs.
        b.ExecInFixed(insn::kDtrToR1, mode), b.Exec(insn::kCpsrFromR1);
        b.ExecOut(insn::RegToDtr(13)), b.ExecOut(insn::RegToDtr(14));
        b.Exec(insn::kR1FromSpsr), b.ExecOut(insn::kR1ToDtr);
    }
    return b.Result();
}

DriverStatus DefineWriteBankedMacro(Tarn6State* s) {
    MacroBuilder b(s, kMacroWriteBanked);
    // The word is taken from the parameter block on revision 0 too, where only the move to the
    // SPSR is left out. The block therefore has the same layout for all revisions.
    auto spsr = [&] {
        b.ExecInRun(insn::kDtrToR1);
        if (s->revision >= 1) b.Exec(insn::kSpsrFromR1);
    };
    // Three words for each of these four modes, eight for the next and thirteen for the last make
    // 12 + 8 + 13 = 33 words, or 165 bytes. The caller's block has to follow this order exactly.
    for (uint32_t mode : {kModeUndefined, kModeAbort, kModeIrq, kModeSupervisor}) {
        b.ExecInFixed(insn::kDtrToR1, mode), b.Exec(insn::kCpsrFromR1);
        b.ExecInRun(insn::DtrToReg(13)), b.ExecInRun(insn::DtrToReg(14));
        spsr();
    }
    b.ExecInFixed(insn::kDtrToR1, kModeFiq), b.Exec(insn::kCpsrFromR1);
    // This mode gets r8 to r12 as well as r13 and r14, which is why it stands outside the loop.
    for (unsigned r = 8; r <= 14; ++r) b.ExecInRun(insn::DtrToReg(r));
    spsr();
    b.ExecInFixed(insn::kDtrToR1, kModeSystem), b.Exec(insn::kCpsrFromR1);
    // Starts at r2 because r1 carries the mode values and the SPSRs; r0 and r1 remain for the
    // caller to write afterwards, and the core is left in this mode.
    for (unsigned r = 2; r <= 14; ++r) b.ExecInRun(insn::DtrToReg(r));
    return b.Result();
}

DriverStatus DefineFaultRegisterMacros(Tarn6State* s) {
    MacroBuilder read(s, kMacroReadFault);
    // Each instruction brings a value into r0, which is then read out: six words, or 30 bytes, per
    // run, with the live r0 overwritten.
    for (uint32_t i : {0xEE150F10u, 0xEE150F30u, 0xEE160F30u, 0xEE160F10u, 0xEE1F0F1Bu, 0xEE110F10u})
        read.Exec(i), read.ExecOut(insn::kR0ToDtr);
    MacroBuilder write(s, kMacroWriteFault);
    // Takes four words, each through r0. The third and fourth instructions come in the opposite
    // order to their counterparts in the read list, so read results cannot be passed on as
    // parameters unchanged.
    for (uint32_t i : {0xEE050F10u, 0xEE050F30u, 0xEE060F10u, 0xEE060F30u})
        write.ExecInRun(insn::kDtrToR0), write.Exec(i);
    // Both macros are attempted, and a failure of the read macro is the one reported.
    return Failed(read.Result()) ? read.Result() : write.Result();
}

DriverStatus DefineBlockMacros(Tarn6State* s) {
    MacroBuilder startWrite(s, kMacroStartBlockWrite);
    // Loads r0, then leaves the store instruction in place unclocked with the data chain selected.
    // Every later run of the word macro only scans one data word and clocks it, so nothing may
    // change the chain or instruction between the start and the last word.
    startWrite.ExecInRun(insn::kDtrToR0), startWrite.Select(kChainItr), startWrite.Load();
    startWrite.Put(insn::kStoreWordFromDtr, 0), startWrite.Select(kChainDtr), startWrite.Load();
    MacroBuilder writeWord(s, kMacroWriteBlockWord);
    writeWord.PutRun(1), writeWord.Wait();
    MacroBuilder startRead(s, kMacroStartBlockRead);
    startRead.ExecInRun(insn::kDtrToR0), startRead.Select(kChainItr), startRead.Load();
    // The load instruction is likewise left waiting, this time with CHECK in force, because the
    // words are captured and not scanned in.
    startRead.Put(insn::kLoadWordToDtr, 0), startRead.Select(kChainDtr), startRead.CheckIr();
    MacroBuilder readWord(s, kMacroReadBlockWord);
    // The clock on this instruction scan sets the waiting load going; the wait and the capture
    // then fetch its word.
    readWord.Ir(kIrCheck, 1), readWord.Wait(), readWord.Read();
    for (const MacroBuilder* b : {&startWrite, &writeWord, &startRead, &readWord})
        if (Failed(b->Result())) return b->Result();
    return DriverStatus::kOk;
}

// The comms channel read while the core runs: one capture of the data transfer register.
DriverStatus DefineCommsMacro(Tarn6State* s) {
    // Holds a bare capture without selecting a chain or waiting, so the right chain must already
    // be selected when it runs.
    MacroBuilder read(s, tapmacro::kTarn6CommsRead);
    read.Read();
    return read.Result();
}

// Runs a macro once with a parameter block; the result (5 bytes) into `result` when given.
DriverStatus RunOnce(Tarn6State* s, uint8_t macro, const uint8_t* params, uint32_t len, uint8_t* result,
                     uint32_t room) {
    uint32_t line = 0, loop = 0, size = 0;
    const TAPOp_Error e = RetryBusy([&] {
        // The size is both room offered and length returned, so it has to be set again for each
        // attempt.
        size = room;
        return TAPOp_RunMacro(*s->common.client, s->common.connectId, macro, params, len, &line, &loop, result, &size,
                              1, 1);
    });
    if (e != pp::tapop::kOk) return Failure(s, e, true);
    // The macros started from here switch chains on the server's side, where SelectChain cannot
    // see it.
    SelectionUnknown(s);
    // A result shorter than asked for counts as a failure, so callers never decode bytes that did
    // not arrive.
    if (room && size < room) return Failure(s, pp::tapop::kErrResultSpace);
    return DriverStatus::kOk;
}

}  // namespace

// The byte form of Transfer, lowest byte first: 0x80000001 becomes 02 00 00 00 01.
void TransferBytes(uint32_t word, uint8_t out[5]) {
    const uint32_t low = word << 1;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(low >> (8 * i));
    out[4] = static_cast<uint8_t>(word >> 31);
}

// Undoes TransferBytes and drops bit 0, which in a capture is a flag and not data: both 02 00 00
// 00 01 and 03 00 00 00 01 give 0x80000001.
uint32_t WordOfTransfer(const uint8_t in[5]) {
    const uint64_t v =
        uint64_t{in[0]} | uint64_t{in[1]} << 8 | uint64_t{in[2]} << 16 | uint64_t{in[3]} << 24 | uint64_t{in[4]} << 32;
    return static_cast<uint32_t>(v >> 1);
}

// No chain has the number -1, so the next SelectChain is bound to scan.
void SelectionUnknown(Tarn6State* s) { s->selectedChain = -1; }

// A failed call may have stopped between scans, so the selection is forgotten as well. `macroRun`
// tells a poll that gave up inside a macro from other failures, which the scan manager translates.
DriverStatus Failure(Tarn6State* s, TAPOp_Error e, bool macroRun) {
    SelectionUnknown(s);
    DriverStatus status = DriverStatus::kOk;
    if (macroRun && e == pp::tapop::kErrPollFailed) {
        status = DriverStatus::kInstructionIncomplete;
    } else {
        status = SCRMan_FailedCallStatus(s->common.scrman, e);
    }
    s->common.lastError = status;
    return status;
}

DriverStatus OpenConnection(Tarn6State* s, const char* driverName, const char* debuggerName) {
    static const uint8_t kChains[] = {0, 1, 2, 4, 5};
    uint8_t id = 0;
    const TAPOp_Error e = RetryBusy([&] {
        return TAPOp_OpenConnection(*s->common.client, s->tapPos, &id, static_cast<uint8_t>(std::size(kChains)),
                                    kChains, 1, kIrLength, kIrCheck, kSelectLength, kIrScanN, 1, debuggerName,
                                    driverName);
    });
    if (e != pp::tapop::kOk) return Failure(s, e);
    // The number and the flag are set only after success, so Finalise does not close a connection
    // that never opened.
    s->common.connectId = id;
    s->connected = true;
    return DriverStatus::kOk;
}

// Does as little as the note allows: nothing when chain and direction match, one instruction scan
// when only the direction differs, and the full sequence for another chain.
DriverStatus SelectChain(Tarn6State* s, uint8_t chain, bool forWrite) {
    if (s->selectedChain == chain && s->selectedForWrite == forWrite) return DriverStatus::kOk;
    const uint8_t conn = s->common.connectId;
    const ScanData40 tdi{chain, 0};
    TAPOp_Error e = pp::tapop::kOk;
    // The chain stays selected while the instruction changes between LOAD and CHECK.
    if (s->selectedChain != chain) {
        // The chain number is scanned under the chain-select instruction, so that instruction has
        // to go in first.
        e = RetryBusy([&] { return TarnTAP_AccessIR(*s->common.client, conn, kIrScanN, 0, 0); });
        if (e == pp::tapop::kOk)
            e = RetryBusy(
                [&] { return TarnTAP_AccessDR_W(*s->common.client, conn, &tdi, 0, kSelectLength, 0, nullptr, 0, 0); });
    }
    if (e == pp::tapop::kOk)
        e = RetryBusy([&] { return TarnTAP_AccessIR(*s->common.client, conn, forWrite ? kIrLoad : kIrCheck, 0, 0); });
    if (e != pp::tapop::kOk) return Failure(s, e);
    // Updated only after the whole sequence has worked; on an error Failure has already marked the
    // selection unknown.
    s->selectedChain = chain;
    s->selectedForWrite = forWrite;
    return DriverStatus::kOk;
}

// Selects the chain with CHECK, so the zeros pushed in are not loaded. These scans are 32 bits
// long without a flag bit, so the word needs no shift, unlike the 33-bit transfers. On failure
// *value is unchanged.
DriverStatus ReadChain32(Tarn6State* s, uint8_t chain, uint32_t* value) {
    DriverStatus r = SelectChain(s, chain, false);
    if (Failed(r)) return r;
    const ScanData40 zero{0, 0};
    ScanData40 tdo{};
    const TAPOp_Error e = RetryBusy([&] {
        return TarnTAP_AccessDR_RW(*s->common.client, s->common.connectId, &zero, 0, &tdo, 0, 32, 0, nullptr, 0, 0, 1);
    });
    if (e != pp::tapop::kOk) return Failure(s, e);
    *value = tdo.low;
    return DriverStatus::kOk;
}

DriverStatus ReadDebugStatus(Tarn6State* s, uint32_t* value) { return ReadChain32(s, kChainDscr, value); }

// Replaces the whole register; callers that mean to change single bits read it with
// ReadDebugStatus first.
DriverStatus WriteDebugControl(Tarn6State* s, uint32_t value) {
    DriverStatus r = SelectChain(s, kChainDscr, true);
    if (Failed(r)) return r;
    const ScanData40 tdi{value, 0};
    const TAPOp_Error e = RetryBusy(
        [&] { return TarnTAP_AccessDR_W(*s->common.client, s->common.connectId, &tdi, 0, 32, 0, nullptr, 0, 1); });
    return Check(s, e);
}

// Carries on with the remaining groups after a failure and returns the first one. The revision
// must already be known, as it decides what the banked write macro contains.
DriverStatus DefineMacros(Tarn6State* s) {
    DriverStatus first = DriverStatus::kOk;
    for (DriverStatus (*group)(Tarn6State*) : {DefineAccessMacros, DefineReadBankedMacro, DefineWriteBankedMacro,
                                               DefineFaultRegisterMacros, DefineBlockMacros, DefineCommsMacro}) {
        const DriverStatus r = group(s);
        if (!Failed(first)) first = r;
    }
    return first;
}

// Needs room for 5 * times bytes in `results`. Unlike RunOnce it leaves the selection note alone
// after a success, since the macro does not change the chain.
DriverStatus CaptureCommsWords(Tarn6State* s, uint32_t times, uint8_t* results) {
    uint32_t line = 0, loop = 0, size = 0;
    const TAPOp_Error e = RetryBusy([&] {
        size = 5 * times;
        return TAPOp_RunMacro(*s->common.client, s->common.connectId, tapmacro::kTarn6CommsRead, nullptr, 0, &line,
                              &loop, results, &size, times, 1);
    });
    if (e != pp::tapop::kOk) return Failure(s, e, true);
    if (size < 5 * times) return Failure(s, pp::tapop::kErrResultSpace);
    return DriverStatus::kOk;
}

DriverStatus ExecuteInstruction(Tarn6State* s, uint32_t instruction) {
    uint8_t block[5];
    TransferBytes(instruction, block);
    return RunOnce(s, kMacroExecute, block, sizeof block, nullptr, 0);
}

DriverStatus ExecuteInstructionWithData(Tarn6State* s, uint32_t instruction, uint32_t data) {
    uint8_t block[10];
    TransferBytes(instruction, block);
    TransferBytes(data, block + 5);
    return RunOnce(s, kMacroExecuteWithData, block, sizeof block, nullptr, 0);
}

// The result goes through a local buffer, so *value changes only when the run succeeded.
DriverStatus ExecuteInstructionAndRead(Tarn6State* s, uint32_t instruction, uint32_t* value) {
    uint8_t block[5], result[5] = {};
    TransferBytes(instruction, block);
    const DriverStatus r = RunOnce(s, kMacroExecuteAndRead, block, sizeof block, result, sizeof result);
    if (Failed(r)) return r;
    *value = WordOfTransfer(result);
    return DriverStatus::kOk;
}

// Registers 0 to 14 can be read directly, but the pc and CPSR have to pass through r0, which is
// therefore saved first and put back at the end.
DriverStatus ReadLiveRegs(Tarn6State* s, uint32_t mask, uint32_t* values) {
    if (mask > 0xFFFF) return DriverStatus::kUnsupported;
    if (s->running) return DriverStatus::kNotInDebugState;
    uint32_t r0 = 0;
    bool haveR0 = false;
    size_t next = 0;
    for (unsigned r = 0; r < 15; ++r) {
        if (!(mask & (1u << r))) continue;
        const DriverStatus e = ExecuteInstructionAndRead(s, insn::RegToDtr(r), &values[next]);
        if (Failed(e)) return e;
        // Keeps the copy for the pc part, which saves a second read of r0 there.
        if (r == 0) r0 = values[next], haveR0 = true;
        ++next;
    }
    if (!(mask & 0x8000)) return DriverStatus::kOk;
    DriverStatus e = haveR0 ? DriverStatus::kOk : ExecuteInstructionAndRead(s, insn::kR0ToDtr, &r0);
    uint32_t pc = 0, cpsr = 0;
    if (!Failed(e)) e = ExecuteInstruction(s, insn::kR0FromPc);
    if (!Failed(e)) e = ExecuteInstructionAndRead(s, insn::kR0ToDtr, &pc);
    if (!Failed(e)) e = ExecuteInstruction(s, insn::kR0FromCpsr);
    if (!Failed(e)) e = ExecuteInstructionAndRead(s, insn::kR0ToDtr, &cpsr);
    if (!Failed(e)) e = ExecuteInstructionWithData(s, insn::kDtrToR0, r0);
    if (Failed(e)) return e;
    // The pc reads ahead of the halted instruction, by 4 when bit 5 of the CPSR is set and by 8
    // otherwise: a reading of 0x8008 gives 0x8004 or 0x8000.
    values[next] = pc - ((cpsr & 0x20) ? 4 : 8);
    return DriverStatus::kOk;
}

DriverStatus WriteLiveRegs(Tarn6State* s, uint32_t mask, const uint32_t* values) {
    if (mask > 0xFFFF) return DriverStatus::kUnsupported;
    if (s->running) return DriverStatus::kNotInDebugState;
    const bool pc = (mask & 0x8000) != 0;
    uint32_t r0 = 0;
    DriverStatus e = DriverStatus::kOk;
    // The pc is written by way of r0, so an r0 the caller did not ask to change has to be saved
    // beforehand.
    if (pc && !(mask & 1)) e = ExecuteInstructionAndRead(s, insn::kR0ToDtr, &r0);
    size_t next = 0;
    for (unsigned r = 0; r < 15 && !Failed(e); ++r) {
        if (!(mask & (1u << r))) continue;
        // When both r0 and the pc are in the mask, the new r0 is held back and written last, or
        // the pc transfer would overwrite it.
        if (r == 0 && pc)
            r0 = values[next];
        else
            e = ExecuteInstructionWithData(s, insn::DtrToReg(r), values[next]);
        ++next;
    }
    if (Failed(e) || !pc) return e;
    // `next` has moved past the lower registers and now points at the pc value, the last in the
    // packed list.
    e = ExecuteInstructionWithData(s, insn::kDtrToR0, values[next]);
    if (!Failed(e)) e = ExecuteInstruction(s, insn::kPcFromR0);
    if (!Failed(e)) e = ExecuteInstructionWithData(s, insn::kDtrToR0, r0);
    return e;
}

// Goes through r1 without saving it, as does WriteCpsr, so the caller must already have the live
// r1 or be able to do without it.
DriverStatus ReadCpsr(Tarn6State* s, uint32_t* value) {
    if (s->running) return DriverStatus::kNotInDebugState;
    const DriverStatus e = ExecuteInstruction(s, insn::kR1FromCpsr);
    return Failed(e) ? e : ExecuteInstructionAndRead(s, insn::kR1ToDtr, value);
}

DriverStatus WriteCpsr(Tarn6State* s, uint32_t value) {
    if (s->running) return DriverStatus::kNotInDebugState;
    const DriverStatus e = ExecuteInstructionWithData(s, insn::kDtrToR1, value);
    return Failed(e) ? e : ExecuteInstruction(s, insn::kCpsrFromR1);
}

// Sends the request and returns; whether the core has actually stopped has to be found out
// separately.
DriverStatus RequestHalt(Tarn6State* s) {
    const uint8_t conn = s->common.connectId;
    const TAPOp_Error e = RetryBusy([&] {
        return NewServer(*s->common.client) ? TarnTAP_AccessIR_nClks(*s->common.client, conn, kIrHalt, 0, 1, 1)
                                            : TarnTAP_AccessIR_1Clk(*s->common.client, conn, kIrHalt, 0, 1);
    });
    // The halt instruction has replaced LOAD or CHECK, so the note would be wrong even after a
    // success.
    SelectionUnknown(s);
    return Check(s, e);
}

}  // namespace tarn6
