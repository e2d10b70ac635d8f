// Clients sharing one chain, end to end: the server process on the shipped two-core board (with a
// 40-bit register beside each core), reached over ONC RPC and the shared-memory channel by clients
// of their own. What one client does must neither corrupt nor hold up what another sees: the data
// register's bit order, a reset carried out by someone else's open, a failed request, the length of
// a run block, waits, and each client's share of the macro store and of the connection table.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/shm_client.h"
#include "platform/shm.h"
#include "protocol/tapop.h"
#include "server/engine/connections.h"
#include "server/engine/engine_state.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "tests/support/other_user.h"
#include "tests/support/tapop_rpc_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RpcClient;
namespace tap = pp::tapop;

// A 40-bit register behind an instruction the cores leave alone, with its contents as the board
// starts (and after a system reset).
constexpr uint32_t kProbeIR = 9;
constexpr uint64_t kProbeStart[2] = {0x123456789Aull, 0x0F1E2D3C4Bull};  // by TAP position
constexpr uint64_t kAll40 = (uint64_t{1} << 40) - 1;
constexpr uint32_t kTarn512Idcode = 0x25120F2Fu;

// The shipped board with a register device beside each core.
std::string WithProbeRegisters(const std::string& board) {
    auto probe = [](uint64_t start) {
        char text[96];
        std::snprintf(text, sizeof text, "device kind=register\nreg ir=%u length=40 name=probe value=0x%llx\n",
                      kProbeIR, static_cast<unsigned long long>(start));
        return std::string(text);
    };
    std::string text = board;
    const size_t second = text.find("tap name=Tarn512");
    if (second == std::string::npos) return "";
    text.insert(second, probe(kProbeStart[0]));
    if (text.back() != '\n') text += '\n';
    return text + probe(kProbeStart[1]);
}

uint64_t Reverse40(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 40; ++i)
        if ((v >> i) & 1) r |= uint64_t{1} << (39 - i);
    return r;
}

// How a connection scans: the generic operations with its TAP parked in Run-Test/Idle (procedures
// 15, 12, 14), or the Tarn-TAP operations with it parked in Select-DR-Scan (42, 6, 5).
enum class Path { kGeneric, kTarnTap };
const char* Name(Path p) { return p == Path::kGeneric ? "generic" : "Tarn-TAP"; }
uint8_t StartState(Path p) { return p == Path::kGeneric ? 0 : 1; }

struct Scan {
    TAPOp_Error err;
    uint64_t tdo;
};

// One client over RPC, with the calls the tests make.
class Client {
public:
    explicit Client(uint16_t port) : c_(port) {}
    bool ok() const { return c_.ok(); }
    RpcClient& rpc() { return c_; }

    // A connection claiming no scan chain, so that any number live side by side on one TAP.
    TAPOp_OpenConnectionOut Open(uint8_t tapPos, Path path, const char* debugger = "shared-chain") {
        TAPOp_OpenConnectionIn in{};
        in.TAPPos = tapPos;
        in.startState = StartState(path);
        in.IRLen = 4;
        in.intest = 0xC;
        in.SCSRlen = 4;
        in.scan_n = 2;
        tap::CopyText(in.debuggerName, sizeof in.debuggerName, debugger);
        tap::CopyText(in.driverName, sizeof in.driverName, tapPos == 0 ? "Tarn316" : "Tarn512");
        TAPOp_OpenConnectionOut out{};
        out.err = tap::FromCode(-1);
        EXPECT_EQ(c_.Call(tap::kProcOpenConnection, &in, &out), RPC_SUCCESS);
        return out;
    }
    uint8_t OpenOk(uint8_t tapPos, Path path) {
        const TAPOp_OpenConnectionOut out = Open(tapPos, path);
        EXPECT_EQ(out.err, tap::kOk);
        return out.connectId;
    }
    TAPOp_Error Close(uint8_t id) { return Bare(tap::kProcCloseConnection, id); }
    TAPOp_Error Ping(uint8_t id) { return Bare(tap::kProcPingServer, id); }

    TAPOp_Error SelectIR(uint8_t id, Path path, uint32_t ir, uint8_t deselect = 1) {
        TAPOp_Error err = tap::FromCode(-1);
        if (path == Path::kGeneric) {
            TAPOp_AccessIRIn in{};
            in.connectId = id;
            in.TDI = ir;
            in.deselect = deselect;
            EXPECT_EQ(c_.Call(tap::kProcAccessIR, &in, &err), RPC_SUCCESS);
        } else {
            TarnTAP_AccessIR_nClksIn in{};
            in.connectId = id;
            in.TDI = ir;
            in.deselect = deselect;
            EXPECT_EQ(c_.Call(tap::kProcTarnAccessIR_nClks, &in, &err), RPC_SUCCESS);
        }
        return err;
    }
    // A write of all 40 bits (procedure 12 or 6).
    TAPOp_Error Write(uint8_t id, Path path, uint64_t value, uint8_t rev, uint8_t deselect = 1) {
        TAPOp_Error err = tap::FromCode(-1);
        if (path == Path::kGeneric) {
            TAPOp_AccessDR_WIn in{};
            in.connectId = id;
            in.TDI_low = static_cast<uint32_t>(value);
            in.TDI_high = static_cast<uint8_t>(value >> 32);
            in.TDIrev = rev;
            in.len = 40;
            in.WRmask_low = 0xFFFFFFFFu;
            in.WRmask_high = 0xFF;
            in.deselect = deselect;
            EXPECT_EQ(c_.Call(tap::kProcAccessDR_W, &in, &err), RPC_SUCCESS);
        } else {
            TarnTAP_AccessDR_WIn in{};
            in.connectId = id;
            in.TDI = ScanData40{static_cast<uint32_t>(value), static_cast<uint8_t>(value >> 32)};
            in.TDIrev = rev;
            in.len = 40;
            in.WRmask = ScanData40{0xFFFFFFFFu, 0xFF};
            in.deselect = deselect;
            EXPECT_EQ(c_.Call(tap::kProcTarnAccessDR_W, &in, &err), RPC_SUCCESS);
        }
        return err;
    }
    // A read-and-write scan of 40 bits (procedure 14 or 5); a zero mask writes nothing.
    Scan ReadWrite(uint8_t id, Path path, uint64_t value, uint8_t rev, uint64_t mask, uint8_t rdOffset = 0,
                   uint8_t wrOffset = 0, uint8_t deselect = 1) {
        Scan s{tap::FromCode(-1), 0};
        if (path == Path::kGeneric) {
            TAPOp_AccessDR_RWIn in{};
            in.connectId = id;
            in.TDI_low = static_cast<uint32_t>(value);
            in.TDI_high = static_cast<uint8_t>(value >> 32);
            in.TDIrev = rev;
            in.len = 40;
            in.WRmask_low = static_cast<uint32_t>(mask);
            in.WRmask_high = static_cast<uint8_t>(mask >> 32);
            in.RDoffset = rdOffset;
            in.WRoffset = wrOffset;
            in.deselect = deselect;
            TAPOp_AccessDR_RWOut out{};
            EXPECT_EQ(c_.Call(tap::kProcAccessDR_RW, &in, &out), RPC_SUCCESS);
            s = {out.err, (uint64_t{out.TDO_high} << 32) | out.TDO_low};
        } else {
            TarnTAP_AccessDR_RWIn in{};
            in.connectId = id;
            in.TDI = ScanData40{static_cast<uint32_t>(value), static_cast<uint8_t>(value >> 32)};
            in.TDIrev = rev;
            in.len = 40;
            in.WRmask = ScanData40{static_cast<uint32_t>(mask), static_cast<uint8_t>(mask >> 32)};
            in.RDoffset = rdOffset;
            in.WRoffset = wrOffset;
            in.deselect = deselect;
            TarnTAP_AccessDR_RWOut out{};
            EXPECT_EQ(c_.Call(tap::kProcTarnAccessDR_RW, &in, &out), RPC_SUCCESS);
            s = {out.err, (uint64_t{out.TDO.high} << 32) | out.TDO.low};
        }
        return s;
    }
    // What the selected register holds: a scan that writes nothing.
    Scan Read(uint8_t id, Path path, uint8_t deselect = 1) { return ReadWrite(id, path, 0, 0, 0, 0, 0, deselect); }

