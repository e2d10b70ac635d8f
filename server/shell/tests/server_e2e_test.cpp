// End-to-end: the real PolyprobeServer process on the virtual board, reached over ONC RPC (a small
// libtirpc client built on the protocol's codecs) and over the shared-memory channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/shm.h"
#include "platform/spawn.h"
#include "protocol/tapop.h"
#include "server/shell/tests/server_process.h"
#include "tests/support/tapop_rpc_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using shelltest::Env;
using shelltest::FreePort;
using shelltest::ReadFile;
using shelltest::ServerProcess;

using testsupport::RpcClient;

class ServerE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/pp-server-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string configs = Env("POLYPROBE_SOURCE_DIR") + "/server/shell/configs";
        for (const auto& e : fs::directory_iterator(configs))
            fs::copy(e.path(), dir_ + "/" + e.path().filename().string());
        instance_ = "e2e-" + std::to_string(getpid());
        setenv("POLYPROBE_INSTANCE", instance_.c_str(), 1);
        setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
        setenv("POLYPROBE_POLYPROBE_PPDPATH", dir_.c_str(), 1);
        setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
        server_ = new ServerProcess;
        std::string error;
        // A register board: the scans below read back what they wrote.
        ASSERT_TRUE(StartOnFreePort(
            *server_,
            [](uint16_t port) {
                return std::vector<std::string>{"--headless",
                                                "--port",
                                                std::to_string(port),
                                                "--log",
                                                dir_ + "/protocol.log",
                                                "--board",
                                                Env("POLYPROBE_SOURCE_DIR") + "/server/shell/tests/data/register.board",
                                                dir_ + "/default.cfg"};
            },
            &port_, &error))
            << error;
    }
    static void TearDownTestSuite() {
        if (server_) {
            int code = server_->Stop();
            EXPECT_EQ(code, 0) << server_->stderrText;
            delete server_;
            server_ = nullptr;
        }
        fs::remove_all(dir_);
    }

    static std::string dir_;
    static std::string instance_;
    static uint16_t port_;
    static ServerProcess* server_;
};
std::string ServerE2E::dir_;
std::string ServerE2E::instance_;
uint16_t ServerE2E::port_ = 0;
ServerProcess* ServerE2E::server_ = nullptr;

TEST_F(ServerE2E, DriverListOverRpcAndTheProtocolLog) {
    RpcClient c(port_);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.CallNull(), RPC_SUCCESS) << "the null procedure answers";

    int32_t capacity = 10;
    TAPOp_GetDriverDetailsOut out{};
    ASSERT_EQ(c.Call(3, &capacity, &out), RPC_SUCCESS);
    EXPECT_EQ(out.err, pp::tapop::kOk);
    EXPECT_EQ(out.versionNo, 37u);
    ASSERT_EQ(out.numDrivers, 1u);
    DrvDetails d[4];
    uint32_t count = 0;
    ASSERT_TRUE(pp::tapop::ReadDriverRecords(out, d, 4, &count));
    EXPECT_STREQ(d[0].name, "Tarn316");
    EXPECT_EQ(d[0].TAPPos, 0);
    EXPECT_EQ(d[0].IsConnected, 0);
    pp::tapop::FreeRecord(out);

    // A request far above the driver table is bounded, not allocated as asked.
    capacity = 0x7FFFFFFF;
    ASSERT_EQ(c.Call(3, &capacity, &out), RPC_SUCCESS);
    EXPECT_EQ(out.numDrivers, 1u);
    pp::tapop::FreeRecord(out);

    TAPOp_LogStringIn text{};
    text.connectId = 0;
    pp::tapop::CopyText(text.text, sizeof text.text, "marker\nwith %s and \x01 inside");
    TAPOp_Error err = pp::tapop::FromCode(-1);
    ASSERT_EQ(c.Call(34, &text, &err), RPC_SUCCESS);
    EXPECT_EQ(err, pp::tapop::kOk);

    uint8_t id = 100;
    ASSERT_EQ(c.Call(36, &id, &err), RPC_SUCCESS);
    EXPECT_EQ(err, pp::tapop::kErrClosedConnection) << "ping of an id that is not open";

    // The log file holds one line per call, arguments and result together.
    std::string log;
    for (int i = 0; i < 100; ++i) {
        log = ReadFile(dir_ + "/protocol.log");
        if (log.find("marker") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(
        log.find(": ConId -1: TAPOp_GetDriverDetails(numDrivers=10) => err=0, numDrivers=1, versionNo=0x25 (V2.5), "
                 "driver 0 = {TAPPos=0, name=\"Tarn316\", options=\"\", VersionReqd=0, IsConnected=0}\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("\nmarker\\nwith %s and \\x01 inside\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("TAPOp_PingServer"), std::string::npos) << "procedure 36 writes no line";
}

TEST_F(ServerE2E, ReservedAndUnknownProceduresAreUnavailable) {
    RpcClient c(port_);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.CallRaw(35), RPC_PROCUNAVAIL);
    EXPECT_EQ(c.CallRaw(43), RPC_PROCUNAVAIL);
    // Arguments that do not decode are refused and the server keeps serving.
    TAPOp_Error err = pp::tapop::FromCode(-1);
    EXPECT_EQ(c.CallRaw(1), RPC_CANTDECODEARGS);
    uint8_t id = 3;
    EXPECT_EQ(c.Call(36, &id, &err), RPC_SUCCESS);
}

// The channel as one client uses it: the block, the two events and the clients' turn
// ("SERVER_BUSY"), which a request is written and signalled under.
class ShmChannel {
public:
    bool Open() {
        return block_.Open(pp::tapop::kShmBlockName, pp::tapop::kShmBlockSize) &&
               c2s_.Open(pp::tapop::kShmClientToServerEvent) && s2c_.Open(pp::tapop::kShmServerToClientEvent) &&
               busy_.Open(pp::tapop::kShmBusyMutex);
    }
    uint8_t* Block() { return static_cast<uint8_t*>(block_.Data()); }
    bool Request(uint8_t op) {
        if (busy_.Lock(10000, 1000) != pp::NamedLease::LockResult::Ok || !busy_.BeginWrite()) return false;
        pp::tapop::ShmSetOperation(Block(), op);
        busy_.EndWrite();
        c2s_.Set();
        bool answered = false;
        for (int i = 0; i < 100 && !answered; ++i) answered = s2c_.Wait(100) && busy_.Answered();
        busy_.Unlock();
        return answered;
    }
    // A request signalled without the turn: true when a reply came within ms.
    bool RequestOutOfTurn(uint8_t op, uint32_t ms) {
        pp::tapop::ShmSetOperation(Block(), op);
        c2s_.Set();
        return s2c_.Wait(ms);
    }

private:
    pp::SharedMemory block_;
    pp::NamedEvent c2s_, s2c_;
    pp::NamedLease busy_;
};

TEST_F(ServerE2E, SharedMemoryChannel) {
    ShmChannel ch;
    ASSERT_TRUE(ch.Open());
    uint8_t* b = ch.Block();

    // A request written and signalled by a client that does not hold the turn is not served.
    std::memset(b, 0x11, 16);
    EXPECT_FALSE(ch.RequestOutOfTurn(255, 300));
    EXPECT_EQ(b[4], 0x11) << "the block is as it was";

    // The probe answers 0x55, 0xAA, 37 and changes nothing else.
    std::memset(b, 0x11, 16);
    ASSERT_TRUE(ch.Request(255));
    EXPECT_EQ(b[4], 0x55);
    EXPECT_EQ(b[5], 0xAA);
    EXPECT_EQ(b[6], 37);
    EXPECT_EQ(b[7], 0x11);
    EXPECT_EQ(b[0], 255);

    // Driver details: five reply words, the records at offset 256, no server address.
    std::memset(b, 0, 512);
    int32_t capacity = 4;
    ASSERT_TRUE(pp::tapop::ShmWrite(pp::tapop::codec::Int, b, pp::tapop::kShmBlockSize, &capacity));
    ASSERT_TRUE(ch.Request(3));
    EXPECT_EQ(pp::tapop::LoadLE32(b + 4), 1u);
    EXPECT_EQ(pp::tapop::LoadLE32(b + 8), 37u);
    EXPECT_EQ(pp::tapop::LoadLE32(b + 12), 0u);
    EXPECT_EQ(pp::tapop::LoadLE32(b + 16), 513u);
    uint32_t address = pp::tapop::LoadLE32(b + 20);
    EXPECT_TRUE(address == 0 || address == 256) << "only the block offset, never a server pointer";
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 256 + 3), "Tarn316");

    // A run block whose count reaches beyond the block is refused with 9.
    std::memset(b, 0, 512);
    pp::tapop::StoreLE32(b + 16, 0x10000);  // ParamBlock word count: 256 KB of words
    pp::tapop::StoreLE32(b + 20, 256);
    ASSERT_TRUE(ch.Request(21));
    EXPECT_EQ(static_cast<int32_t>(pp::tapop::LoadLE32(b + 12)), 9);

    // A connection opened through the block and left open: the server still shuts down cleanly
    // (the suite's tear-down checks its exit code).
    TAPOp_OpenConnectionIn open{};
    open.IRLen = 4;
    open.startState = 1;
    pp::tapop::CopyText(open.debuggerName, sizeof open.debuggerName, "shm-debugger");
    pp::tapop::CopyText(open.driverName, sizeof open.driverName, "Tarn316");
    std::memset(b, 0, 512);
    ASSERT_TRUE(pp::tapop::ShmWrite(b, pp::tapop::kShmBlockSize, open));
    ASSERT_TRUE(ch.Request(1));
    EXPECT_EQ(pp::tapop::LoadLE32(b + 8), 0u) << "err";
    EXPECT_LT(b[4], 100) << "connection id";

    // Operation 35 leaves the block as it was.
    std::memset(b + 4, 0x22, 8);
    ASSERT_TRUE(ch.Request(35));
    EXPECT_EQ(b[4], 0x22);
    EXPECT_EQ(b[11], 0x22);
}

