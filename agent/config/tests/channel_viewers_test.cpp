// The channel viewer list: read from and written to the user's settings, libraries checked for
// the three viewer entry points, and the enabled viewers started when the debugger connects
// (through a configuration context) and stopped when it disconnects or the context goes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/config/channel_viewers.h"
#include "agent/config/winrdi_config.h"

namespace {

namespace fs = std::filesystem;

struct Counts {
    int inits;
    int closes;
};

// Holds the test viewer open so that its counters survive the list's own loads and unloads.
class ViewerProbe {
public:
    ViewerProbe() { EXPECT_TRUE(library_.Load(TEST_VIEWER_PATH)) << library_.Error(); }
    Counts Read() const {
        Counts c{-1, -1};
        auto counts = library_.SymbolAs<void (*)(int*, int*)>("TestViewer_Counts");
        if (counts != nullptr) counts(&c.inits, &c.closes);
        return c;
    }

private:
    pp::DynamicLibrary library_;
};

// The pieces one after the other (a settings file's text).
std::string Joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

class ChannelViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = "/tmp/pp-viewers-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        file_ = dir_ + "/polyprobe.ini";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& text) { std::ofstream(file_) << text; }
    pp::Settings Settings() const { return pp::Settings(file_, ""); }

    std::string dir_;
    std::string file_;
};

TEST_F(ChannelViewerTest, StartsOnlyTheEnabledViewersOfTheStoredList) {
    Write(
        Joined({"[Channel Viewers]\nViewers Enabled=1\n", TEST_VIEWER_PATH, "=1\n", TEST_VIEWER_NOCLOSE_PATH, "=0\n"}));
    ViewerProbe probe;
    const Counts before = probe.Read();
    ChannelViewers viewers;
    viewers.Startup(Settings());
    ASSERT_EQ(viewers.Nodes().size(), 2u);
    EXPECT_TRUE(viewers.MasterEnabled());
    EXPECT_TRUE(viewers.Nodes()[0]->enabled);
    EXPECT_FALSE(viewers.Nodes()[1]->enabled);

    EXPECT_EQ(viewers.Start(nullptr, nullptr), 1);
    EXPECT_EQ(probe.Read().inits, before.inits + 1);
    EXPECT_FALSE(viewers.Nodes()[1]->library.IsLoaded());
    // Starting again leaves a running viewer alone.
    EXPECT_EQ(viewers.Start(nullptr, nullptr), 0);
    EXPECT_EQ(probe.Read().inits, before.inits + 1);

    viewers.End();
    EXPECT_EQ(probe.Read().closes, before.closes + 1);
    EXPECT_FALSE(viewers.Nodes()[0]->library.IsLoaded());
}

TEST_F(ChannelViewerTest, MasterSwitchOffOrBrokenViewerStartsNothing) {
    struct Case {
        const char* name;
        const char* master;
        const char* path;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"switch off", "0", TEST_VIEWER_PATH, {}},
        {"no TCV_Close", "1", TEST_VIEWER_NOCLOSE_PATH, {}},
        {"missing file", "1", "/nonexistent/libviewer.so", {"Failed to load Channel Viewer library!"}},
    };
    for (const Case& c : cases) {
        Write(Joined({"[Channel Viewers]\nViewers Enabled=", c.master, "\n", c.path, "=1\n"}));
        ViewerProbe probe;
        const Counts before = probe.Read();
        std::vector<std::string> reports;
        ChannelViewers viewers;
        viewers.SetReport(
            [](void* arg, const char* text) { static_cast<std::vector<std::string>*>(arg)->push_back(text); },
            &reports);
        viewers.Startup(Settings());
        EXPECT_EQ(viewers.Start(nullptr, nullptr), 0) << c.name;
        EXPECT_EQ(probe.Read().inits, before.inits) << c.name;
        EXPECT_EQ(reports, c.reports) << c.name;
    }
}

TEST_F(ChannelViewerTest, ChecksTheThreeEntryPoints) {
    EXPECT_EQ(ChannelViewers::Check(TEST_VIEWER_PATH), ChanViewCheck::Valid);
    EXPECT_EQ(ChannelViewers::Check(TEST_VIEWER_NOCLOSE_PATH), ChanViewCheck::MissingEntry);
    EXPECT_EQ(ChannelViewers::Check(dir_ + "/missing.so"), ChanViewCheck::NotLoaded);
    // Never along a search path: a bare or relative name is refused.
    EXPECT_EQ(ChannelViewers::Check(fs::path(TEST_VIEWER_PATH).filename().string()), ChanViewCheck::NotLoaded);
    ChannelViewers viewers;
    EXPECT_EQ(viewers.Add("libviewer.so"), nullptr);
}

