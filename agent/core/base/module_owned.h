// A module's state that the agent holds but whose type only that module knows: the module
// makes it and hands over how it is freed, so the agent (base) frees it without knowing it.
#pragma once

#include <memory>

template <class T>
struct ModuleStateDeleter {
    void (*free)(T* state) = nullptr;
    void operator()(T* state) const {
        if (free != nullptr) free(state);
    }
};

template <class T>
using ModuleOwned = std::unique_ptr<T, ModuleStateDeleter<T>>;

// Makes a T (null when memory runs out) that goes with plain delete.
template <class T>
ModuleOwned<T> MakeModuleOwned() {
    return ModuleOwned<T>(new (std::nothrow) T, ModuleStateDeleter<T>{[](T* state) { delete state; }});
}