// Sets a macro step parameter by its name in the protocol's step table.
void SetParam(uint32_t procedure, const char* name, uint32_t value, uint32_t values[pp::tapop::kMaxMacroParams]) {
    const pp::tapop::MacroStepInfo* info = pp::tapop::FindMacroStep(procedure);
    for (uint32_t i = 0; info && i < info->count; ++i)
        if (std::strcmp(info->params[i].name, name) == 0) values[i] = value;
}

// Defines one macro step with every parameter fixed except those in `variable`.
TAPOp_Error DefineStep(RpcClient& c, uint8_t id, uint8_t macroNo, uint32_t procedure, const uint32_t* values,
                       uint32_t variable) {
    const pp::tapop::MacroStepInfo* info = pp::tapop::FindMacroStep(procedure);
    uint32_t mask = ((1u << info->count) - 1) & ~variable;
    TAPOp_DefineMacroIn in{};
    in.connectId = id;
    in.macroNo = macroNo;
    in.nTimes = 1;
    EXPECT_TRUE(pp::tapop::FormatMacroStepDescriptor(procedure, mask, in.callDetails));
    uint8_t block[128];
    size_t pos = 0;
    EXPECT_EQ(pp::tapop::WriteMacroParams(procedure, mask, values, block, sizeof block, &pos), pp::tapop::kOk);
    in.ParamBlock.len = static_cast<uint32_t>(pos);
    in.ParamBlock.val = block;
    TAPOp_Error err = pp::tapop::FromCode(-1);
    EXPECT_EQ(c.Call(20, &in, &err), RPC_SUCCESS);
    return err;
}

