// DynamicLibrary: loads a shared object or DLL by path the way a host does and looks
// exported functions up by name; unloading happens in the destructor.
// Threading: one owner thread.
#pragma once

#include <string>

namespace canwire::internal::testing {

class DynamicLibrary {
public:
    explicit DynamicLibrary(const std::string& path);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool Loaded() const { return handle != nullptr; }
    void* Symbol(const char* name) const;
    template <typename Fn>
    Fn Function(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }
    // Unloads now; true when the OS reported success.
    bool Unload();

private:
    void* handle = nullptr;
};

}  // namespace canwire::internal::testing
