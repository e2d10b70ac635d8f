// What the agent core needs from the library that hosts it: messages to the user, the
// status line, yielding to the debugger, the wait box of a synchronised start, the product
// name, the debugger's capabilities and the settings the core reads. The library edge
// implements it; the agent object holds a pointer to it, handed in when the agent is made.
// Every answer is the default named beside it when the library has no configuration.
#pragma once

#include <cstdint>

#include "agent/config/driver_list.h"
#include "agent/drivers/agent_services.h"
#include "rdi/rdi.h"

namespace ppd {
class DriverFileStore;
}

typedef void (*SyncStartCancelProc)(void* arg);

class AgentHostServices {
public:
    virtual ~AgentHostServices() = default;

    // ---- the user ----
    // Shows text with caption in a box of the given RDIMsg_* style through hostif and
    // answers the button pressed (RDIAnswer_*). An empty text shows nothing (RDIAnswer_None).
    virtual int Message(const RDI_HostIF* hostif, const char* text, const char* caption, int style) const = 0;
    // Puts text (cut to 32 characters) on the status line; null puts the default status text.
    virtual void Status(const RDI_HostIF* hostif, const char* text) const = 0;
    // Lets the debugger run for a moment; a nested call returns at once. Always 0.
    virtual int Yield(int maximumMessages, int minimumPasses) const = 0;
    // The wait box of a synchronised start: shown (1) or already shown (0); cancel is called
    // with arg when the user cancels. Destroy answers 1 when a box went away.
    virtual int ShowSyncStartBox(SyncStartCancelProc cancel, void* arg, const RDI_HostIF* hostif) const = 0;
    virtual int DestroySyncStartBox(const RDI_HostIF* hostif) const = 0;
    virtual void AnimateSyncStartBox(const RDI_HostIF* hostif, int counter) const = 0;
    // Download progress: the debugger's callback and its counters (both null without one).
    virtual WinRDI_ProgressFunc ProgressFunc() const = 0;
    virtual WinRDI_ProgressInfo* ProgressInfo() const = 0;

    // ---- the library and the debugger ----
    virtual const char* ProductName() const = 0;  // "Polyprobe"
    // The text of an agent error (256..4094) with the product name where it has one: the
    // characters placed (with the terminator when not cut), 0 for an unknown number.
    virtual int ErrorText(char* buf, int buflen, int errnum) const = 0;
    virtual uint32_t ControllerCapabilities() const = 0;  // RDICapability_* bits, 0
    virtual bool DebuggerSupportsKRX() const = 0;         // false before RDI 1.51
    virtual bool DebuggerSupportsTrace() const = 0;       // false before RDI 1.51
    virtual bool DebuggerSupportsSDM() const = 0;         // false before RDI 1.51
    virtual bool DebuggerIsQview() const = 0;             // false

    // ---- settings ----
    virtual int ReadAheadCacheSetting() const = 0;     // 1
    virtual uint8_t TargetEndianness() const = 0;      // 1 little, 0 big, 255 not configured
    virtual int WarningsOnStartupSetting() const = 0;  // 1
    virtual int CantSetSWBreakpoints() const = 0;      // 0
    // Reset and stop at startup, for a core that takes the setting (CoreCaps; others 0).
    virtual int ResetAndStopOnStartupSetting(const DriverListEntry* driver) const = 0;
    virtual uint32_t CacheCleanCodeAddress() const = 0;  // 0x50
    // The configured values of a family's own settings (family_settings.h), one word a setting
    // in the record's order; the defaults without a configuration (a word without a key keeps
    // the value it has).
    virtual void ReadFamilySettings(const FamilySettings& settings, uint32_t* values) const = 0;
    // 1 with the trace capture library's name when one is configured (and the debugger
    // does no trace capture itself), else 0 and null.
    virtual int TraceConfiguration(const char** libraryName) const = 0;
    // The agent configuration the debugger handed in (null before one).
    virtual RDI_ConfigPointer ToolConf() const = 0;

    // ---- the driver list and the connection ----
    // Builds the driver list again from the configuration: 0 or a driver-list status.
    virtual int RebuildDriverList(DriverListEntry** list) const = 0;
    virtual void SetToolConf(RDI_ConfigPointer config) const = 0;
    virtual void InformConnected(int connected) const = 0;
    // The library's driver-file store (the driver directory and the images of the open
    // processors), which outlives every agent the library makes; null without one.
    virtual ppd::DriverFileStore* DriverFiles() const = 0;
    // The library's TAPOp client, which outlives every agent the library makes; the agent hands
    // it to its driver connections. Null without one (no connection can then be opened).
    virtual pp::tapclient::TAPOpClient* Client() const = 0;
    // A new number for a point handle given to the debugger: 1 to 0xFFFFFFFE, one after the other
    // and round again, counted for the library (across processor and agent sessions), so that a
    // handle the debugger kept from an earlier session names none of the points it is given now.
    // 0 when the library cannot number them (the manager then numbers them itself).
    virtual uint32_t NextPointHandle() const = 0;

    // ---- the drivers ----
    // Puts the library's part of what the agent hands its driver connections into services:
    // the configured driver and connection, the product name, the fatal message, the cache-clean
    // code address, and the TAPOp client's yield and message. Other members are left as they are.
    virtual void FillDriverServices(DriverServices* services) const = 0;
};

// The usual boxes, through the host services.
inline int HostMessage(const AgentHostServices* host, const RDI_HostIF* hostif, const char* text, const char* caption) {
    return host->Message(hostif, text, caption, RDIMsg_OK);
}
inline bool HostAskYesNo(const AgentHostServices* host, const RDI_HostIF* hostif, const char* text,
                         const char* caption) {
    return host->Message(hostif, text, caption, RDIMsg_YesNo | RDIMsg_IconQuestion) == RDIAnswer_Yes;
}
