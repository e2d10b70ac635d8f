// The network browser's driver question: asked from many worker threads at once while the
// agent's own thread changes the current server name and reads the configuration. Each worker
// gets its own server's answer through the one-off client; neither the agent's own client nor
// the current server name is used for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "clx/toolconf.h"

namespace {

std::mutex g_lock;
std::multiset<std::string> g_askedFrom;  // servers asked through the one-off client
std::atomic<int> g_ownClientCalls{0};

// Each server lists one processor driver named after it on TAP 0.
TAPOp_Error Answer(const char* server, uint8_t* records, int* count, uint32_t* version) {
    std::memset(records, 0, kDrvDetailsSize);
    records[1] = 1;
    std::strncpy(reinterpret_cast<char*>(records + kDrvDetailsNameOffset), server, kDrvDetailsNameLength - 1);
    *count = 1;
    *version = 37;
    return pp::tapop::kOk;
}
int Initialise(void*, const char*) { return 0; }
void Finalise(void*) {}
TAPOp_Error OwnClient(void*, const char*, uint8_t* records, int* count, uint32_t* version) {
    ++g_ownClientCalls;
    return Answer("own-client", records, count, version);
}
TAPOp_Error From(void*, const char* server, uint8_t* records, int* count, uint32_t* version) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_askedFrom.insert(server);
    }
    return Answer(server, records, count, version);
}
const ServerDriverSource kSource = {Initialise, Finalise, OwnClient, From};

int ReadHeader(const char*, uint8_t*) { return 1; }
int ReadFamily(const char*, char* family) {
    *family = '9';
    return 0;
}
const DriverFileReader kReader = {ReadHeader, ReadFamily};

TEST(BrowseServerDrivers, WorkersGetTheirOwnServersBesideTheAgentsCalls) {
    WinRDISpecificsContext* specifics = WinRDISpecifics_Initialise(nullptr, nullptr);
    WinRDISpecifics_SetDriverSource(specifics, &kSource, nullptr);
    WinRDISpecifics_SetDriverFileReader(specifics, &kReader);
    WinRDIConfigContext* config = WinRDIConfig_Initialise(specifics, nullptr, nullptr);
    toolconf root = ToolConf_New(-1);
    ToolConf_UpdateTagged(root, "Polyprobe_Server_Location", "configured");
    WinRDIConfig_SetToolConf(config, root);

    constexpr int kWorkers = 16;
    constexpr int kRounds = 50;
    std::atomic<bool> stop{false};
    // The agent's thread meanwhile: the current server name changes, the configuration is read.
    std::thread agent([&] {
        const char* names[] = {"localhost", "benchhost", "configured"};
        for (int i = 0; !stop.load(); ++i) {
            SetCurrentServerName(specifics, names[i % 3]);
            const char* name = nullptr;
            WinRDIConfig_GetServerName(config, &name);
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            // "localhost" too: a browser's host goes through the one-off client like any other.
            const std::string server = w == 0 ? "localhost" : "host" + std::to_string(w);
            for (int r = 0; r < kRounds; ++r) {
                DriverListEntry* list = nullptr;
                int status = WinRDISpecifics_BrowseServerDrivers(specifics, server.c_str(), &list);
                if (status != 0 || list == nullptr || server != list->name || list->type != '9' || list->flags != 0 ||
                    list->next != nullptr)
                    ++wrong;
                Driver_Free(list);
            }
        });
    }
    for (std::thread& t : workers) t.join();
    stop = true;
    agent.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_ownClientCalls.load(), 0);
    EXPECT_EQ(g_askedFrom.size(), static_cast<size_t>(kWorkers * kRounds));
    EXPECT_EQ(g_askedFrom.count("localhost"), static_cast<size_t>(kRounds));
    // No answer without a source or a name.
    DriverListEntry* list = nullptr;
    EXPECT_EQ(WinRDISpecifics_BrowseServerDrivers(specifics, "", &list), kSpecNoServer);
    EXPECT_EQ(list, nullptr);

    WinRDIConfig_Finalise(config);
    WinRDISpecifics_Finalise(specifics);
    ToolConf_Reset(root);
}

}  // namespace
