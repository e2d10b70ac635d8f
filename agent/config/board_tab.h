// The Board tab's data: the module server's lists of boards and coprocessors for the chosen
// processor, the user's choice, and its keys ("TARGET_BOARD", the "TARGET_COMPONENTS" block,
// "Polyprobe_FilterBoardList"). The tab asks its own instance of the module server
// ("agentmux.sdi" beside the agent library), loaded once, the first time the tab is offered
// to a host that supports self-describing modules, and unloaded with the context.
#pragma once

#include <string>
#include <vector>

#include "clx/toolconf.h"
#include "platform/dynlib.h"
#include "rdi/rdi.h"

struct WinRDIConfigContext;

inline constexpr const char* kModuleServerLibrary = "agentmux.sdi";
inline constexpr const char* kModuleServerEntry = "QuerySORDI";
// SORDIInfo_ListCapabilities answer bits.
inline constexpr uint32_t kModuleServerBoards = 1;
inline constexpr uint32_t kModuleServerCoprocessors = 4;

// One module-server instance, asked only for its lists.
class BoardModuleServer {
public:
    BoardModuleServer() = default;
    ~BoardModuleServer();
    BoardModuleServer(const BoardModuleServer&) = delete;
    BoardModuleServer& operator=(const BoardModuleServer&) = delete;

    // Loads the library at path (absolute), checks it and asks what it offers; true when it
    // offers boards or coprocessors. Anything else leaves it unloaded.
    bool Load(const std::string& path);
    bool Loaded() const { return table_ != nullptr; }
    bool OffersBoards() const { return (capabilities_ & kModuleServerBoards) != 0; }
    bool OffersCoprocessors() const { return (capabilities_ & kModuleServerCoprocessors) != 0; }
    // The names for a processor ("" asks for all); empty when the server has none or fails.
    std::vector<std::string> CoprocessorNames(const std::string& processor);
    // The boards; from the RDI boardnames procedure when the Info query is missing or fails.
    std::vector<std::string> BoardNames(const std::string& processor);

private:
    void Unload();
    pp::DynamicLibrary library_;
    const SORDI_ProcVec* table_ = nullptr;
    toolconf config_ = nullptr;  // the private empty tree the server is given
    uint32_t capabilities_ = 0;
};

class BoardTab {
public:
    struct Coprocessors {
        std::vector<std::string> names;
        std::vector<bool> chosen;
    };

    // The module server of this tab: loaded at the first call only. Null when it cannot be
    // had (the tab is then not shown).
    BoardModuleServer* Server(const std::string& moduleDirectory);
    int LoadAttempts() const { return loadAttempts_; }

    // Fills the lists for driver (the Connect tab's choice) and reads the choice from block.
    void ReadSettings(toolconf block, const std::string& driver);
    // Switches the filter; the coprocessors chosen in both lists stay chosen.
    void SetFilter(bool on);
    bool Filter() const { return filter_; }
    const std::vector<std::string>& Boards() const { return filter_ ? processorBoards_ : allBoards_; }
    Coprocessors& CurrentCoprocessors() { return filter_ ? processorCoprocessors_ : allCoprocessors_; }
    const std::string& ChosenBoard() const { return chosenBoard_; }
    void ChooseBoard(const std::string& name) { chosenBoard_ = name; }  // "": none
    // Writes the choice into block.
    void SaveSettings(toolconf block);

private:
    void Refill(const std::string& driver);
    void LoadAll();
    static void Mark(Coprocessors& list, toolconf components);

    bool loadTried_ = false;
    int loadAttempts_ = 0;
    BoardModuleServer server_;
    bool filter_ = true;
    std::string driverShown_;
    bool filled_ = false;
    bool allLoaded_ = false;
    std::vector<std::string> processorBoards_, allBoards_;
    Coprocessors processorCoprocessors_, allCoprocessors_;
    std::string chosenBoard_;
    toolconf block_ = nullptr;  // the block the settings came from (marks the full list later)
};

// The Board tab of a configuration context, or null.
BoardTab* TabBoard_Data(WinRDIConfigContext* context);
