/*
 * Asks a module server library for board and coprocessor names and keeps the user's choice in step
 * with a toolconf block. Server makes the single load attempt and has to run before the lists are
 * filled, because without a loaded server they come out empty. ReadSettings then fills the lists
 * and marks the stored choice, SetFilter moves between the processor's lists and the full ones,
 * and SaveSettings writes from whichever list the filter selects.
 */
#include "agent/config/board_tab.h"

#include <strings.h>

#include <algorithm>

#include "agent/config/winrdi_config.h"

namespace {

// Takes own copies of the strings, so the server's list may be freed afterwards. Null entries are
// dropped, so the result can be shorter than count.
std::vector<std::string> Copy(const RDI_NameList* list) {
    std::vector<std::string> names;
    if (list == nullptr || list->names == nullptr) return names;
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->names[i] != nullptr) names.emplace_back(list->names[i]);
    return names;
}

}  // namespace

BoardModuleServer::~BoardModuleServer() { Unload(); }

// Load also calls this, both at its start and when it fails, so it has to cope with an empty or
// half-built state. table_ came from the library and must not be used once that is unloaded.
void BoardModuleServer::Unload() {
    table_ = nullptr;
    capabilities_ = 0;
    library_.Unload();
    if (config_ != nullptr) ToolConf_Reset(config_);
    config_ = nullptr;
}

bool BoardModuleServer::Load(const std::string& path) {
    Unload();
    if (!library_.Load(path)) return false;
    auto query = library_.SymbolAs<QuerySORDIProc>(kModuleServerEntry);
    const SORDI_ProcVec* table = query != nullptr ? query() : nullptr;
    // The size test comes before the other members are read, so a table shorter than the one
    // compiled here is refused. Valid_RDI_DLL is optional and is asked only when present.
    bool usable = table != nullptr && table->size >= sizeof(SORDI_ProcVec) && table->Info != nullptr &&
                  (table->Valid_RDI_DLL == nullptr || table->Valid_RDI_DLL() != 0);
    config_ = usable ? ToolConf_New(-1) : nullptr;
    if (config_ != nullptr && table->Initialise != nullptr) {
        const char* error = nullptr;
        usable = table->Initialise(&error, config_) == 0;
    }
    uint32_t capabilities = 0;
    // The config_ test must come first: it is null whenever the table was null or refused, and the
    // Info call would dereference that table. The two bits make a mask of 5, so an answer of 2 is
    // refused while 6 passes on its coprocessor bit.
    if (config_ == nullptr || !usable ||
        table->Info(config_, SORDIInfo_ListCapabilities, &capabilities, nullptr) != 0 ||
        (capabilities & (kModuleServerBoards | kModuleServerCoprocessors)) == 0) {
        Unload();
        return false;
    }
    table_ = table;
    capabilities_ = capabilities;
    return true;
}

std::vector<std::string> BoardModuleServer::CoprocessorNames(const std::string& processor) {
    if (table_ == nullptr || !OffersCoprocessors()) return {};
    RDI_NameList list{0, nullptr};
    if (table_->Info(config_, SORDIInfo_PeripheralNames, &list, const_cast<char*>(processor.c_str())) != 0) return {};
    std::vector<std::string> names = Copy(&list);
    table_->Info(config_, SORDIInfo_FreeNameList, &list, nullptr);
    return names;
}

std::vector<std::string> BoardModuleServer::BoardNames(const std::string& processor) {
    if (table_ == nullptr || !OffersBoards()) return {};
    RDI_NameList list{0, nullptr};
    if (table_->Info(config_, SORDIInfo_BoardNames, &list, const_cast<char*>(processor.c_str())) == 0) {
        std::vector<std::string> names = Copy(&list);
        table_->Info(config_, SORDIInfo_FreeNameList, &list, nullptr);
        return names;
    }
    // Reached when the Info query returns non-zero. boardnames takes no processor argument, so
    // this list is not narrowed to the processor asked for.
    const RDI_ProcVec* vector = table_->GetRDIProcVec != nullptr ? table_->GetRDIProcVec() : nullptr;
    return vector != nullptr && vector->boardnames != nullptr ? Copy(vector->boardnames()) : std::vector<std::string>{};
}

BoardModuleServer* BoardTab::Server(const std::string& moduleDirectory) {
    if (!loadTried_) {
        // Set before the attempt, so neither a failed load nor an unusable directory is tried
        // again by this object.
        loadTried_ = true;
        ++loadAttempts_;
        if (!moduleDirectory.empty() && moduleDirectory[0] == '/')
            server_.Load(moduleDirectory + "/" + kModuleServerLibrary);
    }
    return server_.Loaded() ? &server_ : nullptr;
}

