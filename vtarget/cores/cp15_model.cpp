/*
 * Models the registers, unified cache and debug scan chain of a core's system control coprocessor.
 * MRC, MCR and both chain layouts end in ReadRegister and WriteRegister, so the core and the
 * debugger see one set of values, and a control write takes effect on the next bus access through
 * CacheOn. On the chain, Capture loads what the debugger will shift out and Update takes what it
 * shifted in. The interpreted layout also needs Clock after an Update, as its transfers advance by
 * cycles; the indexed one acts within Update.
 */
#include "vtarget/cores/cp15_model.h"

#include <array>

namespace vcores {

namespace {

using F = vtarget::CoprocFields;

// A coprocessor-15 register transfer (condition always), MRC or MCR.
bool IsCp15Transfer(uint32_t w) { return (w & 0xFF000F10u) == 0xEE000F10u; }
bool IsRead(uint32_t w) { return (w & 0x00100000u) != 0; }

// Mirrors the low n bits and drops the rest: with n = 32, bit 0 goes to bit 31 and bit 31 to bit
// 0.
uint32_t Reverse(uint64_t bits, unsigned n) {
    uint64_t out = 0;
    for (unsigned i = 0; i < n; ++i)
        if (bits & (uint64_t{1} << i)) out |= uint64_t{1} << (n - 1 - i);
    return static_cast<uint32_t>(out);
}

}  // namespace

Cp15Model::Cp15Model(Cp15ChainLayout layout, uint32_t idRegister, vtarget::MemoryMap& memory)
    : layout_(layout),
      memory_(memory),
      chain_(layout == Cp15ChainLayout::Indexed ? kIndexBits : kInterpretedBits, "coprocessor 15"),
      id_(idRegister) {}

bool Cp15Model::ParseLayout(const std::string& text, Cp15ChainLayout* out) {
    if (text == "interpreted") {
        *out = Cp15ChainLayout::Interpreted;
    } else if (text == "indexed") {
        *out = Cp15ChainLayout::Indexed;
    } else if (text == "tarn513") {
        *out = Cp15ChainLayout::Tarn513;
    } else if (text == "tarn517") {
        *out = Cp15ChainLayout::Tarn517;
    } else if (text == "coded39") {
        *out = Cp15ChainLayout::Coded39;
    } else if (text == "transfer48") {
        *out = Cp15ChainLayout::Transfer48;
    } else if (text == "vantora1") {
        *out = Cp15ChainLayout::VantorA1;
    } else if (text == "tarn526") {
        *out = Cp15ChainLayout::Tarn526;
    } else {
        return false;
    }
    return true;
}

// The ID and the invalidation count survive; cached lines are dropped without counting as an
// invalidation.
void Cp15Model::Reset() {
    control_ = tableBase_ = domains_ = faultStatus_ = faultAddress_ = 0;
    processId_[0] = processId_[1] = 0;
    lines_.clear();
    phase_ = Phase::None;
    dataStarted_ = false;
    word_ = 0;
    flag_ = false;
    cycles_ = 0;
    captured_ = 0;
    latchedIndex_ = 0;
}

// ---- registers -----------------------------------------------------------------------------

bool Cp15Model::ReadRegister(unsigned crn, unsigned opc2, uint32_t* value) const {
    // A refused read leaves *value untouched. CRn 7 and 8 take writes but cannot be read, and
    // opcode 2 matters only for CRn 13, where 0 and 2 both pick the first word.
    switch (crn) {
        case 0:
            *value = id_;
            return true;
        case 1:
            *value = control_;
            return true;
        case 2:
            *value = tableBase_;
            return true;
        case 3:
            *value = domains_;
            return true;
        case 5:
            *value = faultStatus_;
            return true;
        case 6:
            *value = faultAddress_;
            return true;
        case 13:
            *value = processId_[opc2 & 1];
            return true;
        default:
            return false;
    }
}

bool Cp15Model::WriteRegister(unsigned crn, unsigned opc2, uint32_t value) {
    switch (crn) {
        case 1:
            control_ = value;
            return true;
        case 2:
            tableBase_ = value;
            return true;
        case 3:
            domains_ = value;
            return true;
        case 5:
            faultStatus_ = value;
            return true;
        case 6:
            faultAddress_ = value;
            return true;
        case 7:
            Invalidate();
            return true;
        case 8:
            return true;
        case 13:
            processId_[opc2 & 1] = value;
            return true;
        default:
            return false;
    }
}

bool Cp15Model::Mrc(vtarget::TarnCore&, uint32_t instr, uint32_t& value) {
    return F::Opc1(instr) == 0 && ReadRegister(F::CRn(instr), F::Opc2(instr), &value);
}

bool Cp15Model::Mcr(vtarget::TarnCore&, uint32_t instr, uint32_t value) {
    return F::Opc1(instr) == 0 && F::CRn(instr) != 0 && WriteRegister(F::CRn(instr), F::Opc2(instr), value);
}

// ---- the cache -----------------------------------------------------------------------------

void Cp15Model::Invalidate() {
    lines_.clear();
    ++invalidations_;
}

// A failure partway leaves the earlier words filled in, so the caller must discard the buffer.
bool Cp15Model::FillLine(uint32_t line, uint32_t* words) {
    for (uint32_t i = 0; i < kLineBytes / 4; ++i)
        if (!memory_.Read(line + 4 * i, 4, words[i])) return false;
    return true;
}

bool Cp15Model::Read(uint32_t address, unsigned size, uint32_t& value) {
    if (!CacheOn()) return memory_.Read(address, size, value);
    const uint32_t line = address & ~(kLineBytes - 1);
    auto it = lines_.find(line);
    if (it == lines_.end()) {
        std::array<uint32_t, kLineBytes / 4> words{};
        // A line that cannot be filled (an aborting region) is not cached.
        if (!FillLine(line, words.data())) return memory_.Read(address, size, value);
        it = lines_.emplace(line, words).first;
    }
    const uint32_t word = it->second[(address & (kLineBytes - 1)) / 4];
    // Cached words are kept as numbers, so big-endian lanes are flipped before shifting: the byte
    // at offset 0 becomes lane 3, the top 8 bits, and the halfword at offset 0 becomes lane 2, the
    // top 16.
    uint32_t lane = address & 3;
    if (memory_.BigEndian()) lane ^= size == 2 ? 2 : size == 1 ? 3 : 0;
    value = size == 4 ? word : size == 2 ? (word >> (8 * (lane & 2))) & 0xFFFF : (word >> (8 * lane)) & 0xFF;
    return true;
}

bool Cp15Model::Write(uint32_t address, unsigned size, uint32_t value) {
    if (!memory_.Write(address, size, value)) return false;
    if (!CacheOn()) return true;
    auto it = lines_.find(address & ~(kLineBytes - 1));
    // Reading the whole word back lets the memory map place a byte or halfword in its own byte
    // order. A miss caches nothing.
    if (it != lines_.end()) memory_.Read(address & ~3u, 4, it->second[(address & (kLineBytes - 1)) / 4]);
    return true;
}

// ---- scan chain 15 -------------------------------------------------------------------------

bool Cp15Model::IndexToRegister(uint32_t index, unsigned* crn, unsigned* opc2) const {
    static constexpr struct {
        unsigned crn, opc2;
    } kIndex[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}, {13, 0}, {13, 1}, {7, 0}, {8, 0}, {8, 1}};
    // The index is the table position, so the order of entries is the chain's numbering; 11 to 15
    // name nothing.
    if (index >= std::size(kIndex)) return false;
    *crn = kIndex[index].crn;
    *opc2 = kIndex[index].opc2;
    return true;
}

