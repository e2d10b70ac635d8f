// Every shipped virtual board as a new user meets it: PolyprobeServer -A detects the chain and
// writes AUTOCONF.CFG, and rdihost then debugs each core the file names, with no hand-written
// configuration: open, registers, a 64 KiB load read back, and the compiled semihosted test
// programs (hello and a compute loop, in Tarn and in Wren code) run to their exit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "server/shell/tests/server_process.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

namespace fs = std::filesystem;
using shelltest::Env;
using testsupport::ExpectInOrder;
using testsupport::HostRun;

// How the user gets a core going beyond the plain commands.
enum class Setup {
    kNone,
    // The Vireo's debug handler can only be loaded by resetting the core, which the agent asks
    // first: a host without a window (RDI 1.50) answers from the agent's HeadlessAnswer setting.
    kAnswerYesToReset,
};

struct Core {
    const char* name;  // the device name auto-detection writes for the TAP
    bool runsWren;     // the core executes Wren (16-bit) code
    Setup setup = Setup::kNone;
    // Why the core cannot be debugged from the auto-detected file yet (null: it can). Its TAP is
    // then neither named nor opened, and the board's run ends as skipped with the reason after
    // every other core has been checked.
    const char* pending = nullptr;
};

struct Board {
    const char* file;         // under vtarget/cores/boards
    std::vector<Core> cores;  // by TAP number ([TAP 0] nearest TDI)
};
void PrintTo(const Board& b, std::ostream* os) { *os << b.file; }

const Board kBoards[] = {
    {"tarn317_tarn318.board", {{"Tarn317", true}, {"Tarn318", true}}},
    {"tarn3_tarn5.board", {{"Tarn316", true}, {"Tarn512", true}}},
    {"tarn513_tarn517.board", {{"Tarn513", true}, {"Tarn514", true}, {"Tarn517", true}}},
    {"tarn521_tarn519.board", {{"Tarn521", true}, {"Tarn522", true}, {"Tarn519", true}, {"VantorA1", true}}},
    {"tarn526.board", {{"Tarn526", true}}},
    {"tarn316_ieu.board", {{"Tarn316", true}}},
    {"tarn5_tarn6.board", {{"Tarn512", true}, {"Tarn611", true}}},
    {"tarn5_trace.board", {{"Tarn512", true}}},
    {"tarn5_marlin.board", {{"Tarn512", true}}},
    {"tarn6.board", {{"Tarn611", true}}},
    {"tarn6_r0.board", {{"Tarn611", true}}},
    {"vireo.board", {{"Vireo-Cedar", true, Setup::kAnswerYesToReset}}},
    {"eight_tarn316.board",
     {{"Tarn316", true},
      {"Tarn316", true},
      {"Tarn316", true},
      {"Tarn316", true},
      {"Tarn316", true},
      {"Tarn316", true},
      {"Tarn316", true},
      {"Tarn316", true}}},
};

constexpr uint32_t kLoadAddress = 0x20000;
constexpr uint32_t kLoadBytes = 0x10000;
// The programs enter in Tarn state: a program that ended in Wren code leaves the state bit set,
// so each run starts from Supervisor mode, interrupts off, Tarn state.
constexpr uint32_t kProgramAddress = 0x8000;

std::string BoardsDir() { return Env("POLYPROBE_SOURCE_DIR") + "/vtarget/cores/boards"; }
std::string ProgramsDir() { return Env("POLYPROBE_SOURCE_DIR") + "/tests/programs"; }

// 64 KiB that no shorter period repeats, and the dump rdihost prints of it.
std::vector<uint8_t> Pattern() {
    std::vector<uint8_t> bytes(kLoadBytes);
    for (uint32_t i = 0; i < kLoadBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + (i >> 13));
    return bytes;
}
std::string Dump(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::string text;
    char part[16];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) {
            std::snprintf(part, sizeof part, "%s0x%08x:", i ? "\n" : "", static_cast<uint32_t>(address + i));
            text += part;
        }
        std::snprintf(part, sizeof part, " %02x", bytes[i]);
        text += part;
    }
    return text + "\n";
}

// The device names of the [TAP n] blocks of an auto-detected file, by TAP number.
std::vector<std::string> DetectedNames(const std::string& file) {
    std::vector<std::string> names;
    const std::regex block(R"(\[TAP (\d+)\][^\n]*\n([^\n]*)\n)");
    for (auto it = std::sregex_iterator(file.begin(), file.end(), block); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(std::stoul((*it)[1]), names.size()) << file;
        names.push_back((*it)[2]);
    }
    return names;
}