TEST_F(ServerE2E, ConnectionScansAndMacroOverRpcAndSharedMemory) {
    RpcClient c(port_);
    ASSERT_TRUE(c.ok());

    TAPOp_OpenConnectionIn open{};
    open.TAPPos = 0;
    open.numScanChains = 1;
    open.scanChains[0] = 1;
    open.startState = 1;
    open.IRLen = 4;
    open.intest = 0xC;
    open.SCSRlen = 4;
    open.scan_n = 2;
    pp::tapop::CopyText(open.debuggerName, sizeof open.debuggerName, "e2e-debugger");
    pp::tapop::CopyText(open.driverName, sizeof open.driverName, "Tarn316");
    TAPOp_OpenConnectionOut opened{};
    ASSERT_EQ(c.Call(1, &open, &opened), RPC_SUCCESS);
    ASSERT_EQ(opened.err, pp::tapop::kOk);
    const uint8_t id = opened.connectId;

    // The document records the connection: the driver now reads as connected.
    int32_t capacity = 4;
    TAPOp_GetDriverDetailsOut details{};
    ASSERT_EQ(c.Call(3, &capacity, &details), RPC_SUCCESS);
    DrvDetails d[4];
    uint32_t count = 0;
    ASSERT_TRUE(pp::tapop::ReadDriverRecords(details, d, 4, &count));
    EXPECT_EQ(d[0].IsConnected, 1);
    pp::tapop::FreeRecord(details);

    // IR then DR scans of the 8-bit data register (instruction 5) over RPC.
    TarnTAP_AccessIR_nClksIn ir{};
    ir.connectId = id;
    ir.TDI = 5;
    TAPOp_Error err = pp::tapop::FromCode(-1);
    ASSERT_EQ(c.Call(42, &ir, &err), RPC_SUCCESS);
    ASSERT_EQ(err, pp::tapop::kOk);
    TarnTAP_AccessDR_WIn w{};
    w.connectId = id;
    w.TDI = {0xA5, 0};
    w.WRmask = {0xFFFFFFFFu, 0xFF};
    w.len = 8;
    ASSERT_EQ(c.Call(6, &w, &err), RPC_SUCCESS);
    ASSERT_EQ(err, pp::tapop::kOk);
    TarnTAP_AccessDR_RWIn rw{};
    rw.connectId = id;
    rw.len = 8;
    rw.WRmask = {0, 0};
    rw.deselect = 1;
    TarnTAP_AccessDR_RWOut rwOut{};
    ASSERT_EQ(c.Call(5, &rw, &rwOut), RPC_SUCCESS);
    ASSERT_EQ(rwOut.err, pp::tapop::kOk);
    EXPECT_EQ(rwOut.TDO.low & 0xFF, 0xA5u);

    // The same connection through the shared-memory block: the generic DR scan reads it back.
    ShmChannel ch;
    ASSERT_TRUE(ch.Open());
    uint8_t* b = ch.Block();
    std::memset(b, 0, 512);
    ASSERT_TRUE(pp::tapop::ShmWrite(b, pp::tapop::kShmBlockSize, ir));
    ASSERT_TRUE(ch.Request(42));
    EXPECT_EQ(pp::tapop::LoadLE32(b + 4), 0u);
    ASSERT_TRUE(pp::tapop::ShmWrite(b, pp::tapop::kShmBlockSize, rw));
    ASSERT_TRUE(ch.Request(5));
    TarnTAP_AccessDR_RWOut shmOut{};
    ASSERT_TRUE(pp::tapop::ShmRead(b, pp::tapop::kShmBlockSize, shmOut));
    EXPECT_EQ(shmOut.err, pp::tapop::kOk);
    EXPECT_EQ(shmOut.TDO.low & 0xFF, 0xA5u);

    // A macro: select the register, write a value taken from the run block, read it back.
    uint32_t v[pp::tapop::kMaxMacroParams] = {};
    SetParam(42, "TDI", 5, v);
    ASSERT_EQ(DefineStep(c, id, 3, 42, v, 0), pp::tapop::kOk);
    uint32_t wv[pp::tapop::kMaxMacroParams] = {};
    SetParam(6, "len", 8, wv);
    SetParam(6, "WRmask low", 0xFFFFFFFFu, wv);
    SetParam(6, "WRmask high", 0xFF, wv);
    ASSERT_EQ(DefineStep(c, id, 3, 6, wv, 1u << 0), pp::tapop::kOk);  // "TDI low" from the run block
    uint32_t rv[pp::tapop::kMaxMacroParams] = {};
    SetParam(5, "len", 8, rv);
    ASSERT_EQ(DefineStep(c, id, 3, 5, rv, 0), pp::tapop::kOk);
    uint32_t word = 0x5A;
    TAPOp_RunMacroIn run{};
    run.connectId = id;
    run.macroNo = 3;
    run.nTimes = 1;
    run.deselect = 1;
    run.resultSize = 8;
    run.ParamBlock.len = 1;
    run.ParamBlock.val = &word;
    TAPOp_RunMacroOut runOut{};
    ASSERT_EQ(c.Call(21, &run, &runOut), RPC_SUCCESS);
    EXPECT_EQ(runOut.err, pp::tapop::kOk) << "line " << runOut.lineno_error;
    ASSERT_GE(runOut.resultBlock.len, 1u);
    EXPECT_EQ(runOut.resultBlock.val[0] & 0xFF, 0x5Au);
    pp::tapop::FreeRecord(runOut);

    // A run through the shared-memory block: false when the block cannot carry it or no reply came.
    auto shmRun = [&](const TAPOp_RunMacroIn& in, TAPOp_RunMacroOut* out) {
        std::memset(b, 0, 512);
        return pp::tapop::ShmWrite(b, pp::tapop::kShmBlockSize, in) && ch.Request(21) &&
               pp::tapop::ShmRead(b, pp::tapop::kShmBlockSize, *out);
    };
    auto words = [](const TAPOp_RunMacroOut& out) {
        return std::vector<uint32_t>(out.resultBlock.val, out.resultBlock.val + out.resultBlock.len);
    };

    // The reply carries the words of the bytes produced, whatever room the caller left: a macro of
    // two reads fills 10 bytes, then the one above 5 bytes (two words, the second word's last three
    // bytes cleared, not left from the run before), over both transports.
    ASSERT_EQ(DefineStep(c, id, 4, 5, rv, 0), pp::tapop::kOk);
    ASSERT_EQ(DefineStep(c, id, 4, 5, rv, 0), pp::tapop::kOk);
    for (uint8_t macro : {uint8_t{4}, uint8_t{3}}) {
        TAPOp_RunMacroIn roomy = run;
        roomy.macroNo = macro;
        roomy.resultSize = pp::tapop::kMaxResultBytes;
        const uint32_t produced = macro == 4 ? 10 : 5;
        const std::vector<uint32_t> want =
            macro == 4 ? std::vector<uint32_t>{0x5Au, 0x5A00u, 0u} : std::vector<uint32_t>{0x5Au, 0u};
        TAPOp_RunMacroOut rpcOut{};
        ASSERT_EQ(c.Call(21, &roomy, &rpcOut), RPC_SUCCESS);
        EXPECT_EQ(rpcOut.resultSize, produced);
        EXPECT_EQ(words(rpcOut), want) << "RPC, macro " << int(macro);
        pp::tapop::FreeRecord(rpcOut);
        TAPOp_RunMacroOut shmOut{};
        ASSERT_TRUE(shmRun(roomy, &shmOut));
        EXPECT_EQ(shmOut.resultSize, produced);
        EXPECT_EQ(words(shmOut), want) << "shared memory, macro " << int(macro);
        pp::tapop::FreeRecord(shmOut);
    }

    // The engine judges the caller's result capacity, over both transports: 8192 bytes run, one
    // byte more is refused with 24 (no room for the results) and nothing runs.
    for (uint32_t size : {8192u, 8193u, 0x10000u}) {
        const TAPOp_Error want = size <= 8192 ? pp::tapop::kOk : pp::tapop::kErrResultSpace;
        run.resultSize = size;
        TAPOp_RunMacroOut big{};
        ASSERT_EQ(c.Call(21, &run, &big), RPC_SUCCESS);
        EXPECT_EQ(big.err, want) << "RPC, capacity " << size;
        pp::tapop::FreeRecord(big);
        TAPOp_RunMacroOut shmOut{};
        ASSERT_TRUE(shmRun(run, &shmOut));
        EXPECT_EQ(shmOut.err, want) << "shared memory, capacity " << size;
        pp::tapop::FreeRecord(shmOut);
    }

    ASSERT_EQ(c.Call(2, &id, &err), RPC_SUCCESS);
    EXPECT_EQ(err, pp::tapop::kOk);
    ASSERT_EQ(c.Call(36, &id, &err), RPC_SUCCESS);
    EXPECT_EQ(err, pp::tapop::kErrClosedConnection) << "a closed connection does not answer a ping";

    std::string log;
    for (int i = 0; i < 100; ++i) {
        log = ReadFile(dir_ + "/protocol.log");
        // The close's result line is written after its engine lines: wait for the whole call.
        if (log.find(" : Disconnected from TAP 0\n => err=0\n") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    const std::string conn = ": ConId " + std::to_string(id) + ": ";
    const std::vector<std::string> expected = {
        // The engine's own lines (display flag 1) complete the partial protocol line before them.
        ": ConId -1: TAPOp_OpenConnection(TAPPos=0, numScanChains=1, scanChains={1}, startState=1, IRLen=4, intest=12, "
        "SCSRlen=4, scan_n=2, allowAutoDisconnect=0, debuggerName=\"e2e-debugger\", driverName=\"Tarn316\")\n",
        " : e2e-debugger connected to TAP 0 using driver Tarn316\n => err=0, connectId=" + std::to_string(id) + "\n",
        conn + "TarnTAP_AccessIR_nClks(TDI=0x0005, TDIrev=0, nclks=0, deselect=0) => err=0\n",
        conn +
            "TarnTAP_AccessDR_W(TDI=0x00000000A5, TDIrev=0, len=8, WRoffset=0, WRmask=0xFFFFFFFFFF, nclks=0, "
            "deselect=0) => err=0\n",
        conn +
            "TarnTAP_AccessDR_RW(TDI=0x0000000000, TDIrev=0, TDOrev=0, len=8, WRoffset=0, WRmask=0x0000000000, "
            "RDoffset=0, "
            "nclks=0, deselect=1) => err=0, TDO=0x00000000A5\n",
        conn +
            "TAPOp_RunMacro(macroNo=3, nTimes=1, deselect=1, resultSize=8, ParamBlock_len=1, ParamBlock=0x5A 0x00 0x00 "
            "0x00 ) => "
            "err=0, loopno_error=",
        conn + "TAPOp_CloseConnection(connectId=" + std::to_string(id) + ")\n",
        " : Disconnected from TAP 0\n => err=0\n",
    };
    for (const std::string& e : expected) EXPECT_NE(log.find(e), std::string::npos) << e << "\n---\n" << log;
}

// ---- A long macro run gives way between its passes ----

// A connection of its own to the register board's TAP, using scan chain `chain` so that several
// live side by side.
uint8_t OpenOwn(RpcClient& c, uint8_t chain) {
    const int id = c.OpenConnection(0, "Tarn316", "", chain);
    EXPECT_GE(id, 0);
    return static_cast<uint8_t>(id);
}

// A macro of one step that waits `us` microseconds.
TAPOp_Error DefineWait(RpcClient& c, uint8_t id, uint8_t macroNo, uint32_t us) {
    uint32_t v[pp::tapop::kMaxMacroParams] = {};
    SetParam(pp::tapop::kProcWait, "us_delay", us, v);
    return DefineStep(c, id, macroNo, pp::tapop::kProcWait, v, 0);
}

TAPOp_RunMacroOut RunMacro(RpcClient& c, uint8_t id, uint8_t macroNo, int32_t nTimes, std::vector<uint32_t>* block,
                           uint32_t resultSize) {
    TAPOp_RunMacroIn run{};
    run.connectId = id;
    run.macroNo = macroNo;
    run.nTimes = nTimes;
    run.deselect = 1;
    run.resultSize = resultSize;
    run.ParamBlock.len = block ? static_cast<uint32_t>(block->size()) : 0;
    run.ParamBlock.val = block && !block->empty() ? block->data() : nullptr;
    TAPOp_RunMacroOut out{};
    EXPECT_EQ(c.Call(pp::tapop::kProcRunMacro, &run, &out), RPC_SUCCESS);
    return out;
}

// Another client's calls while a run holds the chain: what each is answered. Scans of another
// connection find the chain held (2); calls that need no chain run, the macro store's included.
struct OtherClient {
    RpcClient& c;
    uint8_t id;
    ShmChannel* shm;  // null while the run itself goes through the block

    TAPOp_Error Scan() {
        TarnTAP_AccessIR_nClksIn ir{};
        ir.connectId = id;
        ir.TDI = 5;
        ir.deselect = 1;
        TAPOp_Error err = pp::tapop::FromCode(-1);
        EXPECT_EQ(c.Call(pp::tapop::kProcTarnAccessIR_nClks, &ir, &err), RPC_SUCCESS);
        return err;
    }
    // A procedure whose argument is the connection id, with its result record.
    template <class Out>
    TAPOp_Error Bare(uint32_t procedure, Out out) {
        EXPECT_EQ(c.Call(procedure, &id, &out), RPC_SUCCESS);
        if constexpr (std::is_same_v<Out, TAPOp_Error>) {
            return out;
        } else {
            return out.err;
        }
    }
    TAPOp_Error DefineAndDelete() {
        if (TAPOp_Error e = DefineWait(c, id, 1, 1); e != pp::tapop::kOk) return e;
        TAPOp_DisplayMacroIn del{};
        del.connectId = id;
        del.macroNo = 1;
        TAPOp_Error err = pp::tapop::FromCode(-1);
        EXPECT_EQ(c.Call(pp::tapop::kProcDeleteMacro, &del, &err), RPC_SUCCESS);
        return err;
    }
    TAPOp_Error Fill() {
        uint32_t word = 0x01020304;
        TAPOp_FillMacroBufferIn fill{};
        fill.connectId = id;
        fill.bufferNo = 1;
        fill.ParamBlock.len = 1;
        fill.ParamBlock.val = &word;
        TAPOp_Error err = pp::tapop::FromCode(-1);
        EXPECT_EQ(c.Call(pp::tapop::kProcFillMacroBuffer, &fill, &err), RPC_SUCCESS);
        return err;
    }
    // A ping through the shared-memory channel, served by the server's other thread; 0 without one.
    TAPOp_Error ShmPing() {
        if (!shm) return pp::tapop::kOk;
        uint8_t* b = shm->Block();
        std::memset(b, 0, 16);
        b[4] = id;
        if (!shm->Request(pp::tapop::kProcPingServer)) return pp::tapop::FromCode(-1);
        return pp::tapop::FromCode(static_cast<int32_t>(pp::tapop::LoadLE32(b + 4)));
    }

    // One round of the calls above but the scan, all answered 0 whether a run holds the chain or
    // not; false (with the call named) when one was answered otherwise.
    bool Round(std::string* failed) {
        const struct {
            const char* name;
            TAPOp_Error got, want;
        } calls[] = {
            {"ping", Bare(pp::tapop::kProcPingServer, TAPOp_Error{-1}), pp::tapop::kOk},
            {"interface flags", Bare(pp::tapop::kProcReadPPBFlags, TAPOp_ReadPPBFlagsOut{}), pp::tapop::kOk},
            {"private flags", Bare(pp::tapop::kProcReadPrivateFlags, TAPOp_ReadPrivateFlagsOut{}), pp::tapop::kOk},
            {"define and delete a macro", DefineAndDelete(), pp::tapop::kOk},
            {"fill a macro buffer", Fill(), pp::tapop::kOk},
            {"ping over shared memory", ShmPing(), pp::tapop::kOk},
        };
        for (const auto& k : calls) {
            if (k.got != k.want) {
                *failed = std::string(k.name) + " answered " + std::to_string(pp::tapop::Code(k.got));
                return false;
            }
        }
        return true;
    }
};

// One client runs a macro that would wait a millisecond in each of 65536 passes (more than a
// minute), over RPC or through the shared-memory block. Another client, on another connection of
// the same TAP, waits until its scan finds the chain held by the run, then makes up to thirty-five
// calls over RPC and shared memory (its scans answered 2, the chain being held): each is answered
// while the run goes on (it gives way in its waits). Last it deletes the running macro, or closes
// the running connection (both clients are this host's): the run stops as a call would begin, with
// 20 or 7, where its wait gave way, and the chain is free again.
TEST_F(ServerE2E, AnotherClientsCallsAreAnsweredBetweenTheRunsPasses) {
    RpcClient a(port_), b(port_);
    ASSERT_TRUE(a.ok() && b.ok());
    ShmChannel shm;
    ASSERT_TRUE(shm.Open());
    const uint8_t otherId = OpenOwn(b, 6);
    const struct {
        bool throughBlock;
        uint32_t procedure;
        TAPOp_Error stop;
    } cases[] = {
        {false, pp::tapop::kProcDeleteMacro, pp::tapop::kErrUndefinedMacro},
        {false, pp::tapop::kProcCloseConnection, pp::tapop::kErrClosedConnection},
        {true, pp::tapop::kProcCloseConnection, pp::tapop::kErrClosedConnection},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.throughBlock ? "shared memory" : "RPC") + " run ended by procedure " +
                     std::to_string(k.procedure));
        OtherClient other{b, otherId, k.throughBlock ? nullptr : &shm};
        const uint8_t runner = OpenOwn(a, 5);
        ASSERT_EQ(DefineWait(a, runner, 7, 1000), pp::tapop::kOk);
        std::atomic<bool> returned{false};
        auto run = std::async(std::launch::async, [&] {
            TAPOp_RunMacroOut out{};
            if (k.throughBlock) {
                TAPOp_RunMacroIn in{};
                in.connectId = runner;
                in.macroNo = 7;
                in.nTimes = 65536;
                in.deselect = 1;
                uint8_t* block = shm.Block();
                std::memset(block, 0, 512);
                const bool answered = pp::tapop::ShmWrite(block, pp::tapop::kShmBlockSize, in) && shm.Request(21) &&
                                      pp::tapop::ShmRead(block, pp::tapop::kShmBlockSize, out);
                EXPECT_TRUE(answered);
            } else {
                out = RunMacro(a, runner, 7, 65536, nullptr, 0);
            }
            returned = true;
            return out;
        });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        TAPOp_Error first = pp::tapop::kOk;
        while (!returned && std::chrono::steady_clock::now() < deadline && (first = other.Scan()) == pp::tapop::kOk) {
        }
        ASSERT_EQ(first, pp::tapop::kErrBusy) << "the run was never seen holding the chain";
        for (int round = 0; round < 5; ++round) {
            std::string failed;
            ASSERT_TRUE(other.Round(&failed)) << "round " << round << ": " << failed;
            ASSERT_EQ(other.Scan(), pp::tapop::kErrBusy) << "round " << round;
        }
        EXPECT_FALSE(returned) << "the other client's calls waited for the run";

        TAPOp_Error err = pp::tapop::FromCode(-1);
        TAPOp_DisplayMacroIn macro{};
        macro.connectId = runner;
        macro.macroNo = 7;
        if (k.procedure == pp::tapop::kProcDeleteMacro) {
            ASSERT_EQ(b.Call(k.procedure, &macro, &err), RPC_SUCCESS);
        } else {
            ASSERT_EQ(b.Call(k.procedure, &runner, &err), RPC_SUCCESS);
        }
        EXPECT_EQ(err, pp::tapop::kOk);
        TAPOp_RunMacroOut out = run.get();
        EXPECT_EQ(out.err, k.stop);
        EXPECT_EQ(out.lineno_error, 1u);
        EXPECT_GE(out.loopno_error, 1u);
        EXPECT_LT(out.loopno_error, 65536u);
        EXPECT_EQ(out.resultSize, 0u);
        pp::tapop::FreeRecord(out);
        EXPECT_EQ(other.Scan(), pp::tapop::kOk) << "the chain is free again";
        if (k.procedure == pp::tapop::kProcDeleteMacro) {
            ASSERT_EQ(a.Call(pp::tapop::kProcCloseConnection, &runner, &err), RPC_SUCCESS);
            EXPECT_EQ(err, pp::tapop::kOk);
        }
    }
    TAPOp_Error err = pp::tapop::FromCode(-1);
    ASSERT_EQ(b.Call(pp::tapop::kProcCloseConnection, &otherId, &err), RPC_SUCCESS);
    EXPECT_EQ(err, pp::tapop::kOk);
}

