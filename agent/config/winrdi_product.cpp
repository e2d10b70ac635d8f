/*
 * Keeps the agent's picture of the drivers on the configured server, with the product name and the
 * RDI version override beside it in one context. A rebuild takes server, driver and TAP from the
 * configuration, connects through the ServerDriverSource, fetches fixed-size records, checks the
 * configured driver's file and stores the list with its status. The list getter, the status
 * message and the connected marks then work on that stored result. Queries about a named server
 * use the same record format but build a separate list for the caller. A source must be set before
 * a rebuild can reach a server.
 */
#include "agent/config/winrdi_product.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "agent/config/machine_settings.h"
#include "agent/config/winrdi_config.h"
#include "agent/ppd/ppd_file.h"
#include "agent/ppd/ppd_relocate.h"
#include "platform/settings.h"

struct WinRDISpecificsContext {
    char productName[260];
    // Follows the last connect of a rebuild and decides whether Finalise ends the source's client.
    // A rebuild that stops before connecting, or finds the source in use elsewhere, leaves it as
    // it was.
    int clientUp;
    // Owned by the context. After a successful rebuild the head is the configured driver and its
    // devices are the other drivers of the same TAP.
    DriverListEntry* driverList;
    // The result of the last rebuild, kept so that a later request for the list can say why there
    // is none.
    int listStatus;
    int connected;
    // The RDI version from the toolconf: 150, 151, or 0 for no override.
    int toolconfOverride;
    DriverTypeQuery types;
    const ServerDriverSource* source;   // null: no server can be reached
    void* sourceClient;                 // handed to every call of source
    const DriverFileReader* reader;     // null: the .ppd reader of driverFiles
    ppd::DriverFileStore* driverFiles;  // the edge's; null: no driver file can be read
    // The current server name: set by a rebuild to the configured location.
    char serverName[kMaxServerNameLength + 1];
    // Tells a name that was set from none at all; without it GetServerName answers "localhost".
    bool serverNameSet;
};

namespace {

// The pointer is cleared as well, because a rebuild that fails afterwards leaves the context
// without a list and later calls test for null.
void FreeList(WinRDISpecificsContext* context) {
    Driver_Free(context->driverList);
    context->driverList = nullptr;
}

// Walks the siblings in the loop and the devices by recursion, so drivers gathered under another
// entry are marked too. Both flags are set or cleared together.
void MarkTree(DriverListEntry* entry, int connected) {
    for (; entry != nullptr; entry = entry->next) {
        if (connected)
            entry->flags |= kDriverBusy | kDriverConnectedByUs;
        else
            entry->flags &= ~(kDriverBusy | kDriverConnectedByUs);
        MarkTree(entry->devices, connected);
    }
}

// The name field of a driver record, force-terminated.
std::string RecordName(const uint8_t* record) {
    const char* name = reinterpret_cast<const char*>(record + kDrvDetailsNameOffset);
    // strnlen bounds the read: a name that fills the whole field has no terminator, and a plain
    // string constructor would run on into the bytes behind it.
    return std::string(name, strnlen(name, kDrvDetailsNameLength));
}

// The TAPOp results that the rebuild maps.
int MapDriverDetailsError(TAPOp_Error error) {
    if (error == pp::tapop::kErrCommsFailure) return kSpecNoServer;
    if (error == pp::tapop::kErrNoChain) return kSpecServerNotInitialised;
    if (error == pp::tapop::kErrTooManyDrivers) return kSpecTooMuchDriverInfo;
    // Any error without its own status ends up here, so a failed query is not taken for success.
    return kSpecServerError;
}

// The context's reader of driver files: the test's, or the .ppd reader of its store.
int ReadHeader(const WinRDISpecificsContext* context, const char* name, uint8_t header[64]) {
    // A reader set with WinRDISpecifics_SetDriverFileReader takes precedence over the store. A
    // null context is accepted here, since WinRDISpecifics_CheckDriverFile may be called without
    // one.
    if (context != nullptr && context->reader != nullptr) return context->reader->readHeader(name, header);
    if (context == nullptr || context->driverFiles == nullptr) return ppd::kFileMissing;
    return context->driverFiles->GetConfigAndReturnHeader(name, header);
}

int ReadFamily(const WinRDISpecificsContext* context, const char* name, char* family) {
    // Unlike ReadHeader this needs a context; its callers have checked for null before.
    if (context->reader != nullptr) return context->reader->readFamily(name, family);
    *family = ' ';
    if (context->driverFiles == nullptr) return ppd::kStoreMissing;
    return context->driverFiles->GetConfigAndReadFamily(name, family);
}

// Finds the type byte of a driver that is merely listed. Apart from lack of memory, a failure
// gives the type ' ' and still returns 0, so a driver on the server without a usable file here
// stays in the list.
int FamilyOf(const WinRDISpecificsContext* context, const char* name, uint8_t* type) {
    char family = ' ';
    int result = ppd::IsPlainDriverName(name) ? ReadFamily(context, name, &family) : kSpecDriverFileMissing;
    if (result == kSpecOutOfMemory) return kSpecOutOfMemory;
    *type = result == 0 ? static_cast<uint8_t>(family) : static_cast<uint8_t>(' ');
    return 0;
}

}  // namespace

