// The Trace tab's data: the user's list of candidate trace capture libraries (read and written
// as "TraceDLL_TraceControlListItem%d"), each checked when it is added and kept loaded while it
// is listed, the chosen one ("TraceDLL_TraceControlName", or "TARGET_TRACE_DLL" of the
// processor's block in multiprocessor mode) and the trace target's location written into the
// block handed to the library ("TARGET_LOCATION_TYPE", "TARGET_LOCATION"). Libraries are
// loaded by absolute path only: a bare name would be searched along a path that may include
// the current directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "clx/toolconf.h"
#include "platform/dynlib.h"

struct DriverListEntry;
struct WinRDIConfigContext;

// Results of checking a capture library (the Trace tab's own numbering).
inline constexpr int kTraceDllAccepted = 0;
inline constexpr int kTraceDllCannotLoad = 1;
inline constexpr int kTraceDllNotValid = 2;
inline constexpr int kTraceDllBadVersion = 3;
inline constexpr int kTraceDllNoMemory = 4;
inline constexpr int kTraceDllNotFound = 5;
inline constexpr int kTraceDllNoTrace = 6;
inline constexpr int kTraceDllAlreadyListed = 7;

inline constexpr const char* kTraceListItemTag = "TraceDLL_TraceControlListItem%d";
inline constexpr int kTraceCaptureVersion = 151;
inline constexpr uint32_t kTraceCaptureCapability = 16;  // first capability word: captures trace
inline constexpr int kTraceInfoUnsupported = 254;        // WinRDI_Info's answer to an unknown code
// The page area a library's embedded configuration page covers: left, top, right, bottom.
inline constexpr int kTraceEmbedArea[4] = {4, 55, 208, 238};

// What the Trace tab needs of the debugger, read from the configuration host by its owner.
struct TraceHostView {
    bool supportsTrace = false;
    bool multiprocessor = false;
    int rdiVersion = 0;
    uint32_t controllerCapabilities = 0;  // given to capture libraries
};

struct TraceDLLRecord {
    std::string path;         // absolute
    std::string displayName;  // the file-name part, at most 99 characters
    pp::DynamicLibrary module;
    int position = -1;               // in the page's drop-down list
    void* embeddedWindow = nullptr;  // the configuration window the library made in the page
};

class TraceTabData {
public:
    // The chosen library of block (null block: none): present and path; an RDI 1.5 host
    // outside multiprocessor mode has no choice.
    static bool ReadSelected(toolconf block, const TraceHostView& host, std::string* path);

    // Loads and checks record's library; 0 leaves it loaded.
    int Validate(toolconf config, TraceDLLRecord& record) const;
    // A new checked record for file, or the failure (kTraceDll*).
    int AddCandidate(toolconf config, const std::string& file, std::unique_ptr<TraceDLLRecord>* record) const;
    // Puts an accepted record at the head of the list and chooses it.
    TraceDLLRecord* Insert(std::unique_ptr<TraceDLLRecord> record);

    // Reads the list: its items from `walked` (the root, or the first processor block in
    // multiprocessor mode), the configured choice from the root.
    void ReadList(toolconf root, toolconf walked);
    // The listed record whose path is the choice stored in block.
    void FindSelected(toolconf block);
    // Writes the list and the choice (block: the root, or every processor block given).
    void Save(toolconf root, const std::vector<toolconf>& processorBlocks, const std::string& location);
    // Multiprocessor mode: "TARGET_TRACE_DLL" of block = the chosen path, or empty.
    void WriteProcessorChoice(toolconf block) const;
    // The block handed to the chosen library: root, or block's "TARGET_TRACE_CONFIG" (made).
    static toolconf ConfigurationBlock(toolconf block, bool multiprocessor);
    static void WriteLocation(toolconf configBlock, const std::string& location);
    // "%s:%s,%d"; empty without a location or a driver.
    static std::string FormatLocation(const std::string& server, const DriverListEntry* driver);

    // Unloads the record's library and removes it.
    void Remove(TraceDLLRecord* record);
    void Free();

    const std::vector<std::unique_ptr<TraceDLLRecord>>& Records() const { return records_; }
    TraceDLLRecord* Chosen() const { return chosen_; }
    void Choose(TraceDLLRecord* record) { chosen_ = record; }
    int HighestItem() const { return highestItem_; }

    char chosenPath[1024] = {};  // filled by WinRDIConfig_TraceDetails
    TraceHostView host;          // kept current by the tab's owner
    TraceDLLRecord* embedded = nullptr;
    std::string location;

private:
    std::vector<std::unique_ptr<TraceDLLRecord>> records_;  // list order: the head first
    TraceDLLRecord* chosen_ = nullptr;
    int highestItem_ = 0;
};

// The Trace tab of a context with its host view brought up to date, or null.
TraceTabData* TabTrace_Data(WinRDIConfigContext* context);
// Reads the context's list into its Trace tab (the root, or the first processor block in
// multiprocessor mode).
void TabTrace_ReadList(WinRDIConfigContext* context);
// The listed libraries' paths in list order (paths may be null): their number; 0 without a tab.
int TabTrace_GetCaptureDLLList(WinRDIConfigContext* context, std::vector<std::string>* paths);