// A run of 1600 passes, each selecting the 8-bit register, waiting two milliseconds, writing the
// pass's value from the run block and reading it back through the queued read of the Tarn-TAP
// scan, returns the same 8000 bytes alone and while another client calls all along: the
// run block is taken on where it stopped after each gap, and the queued read-backs of a pass land
// before the gap. Its protocol log line stays whole. The run's waits alone take 3.2 s, more than
// twice the time the server keeps a call that waits for the chain (kParkedCallMs), so the other
// client's scan is answered busy while the run goes on, not only when the run has let the chain go.
TEST_F(ServerE2E, ARunThatGivesWayReturnsWhatItReturnsAlone) {
    RpcClient a(port_), b(port_);
    ASSERT_TRUE(a.ok() && b.ok());
    ShmChannel shm;
    ASSERT_TRUE(shm.Open());
    const uint8_t runner = OpenOwn(a, 5);
    OtherClient other{b, OpenOwn(b, 6), &shm};
    constexpr uint8_t kMacro = 8;
    constexpr int32_t kPasses = 1600;
    uint32_t ir[pp::tapop::kMaxMacroParams] = {};
    SetParam(pp::tapop::kProcTarnAccessIR_nClks, "TDI", 5, ir);
    ASSERT_EQ(DefineStep(a, runner, kMacro, pp::tapop::kProcTarnAccessIR_nClks, ir, 0), pp::tapop::kOk);
    ASSERT_EQ(DefineWait(a, runner, kMacro, 2000), pp::tapop::kOk);
    uint32_t w[pp::tapop::kMaxMacroParams] = {};
    SetParam(pp::tapop::kProcTarnAccessDR_W, "len", 8, w);
    SetParam(pp::tapop::kProcTarnAccessDR_W, "WRmask low", 0xFFFFFFFFu, w);
    SetParam(pp::tapop::kProcTarnAccessDR_W, "WRmask high", 0xFF, w);
    ASSERT_EQ(DefineStep(a, runner, kMacro, pp::tapop::kProcTarnAccessDR_W, w, 1u << 0), pp::tapop::kOk);  // "TDI low"
    uint32_t r[pp::tapop::kMaxMacroParams] = {};
    SetParam(pp::tapop::kProcTarnAccessDR_RW, "len", 8, r);
    // The read comes last: its deselect ends the run's hold of the chain.
    ASSERT_EQ(DefineStep(a, runner, kMacro, pp::tapop::kProcTarnAccessDR_RW, r, 0), pp::tapop::kOk);
    std::vector<uint32_t> block(kPasses);
    for (int32_t p = 0; p < kPasses; ++p) block[p] = static_cast<uint32_t>(p * 37 + 11) & 0xFF;
    auto bytes = [](const TAPOp_RunMacroOut& out) {
        std::vector<uint8_t> v(size_t{out.resultBlock.len} * 4);
        for (uint32_t i = 0; i < out.resultBlock.len; ++i) pp::tapop::StoreLE32(&v[i * 4], out.resultBlock.val[i]);
        v.resize(std::min<size_t>(v.size(), out.resultSize));
        return v;
    };

    TAPOp_RunMacroOut alone = RunMacro(a, runner, kMacro, kPasses, &block, 5 * kPasses);
    ASSERT_EQ(alone.err, pp::tapop::kOk) << "line " << alone.lineno_error << " loop " << alone.loopno_error;
    const std::vector<uint8_t> want = bytes(alone);
    ASSERT_EQ(want.size(), 5u * kPasses);
    for (int32_t p = 0; p < kPasses; ++p) ASSERT_EQ(want[5 * p], block[p]) << "pass " << p + 1;
    pp::tapop::FreeRecord(alone);

    // The other client calls before the run begins and on until it has returned.
    std::atomic<bool> returned{false};
    std::atomic<int> busy{0};
    std::promise<void> calling;
    std::string failed;
    std::thread caller([&] {
        bool first = true;
        while (!returned) {
            const TAPOp_Error scan = other.Scan();
            if (scan == pp::tapop::kErrBusy) ++busy;
            if (first) calling.set_value();
            first = false;
            if (scan == pp::tapop::kErrBusy && !other.Round(&failed)) break;
        }
    });
    calling.get_future().wait();
    TAPOp_RunMacroOut shared = RunMacro(a, runner, kMacro, kPasses, &block, 5 * kPasses);
    returned = true;
    caller.join();
    EXPECT_EQ(failed, "");
    // The chain is held by the run only while it runs: a scan answered 2 came in its gaps.
    EXPECT_GT(busy.load(), 0) << "no call of the other client came while the run went on";
    EXPECT_EQ(shared.err, pp::tapop::kOk) << "line " << shared.lineno_error << " loop " << shared.loopno_error;
    EXPECT_EQ(shared.loopno_error, static_cast<uint32_t>(kPasses));
    EXPECT_EQ(bytes(shared), want);
    pp::tapop::FreeRecord(shared);

    // Both runs' log lines are whole: arguments, the result and its bytes on one line.
    const std::string head = ": ConId " + std::to_string(runner) + ": TAPOp_RunMacro(macroNo=8, nTimes=1600,";
    std::string log;
    size_t lines = 0;
    for (int i = 0; i < 200 && lines < 2; ++i) {
        log = ReadFile(dir_ + "/protocol.log");
        lines = 0;
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find(") => err=0, loopno_error=1600, lineno_error=4, resultSize=8000, resultBlock=0x0B ") !=
                std::string::npos)
                ++lines;
        }
        if (lines < 2) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(lines, 2u);
    TAPOp_Error err = pp::tapop::FromCode(-1);
    for (uint8_t id : {runner, other.id}) {
        ASSERT_EQ(b.Call(pp::tapop::kProcCloseConnection, &id, &err), RPC_SUCCESS);
        EXPECT_EQ(err, pp::tapop::kOk);
    }
}