// Returns null when memory runs out. The store is borrowed: the context keeps the pointer and does
// not delete it, so it must outlive the context.
WinRDISpecificsContext* WinRDISpecifics_Initialise(DriverTypeQuery types, ppd::DriverFileStore* driverFiles) {
    auto* context = new (std::nothrow) WinRDISpecificsContext{};
    if (context == nullptr) return nullptr;
    context->types = types;
    context->driverFiles = driverFiles;
    std::snprintf(context->productName, sizeof context->productName, "%s", "Polyprobe");
    // Until the first rebuild, a request for the list reports that there is none rather than
    // success.
    context->listStatus = kSpecNoDriverList;
    // The driver-file directory comes from the machine value "ppdpath".
    if (driverFiles != nullptr) {
        driverFiles->InitialisePpdPathDetails();
        pp::Settings settings;
        std::string ppdPath = settings.GetString(kMachineSection, kKeyPpdPath, "");
        // Applied after InitialisePpdPathDetails, so a configured directory has the last word; an
        // absent or empty value leaves the store as that call set it up.
        if (!ppdPath.empty()) driverFiles->SetPpdFilePath(ppdPath.c_str());
    }
    return context;
}

void WinRDISpecifics_Finalise(WinRDISpecificsContext* context) {
    if (context == nullptr) return;
    FreeList(context);
    // The source's client is ended only if the last connect succeeded, and the source must still
    // be valid at this point. Source, reader and store themselves are not deleted.
    if (context->clientUp && context->source != nullptr && context->source->finalise != nullptr)
        context->source->finalise(context->sourceClient);
    delete context;
}

// Both pointers are kept, not copied, so the table and the client must live as long as the context
// uses them.
void WinRDISpecifics_SetDriverSource(WinRDISpecificsContext* context, const ServerDriverSource* source, void* client) {
    if (context == nullptr) return;
    context->source = source;
    context->sourceClient = client;
}

// A null reader goes back to reading through the driver file store.
void WinRDISpecifics_SetDriverFileReader(WinRDISpecificsContext* context, const DriverFileReader* reader) {
    if (context != nullptr) context->reader = reader;
}

