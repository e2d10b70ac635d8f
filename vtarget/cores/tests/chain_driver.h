// Test helpers: raw JTAG scans on a board's chain (every other TAP in BYPASS), and the debug
// drivers' scan sequences for a Tarn3 or Tarn5 core, with every length, instruction value and
// clock count taken from the core's profile.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vtarget/board.h"
#include "vtarget/cores/registration.h"
#include "vtarget/cores/tarn_core.h"

namespace vcores::testing {

// Where the core tests place the programs their cores run.
inline constexpr uint32_t kLoop = 0x8000;

// A program at kLoop that sends 5, 6, 7, ... to the debugger over the comms channel, each once the
// last was read, waiting at kLoop + 4 as the semihosting handler's send loop does (r1 the status,
// r2 the next word). Target code of every family reaches the channel this way.
inline constexpr uint32_t kSendWhenRead[] = {
    0xE3A02005,  // 8000 MOV r2, #5
    0xEE101E10,  // 8004 MRC p14, 0, r1, c0, c0    comms control
    0xE3110001,  // 8008 TST r1, #1                 our last word still unread?
    0x1AFFFFFC,  // 800C BNE 8004
    0xEE012E10,  // 8010 MCR p14, 0, r2, c1, c0    send r2
    0xE2822001,  // 8014 ADD r2, r2, #1
    0xEAFFFFF9,  // 8018 B 8004
};

using Bits = std::vector<bool>;

inline Bits ToBits(uint64_t v, uint32_t n) {
    Bits b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = i < 64 && ((v >> i) & 1);
    return b;
}
inline uint64_t FromBits(const Bits& b, uint32_t first, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n && first + i < b.size(); ++i)
        if (b[first + i]) v |= uint64_t{1} << i;
    return v;
}

// The board text with every core that names no pace of its own on a fixed budget of 20000
// instructions per driver call, so that runs between driver calls are repeatable.
inline std::string Deterministic(std::string text) {
    for (size_t at = text.find("device kind=tarn"); at != std::string::npos;
         at = text.find("device kind=tarn", at + 1)) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.find("profile=") == std::string::npos) continue;  // not a core
        if (line.find("budget=") != std::string::npos || line.find("clock=") != std::string::npos ||
            line.find("per_tck=") != std::string::npos)
            continue;
        text.insert(end == std::string::npos ? text.size() : end, " budget=20000");
    }
    return text;
}

// Loads a board whose cores run deterministically (see Deterministic), unless asked otherwise.
inline std::unique_ptr<vtarget::Board> LoadBoard(const std::string& text) {
    std::string error;
    auto board = vtarget::ParseBoard(Deterministic(text), "test board", vcores::CoreBoardKit().kinds, &error);
    EXPECT_TRUE(board) << error;
    return board;
}

// Raw scans. The controllers rest in Select-DR-Scan between scans, as the server leaves them.
class Jtag {
public:
    explicit Jtag(vtarget::Chain& chain) : chain_(chain) {
        for (int i = 0; i < 5; ++i) chain_.Clock(true, false);
        chain_.Clock(false, false);  // Run-Test/Idle
        chain_.Clock(true, false);   // Select-DR-Scan
    }
    size_t Taps() const { return chain_.TapCount(); }

