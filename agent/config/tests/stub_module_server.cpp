// A module server for the tests of the Board tab: a few boards and coprocessors for the
// processor "TARN514", none for "VIREO", more when asked for all. What it offers comes from
// STUB_MODULE_SERVER_CAPS (the ListCapabilities answer; 5 when unset). It counts the times it
// was queried for its table, which is once per load.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rdi/rdi.h"

namespace {

int g_loads = 0;

std::vector<const char*> Names(unsigned code, const char* processor) {
    const std::string p = processor != nullptr ? processor : "";
    if (code == SORDIInfo_PeripheralNames) {
        if (p.empty()) return {"CP14", "CP15", "CP10"};
        if (p == "TARN514") return {"CP15", "CP10"};
        return {};
    }
    if (p.empty()) return {"Alpha-Board", "Beta-Board", "Gamma-Board"};
    if (p == "TARN514") return {"Alpha-Board", "Beta-Board"};
    return {};
}

void Fill(RDI_NameList* list, const std::vector<const char*>& names) {
    list->count = static_cast<uint32_t>(names.size());
    list->names = names.empty() ? nullptr : new char*[names.size()];
    for (size_t i = 0; i < names.size(); ++i) list->names[i] = strdup(names[i]);
}

int Valid() { return 1; }
int Info(RDI_ConfigPointer, unsigned code, void* arg1, void* arg2) {
    switch (code) {
        case SORDIInfo_ListCapabilities: {
            const char* caps = std::getenv("STUB_MODULE_SERVER_CAPS");
            *static_cast<uint32_t*>(arg1) = caps != nullptr ? static_cast<uint32_t>(std::atoi(caps)) : 5;
            return 0;
        }
        case SORDIInfo_PeripheralNames:
        case SORDIInfo_BoardNames:
            Fill(static_cast<RDI_NameList*>(arg1), Names(code, static_cast<const char*>(arg2)));
            return 0;
        case SORDIInfo_FreeNameList: {
            auto* list = static_cast<RDI_NameList*>(arg1);
            for (uint32_t i = 0; i < list->count; ++i) std::free(list->names[i]);
            delete[] list->names;
            list->names = nullptr;
            list->count = 0;
            return 0;
        }
        default:
            return RDIError_UnimplementedMessage;
    }
}

SORDI_ProcVec MakeTable() {
    SORDI_ProcVec t{};
    t.size = sizeof(SORDI_ProcVec);
    t.Valid_RDI_DLL = Valid;
    t.Info = Info;
    return t;
}
const SORDI_ProcVec kTable = MakeTable();

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const SORDI_ProcVec* QuerySORDI() {
    ++g_loads;
    return &kTable;
}
__attribute__((visibility("default"))) int StubModuleServer_Loads() { return g_loads; }
}
