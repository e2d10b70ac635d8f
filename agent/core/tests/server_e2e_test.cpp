// End to end across processes: the PolyprobeServer process runs the shipped two-core virtual
// board; rdihost loads the agent library (libPolyprobe.so), which reaches the server over
// ONC RPC on a fixed test port and debugs the Tarn316 core on TAP 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/ppd/ppd_crc.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;
using testsupport::HostRun;

class AgentServerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        log_ = "/tmp/pp-agentcore-server-" + std::to_string(getpid()) + ".log";
        // The Tarn5 core, which nobody debugs here, runs a small instruction budget per driver call:
        // the 1 MiB read-back below makes some 75,000 requests.
        const bool started =
            server_.Start("agent-server", "agentcore-", &error, {"--log", log_}, [](const std::string& board) {
                const std::string device = "device kind=tarn5 profile=Tarn512";
                std::string text = board;
                const size_t at = text.find(device);
                if (at != std::string::npos) text.insert(at + device.size(), " budget=200");
                return text;
            });
        dir_ = server_.dir;
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() {
        server_.Stop();
        unlink(log_.c_str());
    }

    // rdihost with the agent, the server on the test port and the core on TAP 0; extraArgs go to
    // rdihost before its commands.
    HostRun Host(const std::string& commands, int timeoutMs = 60000, const std::vector<std::string>& extraArgs = {}) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                         "--server", "127.0.0.1", "--tap",
                                         "0",        "--driver",  "Tarn316"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        argv.insert(argv.end(), {"-c", commands});
        return testsupport::RunHostProgram(host, argv, dir_, timeoutMs);
    }

    static std::string dir_;
    static std::string log_;
    static testsupport::BoardServer server_;
};
std::string AgentServerEndToEnd::dir_;
std::string AgentServerEndToEnd::log_;
testsupport::BoardServer AgentServerEndToEnd::server_;