    // Loads `values[i]` into TAP index i (0 nearest TDO), then `rti` Run-Test/Idle clocks.
    void IrScanAll(const std::vector<uint64_t>& values, unsigned rti) {
        Bits in;
        for (size_t i = 0; i < Taps(); ++i) {
            const Bits b = ToBits(values[i], chain_.TapAt(i).Config().irLength);
            in.insert(in.end(), b.begin(), b.end());
        }
        chain_.Clock(true, false);   // Select-IR-Scan
        chain_.Clock(false, false);  // Capture-IR
        chain_.Clock(false, false);  // Shift-IR
        for (size_t i = 0; i < in.size(); ++i) chain_.Clock(i + 1 == in.size(), in[i]);
        chain_.Clock(true, false);  // Update-IR
        Finish(rti);
    }
    void IrScan(size_t tap, uint64_t value, unsigned rti = 0) {
        std::vector<uint64_t> v(Taps());
        for (size_t i = 0; i < Taps(); ++i)
            v[i] = i == tap ? value : (uint64_t{1} << chain_.TapAt(i).Config().irLength) - 1;
        IrScanAll(v, rti);
    }
    // A DR scan of `length` bits of TAP `tap`; bits outside `window` (when given) shift back
    // their captured value, as the interface unit's write window does. Returns the capture.
    Bits DrScan(size_t tap, const Bits& value, unsigned rti = 0, const Bits* window = nullptr) {
        const size_t length = value.size();
        const size_t total = length + (Taps() - 1);
        chain_.Clock(false, false);  // Capture-DR
        chain_.Clock(false, false);  // Shift-DR
        Bits out(length);
        // TDO before clock j is path bit j; the bit shifted in at clock j ends at path bit j.
        for (size_t j = 0; j < total; ++j) {
            const bool tdo = chain_.Tdo();
            bool tdi = false;
            if (j >= tap && j < tap + length) {
                const size_t k = j - tap;
                out[k] = tdo;
                tdi = (!window || (*window)[k]) ? value[k] : tdo;
            }
            chain_.Clock(j + 1 == total, tdi);
        }
        chain_.Clock(true, false);  // Update-DR
        Finish(rti);
        return out;
    }

private:
    void Finish(unsigned rti) {
        if (rti == 0) {
            chain_.Clock(true, false);  // Select-DR-Scan
            return;
        }
        chain_.Clock(false, false);  // Run-Test/Idle
        for (unsigned i = 1; i < rti; ++i) chain_.Clock(false, false);
        chain_.Clock(true, false);  // the last Run-Test/Idle clock, to Select-DR-Scan
    }

    vtarget::Chain& chain_;
};

// The debug drivers' sequences for one core, all numbers from its profile.
class CoreDriver {
public:
    CoreDriver(Jtag& jtag, size_t tap, TarnCoreDevice& core)
        : jtag_(jtag), tap_(tap), core_(core), p_(core.Profile()), l_(core.Layout()) {}

    TarnCoreDevice& Core() { return core_; }
    const coreprofiles::CoreProfile& Profile() const { return p_; }
    const CoreLayout& Layout() const { return l_; }
    int32_t Word(uint32_t v) const { return static_cast<int32_t>(v); }

    void SelectChain(uint32_t chain) {
        jtag_.IrScan(tap_, l_.scanN);
        jtag_.DrScan(tap_, ToBits(chain, p_.scanChains->selectRegisterLength));
        jtag_.IrScan(tap_, l_.intest);
        selected_ = chain;
    }
    void Select(uint32_t chain) {
        if (selected_ != chain) SelectChain(chain);
    }

    // Debugcell registers through the Debugcell chain.
    Bits CellScan(uint32_t reg, uint32_t data, bool write, unsigned rti = 0, const Bits* window = nullptr) {
        Select(l_.cellChain);
        Bits v(l_.cellBits);
        for (size_t b = 0; b < l_.cellData.bits.size(); ++b) v[l_.cellData.bits[b]] = (data >> b) & 1;
        for (size_t b = 0; b < l_.cellAddressLow.bits.size(); ++b) v[l_.cellAddressLow.bits[b]] = (reg >> b) & 1;
        const size_t low = l_.cellAddressLow.bits.size();
        for (size_t b = 0; b < l_.cellAddressHigh.bits.size(); ++b)
            v[l_.cellAddressHigh.bits[b]] = (reg >> (low + b)) & 1;
        v[l_.cellWriteBit] = write;
        return jtag_.DrScan(tap_, v, rti, window);
    }
    void WriteCell(uint32_t reg, uint32_t value) { CellScan(reg, value, true); }
    uint32_t ReadCell(uint32_t reg, bool* valid = nullptr) {
        CellScan(reg, 0, false);
        const Bits b = CellScan(reg, 0, false);
        if (valid) *valid = b[l_.cellAddressLow.bits[0]];
        return static_cast<uint32_t>(FromBits(b, 0, 32));
    }
    // One comms-channel word for the debugger, as the comms read macro takes it: the data
    // register is captured once, after a scan that addressed it.
    uint32_t ReadCommsData(bool* valid) {
        CellScan(4, 0, false);
        CellScan(5, 0, false);
        const Bits b = CellScan(4, 0, false);
        *valid = b[l_.cellAddressLow.bits[0]];
        return static_cast<uint32_t>(FromBits(b, 0, 32));
    }
    bool InDebugState() {
        const uint32_t s = ReadCell(1);
        return (s & p_.coreMap->chainMasks[1][0]) == p_.coreMap->chainMasks[2][0];
    }

