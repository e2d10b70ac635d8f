// Execution across processes: the PolyprobeServer process runs the shipped two-core virtual
// board; rdihost loads the agent library, which reaches the server over ONC RPC on a fixed
// test port, and runs programs on the Tarn316 core on TAP 0: semihosted console output, the
// program's exit, breakpoints, watchpoints and the user's stop.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "server/shell/tests/server_process.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Env;
using shelltest::ReadFile;

#if defined(__SANITIZE_ADDRESS__)
// The file of the library that holds `symbol` ("" when none does).
std::string LibraryOf(void* handle, const char* symbol) {
  void* address = dlsym(handle, symbol);
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}
#endif

// Under AddressSanitizer the runtime binds its interceptors of the XDR routines when the
// program starts; rdihost loads the RPC library only later, with the agent, so the child gets
// it preloaded right after the runtime.
void PreloadRpcLibraryForSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  void* tirpc = dlopen("libtirpc.so.3", RTLD_NOW | RTLD_GLOBAL);
  const std::string asan = LibraryOf(RTLD_DEFAULT, "__asan_init");
  const std::string rpc = tirpc != nullptr ? LibraryOf(tirpc, "clnt_create") : "";
  if (!asan.empty() && !rpc.empty()) setenv("LD_PRELOAD", (asan + ":" + rpc).c_str(), 1);
#endif
}

struct HostRun {
  int exitCode = -1;
  std::string out, err;
};

class ExecServerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pp-exec-server-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string configs = Env("POLYPROBE_SOURCE_DIR") + "/server/shell/configs";
    for (const auto& e : fs::directory_iterator(configs)) fs::copy(e.path(), dir_ + "/" + e.path().filename().string());
    auto built = ppdbuild::BuildPpdImage(vcores::Tarn316Profile(), ppdbuild::ByteOrder::kLittle);
    ASSERT_TRUE(built.ok()) << built.error;
    std::ofstream(dir_ + "/Tarn316.ppd", std::ios::binary)
        .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
    setenv("POLYPROBE_INSTANCE", ("exec-" + std::to_string(getpid())).c_str(), 1);
    setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
    setenv("POLYPROBE_MACHINE_CONFIG", (dir_ + "/machine.ini").c_str(), 1);
    setenv("POLYPROBE_POLYPROBE_PPDPATH", dir_.c_str(), 1);
    setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
    port_ = shelltest::FreePort();
    ASSERT_NE(port_, 0);
    setenv("POLYPROBE_TAPOP_PORT", std::to_string(port_).c_str(), 1);
    server_ = new shelltest::ServerProcess;
    std::string error;
    const std::string board = Env("POLYPROBE_SOURCE_DIR") + "/vtarget/cores/boards/tarn3_tarn5.board";
    ASSERT_TRUE(server_->Start({"--headless", "--port", std::to_string(port_), "--board", board,
                                dir_ + "/tarn3_tarn5.cfg"},
                               &error))
        << error;
    ASSERT_TRUE(server_->WaitReady(60)) << server_->stderrText;
    PreloadRpcLibraryForSanitizer();  // after the server started: it links the library itself
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      server_->Stop();
      delete server_;
      server_ = nullptr;
    }
    fs::remove_all(dir_);
    unsetenv("POLYPROBE_TAPOP_PORT");
    unsetenv("LD_PRELOAD");
    unsetenv("POLYPROBE_POLYPROBE_PPDPATH");
  }

  // rdihost with the agent, the server on the test port and the core on TAP 0; with
  // interruptAfterMs the host gets SIGINT (its user's stop) that long after it started.
  HostRun Host(const std::string& commands, int interruptAfterMs = 0) {
    const std::string build = Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    std::vector<std::string> argv = {host,      "--agent", build + "/agent/libPolyprobe.so",
                                     "--server", "127.0.0.1", "--tap", "0", "--driver", "Tarn316", "-c", commands};
    int out = open((dir_ + "/out").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    int err = open((dir_ + "/err").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    int in = open("/dev/null", O_RDONLY);
    pp::SpawnOptions options;
    options.stdinFd = in;
    options.stdoutFd = out;
    options.stderrFd = err;
    pid_t pid = 0;
    HostRun run;
    std::string error;
    bool started = pp::SpawnProcess(host, argv, &pid, options, &error);
    close(out);
    close(err);
    close(in);
    EXPECT_TRUE(started) << error;
    if (started && interruptAfterMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interruptAfterMs));
      kill(pid, SIGINT);
    }
    if (started) {
      EXPECT_TRUE(pp::WaitProcess(pid, 60000, &run.exitCode));
    }
    run.out = ReadFile(dir_ + "/out");
    run.err = ReadFile(dir_ + "/err");
    return run;
  }

  // Writes a program image (little-endian words, then bytes) to a file for "load".
  static std::string Program(const std::string& name, const std::vector<uint32_t>& words,
                             const std::string& tail = "") {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (uint32_t w : words)
      for (int b = 0; b < 4; ++b) out.put(static_cast<char>(w >> (8 * b)));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out.put('\0');
    return path;
  }

  static std::string dir_;
  static uint16_t port_;
  static shelltest::ServerProcess* server_;
};
std::string ExecServerEndToEnd::dir_;
uint16_t ExecServerEndToEnd::port_ = 0;
shelltest::ServerProcess* ExecServerEndToEnd::server_ = nullptr;


constexpr uint32_t kSwi = 0xEF123456u;
constexpr uint32_t kLoop = 0xEAFFFFFEu;  // b .

TEST_F(ExecServerEndToEnd, SemihostedHelloPrintsThroughTheHostConsole) {
  const std::string hello = Program("hello.bin",
                                    {0xE3A00004u,  // mov r0, #4          write0
                                     0xE28F1014u,  // add r1, pc, #0x14   the string at 0x8020
                                     kSwi,
                                     0xE3A00018u,  // mov r0, #0x18       report exception
                                     0xE59F1004u,  // ldr r1, [pc, #4]    application exit
                                     kSwi, kLoop, 0x00020026u},
                                    "hello\n");
  HostRun run = Host("open; info 385 1; load " + hello + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc");
  EXPECT_NE(run.out.find("hello\n"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("program exited, pc = 0x00008014"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("pc = 0x00008014"), std::string::npos) << run.out;
}

TEST_F(ExecServerEndToEnd, BreakpointAndWatchpointStops) {
  const std::string prog = Program("points.bin",
                                   {0xE3A00A09u,  // mov r0, #0x9000
                                    0xE3A01005u,  // mov r1, #5
                                    0xE1A00000u,  // nop
                                    0xE5801000u,  // str r1, [r0]
                                    0xE1A00000u, 0xE1A00000u, kLoop});
  HostRun run = Host("open; load " + prog + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; go; reg pc");
  EXPECT_NE(run.out.find("breakpoint reached, pc = 0x00008008"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("pc = 0x00008008"), std::string::npos) << run.out;
  run = Host("open; load " + prog + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; watch 0x9000 w; go; read 0x9000 4");
  EXPECT_NE(run.out.find("watchpoint accessed"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("05 00 00 00"), std::string::npos) << run.out;
}

TEST_F(ExecServerEndToEnd, TheUsersStopEndsExecution) {
  const std::string loop = Program("loop.bin", {kLoop});
  HostRun run = Host("open; load " + loop + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc", 3000);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("interrupted"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("pc = 0x00008000"), std::string::npos) << run.out;
}

}  // namespace
