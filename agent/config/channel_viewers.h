// Channel viewers: plug-in libraries that show what a target program exchanges with the
// debugger over the debug comms channel. The user's list (full paths and enabled flags, and a
// master switch) lives in the per-user settings, section "Channel Viewers"; the enabled viewers
// are started when the host initialises the agent.
//
// The viewer library's contract: it exports
//   "TCV_Description"  (must exist; never called),
//   "TCV_Init"         int TCV_Init(void* parentWindow, void* agentInstance): starts the viewer,
//                      non-zero when it runs,
//   "TCV_Close"        int TCV_Close(): stops it; 0 means it still runs;
// and may export
//   "TCV_Notice"       void TCV_Notice(const char* text): why the channel has ended while the
//                      viewer runs (the connection to the server is lost); the viewer says so
//                      and takes nothing more to send. TCV_Close follows when the debugger closes
//                      the processor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/settings.h"

struct WinRDIConfigContext;

inline constexpr const char* kChanViewSection = "Channel Viewers";
inline constexpr const char* kChanViewMasterKey = "Viewers Enabled";
inline constexpr const char* kChanViewDescriptionName = "TCV_Description";
inline constexpr const char* kChanViewInitName = "TCV_Init";
inline constexpr const char* kChanViewCloseName = "TCV_Close";
inline constexpr const char* kChanViewNoticeName = "TCV_Notice";

using ChanViewInitProc = int (*)(void* parentWindow, void* agentInstance);
using ChanViewCloseProc = int (*)();
using ChanViewNoticeProc = void (*)(const char* text);

// One viewer of the list.
struct ChanViewNode {
    std::string path;  // absolute
    bool enabled = false;
    pp::DynamicLibrary library;
    ChanViewInitProc init = nullptr;
    ChanViewCloseProc close = nullptr;
    ChanViewNoticeProc notice = nullptr;  // optional
    int started = 0;                      // what TCV_Init returned
};

// What checking a library found.
enum class ChanViewCheck { Valid, NotLoaded, MissingEntry };

class ChannelViewers {
public:
    // Where failures are reported (the message texts are the user's).
    using Report = void (*)(void* arg, const char* text);
    void SetReport(Report report, void* arg) {
        report_ = report;
        reportArg_ = arg;
    }

    // Reads the list from settings: nothing changes when the section has no master switch.
    void Startup(const pp::Settings& settings);
    // Writes the list back (the section is replaced whole) when it was changed since it was
    // read; an unchanged list leaves the settings file alone. False when it could not be written.
    bool Finalisation(pp::Settings& settings);
    void MarkChanged() { changed_ = true; }

    bool MasterEnabled() const { return master_; }
    void SetMasterEnabled(bool on) { master_ = on; }
    const std::vector<std::unique_ptr<ChanViewNode>>& Nodes() const { return nodes_; }
    // Appends a disabled, unloaded viewer; null for a path that is not absolute.
    ChanViewNode* Add(const std::string& path);
    bool Remove(const ChanViewNode* node);  // true when it was listed
    bool AlreadyPresent(const std::string& path) const;

    // Loads (once), resolves the three entry points; false after reporting why.
    bool Load(ChanViewNode* node);
    bool AssignProcedures(ChanViewNode* node);
    // Closes a started viewer first; false when there was nothing loaded.
    bool Unload(ChanViewNode* node);
    // Loads the library on its own, resolves its entry points and unloads it.
    static ChanViewCheck Check(const std::string& path);

    // With the master switch on, starts every enabled viewer in list order; a viewer that
    // cannot be loaded or lacks an entry point is skipped. Returns the number started.
    int Start(void* parentWindow, void* agentInstance);
    // Unloads every viewer in list order (closing the started ones).
    void End();
    // Tells every started viewer that has TCV_Notice why its channel has ended.
    void Notify(const char* text);

private:
    void Say(const char* text) const {
        if (report_ != nullptr) report_(reportArg_, text);
    }

    bool master_ = false;
    bool changed_ = false;
    std::vector<std::unique_ptr<ChanViewNode>> nodes_;
    Report report_ = nullptr;
    void* reportArg_ = nullptr;
};

// The list of a configuration context (its Channel Viewers tab), or null.
ChannelViewers* TabChanview_Viewers(WinRDIConfigContext* context);