// Derives the name from the library's file name. "libtapdad.so.1" loses its prefix to give
// "tapdad.so.1", is cut at the first dot to "tapdad" and becomes "TapDAD". The text lives in the
// context and is overwritten by the next call.
const char* WinRDISpecifics_GetDefaultProductName(WinRDISpecificsContext* context, const char* modulePath) {
    if (context == nullptr) return "Polyprobe";
    std::string name;
    if (modulePath != nullptr && *modulePath != '\0') {
        const char* base = std::strrchr(modulePath, '/');
        name = base != nullptr ? base + 1 : modulePath;
        // Shared libraries carry the platform's "lib" prefix; it is not part of the product name.
        if (name.size() > 3 && name.compare(0, 3, "lib") == 0) name.erase(0, 3);
        size_t dot = name.find('.');
        if (dot != std::string::npos) name.erase(dot);
    }
    // Reached without a module path, but also when nothing is left of the name: "lib.so" becomes
    // ".so" and the cut at the dot leaves it empty. The test also protects name[0] below.
    if (name.empty()) {
        std::snprintf(context->productName, sizeof context->productName, "%s", "Polyprobe");
        return context->productName;
    }
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Searched before the first letter is raised: in a name that begins with "dad" the search
    // would otherwise meet "Dad" and miss it.
    size_t dad = name.find("dad");
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (dad != std::string::npos)
        for (size_t i = dad; i < dad + 3; ++i)
            name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    std::snprintf(context->productName, sizeof context->productName, "%s", name.c_str());
    return context->productName;
}

void WinRDISpecifics_InitialiseForDialog(WinRDISpecificsContext*) {}
void WinRDISpecifics_FinaliseAfterDialog(WinRDISpecificsContext*) {}
// The agent library has no windows: the sheet plug-in shows the welcome box (before the sheet,
// while no server location is configured); headless there is none to show.
void WinRDISpecifics_DisplayWelcomeDialog(WinRDISpecificsContext*, WinRDIConfigContext*, void*) {}

// Accepts exactly these four spellings; any other text, or no value, gives 0 for no override.
int WinRDISpecifics_GetRegistryVersionOverride() {
    pp::Settings settings;
    std::string value = settings.GetString(kMachineSection, kKeyUseRDIVersion, "");
    if (value == "150" || value == "1.50") return 150;
    if (value == "151" || value == "1.51") return 151;
    return 0;
}

void WinRDISpecifics_UpdateToolconfVersionOverride(WinRDISpecificsContext* context, WinRDIConfigContext* config) {
    if (context == nullptr) return;
    int version = 0;
    // A getter failure or any other version stores 0, which also removes an override left from an
    // earlier configuration.
    if (WinRDIConfig_GetRDIVersion(config, &version) != 0 || (version != 150 && version != 151)) version = 0;
    context->toolconfOverride = version;
}

// The machine setting wins over the toolconf. It is read afresh on each call, while the toolconf
// value is the one last stored by WinRDISpecifics_UpdateToolconfVersionOverride.
int WinRDISpecifics_GetVersionOverride(WinRDISpecificsContext* context) {
    int registry = WinRDISpecifics_GetRegistryVersionOverride();
    if (registry != 0) return registry;
    return context != nullptr ? context->toolconfOverride : 0;
}

// Returns 1 when there is a message and 0 when no server name or list is held. The list head is
// the configured driver, so the text reads like "bench: TAP 2, core_a". With a null buffer the
// answer still tells whether a message exists.
int WinRDISpecifics_GetDefaultStatusMessage(WinRDISpecificsContext* context, char* buffer, size_t size) {
    if (context == nullptr || !context->serverNameSet || context->driverList == nullptr) return 0;
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, size, "%s: TAP %d, %s", context->serverName, context->driverList->tap,
                      context->driverList->name);
    return 1;
}

// Translates the driver file reader's results into the kSpec statuses. Unknown codes count as a
// bad file, so a new reader error cannot pass as success.
int ConvertConfigErrorToDadError(int readerResult) {
    switch (readerResult) {
        case 0:
            return 0;
        case 1:
            return kSpecDriverFileMissing;
        case 2:
            return kSpecDriverFileBad;
        case 3:
            return kSpecOutOfMemory;
        default:
            return kSpecDriverFileBad;
    }
}

