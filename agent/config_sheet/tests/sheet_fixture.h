// A sheet on a fake server: the agent's services answered by the test, messages collected.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/config/winrdi_product.h"
#include "agent/config_sheet/pages.h"
#include "agent/config_sheet/vireo_vector_dialog.h"
#include "agent/drivers/registry.h"
#include "agent/drivers/vireo/vireo_settings.h"

namespace sheettest {

struct FakeHost {
    static inline int rdiVersion = 151;
    static inline int multiprocessor = 0;
    static inline bool localServerUp = false;    // a server runs on this computer and answers
    static inline bool localServerMute = false;  // a server runs on this computer and never answers
    static inline int localStartResult = 0;      // what starting one gives
    static inline int localStarts = 0;
    static inline int viewerHost = 0;             // the host that offers channel viewers
    static inline int modules = 0;                // the host supports self-describing modules
    static inline int trace = 0;                  // the host supports trace
    static inline std::function<void()> onStart;  // what else happens while a server starts
    // The context whose driver-file store the processor settings read (null: none).
    static inline const WinRDISpecificsContext* driverFiles = nullptr;
    static int Version() { return rdiVersion; }
    static int Multi() { return multiprocessor; }
    static int Trace() { return trace; }
    static const char* Product() { return "Polyprobe"; }
    static int ViewerHost() { return viewerHost; }
    static int Modules() { return modules; }
    static uint32_t Controller() { return 0x5A; }
};

// Servers: "localhost" (while one runs here and answers) and "board" list a Tarn5 core with its trace macrocell on TAP
// 0 and a Vireo core on TAP 1; "foreign" lists only a foreign device; "fixture" a driver of type 'Q', which no family
// of the registry has; anything else is not found. "slow" answers (not found) once the test lets it, and at the latest
// after 5 s.
struct SlowServer {
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline bool released = false;
    static void Release() {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
    static int Answer() {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(5), [] { return released; });
        return kSpecNoServer;
    }
};

inline int FakeServerDrivers(WinRDIConfigContext*, const char* server, DriverListEntry** list) {
    *list = nullptr;
    std::string name = server;
    if (name == "slow") return SlowServer::Answer();
    if (name == "foreign") return Driver_Add(list, "FPGA", 0, 'F', 0, 1);
    if (name == "fixture") return Driver_Add(list, "FIXCORE", 0, 'Q', 0, 1);
    if (name == "localhost" && !FakeHost::localServerUp) return kSpecNoServer;
    if (name != "localhost" && name != "board") return kSpecNoServer;
    Driver_Add(list, "TARN514", 0, '9', 0, 1);
    Driver_Add(&(*list)->devices, "KRX", 0, 'F', 0, 1);
    Driver_Add(list, "VIREO", 1, 'S', kDriverBusy, 1);
    return 0;
}

inline int NoOverride() { return 0; }
inline int NeedsCleanCode(const DriverListEntry* entry) {
    return TabProcsettings_DriverNeedsCleanCode(FakeHost::driverFiles, entry);
}
inline int NoHeader(const char*, uint8_t*) { return 1; }
inline int LocalServerRunning() { return FakeHost::localServerUp || FakeHost::localServerMute ? 1 : 0; }
inline int StartLocalServer() {
    ++FakeHost::localStarts;
    if (FakeHost::onStart) FakeHost::onStart();
    if (FakeHost::localStartResult == 0) FakeHost::localServerUp = true;
    return FakeHost::localStartResult;
}

// The browser's question: the same servers, asked from a worker thread.
inline int FakeBrowseDrivers(const char* server, DriverListEntry** list) {
    return FakeServerDrivers(nullptr, server, list);
}

inline ConfigSheetServices FakeServices() {
    return {kConfigSheetAbi,
            sizeof(WinRDIConfigContext),
            {FakeHost::Version, FakeHost::Multi, FakeHost::Trace, FakeHost::Product, FakeHost::ViewerHost, nullptr,
             FakeHost::Modules, FakeHost::Controller},
            "/nonexistent/libPolyprobe.so",
            NoOverride,
            FakeServerDrivers,
            Driver_Free,
            NoHeader,
            StartLocalServer,
            LocalServerRunning,
            FakeBrowseDrivers,
            NeedsCleanCode,
            DAD_DriverType,
            DAD_FamilySettings};
}

class SheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::rdiVersion = 151;
        FakeHost::multiprocessor = 0;
        FakeHost::localServerUp = false;
        FakeHost::localServerMute = false;
        FakeHost::localStartResult = 0;
        FakeHost::localStarts = 0;
        FakeHost::viewerHost = 0;
        FakeHost::modules = 0;
        FakeHost::trace = 0;
        FakeHost::onStart = nullptr;
        FakeHost::driverFiles = nullptr;
        // The browser never broadcasts beyond this computer from a test.
        setenv("POLYPROBE_NETWORK_BROWSER_BROADCAST", "none", 1);
        unsetenv("POLYPROBE_NETWORK_BROWSER_HOSTS");
        services_ = FakeServices();
        root_ = ToolConf_New(-1);
        context_ = WinRDIConfig_Initialise(nullptr, "/opt/polyprobe/libPolyprobe.so", &services_.host);
    }
    void TearDown() override {
        sheet_.reset();
        WinRDIConfig_Finalise(context_);
        ToolConf_Reset(root_);
    }
    configsheet::ConfigSheet& Open() {
        WinRDIConfig_SetToolConf(context_, root_);
        sheet_ =
            std::make_unique<configsheet::ConfigSheet>(&services_, context_, QStringLiteral("Polyprobe Configuration"));
        sheet_->SetMessageSink([this](const QString& text) { messages_ << text; });
        sheet_->SetQuestionSink([this](const QString& text) {
            questions_ << text;
            return answer_;
        });
        sheet_->BuildPages();
        WaitForAnswers();
        return *sheet_;
    }
    // The questions the sheet asked its servers in the background have been answered.
    void WaitForAnswers() {
        QElapsedTimer timer;
        timer.start();
        while (sheet_->Asking() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    void Set(const char* tag, const char* value) { ToolConf_UpdateTagged(root_, tag, value); }
    std::string Get(const char* tag) const {
        const char* v = ToolConf_Lookup(root_, tag);
        return v != nullptr ? v : "<absent>";
    }

    ConfigSheetServices services_{};
    toolconf root_ = nullptr;
    WinRDIConfigContext* context_ = nullptr;
    std::unique_ptr<configsheet::ConfigSheet> sheet_;
    QStringList messages_;
    QStringList questions_;
    bool answer_ = false;  // the answer to every question
};

}  // namespace sheettest