TEST_F(ChannelViewerTest, AChangedListIsWrittenBackWholeAndReadAgain) {
    // No list stored and nothing changed: the settings file is not created.
    {
        ChannelViewers viewers;
        pp::Settings settings = Settings();
        viewers.Startup(settings);
        EXPECT_FALSE(viewers.MasterEnabled());
        EXPECT_TRUE(viewers.Nodes().empty());
        EXPECT_TRUE(viewers.Finalisation(settings));
        EXPECT_FALSE(fs::exists(file_));
    }
    Write("[Channel Viewers]\nViewers Enabled=0\n/old/libgone.so=1\n[Other]\nkept=yes\n");
    {
        ChannelViewers viewers;
        pp::Settings settings = Settings();
        viewers.Startup(settings);
        ASSERT_EQ(viewers.Nodes().size(), 1u);
        EXPECT_TRUE(viewers.Remove(viewers.Nodes()[0].get()));
        ChanViewNode* added = viewers.Add(TEST_VIEWER_PATH);
        ASSERT_NE(added, nullptr);
        added->enabled = true;
        viewers.Add(TEST_VIEWER_NOCLOSE_PATH);
        viewers.SetMasterEnabled(true);
        viewers.MarkChanged();
        EXPECT_TRUE(viewers.Finalisation(settings));
    }
    ChannelViewers back;
    pp::Settings settings = Settings();
    back.Startup(settings);
    EXPECT_TRUE(back.MasterEnabled());
    ASSERT_EQ(back.Nodes().size(), 2u);
    EXPECT_EQ(back.Nodes()[0]->path, TEST_VIEWER_PATH);
    EXPECT_TRUE(back.Nodes()[0]->enabled);
    EXPECT_EQ(back.Nodes()[1]->path, TEST_VIEWER_NOCLOSE_PATH);
    EXPECT_FALSE(back.Nodes()[1]->enabled);
    EXPECT_EQ(settings.GetString("Other", "kept"), "yes");
    EXPECT_FALSE(settings.Has(kChanViewSection, "/old/libgone.so"));
}

// Through a configuration context: the enabled viewers start when the debugger connects, for a
// host that offers viewers (whether or not its sheet was ever shown), never at the host's
// initialisation; they stop when it disconnects, and start again at the next connection.
int g_viewerHost = 1;
int Version() { return 151; }
int NotMulti() { return 0; }
int NoTrace() { return 0; }
const char* Product() { return "Polyprobe"; }
int ViewerHost() { return g_viewerHost; }

TEST_F(ChannelViewerTest, ContextStartsViewersWhenTheDebuggerConnects) {
    Write(Joined({"[Channel Viewers]\nViewers Enabled=1\n", TEST_VIEWER_PATH, "=1\n"}));
    setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
    const WinRDIConfigHost host = {.currentRdiVersion = Version,
                                   .multiprocessorMode = NotMulti,
                                   .supportsTrace = NoTrace,
                                   .productName = Product,
                                   .isChannelViewerHost = ViewerHost};
    ViewerProbe probe;
    struct Case {
        int viewerHost;
        bool offered;  // the sheet was shown (its tab offered) before
        int started;   // per connection
    };
    for (const Case c : {Case{0, true, 0}, Case{1, false, 1}, Case{1, true, 1}}) {
        SCOPED_TRACE(c.viewerHost * 10 + (c.offered ? 1 : 0));
        g_viewerHost = c.viewerHost;
        const Counts start = probe.Read();
        WinRDIConfigContext* context = WinRDIConfig_Initialise(nullptr, nullptr, &host);
        ASSERT_NE(context, nullptr);
        ASSERT_NE(TabChanview_Viewers(context), nullptr);
        EXPECT_EQ(TabChanview_Viewers(context)->Nodes().size(), 1u);
        WinRDIConfigTabEntry* tab = WinRDIConfig_FindTabData(context, kTabChanview);
        if (c.offered) {
            EXPECT_EQ(tab->procs->IsPageShown(tab), c.viewerHost);
        }
        WinRDIConfig_WinRDIInitialise(context);
        EXPECT_EQ(probe.Read().inits, start.inits);
        for (int connection = 1; connection <= 2; ++connection) {
            EXPECT_EQ(WinRDIConfig_StartChannelViewers(context), c.started);
            EXPECT_EQ(probe.Read().inits, start.inits + connection * c.started);
            WinRDIConfig_EndChannelViewers(context);
            EXPECT_EQ(probe.Read().closes, start.closes + connection * c.started);
        }
        // A viewer still running when the context goes is closed with it.
        WinRDIConfig_StartChannelViewers(context);
        WinRDIConfig_Finalise(context);
        EXPECT_EQ(probe.Read().closes, start.closes + 3 * c.started);
    }
    unsetenv("POLYPROBE_CONFIG_DIR");
}

}  // namespace
