// The configuration sheet plug-in: a separate library (it links the Qt widgets, which the
// agent library never does) that the agent loads from its own directory when the debugger
// asks for the configuration and a display is there. The agent hands it the dialog context
// and the services below; the plug-in shows the sheet, reads and writes the settings through
// the context's tab data and the toolconf keys of agent/config, and returns the sheet result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/config/driver_list.h"
#include "agent/config/driver_types.h"
#include "agent/config/winrdi_config.h"

// The plug-in's file name, beside the agent library.
inline constexpr const char* kConfigSheetPluginName = "PolyprobeConfig.so";
// The plug-in's one export (type ConfigSheetShowProc).
inline constexpr const char* kConfigSheetEntryName = "PolyprobeConfigSheet_Show";
// Raised whenever the services or the context records change.
inline constexpr uint32_t kConfigSheetAbi = 8;

// What the agent offers the sheet. Every slot is filled by the agent.
struct ConfigSheetServices {
    uint32_t abi;           // kConfigSheetAbi
    size_t contextSize;     // sizeof(WinRDIConfigContext) of the agent's build
    WinRDIConfigHost host;  // the host's RDI version, multiprocessor mode, trace support, product name
    const char* agentPath;  // the agent library's own file (About tab)
    // The RDI version the installation forces (150, 151), or 0.
    int (*registryVersionOverride)();
    // The drivers of a server ("localhost" or a network address) through the agent's TAPOp
    // client, asked afresh each time: 0 and a new list, or the agent status (5 not found, 16 not
    // initialised, 17, 18, 33). The sheet may call it from a thread of its own, one call at a
    // time, while its window thread asks nothing else of the context.
    int (*getServerDriverDetails)(WinRDIConfigContext* context, const char* server, DriverListEntry** list);
    // Frees a list handed out by getServerDriverDetails.
    void (*freeDriverList)(DriverListEntry* list);
    // The 64-byte header of a driver file: 0 read, else the reader's failure.
    int (*readDriverHeader)(const char* name, uint8_t header[64]);
    // Starts the server on this computer (auto-configured) and waits for it to be ready:
    // 0 ready, else the string id of the message to show (23 not found, 4 not started).
    int (*startLocalServer)();
    // Whether a server of this user runs on this computer (whether it answers or not): 1 or 0.
    int (*isServerRunning)();
    // The network browser's question to one server it found, called on a browser worker
    // thread (several at once): 0 and a new list (freed with freeDriverList), or the agent
    // status. Thread-safe: it reads neither the configuration nor the current server name.
    // Null: the browser lists servers without their drivers.
    int (*browseServerDrivers)(const char* server, DriverListEntry** list);
    // Whether the entry's processor needs the cache-clean code region (its driver file says
    // so): 1 or 0.
    int (*driverNeedsCleanCode)(const DriverListEntry* entry);
    // What a driver type is (processor, coprocessor, foreign device; its name and the processor
    // settings it takes, its family's own settings among them): the family registry's answer.
    // Null: every type is unknown.
    DriverTypeQuery driverType;
    // The own settings of every family the registry knows (the Processor Settings page keeps
    // and writes them all, whatever the driver). Null: no family has any.
    FamilySettingsQuery familySettings;
};

// Shows the sheet for context with the given caption. Returns the sheet result (1 OK, 0
// Cancel), or -1 when the sheet cannot be shown (no display, a mismatched agent).
using ConfigSheetShowProc = int (*)(const ConfigSheetServices* services, WinRDIConfigContext* context,
                                    const char* caption);
