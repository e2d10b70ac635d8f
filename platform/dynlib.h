// Dynamic libraries, loaded from absolute paths only: a relative path or a bare
// name would be searched along a path that may include the current directory.
#pragma once

#include <string>

namespace pp {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Unloads.
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads path (must start with '/'), binding every symbol now and keeping
    // them local. On failure returns false and the reason is in Error() (and in
    // *error when given). Loading again first unloads the current library.
    bool Load(const std::string& path, std::string* error = nullptr);
    void Unload();

    // The address of an exported symbol, nullptr when missing or not loaded.
    void* Symbol(const char* name) const;
    template <typename Fn>
    Fn SymbolAs(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }

    bool IsLoaded() const { return handle_ != nullptr; }
    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    mutable std::string error_;
};

}  // namespace pp
