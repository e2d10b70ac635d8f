// The server's memory over debugger opens: on every shipped board, a server process whose TAP 0 is
// opened and closed again 1000 times over the shared-memory channel and 1000 times over ONC RPC
// (each open the only connection, so each one resets the interface). Prints the server's resident
// size before the cycles and after every 250; a server that keeps something per open grows
// through the rows. `POLYPROBE_BENCH_CYCLES` sets how many cycles each transport runs, and
// `POLYPROBE_BENCH_BOARDS` (names, comma-separated) which boards run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/local/shm_client.h"
#include "protocol/tapop.h"
#include "tests/support/board_server.h"
#include "tests/support/tapop_rpc_client.h"

namespace {

using namespace pp::tapop;

struct Board {
    const char* board;
    const char* config;
};
constexpr Board kBoards[] = {
    {"tarn3_tarn5.board", "tarn3_tarn5.cfg"},
    {"tarn317_tarn318.board", "tarn317_tarn318.cfg"},
    {"tarn513_tarn517.board", "tarn513_tarn517.cfg"},
    {"tarn521_tarn519.board", "tarn521_tarn519.cfg"},
    {"tarn526.board", "tarn526.cfg"},
    {"tarn5_tarn6.board", "tarn5_tarn6.cfg"},
    {"tarn5_trace.board", "tarn5_trace.cfg"},
    {"tarn6.board", "tarn6.cfg"},
    {"vireo.board", "vireo.cfg"},
};

// The resident size of a process in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// One open and close of TAP 0 through `call` (procedure, argument, result); false when either failed.
template <class Call>
bool OpenAndClose(Call call, uint8_t irLength) {
    TAPOp_OpenConnectionIn in{};
    in.TAPPos = 0;
    in.IRLen = irLength;
    in.startState = 1;
    CopyText(in.debuggerName, sizeof in.debuggerName, "memory-bench");
    CopyText(in.driverName, sizeof in.driverName, "bench");
    TAPOp_OpenConnectionOut out{};
    if (!call(kProcOpenConnection, &in, &out) || out.err != kOk) return false;
    uint8_t id = out.connectId;
    TAPOp_Error err = kOk;
    return call(kProcCloseConnection, &id, &err) && err == kOk;
}

// The IR length of TAP 0: the one an open accepts.
template <class Call>
uint8_t FindIrLength(Call call) {
    for (uint8_t length = 1; length < 64; ++length)
        if (OpenAndClose(call, length)) return length;
    return 0;
}

template <class Call>
void Cycles(const char* board, const char* transport, pid_t server, int cycles, Call call) {
    const uint8_t irLength = FindIrLength(call);
    if (irLength == 0) {
        std::printf("board=%s transport=%s no_open\n", board, transport);
        return;
    }
    int failed = 0;
    const long start = ResidentKiB(server);
    std::printf("board=%s transport=%s cycles=0 rss_kib=%ld\n", board, transport, start);
    for (int i = 1; i <= cycles; ++i) {
        failed += OpenAndClose(call, irLength) ? 0 : 1;
        if (i % 250 == 0 || i == cycles)
            std::printf("board=%s transport=%s cycles=%d rss_kib=%ld growth_kib=%ld failed=%d\n", board, transport, i,
                        ResidentKiB(server), ResidentKiB(server) - start, failed);
    }
    std::fflush(stdout);
}

}  // namespace

int main() {
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 0);
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 0);
    const char* count = std::getenv("POLYPROBE_BENCH_CYCLES");
    const int cycles = count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 1000;
    const char* only = std::getenv("POLYPROBE_BENCH_BOARDS");
    for (const Board& b : kBoards) {
        if (only != nullptr &&
            ("," + std::string(only) + ",").find("," + std::string(b.board) + ",") == std::string::npos)
            continue;
        testsupport::BoardServer server;
        server.boardFile = b.board;
        server.configFile = b.config;
        server.driverFiles = {};
        std::string error;
        if (!server.Start("memory-bench", "memory-bench-", &error)) {
            std::printf("board=%s no_server %s\n", b.board, error.c_str());
            server.Stop();
            continue;
        }
        const pid_t pid = server.server->pid;
        pp::local::ShmChannel channel;
        if (channel.Open() == 0) {
            Cycles(b.board, "shm", pid, cycles, [&](uint32_t procedure, const void* in, void* out) {
                const ProcedureInfo* info = FindProcedure(procedure);
                return info != nullptr && channel.Request(procedure, *info->in, in, *info->out, out);
            });
            channel.Close();
        }
        testsupport::RpcClient rpc(server.port);
        Cycles(b.board, "rpc", pid, cycles, [&](uint32_t procedure, const void* in, void* out) {
            return rpc.Call(procedure, in, out) == RPC_SUCCESS;
        });
        server.Stop();
    }
    return 0;
}
