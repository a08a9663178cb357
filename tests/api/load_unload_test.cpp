// Loading the library by path as a host does: every export resolves by name, a
// device opened and closed through looked-up pointers behaves, and unloading runs
// the exit clean-up without a crash; loading again starts a fresh registry.
#include <gtest/gtest.h>

#include "canwire/canwire.h"
#include "tests/support/dynamic_library.h"

namespace canwire::internal::testing {
namespace {

using OpenFn = uint32_t (*)(uint32_t, uint32_t);
using InitFn = uint32_t (*)(uint32_t, uint32_t);
using SetRefFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, void*);

TEST(LoadUnload, ExportsResolveByNameAndUnloadIsClean) {
    const char* names[] = {"VCI_ClearBuffer", "VCI_CloseDevice", "VCI_GetReceiveNum", "VCI_GetReference",
                           "VCI_InitCAN", "VCI_OpenDevice", "VCI_ReadBoardInfo", "VCI_ReadCANStatus",
                           "VCI_ReadErrInfo", "VCI_Receive", "VCI_ResetCAN", "VCI_SetReference",
                           "VCI_StartCAN", "VCI_Transmit"};
    for (int round = 0; round < 3; ++round) {
        DynamicLibrary lib(CANWIRE_LIBRARY_PATH);
        ASSERT_TRUE(lib.Loaded()) << CANWIRE_LIBRARY_PATH;
        for (const char* name : names) EXPECT_NE(lib.Symbol(name), nullptr) << name;
        EXPECT_EQ(lib.Symbol("_ZN7canwire6DeviceD1Ev"), nullptr);  // no C++ symbol is reachable
        auto open = lib.Function<OpenFn>("VCI_OpenDevice");
        auto init = lib.Function<InitFn>("VCI_InitCAN");
        auto close = lib.Function<OpenFn>("VCI_CloseDevice");
        auto setRef = lib.Function<SetRefFn>("VCI_SetReference");
        EXPECT_EQ(init(36, 0), 0u);  // a fresh registry each time the library is loaded
        EXPECT_EQ(open(36, 0), 1u);
        std::uint32_t port = 502;
        EXPECT_EQ(setRef(36, 0, 0, CANWIRE_REF_REMOTE_PORT, &port), 1u);
        EXPECT_EQ(init(36, 0), 1u);
        EXPECT_EQ(close(36, 0), 1u);
        EXPECT_TRUE(lib.Unload());
    }
}

}  // namespace
}  // namespace canwire::internal::testing