void BoardTab::LoadAll() {
    if (allLoaded_ || !server_.Loaded()) return;
    allLoaded_ = true;
    allBoards_ = server_.BoardNames("");
    allCoprocessors_.names = server_.CoprocessorNames("");
    allCoprocessors_.chosen.assign(allCoprocessors_.names.size(), false);
    Mark(allCoprocessors_, block_ != nullptr ? ToolConf_FlatChild(block_, "TARGET_COMPONENTS") : nullptr);
}

void BoardTab::Refill(const std::string& driver) {
    // The same driver again keeps the lists together with their chosen flags. This also holds for
    // empty lists filled while no server was loaded.
    if (filled_ && driver == driverShown_) return;
    filled_ = true;
    driverShown_ = driver;
    processorBoards_ = server_.Loaded() && !driver.empty() ? server_.BoardNames(driver) : std::vector<std::string>{};
    processorCoprocessors_.names =
        server_.Loaded() && !driver.empty() ? server_.CoprocessorNames(driver) : std::vector<std::string>{};
    processorCoprocessors_.chosen.assign(processorCoprocessors_.names.size(), false);
}

void BoardTab::Mark(Coprocessors& list, toolconf components) {
    for (size_t i = 0; i < list.names.size(); ++i) {
        const char* value = components != nullptr ? ToolConf_FlatLookup(components, list.names[i].c_str()) : nullptr;
        // Every flag is overwritten, so a name without a PERIPHERAL value becomes unchosen. chosen
        // must already be as long as names.
        list.chosen[i] = value != nullptr && strcasecmp(value, "PERIPHERAL") == 0;
    }
}

void BoardTab::ReadSettings(toolconf block, const std::string& driver) {
    chosenBoard_.clear();
    block_ = block;
    if (block == nullptr) return;
    filter_ = ToolConf_DLookupBool(block, "Polyprobe_FilterBoardList", 1) != 0;
    if (!filter_) LoadAll();
    Refill(driver);
    // A choice stored for another processor is not this processor's.
    const char* configured = ToolConf_FlatLookup(block, "Polyprobe_Driver0_Name");
    if (configured != nullptr && configured[0] != '\0' && strcasecmp(configured, driver.c_str()) != 0) return;
    const char* board = ToolConf_FlatLookup(block, "TARGET_BOARD");
    if (!Boards().empty() && board != nullptr) chosenBoard_ = board;
    toolconf components = ToolConf_FlatChild(block, "TARGET_COMPONENTS");
    if (components != nullptr) {
        Mark(processorCoprocessors_, components);
        Mark(allCoprocessors_, components);
    }
}

void BoardTab::SetFilter(bool on) {
    if (on == filter_) return;
    if (!on) LoadAll();
    // Read after LoadAll but while filter_ still has its old value, so this is the list being
    // left. Names in both lists carry their flag over and the others keep theirs: going from A
    // chosen, B not, to A not, C chosen, ends with A and C chosen.
    const Coprocessors& from = CurrentCoprocessors();
    Coprocessors& to = on ? processorCoprocessors_ : allCoprocessors_;
    for (size_t i = 0; i < to.names.size(); ++i) {
        auto at = std::find(from.names.begin(), from.names.end(), to.names[i]);
        if (at != from.names.end()) to.chosen[i] = from.chosen[static_cast<size_t>(at - from.names.begin())];
    }
    filter_ = on;
}

void BoardTab::SaveSettings(toolconf block) {
    if (block == nullptr) return;
    ToolConf_UpdateTagged(block, "Polyprobe_FilterBoardList", filter_ ? "TRUE" : "FALSE");
    ToolConf_UpdateTagged(block, "TARGET_BOARD", chosenBoard_.c_str());
    // The old block goes first, so a coprocessor no longer chosen leaves no key behind. With
    // nothing chosen the block is not created again.
    ToolConf_Delete(block, "TARGET_COMPONENTS");
    const Coprocessors& list = CurrentCoprocessors();
    if (std::find(list.chosen.begin(), list.chosen.end(), true) == list.chosen.end()) return;
    toolconf components = ToolConf_AddChild(block, "TARGET_COMPONENTS");
    if (components == nullptr) return;
    for (size_t i = 0; i < list.names.size(); ++i)
        if (list.chosen[i]) ToolConf_UpdateTagged(components, list.names[i].c_str(), "PERIPHERAL");
}
