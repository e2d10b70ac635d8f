#include "agent/core/info/module_desc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex g_namesLock;
std::vector<char*> g_longNames;
}  // namespace

void ModuleDesc_SetType(RDI_ModuleDesc* desc, const char* type) {
    if (desc == nullptr) return;
    std::memset(desc->type, 0, sizeof desc->type);
    if (type != nullptr) std::memcpy(desc->type, type, strnlen(type, sizeof desc->type));
}

void ModuleDesc_SetShortName(RDI_ModuleDesc* desc, const char* format, int tapPosition) {
    if (desc == nullptr || format == nullptr) return;
    char text[64];
    std::snprintf(text, sizeof text, format, tapPosition);
    std::memset(desc->name, 0, sizeof desc->name);
    std::memcpy(desc->name, text, strnlen(text, sizeof desc->name - 1));
    desc->longName = nullptr;
}

const char* ModuleDesc_SetLongName(RDI_ModuleDesc* desc, const char* driverName, int tapPosition) {
    if (desc == nullptr) return nullptr;
    std::string text = std::string(driverName != nullptr ? driverName : "") + "_" + std::to_string(tapPosition);
    for (char& c : text)
        if (c == '-') c = '_';
    char* copy = strdup(text.c_str());
    if (copy == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_namesLock);
        g_longNames.push_back(copy);
    }
    std::memset(desc->name, 0, sizeof desc->name);
    desc->name[0] = '\'';
    desc->longName = copy;
    return copy;
}

void ModuleDesc_FreeLongNames() {
    std::lock_guard<std::mutex> lock(g_namesLock);
    for (char* name : g_longNames) std::free(name);
    g_longNames.clear();
}