int WinRDISpecifics_CheckDriverFile(const WinRDISpecificsContext* context, const char* name, uint8_t* type,
                                    uint8_t versionRequired) {
    // Names come from the configuration or the server, so one that is not a plain driver name is
    // refused before it reaches a file reader.
    if (!ppd::IsPlainDriverName(name)) return kSpecDriverFileMissing;
    uint8_t header[64] = {};
    int result = ReadHeader(context, name, header);
    if (result != 0) return ConvertConfigErrorToDadError(result);
    uint8_t family = header[48];
    // Stored before the checks below, so the caller learns the type even when the driver is then
    // refused as foreign or too old.
    if (type != nullptr) *type = family;
    if (DriverTypeOf(context != nullptr ? context->types : nullptr, family).kind == DriverKind::kForeign)
        return kSpecNotTarnCore;
    // The format version is a 16-bit field in the byte order the magic shows.
    bool littleEndianFile = header[0] == 0x67 && header[1] == 0x45 && header[2] == 0x23 && header[3] == 0x01;
    // With the little-endian magic, bytes 40 and 41 holding 0x10 0x00 give 16; in the other order
    // the same version is stored as 0x00 0x10.
    uint16_t version = littleEndianFile ? static_cast<uint16_t>(header[40] | (header[41] << 8))
                                        : static_cast<uint16_t>((header[40] << 8) | header[41]);
    if (version < versionRequired) return kSpecDriverFileTooOld;
    return 0;
}

// Answers 1 only when the driver's whole file could be loaded and its flag is set. Every obstacle
// on the way, such as no store, no entry or an unreadable file, gives 0.
int TabProcsettings_DriverNeedsCleanCode(const WinRDISpecificsContext* context, const DriverListEntry* entry) {
    constexpr uint16_t kConvertedFormat = 16;
    constexpr uint32_t kNeedsCleanCode = 0x1000;
    if (context == nullptr || context->driverFiles == nullptr) return 0;
    if (entry == nullptr || !ppd::IsPlainDriverName(entry->name)) return 0;
    std::unique_ptr<ppd::PpdImage> image;
    if (context->driverFiles->GetConfigAndReturnEntireFile(entry->name, &image) != 0 || image == nullptr) return 0;
    // The order matters: the format is tested first, then the image is converted in place, and
    // only after that is the descriptor read for its flags.
    if (image->FormatVersion() != kConvertedFormat || ReverseAndRelocate(*image) != 0) return 0;
    return (image->Desc().Flags1() & kNeedsCleanCode) != 0 ? 1 : 0;
}

