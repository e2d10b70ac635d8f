/*
 * Fills the fixed-size text fields of a module descriptor, clearing each field before the copy so
 * no bytes of an earlier text remain. Long names are built on the heap and kept in a pool shared
 * under its lock, while the descriptor holds a bare pointer that dies when the pool is cleared.
 */
#include "agent/core/info/module_desc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

void ModuleDesc_SetType(RDI_ModuleDesc* desc, const char* type) {
    if (desc == nullptr) return;
    std::memset(desc->type, 0, sizeof desc->type);
    // A text that fills the whole field leaves no room for a NUL, so readers must stop at the
    // field size.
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

const char* ModuleDesc_SetLongName(ModuleNamePool* pool, RDI_ModuleDesc* desc, const char* driverName,
                                   int tapPosition) {
    if (pool == nullptr || desc == nullptr) return nullptr;
    std::string text = std::string(driverName != nullptr ? driverName : "") + "_" + std::to_string(tapPosition);
    for (char& c : text)
        if (c == '-') c = '_';
    std::unique_ptr<char[]> owned(new (std::nothrow) char[text.size() + 1]);
    if (owned == nullptr) return nullptr;
    std::memcpy(owned.get(), text.c_str(), text.size() + 1);
    // Taken before the move; the array itself stays put when its owner goes into the pool.
    char* copy = owned.get();
    {
        std::lock_guard<std::mutex> lock(pool->lock);
        pool->names.push_back(std::move(owned));
    }
    std::memset(desc->name, 0, sizeof desc->name);
    desc->name[0] = '\'';
    desc->longName = copy;
    return copy;
}

void ModuleDesc_FreeLongNames(ModuleNamePool* pool) {
    if (pool == nullptr) return;
    std::lock_guard<std::mutex> lock(pool->lock);
    pool->names.clear();
}
