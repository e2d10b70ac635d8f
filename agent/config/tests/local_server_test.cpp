// Where the server on this computer is started from: the folder "servpath" names, or else the
// server beside the agent library, or the one installed with it (the program folder next to the
// library folder). Nothing is started here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/config/local_server.h"

namespace {

namespace fs = std::filesystem;

class LocalServerPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/pp-local-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        setenv("POLYPROBE_MACHINE_CONFIG", (root_ + "/machine.ini").c_str(), 1);
        setenv("POLYPROBE_CONFIG_DIR", root_.c_str(), 1);
        unsetenv("POLYPROBE_POLYPROBE_SERVPATH");
        // No server of another test counts as this computer's running one.
        setenv("POLYPROBE_INSTANCE", ("local-server-places-" + std::to_string(getpid())).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("POLYPROBE_INSTANCE");
        unsetenv("POLYPROBE_POLYPROBE_SERVPATH");
        unsetenv("POLYPROBE_MACHINE_CONFIG");
        unsetenv("POLYPROBE_CONFIG_DIR");
        fs::remove_all(root_);
    }
    // A server program (any executable file) in folder.
    std::string Server(const std::string& folder, bool executable = true) {
        fs::create_directories(root_ + "/" + folder);
        const std::string program = root_ + "/" + folder + "/" + kLocalServerProgram;
        std::ofstream(program) << "#!/bin/false\n";
        chmod(program.c_str(), executable ? 0700 : 0600);
        return root_ + "/" + folder;
    }
    std::string root_;
};

TEST_F(LocalServerPlaces, ServpathThenBesideTheAgentThenInstalledWithIt) {
    fs::create_directories(root_ + "/lib");
    // Installed: <prefix>/bin/PolyprobeServer beside <prefix>/lib/libPolyprobe.so.
    const std::string installed = Server("bin");
    EXPECT_EQ(fs::canonical(LocalServer_Directory(root_ + "/lib")), fs::canonical(installed));
    // One beside the agent comes first.
    const std::string beside = Server("lib");
    EXPECT_EQ(LocalServer_Directory(beside), beside);
    // "servpath" wins over both; naming a folder without a server finds none.
    const std::string configured = Server("opt/server");
    setenv("POLYPROBE_POLYPROBE_SERVPATH", configured.c_str(), 1);
    EXPECT_EQ(LocalServer_Directory(beside), configured);
    setenv("POLYPROBE_POLYPROBE_SERVPATH", (root_ + "/empty").c_str(), 1);
    EXPECT_EQ(LocalServer_Directory(beside), "");
    EXPECT_EQ(LocalServer_StartConfigured(beside), kLocalServerNotFound);
}

TEST_F(LocalServerPlaces, AFileThatCannotRunOrARelativeFolderIsNoServer) {
    const std::string notRunnable = Server("lib", false);
    EXPECT_EQ(LocalServer_Directory(notRunnable), "");
    EXPECT_EQ(LocalServer_Directory("lib"), "");
    EXPECT_EQ(LocalServer_Directory(""), "");
}

}  // namespace
