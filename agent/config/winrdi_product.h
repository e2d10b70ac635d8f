// Product-specific glue between the configuration and the server: the driver list of
// the configured server, the current server name, the product name, the RDI version
// overrides and the status line text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/config/driver_list.h"
#include "agent/config/driver_types.h"
#include "agent/ppd/ppd_file.h"
#include "protocol/tapop_defs.h"

struct WinRDIConfigContext;
struct WinRDISpecificsContext;
namespace ppd {
class DriverFileStore;
}

// Agent statuses produced here.
inline constexpr int kSpecOutOfMemory = 1;
// The agent's client has a processor open on another server than the one configured now: one
// client serves one server at a time (as the debugger sees it, 260: "Cannot support more than one
// processor").
inline constexpr int kSpecOtherServerInUse = 4;
inline constexpr int kSpecNoServer = 5;
inline constexpr int kSpecNotConfigured = 8;
inline constexpr int kSpecServerNotInitialised = 16;
inline constexpr int kSpecTooMuchDriverInfo = 17;
inline constexpr int kSpecServerError = 18;
inline constexpr int kSpecDriverNotOnServer = 19;
inline constexpr int kSpecDriverFileMissing = 21;
inline constexpr int kSpecDriverFileBad = 23;
inline constexpr int kSpecNotTarnCore = 24;
inline constexpr int kSpecNoDriverList = 25;
inline constexpr int kSpecDriverFileTooOld = 30;
inline constexpr int kSpecServerTooOld = 33;

// The byte image of one driver record of the TAPOp protocol (513 bytes):
// 0 TAP position, 1 version required, 2 is connected, 3 name[255], 258 options[255].
inline constexpr size_t kDrvDetailsSize = 513;
inline constexpr size_t kDrvDetailsNameOffset = 3;
inline constexpr size_t kDrvDetailsNameLength = 255;
inline constexpr int kMaxServerDrivers = 100;
inline constexpr size_t kMaxServerNameLength = 100;

// Results of ServerDriverSource::connect.
inline constexpr int kSourceConnected = 0;
inline constexpr int kSourceNoServer = 1;
inline constexpr int kSourceInUseElsewhere = 2;

// Where the driver list comes from: the agent's TAPOp client. The agent's edge gives a
// context its source with WinRDISpecifics_SetDriverSource; until then no server can be
// reached (rebuilds give 5). The context hands each call the client given with the source
// (opaque here: the edge's TAPOp client) and the server to ask.
struct ServerDriverSource {
    // Makes the agent's client ready for the server (the context's current server name) without
    // touching a client in use: while connections opened through it are open (a processor is
    // open), its connections and their keep-alive stay as they are; any other client is connected
    // afresh. kSourceConnected, kSourceNoServer (it could not connect) or kSourceInUseElsewhere
    // (its open connections are on another server).
    int (*connect)(void* client, const char* server);
    // Closes the client's connections (when the context goes).
    void (*finalise)(void* client);
    // Procedure 3 through the agent's own client at the named server: at most *count records
    // of kDrvDetailsSize bytes into records; *count becomes the number returned, *version the
    // server's protocol version. The TAPOp result (kOk, kErrCommsFailure no reply, kErrNoChain
    // not configured, kErrTooManyDrivers too much information, ...).
    TAPOp_Error (*getDriverDetails)(void* client, const char* server, uint8_t* records, int* count, uint32_t* version);
    // Optional: the same question to another server through a one-off client (10 s
    // connect and call time-outs). Null: other servers cannot be asked (kErrCommsFailure).
    TAPOp_Error (*getDriverDetailsFrom)(void* client, const char* server, uint8_t* records, int* count,
                                        uint32_t* version);
};

// How driver files are read (the .ppd reader of the context's driver-file store by default;
// tests give their own).
struct DriverFileReader {
    // The raw 64-byte header: 0 read, 1 missing, 2 bad, 3 out of memory.
    int (*readHeader)(const char* name, uint8_t header[64]);
    // The header's family character (' ' on failure): 0, 21 missing, 23 bad, 1 out of memory.
    int (*readFamily)(const char* name, char* family);
};

