// The module server's agent: opening for a processor, choosing the described components,
// building their modules, closing, and the register dump.
#include "rdi/agentmux/server.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace agentmux {

namespace {

using FilterList = std::vector<std::pair<std::string, toolconf>>;

bool Equal(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Reads the list with strtol in base 0, so "0,1,0x2" gives 0, 1 and 2. A missing default attribute
// leaves the default revision at 0, and a null element changes nothing.
void ParseRevisionInfo(ServerAgent* agent, XML_Datum* revisions) {
    if (revisions == nullptr) return;
    const char* def = Attribute(revisions, "default");
    agent->defaultRevision = def != nullptr ? std::strtol(def, nullptr, 0) : 0;
    for (const char* p = revisions->value; p != nullptr && *p != '\0';) {
        char* end = nullptr;
        const long r = std::strtol(p, &end, 0);
        // No digits were consumed, so the rest cannot be read; without this exit the loop would
        // stay on the same character for ever. The revisions read so far are kept.
        if (end == p) break;
        agent->revisions.push_back(r);
        p = end;
        while (*p == ',' || *p == ' ') ++p;
    }
}

void ProgressText(void* arg, const std::string& text) { Progress(static_cast<ServerAgent*>(arg), text); }

// Turns one description element into a module descriptor plus the ServerModule behind it. The
// agent's controller and processor are copied into the module here, so they must be set before any
// module is made.
void CreateModule(ServerAgent* agent, XML_Datum* element, toolconf block) {
    RDI_ModuleDesc desc{};
    const char* name = ChildValue(element, "name");
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    // A name of exactly 8 characters fills the field and leaves no terminator, so readers of
    // desc.name must bound their reads, as FullModuleName does with "%.8s".
    if (length > 0 && length <= 8) {
        std::memcpy(desc.name, name, length);
    } else if (length > 8) {
        // A longer name is marked by a lone quote in the name field, with its first 7 characters
        // in type and the whole text in longName. "Interrupts" gives type "Interru", name "'" and
        // longName "Interrupts"; FullModuleName recognises the lone quote and returns longName.
        std::memcpy(desc.type, name, 7);
        desc.name[0] = '\'';
        // longNames is a deque because appending to it leaves the existing strings where they are;
        // a vector could move them and leave longName pointers in earlier descriptors dangling.
        agent->longNames.emplace_back(name);
        desc.longName = agent->longNames.back().c_str();
    }
    auto module = std::make_unique<ServerModule>();
    module->controller = agent->controller;
    module->processor = agent->processor;
    module->agent = agent;
    module->block = block;
    desc.rdi = &agentmux_rdi;
    // The handle carries the address of the Handle base, so magic and kind can be looked at before
    // the derived type is known. The module lives on the heap, so the address stays valid when the
    // owned vector grows.
    desc.handle = reinterpret_cast<RDI_ModuleHandle>(static_cast<Handle*>(module.get()));
    const char* option = ChildValue(element, "kvoption");
    // The options are joined with a tab before each one, and the total stays at 255 characters or
    // fewer. An option that would not fit is left out whole, while a shorter one from a later
    // module may still be added.
    if (option != nullptr && option[0] != '\0' && agent->optionText.size() + 1 + std::strlen(option) < 256)
        agent->optionText += std::string("\t") + option;
    RegisterContext context{agent->tree.get(), block, ProgressText, agent};
    module->registers = ReadRegistersOfModule(element, context);
    // Both lists grow together, so modules[i] and owned[i] describe the same module;
    // DisplayProcessor relies on the shared index.
    agent->modules.push_back(desc);
    agent->owned.push_back(std::move(module));
}

// Returns the first top-level module in document order whose type child matches, or null. The tag
// itself is compared with its case.
XML_Datum* FindModuleOfType(XML_Datum* root, const char* type) {
    for (XML_Datum* m = root->children; m != nullptr; m = m->next)
        if (Equal(m->tag, "module") && XML_SearchSiblingsWildValue(m->children, "type", type) != nullptr) return m;
    return nullptr;
}

// Builds the module of one component: the component's children come first in both lists while
// the module is made, so its own values win and searches from a register see them.
void CreateComponentModule(ServerAgent* agent, XML_Datum* component, XML_Datum* module, toolconf block) {
    // Finds the component's last child, the point where the module's children are hooked on. It is
    // null when the component has no children, which selects the second way of joining and of
    // undoing below.
    XML_Datum* last = component->children;
    while (last != nullptr && last->next != nullptr) last = last->next;
    XML_Datum* moduleChildren = module->children;
    if (last != nullptr) {
        // After these two assignments both elements start at the component's first child and run
        // on into the module's children, so one chain serves both.
        last->next = moduleChildren;
        module->children = component->children;
    } else {
        component->children = moduleChildren;
    }
    CreateModule(agent, component, block);
    // The links must be put back as they were: the module element is shared, and another component
    // of the same type will splice it again. A link left in place would mix one component's values
    // into the next and tie the two lists together.
    if (last != nullptr) {
        last->next = nullptr;
        module->children = moduleChildren;
    } else {
        component->children = nullptr;
    }
}

// Compares without regard to case and returns the first entry that matches, or null when the type
// was not selected. The filter must not be null here.
const FilterList::value_type* InFilter(const FilterList* filter, const char* type) {
    for (const auto& entry : *filter)
        if (strcasecmp(entry.first.c_str(), type) == 0) return &entry;
    return nullptr;
}

struct ComponentsContext {
    ServerAgent* agent;
};

// The tag of each entry is used as the element kind and its value as the name, so an entry "board
// = X" builds the modules of board X, with the entry's child block as their configuration.
int LoadOtherComponents(toolconf, const char* tag, const char* value, toolconf child, void* arg) {
    auto* agent = static_cast<ServerAgent*>(arg);
    if (tag == nullptr || ToolConf_IsDeletedTag(tag)) return 0;
    Progress(agent, std::string(tag) + " = " + (value != nullptr ? value : "") + " ");
    if (value != nullptr) CreateModulesOfComponent(agent, value, tag, nullptr, child);
    return 0;
}

// Declared ahead because this function and ModulesOfTag call each other to walk nested blocks; the
// descent ends at entries that have no child block.
void ModulesFromBlock(ServerAgent* agent, toolconf c);

int ModulesOfTag(toolconf, const char* tag, const char*, toolconf child, void* arg) {
    if (tag == nullptr || ToolConf_IsDeletedTag(tag) || child == nullptr) return 0;
    ModulesFromBlock(static_cast<ServerAgent*>(arg), child);
    return 0;
}

// Builds what this block names itself, the board first and then the peripheral, before going down
// into the child blocks.
void ModulesFromBlock(ServerAgent* agent, toolconf c) {
    const char* board = ToolConf_FlatLookup(c, "meta_moduleserver_module");
    if (board != nullptr && board[0] != '\0') {
        std::string name = board;
        // "Name#Type" picks a single component of a board: "B1#Timer" looks up board "B1" and
        // builds only its components of type "Timer". Without a '#' the whole board is built.
        const size_t hash = name.find('#');
        toolconf block = ToolConf_FlatChild(c, "meta_moduleserver_module");
        if (hash == std::string::npos) {
            CreateModulesOfComponent(agent, "board", name.c_str(), nullptr, block);
        } else {
            // With a filter, the modules take their configuration from the filter entry, so here
            // they get the enclosing block c and not the child block passed alongside.
            FilterList one{{name.substr(hash + 1), c}};
            CreateModulesOfComponent(agent, "board", name.substr(0, hash).c_str(), &one, block);
        }
    }
    const char* peripheral = ToolConf_FlatLookup(c, "meta_moduleserver_component");
    if (peripheral != nullptr && peripheral[0] != '\0')
        CreateModulesOfComponent(agent, "peripheral", peripheral, nullptr,
                                 ToolConf_FlatChild(c, "meta_moduleserver_component"));
    ToolConf_EnumerateTags(c, ModulesOfTag, agent);
}

struct TarnsimFilter {
    FilterList list;
};

// Gathers the component types set to TRUE, each with its child block. Revision sits among the same
// tags but is a setting that the caller reads separately, so it must not become a component type.
int CollectFilter(toolconf, const char* tag, const char* value, toolconf child, void* arg) {
    if (tag == nullptr || ToolConf_IsDeletedTag(tag) || strcasecmp(tag, "Revision") == 0) return 0;
    if (value != nullptr && strcasecmp(value, "TRUE") == 0)
        static_cast<TarnsimFilter*>(arg)->list.emplace_back(tag, child);
    return 0;
}

void CreateModulesOfTarnsim(ServerAgent* agent, toolconf config) {
    toolconf p = ToolConf_Parent(config);
    // The module settings are looked for beside the given block, in its parent; a block without a
    // parent is searched itself.
    if (p == nullptr) p = config;
    std::string name;
    const char* own = ToolConf_FlatLookup(p, "meta_moduleserver_processor");
    if (own != nullptr && own[0] != '\0') {
        name = own;
    } else if (agent->processor != nullptr) {
        // The descriptor's name field holds 8 characters, so this matches a name that starts with
        // the generic "Processo", and the type field then supplies the real name. Its length is
        // bounded because a full field has no terminator.
        if (std::strncmp(agent->processor->name, "Processo", 8) == 0)
            name.assign(agent->processor->type, strnlen(agent->processor->type, 8));
        else
            name = FullModuleName(agent->processor);
    }
    Progress(agent, "\n" + Banner("Attaching to ") + name + "\n");
    TarnsimFilter filter;
    toolconf meta = ToolConf_FlatChild(p, "meta_moduleserver_processor");
    if (meta != nullptr) {
        const char* rev = ToolConf_FlatLookup(meta, "Revision");
        // Replaces a revision that ReadTargetNames took from the target settings earlier.
        if (rev != nullptr) agent->revision = std::strtol(rev, nullptr, 10);
        ToolConf_EnumerateTags(meta, CollectFilter, &filter);
    }
    // An empty list must be passed as null: null means every component, whereas an empty filter
    // would reject them all.
    const bool filtered = meta != nullptr && !filter.list.empty();
    CreateModulesOfComponent(agent, "processor", name.c_str(), filtered ? &filter.list : nullptr, nullptr);
    ToolConf_EnumerateTags(p, ModulesOfTag, agent);
}

bool Bool(toolconf config, const char* tag, bool def) {
    return config != nullptr ? ToolConf_DLookupBool(config, tag, def ? 1 : 0) != 0 : def;
}

// Treats a missing block, a missing tag and an empty value alike, so callers have only null to
// check for.
const char* NonEmpty(toolconf config, const char* tag) {
    const char* v = config != nullptr ? ToolConf_Lookup(config, tag) : nullptr;
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Processor, board and debug-cell names; "-rev<n>" after the processor name gives the revision.
void ReadTargetNames(ServerAgent* agent, toolconf config) {
    agent->revision = -1;
    if (const char* p = NonEmpty(config, "TARGET_PROCESSOR")) {
        agent->processorName = p;
        // "Tarn316-rev2" becomes the name "Tarn316" with revision 2; the 4 skips "-rev". The
        // number has to be read before resize cuts it off.
        const size_t rev = agent->processorName.find("-rev");
        if (rev != std::string::npos) {
            agent->revision = std::strtol(agent->processorName.c_str() + rev + 4, nullptr, 10);
            agent->processorName.resize(rev);
        }
    }
    if (const char* b = NonEmpty(config, "TARGET_BOARD")) agent->boardName = b;
    if (const char* c = NonEmpty(config, "TARGET_DCELL")) agent->dcellName = c;
    // An explicit revision setting wins; the one from the name, or -1 for unknown, serves as its
    // default.
    agent->revision = ToolConf_DLookupInt(config, "TARGET_PROCESSOR_REVISION", agent->revision);
}

// Puts " and " only between names that are present. The three calls need no such checks, since
// CreateModulesOfComponent returns at once for an empty name.
void AttachNamedComponents(ServerAgent* agent) {
    std::string text = agent->processorName;
    if (!agent->processorName.empty() && !agent->boardName.empty()) text += " and ";
    text += agent->boardName;
    if (!agent->dcellName.empty() && (!agent->processorName.empty() || !agent->boardName.empty())) text += " and ";
    text += agent->dcellName;
    Progress(agent, Banner("Attaching to ") + text + "\n");
    CreateModulesOfComponent(agent, "processor", agent->processorName.c_str(), nullptr, nullptr);
    CreateModulesOfComponent(agent, "board", agent->boardName.c_str(), nullptr, nullptr);
    CreateModulesOfComponent(agent, "dcell", agent->dcellName.c_str(), nullptr, nullptr);
}

// Steps 6 to 12 of opening: everything that needs the descriptions. Empty text on success.
std::string BuildModules(ServerAgent* agent, toolconf config, RDI_DbgState* dbg) {
    if (dbg == nullptr) return "No state given in dbgstate";
    if (config == nullptr || ToolConf_FlatLookup(config, "TARGET_CONTROLLER_IS_AGENT") == nullptr)
        return "Dbg_Cnf_ControllerIsAgent not found in toolconf";
    // Filled in before the descriptions are loaded, so the APC handle is complete even when a
    // later step returns an error.
    agent->apcHandle.controller = dbg->controller;
    agent->apcHandle.processor = dbg->core;
    agent->apcHandle.owner = agent;
    std::memcpy(agent->apcHandle.desc.type, "APC", 3);
    agent->apcHandle.desc.rdi = &agentmux_rdi_apc;
    agent->apcHandle.desc.handle = reinterpret_cast<RDI_ModuleHandle>(static_cast<Handle*>(&agent->apcHandle));
    agent->apc = Bool(config, "AGENTMUX_CONTROLLER_USES_APC", false);
    const char* controllerType = ToolConf_FlatLookup(config, "TARGET_CONTROLLER_TYPE");
    const bool simulator = controllerType != nullptr && strcasecmp(controllerType, "tarnsim") == 0;
    std::string error;
    agent->tree.reset(LoadXMLs(&error));
    if (agent->tree == nullptr) {
        Progress(agent, "AGENTMUX: " + error + "\n");
        return error;
    }
    // The dump builds its modules in scratch agents of its own, so it leaves this agent's modules
    // and revisions alone and borrows just the tree.
    if (Bool(config, "AGENTMUX_DEBUG_DUMP", false)) {
        const std::string path = DumpPath();
        if (!path.empty()) WriteRegisterDump(agent->tree->root, agent->tree.get(), path);
    }
    ReadTargetNames(agent, config);
    // A debug cell alone is not enough to go on. A simulator may do without names, because
    // CreateModulesOfTarnsim can take one from its settings or from the processor descriptor.
    if (agent->processorName.empty() && agent->boardName.empty() && !simulator)
        return "Can't determine processor, board or controller type";
    // Must come before any modules are built, since CreateModule copies both pointers.
    agent->controller = dbg->controller;
    agent->processor = dbg->core;
    if (simulator)
        CreateModulesOfTarnsim(agent, config);
    else
        AttachNamedComponents(agent);
    if (agent->controller != nullptr && agent->controller->name[0] != '\0') {
        // The name field may fill all 8 characters without a terminator, hence the bounded copy.
        const std::string name(agent->controller->name, strnlen(agent->controller->name, 8));
        CreateModulesOfComponent(agent, "rditarget", name.c_str(), nullptr, nullptr);
    }
    if (toolconf components = ToolConf_FlatChild(config, "TARGET_COMPONENTS")) {
        Progress(agent, Banner("Attaching to "));
        ToolConf_EnumerateTags(components, LoadOtherComponents, agent);
        Progress(agent, "\n");
    }
    return {};
}

// What was skipped while the descriptions were read and the modules built, each naming its file.
void ReportMessages(ServerAgent* agent) {
    if (agent->tree == nullptr) return;
    for (const std::string& m : agent->tree->messages) Progress(agent, "AGENTMUX: " + m + "\n");
    // Cleared once shown, so that a second report does not repeat them.
    agent->tree->messages.clear();
}

}  // namespace

std::string OpenModules(ServerAgent* agent, toolconf config, RDI_DbgState* dbg) {
    std::string error = BuildModules(agent, config, dbg);
    // Runs after failure as well as success, so the reasons for skipped files still reach the user
    // when no processor or board could be determined.
    ReportMessages(agent);
    return error;
}

std::string Banner(const std::string& text) { return "Tarn RDI Module Server [Build number 1346]: " + text; }

void Progress(ServerAgent* agent, const std::string& text) {
    // Without a host interface the text is dropped. The scratch agents of the register dump have
    // none, so building their modules prints nothing.
    if (agent == nullptr || !agent->verbose || agent->hostif == nullptr || agent->hostif->write == nullptr) return;
    agent->hostif->write(agent->hostif->hostosarg, text.c_str(), static_cast<int>(text.size()));
}

std::string FullModuleName(const RDI_ModuleDesc* desc) {
    char buffer[128] = "";
    if (desc == nullptr) return buffer;
    // Three forms are told apart by the quote. A lone quote means longName holds the text; a quote
    // with more after it joins type and the rest, so type "Interrup" and name "'tCtrl" give
    // "InterruptCtrl"; otherwise the name stands as it is, up to 8 characters.
    if (desc->name[0] == '\'' && desc->name[1] == '\0')
        std::snprintf(buffer, sizeof buffer, "%s", desc->longName != nullptr ? desc->longName : "");
    else if (desc->name[0] == '\'')
        std::snprintf(buffer, sizeof buffer, "%.8s%.7s", desc->type, desc->name + 1);
    else
        std::snprintf(buffer, sizeof buffer, "%.8s", desc->name);
    return buffer;
}

// Looks up the named element and builds one module for each of its components whose type has a
// module description. An unknown element or an undescribed type is passed over without a message.
// A null filter admits every component.
void CreateModulesOfComponent(ServerAgent* agent, const char* kind, const char* name, const FilterList* filter,
                              toolconf block) {
    if (agent == nullptr || agent->tree == nullptr || kind == nullptr || name == nullptr || name[0] == '\0') return;
    XML_Datum* root = agent->tree->root;
    XML_Datum* element = FindTopLevel(root, kind, name);
    if (element == nullptr) return;
    if (strcasecmp(kind, "processor") == 0) {
        ParseRevisionInfo(agent, Child(element, "revisions"));
        if (XML_Datum* core = Child(element, "core")) {
            // These pointers refer to text inside the description tree, so they are valid only as
            // long as the agent keeps the tree.
            agent->coreName = core->value;
            agent->coreRevision = Attribute(core, "revision");
        }
    }
    for (XML_Datum* c = element->children; c != nullptr; c = c->next) {
        if (!Equal(c->tag, "component")) continue;
        const char* type = ChildValue(c, "type");
        if (type == nullptr) continue;
        toolconf use = block;
        if (filter != nullptr) {
            const auto* entry = InFilter(filter, type);
            if (entry == nullptr) continue;
            // The filter entry's block replaces the common one, so each selected component gets
            // its own configuration.
            use = entry->second;
        }
        if (XML_Datum* module = FindModuleOfType(root, type)) CreateComponentModule(agent, c, module, use);
    }
}

long ValidateRevision(ServerAgent* agent) {
    // The device is asked only while the revision is unknown. The answer is stored in the agent,
    // so later calls return it without asking again.
    if (agent->revision == -1) {
        const RDI_ModuleDesc* d =
            agent->processor != nullptr && agent->processor->rdi != nullptr ? agent->processor : agent->controller;
        if (d != nullptr && d->rdi != nullptr && d->rdi->info != nullptr) {
            // All ones marks "no answer": a call that reports success but leaves the word
            // untouched is treated like a failed one, and the default revision is used.
            RDI_Word revision = 0xFFFFFFFFu;
            const RDI_ModuleHandle mh = agent->processor != nullptr ? agent->processor->handle : d->handle;
            if (d->rdi->info(mh, RDIInfo_ChipRevision, nullptr, &revision) == 0 && revision != 0xFFFFFFFFu)
                agent->revision = static_cast<long>(revision);
        }
    }
    if (agent->revision == -1) agent->revision = agent->defaultRevision;
    return agent->revision;
}

std::string DumpPath() {
    std::string dir;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // A relative cache path is ignored, so the dump never lands relative to the working directory;
    // HOME must be absolute for the same reason.
    if (cache != nullptr && cache[0] == '/') {
        dir = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return {};
        dir = std::string(home) + "/.cache";
        // The result is not checked, because the folder usually exists already; if it is really
        // missing, the next mkdir fails and the path comes back empty.
        mkdir(dir.c_str(), 0700);
    }
    dir += "/polyprobe";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return dir + "/proclist";
}

namespace {

void DisplayProcessor(FILE* out, ServerAgent* scratch, const char* name, long revision) {
    if (scratch->modules.empty()) return;
    if (revision == -1)
        std::fprintf(out, "%s\n\n", name);
    else
        std::fprintf(out, "%s rev %ld\n\n", name, revision);
    std::fprintf(out, "Name\tDescription\tRegister\n");
    for (size_t m = 0; m < scratch->modules.size(); ++m) {
        const std::string moduleName = FullModuleName(&scratch->modules[m]);
        for (const RegisterDesc& r : scratch->owned[m]->registers) {
            if (!InRevision(r, revision)) continue;
            std::fprintf(out, "%s:", moduleName.c_str());
            if (r.entry.bank != nullptr) std::fprintf(out, "%s:", r.entry.bank);
            std::fprintf(out, "%s\t%s\t", r.entry.name ? r.entry.name : "",
                         r.entry.description ? r.entry.description : "");
            const RDI_Word w = r.read.instructions.empty() ? 0 : r.read.instructions[0];
            // The coprocessor fields are printed only when the first read instruction has 0xEE1 in
            // its top 12 bits. For 0xEE110F30 this gives CP 15, CRn 1, CRm 0 and op_2 1. A
            // register without read instructions uses 0 and prints none.
            if ((w >> 20) == 0xEE1)
                std::fprintf(out, "CP = %ld: CRn = %ld, CRm = %ld, op_1 = %ld, op_2 = %ld", (long)((w >> 8) & 15),
                             (long)((w >> 16) & 15), (long)(w & 15), (long)((w >> 21) & 7), (long)((w >> 5) & 7));
            std::fprintf(out, "\n");
        }
    }
    std::fprintf(out, "\n");
}

}  // namespace

void WriteRegisterDump(XML_Datum* root, Descriptions* d, const std::string& path) {
    if (root == nullptr) return;
    // O_NOFOLLOW makes the open fail if the last path part is a symbolic link, O_APPEND keeps
    // earlier dumps, and 0600 limits a newly created file to its owner.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    FILE* out = fdopen(fd, "a");
    if (out == nullptr) {
        // The descriptor still belongs to this function when fdopen fails; after success fclose
        // closes it.
        close(fd);
        return;
    }
    for (XML_Datum* e = root->children; e != nullptr; e = e->next) {
        if (!Equal(e->tag, "processor")) continue;
        const char* name = ChildValue(e, "name");
        if (name == nullptr || name[0] == '\0') break;
        // A new agent for each processor keeps the modules and revisions of one from showing up
        // under the next. It must release the tree before it is destroyed, or its unique_ptr would
        // free a tree the caller still uses.
        ServerAgent scratch;
        // The scratch agent borrows the tree for the time of the dump.
        scratch.tree.reset(d);
        CreateModulesOfComponent(&scratch, "processor", name, nullptr, nullptr);
        // A processor that lists no revisions is printed once with -1, which leaves the revision
        // out of its heading; otherwise the whole table is repeated for each listed revision.
        if (scratch.revisions.empty())
            DisplayProcessor(out, &scratch, name, -1);
        else
            for (long r : scratch.revisions) DisplayProcessor(out, &scratch, name, r);
        (void)scratch.tree.release();
    }
    std::fclose(out);
}

}  // namespace agentmux