    // Data-bus scans. An instruction scan writes the instruction window (instruction field and
    // breakpoint flag); a data scan writes the data field only.
    Bits BusScan(uint32_t word, bool instruction, bool flag, unsigned clocks) {
        Select(l_.busChain);
        Bits v(l_.busBits), window(l_.busBits);
        const FieldBits& f = instruction ? l_.busInstruction : l_.busData;
        for (size_t b = 0; b < f.bits.size(); ++b) {
            v[f.bits[b]] = (word >> b) & 1;
            window[f.bits[b]] = true;
        }
        if (instruction) {
            v[l_.busBreakpointBit] = flag;
            window[l_.busBreakpointBit] = true;
        }
        const Bits out = jtag_.DrScan(tap_, v, clocks, &window);
        lastBreakpointSignal_ = out[l_.busBreakpointBit];
        return out;
    }
    uint32_t DataField(const Bits& b) const {
        uint32_t v = 0;
        for (size_t i = 0; i < l_.busData.bits.size(); ++i)
            if (b[l_.busData.bits[i]]) v |= 1u << i;
        return v;
    }
    void Instr(uint32_t op, unsigned clocks, bool flag = false) { BusScan(op, true, flag, clocks); }
    void Nop(unsigned clocks, bool flag = false) { Instr(p_.desc.nop, clocks, flag); }
    void Data(uint32_t word, unsigned clocks) { BusScan(word, false, false, clocks); }
    uint32_t CaptureWithNop(unsigned clocks, uint32_t nop = 0) {
        return DataField(BusScan(nop ? nop : p_.desc.nop, true, false, clocks));
    }
    bool ReadBreakpointSignal() {
        Select(l_.busChain);
        Bits none(l_.busBits), window(l_.busBits);
        return jtag_.DrScan(tap_, none, 0, &window)[l_.busBreakpointBit];
    }

    // Register read and write as the generic operations do them.
    std::vector<uint32_t> ReadRegs(uint32_t mask) {
        const auto& a = *p_.nodeArrayA;
        Instr(0xE8800000 | mask, 1);  // block store of the mask's registers to [r0]
        Nop(a.word0 - 1);
        std::vector<uint32_t> out;
        const int n = std::popcount(mask);
        for (int i = 0; i < n; ++i) out.push_back(CaptureWithNop(i + 1 == n ? a.word1 : 1));
        return out;
    }
    void WriteRegs(uint32_t mask, const std::vector<uint32_t>& values) {
        const auto& b = *p_.nodeArrayB;
        Instr(0xE8900000 | mask, 1);  // block load of the mask's registers from [r0]
        Nop(b.word0 - 1);
        for (size_t i = 0; i < values.size(); ++i) Data(values[i], i + 1 == values.size() ? b.word1 + 1 : 1);
        if (mask & 0x8000) Nop(p_.desc.clocksAfterInstruction - 1);
    }
    void Execute(uint32_t op) {
        Instr(op, 1);
        Nop(p_.desc.clocksAfterInstruction + 1);
    }
    uint32_t ReadCpsr() {
        Execute(0xE10F1000);  // r1 := CPSR
        return ReadRegs(0x2)[0];
    }
    void WriteCpsr(uint32_t v) {
        WriteRegs(0x2, {v});
        Execute(0xE129F001);  // CPSR (flags and control) := r1
    }

    // A system-speed instruction and the wait for debug state after it.
    void SystemSpeed(uint32_t op) {
        const uint32_t variant = p_.extension && p_.extension->secondWord ? (*p_.extension->secondWord & 0xFF) : 0;
        if (variant == 0) {
            Nop(1);
            Nop(1, true);
            Instr(op, 1);
        } else {
            Instr(op, 1);
            Nop(1, true);
        }
        Restart();
    }
    // The core's TAP command list 6: RESTART with a Run-Test/Idle clock.
    void Restart() {
        jtag_.IrScan(tap_, l_.restart, 1);
        jtag_.IrScan(tap_, l_.intest);
        selected_ = 0;
    }

