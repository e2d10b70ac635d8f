// Debug-state entry and restart, the register copy's blocks, instruction sequences run by the
// handler, coprocessor registers and memory of the Vireo driver.
#include <algorithm>
#include <array>
#include <cstring>

#include "agent/drivers/vireo/vireo_handler.h"
#include "agent/drivers/vireo/vireo_state.h"
#include "platform/clock.h"

namespace vireo {

namespace {

// Where each word of the entry block (after word 0, the PC + 4) goes in the register copy; -1
// for word 2 (coprocessor 14 register 0) and word 38 (coprocessor 15 register 15).
constexpr std::array<int, kEntryBlockWords> kEntryToCopy = {15, 0,  -1, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                            11, 12, 16, 14, 13, 29, 30, 31, 32, 33, 35, 34, 36,
                                                            27, 26, 28, 18, 17, 19, 21, 20, 22, 24, 23, 25, -1};
// The register copy word of each of words 1 to 37 of the exit and write-back blocks (word 0 is
// coprocessor 15 register 15; 36 the PC).
constexpr std::array<int, 38> kExitFromCopy = {-1, 13, 14, 29, 30, 31, 32, 33, 34, 36, 35, 26, 28,
                                               27, 17, 19, 18, 20, 22, 21, 23, 25, 24, 1,  2,  3,
                                               4,  5,  6,  7,  8,  9,  10, 11, 16, 12, 15, 0};
constexpr uint32_t kCp14Reg0Mask = 0x0FFFF779;
constexpr uint32_t kCp14Reg0WriteMask = 0x0FFFF77F;
constexpr uint32_t kCp15Reg15Mask = 0x3FFF;
constexpr uint32_t kRestartDcsrBits = 0x8000001C;
constexpr uint32_t kBranchAlways = 0xEA000000;
constexpr uint32_t kReturnToHandler = 0xE1A0F00E;  // mov pc, lr
constexpr uint32_t kAbortMode = 0x17;
constexpr int kAbortR14 = 21;
constexpr uint32_t kMaxSequence = 7;
constexpr int kWaitForEntryTests = 50;
constexpr int kExecuteTries = 50;

uint32_t CauseOf(uint32_t method) {
    switch (method) {
        case 0:
        case 4:
            return entrycode::kEnteredOnRequest;
        case kEntryNoEvent:
            return StatusCode(DriverStatus::kStoppedThroughVector);
        default:
            return entrycode::kEnteredByItself;
    }
}

void TakeEntryBlock(VireoState* s, const uint32_t* block) {
    s->regs[kCopyPc] = block[0];
    if (s->regsValid) return;
    for (uint32_t i = 1; i < kEntryBlockWords; ++i)
        if (kEntryToCopy[i] >= 0) s->regs[kEntryToCopy[i]] = block[i];
    s->cp14Reg0 = block[2] & kCp14Reg0Mask;
    s->cp15Reg15 = block[38];
    s->regsValid = true;
}

// A data abort taken at the abort vector: r14 of abort mode is corrected for the faults whose
// status asks for it.
DriverStatus CorrectAbortLink(VireoState* s) {
    const uint32_t pc = s->stop.pc;
    if ((pc != 0x10 && pc != kHighTable + 0x10) || (s->stop.cpsr & 0x1F) != kAbortMode) return DriverStatus::kOk;
    uint32_t fsr = 0;
    if (DriverStatus e = ReadCP(s, 15, 5, 1, 0, 0, 0, &fsr); Failed(e)) return e;
    const uint32_t kind = fsr & 0x40F;
    if (kind == 0x406 || kind == 0x408) s->regs[kAbortR14] += 4;
    return DriverStatus::kOk;
}

}  // namespace

DriverStatus RequestHalt(VireoState* s) {
    uint32_t dcsr = 0;
    if (DriverStatus e = s->link->ReadDcsr(&dcsr); Failed(e)) return e;
    return s->link->WriteDcsr(dcsr, true, false);
}

DriverStatus ProcessDebugEntry(VireoState* s, bool opening) {
    s->running = 0;
    uint32_t dcsr = 0;
    if (DriverStatus e = s->link->ReadDcsr(&dcsr); Failed(e)) return e;
    s->link->SetDcsrCopy(dcsr);
    const uint32_t method = (dcsr >> kDcsrEntryShift) & 7;
    s->entryMethod = static_cast<int32_t>(method);
    const uint32_t cause = CauseOf(method);
    const uint32_t watchHit = method == 2 ? 1 : 0;
    s->dcsrLowBits = (dcsr & kDcsrLowBits) | (s->dcsrLowBits & 1);

    std::array<uint32_t, kEntryBlockWords> block{};
    if (DriverStatus e = ReceiveWords(s, block.data(), kEntryBlockWords, nullptr); Failed(e)) return e;
    TakeEntryBlock(s, block.data());
    if (s->regs[kCopyPc] != 0) s->regs[kCopyPc] -= 4;
    const uint32_t stopPc = s->regs[kCopyPc];
    const uint32_t cpsr = block[15];

    if (method == kEntryNoEvent) {
        // Entered through a vector line while running: the handler reports once more (one extra
        // word, then a new block) from debug state, and the stop stays where the program was.
        // An exception reported outside debug state is stopped in the handler's loop by a break
        // request first; a reset-vector entry stopped itself and sends its second report
        // unasked, which an open that takes over the handler finds waiting.
        uint32_t extra = 0, got = 0;
        DriverStatus e = opening ? DriverStatus::kOk : RequestHalt(s);
        if (!Failed(e)) e = ReceiveWords(s, &extra, 1, opening ? &got : nullptr);
        if (!Failed(e) && (got || !opening)) e = ReceiveWords(s, block.data(), kEntryBlockWords, nullptr);
        if (Failed(e)) return e;
        s->regs[kCopyPc] = stopPc;
    }
    const uint32_t zeros[2] = {0, 0};
    if (DriverStatus e = SendWords(s, zeros, 2, nullptr); Failed(e)) return e;
    if (const cp15FunctionTable* table = CacheTable(s); table && table->PreserveCacheOnDebugStateEntry)
        if (DriverStatus e = table->PreserveCacheOnDebugStateEntry(s->common.cp15Context); Failed(e)) return Keep(s, e);
    s->stop = StopRecord{cause, watchHit, stopPc, cpsr};
    return CorrectAbortLink(s);
}

DriverStatus TestForEntry(VireoState* s, bool* entered) {
    *entered = false;
    if (!s->running) {
        *entered = true;
        return DriverStatus::kOk;
    }
    // In monitor mode no handler reports a stop: the transmit register belongs to the comms
    // channel of the program's monitor, and a word there is the program's.
    if (s->monitorMode) return DriverStatus::kOk;
    uint32_t word = 0;
    bool got = false;
    if (DriverStatus e = s->link->PollHandler(&word, &got); Failed(e)) return e;
    if (!got) return DriverStatus::kOk;
    *entered = true;
    return ProcessDebugEntry(s, false);
}

DriverStatus WaitForDebugEntry(VireoState* s, bool* entered) {
    *entered = false;
    for (int i = 0; i < kWaitForEntryTests && !*entered; ++i)
        if (DriverStatus e = TestForEntry(s, entered); Failed(e)) return e;
    return DriverStatus::kOk;
}

DriverStatus RestoreCache(VireoState* s) {
    const cp15FunctionTable* table = CacheTable(s);
    if (!table || !table->RestoreCacheBeforeLeavingDebugState) return DriverStatus::kOk;
    const DriverStatus e = table->RestoreCacheBeforeLeavingDebugState(s->common.cp15Context);
    return Keep(s, e);
}

DriverStatus SendRegisters(VireoState* s, uint32_t command, bool cache) {
    if (cache)
        if (DriverStatus e = RestoreCache(s); Failed(e)) return e;
    const bool restart = command == kCmdRestart;
    const uint32_t words = restart ? kExitBlockWords : kWriteBackBlockWords;
    if (DriverStatus e = SendWord(s, CommandWord(command, 4 * words)); Failed(e)) return e;
    if (DriverStatus e = ReceiveAck(s); Failed(e)) return e;
    std::array<uint32_t, kExitBlockWords> block{};
    block[0] = s->cp15Reg15;
    for (uint32_t i = 1; i < kExitFromCopy.size(); ++i) block[i] = s->regs[kExitFromCopy[i]];
    const bool countersRan = (s->cp14Reg0 & 1) != 0;
    if (restart) {
        const uint32_t dcsr = (s->link->DcsrCopy() & ~kDcsrLowBits) | s->dcsrLowBits | kRestartDcsrBits;
        block[38] = dcsr & ~1u;
        block[39] = (countersRan ? 1u << 31 : 0) | ((dcsr & 1) ? 1u << 30 : 0);
    } else {
        if (block[36] != 0) block[36] += 4;  // the handler reports it again as an entry PC
        block[38] = countersRan ? 1u << 31 : 0;
    }
    if (DriverStatus e = SendWords(s, block.data(), words, nullptr); Failed(e)) return e;
    s->regsValid = false;
    s->continuationValid = false;  // the handler's next address is gone with its next entry
    s->link->ForgetInstruction();
    return DriverStatus::kOk;
}

DriverStatus LoadInstructionSequence(VireoState* s, uint32_t n, const uint32_t* instructions, bool addReturn) {
    if (n > kMaxSequence || (addReturn && n == kMaxSequence)) return Keep(s, DriverStatus::kUnsupported);
    VectorLine line;
    line.fill(kNopWord);
    line[0] = kBranchAlways | (((s->handlerEntry - 8) >> 2) & 0xFFFFFF);
    for (uint32_t i = 0; i < n; ++i) line[1 + i] = instructions[i];
    if (addReturn) line[1 + n] = kReturnToHandler;
    return LoadVectorLines(s, kLowTable, 0, line, line, true);
}

DriverStatus ExecuteInstruction(VireoState* s, uint32_t k, const uint32_t* in, uint32_t* out) {
    // The sequence runs in the registers the handler keeps its next read address in.
    s->continuationValid = false;
    std::array<uint32_t, 3> message = {CommandWord(kCmdExecute, 4 * k), 0, 0};
    for (uint32_t i = 0; i < k; ++i) message[1 + i] = in ? in[i] : 0;
    if (DriverStatus e = SendWords(s, message.data(), 1 + k, nullptr); Failed(e)) return e;
    uint32_t ack = 0, got = 0;
    for (int t = 0; t < kExecuteTries; ++t) {
        if (DriverStatus e = ReceiveWords(s, &ack, 1, &got); Failed(e)) return e;
        if (got) break;
        pp::SleepMs(static_cast<uint32_t>(10 * t));
    }
    if (!got || !IsAck(ack)) return Keep(s, DriverStatus::kHandlerNoAnswer);
    std::array<uint32_t, 2> results{};
    if (k == 0) return DriverStatus::kOk;
    if (DriverStatus e = ReceiveWords(s, results.data(), k, nullptr); Failed(e)) return e;
    if (out) std::memcpy(out, results.data(), 4 * k);
    return DriverStatus::kOk;
}

DriverStatus ExecuteInstructionSequence(VireoState* s, uint32_t k, const uint32_t* in, uint32_t* out, uint32_t n,
                                        const uint32_t* instructions) {
    if (DriverStatus e = LoadInstructionSequence(s, n, instructions, true); Failed(e)) return e;
    return ExecuteInstruction(s, k, in, out);
}

namespace {

uint32_t TransferFields(uint32_t cp, uint32_t reg, uint8_t selA, uint8_t selB) {
    return (uint32_t{selB} & 0xE0) << 16 | (reg & 15) << 16 | selA | (cp & 15) << 8;
}

constexpr uint32_t kMrcR0 = 0xEE100010, kMcrR0 = 0xEE000010;
constexpr uint32_t kAccumulatorToR0R1 = 0xEC510000, kR0R1ToAccumulator = 0xEC410000;

}  // namespace

// A coprocessor-15 access goes to the cache table first, which calls back here for the transfer
// itself (the guard lets that one through).
template <typename F>
DriverStatus ThroughCacheTable(VireoState* s, F&& call) {
    s->cpGuard = true;
    const DriverStatus e = call(CacheTable(s), s->common.cp15Context);
    s->cpGuard = false;
    return e;
}

DriverStatus ReadCP(VireoState* s, uint32_t cp, uint32_t reg, uint32_t cacheSel, uint8_t selA, uint8_t selB,
                    uint8_t origin, uint32_t* value) {
    if (cp == 15 && !s->cpGuard && CacheTable(s) && CacheTable(s)->ReadRegister)
        return ThroughCacheTable(s, [&](const cp15FunctionTable* t, void* ctx) {
            return t->ReadRegister(ctx, reg, cacheSel, value, selA, selB, origin);
        });
    if (cp == 15 && (reg == 7 || reg == 8)) {
        *value = 0xFFFFFFFFu;  // cache and TLB operations read as all ones
        return DriverStatus::kOk;
    }
    if (origin && cp == 15 && reg == 15) {
        *value = s->cp15Reg15;
        return DriverStatus::kOk;
    }
    if (origin && cp == 14 && reg == 0) {
        *value = s->cp14Reg0;
        return DriverStatus::kOk;
    }
    if (cp == 14 && reg == 10) {
        *value = (s->link->DcsrCopy() & ~kDcsrLowBits) | s->dcsrLowBits;
        return DriverStatus::kOk;
    }
    if (cp == 0 && reg < 8) {
        const uint32_t insn = kAccumulatorToR0R1 + reg;
        return ExecuteInstructionSequence(s, 2, nullptr, value, 1, &insn);
    }
    const uint32_t insn = kMrcR0 | TransferFields(cp, reg, selA, selB);
    return ExecuteInstructionSequence(s, 1, nullptr, value, 1, &insn);
}

DriverStatus WriteCP(VireoState* s, uint32_t cp, uint32_t reg, uint32_t cacheSel, uint8_t selA, uint8_t selB,
                     uint8_t origin, const uint32_t* value) {
    if (cp == 15 && !s->cpGuard && CacheTable(s) && CacheTable(s)->WriteRegister)
        return ThroughCacheTable(s, [&](const cp15FunctionTable* t, void* ctx) {
            return t->WriteRegister(ctx, reg, cacheSel, *value, selA, selB, origin);
        });
    if (cp == 15 && reg == 0) return Keep(s, DriverStatus::kUnsupported);
    uint32_t v = *value;
    if (origin && cp == 15 && reg == 15) {
        s->cp15Reg15 = v & kCp15Reg15Mask;  // reaches the core with the next restart
        return DriverStatus::kOk;
    }
    if (origin && cp == 14 && reg == 0) {
        // Bits 10-8 of the copy are sticky flags that a 1 clears.
        const uint32_t masked = v & kCp14Reg0WriteMask;
        const uint32_t flags = s->cp14Reg0 & 0x700 & ~masked;
        s->cp14Reg0 = (masked & ~0x700u) | flags;
        v = masked & ~1u;
    } else if (cp == 14 && reg == 10) {
        s->dcsrLowBits = v & kDcsrLowBits;  // reaches the core with the next restart
        return DriverStatus::kOk;
    }
    if (cp == 0 && reg < 8) {
        const uint32_t insn = kR0R1ToAccumulator + reg;
        return ExecuteInstructionSequence(s, 2, value, nullptr, 1, &insn);
    }
    const uint32_t insn = kMcrR0 | TransferFields(cp, reg, selA, selB);
    return ExecuteInstructionSequence(s, 1, &v, nullptr, 1, &insn);
}

DriverStatus SetVectorCatch(VireoState* s, uint32_t bits) {
    uint32_t dcsr = 0;
    if (DriverStatus e = s->link->ReadDcsr(&dcsr); Failed(e)) return e;
    dcsr = (dcsr & ~kDcsrVectorTraps) | (bits & 0xDF) << 16;
    return s->link->WriteDcsr(dcsr, false, false);
}

// ---- memory ----

namespace {

uint32_t ReadCommand(unsigned size) {
    return size == 4 ? kCmdReadWords : size == 2 ? kCmdReadHalfwords : kCmdReadBytes;
}
uint32_t WriteCommand(unsigned size) { return ReadCommand(size) + 1; }

// The final status word of an access: an acknowledgement, or a data abort.
DriverStatus ReceiveFinalStatus(VireoState* s) {
    uint32_t word = 0;
    if (DriverStatus e = ReceiveWord(s, &word); Failed(e)) return e;
    if (IsAck(word)) return DriverStatus::kOk;
    const cp15FunctionTable* table = CacheTable(s);
    const DriverStatus patched = table && table->PatchUpCacheAfterDataAbort
                                     ? table->PatchUpCacheAfterDataAbort(s->common.cp15Context)
                                     : DriverStatus::kOk;
    return Keep(s, Failed(patched) ? patched : DriverStatus::kDataAbort);
}

// The elements of the data words as the handler packs them: from the top of each word, a last
// partial word right-aligned.
void Unpack(const uint32_t* words, void* buffer, uint32_t count, unsigned size) {
    const uint32_t perWord = 4 / size;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = i / perWord, slot = i % perWord;
        const uint32_t inWord = std::min(perWord, count - w * perWord);
        const uint32_t shift = 8 * size * (inWord - 1 - slot);
        const uint32_t v = words[w] >> shift;
        if (size == 1) static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(v);
        if (size == 2) static_cast<uint16_t*>(buffer)[i] = static_cast<uint16_t>(v);
        if (size == 4) static_cast<uint32_t*>(buffer)[i] = v;
    }
}

// Data words for a write: elements from the bottom of each word.
void Pack(const void* data, uint32_t count, unsigned size, uint32_t* words) {
    const uint32_t perWord = 4 / size;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        if (size == 1) v = static_cast<const uint8_t*>(data)[i];
        if (size == 2) v = static_cast<const uint16_t*>(data)[i];
        if (size == 4) v = static_cast<const uint32_t*>(data)[i];
        if (i % perWord == 0) words[i / perWord] = 0;
        words[i / perWord] |= v << (8 * size * (i % perWord));
    }
}

