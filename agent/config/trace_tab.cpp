/*
 * Keeps candidate trace capture libraries in memory and moves their paths to and from a toolconf.
 * A path becomes a record through AddCandidate, which loads and checks the library; ReadList
 * gathers such records from numbered tags, and Insert takes one the caller has made. The list owns
 * the records, while chosen_ and embedded are bare pointers to them, so code that drops a record
 * has to clear those too. Save blanks old numbered tags up to the highest number ReadList saw, so
 * the list has to be read before it is saved. The checks and the choice depend on host, which the
 * owner refreshes beforehand.
 */
#include "agent/config/trace_tab.h"

#include <sys/stat.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "agent/config/driver_list.h"

namespace {

using ValidProc = int (*)();
using SetVersionProc = void (*)(int);
using GetVersionProc = int (*)();
using InfoProc = int (*)(toolconf, unsigned, void*, void*);

// The tags are held in upper case: the list-item prefix as it is found among them.
std::string UpperPrefix() {
    // Cutting two characters relies on the format ending in a two-character conversion; a longer
    // one would leave a piece of itself in the prefix and no tag would match.
    std::string prefix(kTraceListItemTag, std::strlen(kTraceListItemTag) - 2);  // without "%d"
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return prefix;
}

std::string ItemTag(int n) {
    char tag[64];
    std::snprintf(tag, sizeof tag, kTraceListItemTag, n);
    return tag;
}

// What ReadListItem carries through one enumeration. The records wait here, outside records_,
// until the walk ends, so AddCandidate cannot see them when it looks for duplicates.
struct ReadState {
    const TraceTabData* data;
    toolconf root;
    std::string prefix;
    int highest = 0;
    std::vector<std::unique_ptr<TraceDLLRecord>> found{};  // in tag order
};

// Makes a record of one numbered tag. An item whose library fails its check is left out without a
// report, and the walk goes on.
int ReadListItem(toolconf, const char* tag, const char* value, toolconf, void* arg) {
    auto* state = static_cast<ReadState*>(arg);
    if (tag == nullptr || value == nullptr || value[0] == '\0' || std::strstr(tag, state->prefix.c_str()) == nullptr)
        return 0;
    const char* end = tag + std::strlen(tag);
    // Scans back over the trailing digits: in a tag ending in "ITEM12" it stops at the 1, and
    // highest becomes at least 12. This happens before the library is checked, so the tag of a
    // rejected library is counted too and Save can blank it.
    const char* digits = end;
    while (digits > tag && std::isdigit(static_cast<unsigned char>(digits[-1])) != 0) --digits;
    if (digits < end) state->highest = std::max(state->highest, std::atoi(digits));
    std::unique_ptr<TraceDLLRecord> record;
    if (state->data->AddCandidate(state->root, value, &record) == kTraceDllAccepted) {
        // A duplicate of a record found earlier in this walk is skipped as well.
        for (const auto& other : state->found)
            if (strcasecmp(other->path.c_str(), record->path.c_str()) == 0) return 0;
        state->found.push_back(std::move(record));
    }
    return 0;
}

}  // namespace

bool TraceTabData::ReadSelected(toolconf block, const TraceHostView& host, std::string* path) {
    path->clear();
    if (block == nullptr || !host.supportsTrace) return false;
    const bool multi = host.multiprocessor;
    if (!multi && host.rdiVersion == 150) return false;
    // An empty value counts as no choice, because that is how Save and WriteProcessorChoice clear
    // one.
    const char* value = ToolConf_Lookup(block, multi ? "TARGET_TRACE_DLL" : "TraceDLL_TraceControlName");
    if (value == nullptr || value[0] == '\0') return false;
    *path = value;
    return true;
}

