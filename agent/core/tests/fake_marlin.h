// A Marlin connection table for the agent's tests that records what the agent asks of it: the
// calls in order, the breakpoint unit's registers (bank 7) as written, the PC (bank 0, register
// 2) as the test sets it, and failures on request. Writes to any bank but 7 fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/drivers/marlin_table.h"

namespace coretest {

struct FakeMarlin {
    std::vector<std::string> calls;
    uint32_t bank7[16] = {};
    uint32_t pc = 0;
    DriverStatus failFlush = DriverStatus::kOk, failRestart = DriverStatus::kOk;
    uint8_t cancelled = 0;

    static FakeMarlin& Of(void* ctx) { return *static_cast<FakeMarlin*>(ctx); }
    static DriverStatus Call(void* ctx, const char* name, DriverStatus status = DriverStatus::kOk) {
        Of(ctx).calls.emplace_back(name);
        return status;
    }

    MarlinConnection Table() {
        MarlinConnection t{};
        t.ctx = this;
        t.partialRestart = [](void* c) { return Call(c, "restart", Of(c).failRestart); };
        t.flushICache = [](void* c) { return Call(c, "icache"); };
        t.enterDebugState = [](void* c) { return Call(c, "debug"); };
        t.flushCache = [](void* c) { return Call(c, "flush", Of(c).failFlush); };
        t.resumeExecution = [](void* c, uint8_t) { return Call(c, "resume"); };
        t.postExecution = [](void* c) { return Call(c, "post"); };
        t.syncStartCancelled = [](void* c) { return Of(c).cancelled; };
        t.changeDownloadFlag = [](void* c, uint8_t on) { return Call(c, on ? "download on" : "download off"); };
        t.readRegsMasked = [](void* c, uint32_t bank, uint32_t mask, uint32_t* values) {
            for (uint32_t r = 0; r < 16; ++r)
                if (mask & (1u << r)) *values++ = bank == 0 && r == 2 ? Of(c).pc : bank == 7 ? Of(c).bank7[r] : 0;
            return DriverStatus::kOk;
        };
        t.writeRegsMasked = [](void* c, uint32_t bank, uint32_t mask, const uint32_t* values) {
            if (bank != 7) return AsDriverStatus(1);
            for (uint32_t r = 0; r < 16; ++r)
                if (mask & (1u << r)) Of(c).bank7[r] = *values++;
            return DriverStatus::kOk;
        };
        return t;  // no record: the Tarn driver's stop check stays out of it
    }
};

}  // namespace coretest
