// Real-time cores of every family at rest and at work: a shipped board whose cores sit on their
// reset branch costs one slice and then nothing, with or without caches, and lets the system's
// clock thread sleep; a parked core whose memory changes runs again; Tarn6 and Vireo cores run a
// program with nobody clocking the chain.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtarget/cores/registration.h"
#include "vtarget/cores/tarn6.h"
#include "vtarget/cores/tarn_core.h"
#include "vtarget/cores/vireo.h"
#include "vtarget/system.h"

namespace vcores {
namespace {

using Clock = std::chrono::steady_clock;

std::string ShippedBoardText(const char* file) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    if (src == nullptr) return {};
    std::ifstream in(std::string(src) + "/vtarget/cores/boards/" + file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr const char* kShippedBoards[] = {"tarn3_tarn5.board",     "tarn317_tarn318.board", "tarn513_tarn517.board",
                                          "tarn521_tarn519.board", "tarn526.board",         "tarn5_tarn6.board",
                                          "tarn5_trace.board",     "tarn6.board",           "tarn6_r0.board",
                                          "vireo.board",           "tarn5_marlin.board"};

// A shipped board, parsed (null, and a test failure, when it cannot be read or parsed).
std::unique_ptr<vtarget::Board> ShippedBoard(const char* file) {
    const std::string text = ShippedBoardText(file);
    EXPECT_FALSE(text.empty()) << "POLYPROBE_SOURCE_DIR names no source tree";
    std::string error;
    auto board = vtarget::ParseBoard(text, file, vcores::CoreBoardKit().kinds, &error);
    EXPECT_TRUE(board) << error;
    return board;
}

// The instruction-set core and memory behind a core device of any family (null for other devices).
struct CoreView {
    vtarget::TarnCore* cpu = nullptr;
    vtarget::MemoryMap* memory = nullptr;
};

CoreView ViewOf(vtarget::Device* d) {
    if (auto* c = dynamic_cast<TarnCoreDevice*>(d)) return {&c->Cpu(), &c->Memory()};
    if (auto* c = dynamic_cast<Tarn6Device*>(d)) return {&c->Cpu(), &c->Memory()};
    if (auto* c = dynamic_cast<VireoCoreDevice*>(d)) return {&c->Cpu(), &c->Memory()};
    return {};
}

std::vector<CoreView> Cores(vtarget::Board& board) {
    std::vector<CoreView> cores;
    for (size_t t = 0; t < board.chain.TapCount(); ++t)
        for (size_t i = 0; i < board.chain.TapAt(t).DeviceCount(); ++i)
            if (CoreView v = ViewOf(board.chain.TapAt(t).DeviceAt(i)); v.cpu != nullptr) cores.push_back(v);
    return cores;
}

// Every slice due up to `now`, as the clock thread gives them (all the devices' own and those under
// the system's lock); how many passes had time due.
int PassUntilNothingDue(vtarget::Chain& chain, Clock::time_point now) {
    int passes = 0;
    for (bool due = true; due && passes < 10000; ++passes) {
        const bool own = chain.TimePasses(now);
        const bool locked = chain.TimePassesUnderLock(now);
        due = own || locked;
    }
    return passes;
}

// A counting loop at 0x8000 storing each count at 0x9000; address 0 branches to it.
void LoadCountingLoop(vtarget::MemoryMap& memory) {
    const uint32_t boot = 0xEA001FFE;  // B 0x8000
    const uint32_t loop[] = {
        0xE3A03A09,  // MOV r3, #0x9000
        0xE2822001,  // ADD r2, r2, #1
        0xE5832000,  // STR r2, [r3]
        0xEAFFFFFC,  // B 0x8004
    };
    memory.LoadWords(0x8000, loop, 4);
    memory.LoadWords(0, &boot, 1);
}

TEST(IdleCores, EveryShippedBoardAtRestParksItsCoresAfterOneRunAndRunsThemWhenMemoryChanges) {
    for (const char* file : kShippedBoards) {
        SCOPED_TRACE(file);
        auto board = ShippedBoard(file);
        ASSERT_TRUE(board);
        ASSERT_TRUE(board->chain.KeepsTime()) << "every shipped core runs in real time";
        const std::vector<CoreView> cores = Cores(*board);
        ASSERT_FALSE(cores.empty());

        const auto start = Clock::now() + std::chrono::milliseconds(10);
        PassUntilNothingDue(board->chain, start);  // each core fetches its branch, through its caches
        std::vector<uint64_t> atRest;
        for (const CoreView& c : cores) {
            EXPECT_EQ(c.cpu->Pc(), 0u);
            atRest.push_back(c.cpu->InstructionCount());
        }
        EXPECT_EQ(PassUntilNothingDue(board->chain, start + std::chrono::milliseconds(5)), 1)
            << "a parked core has no time due";
        for (size_t i = 0; i < cores.size(); ++i)
            EXPECT_EQ(cores[i].cpu->InstructionCount(), atRest[i]) << "core " << i << " ran while parked";

        // Memory no longer holds the branch: every core runs again (a cached copy or not).
        for (const CoreView& c : cores) LoadCountingLoop(*c.memory);
        PassUntilNothingDue(board->chain, start + std::chrono::milliseconds(7));
        for (size_t i = 0; i < cores.size(); ++i)
            EXPECT_GT(cores[i].cpu->InstructionCount(), atRest[i]) << "core " << i << " stayed parked";
    }
}

// A driver batch leaves a running core's time to the clock thread: the batch itself runs none of
// the core's instructions, however long the core went unrun, so it is answered at once.
TEST(IdleCores, ADriverBatchRunsNoneOfARunningCoresInstructions) {
    for (const char* file : kShippedBoards) {
        SCOPED_TRACE(file);
        auto board = ShippedBoard(file);
        ASSERT_TRUE(board);
        const std::vector<CoreView> cores = Cores(*board);
        std::vector<uint64_t> before;
        for (const CoreView& c : cores) {
            LoadCountingLoop(*c.memory);
            before.push_back(c.cpu->InstructionCount());
        }
        for (int batch = 0; batch < 10; ++batch) board->chain.DriverCall();
        for (size_t i = 0; i < cores.size(); ++i)
            EXPECT_EQ(cores[i].cpu->InstructionCount(), before[i]) << "core " << i << " ran in a batch";
    }
}

// In a system, a shipped board whose cores sit on their reset branch lets the clock thread sleep
// (no wake-up at all while nothing happens); a memory write wakes it and every core runs again.
TEST(IdleCores, EveryShippedBoardAtRestLetsTheClockThreadSleepUntilMemoryChanges) {
    for (const char* file : kShippedBoards) {
        SCOPED_TRACE(file);
        const std::string text = ShippedBoardText(file);
        ASSERT_FALSE(text.empty()) << "POLYPROBE_SOURCE_DIR names no source tree";
        vtarget::System system(vcores::CoreBoardKit());
        std::string error;
        ASSERT_TRUE(system.LoadBoardText(text, file, &error)) << error;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!system.ClockAtRest() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(system.ClockAtRest()) << "the clock thread never came to rest";
        const uint64_t wakeUps = system.ClockWakeUps();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(system.ClockWakeUps(), wakeUps) << "the clock thread woke with every core parked";

        size_t cores = 0;
        system.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            for (const CoreView& c : Cores(b)) LoadCountingLoop(*c.memory);
            cores = Cores(b).size();
        });
        ASSERT_GT(cores, 0u);
        std::vector<uint32_t> counts(cores);
        auto allCounted = [&] {
            for (uint32_t n : counts)
                if (n < 1000) return false;
            return true;
        };
        while (!allCounted() && Clock::now() < deadline + std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            system.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
                const std::vector<CoreView> views = Cores(b);
                for (size_t i = 0; i < views.size(); ++i) views[i].memory->Read(0x9000, 4, counts[i]);
            });
        }
        for (size_t i = 0; i < cores; ++i) EXPECT_GE(counts[i], 1000u) << "core " << i << " stayed asleep";
        EXPECT_FALSE(system.ClockAtRest());
    }
}

// The system's clock thread runs a Tarn6 or a Vireo core in real time: its program counts with
// no driver batch at all.
TEST(IdleCores, Tarn6AndVireoCoresRunInRealTimeWithoutDriverCalls) {
    for (const char* file : {"tarn6.board", "vireo.board"}) {
        SCOPED_TRACE(file);
        vtarget::System system(vcores::CoreBoardKit());
        std::string error;
        ASSERT_TRUE(system.LoadBoardText(ShippedBoardText(file), file, &error)) << error;
        system.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            const CoreView core = ViewOf(b.chain.TapAt(0).DeviceAt(0));
            ASSERT_NE(core.cpu, nullptr);
            LoadCountingLoop(*core.memory);
        });
        uint32_t count = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (count < 1000 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            system.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
                ViewOf(b.chain.TapAt(0).DeviceAt(0)).memory->Read(0x9000, 4, count);
            });
        }
        EXPECT_GE(count, 1000u);
    }
}

}  // namespace
}  // namespace vcores