class AutoConfiguredBoard : public ::testing::TestWithParam<Board> {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/pp-autoconf-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The install directory: the IR-length table and every shipped driver file, nothing else.
        fs::copy(Env("POLYPROBE_SOURCE_DIR") + "/server/shell/configs/IRlength.tarn", dir_ + "/IRlength.tarn");
        for (const coreprofiles::CoreProfile* profile : coreprofiles::AllCoreProfiles()) {
            auto built = ppdbuild::BuildPpdImage(*profile, ppdbuild::ByteOrder::kLittle);
            ASSERT_TRUE(built.ok()) << built.error;
            std::ofstream(dir_ + "/" + profile->header.name + ".ppd", std::ios::binary)
                .write(reinterpret_cast<const char*>(built.image.data()),
                       static_cast<std::streamsize>(built.image.size()));
        }
        setenv("POLYPROBE_INSTANCE", ("autoconf-" + std::to_string(getpid())).c_str(), 1);
        setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
        setenv("POLYPROBE_MACHINE_CONFIG", (dir_ + "/machine.ini").c_str(), 1);
        setenv("POLYPROBE_POLYPROBE_PPDPATH", dir_.c_str(), 1);
        setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
        const std::string board = BoardsDir() + "/" + GetParam().file;
        std::string error;
        ASSERT_TRUE(shelltest::StartOnFreePort(
            server_,
            [&](uint16_t p) {
                return std::vector<std::string>{"--headless", "--port", std::to_string(p), "--board", board, "-A"};
            },
            &port_, &error))
            << error;
        setenv("POLYPROBE_TAPOP_PORT", std::to_string(port_).c_str(), 1);
        testsupport::PreloadRpcLibraryForSanitizer();
    }
    void TearDown() override {
        server_.Stop();
        unsetenv("POLYPROBE_TAPOP_PORT");
        unsetenv("LD_PRELOAD");
        unsetenv("POLYPROBE_POLYPROBE_HEADLESSANSWER");
        fs::remove_all(dir_);
    }

    HostRun Host(int tap, const Core& core, const std::string& commands) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,
                                         "--agent",
                                         build + "/agent/libPolyprobe.so",
                                         "--server",
                                         "127.0.0.1",
                                         "--tap",
                                         std::to_string(tap),
                                         "--driver",
                                         core.name};
        if (core.setup == Setup::kAnswerYesToReset) {
            setenv("POLYPROBE_POLYPROBE_HEADLESSANSWER", "Yes", 1);
            argv.insert(argv.end(), {"--rdi", "150"});
        } else {
            unsetenv("POLYPROBE_POLYPROBE_HEADLESSANSWER");
        }
        argv.insert(argv.end(), {"-c", commands});
        return testsupport::RunHostProgram(host, argv, dir_, 300000);
    }

    std::string dir_;
    uint16_t port_ = 0;
    shelltest::ServerProcess server_;
};

TEST_P(AutoConfiguredBoard, EveryDetectedCoreOpensLoadsAndRunsTheTestPrograms) {
    const Board& board = GetParam();
    const std::string file = shelltest::ReadFile(dir_ + "/AUTOCONF.CFG");
    const std::vector<std::string> detected = DetectedNames(file);
    ASSERT_EQ(detected.size(), board.cores.size()) << file;
    std::string pending;
    for (size_t tap = 0; tap < board.cores.size(); ++tap) {
        if (board.cores[tap].pending != nullptr) {
            pending += std::string(board.cores[tap].name) + ": " + board.cores[tap].pending + "\n";
            continue;
        }
        EXPECT_EQ(detected[tap], board.cores[tap].name) << file;
    }

    const std::vector<uint8_t> pattern = Pattern();
    const std::string patternFile = dir_ + "/pattern.bin";
    std::ofstream(patternFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(pattern.data()), static_cast<std::streamsize>(pattern.size()));
    char load[96];
    std::snprintf(load, sizeof load, "load %s 0x%x; read 0x%x 0x%x; ", patternFile.c_str(), kLoadAddress, kLoadAddress,
                  kLoadBytes);

    for (size_t tap = 0; tap < board.cores.size(); ++tap) {
        const Core& core = board.cores[tap];
        if (core.pending != nullptr) continue;
        SCOPED_TRACE(std::string(board.file) + " TAP " + std::to_string(tap) + " " + core.name);
        std::string commands = "open; regs; " + std::string(load);
        std::vector<std::string> outputs;
        for (const char* code : {"tarn", "wren"}) {
            if (std::string(code) == "wren" && !core.runsWren) continue;
            for (const char* program : {"hello", "compute"}) {
                char run[256];
                std::snprintf(run, sizeof run, "load %s/%s.%s.bin 0x%x; reg cpsr=0xd3; reg pc=0x%x; go; ",
                              ProgramsDir().c_str(), program, code, kProgramAddress, kProgramAddress);
                commands += run;
                outputs.push_back(shelltest::ReadFile(ProgramsDir() + "/" + program + ".out"));
                outputs.push_back("stopped: program exited");
            }
        }
        const HostRun run = Host(static_cast<int>(tap), core, commands);
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        // Supervisor mode with IRQ and FIQ masked (a core of the Tarn6 generation also masks
        // imprecise aborts at reset: bit 8).
        std::vector<std::string> inOrder = {"Connected to TAP " + std::to_string(tap) + ", " + core.name + " ",
                                            "pc   0x00000000", "cpsr 0x000", "d3", Dump(kLoadAddress, pattern)};
        inOrder.insert(inOrder.end(), outputs.begin(), outputs.end());
        ExpectInOrder(run.out, inOrder);
    }
    if (!pending.empty()) GTEST_SKIP() << pending;
}

INSTANTIATE_TEST_SUITE_P(ShippedBoards, AutoConfiguredBoard, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<Board>& i) {
                             std::string name = i.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A board added to the shipped set gets a row above.
TEST(AutoConfiguredBoards, TheTableHasEveryShippedBoard) {
    std::vector<std::string> shipped, listed;
    for (const auto& e : fs::directory_iterator(BoardsDir()))
        if (e.path().extension() == ".board") shipped.push_back(e.path().filename().string());
    for (const Board& b : kBoards) listed.push_back(b.file);
    std::sort(shipped.begin(), shipped.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(shipped, listed);
}

}  // namespace
