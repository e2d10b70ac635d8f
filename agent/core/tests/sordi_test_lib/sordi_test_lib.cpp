// A SORDI library for the agent's tests: exports QuerySORDI, offers a module-server RDI vector
// with open agent, close agent and info, records every call it gets, and behaves as the
// environment asks (SORDI_TEST_VALID, SORDI_TEST_INIT, SORDI_TEST_OPEN, SORDI_TEST_NO_INFO).
// Tests reach the record through SordiTest_Log after loading the same file themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clx/toolconf.h"
#include "rdi/rdi.h"

namespace {

std::string g_log;
int g_nextAgent = 1;

struct TestAgent {
    int id;
    const RDI_DbgState* dbg;
    RDI_ModuleDesc coreDesc;
};
TestAgent* g_lastAgent = nullptr;

int EnvInt(const char* name, int def) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

void Log(const std::string& line) { g_log += line + "\n"; }

// Numbers by snprintf: std::to_string would give the library a unique symbol, and a library
// holding one can never be unloaded.
std::string Num(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lu", value);
    return text;
}

const char* Lookup(RDI_ConfigPointer config, const char* tag) {
    const char* v = config != nullptr ? ToolConf_Lookup(config, tag) : nullptr;
    return v != nullptr ? v : "(none)";
}

int OpenAgent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF*, RDI_DbgState* dbg) {
    auto* a = new TestAgent{g_nextAgent++, dbg, {}};
    *agent = reinterpret_cast<RDI_AgentHandle>(a);
    g_lastAgent = a;
    char line[512];
    std::snprintf(line, sizeof line,
                  "openagent #%d type=%u controller=%.8s core=%.8s TARGET_CONTROLLER_IS_AGENT=%s TARGET_PROCESSOR=%s "
                  "TARGET_DCELL=%s",
                  a->id, type, dbg != nullptr && dbg->controller != nullptr ? dbg->controller->name : "-",
                  dbg != nullptr && dbg->core != nullptr ? dbg->core->name : "-",
                  Lookup(config, "TARGET_CONTROLLER_IS_AGENT"), Lookup(config, "TARGET_PROCESSOR"),
                  Lookup(config, "TARGET_DCELL"));
    Log(line);
    int result = EnvInt("SORDI_TEST_OPEN", 0);
    if (result != 0 && result != RDIError_LittleEndian && result != RDIError_BigEndian) {
        // A failed open leaves no agent behind.
        delete a;
        g_lastAgent = nullptr;
        *agent = nullptr;
    }
    return result;
}

int CloseAgent(RDI_AgentHandle agent) {
    auto* a = reinterpret_cast<TestAgent*>(agent);
    Log("closeagent #" + Num(a->id));
    if (g_lastAgent == a) g_lastAgent = nullptr;
    delete a;
    return 0;
}

// Two peripherals of its own.
int Info(RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    auto* a = reinterpret_cast<TestAgent*>(mh);
    if (code != RDIInfo_Modules || arg1 == nullptr) return RDIError_UnimplementedMessage;
    Log("info 28 #" + Num(a != nullptr ? a->id : 0) + " capacity=" + Num(*arg1));
    const char* names[2] = {"UART0", "TIMER0"};
    if (*arg1 == 0 || arg2 == nullptr) {
        *arg1 = 2;
        return 0;
    }
    auto* out = reinterpret_cast<RDI_ModuleDesc*>(arg2);
    RDI_Word n = *arg1 < 2 ? *arg1 : 2;
    for (RDI_Word i = 0; i < n; ++i) {
        std::memset(&out[i], 0, sizeof out[i]);
        std::strncpy(out[i].type, "PERIPH", sizeof out[i].type);
        std::strncpy(out[i].name, names[i], sizeof out[i].name);
        out[i].handle = reinterpret_cast<RDI_ModuleHandle>(a);
    }
    *arg1 = n;
    return 0;
}

RDI_ProcVec MakeVector() {
    RDI_ProcVec v{};
    std::snprintf(v.rditypename, sizeof v.rditypename, "SORDITEST");
    v.openagent = OpenAgent;
    v.closeagent = CloseAgent;
    v.info = Info;
    return v;
}
const RDI_ProcVec g_vector = MakeVector();

int Valid() {
    Log("Valid");
    return EnvInt("SORDI_TEST_VALID", 1);
}
void SetVersion(int version) { Log("SetVersion " + Num(version)); }
int GetVersion() { return 151; }
const RDI_ProcVec* GetRDIProcVec() {
    Log("GetRDIProcVec");
    return &g_vector;
}
int Initialise(const char** error, RDI_ConfigPointer) {
    Log("Initialise");
    int result = EnvInt("SORDI_TEST_INIT", 1);
    if (result != 1 && error != nullptr) *error = "test library refuses";
    return result;
}
int SordiInfo(RDI_ConfigPointer config, unsigned code, void* arg1, void*) {
    uint32_t caps = arg1 != nullptr ? *static_cast<uint32_t*>(arg1) : 0;
    char line[64];
    std::snprintf(line, sizeof line, "Info 0x%x caps=%u", code, caps);
    Log(line);
    if (code == SORDIInfo_ControllerCapabilities && config != nullptr)
        ToolConf_UpdateTagged(config, "AGENTMUX_CONTROLLER_USES_SDM", (caps & 2) ? "TRUE" : "FALSE");
    return 0;
}

SORDI_ProcVec MakeTable() {
    SORDI_ProcVec t{};
    t.size = sizeof(SORDI_ProcVec);
    t.Valid_RDI_DLL = Valid;
    t.SetVersion = SetVersion;
    t.GetVersion = GetVersion;
    t.GetRDIProcVec = GetRDIProcVec;
    t.Initialise = Initialise;
    t.Info = SordiInfo;
    return t;
}
SORDI_ProcVec g_table = MakeTable();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const SORDI_ProcVec* QuerySORDI() {
    Log("QuerySORDI");
    if (EnvInt("SORDI_TEST_NO_INFO", 0))
        g_table.Info = nullptr;
    else
        g_table.Info = SordiInfo;
    return &g_table;
}

__attribute__((visibility("default"))) const char* SordiTest_Log() { return g_log.c_str(); }

// Asks the agent, through the way back the debug state gave the last module-server agent, to
// run a code sequence on the core.
__attribute__((visibility("default"))) int SordiTest_RunCodeSequence(CodeSequence* sequence) {
    if (g_lastAgent == nullptr || g_lastAgent->dbg == nullptr || g_lastAgent->dbg->core == nullptr) return -1;
    const RDI_ModuleDesc* core = g_lastAgent->dbg->core;
    if (core->rdi == nullptr || core->rdi->info == nullptr) return -2;
    return core->rdi->info(core->handle, RDICodeSequence_Execute, reinterpret_cast<RDI_Word*>(sequence), nullptr);
}

}  // extern "C"