// Context: one per loaded agent, held by the agent's edge, with what the driver-list code
// keeps between calls (the driver source and file reader it was given, the current server
// name, the kept list). types answers what a driver type is (the agent gives the family
// registry's DAD_DriverType); null knows no type, so no driver is refused for its type.
// driverFiles is the store the driver files are read through (the edge's, which outlives the
// context); its directory is set here from the machine value "ppdpath". Null: no driver file
// can be read (every read finds the file missing).
WinRDISpecificsContext* WinRDISpecifics_Initialise(DriverTypeQuery types, ppd::DriverFileStore* driverFiles);
void WinRDISpecifics_Finalise(WinRDISpecificsContext* context);
// The source the context asks servers through (null: none, no server can be reached) and the
// client handed to each of its calls (it outlives the context).
void WinRDISpecifics_SetDriverSource(WinRDISpecificsContext* context, const ServerDriverSource* source, void* client);
// The reader of driver files (null: the .ppd reader of the context's store, the one a new
// context has).
void WinRDISpecifics_SetDriverFileReader(WinRDISpecificsContext* context, const DriverFileReader* reader);
const char* WinRDISpecifics_GetDefaultProductName(WinRDISpecificsContext* context, const char* modulePath);
void WinRDISpecifics_InitialiseForDialog(WinRDISpecificsContext* context);
void WinRDISpecifics_FinaliseAfterDialog(WinRDISpecificsContext* context);
void WinRDISpecifics_DisplayWelcomeDialog(WinRDISpecificsContext* context, WinRDIConfigContext* config, void* parent);

// RDI version overrides.
int WinRDISpecifics_GetRegistryVersionOverride();
void WinRDISpecifics_UpdateToolconfVersionOverride(WinRDISpecificsContext* context, WinRDIConfigContext* config);
int WinRDISpecifics_GetVersionOverride(WinRDISpecificsContext* context);

// Status line "%s: TAP %d, %s"; 1 when written.
int WinRDISpecifics_GetDefaultStatusMessage(WinRDISpecificsContext* context, char* buffer, size_t size);

// Driver list.
int WinRDISpecifics_RebuildDriverList(WinRDISpecificsContext* context, WinRDIConfigContext* config,
                                      DriverListEntry** list);
// The drivers of any server (for the configuration's server query): every record in
// record order, drivers of one TAP gathered under the first one. "localhost" is asked
// through the agent's own client, other servers through the one-off query.
int WinRDISpecifics_GetServerDriverDetails(WinRDISpecificsContext* context, WinRDIConfigContext* config,
                                           const char* server, DriverListEntry** list);
// The drivers of a server found by the network browser, asked from a browser worker thread:
// always through a one-off client (10 s time-outs), never through the agent's own client, the
// configuration's getters or the current server name, so that several may run beside the
// agent's own calls. Same results as above.
int WinRDISpecifics_BrowseServerDrivers(WinRDISpecificsContext* context, const char* server, DriverListEntry** list);
// Equal names (without case), or "localhost" against this computer's name.
bool WinRDISpecifics_IsSameServer(const char* configured, const char* asked);
int WinRDISpecifics_GetDriverList(WinRDISpecificsContext* context, DriverListEntry** list);
void WinRDISpecifics_InformConnected(WinRDISpecificsContext* context, int connected);
// The configured driver's file: its family character into *type; 24 for a type that is no
// Tarn core (context's DriverTypeQuery), 30 for a format version below versionRequired, else 0
// or the reader's converted failure.
int WinRDISpecifics_CheckDriverFile(const WinRDISpecificsContext* context, const char* name, uint8_t* type,
                                    uint8_t versionRequired);
int ConvertConfigErrorToDadError(int readerResult);
// Whether the processor of a driver entry needs the cache-clean code region (the Processor
// settings page then offers its address): its driver file, of format version 16, has flag
// 0x1000 in the processor description's first flag word. 0 for null, an unreadable file or
// another format version. The file is read through the context's driver-file store.
int TabProcsettings_DriverNeedsCleanCode(const WinRDISpecificsContext* context, const DriverListEntry* entry);

// The context's current server name (the server the last rebuild was configured for), or
// "localhost" when none is set (or without a context). Always 0.
int GetServerName(const WinRDISpecificsContext* context, const char** name);
// Sets or clears (null) the context's current server name; cut to 100 characters.
void SetCurrentServerName(WinRDISpecificsContext* context, const char* name);