// Runs a second server beside the suite's one (another instance name) and returns it started.
bool StartOther(ServerProcess& s, const std::string& instance, const std::vector<std::string>& args,
                std::string* error) {
    std::string saved = Env("POLYPROBE_INSTANCE");
    setenv("POLYPROBE_INSTANCE", (saved + "-" + instance).c_str(), 1);
    bool started = s.Start(args, error);
    setenv("POLYPROBE_INSTANCE", saved.c_str(), 1);
    return started;
}

// A second server of the same user ends at once; given the running server's protocol log it ends
// before it opens the log, so the running server's lines stay.
TEST_F(ServerE2E, SecondServerOfTheSameUserEnds) {
    const std::string log = dir_ + "/protocol.log";
    {
        RpcClient c(port_);
        ASSERT_TRUE(c.ok());
        int32_t capacity = 1;
        TAPOp_GetDriverDetailsOut out{};
        ASSERT_EQ(c.Call(3, &capacity, &out), RPC_SUCCESS);
        pp::tapop::FreeRecord(out);
    }
    std::string before;
    for (int i = 0; i < 600 && before.find("TAPOp_GetDriverDetails") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        before = ReadFile(log);
    }
    ASSERT_NE(before.find("TAPOp_GetDriverDetails"), std::string::npos) << before;

    ServerProcess second;
    std::string error;
    ASSERT_TRUE(second.Start({"--headless", "--port", std::to_string(FreePort()), "--log", log}, &error)) << error;
    EXPECT_EQ(second.WaitExit(60), 1);
    EXPECT_NE(second.stderrText.find(
                  "There appears to be another Server running on this machine.\nOnly one Server can run on "
                  "a machine as it is addressed by the machine's network name or IP address. This "
                  "application will terminate."),
              std::string::npos)
        << second.stderrText;
    EXPECT_EQ(ReadFile(log).compare(0, before.size(), before), 0) << "the running server's log was emptied";
}

