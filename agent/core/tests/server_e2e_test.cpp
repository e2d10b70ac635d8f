// End to end across processes: the PolyprobeServer process runs the shipped two-core virtual
// board; rdihost loads the agent library (libPolyprobe.so), which reaches the server over
// ONC RPC on a fixed test port and debugs the Tarn316 core on TAP 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "server/shell/tests/server_process.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Env;
using shelltest::ReadFile;

// The file of the library that holds `symbol` ("" when none does).
std::string LibraryOf(void* handle, const char* symbol) {
  void* address = dlsym(handle, symbol);
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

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

class AgentServerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pp-agent-server-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string configs = Env("POLYPROBE_SOURCE_DIR") + "/server/shell/configs";
    for (const auto& e : fs::directory_iterator(configs)) fs::copy(e.path(), dir_ + "/" + e.path().filename().string());
    auto built = ppdbuild::BuildPpdImage(vcores::Tarn316Profile(), ppdbuild::ByteOrder::kLittle);
    ASSERT_TRUE(built.ok()) << built.error;
    std::ofstream(dir_ + "/Tarn316.ppd", std::ios::binary)
        .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
    setenv("POLYPROBE_INSTANCE", ("agentcore-" + std::to_string(getpid())).c_str(), 1);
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

  // rdihost with the agent, the server on the test port and the core on TAP 0.
  HostRun Host(const std::string& commands) {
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
    if (started) {
      EXPECT_TRUE(pp::WaitProcess(pid, 60000, &run.exitCode));
    }
    run.out = ReadFile(dir_ + "/out");
    run.err = ReadFile(dir_ + "/err");
    return run;
  }

  static std::string dir_;
  static uint16_t port_;
  static shelltest::ServerProcess* server_;
};
std::string AgentServerEndToEnd::dir_;
uint16_t AgentServerEndToEnd::port_ = 0;
shelltest::ServerProcess* AgentServerEndToEnd::server_ = nullptr;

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

TEST_F(AgentServerEndToEnd, AnUnmappedReadIsADataAbort) {
  HostRun run = Host("open; read 0x40000000 4");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("read failed: 5"), std::string::npos) << run.err;
}

}  // namespace