TEST_F(AgentServerEndToEnd, OpenMemoryRegistersAndReopen) {
    HostRun run = Host(
        "open; write 0x8001 0x11 0x22 0x33 0x44 0x55 0x66 0x77; read 0x8001 7; "
        "reg pc=0x8000; reg pc; reg r8=0x12345678; reg r8; close; open; read 0x8001 7");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Connected to TAP 0, Tarn316 on Server \"127.0.0.1\", Little-Endian target.\n\n"),
              std::string::npos)
        << run.out;
    // The bytes come back the same, also after the core was closed and opened again.
    const std::string bytes = "11 22 33 44 55 66 77\n";
    size_t first = run.out.find(bytes);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(bytes, first + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("pc = 0x00008000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("r8 = 0x12345678"), std::string::npos) << run.out;
}

// With reset and stop on start-up configured, open processor resets the board with a breakpoint
// on the reset vector: the reset the unit then reports is the agent's own, so the open succeeds
// with the core stopped at address 0 and no recovery warning.
TEST_F(AgentServerEndToEnd, ResetAndStopOnStartupStopsTheCoreAtTheResetVector) {
    // First the core is left in a loop away from the reset vector.
    HostRun run = Host("open; write 0x8000 0xfe 0xff 0xff 0xea; reg pc=0x8000; close");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string config = dir_ + "/reset-and-stop.cfg";
    std::ofstream(config) << "Polyprobe_ResetAndStopOnStartup=TRUE\n";
    run = Host("open; reg pc; reg cpsr; read 0x8000 4", 60000, {"--config", config});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("open processor failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("has been reset"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("pc = 0x00000000"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("cpsr = 0x000000d3"), std::string::npos) << run.out;  // supervisor, interrupts off
    EXPECT_NE(run.out.find("fe ff ff ea"), std::string::npos) << run.out;        // memory survives the reset
}

// The agent's own writes (the comms-channel handler and the SWI vector's branch to it, written
// again when the SWI number or the handler's place changes) empty what the read-ahead cache held
// of them: the debugger reads what memory holds without flushing the cache itself.
TEST_F(AgentServerEndToEnd, TheAgentsOwnWritesAreNeverReadStaleFromTheCache) {
    HostRun run = Host(
        "open; write 0x8 0 0 0 0; write 0x60000 0 0 0 0 0 0 0 0; write 0x70000 0 0 0 0 0 0 0 0; "
        "read 0x8 4; read 0x70000 8; read 0x60000 8; "
        "info 385 2; read 0x8 4; read 0x70000 8; "
        "info 400 0x654321; read 0x70000 8; "
        "info 413 0x60000; read 0x8 4; read 0x60000 8; info 385 1; close");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Before: no handler. Comms-channel semihosting: the vector branches to the handler's entry
    // (word 3), whose first words are a branch to itself and the semihosting SWI number.
    testsupport::ExpectInOrder(run.out, {"0x00000008: 00 00 00 00\n", "0x00070000: 00 00 00 00 00 00 00 00\n",
                                         "0x00060000: 00 00 00 00 00 00 00 00\n",  //
                                         "0x00000008: ff bf 01 ea\n", "0x00070000: fe ff ff ea 56 34 12 00\n",
                                         "0x00070000: fe ff ff ea 21 43 65 00\n",  // the new SWI number
                                         "0x00000008: ff 7f 01 ea\n",              // the handler moved
                                         "0x00060000: fe ff ff ea 21 43 65 00\n"});
}

// A forced system reset of a stopped core leaves it stopped where the reset sent it (the reset
// vector holds a branch to itself): what the debugger then reads and writes is the core's, and
// the program it loads runs.
TEST_F(AgentServerEndToEnd, AForcedResetOfAStoppedCoreLeavesItStoppedAtTheResetVector) {
    HostRun run = Host(
        "open; write 0 0xfe 0xff 0xff 0xea; write 0x8000 0x05 0x00 0xa0 0xe3 0xfe 0xff 0xff 0xea; reg pc=0x8000; reg "
        "r0=0x1234; "
        "info 36; reg pc; reg cpsr; reg r0=0x77; reg r0; read 0x8000 8; "
        "reg pc=0x8000; break 0x8004; go; reg r0; close");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    testsupport::ExpectInOrder(run.out,
                               {"info 36:", "pc = 0x00000000\n", "cpsr = 0x000000d3\n", "r0 = 0x00000077\n",
                                "0x00008000: 05 00 a0 e3 fe ff ff ea\n", "stopped at breakpoint", "r0 = 0x00000005\n"});
}

// A second open without a close in between keeps the core usable in this process and frees its
// TAP for the next: the next session opens at once.
TEST_F(AgentServerEndToEnd, ASecondOpenWithoutACloseLeavesNoConnectionBehind) {
    HostRun run = Host("open; reg r1=0x4321; open; reg r1=0x1234; reg r1; close", 60000);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("r1 = 0x00001234\n"), std::string::npos) << run.out;
    run = Host("open; reg pc; close", 60000);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

TEST_F(AgentServerEndToEnd, AnUnmappedReadIsADataAbort) {
    HostRun run = Host("open; read 0x40000000 4");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("read failed: 5"), std::string::npos) << run.err;
}

// A 1 MiB load goes down as buffered download runs of macro 6 and reads back identical. With
// the server's log switched on (info 2049, bit 5) its log file shows each run: a remote client
// repeats at most 128 times per run, and the runs alternate between the two server buffers, each
// filled before it runs.
TEST_F(AgentServerEndToEnd, AOneMebibyteLoadReadsBackIdentical) {
    std::vector<uint8_t> data(1u << 20);
    uint32_t x = 0x12345678;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    const std::string file = dir_ + "/image.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The read-back takes some 75,000 requests; under the sanitizers (several times slower) the
    // first and the last 128 KiB come back, otherwise the whole image.
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<std::pair<uint32_t, uint32_t>> windows = {{0, 0x20000}, {0xE0000, 0x20000}};
#else
    const std::vector<std::pair<uint32_t, uint32_t>> windows = {{0, 0x100000}};
#endif
    std::string reads;
    std::vector<uint8_t> expected;
    for (const auto& [offset, length] : windows) {
        reads += "; read " + std::to_string(0x100000 + offset) + " " + std::to_string(length);
        expected.insert(expected.end(), data.begin() + offset, data.begin() + offset + length);
    }
    HostRun run = Host("open; info 2049 0x20; load " + file + " 0x100000; info 2049 0" + reads + "; close", 400000);
    unlink(file.c_str());
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // The read-back dumps: after the last "info" line, lines of an address ("0x00100000:") and
    // 16 bytes.
    size_t at = run.out.rfind("info 2049");
    ASSERT_NE(at, std::string::npos) << run.out.substr(0, 2000);
    std::istringstream dump(run.out.substr(run.out.find('\n', at) + 1));
    std::vector<uint8_t> back;
    back.reserve(expected.size());
    std::string word;
    while (back.size() < expected.size() && dump >> word)
        if (word.back() != ':') back.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    ASSERT_EQ(back.size(), expected.size());
    EXPECT_TRUE(back == expected);

    std::ifstream log(log_);
    std::string line;
    const std::regex fill(R"(TAPOp_FillMacroBuffer\(bufferNo=(\d+))");
    const std::regex buffered(R"(TAPOp_RunBufferedMacro\(macroNo=6, bufferNo=(\d+), nTimes=(\d+))");
    const std::regex direct(R"(TAPOp_RunMacro\(macroNo=6, nTimes=(\d+))");
    int runs = 0, directRuns = 0, last = -1;
    bool filled[2] = {false, false};
    std::smatch m;
    while (std::getline(log, line)) {
        if (std::regex_search(line, m, fill)) {
            filled[std::stoi(m[1]) & 1] = true;
        } else if (std::regex_search(line, m, buffered)) {
            const int buffer = std::stoi(m[1]);
            ++runs;
            EXPECT_LE(std::stoi(m[2]), 128) << line.substr(0, 200);
            EXPECT_TRUE(filled[buffer & 1]) << "run " << runs;
            filled[buffer & 1] = false;
            EXPECT_NE(buffer, last) << "run " << runs;
            last = buffer;
        } else if (std::regex_search(line, m, direct)) {
            ++directRuns;
            EXPECT_LE(std::stoi(m[1]), 128) << line.substr(0, 200);
        }
    }
    EXPECT_GT(runs, 50);
    EXPECT_GE(directRuns, 1);  // the first run measures the speed
}

// A driver file whose CRC is right but whose data field reaches far outside its 33-bit chain
// (and far past the two-word value it is read into) is refused when it is read, with a message
// naming the field; with the good file back a new session works.
TEST_F(AgentServerEndToEnd, ADriverFileWithAFieldOutsideItsChainIsRefusedByName) {
    auto write = [](const coreprofiles::CoreProfile& profile) {
        auto built = ppdbuild::BuildPpdImage(profile, ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::ofstream(dir_ + "/Tarn316.ppd", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
    };
    coreprofiles::CoreProfile bad = vcores::Tarn316Profile();
    coreprofiles::Field& data = bad.scanChains->chains[0].fields[0];
    ASSERT_EQ(data.name, "Data");
    data.ranges = {coreprofiles::BitRange{0, 0, 4000, 0, 0}};
    write(bad);
    HostRun run = Host("open");
    write(vcores::Tarn316Profile());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("The driver file Tarn316.ppd cannot be used: field \"Data\" of chain \"Data Bus\" (33 "
                           "bits) value bits 0..4000 pass its width of 32."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("open processor failed: 151"), std::string::npos) << run.err;

    run = Host("open; write 0x8000 0x5A; read 0x8000 1");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("5a\n"), std::string::npos) << run.out;
}

// A driver file with one count word changed (its CRC made right again) so that it names far more
// fields than the file holds, with their table left out, is refused at once as it is read; the
// good file back, a new session works.
TEST_F(AgentServerEndToEnd, ADriverFileWhoseCountPassesItsSizeIsRefusedAtOnce) {
    auto built = ppdbuild::BuildPpdImage(vcores::Tarn316Profile(), ppdbuild::ByteOrder::kLittle);
    ASSERT_TRUE(built.ok()) << built.error;
    std::vector<uint8_t> image = built.image;
    const auto word = [&image](uint32_t at) {
        return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
               uint32_t{image[at + 3]} << 24;
    };
    const auto put = [&image](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    const uint32_t chain = word(word(word(60) + 52) + 28);  // the scan-chain set's first chain
    put(chain + 12, 0x7FFFFFFF);                            // its field count
    put(chain + 16, 0);                                     // and no field table
    image[58] = image[59] = 0;
    const uint16_t crc = ppd::crc16(image.data(), image.size(), 0);
    image[58] = static_cast<uint8_t>(crc);
    image[59] = static_cast<uint8_t>(crc >> 8);
    const std::string file = dir_ + "/Tarn316.ppd";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    HostRun run = Host("open");
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("The driver file Tarn316.ppd cannot be used: records laid over each other."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("open processor failed: 151"), std::string::npos) << run.err;

    run = Host("open; reg pc; close");
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

// A TAP position of 256 in the settings names no TAP of the server: the open is refused as
// unconfigured rather than made on TAP 0 (its low 8 bits).
TEST_F(AgentServerEndToEnd, ATapPositionOutsideTheServerIsRefused) {
    const std::string build = Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    const std::string config = dir_ + "/tap256.cfg";
    std::ofstream(config) << "Polyprobe_Tap0_Position=256\n";
    HostRun run = testsupport::RunHostProgram(host,
                                              {host, "--agent", build + "/agent/libPolyprobe.so", "--server",
                                               "127.0.0.1", "--driver", "Tarn316", "--config", config, "-c", "open"},
                                              dir_, 60000);
    unlink(config.c_str());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out.find("Connected to TAP 0"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("you must select\na processor using the configuration dialog"), std::string::npos)
        << run.err;
}

}  // namespace
