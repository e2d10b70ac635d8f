// End-to-end in one process: the headless server application on the virtual board with an external
// breakpoint unit (a Tarn316 and the unit's driver IEU on TAP 0), reached over RPC at a fixed port,
// while the test holds its window thread as a long job would.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tapop.h"
#include "server/engine/chain_config.h"
#include "server/shell/shell.h"
#include "server/shell/tests/server_process.h"
#include "tests/support/tapop_rpc_client.h"
#include "vtarget/cores/registration.h"
#include "vtarget/system.h"

namespace {

namespace fs = std::filesystem;
using shelltest::Env;
using testsupport::RpcClient;

struct DriverAnswer {
    clnt_stat rpc = RPC_FAILED;
    TAPOp_Error err = pp::tapop::kOk;
    std::vector<DrvDetails> drivers;
};

DriverAnswer AskDriverDetails(uint16_t port) {
    DriverAnswer a;
    RpcClient c(port);
    if (!c.ok()) return a;
    int32_t capacity = 8;
    TAPOp_GetDriverDetailsOut out{};
    a.rpc = c.Call(3, &capacity, &out);
    if (a.rpc != RPC_SUCCESS) return a;
    a.err = out.err;
    a.drivers.resize(8);
    uint32_t count = 0;
    if (pp::tapop::ReadDriverRecords(out, a.drivers.data(), 8, &count)) a.drivers.resize(count);
    pp::tapop::FreeRecord(out);
    return a;
}

// The connection states of the answer, "name=IsConnected" in table order.
std::vector<std::string> States(const DriverAnswer& a) {
    std::vector<std::string> out;
    for (const DrvDetails& d : a.drivers) out.push_back(std::string(d.name) + "=" + std::to_string(d.IsConnected));
    return out;
}

// Holds a thread in a job until released (at the latest when the holder goes).
class Hold {
public:
    Hold() : released_(release_.get_future().share()) {}
    ~Hold() { Release(); }
    // The job: says it has begun, then waits.
    std::function<void()> Job() {
        return [this, released = released_] {
            begun_.set_value();
            released.wait();
        };
    }
    void WaitBegun() { begun_.get_future().wait(); }
    void Release() {
        if (!done_) release_.set_value();
        done_ = true;
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::promise<void> begun_;
    bool done_ = false;
};

class AppE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // An instance of its own per test: a server of the same instance that ended in this process
        // would be waited for as one still ending.
        dir_ = shelltest::ScratchServerSettings(std::string("app-e2e-") +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(dir_.empty());
        port_ = shelltest::FreePort();
        ASSERT_NE(port_, 0);
        shell::CommandLine cl;
        cl.headless = true;
        cl.port = port_;
        cl.boardFile = Env("POLYPROBE_SOURCE_DIR") + "/vtarget/cores/boards/tarn316_ieu.board";
        cl.configFile = dir_ + "/tarn316_ieu.cfg";
        // The board and the engine live as long as the test program, as the server's do: the RPC
        // service's threads are never joined.
        static vtarget::System board(vcores::CoreBoardKit());
        static shell::ServerEngine server;
        app_ = std::make_unique<shell::ServerApp>(server, board, cl, "PolyprobeServer");
        ASSERT_EQ(app_->Startup(), 0);
    }
    void TearDown() override {
        if (app_) app_->Shutdown();
        app_.reset();
        fs::remove_all(dir_);
    }

    // Opens a connection on TAP 0 for `driver`; the connection id, or -1.
    int Open(const char* driver) {
        RpcClient c(port_);
        TAPOp_OpenConnectionIn open{};
        open.numScanChains = 1;
        open.scanChains[0] = 1;
        open.startState = 1;
        open.IRLen = 4;
        pp::tapop::CopyText(open.debuggerName, sizeof open.debuggerName, "app-e2e");
        pp::tapop::CopyText(open.driverName, sizeof open.driverName, driver);
        TAPOp_OpenConnectionOut out{};
        if (c.Call(1, &open, &out) != RPC_SUCCESS || out.err != pp::tapop::kOk) return -1;
        return out.connectId;
    }
    TAPOp_Error Close(int id) {
        RpcClient c(port_);
        uint8_t connection = static_cast<uint8_t>(id);
        TAPOp_Error err = pp::tapop::FromCode(-1);
        EXPECT_EQ(c.Call(2, &connection, &err), RPC_SUCCESS);
        return err;
    }

    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<shell::ServerApp> app_;
};

// A peer's question never waits for the window thread: while it is held, the answer comes at once
// and shows the connection just opened, whose notice the window has not taken in yet.
TEST_F(AppE2E, DriverDetailsWhileTheWindowThreadIsHeld) {
    ASSERT_EQ(States(AskDriverDetails(port_)), (std::vector<std::string>{"Tarn316=0", "IEU=0"}));

    Hold hold;
    app_->Window().PostToOwner(hold.Job());
    hold.WaitBegun();
    const int id = Open("Tarn316");
    ASSERT_GE(id, 0);
    DriverAnswer held = AskDriverDetails(port_);
    ASSERT_EQ(held.rpc, RPC_SUCCESS) << "answered while the window thread is held";
    EXPECT_EQ(held.err, pp::tapop::kOk);
    EXPECT_EQ(States(held), (std::vector<std::string>{"Tarn316=1", "IEU=0"}));
    ASSERT_EQ(Close(id), pp::tapop::kOk);
    EXPECT_EQ(States(AskDriverDetails(port_)), (std::vector<std::string>{"Tarn316=0", "IEU=0"}));
    hold.Release();

    // Once the window has taken the notices in, its lists agree with what the peers were told.
    app_->Window().Sync();
    const bool free =
        app_->Window().Call([&] { return app_->Window().Document().slots[0].connections.IsDriverFree("Tarn316"); });
    EXPECT_EQ(free, 1);
}

// While a load runs the configuration is not loaded: a peer is told so at once (4), and sees the
// loaded drivers once the load has ended.
TEST_F(AppE2E, DriverDetailsWhileALoadRuns) {
    Hold hold;
    app_->Window().Call([&] {
        shell::ServerDocument& doc = app_->Window().Document();
        doc.configureTAPs = [configure = doc.configureTAPs, job = hold.Job()](
                                uint32_t n, const uint8_t* ir, uint8_t identify, engine::DeviceIdentity* info,
                                uint8_t driverCount, const char* const* names) {
            job();
            return configure(n, ir, identify, info, driverCount, names);
        };
        return 0;
    });
    std::future<int> load =
        std::async(std::launch::async, [&] { return app_->LoadConfiguration(dir_ + "/tarn316_ieu.cfg"); });
    hold.WaitBegun();
    const DriverAnswer during = AskDriverDetails(port_);
    hold.Release();
    ASSERT_EQ(load.get(), 1);
    ASSERT_EQ(during.rpc, RPC_SUCCESS) << "answered while the load holds the window thread";
    EXPECT_EQ(during.err, pp::tapop::kErrNoChain);

    const DriverAnswer after = AskDriverDetails(port_);
    EXPECT_EQ(after.err, pp::tapop::kOk);
    EXPECT_EQ(States(after), (std::vector<std::string>{"Tarn316=0", "IEU=0"}));
}

}  // namespace