// On success the context owns the new list and the caller merely borrows it. On failure the
// context holds no list, and the status returned is also the one WinRDISpecifics_GetDriverList
// reports later.
int WinRDISpecifics_RebuildDriverList(WinRDISpecificsContext* context, WinRDIConfigContext* config,
                                      DriverListEntry** list) {
    if (list != nullptr) *list = nullptr;
    if (context == nullptr) return kSpecNoDriverList;
    // The old list goes before anything can fail, so pointers obtained from an earlier rebuild or
    // from WinRDISpecifics_GetDriverList are invalid from here on.
    FreeList(context);
    context->listStatus = kSpecNoDriverList;
    context->connected = 0;
    // Every exit from here on goes through this, which keeps listStatus equal to the returned
    // status.
    auto finish = [&](int status) {
        context->listStatus = status;
        return status;
    };

    const char* server = nullptr;
    int status = WinRDIConfig_GetServerName(config, &server);
    if (status != 0) return finish(status);
    // Copied because the getter's text is valid only until its next call on the same configuration
    // context; the driver name below is copied for the same reason.
    std::string serverName = server;
    const char* driver = nullptr;
    uint8_t tap = 0;
    status = WinRDIConfig_GetDriver(config, &driver, &tap);
    if (status != 0) return finish(status);
    std::string driverName = driver;

    // Set before connecting, because the source is given the context's copy. The name therefore
    // stays current even if the connection fails.
    SetCurrentServerName(context, serverName.c_str());

    const ServerDriverSource* source = context->source;
    if (source == nullptr || source->connect == nullptr || source->getDriverDetails == nullptr)
        return finish(kSpecNoServer);
    // A client in use (a processor is open through it) is never reset: it keeps its connections.
    const int ready = source->connect(context->sourceClient, context->serverName);
    // Returns before clientUp is touched, so a client that was up is still ended by Finalise.
    if (ready == kSourceInUseElsewhere) return finish(kSpecOtherServerInUse);
    context->clientUp = ready == kSourceConnected ? 1 : 0;
    if (!context->clientUp) return finish(kSpecNoServer);

    std::vector<uint8_t> records(kDrvDetailsSize * kMaxServerDrivers, 0);
    // Goes in as the room in the buffer and comes back as the number of records the server
    // delivered.
    int count = kMaxServerDrivers;
    uint32_t version = 0;
    TAPOp_Error error =
        source->getDriverDetails(context->sourceClient, context->serverName, records.data(), &count, &version);
    if (error != pp::tapop::kOk) return finish(MapDriverDetailsError(error));
    // The count comes from the server: never trust it beyond the records asked for.
    if (count < 0 || count > kMaxServerDrivers) return finish(kSpecTooMuchDriverInfo);
    // Tested before any record is read, so answers from servers below the minimum version are not
    // interpreted.
    if (version < pp::tapop::kMinServerVersion) return finish(kSpecServerTooOld);

    int configured = -1;
    for (int i = 0; i < count; ++i) {
        const uint8_t* record = &records[static_cast<size_t>(i) * kDrvDetailsSize];
        // TAP and name must both match, since one TAP can carry several drivers and one driver
        // name can occur on several TAPs. The first match is taken.
        if (record[0] == tap && RecordName(record) == driverName) {
            configured = i;
            break;
        }
    }
    if (configured < 0) return finish(kSpecDriverNotOnServer);

    const uint8_t* first = &records[static_cast<size_t>(configured) * kDrvDetailsSize];
    uint8_t type = ' ';
    // Only the configured driver must have a good file of at least the format version in byte 1 of
    // its record; the other drivers go through the milder FamilyOf.
    status = WinRDISpecifics_CheckDriverFile(context, driverName.c_str(), &type, first[1]);
    if (status != 0) return finish(status);

    DriverListEntry* newList = nullptr;
    // Added first so that it becomes the head, which the status message and the comparison in
    // AddServerDriver rely on.
    if (Driver_Add(&newList, driverName.c_str(), tap, type, kDriverOnConfiguredTap, first[1]) != 0)
        return finish(kSpecOutOfMemory);
    for (int i = 0; i < count; ++i) {
        if (i == configured) continue;
        const uint8_t* record = &records[static_cast<size_t>(i) * kDrvDetailsSize];
        // Drivers on other TAPs are left out of this list. With TAP 2 configured and records on
        // TAPs 0, 2 and 2, the list has one head and one device.
        if (record[0] != tap) continue;
        std::string name = RecordName(record);
        uint8_t otherType = ' ';
        status = FamilyOf(context, name.c_str(), &otherType);
        uint32_t flags = kDriverOnConfiguredTap | (record[2] != 0 ? kDriverBusy : 0);
        if (status == 0 && Driver_Add(&newList->devices, name.c_str(), record[0], otherType, flags, record[1]) != 0)
            status = kSpecOutOfMemory;
        if (status != 0) {
            // The partial list has not been given to the context yet, so it must be freed here.
            Driver_Free(newList);
            return finish(status);
        }
    }
    context->driverList = newList;
    if (list != nullptr) *list = newList;
    return finish(0);
}