// Each failure after the load goes through fail, which unloads the library, so the record is left
// loaded exactly when the result is kTraceDllAccepted. A record already loaded is not checked
// again.
int TraceTabData::Validate(toolconf config, TraceDLLRecord& record) const {
    if (record.module.IsLoaded()) return kTraceDllAccepted;
    if (!record.module.Load(record.path)) return kTraceDllCannotLoad;
    auto fail = [&record](int code) {
        record.module.Unload();
        return code;
    };
    auto valid = record.module.SymbolAs<ValidProc>("WinRDI_Valid_RDI_DLL");
    if (valid == nullptr || valid() == 0) return fail(kTraceDllNotValid);
    // The version is offered first and then read back. A library without WinRDI_SetVersion still
    // passes if it reports 151 by itself.
    if (auto setVersion = record.module.SymbolAs<SetVersionProc>("WinRDI_SetVersion")) setVersion(kTraceCaptureVersion);
    auto getVersion = record.module.SymbolAs<GetVersionProc>("WinRDI_GetVersion");
    if (getVersion == nullptr) return fail(kTraceDllNotValid);
    if (getVersion() != kTraceCaptureVersion) return fail(kTraceDllBadVersion);
    auto info = record.module.SymbolAs<InfoProc>("WinRDI_Info");
    if (info == nullptr) return kTraceDllAccepted;
    // The library gets a local copy through its untyped pointer, so host itself is not exposed to
    // writes.
    uint32_t caps = host.controllerCapabilities;
    info(config, 0x1000, &caps, nullptr);
    uint32_t words[2] = {0, 0};
    const int answer = info(config, 0x1001, &words[0], &words[1]);
    // A library that does not know the query is accepted; one that answers must report exactly the
    // capability word. It is compared whole, not as a bit: 16 passes, 17 gives kTraceDllNoTrace.
    if (answer == kTraceInfoUnsupported) return kTraceDllAccepted;
    if (answer == 0 && words[0] == kTraceCaptureCapability) return kTraceDllAccepted;
    return fail(kTraceDllNoTrace);
}

// Writes *record on success only; after a failure the caller's pointer is as it was.
int TraceTabData::AddCandidate(toolconf config, const std::string& file,
                               std::unique_ptr<TraceDLLRecord>* record) const {
    // Absolute paths only, of at most 1023 characters, naming a file that is there.
    if (file.empty() || file[0] != '/' || file.size() > 1023) return kTraceDllNotFound;
    // Looked at, not opened: opening a FIFO would wait for a writer.
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kTraceDllNotFound;
    // Compared without regard to case, and before the load, so a listed library is not opened a
    // second time.
    for (const auto& other : records_)
        if (strcasecmp(other->path.c_str(), file.c_str()) == 0) return kTraceDllAlreadyListed;
    auto made = std::unique_ptr<TraceDLLRecord>(new (std::nothrow) TraceDLLRecord);
    if (made == nullptr) return kTraceDllNoMemory;
    made->path = file;
    const int result = Validate(config, *made);
    if (result != kTraceDllAccepted) return result;
    // For "/opt/x/libcap.so" the last slash is at 6, so the name is "libcap.so".
    made->displayName = file.substr(file.rfind('/') + 1).substr(0, 99);
    *record = std::move(made);
    return kTraceDllAccepted;
}

// The returned pointer survives later insertions, since the vector moves the owning pointers and
// not the records; it ends with Remove or Free.
TraceDLLRecord* TraceTabData::Insert(std::unique_ptr<TraceDLLRecord> record) {
    records_.insert(records_.begin(), std::move(record));
    chosen_ = records_.front().get();
    return chosen_;
}

// Starts from an empty list, so pointers to earlier records are dead afterwards. In multiprocessor
// mode nothing is chosen here; FindSelected does that for a given block.
void TraceTabData::ReadList(toolconf root, toolconf walked) {
    Free();
    const bool multi = host.multiprocessor;
    std::string configured;
    if (!multi && root != nullptr) {
        const char* value = ToolConf_Lookup(root, "TraceDLL_TraceControlName");
        if (value != nullptr) configured = value;
    }
    if (walked == nullptr) return;
    ReadState state{this, root, UpperPrefix()};
    ToolConf_EnumerateTags(walked, ReadListItem, &state);
    highestItem_ = state.highest;
    // Each one read goes to the head of the list.
    for (auto& record : state.found) {
        // The choice is matched with exact case, unlike the duplicate checks.
        const bool isChosen = !configured.empty() && record->path == configured;
        records_.insert(records_.begin(), std::move(record));
        if (isChosen) chosen_ = records_.front().get();
    }
}