    uint32_t Flags(uint8_t id) {
        TAPOp_ReadPrivateFlagsOut out{};
        EXPECT_EQ(c_.Call(tap::kProcReadPrivateFlags, &id, &out), RPC_SUCCESS);
        EXPECT_EQ(out.err, tap::kOk);
        return out.flags;
    }
    TAPOp_Error WriteFlags(uint8_t id, uint32_t flags) {
        TAPOp_WritePrivateFlagsIn in{};
        in.connectId = id;
        in.flags = flags;
        TAPOp_Error err = tap::FromCode(-1);
        EXPECT_EQ(c_.Call(tap::kProcWritePrivateFlags, &in, &err), RPC_SUCCESS);
        return err;
    }
    TAPOp_Error ResetSignal(uint32_t procedure, uint8_t id, uint8_t level) {
        TAPOp_SystemResetSignalIn in{};
        in.connectId = id;
        in.level = level;
        in.deselect = 1;
        TAPOp_Error err = tap::FromCode(-1);
        EXPECT_EQ(c_.Call(procedure, &in, &err), RPC_SUCCESS);
        return err;
    }
    TAPOp_ReadPPBFlagsOut InterfaceFlags(uint8_t id) {
        TAPOp_ReadPPBFlagsOut out{};
        EXPECT_EQ(c_.Call(tap::kProcReadPPBFlags, &id, &out), RPC_SUCCESS);
        return out;
    }

    // Defines one step of macro `macroNo` with every parameter fixed but those in `variable`,
    // performed `repeat` times in a row.
    TAPOp_Error DefineStep(uint8_t id, uint8_t macroNo, uint32_t procedure, const uint32_t* values,
                           uint32_t variable = 0, uint8_t repeat = 1) {
        const tap::MacroStepInfo* info = tap::FindMacroStep(procedure);
        const uint32_t fixed = ((1u << info->count) - 1) & ~variable;
        TAPOp_DefineMacroIn in{};
        in.connectId = id;
        in.macroNo = macroNo;
        in.nTimes = repeat;
        EXPECT_TRUE(tap::FormatMacroStepDescriptor(procedure, fixed, in.callDetails));
        uint8_t block[128];
        size_t pos = 0;
        EXPECT_EQ(tap::WriteMacroParams(procedure, fixed, values, block, sizeof block, &pos), tap::kOk);
        in.ParamBlock.len = static_cast<uint32_t>(pos);
        in.ParamBlock.val = block;
        TAPOp_Error err = tap::FromCode(-1);
        EXPECT_EQ(c_.Call(tap::kProcDefineMacro, &in, &err), RPC_SUCCESS);
        return err;
    }
    // A macro of one wait step, fixed at `us` (0: the run block gives each pass its wait).
    TAPOp_Error DefineWait(uint8_t id, uint8_t macroNo, uint32_t us, uint8_t repeat = 1) {
        const uint32_t values[tap::kMaxMacroParams] = {us};
        return DefineStep(id, macroNo, tap::kProcWait, values, us == 0 ? 1u : 0u, repeat);
    }
    TAPOp_RunMacroOut Run(uint8_t id, uint8_t macroNo, uint32_t nTimes, std::vector<uint32_t> block = {}) {
        TAPOp_RunMacroIn in{};
        in.connectId = id;
        in.macroNo = macroNo;
        in.nTimes = nTimes;
        in.deselect = 1;
        in.ParamBlock.len = static_cast<uint32_t>(block.size());
        in.ParamBlock.val = block.empty() ? nullptr : block.data();
        TAPOp_RunMacroOut out{};
        out.err = tap::FromCode(-1);
        EXPECT_EQ(c_.Call(tap::kProcRunMacro, &in, &out), RPC_SUCCESS);
        return out;
    }

private:
    TAPOp_Error Bare(uint32_t procedure, uint8_t id) {
        TAPOp_Error err = tap::FromCode(-1);
        EXPECT_EQ(c_.Call(procedure, &id, &err), RPC_SUCCESS);
        return err;
    }

    RpcClient c_;
};

class SharedChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_ = "/tmp/pp-shared-chain-" + std::to_string(getpid()) + ".log";
        std::string error;
        ASSERT_TRUE(server_.Start("shared-chain", "sharedchain-", &error, {"--log", log_}, WithProbeRegisters))
            << error;
    }
    static void TearDownTestSuite() {
        server_.Stop();
        unlink(log_.c_str());
    }

    static uint16_t Port() { return server_.port; }
    // Waits for `text` to reach the server's log (its lines go out through the window's queue).
    static bool Logged(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (testsupport::ReadTextFile(log_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    pp::local::ShmChannel channel;  // this test's own client of the block
    static std::string log_;
    static testsupport::BoardServer server_;
};
std::string SharedChain::log_;
testsupport::BoardServer SharedChain::server_;

// ---- The data register is one latch, loaded either way round ----

// Two writes of the register at the same offset whose values differ within one byte, the second in
// the other bit order (the Tarn3 driver scans one chain both ways): the second write leaves the
// register as it asked, through the plain write and through the read-and-write scan.
class BitOrder : public SharedChain, public ::testing::WithParamInterface<Path> {};

TEST_P(BitOrder, AWriteInTheOtherOrderLeavesTheRegisterAsWritten) {
    const Path path = GetParam();
    Client c(Port());
    ASSERT_TRUE(c.ok());
    const uint8_t id = c.OpenOk(1, path);
    ASSERT_EQ(c.SelectIR(id, path, kProbeIR), tap::kOk);
    const struct {
        uint64_t first;
        uint8_t firstRev;
        uint64_t second;
        uint8_t secondRev;
    } cases[] = {
        {0x01, 1, 0x00, 0}, {0x01, 1, 0x01, 0}, {0x00, 0, 0x01, 1}, {0x12345678ABull, 0, 0x12345678AAull, 1},
        {0x80, 1, 0x81, 0},
    };
    for (const auto& k : cases) {
        for (const bool secondReads : {false, true}) {
            SCOPED_TRACE(std::string(Name(path)) + (secondReads ? ", read-and-write" : ", write") + ": " +
                         std::to_string(k.first) + (k.firstRev ? " reversed" : "") + " then " +
                         std::to_string(k.second) + (k.secondRev ? " reversed" : ""));
            ASSERT_EQ(c.Write(id, path, k.first, k.firstRev), tap::kOk);
            if (secondReads) {
                ASSERT_EQ(c.ReadWrite(id, path, k.second, k.secondRev, kAll40).err, tap::kOk);
            } else {
                ASSERT_EQ(c.Write(id, path, k.second, k.secondRev), tap::kOk);
            }
            const Scan now = c.Read(id, path);
            ASSERT_EQ(now.err, tap::kOk);
            EXPECT_EQ(now.tdo, k.secondRev ? Reverse40(k.second) : k.second);
        }
    }
    EXPECT_EQ(c.Close(id), tap::kOk);
}

// A read through a window apart from the write window loads the low byte of its TDI, which it
// does not write (a zero mask); the value loaded before is then no longer whole in the unit.
TEST_P(BitOrder, AReadThatWritesNothingStillChangesWhatTheUnitHolds) {
    const Path path = GetParam();
    Client c(Port());
    ASSERT_TRUE(c.ok());
    const uint8_t id = c.OpenOk(1, path);
    ASSERT_EQ(c.SelectIR(id, path, kProbeIR), tap::kOk);
    constexpr uint64_t kValue = 0x12345678ABull;
    ASSERT_EQ(c.Write(id, path, kValue, 0), tap::kOk);
    ASSERT_EQ(c.ReadWrite(id, path, 0, 0, 0, 0, 8).err, tap::kOk);
    ASSERT_EQ(c.ReadWrite(id, path, kValue, 0, kAll40).err, tap::kOk);
    const Scan now = c.Read(id, path);
    ASSERT_EQ(now.err, tap::kOk);
    EXPECT_EQ(now.tdo, kValue);
    EXPECT_EQ(c.Close(id), tap::kOk);
}

INSTANTIATE_TEST_SUITE_P(Paths, BitOrder, ::testing::Values(Path::kGeneric, Path::kTarnTap),
                         [](const auto& info) { return info.param == Path::kGeneric ? "Generic" : "TarnTap"; });

// ---- A reset carried out by another client's open ----

// A client recovers from a reported target reset; later another client opens a connection, and the
// open resets the interface (the reset was still pending for it). The first client's TAP was reset
// under it: its next scan fails with 8 and its flags say it was disturbed, so it recovers (0x1000)
// and scans its register again, instead of reading whatever the reset left selected as success.
class ResetAtOpen : public SharedChain, public ::testing::WithParamInterface<Path> {};

TEST_P(ResetAtOpen, ConnectionsAlreadyOpenAreTold) {
    const Path path = GetParam();
    Client a(Port()), b(Port()), c(Port());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    const uint8_t mine = a.OpenOk(1, path);
    ASSERT_EQ(a.SelectIR(mine, path, kProbeIR), tap::kOk);
    Scan read = a.Read(mine, path);
    ASSERT_EQ(read.err, tap::kOk);
    ASSERT_EQ(read.tdo, kProbeStart[1]);

    // Another client asserts the system reset and reads the interface's flags meanwhile: every open
    // connection is told of the reset, and the next open is to reset the interface.
    const uint8_t other = b.OpenOk(0, Path::kTarnTap);
    ASSERT_EQ(b.ResetSignal(tap::kProcSystemResetSignal, other, 1), tap::kOk);
    const TAPOp_ReadPPBFlagsOut status = b.InterfaceFlags(other);
    ASSERT_EQ(b.ResetSignal(tap::kProcSystemResetSignal, other, 0), tap::kOk);
    ASSERT_EQ(status.err, tap::kOk);
    ASSERT_NE(status.flags & tap::kPPBResetSeen, 0u);

    // This client acknowledges the reset, as the agent does, and goes on scanning.
    ASSERT_EQ(a.WriteFlags(mine, tap::kPrivResetAcknowledged), tap::kOk);
    ASSERT_EQ(a.WriteFlags(mine, 0), tap::kOk);
    ASSERT_EQ(a.SelectIR(mine, path, kProbeIR), tap::kOk);
    read = a.Read(mine, path);
    ASSERT_EQ(read.err, tap::kOk);
    ASSERT_EQ(read.tdo, kProbeStart[1]);

    // A third client's open carries out the pending interface reset.
    const uint8_t late = c.OpenOk(0, Path::kTarnTap);
    read = a.Read(mine, path);
    EXPECT_EQ(read.err, tap::kErrChainState)
        << "read 0x" << std::hex << read.tdo << " (the ID code is 0x" << kTarn512Idcode << ")";
    EXPECT_NE(a.Flags(mine) & tap::kPrivDisturbed, 0u);
    EXPECT_NE(b.Flags(other) & tap::kPrivDisturbed, 0u);
    EXPECT_EQ(c.Flags(late) & tap::kPrivDisturbed, 0u) << "the connection opened after the reset";

    ASSERT_EQ(a.WriteFlags(mine, tap::kPrivDisturbanceAcknowledged), tap::kOk);
    EXPECT_EQ(a.Flags(mine) & tap::kPrivDisturbed, 0u);
    read = a.Read(mine, path);
    EXPECT_EQ(read.err, tap::kOk);
    EXPECT_EQ(read.tdo, kProbeStart[1]) << "the switch to the connection selected its register again";

    EXPECT_EQ(a.Close(mine), tap::kOk);
    EXPECT_EQ(b.Close(other), tap::kOk);
    EXPECT_EQ(c.Close(late), tap::kOk);
}

INSTANTIATE_TEST_SUITE_P(Paths, ResetAtOpen, ::testing::Values(Path::kGeneric, Path::kTarnTap),
                         [](const auto& info) { return info.param == Path::kGeneric ? "Generic" : "TarnTap"; });

// ---- A failed request and another client's hold of the chain ----

// One client holds the chain in the middle of a sequence (its last scan did not deselect). Requests
// of another client that fail at once (an id never opened, a connection disturbed by an earlier TAP
// reset) leave the hold alone: the never-opened id answers 7, and a third connection still finds
// the chain held (2) until the holder deselects.
TEST_F(SharedChain, AFailedRequestLeavesAnotherClientsHoldOfTheChain) {
    Client holder(Port()), other(Port());
    ASSERT_TRUE(holder.ok() && other.ok());
    const uint8_t held = holder.OpenOk(1, Path::kTarnTap);
    const uint8_t disturbed = other.OpenOk(0, Path::kTarnTap);
    const uint8_t generic = other.OpenOk(0, Path::kGeneric);
    const uint8_t third = other.OpenOk(0, Path::kTarnTap);

    // A sequence through Test-Logic-Reset that deselects there resets every TAP and tells every
    // other connection (8 for itself: it left the TAPs where no scan begins).
    TAPOp_AnySequence_WIn reset{};
    reset.connectId = held;
    reset.numTCKs = 5;
    reset.TMS[0] = 0x1F;
    reset.deselect = 1;
    TAPOp_Error err = tap::FromCode(-1);
    ASSERT_EQ(holder.rpc().Call(tap::kProcAnySequence_W, &reset, &err), RPC_SUCCESS);
    ASSERT_EQ(err, tap::kErrChainState);
    for (uint8_t id : {disturbed, generic, third}) ASSERT_NE(other.Flags(id) & tap::kPrivDisturbed, 0u) << int{id};
    ASSERT_EQ(other.WriteFlags(third, tap::kPrivDisturbanceAcknowledged), tap::kOk);

    uint8_t never = 0;
    while (never == held || never == disturbed || never == generic || never == third) ++never;
    ASSERT_EQ(other.Ping(never), tap::kErrClosedConnection) << "id " << int{never} << " is open";

    ASSERT_EQ(holder.SelectIR(held, Path::kTarnTap, kProbeIR, 0), tap::kOk);
    const struct {
        const char* what;
        std::function<TAPOp_Error()> call;
        TAPOp_Error want;
    } failures[] = {
        {"generic write of an id never opened", [&] { return other.Write(never, Path::kGeneric, 1, 0); },
         tap::kErrClosedConnection},
        {"generic IR scan of an id never opened", [&] { return other.SelectIR(never, Path::kGeneric, 1); },
         tap::kErrClosedConnection},
        {"Tarn-TAP read of an id never opened", [&] { return other.Read(never, Path::kTarnTap).err; },
         tap::kErrClosedConnection},
        {"Tarn-TAP read of a disturbed connection", [&] { return other.Read(disturbed, Path::kTarnTap).err; },
         tap::kErrChainState},
        {"generic read of a disturbed connection", [&] { return other.Read(generic, Path::kGeneric).err; },
         tap::kErrChainState},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(f.call(), f.want) << f.what;
        EXPECT_EQ(other.SelectIR(third, Path::kTarnTap, kProbeIR), tap::kErrBusy) << "after the " << f.what;
    }

    const Scan read = holder.Read(held, Path::kTarnTap);
    EXPECT_EQ(read.err, tap::kOk);
    EXPECT_EQ(read.tdo, kProbeStart[1]);
    EXPECT_EQ(other.SelectIR(third, Path::kTarnTap, kProbeIR), tap::kOk) << "the holder deselected";
    for (uint8_t id : {disturbed, generic, third}) EXPECT_EQ(other.Close(id), tap::kOk);
    EXPECT_EQ(holder.Close(held), tap::kOk);
}

// ---- Runs and waits ----

// The server's log shows, past its first `from` bytes, a call of connection `id` to `procedure`
// answered busy: the server has it. False when `answered` tells that the call was answered (it was
// not kept) before that line came.
using Ready = std::function<bool()>;
bool LoggedBusy(const std::string& log, size_t from, uint8_t id, const char* procedure, const Ready& answered = {});
size_t LogSize(const std::string& log) { return testsupport::ReadTextFile(log).size(); }

// A buffered run over RPC gives way between its passes (each waits 2 ms); meanwhile a run of the
// same connection arrives through the shared-memory channel with a block of its own, longer than
// the buffer's filled part. Each run reads the whole of its own block.
TEST_F(SharedChain, ARunInTheGapOfABufferedRunReadsItsOwnBlock) {
    Client a(Port()), b(Port());
    ASSERT_TRUE(a.ok() && b.ok());
    const uint8_t runner = a.OpenOk(1, Path::kTarnTap);
    const uint8_t watcher = b.OpenOk(0, Path::kTarnTap);
    ASSERT_EQ(a.DefineWait(runner, 1, 0), tap::kOk);
    constexpr uint32_t kBufferedPasses = 400;  // 1600 bytes in the buffer
    constexpr uint32_t kBlockPasses = 1000;    // 4000 bytes in the request
    std::vector<uint32_t> waits(kBufferedPasses, 2000);
    TAPOp_FillMacroBufferIn fill{};
    fill.connectId = runner;
    fill.bufferNo = 0;
    fill.ParamBlock.len = kBufferedPasses;
    fill.ParamBlock.val = waits.data();
    TAPOp_Error err = tap::FromCode(-1);
    ASSERT_EQ(a.rpc().Call(tap::kProcFillMacroBuffer, &fill, &err), RPC_SUCCESS);
    ASSERT_EQ(err, tap::kOk);
    uint32_t version = 0;
    ASSERT_EQ(channel.Open(), 0);
    ASSERT_TRUE(channel.Probe(&version));

    std::atomic<bool> returned{false};
    auto buffered = std::async(std::launch::async, [&] {
        TAPOp_RunBufferedMacroIn in{};
        in.connectId = runner;
        in.macroNo = 1;
        in.bufferNo = 0;
        in.nTimes = kBufferedPasses;
        in.deselect = 1;
        TAPOp_RunMacroOut out{};
        out.err = tap::FromCode(-1);
        EXPECT_EQ(a.rpc().Call(tap::kProcRunBufferedMacro, &in, &out), RPC_SUCCESS);
        returned = true;
        return out;
    });
    // The run holds the chain while it goes on: another connection's scan finds it held (and is kept
    // until the run lets the chain go, or answered busy after the server's bound).
    std::future<TAPOp_Error> watched;
    bool seen = false;
    while (!seen && !returned) {
        const size_t from = LogSize(log_);
        watched = std::async(std::launch::async, [&] { return b.SelectIR(watcher, Path::kTarnTap, kProbeIR); });
        seen = LoggedBusy(log_, from, watcher, "TarnTAP_AccessIR_nClks",
                          [&] { return watched.wait_for(0s) == std::future_status::ready; });
        if (!seen) watched.get();  // answered at once: the run has not taken the chain yet
    }
    ASSERT_TRUE(seen) << "the buffered run was never seen going on";

    std::vector<uint32_t> block(kBlockPasses, 1);
    TAPOp_RunMacroIn run{};
    run.connectId = runner;
    run.macroNo = 1;
    run.nTimes = kBlockPasses;
    run.ParamBlock.len = kBlockPasses;
    run.ParamBlock.val = block.data();
    TAPOp_RunMacroOut out{};
    ASSERT_TRUE(
        channel.Request(tap::kProcRunMacro, tap::codec::TAPOp_RunMacroIn, &run, tap::codec::TAPOp_RunMacroOut, &out));
    EXPECT_EQ(out.err, tap::kOk) << "line " << out.lineno_error << ", loop " << out.loopno_error;
    EXPECT_EQ(out.loopno_error, kBlockPasses);
    EXPECT_FALSE(returned) << "the shared-memory run came only after the buffered run";
    tap::FreeRecord(out);

    TAPOp_RunMacroOut whole = buffered.get();
    EXPECT_EQ(whole.err, tap::kOk) << "line " << whole.lineno_error << ", loop " << whole.loopno_error;
    EXPECT_EQ(whole.loopno_error, kBufferedPasses);
    tap::FreeRecord(whole);
    const TAPOp_Error scan = watched.get();
    EXPECT_TRUE(scan == tap::kOk || scan == tap::kErrBusy) << tap::Code(scan);
    EXPECT_EQ(a.Close(runner), tap::kOk);
    EXPECT_EQ(b.Close(watcher), tap::kOk);
}

// A run of more passes than a 16-bit count holds runs to its end (a pass of six one-second waits,
// six seconds in all, does too: below).
TEST_F(SharedChain, ARunOfManyPassesRunsToItsEnd) {
    Client c(Port());
    ASSERT_TRUE(c.ok());
    const uint8_t id = c.OpenOk(1, Path::kTarnTap);
    const uint32_t none[tap::kMaxMacroParams] = {};
    ASSERT_EQ(c.DefineStep(id, 1, tap::kProcFlushScanQueue, none), tap::kOk);
    TAPOp_RunMacroOut out = c.Run(id, 1, 70000);
    EXPECT_EQ(out.err, tap::kOk) << "line " << out.lineno_error << ", loop " << out.loopno_error;
    EXPECT_EQ(out.loopno_error, 70000u);
    tap::FreeRecord(out);
    EXPECT_EQ(c.Close(id), tap::kOk);
}

// The shared-memory channel, opened and probed, with a connection of its own on TAP `tapPos`.
uint8_t OpenThroughBlock(pp::local::ShmChannel& channel, uint8_t tapPos) {
    uint32_t version = 0;
    if (channel.Open() != 0 || !channel.Probe(&version)) return 0xFF;
    TAPOp_OpenConnectionIn in{};
    in.TAPPos = tapPos;
    in.startState = 1;
    in.IRLen = 4;
    in.intest = 0xC;
    in.SCSRlen = 4;
    in.scan_n = 2;
    tap::CopyText(in.driverName, sizeof in.driverName, tapPos == 0 ? "Tarn316" : "Tarn512");
    TAPOp_OpenConnectionOut out{};
    if (!channel.Request(tap::kProcOpenConnection, tap::codec::TAPOp_OpenConnectionIn, &in,
                         tap::codec::TAPOp_OpenConnectionOut, &out) ||
        out.err != tap::kOk)
        return 0xFF;
    return out.connectId;
}

// Another client calling again and again, with a connection of its own on TAP 0: over RPC (a ping
// and a read of its flags) and through the shared-memory channel (the same, on a connection opened
// there; a request gets no answer when the server does not serve it within two seconds), each in a
// thread of its own. What it saw is counted.
class Caller {
public:
    explicit Caller(uint16_t port) : rpc_(port) {}
    ~Caller() { Stop(); }

    bool Start() {
        if (!rpc_.ok()) return false;
        const TAPOp_OpenConnectionOut opened = rpc_.Open(0, Path::kTarnTap);
        shmId_ = OpenThroughBlock(channel_, 0);
        if (opened.err != tap::kOk || shmId_ == 0xFF) return false;
        rpcId_ = opened.connectId;
        threads_.emplace_back([this] {
            while (!stop_) {
                const auto t0 = Clock::now();
                const bool ok = rpc_.Ping(rpcId_) == tap::kOk && (rpc_.Flags(rpcId_) & tap::kPrivDisturbed) == 0;
                slowestRpc = std::max(slowestRpc, Clock::now() - t0);
                rpcFailures += ok ? 0 : 1;
                ++rpcRounds;
                std::this_thread::sleep_for(10ms);
            }
        });
        threads_.emplace_back([this] {
            while (!stop_) {
                TAPOp_Error err = tap::FromCode(-1);
                TAPOp_ReadPrivateFlagsOut flags{};
                const bool answered = channel_.Request(tap::kProcPingServer, tap::codec::ConnectionId, &shmId_,
                                                       tap::codec::Error, &err) &&
                                      channel_.Request(tap::kProcReadPrivateFlags, tap::codec::ConnectionId, &shmId_,
                                                       tap::codec::TAPOp_ReadPrivateFlagsOut, &flags);
                shmFailures += answered && err == tap::kOk && flags.err == tap::kOk ? 0 : 1;
                ++shmRounds;
                std::this_thread::sleep_for(10ms);
            }
        });
        return true;
    }
    void Stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    std::string Summary() const {
        return std::to_string(rpcRounds.load()) + " RPC rounds (the slowest " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowestRpc).count()) + " ms), " +
               std::to_string(shmRounds.load()) + " shared-memory rounds";
    }

    std::atomic<int> rpcRounds{0}, rpcFailures{0}, shmRounds{0}, shmFailures{0};
    Clock::duration slowestRpc = Clock::duration::zero();

private:
    Client rpc_;
    pp::local::ShmChannel channel_;
    uint8_t rpcId_ = 0xFF, shmId_ = 0xFF;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// One client runs a pass of six one-second waits. Meanwhile another client is answered at once,
// over RPC and through the shared-memory channel: the run gives way in every wait.
TEST_F(SharedChain, ARunsWaitsGiveWayToTheOtherClients) {
    Client runner(Port());
    ASSERT_TRUE(runner.ok());
    const uint8_t r = runner.OpenOk(1, Path::kTarnTap);
    ASSERT_EQ(runner.DefineWait(r, 1, 1000000, 6), tap::kOk);
    Caller other(Port());
    ASSERT_TRUE(other.Start());
    TAPOp_RunMacroOut out = runner.Run(r, 1, 1);
    other.Stop();
    EXPECT_EQ(out.err, tap::kOk) << "line " << out.lineno_error << ", loop " << out.loopno_error;
    tap::FreeRecord(out);
    // Six seconds of rounds of about ten milliseconds each, whatever the machine's load.
    EXPECT_GT(other.rpcRounds, 50) << other.Summary();
    EXPECT_GT(other.shmRounds, 50) << other.Summary();
    EXPECT_EQ(other.rpcFailures, 0);
    EXPECT_EQ(other.shmFailures, 0) << "shared-memory requests not answered in time";
    EXPECT_LT(other.slowestRpc, 2s) << other.Summary();
    std::printf("beside the run: %s\n", other.Summary().c_str());
    EXPECT_EQ(runner.Close(r), tap::kOk);
}

// One client waits a second at a time with its own calls, three times. Meanwhile another client
// is answered at once, over RPC and through the shared-memory channel.
TEST_F(SharedChain, AClientsWaitsGiveWayToTheOtherClients) {
    Client waiter(Port());
    ASSERT_TRUE(waiter.ok());
    const uint8_t w = waiter.OpenOk(1, Path::kTarnTap);
    Caller other(Port());
    ASSERT_TRUE(other.Start());
    for (int i = 0; i < 3; ++i) {
        TAPOp_WaitIn in{};
        in.connectId = w;
        in.us_delay = 1000000;
        TAPOp_Error err = tap::FromCode(-1);
        const auto t0 = Clock::now();
        ASSERT_EQ(waiter.rpc().Call(tap::kProcWait, &in, &err), RPC_SUCCESS);
        EXPECT_EQ(err, tap::kOk);
        EXPECT_GE(Clock::now() - t0, 1s);
    }
    other.Stop();
    // Three seconds of rounds of about ten milliseconds each.
    EXPECT_GT(other.rpcRounds, 25) << other.Summary();
    EXPECT_GT(other.shmRounds, 25) << other.Summary();
    EXPECT_EQ(other.rpcFailures, 0);
    EXPECT_EQ(other.shmFailures, 0);
    std::printf("beside the waits: %s\n", other.Summary().c_str());
    EXPECT_EQ(waiter.Close(w), tap::kOk);
}

// One client runs a pass of six waits back to back, each run asking to let the chain go at its
// end. Another client, on the other TAP, is kept waiting while a run goes on (or answered busy
// after the server's bound, and then asks again after a pause, as the agent does once its first
// quick retries are used up); it has its turn at the chain when the run ends, before the next run
// can take it again, so it gets round after round through (a write of its register and a read
// back, in one hold).
TEST_F(SharedChain, ClientsAnsweredBusyHaveTheirTurnBetweenAnothersRuns) {
    Client runner(Port());
    ASSERT_TRUE(runner.ok());
    const uint8_t r = runner.OpenOk(1, Path::kTarnTap);
    ASSERT_EQ(runner.DefineWait(r, 1, 200000, 6), tap::kOk);
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::thread hostile([&] {
        while (!stop) {
            TAPOp_RunMacroOut out = runner.Run(r, 1, 1);
            if (out.err == tap::kOk) ++runs;
            tap::FreeRecord(out);
        }
    });

    Client good(Port());
    ASSERT_TRUE(good.ok());
    const uint8_t g = good.OpenOk(0, Path::kGeneric);
    const auto deadline = Clock::now() + 45s;
    // The rounds begin once the runs go on back to back.
    while (runs.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    int rounds = 0;
    for (; rounds < 5 && Clock::now() < deadline; ++rounds) {
        TAPOp_Error err;
        while ((err = good.SelectIR(g, Path::kGeneric, kProbeIR, 0)) == tap::kErrBusy && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (err != tap::kOk) break;
        const uint64_t value = 0x5A00000000ull | static_cast<uint64_t>(rounds);
        ASSERT_EQ(good.Write(g, Path::kGeneric, value, 0, 0), tap::kOk);
        const Scan back = good.Read(g, Path::kGeneric);
        ASSERT_EQ(back.err, tap::kOk);
        EXPECT_EQ(back.tdo, value);
    }
    stop = true;
    hostile.join();
    EXPECT_EQ(rounds, 5) << "rounds through beside " << runs << " runs of waits";
    EXPECT_GE(runs, 2) << "the runs went on between the rounds";
    // Its turn comes when a run ends: one run between two rounds (a second one only where a round
    // came late), not a row of them.
    EXPECT_LE(runs, 2 * rounds + 1) << "rounds through beside " << runs << " runs of waits";
    EXPECT_EQ(good.Close(g), tap::kOk);
    EXPECT_EQ(runner.Close(r), tap::kOk);
}

// ---- Waiting for the chain ----

// A request through the block, its records by the procedure's codecs; false without a reply.
template <class In, class Out>
bool ThroughBlock(pp::local::ShmChannel& channel, uint32_t procedure, const In& in, Out& out) {
    const tap::ProcedureInfo* info = tap::FindProcedure(procedure);
    return channel.Request(procedure, *info->in, &in, *info->out, &out);
}

TAPOp_Error SelectIRThroughBlock(pp::local::ShmChannel& channel, uint8_t id, uint32_t ir, uint8_t deselect = 1) {
    TarnTAP_AccessIR_nClksIn in{};
    in.connectId = id;
    in.TDI = ir;
    in.deselect = deselect;
    TAPOp_Error err = tap::FromCode(-1);
    return ThroughBlock(channel, tap::kProcTarnAccessIR_nClks, in, err) ? err : tap::FromCode(-1);
}

// A client waiting for the chain over RPC or through the block: one connection on TAP 0 (the
// Tarn-TAP path), opened in the process that uses it. A client of the block has the agent's two
// seconds for a reply.
class Waiter {
public:
    Waiter(bool rpc, uint16_t port) : rpc_(rpc), port_(port) {}
    bool Open() {
        if (rpc_) {
            client_ = std::make_unique<Client>(port_);
            id_ = client_->ok() ? client_->OpenOk(0, Path::kTarnTap) : 0xFF;
        } else {
            channel_ = std::make_unique<pp::local::ShmChannel>();
            id_ = OpenThroughBlock(*channel_, 0);
            channel_->SetTimeout(2);
        }
        return id_ != 0xFF;
    }
    uint8_t id() const { return id_; }
    // One selection of the probe register: a single call, never repeated.
    TAPOp_Error SelectIR(uint8_t deselect = 1) {
        return rpc_ ? client_->SelectIR(id_, Path::kTarnTap, kProbeIR, deselect)
                    : SelectIRThroughBlock(*channel_, id_, kProbeIR, deselect);
    }
    void Close() {
        if (rpc_) {
            client_->Close(id_);
        } else {
            TAPOp_Error err = tap::FromCode(-1);
            ThroughBlock(*channel_, tap::kProcCloseConnection, id_, err);
        }
    }

private:
    bool rpc_;
    uint16_t port_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<pp::local::ShmChannel> channel_;
    uint8_t id_ = 0xFF;
};

bool LoggedBusy(const std::string& log, size_t from, uint8_t id, const char* procedure, const Ready& answered) {
    const std::string call = "ConId " + std::to_string(id) + ": " + procedure + "(";
    for (int i = 0; i < 4000; ++i) {
        const std::string text = testsupport::ReadTextFile(log);
        std::istringstream lines(text.size() > from ? text.substr(from) : std::string());
        for (std::string line; std::getline(lines, line);)
            if (line.find(call) != std::string::npos && line.find(" => err=2") != std::string::npos) return true;
        if (answered && answered()) return false;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class ChainWait : public SharedChain, public ::testing::WithParamInterface<bool> {
protected:
    static const char* Transport(bool rpc) { return rpc ? "RPC" : "shared memory"; }
};

// A client answered busy while another holds the chain is served when the holder lets it go: its
// one call is kept by the server and answered then, without the client asking again.
TEST_P(ChainWait, AWaiterIsServedOnTheHoldersReleaseWithoutAskingAgain) {
    Client holder(Port());
    ASSERT_TRUE(holder.ok());
    const uint8_t h = holder.OpenOk(1, Path::kTarnTap);
    Waiter waiter(GetParam(), Port());
    ASSERT_TRUE(waiter.Open());
    ASSERT_EQ(holder.SelectIR(h, Path::kTarnTap, kProbeIR, 0), tap::kOk);  // holds the chain
    const size_t from = LogSize(log_);
    auto answer = std::async(std::launch::async, [&] { return waiter.SelectIR(); });
    ASSERT_TRUE(LoggedBusy(log_, from, waiter.id(), "TarnTAP_AccessIR_nClks"));
    ASSERT_EQ(holder.SelectIR(h, Path::kTarnTap, kProbeIR), tap::kOk);  // lets go
    EXPECT_EQ(answer.get(), tap::kOk) << "the waiter's one call over " << Transport(GetParam());
    waiter.Close();
    EXPECT_EQ(holder.Close(h), tap::kOk);
}

// A waiter whose process is killed while its call is kept (a call that would keep the chain) costs
// the next waiter nothing: the next one's single call is served when the holder lets go.
TEST_P(ChainWait, AKilledWaiterCostsTheNextOneNothing) {
    Client holder(Port());
    ASSERT_TRUE(holder.ok());
    const uint8_t h = holder.OpenOk(1, Path::kTarnTap);
    ASSERT_EQ(holder.SelectIR(h, Path::kTarnTap, kProbeIR, 0), tap::kOk);
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const size_t from = LogSize(log_);
    const pid_t killed = fork();
    if (killed == 0) {
        Waiter w(GetParam(), Port());
        const uint8_t id = w.Open() ? w.id() : 0xFF;
        (void)!write(ids[1], &id, 1);
        (void)w.SelectIR(0);
        _exit(0);
    }
    uint8_t killedId = 0xFF;
    ASSERT_EQ(read(ids[0], &killedId, 1), 1);
    close(ids[0]);
    close(ids[1]);
    ASSERT_NE(killedId, 0xFF);
    ASSERT_TRUE(LoggedBusy(log_, from, killedId, "TarnTAP_AccessIR_nClks"));
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);

    Waiter next(GetParam(), Port());
    ASSERT_TRUE(next.Open());
    const size_t nextFrom = LogSize(log_);
    auto answer = std::async(std::launch::async, [&] { return next.SelectIR(); });
    ASSERT_TRUE(LoggedBusy(log_, nextFrom, next.id(), "TarnTAP_AccessIR_nClks"));
    ASSERT_EQ(holder.SelectIR(h, Path::kTarnTap, kProbeIR), tap::kOk);
    EXPECT_EQ(answer.get(), tap::kOk) << "over " << Transport(GetParam());
    next.Close();
    EXPECT_EQ(holder.Close(h), tap::kOk);
    // The killed one's connection lost its peer: the next one's open of its TAP may have taken it
    // over (closed) already.
    const TAPOp_Error closed = holder.Close(killedId);
    EXPECT_TRUE(closed == tap::kOk || closed == tap::kErrClosedConnection) << static_cast<int>(closed);
}

INSTANTIATE_TEST_SUITE_P(Transports, ChainWait, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Rpc" : "SharedMemory"; });

// ---- A client of the block killed in the middle of its work ----

// Where a client of the block is when its process is killed: holding the chain while it holds the
// block, or while it sleeps waiting for the block; or waiting in its reply slot for the chain,
// kept (parked) while another client holds it.
enum class KilledIn { kHoldingTheBlock, kWaitingForTheBlock, kParkedInItsSlot };

struct KilledCase {
    const char* name;
    KilledIn where;
};

class KilledClient : public SharedChain, public ::testing::WithParamInterface<KilledCase> {
protected:
    void TearDown() override {
        for (int fd : {tell_[0], go_[1]})
            if (fd >= 0) close(fd);
    }
    // Forks the client: it opens its connection on TAP 0, takes the chain (unless it is to be
    // parked) and tells its connection id; then, once told to go on (Go), it goes where the case
    // says. -1 when it could not.
    pid_t Fork(uint8_t* id) {
        if (pipe(tell_) != 0 || pipe(go_) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) ClientChild();
        close(tell_[1]);
        close(go_[0]);
        *id = 0xFF;
        return read(tell_[0], id, 1) == 1 ? pid : -1;
    }
    void Go() {
        const char go = 1;
        (void)!write(go_[1], &go, 1);
    }

private:
    [[noreturn]] void ClientChild() {
        Waiter w(false, Port());
        uint8_t id = w.Open() ? w.id() : 0xFF;
        const KilledIn where = GetParam().where;
        if (where != KilledIn::kParkedInItsSlot && w.SelectIR(0) != tap::kOk) id = 0xFF;  // keeps the chain
        (void)!write(tell_[1], &id, 1);
        char go = 0;
        (void)!read(go_[0], &go, 1);
        if (where == KilledIn::kHoldingTheBlock) {
            pp::NamedLease block;
            if (block.Open(tap::kShmBusyMutex) && block.Lock(pp::kInfinite, 60000) != pp::NamedLease::LockResult::Error)
                (void)!write(tell_[1], &id, 1);
            pause();
        }
        // The others ask for the chain and wait (for the block, or in the slot) until killed.
        (void)!write(tell_[1], &id, 1);
        (void)w.SelectIR(0);
        _exit(0);
    }
    int tell_[2] = {-1, -1};
    int go_[2] = {-1, -1};

protected:
    // Waits for the client to be where the case says (a client that waits for the block or in its
    // slot may have stopped waiting already: its process ends then).
    bool Placed(pid_t client, uint8_t id, size_t from, pp::NamedLease& block) {
        uint8_t told = 0xFF;
        if (read(tell_[0], &told, 1) != 1) return false;
        switch (GetParam().where) {
            case KilledIn::kHoldingTheBlock:
                return true;
            case KilledIn::kWaitingForTheBlock:
                while (block.Sleepers() == 0 && waitpid(client, nullptr, WNOHANG) == 0) std::this_thread::yield();
                return true;
            case KilledIn::kParkedInItsSlot:
                return LoggedBusy(log_, from, id, "TarnTAP_AccessIR_nClks");
        }
        return false;
    }
};

// A client of the block whose process is killed lets its connection, and the chain it holds, go at
// once: the server says so at once (not after its connections' ten seconds of silence), and the
// next session's one call is served, never answered busy for the dead one's hold.
TEST_P(KilledClient, LetsItsConnectionAndTheChainGoAtOnce) {
    const KilledIn where = GetParam().where;
    Client holder(Port());
    ASSERT_TRUE(holder.ok());
    const uint8_t h = holder.OpenOk(1, Path::kTarnTap);
    if (where == KilledIn::kParkedInItsSlot) {
        ASSERT_EQ(holder.SelectIR(h, Path::kTarnTap, kProbeIR, 0), tap::kOk);
    }
    pp::NamedLease block;  // held by the test while the client waits for it
    ASSERT_TRUE(block.Open(tap::kShmBusyMutex));
    const size_t from = LogSize(log_);
    uint8_t killedId = 0xFF;
    const pid_t killed = Fork(&killedId);
    ASSERT_GT(killed, 0);
    ASSERT_NE(killedId, 0xFF);
    if (where == KilledIn::kWaitingForTheBlock) {
        ASSERT_NE(block.Lock(pp::kInfinite, 60000), pp::NamedLease::LockResult::Error);
    }
    Go();
    EXPECT_TRUE(Placed(killed, killedId, from, block)) << GetParam().name;
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    if (where == KilledIn::kWaitingForTheBlock) block.Unlock();
    EXPECT_TRUE(
        Logged("ConId " + std::to_string(killedId) + ": its client process " + std::to_string(killed) + " has ended"))
        << GetParam().name;
    if (where == KilledIn::kParkedInItsSlot) {
        ASSERT_EQ(holder.SelectIR(h, Path::kTarnTap, kProbeIR), tap::kOk);
    }

    Waiter next(false, Port());
    ASSERT_TRUE(next.Open());
    EXPECT_EQ(next.SelectIR(), tap::kOk) << GetParam().name;
    next.Close();
    EXPECT_EQ(holder.Close(h), tap::kOk);
    holder.Close(killedId);  // closed already when the chain was taken from it
}

INSTANTIATE_TEST_SUITE_P(Places, KilledClient,
                         ::testing::Values(KilledCase{"HoldingTheBlock", KilledIn::kHoldingTheBlock},
                                           KilledCase{"WaitingForTheBlock", KilledIn::kWaitingForTheBlock},
                                           KilledCase{"ParkedInItsSlot", KilledIn::kParkedInItsSlot}),
                         [](const ::testing::TestParamInfo<KilledCase>& p) { return p.param.name; });

// Defines, through the block, macro `macroNo` of `steps` waits of `us` each.
TAPOp_Error DefineWaitsThroughBlock(pp::local::ShmChannel& channel, uint8_t id, uint8_t macroNo, uint32_t us,
                                    uint8_t steps) {
    TAPOp_DefineMacroIn def{};
    def.connectId = id;
    def.macroNo = macroNo;
    def.nTimes = steps;
    const uint32_t values[tap::kMaxMacroParams] = {us};
    if (!tap::FormatMacroStepDescriptor(tap::kProcWait, 1, def.callDetails)) return tap::FromCode(-1);
    std::vector<uint8_t> block(4u * steps);
    size_t pos = 0;
    for (int i = 0; i < steps; ++i) tap::WriteMacroParams(tap::kProcWait, 1, values, block.data(), block.size(), &pos);
    def.ParamBlock.len = static_cast<uint32_t>(pos);
    def.ParamBlock.val = block.data();
    TAPOp_Error err = tap::FromCode(-1);
    return ThroughBlock(channel, tap::kProcDefineMacro, def, err) ? err : tap::FromCode(-1);
}

// A run of one short wait that needs the chain, for the clients beside a long run.
TAPOp_RunMacroIn ShortRun(uint8_t id) {
    TAPOp_RunMacroIn run{};
    run.connectId = id;
    run.macroNo = 2;
    run.nTimes = 1;
    run.deselect = 1;
    return run;
}

// Beside another client's single run of six one-second waits over RPC, a run of a client of the
// same transport is answered while the long run goes on (busy: the chain is the run's in its gaps),
// not when it ends.
TEST_F(SharedChain, AnothersLongRunStallsNoRunOverRpc) {
    Client runner(Port()), other(Port());
    ASSERT_TRUE(runner.ok() && other.ok());
    const uint8_t r = runner.OpenOk(1, Path::kTarnTap);
    const uint8_t o = other.OpenOk(0, Path::kTarnTap);
    ASSERT_EQ(runner.DefineWait(r, 1, 1000000, 6), tap::kOk);
    ASSERT_EQ(other.DefineWait(o, 2, 1000), tap::kOk);
    auto run = std::async(std::launch::async, [&] { return runner.Run(r, 1, 1); });
    bool busyWhileRunning = false;
    while (!busyWhileRunning && run.wait_for(0s) != std::future_status::ready) {
        TAPOp_RunMacroOut out = other.Run(o, 2, 1);
        busyWhileRunning = out.err == tap::kErrBusy && run.wait_for(0s) != std::future_status::ready;
        tap::FreeRecord(out);
    }
    TAPOp_RunMacroOut long_run = run.get();
    EXPECT_EQ(long_run.err, tap::kOk);
    tap::FreeRecord(long_run);
    EXPECT_TRUE(busyWhileRunning) << "the other client's run was answered only when the long run ended";
    EXPECT_EQ(other.Close(o), tap::kOk);
    EXPECT_EQ(runner.Close(r), tap::kOk);
}

// Beside another client's single run of six one-second waits through the block, three clients of
// the block (each with the agent's two seconds for a reply) go on calling: pings, flags and runs of
// their own (answered busy while the long run has the chain). None goes without a reply and no
// channel is marked dead; the long run ends as it should.
TEST_F(SharedChain, AnothersLongRunThroughTheBlockStallsNobody) {
    pp::local::ShmChannel runnerChannel;
    const uint8_t r = OpenThroughBlock(runnerChannel, 1);
    ASSERT_NE(r, 0xFF);
    runnerChannel.SetTimeout(60);
    ASSERT_EQ(DefineWaitsThroughBlock(runnerChannel, r, 1, 1000000, 6), tap::kOk);

    struct Other {
        pp::local::ShmChannel channel;
        uint8_t id = 0xFF;
        int rounds = 0, failed = 0, busyRuns = 0;
    };
    std::vector<std::unique_ptr<Other>> others;
    for (int i = 0; i < 3; ++i) {
        auto o = std::make_unique<Other>();
        o->id = OpenThroughBlock(o->channel, 0);
        ASSERT_NE(o->id, 0xFF);
        o->channel.SetTimeout(2);
        ASSERT_EQ(DefineWaitsThroughBlock(o->channel, o->id, 2, 1000, 1), tap::kOk);
        others.push_back(std::move(o));
    }
    auto run = std::async(std::launch::async, [&] {
        TAPOp_RunMacroIn in{};
        in.connectId = r;
        in.macroNo = 1;
        in.nTimes = 1;
        in.deselect = 1;
        TAPOp_RunMacroOut out{};
        out.err = tap::FromCode(-1);
        const bool answered = ThroughBlock(runnerChannel, tap::kProcRunMacro, in, out);
        tap::FreeRecord(out);
        return answered ? out.err : tap::FromCode(-1);
    });
    std::vector<std::thread> threads;
    for (auto& o : others)
        threads.emplace_back([&run, other = o.get()] {
            while (run.wait_for(0s) != std::future_status::ready) {
                TAPOp_Error err = tap::FromCode(-1);
                TAPOp_ReadPrivateFlagsOut flags{};
                TAPOp_RunMacroOut out{};
                const bool answered = ThroughBlock(other->channel, tap::kProcPingServer, other->id, err) &&
                                      ThroughBlock(other->channel, tap::kProcReadPrivateFlags, other->id, flags) &&
                                      ThroughBlock(other->channel, tap::kProcRunMacro, ShortRun(other->id), out);
                other->failed += answered ? 0 : 1;
                other->busyRuns += answered && out.err == tap::kErrBusy ? 1 : 0;
                ++other->rounds;
                tap::FreeRecord(out);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(run.get(), tap::kOk) << "the long run itself";
    for (const auto& o : others) {
        EXPECT_EQ(o->failed, 0) << "requests without a reply beside the run, of " << o->rounds << " rounds";
        EXPECT_FALSE(o->channel.IsDead());
        EXPECT_GT(o->busyRuns, 0) << "a run answered busy while the long one had the chain";
        TAPOp_Error err = tap::FromCode(-1);
        EXPECT_TRUE(ThroughBlock(o->channel, tap::kProcCloseConnection, o->id, err));
    }
    TAPOp_Error closed = tap::FromCode(-1);
    EXPECT_TRUE(ThroughBlock(runnerChannel, tap::kProcCloseConnection, r, closed));
}

// ---- Shares of what the clients have in common ----

// One connection defines macros until it is refused: at its share (kMacrosPerConnection macros, and
// kMacroStepsPerConnection steps in them) it is refused at once, and the log names the limit.
// Beside it fifteen sessions of the usual size (23 macros each, more in all than the store once
// held) each define all of theirs.
TEST_F(SharedChain, OneConnectionsMacrosLeaveTheOthersTheirShare) {
    Client hog(Port()), sessions(Port());
    ASSERT_TRUE(hog.ok() && sessions.ok());
    const uint8_t h = hog.OpenOk(1, Path::kTarnTap);
    uint32_t macros = 0;
    TAPOp_Error err = tap::kOk;
    while (macros < 256 && (err = hog.DefineWait(h, static_cast<uint8_t>(macros), 1)) == tap::kOk) ++macros;
    EXPECT_EQ(err, tap::kErrTooManyMacros);
    EXPECT_EQ(macros, engine::kMacrosPerConnection);
    uint32_t steps = macros;
    for (uint32_t m = 0; m < macros && err != tap::kErrTooManySteps; ++m) {
        for (uint32_t inMacro = 1; inMacro < engine::kMaxMacroSteps; ++inMacro) {
            if ((err = hog.DefineWait(h, static_cast<uint8_t>(m), 1)) != tap::kOk) break;
            ++steps;
        }
    }
    EXPECT_EQ(err, tap::kErrTooManySteps);
    EXPECT_EQ(steps, engine::kMacroStepsPerConnection);
    const std::string conn = "WARNING: Connection " + std::to_string(h) + " holds ";
    EXPECT_TRUE(
        Logged(conn + std::to_string(engine::kMacrosPerConnection) + " macros, the most one connection may define\n"));
    EXPECT_TRUE(Logged(conn + std::to_string(engine::kMacroStepsPerConnection) +
                       " macro steps, the most one connection's macros may hold\n"));

    std::vector<uint8_t> ids;
    for (int session = 0; session < 15; ++session) {
        ids.push_back(sessions.OpenOk(0, Path::kTarnTap));
        for (uint8_t m = 0; m < 23; ++m) ASSERT_EQ(sessions.DefineWait(ids.back(), m, 1), tap::kOk) << session;
    }
    for (uint8_t id : ids) EXPECT_EQ(sessions.Close(id), tap::kOk);
    EXPECT_EQ(hog.Close(h), tap::kOk);
}

// ---- A peer's reset of the TAP controllers ----

// rdihost with the agent library on this server, its commands given one at a time through a pipe.
class InteractiveHost {
public:
    ~InteractiveHost() { Finish(); }

    bool Start(const std::string& server, const std::string& tapPos, const std::string& driver) {
        const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
        const std::vector<std::string> args = {build + "/host/rdihost",
                                               "--agent",
                                               build + "/agent/libPolyprobe.so",
                                               "--server",
                                               server,
                                               "--tap",
                                               tapPos,
                                               "--driver",
                                               driver};
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return Until("rdi> ", nullptr);
    }
    // Runs one command; what it printed up to the next prompt ("" when none came within 60 s).
    std::string Command(const std::string& command) {
        const std::string line = command + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        std::string text;
        return Until("rdi> ", &text) ? text : "";
    }
    int Finish() {
        if (pid_ <= 0) return -1;
        (void)!write(to_, "quit\n", 5);
        close(to_);
        close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool Until(const std::string& prompt, std::string* text) {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const size_t at = seen_.find(prompt);
            if (at != std::string::npos) {
                if (text) *text = seen_.substr(0, at);
                seen_.erase(0, at + prompt.size());
                return true;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string seen_;
};

// A peer clocks 255 TMS ones through its own TAP again and again, resetting every TAP controller of
// the chain. A debugger's session on the other core (the agent over the shared-memory channel) is
// told each time: at most its next command fails, and it goes on, every write reading back.
TEST_F(SharedChain, ADebuggerRecoversFromAPeersResetsOfTheChain) {
    Client peer(Port());
    ASSERT_TRUE(peer.ok());
    const uint8_t p = peer.OpenOk(1, Path::kTarnTap);
    InteractiveHost host;
    ASSERT_TRUE(host.Start("localhost", "0", "Tarn316"));
    const std::string opened = host.Command("open");
    ASSERT_EQ(opened.find("failed"), std::string::npos) << opened;
    int failed = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("reset " + std::to_string(round + 1));
        TAPOp_AnySequence_WIn reset{};
        reset.connectId = p;
        reset.numTCKs = 255;
        for (uint32_t& w : reset.TMS) w = 0xFFFFFFFFu;
        reset.deselect = 1;
        TAPOp_Error err = tap::FromCode(-1);
        ASSERT_EQ(peer.rpc().Call(tap::kProcAnySequence_W, &reset, &err), RPC_SUCCESS);
        EXPECT_EQ(err, tap::kErrChainState) << "the peer is told it left the TAPs where no scan begins";

        const uint32_t address = 0x10000 + 0x100 * static_cast<uint32_t>(round);
        char command[64];
        std::snprintf(command, sizeof command, "write %u %d %d %d %d", address, round, 0x5A, 0xA5, 0x3C);
        std::string text = host.Command(command);
        if (text.find("failed") != std::string::npos) {
            EXPECT_NE(text.find("360"), std::string::npos) << text;
            ++failed;
            text = host.Command(command);
        }
        EXPECT_EQ(text.find("failed"), std::string::npos) << "a second command failed: " << text;
        std::snprintf(command, sizeof command, "read %u 4", address);
        text = host.Command(command);
        char want[64];
        std::snprintf(want, sizeof want, ": %02x 5a a5 3c", round);
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
    const std::string closed = host.Command("close");
    EXPECT_EQ(closed.find("failed"), std::string::npos) << closed;
    EXPECT_EQ(host.Finish(), failed == 0 ? 0 : 1) << "rdihost ends with 1 after a failed command";
    EXPECT_EQ(peer.Close(p), tap::kOk);
}

// Whether the server lists the driver `name` as connected.
bool DriverConnected(RpcClient& c, const char* name) {
    int32_t capacity = 8;
    TAPOp_GetDriverDetailsOut out{};
    if (c.Call(tap::kProcGetDriverDetails, &capacity, &out) != RPC_SUCCESS) return false;
    DrvDetails drivers[8] = {};
    uint32_t count = 0;
    bool connected = false;
    if (tap::ReadDriverRecords(out, drivers, 8, &count))
        for (uint32_t i = 0; i < count; ++i)
            connected |= std::strcmp(drivers[i].name, name) == 0 && drivers[i].IsConnected;
    tap::FreeRecord(out);
    return connected;
}

// 255 clocks with TMS 1 through the peer's TAP, which resets every TAP controller of the chain.
void ResetChain(Client& peer, uint8_t id) {
    TAPOp_AnySequence_WIn reset{};
    reset.connectId = id;
    reset.numTCKs = 255;
    for (uint32_t& w : reset.TMS) w = 0xFFFFFFFFu;
    reset.deselect = 1;
    TAPOp_Error err = tap::kErrBusy;
    while (err == tap::kErrBusy && peer.rpc().Call(tap::kProcAnySequence_W, &reset, &err) == RPC_SUCCESS) {
    }
}

// A peer resets the chain through its own TAP as soon as a debugger's connection to the other core
// is open, and then once a second, while the debugger opens its session, over each transport. The
// open meets the resets and still succeeds; once the peer stops, the session reads back what it
// wrote.
class OpenBesideResets : public SharedChain, public ::testing::WithParamInterface<const char*> {};

TEST_P(OpenBesideResets, ASessionOpensWhileAPeerResetsTheChain) {
    Client peer(Port());
    ASSERT_TRUE(peer.ok());
    const uint8_t p = peer.OpenOk(1, Path::kTarnTap);
    std::mutex m;
    std::condition_variable changed;
    bool stop = false;
    int resets = 0;
    std::thread resetter([&] {
        // The debugger's connection is open: its open goes on with scans, which the reset disturbs.
        while (!DriverConnected(peer.rpc(), "Tarn316")) {
            std::lock_guard<std::mutex> l(m);
            if (stop) return;
        }
        std::unique_lock<std::mutex> l(m);
        do {
            l.unlock();
            ResetChain(peer, p);
            l.lock();
            ++resets;
        } while (!changed.wait_for(l, 1s, [&] { return stop; }));  // the peer's pace
    });
    InteractiveHost host;
    const bool started = host.Start(GetParam(), "0", "Tarn316");
    const std::string opened = started ? host.Command("open") : "";
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    changed.notify_all();
    resetter.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(opened.find("failed"), std::string::npos) << opened << "(" << resets << " resets)";
    // A reset that came after the open fails the session's next command, and that one only.
    std::string wrote = host.Command("write 65536 1 2 3 4");
    if (wrote.find("failed") != std::string::npos) {
        EXPECT_NE(wrote.find("360"), std::string::npos) << wrote;
        wrote = host.Command("write 65536 1 2 3 4");
    }
    EXPECT_EQ(wrote.find("failed"), std::string::npos) << wrote;
    EXPECT_NE(host.Command("read 65536 4").find(": 01 02 03 04"), std::string::npos);
    EXPECT_EQ(host.Command("close").find("failed"), std::string::npos);
    EXPECT_EQ(host.Finish(), 0);
    EXPECT_EQ(peer.Close(p), tap::kOk);
}

INSTANTIATE_TEST_SUITE_P(Transports, OpenBesideResets, ::testing::Values("localhost", "127.0.0.1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'l' ? "SharedMemory" : "Rpc");
                         });

// ---- Each user's share of the connection ids ----

// Four other local users, one after another, each open as many connections as they may and keep
// them. Each holds no more than it left free (50, 25, 13, 6), and this user still opens: a
// connection of its own over RPC and through the shared-memory channel, and a debugger's session
// over each transport.
TEST_F(SharedChain, UsersHoldingAllTheyMayLeaveAnotherUserItsConnections) {
    const char* const accounts[] = {"nobody", "daemon", "bin", "sys"};
    for (const char* account : accounts)
        if (!testsupport::OtherUser::Available(account))
            GTEST_SKIP() << "four more accounts cannot be used here (needs root and the account " << account << ")";
    const uint16_t port = Port();
    testsupport::OtherUser hoarders[4];
    const uint32_t shares[4] = {engine::kDefaultConnectionsPerPeer, 25, 13, 6};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(hoarders[i].Start(accounts[i], [port](const testsupport::OtherUser::Child& child) {
            Client c(port);
            std::vector<uint8_t> held;
            for (int k = 0; k < engine::kMaxConnections; ++k) {
                const TAPOp_OpenConnectionOut out = c.Open(static_cast<uint8_t>(k % 2), Path::kTarnTap, "hoarder");
                if (out.err != tap::kOk) break;
                held.push_back(out.connectId);
            }
            child.Report(std::to_string(held.size()));
            child.AwaitEnd();
            for (uint8_t id : held) (void)c.Close(id);
            return 0;
        }));
        EXPECT_EQ(hoarders[i].Report(), std::to_string(shares[i])) << "user " << accounts[i];
    }

    Client mine(Port());
    ASSERT_TRUE(mine.ok());
    const TAPOp_OpenConnectionOut overRpc = mine.Open(1, Path::kTarnTap);
    EXPECT_EQ(overRpc.err, tap::kOk) << "over RPC";
    const uint8_t overBlock = OpenThroughBlock(channel, 1);
    EXPECT_NE(overBlock, 0xFF) << "through the shared-memory channel";
    if (overRpc.err == tap::kOk) {
        EXPECT_EQ(mine.Close(overRpc.connectId), tap::kOk);
    }
    if (overBlock != 0xFF) {
        TAPOp_Error err = tap::FromCode(-1);
        uint8_t id = overBlock;
        EXPECT_TRUE(channel.Request(tap::kProcCloseConnection, tap::codec::ConnectionId, &id, tap::codec::Error, &err));
        EXPECT_EQ(err, tap::kOk);
    }
    for (const char* server : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(server);
        InteractiveHost host;
        ASSERT_TRUE(host.Start(server, "0", "Tarn316"));
        const std::string opened = host.Command("open");
        EXPECT_EQ(opened.find("failed"), std::string::npos) << opened;
        EXPECT_EQ(host.Command("close").find("failed"), std::string::npos);
        EXPECT_EQ(host.Finish(), 0);
    }
    for (testsupport::OtherUser& h : hoarders) EXPECT_EQ(h.Finish(), 0);
    const std::string refused = "Connection refused: local:" + std::to_string(testsupport::OtherUser::Uid("daemon")) +
                                " holds 25 connections, not fewer than the connection ids left free (25)";
    EXPECT_TRUE(Logged(refused)) << refused;
}

}  // namespace