// A start-up option given in the environment holds for that run only: a run that refuses network
// clients through it leaves the settings file as it was, and the next run serves them.
TEST_F(ServerE2E, AnEnvironmentOverrideHoldsForItsRunOnly) {
    fs::create_directories(dir_ + "/override");
    setenv("POLYPROBE_CONFIG_DIR", (dir_ + "/override").c_str(), 1);
    for (const bool overridden : {true, false}) {
        SCOPED_TRACE(overridden ? "overridden" : "as saved");
        if (overridden) setenv("POLYPROBE_STARTUPOPTIONS_REMOTEACCESSALLOWED", "0", 1);
        const uint16_t port = FreePort();
        ServerProcess s;
        std::string error;
        const bool started = StartOther(s, "override", {"--headless", "--port", std::to_string(port)}, &error);
        unsetenv("POLYPROBE_STARTUPOPTIONS_REMOTEACCESSALLOWED");
        ASSERT_TRUE(started) << error;
        ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
        RpcClient c(port);
        EXPECT_EQ(c.ok(), !overridden);
        EXPECT_EQ(s.Stop(), 0) << s.stderrText;
    }
    setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
    EXPECT_EQ(ReadFile(dir_ + "/override/polyprobe.ini").find("RemoteAccessAllowed=0"), std::string::npos);
}