// The old choice is dropped first, so a stored path that is not in the list leaves nothing chosen.
void TraceTabData::FindSelected(toolconf block) {
    std::string path;
    chosen_ = nullptr;
    if (!ReadSelected(block, host, &path)) return;
    for (const auto& record : records_)
        if (record->path == path) chosen_ = record.get();
}

void TraceTabData::Save(toolconf root, const std::vector<toolconf>& processorBlocks, const std::string& where) {
    const bool multi = host.multiprocessor;
    std::vector<toolconf> targets = multi ? processorBlocks : std::vector<toolconf>{root};
    const int count = static_cast<int>(records_.size());
    for (toolconf block : targets) {
        if (block == nullptr) continue;
        for (int i = 0; i < count; ++i)
            ToolConf_UpdateTagged(block, ItemTag(i).c_str(), records_[static_cast<size_t>(i)]->path.c_str());
        // With 2 records and a highest number of 4, items 0 and 1 receive paths and 2, 3 and 4 are
        // emptied; ReadListItem skips empty values.
        for (int i = count; i <= highestItem_; ++i) ToolConf_UpdateTagged(block, ItemTag(i).c_str(), "");
    }
    // In multiprocessor mode each processor has its own choice, stored through
    // WriteProcessorChoice.
    if (multi || root == nullptr) return;
    ToolConf_UpdateTagged(root, "TraceDLL_TraceControlName", chosen_ != nullptr ? chosen_->path.c_str() : "");
    if (chosen_ != nullptr) WriteLocation(ConfigurationBlock(root, false), where);
}

void TraceTabData::WriteProcessorChoice(toolconf block) const {
    if (block != nullptr)
        ToolConf_UpdateTagged(block, "TARGET_TRACE_DLL", chosen_ != nullptr ? chosen_->path.c_str() : "");
}

toolconf TraceTabData::ConfigurationBlock(toolconf block, bool multiprocessor) {
    if (block == nullptr || !multiprocessor) return block;
    toolconf child = ToolConf_FlatChild(block, "TARGET_TRACE_CONFIG");
    return child != nullptr ? child : ToolConf_AddChild(block, "TARGET_TRACE_CONFIG");
}

void TraceTabData::WriteLocation(toolconf configBlock, const std::string& where) {
    if (configBlock == nullptr) return;
    ToolConf_UpdateTagged(configBlock, "TARGET_LOCATION_TYPE", "Polyprobe");
    ToolConf_UpdateTagged(configBlock, "TARGET_LOCATION", where.c_str());
}

// Server "lab", driver "TARN514" and TAP 2 give "lab:TARN514,2"; the text is cut at 255
// characters.
std::string TraceTabData::FormatLocation(const std::string& server, const DriverListEntry* driver) {
    if (server.empty() || driver == nullptr || driver->name == nullptr) return {};
    char text[256];
    std::snprintf(text, sizeof text, "%s:%s,%d", server.c_str(), driver->name, driver->tap);
    return text;
}

// The bare pointers are cleared before the erase destroys the record; the caller's pointer is dead
// after it.
void TraceTabData::Remove(TraceDLLRecord* record) {
    if (record == nullptr) return;
    if (embedded == record) embedded = nullptr;
    if (chosen_ == record) chosen_ = nullptr;
    record->module.Unload();
    records_.erase(
        std::remove_if(records_.begin(), records_.end(), [record](const auto& r) { return r.get() == record; }),
        records_.end());
}

// Zeroing highestItem_ means that a Save straight after this blanks no old tags.
void TraceTabData::Free() {
    embedded = nullptr;
    chosen_ = nullptr;
    records_.clear();  // each record unloads its library
    highestItem_ = 0;
}