namespace {

// Adds one record to a list that has one top entry per TAP. Records on TAPs 0, 1 and 0 give two
// top entries, with the third driver under the devices of the first.
int AddServerDriver(WinRDISpecificsContext* context, const uint8_t* record, DriverListEntry** list, bool sameServer) {
    std::string name = RecordName(record);
    uint8_t type = ' ';
    if (FamilyOf(context, name.c_str(), &type) != 0) return kSpecOutOfMemory;
    uint32_t flags = record[2] != 0 ? kDriverBusy : 0;
    for (DriverListEntry* entry = *list; entry != nullptr; entry = entry->next) {
        if (entry->tap != record[0]) continue;
        // A driver on the same TAP as the configured one takes over that mark from the top entry.
        // It counts as connected by us only if the server calls it busy while the agent is
        // connected.
        if (entry->flags & kDriverOnConfiguredTap) {
            flags |= kDriverOnConfiguredTap;
            if (context->connected && (flags & kDriverBusy)) flags |= kDriverConnectedByUs;
        }
        return Driver_Add(&entry->devices, name.c_str(), record[0], type, flags, record[1]) != 0 ? kSpecOutOfMemory : 0;
    }
    // Only the configured server's answer is compared with the held list (the browser's
    // queries, on their own threads, never read the agent's state).
    const DriverListEntry* held = sameServer ? context->driverList : nullptr;
    // Both name and TAP must equal the held head. Without a held list, or for another server, the
    // entry keeps just the server's busy flag.
    if (held != nullptr && name == held->name && record[0] == held->tap) {
        flags |= kDriverOnConfiguredTap;
        if (context->connected && (flags & kDriverBusy)) flags |= kDriverConnectedByUs;
    }
    return Driver_Add(list, name.c_str(), record[0], type, flags, record[1]) != 0 ? kSpecOutOfMemory : 0;
}

}  // namespace

namespace {

// The list of one server's answer: every record in order, drivers of one TAP gathered under
// the first one.
int ServerDriverList(WinRDISpecificsContext* context, TAPOp_Error error, const std::vector<uint8_t>& records, int count,
                     uint32_t version, bool sameServer, DriverListEntry** list) {
    // Error, count and version are checked in this order before a record is touched, because the
    // buffer holds meaningful data only after a successful query.
    if (error != pp::tapop::kOk) return MapDriverDetailsError(error);
    if (count < 0 || count > kMaxServerDrivers) return kSpecTooMuchDriverInfo;
    if (version < pp::tapop::kMinServerVersion) return kSpecServerTooOld;
    DriverListEntry* newList = nullptr;
    for (int i = 0; i < count; ++i) {
        int status = AddServerDriver(context, &records[static_cast<size_t>(i) * kDrvDetailsSize], &newList, sameServer);
        if (status != 0) {
            // One failed record discards the whole list, so the caller gets a complete list or
            // none.
            Driver_Free(newList);
            return status;
        }
    }
    // The list passes to the caller, who must free it; the context keeps no pointer to it. Without
    // a place to put it, it is freed at once and only the status remains.
    if (list != nullptr)
        *list = newList;
    else
        Driver_Free(newList);
    return 0;
}

}  // namespace

// Host names are compared without regard to case. If exactly one side is "localhost", the other
// side is compared with this computer's own name; two different names are not resolved any
// further.
bool WinRDISpecifics_IsSameServer(const char* configured, const char* asked) {
    if (configured == nullptr || asked == nullptr) return false;
    if (strcasecmp(configured, asked) == 0) return true;
    const char* other = nullptr;
    if (strcasecmp(configured, "localhost") == 0)
        other = asked;
    else if (strcasecmp(asked, "localhost") == 0)
        other = configured;
    else
        return false;
    // The size is one less than the zeroed buffer, so the text is terminated even if the host name
    // had to be cut.
    char hostName[256] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0) return false;
    size_t length = std::strlen(other);
    // Lets a short name match a full one: for the host "bench7.lab" and the name "bench7", the
    // host name is cut to "bench7" and the two are equal.
    if (length < std::strlen(hostName)) hostName[length] = '\0';  // cut to the other name's length
    return strcasecmp(hostName, other) == 0;
}