constexpr uint32_t kMaxMessageDataBytes = 0x8000;

uint32_t MaxElements(unsigned size, bool write) {
    if (size == 4) return write ? kMaxWriteWords : kMaxReadWords;
    return size == 2 ? kMaxHalfwords : kMaxBytes;
}

}  // namespace

DriverStatus ReadMemory(VireoState* s, uint32_t address, void* buffer, uint32_t count, unsigned size) {
    if (count == 0 || count > MaxElements(size, false)) return Keep(s, DriverStatus::kUnsupported);
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    const uint32_t command = ReadCommand(size);
    std::array<uint32_t, 3> message{};
    uint32_t n = 0;
    if (count > 1) {
        message = {CommandWord(command, 8), address, count * size};
        n = 3;
    } else if (s->continuationValid && address == s->nextAddress) {
        message[0] = CommandWord(command, 0);
        n = 1;
    } else {
        message = {CommandWord(command, 4), address, 0};
        n = 2;
    }
    s->continuationValid = false;
    if (DriverStatus e = SendWords(s, message.data(), n, nullptr); Failed(e)) return e;
    if (DriverStatus e = ReceiveAck(s); Failed(e)) return e;
    s->continuationValid = true;
    s->nextAddress = address + count * size;
    const uint32_t words = (count * size + 3) / 4;
    std::vector<uint32_t> data(words);
    if (DriverStatus e = ReceiveWords(s, data.data(), words, nullptr); Failed(e)) return e;
    if (DriverStatus e = ReceiveFinalStatus(s); Failed(e)) return e;
    Unpack(data.data(), buffer, count, size);
    return DriverStatus::kOk;
}

DriverStatus WriteMemory(VireoState* s, uint32_t address, const void* data, uint32_t count, unsigned size) {
    if (count == 0 || count > MaxElements(size, true)) return Keep(s, DriverStatus::kUnsupported);
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    s->continuationValid = false;
    // The parameter byte count of a message is 16 bits wide: a write of more data goes as several
    // messages.
    const uint32_t perMessage = kMaxMessageDataBytes / size;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, perMessage);
        std::vector<uint32_t> message(2 + (n * size + 3) / 4);
        message[0] = CommandWord(WriteCommand(size), n * size + 4);
        message[1] = address + done * size;
        Pack(static_cast<const uint8_t*>(data) + done * size, n, size, message.data() + 2);
        if (DriverStatus e = SendWords(s, message.data(), static_cast<uint32_t>(message.size()), nullptr); Failed(e))
            return e;
        if (DriverStatus e = ReceiveFinalStatus(s); Failed(e)) return e;
        done += n;
    }
    return DriverStatus::kOk;
}

}  // namespace vireo