void Cp15Model::Capture() {
    if (layout_ == Cp15ChainLayout::Indexed) {
        unsigned crn = 0, opc2 = 0;
        uint32_t v = 0;
        // v stays 0 for an index that names no register or one that cannot be read, such as 8 (CRn
        // 7).
        if (IndexToRegister(latchedIndex_, &crn, &opc2)) ReadRegister(crn, opc2, &v);
        chain_.Write(uint64_t{v} | (uint64_t{latchedIndex_} << 32), 0, kIndexBits);
        return;
    }
    // Word bit i sits at chain bit 32 - i; the flag (word bit 32) at chain bit 0.
    chain_.Write(uint64_t{Reverse(captured_, 32)} << 1, 0, kInterpretedBits);
}

void Cp15Model::Update() {
    if (layout_ == Cp15ChainLayout::Indexed)
        UpdateIndexed();
    else
        UpdateInterpreted();
}

void Cp15Model::UpdateIndexed() {
    const uint64_t bits = chain_.Read(0, kIndexBits);
    const uint32_t index = static_cast<uint32_t>(bits >> 32) & 0xF;
    unsigned crn = 0, opc2 = 0;
    // A write leaves latchedIndex_ alone, so later captures still show the register selected
    // before it. Index 0, the ID, and 11 to 15 are ignored.
    if ((bits >> 36) & 1) {
        if (IndexToRegister(index, &crn, &opc2) && crn != 0) WriteRegister(crn, opc2, static_cast<uint32_t>(bits));
        return;
    }
    latchedIndex_ = index;
}

