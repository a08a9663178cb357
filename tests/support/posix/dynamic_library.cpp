// DynamicLibrary on POSIX: dlopen, dlsym, dlclose. Threading: one owner thread.
#include "tests/support/dynamic_library.h"

#include <dlfcn.h>

namespace canwire::internal::testing {

DynamicLibrary::DynamicLibrary(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

DynamicLibrary::~DynamicLibrary() { Unload(); }

void* DynamicLibrary::Symbol(const char* name) const { return handle ? dlsym(handle, name) : nullptr; }

bool DynamicLibrary::Unload() {
    if (handle == nullptr) return false;
    const bool ok = dlclose(handle) == 0;
    handle = nullptr;
    return ok;
}

}  // namespace canwire::internal::testing