    // The family's debug entry: gives the corrected entry PC and the entry r0.
    uint32_t ProcessEntry(bool requested, uint32_t* r0 = nullptr, bool* watchpointHit = nullptr) {
        const auto& d = p_.desc;
        Select(l_.cellChain);
        const bool wren = (ReadCell(1) & l_.wrenStatusBit) != 0;
        if (requested) WriteCell(0, 0);  // request release
        if (requested && l_.family == '7' && !wren) {
            Select(l_.busChain);
            Nop(1);
        }
        const bool hit = requested ? false : ReadBreakpointSignal();
        if (watchpointHit) *watchpointHit = hit;
        uint32_t pc, first;
        if (!wren) {
            const auto v = ReadRegs(0x8001);
            first = v[0];
            pc = v[1] + 24;
        } else {
            WrenEntryRead(&first, &pc);
            pc += d.wrenEntryPcCorrection;
        }
        if (r0) *r0 = first;
        // As the family drivers correct it: a watchpoint's own correction only for a stop at the vectors.
        if (requested) return pc + d.requestedStopPcCorrection;
        return pc + (hit && pc + d.stopPcCorrectionB < 36 ? d.stopPcCorrectionB : d.stopPcCorrectionA);
    }
    // Reads r0 and the PC of a core stopped in Wren state and leaves it in Tarn state.
    void WrenEntryRead(uint32_t* r0, uint32_t* pc) {
        const uint32_t store = 0x60006000, nop = 0x46C046C0, readPc = 0x46784678, toTarn = 0x47784778;
        Select(l_.busChain);
        Instr(store, 1);
        Instr(nop, 2);
        *r0 = CaptureWithNop(1, nop);
        if (l_.family == '7') {
            Instr(readPc, 1);
            Instr(store, 1);
            Instr(nop, 2);
            *pc = CaptureWithNop(1, nop);
            Instr(toTarn, 1);
            Instr(nop, 2);
        } else {
            Instr(nop, 2);
            Instr(readPc, 1);
            Instr(store, 1);
            Instr(nop, 2);
            *pc = CaptureWithNop(1, nop);
            Instr(nop, 2);
            Instr(toTarn, 1);
            Instr(nop, 4);
        }
    }

    // Restart of user code at `pc` in Tarn state (registers already written back).
    void RestartTarn(uint32_t pc, bool go = true, uint32_t control = 0) {
        const auto& d = p_.desc;
        WriteRegs(0x8000, {pc + d.restartPcCorrection});
        const uint32_t branch = 0xEA000000 | ((d.tarnRestartOffset - (d.restartPcCorrection >> 2)) & 0xFFFFFF);
        if (l_.family == '7') {
            Nop(1);
            Nop(1, true);
            Instr(branch, 1);
        } else {
            WriteCell(0, control);
            Select(l_.busChain);
            Nop(3);
            Instr(branch, 1);
            Nop(1, true);
        }
        Select(l_.cellChain);
        if (go) Restart();
    }
    // Restart of user code at `pc` in Wren state with r0 = `r0`.
    void RestartWren(uint32_t pc, uint32_t r0) {
        const auto& d = p_.desc;
        const uint32_t nop = 0x46C046C0;
        WriteRegs(0x8000, {(pc & ~1u) + d.restartPcCorrection});
        Select(l_.busChain);
        if (l_.family == '7') {
            EnterWren(r0);
            Instr(nop, 1, true);
            Instr((0xE000 | (d.wrenRestartOffset & 0x7FF)) * 0x10001u, 1);
        } else {
            WriteCell(0, 0);
            EnterWren(r0);
            const uint32_t off = (pc & 2) ? d.wrenRestartOffset : d.wrenRestartOffset - 1;
            Instr((0xE000 | (off & 0x7FF)) * 0x10001u, 1);
            Instr(nop, 1, true);
        }
        Select(l_.cellChain);
        Restart();
    }
    // Tarn state to Wren state with r0 reloaded (Tarn3 macro 7, Tarn5 EnterWrenState).
    void EnterWren(uint32_t r0) {
        const uint32_t nop = 0x46C046C0;
        Select(l_.busChain);
        Instr(0xE28F0001, 1);  // r0 := PC + 1
        Instr(0xE12FFF10, 1);  // branch and exchange to r0
        Nop(2);
        if (l_.family == '7') {
            Instr(nop, 2);
            Instr(0xA000A000, 1);  // r0 := PC-relative address
            Instr(0x68006800, 1);  // load r0 through r0
            Instr(nop, 2);
            Data(r0, 1);
            Instr(nop, 2);
        } else {
            Instr(0xC801C801, 1);  // load r0 from the data bus
            Instr(nop, 2);
            Data(r0, 1);
            Instr(nop, 2);
        }
    }

    bool LastBreakpointSignal() const { return lastBreakpointSignal_; }

private:
    Jtag& jtag_;
    size_t tap_;
    TarnCoreDevice& core_;
    const coreprofiles::CoreProfile& p_;
    const CoreLayout& l_;
    uint32_t selected_ = 0;
    bool lastBreakpointSignal_ = false;
};

}  // namespace vcores::testing
