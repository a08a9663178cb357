// DynamicLibrary on Windows: LoadLibraryA, GetProcAddress, FreeLibrary.
// Threading: one owner thread.
#include "tests/support/dynamic_library.h"

#include <windows.h>

namespace canwire::internal::testing {

// Keeps the module handle as void*, so the shared header needs no Windows types, and casts it back
// to HMODULE for each call. Unload clears the handle whatever FreeLibrary reports, so the
// destructor does nothing after an explicit Unload.
DynamicLibrary::DynamicLibrary(const std::string& path)
    : handle(reinterpret_cast<void*>(LoadLibraryA(path.c_str()))) {}

DynamicLibrary::~DynamicLibrary() { Unload(); }

void* DynamicLibrary::Symbol(const char* name) const {
    return handle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name)) : nullptr;
}

bool DynamicLibrary::Unload() {
    if (handle == nullptr) return false;
    const bool ok = FreeLibrary(static_cast<HMODULE>(handle)) != 0;
    handle = nullptr;
    return ok;
}

}  // namespace canwire::internal::testing
