// Shared test fixture: a core on a 1 MiB RAM map, hooks that record what the core reports, and
// helpers to run one instruction or a whole program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"
#include "vtarget/cpu/tests/tasm.h"

namespace vtarget::test {

inline constexpr uint32_t kCode = 0x1000;
inline constexpr uint32_t kData = 0x2000;

struct Access {
    uint32_t address, value;
    unsigned size;
    bool write;
    bool operator==(const Access&) const = default;
};

// Records everything; stops at breakpoint instructions when `stopAtBkpt` is set.
struct RecordingHooks : TarnDebugHooks {
    bool stopAtBkpt = true;
    std::optional<uint32_t> fetchStop;  // stop before fetching this address
    std::optional<uint32_t> watchAddr;  // stop after an access to this address
    std::vector<Access> accesses;
    std::vector<TarnException> exceptions;
    std::vector<uint32_t> bkptComments;

    bool BeforeFetch(TarnCore&, uint32_t address, bool) override { return fetchStop && *fetchStop == address; }
    bool OnDataAccess(TarnCore&, uint32_t address, uint32_t value, unsigned size, bool write) override {
        accesses.push_back({address, value, size, write});
        return watchAddr && *watchAddr == address;
    }
    bool OnBreakpointInstruction(TarnCore&, uint32_t, uint32_t comment) override {
        bkptComments.push_back(comment);
        return stopAtBkpt;
    }
    void OnException(TarnCore&, TarnException e) override { exceptions.push_back(e); }
};

class TarnCpuTest : public ::testing::Test {
protected:
    explicit TarnCpuTest(TarnArch arch = TarnArch::Extended, bool bigEndian = false)
        : mem(MemoryMap::CreateDefault(1u << 20, bigEndian)), core(*mem, arch) {
        core.SetCpsr(0xD3);  // Supervisor, interrupts off, Tarn state
    }

    // Flags as a nibble NZCV.
    uint32_t Nzcv() const { return core.Cpsr() >> 28; }
    void SetNzcv(uint32_t f) { core.SetCpsr((core.Cpsr() & 0x0FFFFFFF) | (f << 28)); }

    TarnRunResult RunTarn(uint32_t op, uint32_t at = kCode) {
        mem->LoadWords(at, &op, 1);
        core.SetWren(false);
        core.SetPc(at);
        return core.Step();
    }
    TarnRunResult RunWren(uint16_t op, uint32_t at = kCode) {
        mem->LoadHalfwords(at, &op, 1);
        core.SetWren(true);
        core.SetPc(at);
        return core.Step();
    }
    // Loads a Tarn or Wren program and runs it from its base until a stop (breakpoint instruction).
    TarnRunResult RunProgram(tasm::Program& p, bool wren, uint64_t budget = 10'000'000) {
        Load(p);
        core.SetDebugHooks(&hooks);
        core.SetWren(wren);
        core.SetPc(p.Base());
        return core.Run(budget);
    }
    void Load(tasm::Program& p) {
        for (const auto& it : p.Items()) {
            if (it.size == 4) {
                mem->LoadWords(it.address, &it.value, 1);
            } else {
                uint16_t h = static_cast<uint16_t>(it.value);
                mem->LoadHalfwords(it.address, &h, 1);
            }
        }
    }
    uint32_t Word(uint32_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(mem->Read32(addr, v));
        return v;
    }
    void PutWord(uint32_t addr, uint32_t v) { mem->LoadWords(addr, &v, 1); }

    std::unique_ptr<MemoryMap> mem;
    TarnCore core;
    RecordingHooks hooks;
};

}  // namespace vtarget::test
