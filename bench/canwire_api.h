// The library's public C header, wherever the tree keeps it: the benchmarks drive
// the library only through it and the shared object, so they build on either layout.
// Threading: declarations only.
#pragma once

#if __has_include("canwire/canwire.h")
#include "canwire/canwire.h"
#else
#include "api/canwire.h"
#endif