// A server restarted at once on the same port, while the one before is still shutting down (an
// agent's connection open across it), waits for that one to go and serves on the port.
TEST_F(ServerE2E, AServerRestartedAtOnceOnTheSamePortStarts) {
    const uint16_t port = FreePort();
    const std::vector<std::string> args = {"--headless", "--port", std::to_string(port)};
    ServerProcess first;
    std::string error;
    ASSERT_TRUE(StartOther(first, "restart", args, &error)) << error;
    ASSERT_TRUE(first.WaitReady(60)) << first.stderrText;
    RpcClient held(port);
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held.CallNull(), RPC_SUCCESS);
    kill(first.pid, SIGTERM);
    ServerProcess second;
    ASSERT_TRUE(StartOther(second, "restart", args, &error)) << error;
    EXPECT_EQ(first.WaitExit(60), 0) << first.stderrText;
    ASSERT_TRUE(second.WaitReady(60)) << second.stderrText;
    RpcClient c(port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.CallNull(), RPC_SUCCESS);
    EXPECT_EQ(second.Stop(), 0) << second.stderrText;
}

// A server started while another one of the user is still ending (its presence and its port still
// held, as while its shutdown runs) waits for that one's process to go, then serves on the port.
// The test stands in for the ending server: it holds the two flags and the port itself.
TEST_F(ServerE2E, AServerStartedWhileAnotherIsEndingWaitsForIt) {
    const uint16_t port = FreePort();
    const std::string instance = instance_ + "-ending";
    setenv("POLYPROBE_INSTANCE", instance.c_str(), 1);
    auto running = std::make_unique<pp::NamedFlag>();
    auto ending = std::make_unique<pp::NamedFlag>();
    const bool raised = running->Create("SERVER_RUNNING") && ending->Create("SERVER_ENDING");
    setenv("POLYPROBE_INSTANCE", instance_.c_str(), 1);
    ASSERT_TRUE(raised) << running->Error() << ending->Error();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    ServerProcess s;
    std::string error;
    ASSERT_TRUE(StartOther(s, "ending", {"--headless", "--port", std::to_string(port)}, &error)) << error;
    // The ending server's shutdown takes a while; the new one is not ready meanwhile.
    EXPECT_FALSE(s.WaitReady(3)) << s.stderrText;
    ASSERT_GT(s.pid, 0) << "the new server ended while the other was ending\n" << s.stderrText;
    running->Release();
    close(listener);
    ending->Release();  // the ending server's process has gone
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    RpcClient c(port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.CallNull(), RPC_SUCCESS);
    EXPECT_EQ(s.Stop(), 0) << s.stderrText;
}

// Another program holds the server's port, for datagrams or for streams: the RPC service cannot
// start, and the server ends with 1, saying in its notice (the text a window shows in its box) which
// port is in use; the details go to stderr. (A separate instance name keeps it clear of the
// suite's server.)
TEST_F(ServerE2E, APortInUseEndsTheServerNamingThePort) {
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const std::string transport = type == SOCK_DGRAM ? "udp" : "tcp";
        SCOPED_TRACE(transport);
        const uint16_t port = FreePort();
        const int held = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (type == SOCK_STREAM) {
            ASSERT_EQ(listen(held, 1), 0);
        }
        const std::string other = instance_ + "-busy-" + transport;
        setenv("POLYPROBE_INSTANCE", other.c_str(), 1);
        ServerProcess s;
        std::string error;
        const bool started = s.Start({"--headless", "--port", std::to_string(port)}, &error);
        setenv("POLYPROBE_INSTANCE", instance_.c_str(), 1);
        ASSERT_TRUE(started) << error;
        EXPECT_EQ(s.WaitExit(60), 1);
        close(held);
        EXPECT_NE(s.stderrText.find("cannot create " + transport + " service.\n"), std::string::npos) << s.stderrText;
        EXPECT_NE(s.stderrText.find("cannot use port " + std::to_string(port) + " (" + transport + ")"),
                  std::string::npos)
            << s.stderrText;
        EXPECT_NE(s.stderrText.find("Port " + std::to_string(port) + " is already in use by another program"),
                  std::string::npos)
            << s.stderrText;
        EXPECT_EQ(s.stderrText.find("TCP/IP protocol stack"), std::string::npos) << s.stderrText;
    }
}

TEST_F(ServerE2E, BoardFileAndItsConfiguration) {
    std::string board = dir_ + "/two.board";
    std::ofstream(board) << "tap name=core irlen=4 idcode=0x1A5E0F1F\ndevice kind=register\nreg ir=5 length=8\n"
                            "tap name=bs irlen=5 idcode=0x2B900F0F\ndevice kind=boundary\n";
    std::string cfg = dir_ + "/two.cfg";
    std::ofstream(cfg) << "[TITLE]\nTwo TAPs\n[TAP 0]\nTarn316\n[TAP 1]\nunknown5\n";
    uint16_t port = FreePort();
    ServerProcess s;
    std::string error;
    ASSERT_TRUE(StartOther(s, "board", {"--headless", "--port", std::to_string(port), "--board", board, cfg}, &error))
        << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    {
        RpcClient c(port);
        ASSERT_TRUE(c.ok());
        int32_t capacity = 8;
        TAPOp_GetDriverDetailsOut out{};
        ASSERT_EQ(c.Call(3, &capacity, &out), RPC_SUCCESS);
        EXPECT_EQ(out.err, pp::tapop::kOk);
        DrvDetails d[8];
        uint32_t count = 0;
        ASSERT_TRUE(pp::tapop::ReadDriverRecords(out, d, 8, &count));
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(d[1].name, "UNKNOWN");
        EXPECT_EQ(d[1].TAPPos, 1);
        pp::tapop::FreeRecord(out);
    }
    EXPECT_EQ(s.Stop(), 0) << s.stderrText;

    // A configuration error is shown with its file and line; the server runs on without one.
    std::string bad = dir_ + "/bad.cfg";
    std::ofstream(bad) << "[TAP 0]\nTarn316\n[TIMING]\nHigh=300\n";
    ServerProcess t;
    port = FreePort();
    ASSERT_TRUE(StartOther(t, "bad", {"--headless", "--port", std::to_string(port), bad}, &error)) << error;
    ASSERT_TRUE(t.WaitReady(60)) << t.stderrText;
    EXPECT_NE(t.stderrText.find("Timing value in file " + bad + " at line 4 exceeds maximum of 255\n"),
              std::string::npos)
        << t.stderrText;
    {
        RpcClient c(port);
        int32_t capacity = 8;
        TAPOp_GetDriverDetailsOut out{};
        ASSERT_EQ(c.Call(3, &capacity, &out), RPC_SUCCESS);
        EXPECT_EQ(out.err, pp::tapop::kErrNoChain) << "no configuration loaded";
        pp::tapop::FreeRecord(out);
    }
    EXPECT_EQ(t.Stop(), 0) << t.stderrText;

    // A board file that does not load ends the server before it serves anything.
    ServerProcess u;
    ASSERT_TRUE(StartOther(
        u, "noboard", {"--headless", "--port", std::to_string(FreePort()), "--board", dir_ + "/none.board"}, &error));
    EXPECT_EQ(u.WaitExit(60), 2);
    EXPECT_NE(u.stderrText.find("none.board"), std::string::npos) << u.stderrText;
}

