/*
 * Wraps dlopen, dlsym and dlclose around one handle that the object owns. A failed load or lookup
 * leaves its reason as text in error_, which a later successful Symbol does not clear.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace pp {

DynamicLibrary::~DynamicLibrary() { Unload(); }

// The members already hold their defaults here, so the assignment's Unload finds a null handle and
// closes nothing.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept { *this = std::move(other); }

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        Unload();
        // The source must end up null, or its destructor would close the library a second time.
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool DynamicLibrary::Load(const std::string& path, std::string* error) {
    Unload();
    error_.clear();
    if (path.empty() || path[0] != '/') {
        error_ = "refusing to load \"" + path + "\": not an absolute path";
    } else if (path.find('\0') != std::string::npos) {
        // c_str() would end at the NUL, and dlopen would open a shorter path than the one given.
        error_ = "refusing to load a path with an embedded NUL";
    } else {
        dlerror();
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = dlerror();
            error_ = why != nullptr ? why : "cannot load " + path;
        } else {
            path_ = path;
        }
    }
    if (error != nullptr) *error = error_;
    return handle_ != nullptr;
}

void DynamicLibrary::Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    // Drops any older message, so that the dlerror below tells about this lookup.
    dlerror();
    void* p = dlsym(handle_, name);
    if (p == nullptr) {
        const char* why = dlerror();
        error_ = why != nullptr ? why : std::string("no symbol ") + name;
    }
    return p;
}

}  // namespace pp
