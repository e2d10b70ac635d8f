// The module server's agent, its modules and its RDI procedures (the three vectors of
// agentmux.sdi) and the SORDI table. The library's only export is QuerySORDI (entry.cpp).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clx/toolconf.h"
#include "rdi/agentmux/descriptions.h"
#include "rdi/agentmux/registers.h"
#include "rdi/rdi.h"

namespace agentmux {

enum HandleKind { kAgentHandle = 0, kModuleHandle = 1, kApcHandle = 2 };
constexpr uint32_t kHandleMagic = 0x4D555820;  // "MUX "

struct Handle {
    uint32_t magic = kHandleMagic;
    int kind;
    const RDI_ModuleDesc* controller = nullptr;
    const RDI_ModuleDesc* processor = nullptr;
    explicit Handle(int k) : kind(k) {}
};

struct ServerAgent;

struct ApcHandle : Handle {
    ApcHandle() : Handle(kApcHandle) {}
    RDI_ModuleDesc desc{};
    bool open = false;
    ServerAgent* owner = nullptr;
};

struct ServerModule : Handle {
    ServerModule() : Handle(kModuleHandle) {}
    ServerAgent* agent = nullptr;
    std::vector<RegisterDesc> registers;
    bool registerArrayBuilt = false;
    std::vector<RDIRegisterEntry> rdiRegisters;
    bool displaysBuilt = false;
    std::vector<const char*> displays;
    toolconf block = nullptr;
    bool open = false;
};

struct ServerAgent : Handle {
    ServerAgent() : Handle(kAgentHandle) {}
    ServerAgent(const ServerAgent&) = delete;
    ServerAgent& operator=(const ServerAgent&) = delete;
    bool failedOpen = false;  // the record that stands in for an agent whose open failed
    std::string errorText;
    long revision = -1;
    std::vector<long> revisions;
    long defaultRevision = 0;
    std::vector<RDI_ModuleDesc> modules;
    std::vector<std::unique_ptr<ServerModule>> owned;
    std::deque<std::string> longNames;
    std::unique_ptr<Descriptions> tree;
    bool bigEndian = false;
    const RDI_HostIF* hostif = nullptr;
    bool verbose = true;
    std::string processorName, boardName, dcellName;
    const char* coreName = nullptr;
    const char* coreRevision = nullptr;
    bool apc = false;
    ApcHandle apcHandle;
    RDI_TargetDescription target{};
    std::string revisionText;
    std::string optionText;
};

// Steps of opening that need the descriptions: the error text, empty on success.
std::string OpenModules(ServerAgent* agent, toolconf config, RDI_DbgState* dbg);
// Writes progress through the host (when it has a write procedure and the agent is verbose).
void Progress(ServerAgent* agent, const std::string& text);
// "Tarn RDI Module Server [Build number 1346]: text"
std::string Banner(const std::string& text);
// The printable name of a descriptor (see RDI_ModuleDesc), at most 127 characters.
std::string FullModuleName(const RDI_ModuleDesc* desc);

void CreateModulesOfComponent(ServerAgent* agent, const char* kind, const char* name,
                              const std::vector<std::pair<std::string, toolconf>>* filter, toolconf block);
// The register dump of every described processor to path (appended).
void WriteRegisterDump(XML_Datum* root, Descriptions* d, const std::string& path);
// Where the register dump goes: the user's cache folder; empty when there is none.
std::string DumpPath();
// The revision the registers are shown for: asked of the controller, else the default.
long ValidateRevision(ServerAgent* agent);

extern const RDI_ProcVec agentmux_rdi;
extern const RDI_ProcVec agentmux_rdi_none_awe;
extern const RDI_ProcVec agentmux_rdi_apc;
extern const SORDI_ProcVec agentmux_SORDI_ProcVec;

}  // namespace agentmux