int WinRDISpecifics_GetServerDriverDetails(WinRDISpecificsContext* context, WinRDIConfigContext* config,
                                           const char* server, DriverListEntry** list) {
    if (list != nullptr) *list = nullptr;
    if (context == nullptr || server == nullptr) return kSpecNoServer;
    bool sameServer = false;
    const char* configured = nullptr;
    // If no server is configured the comparison is skipped, and the answer is listed without marks
    // from the held list.
    if (WinRDIConfig_GetServerName(config, &configured) == 0)
        sameServer = WinRDISpecifics_IsSameServer(configured, server);

    std::vector<uint8_t> records(kDrvDetailsSize * kMaxServerDrivers, 0);
    int count = kMaxServerDrivers;
    uint32_t version = 0;
    // The starting value stands when the source or its function is absent, so that case is
    // reported as kSpecNoServer.
    TAPOp_Error error = pp::tapop::kErrCommsFailure;
    const ServerDriverSource* source = context->source;
    if (strcasecmp(server, "localhost") == 0) {
        // The agent's own client asks this computer by name; the current server name is never
        // changed for it (the agent's calls may read it meanwhile).
        if (source != nullptr && source->getDriverDetails != nullptr)
            error = source->getDriverDetails(context->sourceClient, server, records.data(), &count, &version);
    } else if (source != nullptr && source->getDriverDetailsFrom != nullptr) {
        // Another computer is asked through the separate entry of the source, not through the one
        // that serves the agent's own client.
        error = source->getDriverDetailsFrom(context->sourceClient, server, records.data(), &count, &version);
    }
    return ServerDriverList(context, error, records, count, version, sameServer, list);
}

// Passes false for the same-server question, so neither the held list nor the connected flag is
// read. This keeps the query apart from a rebuild that may replace them. The caller owns the
// resulting list.
int WinRDISpecifics_BrowseServerDrivers(WinRDISpecificsContext* context, const char* server, DriverListEntry** list) {
    if (list != nullptr) *list = nullptr;
    if (context == nullptr || server == nullptr || server[0] == '\0') return kSpecNoServer;
    std::vector<uint8_t> records(kDrvDetailsSize * kMaxServerDrivers, 0);
    int count = kMaxServerDrivers;
    uint32_t version = 0;
    const ServerDriverSource* source = context->source;
    TAPOp_Error error = pp::tapop::kErrCommsFailure;
    if (source != nullptr && source->getDriverDetailsFrom != nullptr)
        error = source->getDriverDetailsFrom(context->sourceClient, server, records.data(), &count, &version);
    return ServerDriverList(context, error, records, count, version, false, list);
}

// The list stays the context's property and is valid until the next rebuild or Finalise; the
// caller must not free it.
int WinRDISpecifics_GetDriverList(WinRDISpecificsContext* context, DriverListEntry** list) {
    if (list != nullptr) *list = context != nullptr ? context->driverList : nullptr;
    // Without a list the answer is never 0: the stored failure is given if there is one, else
    // kSpecNoDriverList.
    if (context == nullptr || context->driverList == nullptr)
        return context != nullptr && context->listStatus != 0 ? context->listStatus : kSpecNoDriverList;
    return context->listStatus;
}

void WinRDISpecifics_InformConnected(WinRDISpecificsContext* context, int connected) {
    if (context == nullptr) return;
    context->connected = connected ? 1 : 0;
    // Updates the held list in place, devices included, so callers that already have the pointer
    // see the new flags. A rebuild resets the connected state, after which this must be called
    // again.
    MarkTree(context->driverList, context->connected);
}

// Cannot fail. The pointer refers to the context's own buffer, so a later SetCurrentServerName
// changes the text behind it.
int GetServerName(const WinRDISpecificsContext* context, const char** name) {
    if (name != nullptr) *name = context != nullptr && context->serverNameSet ? context->serverName : "localhost";
    return 0;
}

void SetCurrentServerName(WinRDISpecificsContext* context, const char* name) {
    if (context == nullptr) return;
    // Null means no current server, which also makes WinRDISpecifics_GetDefaultStatusMessage
    // report that it has no message.
    if (name == nullptr) {
        context->serverNameSet = false;
        context->serverName[0] = '\0';
        return;
    }
    // Names longer than kMaxServerNameLength are cut to that length and terminated.
    std::snprintf(context->serverName, sizeof context->serverName, "%s", name);
    context->serverNameSet = true;
}
