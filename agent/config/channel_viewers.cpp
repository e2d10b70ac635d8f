/*
 * Keeps a list of viewer plug-ins, stores it in a settings section and runs the enabled ones.
 * Startup fills the list, Start loads, resolves and initialises the enabled viewers, Notify passes
 * text to the running ones, and End closes and unloads them. A node's started value ties these
 * steps together: while it is non-zero, the library must stay mapped.
 */
#include "agent/config/channel_viewers.h"

#include <strings.h>

#include <algorithm>

void ChannelViewers::Startup(const pp::Settings& settings) {
    if (!settings.Has(kChanViewSection, kChanViewMasterKey)) return;
    master_ = false;
    for (const std::string& key : settings.Keys(kChanViewSection)) {
        int value = settings.GetInt(kChanViewSection, key, 0);
        if (strcasecmp(key.c_str(), kChanViewMasterKey) == 0) {
            master_ = value != 0;
            continue;
        }
        // The first entry for a path wins and keeps its enabled flag. Paths are compared exactly,
        // while the master key is matched without regard to case.
        if (AlreadyPresent(key)) continue;
        ChanViewNode* node = Add(key);
        if (node == nullptr) {
            Say("Could not add DLL to list of Channel Viewers.");
            continue;
        }
        node->enabled = value != 0;
    }
}

bool ChannelViewers::Finalisation(pp::Settings& settings) {
    if (!changed_) return true;
    settings.Reload();
    bool ok = true;
    // The call stands to the left of "&& ok" so that it still runs after an earlier failure.
    // changed_ is cleared only when every step succeeded, so a later call repeats a save that
    // failed.
    for (const std::string& key : settings.Keys(kChanViewSection)) ok = settings.Remove(kChanViewSection, key) && ok;
    ok = settings.SetInt(kChanViewSection, kChanViewMasterKey, master_ ? 1 : 0) && ok;
    for (const auto& node : nodes_) ok = settings.SetInt(kChanViewSection, node->path, node->enabled ? 1 : 0) && ok;
    if (ok) changed_ = false;
    return ok;
}

ChanViewNode* ChannelViewers::Add(const std::string& path) {
    if (path.empty() || path[0] != '/') return nullptr;
    auto node = std::make_unique<ChanViewNode>();
    node->path = path;
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

bool ChannelViewers::Remove(const ChanViewNode* node) {
    auto at = std::find_if(nodes_.begin(), nodes_.end(), [node](const auto& n) { return n.get() == node; });
    if (at == nodes_.end()) return false;
    // The result of Unload cannot decide here, because it is false both for a viewer that still
    // runs and for one that was never loaded. started tells them apart, and a running viewer stays
    // in the list, since erasing the node would destroy its library object.
    Unload(at->get());
    if ((*at)->started != 0) return false;
    nodes_.erase(at);
    return true;
}

bool ChannelViewers::AlreadyPresent(const std::string& path) const {
    return std::any_of(nodes_.begin(), nodes_.end(), [&path](const auto& n) { return n->path == path; });
}

bool ChannelViewers::Load(ChanViewNode* node) {
    if (node->library.IsLoaded()) return true;
    if (node->library.Load(node->path)) return true;
    Say("Failed to load Channel Viewer library!");
    return false;
}

bool ChannelViewers::AssignProcedures(ChanViewNode* node) {
    node->init = node->library.SymbolAs<ChanViewInitProc>(kChanViewInitName);
    node->close = node->library.SymbolAs<ChanViewCloseProc>(kChanViewCloseName);
    node->notice = node->library.SymbolAs<ChanViewNoticeProc>(kChanViewNoticeName);
    return node->library.Symbol(kChanViewDescriptionName) != nullptr && node->init != nullptr && node->close != nullptr;
}

bool ChannelViewers::Unload(ChanViewNode* node) {
    if (!node->library.IsLoaded()) return false;
    // A close that returns 0 means the viewer still runs, so started becomes 1 and the entry
    // pointers are kept for another attempt.
    if (node->started != 0 && node->close != nullptr) node->started = node->close() == 0 ? 1 : 0;
    // A viewer that says it still runs keeps its code mapped.
    if (node->started != 0) return false;
    node->library.Unload();
    node->init = nullptr;
    node->close = nullptr;
    node->notice = nullptr;
    return true;
}

ChanViewCheck ChannelViewers::Check(const std::string& path) {
    pp::DynamicLibrary library;
    if (path.empty() || path[0] != '/' || !library.Load(path)) return ChanViewCheck::NotLoaded;
    const char* const names[] = {kChanViewDescriptionName, kChanViewInitName, kChanViewCloseName};
    for (const char* name : names)
        if (library.Symbol(name) == nullptr) return ChanViewCheck::MissingEntry;
    return ChanViewCheck::Valid;
}

int ChannelViewers::Start(void* parentWindow, void* agentInstance) {
    if (!master_) return 0;
    int count = 0;
    for (const auto& node : nodes_) {
        if (!node->enabled || node->started != 0) continue;
        // A viewer that loads but lacks an entry point, or whose init returns 0, stays loaded with
        // started at 0. A later Start tries it again, and End unloads it.
        if (!Load(node.get()) || !AssignProcedures(node.get())) continue;
        node->started = node->init(parentWindow, agentInstance);
        if (node->started != 0) ++count;
    }
    return count;
}

void ChannelViewers::End() {
    for (const auto& node : nodes_) Unload(node.get());
}

void ChannelViewers::Notify(const char* text) {
    for (const auto& node : nodes_)
        if (node->started != 0 && node->notice != nullptr) node->notice(text);
}