TEST_F(ServerE2E, CrashGuardLeftSetDisablesNetworkAccess) {
    // An earlier start that died while bringing up the network leaves the guard at 1.
    // Its own settings directory: the downgrade is saved at exit.
    setenv("POLYPROBE_STARTUPOPTIONS_NETWORKSTARTUPFAIL", "1", 1);
    fs::create_directories(dir_ + "/guard");
    setenv("POLYPROBE_CONFIG_DIR", (dir_ + "/guard").c_str(), 1);
    uint16_t port = FreePort();
    ServerProcess s;
    std::string error;
    bool started = StartOther(s, "guard", {"--headless", "--port", std::to_string(port)}, &error);
    unsetenv("POLYPROBE_STARTUPOPTIONS_NETWORKSTARTUPFAIL");
    setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    EXPECT_NE(s.stderrText.find("The current Start-up Options have 'Allow Network Connections' enabled but there is no "
                                "TCP/IP stack installed on this machine.  Network connections have been disabled.\n"),
              std::string::npos)
        << s.stderrText;
    RpcClient c(port);
    EXPECT_FALSE(c.ok()) << "no RPC service without network access";
    EXPECT_EQ(s.Stop(), 0) << s.stderrText;
    EXPECT_NE(ReadFile(dir_ + "/guard/polyprobe.ini").find("RemoteAccessAllowed=0"), std::string::npos)
        << "the downgrade is kept for the next start";
}

TEST_F(ServerE2E, SwitchAAutoConfiguresTheBoard) {
    uint16_t port = FreePort();
    ServerProcess s;
    std::string error;
    ASSERT_TRUE(StartOther(s, "auto", {"/A", "--headless", "--port", std::to_string(port)}, &error)) << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    std::string autoconf = ReadFile(dir_ + "/AUTOCONF.CFG");
    EXPECT_NE(autoconf.find("[TAP 0]"), std::string::npos) << autoconf;
    {
        RpcClient c(port);
        ASSERT_TRUE(c.ok());
        int32_t capacity = 8;
        TAPOp_GetDriverDetailsOut out{};
        ASSERT_EQ(c.Call(3, &capacity, &out), RPC_SUCCESS);
        EXPECT_EQ(out.err, pp::tapop::kOk) << s.stderrText << autoconf;
        EXPECT_GE(out.numDrivers, 1u);
        pp::tapop::FreeRecord(out);
    }
    EXPECT_EQ(s.Stop(), 0) << s.stderrText;
}

// A configuration file that never ends (a device, or a FIFO nobody writes to), named on the
// command line or as the ConfigFile start-up option, is refused at once with a message; the
// server comes up without a configuration, as after any other configuration error.
TEST_F(ServerE2E, ConfigurationFilesThatNeverEndAreRefused) {
    const std::string fifo = dir_ + "/never.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string file;
        bool asSetting;
    };
    const Case cases[] = {
        {"/dev/zero on the command line", "/dev/zero", false},
        {"a FIFO on the command line", fifo, false},
        {"a FIFO as ConfigFile", fifo, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--headless", "--port", std::to_string(FreePort())};
        if (c.asSetting) {
            setenv("POLYPROBE_STARTUPOPTIONS_CONFIGFILE", c.file.c_str(), 1);
            setenv("POLYPROBE_STARTUPOPTIONS_CONFIGOPTION", "3", 1);
        } else {
            args.push_back(c.file);
        }
        ServerProcess s;
        std::string error;
        const bool started = StartOther(s, "never" + std::to_string(n++), args, &error);
        unsetenv("POLYPROBE_STARTUPOPTIONS_CONFIGFILE");
        unsetenv("POLYPROBE_STARTUPOPTIONS_CONFIGOPTION");
        ASSERT_TRUE(started) << error;
        ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
        EXPECT_NE(s.stderrText.find("File " + c.file + " is not a regular file\n"), std::string::npos) << s.stderrText;
        EXPECT_EQ(s.Stop(), 0) << s.stderrText;
    }
    unlink(fifo.c_str());
}

// A board or settings file that is not a file to read (a FIFO that a writer keeps open, a device
// that gives bytes for ever) never holds up the start-up: a board is refused at once and the
// server ends, a settings file is passed over with a message and the server serves.
TEST_F(ServerE2E, BoardAndSettingsFilesThatAreNoFilesFailFast) {
    const std::string fifo = dir_ + "/slow.board";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string start = "tap name=core irlen=4 idcode=0x1A5E0F1F\n";
    ASSERT_EQ(write(writer, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    for (const std::string& board : {fifo, std::string("/dev/zero")}) {
        ServerProcess s;
        std::string error;
        ASSERT_TRUE(
            StartOther(s, "noboard", {"--headless", "--port", std::to_string(FreePort()), "--board", board}, &error))
            << error;
        EXPECT_EQ(s.WaitExit(60), 2) << s.stderrText;
        EXPECT_NE(s.stderrText.find(board + ": not a regular file\n"), std::string::npos) << s.stderrText;
    }
    close(writer);
    unlink(fifo.c_str());

    for (const std::string kind : {"fifo", "zero"}) {
        const std::string dir = dir_ + "/settings-" + kind;
        fs::create_directories(dir);
        const std::string file = dir + "/polyprobe.ini";
        if (kind == "fifo")
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", file);
        setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
        ServerProcess s;
        std::string error;
        const bool started = StartOther(s, "settings", {"--headless", "--port", std::to_string(FreePort())}, &error);
        setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
        ASSERT_TRUE(started) << error;
        ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
        EXPECT_NE(s.stderrText.find("settings: " + file + ": not a regular file; its settings are not used"),
                  std::string::npos)
            << s.stderrText;
        EXPECT_EQ(s.Stop(), 0) << s.stderrText;
    }
}

}  // namespace