void Cp15Model::UpdateInterpreted() {
    const uint64_t bits = chain_.Read(0, kInterpretedBits);
    // A write whose data word had one cycle only has lost its data.
    if (phase_ == Phase::Data && dataStarted_) phase_ = Phase::None;
    flag_ = (bits & 1) != 0;
    word_ = Reverse(bits >> 1, 32);
    cycles_ = 0;
    // Between transfers the data bus shows the word last scanned.
    captured_ = word_;
}

void Cp15Model::Clock() {
    if (layout_ != Cp15ChainLayout::Interpreted) return;
    ++cycles_;
    // For an MCR, one clock on the instruction and one on each of the next two words reach
    // Phase::Data; the fourth word's first clock sets dataStarted_ and its second writes the
    // register here.
    if (phase_ == Phase::Data && dataStarted_ && cycles_ == 2) {
        phase_ = Phase::None;
        if (!flag_ && F::Opc1(transfer_) == 0 && F::CRn(transfer_) != 0)
            WriteRegister(F::CRn(transfer_), F::Opc2(transfer_), word_);
        return;
    }
    if (cycles_ == 1) TransferCycle();
}

// The first cycle of a word: a transfer starts when it is fetched, and one under way moves on.
void Cp15Model::TransferCycle() {
    // A transfer fetched while another is under way is not started, since only Phase::None looks
    // at the word.
    switch (phase_) {
        case Phase::None:
            if (flag_ && IsCp15Transfer(word_)) {
                transfer_ = word_;
                // A completed write leaves this set. Still set, the next write would fire on the
                // second cycle of the word that enters Phase::Data, one word early.
                dataStarted_ = false;
                phase_ = Phase::Decode;
            }
            return;
        case Phase::Decode:
            phase_ = Phase::Execute;
            return;
        case Phase::Execute:
            phase_ = flag_ ? Phase::None : Phase::Data;  // a fetch here passes over the transfer
            return;
        case Phase::Data:
            if (IsRead(transfer_)) {
                // The register reaches the data bus now: only the next capture holds it.
                phase_ = Phase::None;
                // A nonzero opcode 1 or a register that cannot be read shows as 0 instead of the
                // scanned word.
                captured_ = 0;
                if (F::Opc1(transfer_) == 0) ReadRegister(F::CRn(transfer_), F::Opc2(transfer_), &captured_);
            } else if (flag_) {
                phase_ = Phase::None;  // no data cycle: nothing is written
            } else {
                dataStarted_ = true;
            }
            return;
    }
}

}  // namespace vcores
