// The library's internals and the C++ interface in one program: both headers
// compile side by side, their classes stay apart, and the link state is one type.
#include <gtest/gtest.h>

#include <type_traits>

#include "canwire/canwire.hpp"
#include "device/device.h"
#include "net/link_record.h"

namespace {

static_assert(!std::is_same<canwire::Device, canwire::internal::Device>::value,
              "the public Device and the library's own are two classes");
static_assert(std::is_same<decltype(canwire::internal::LinkSnapshot::state), canwire::LinkState>::value,
              "the link record reports the public LinkState");
static_assert(static_cast<std::uint32_t>(canwire::LinkState::Waiting) == CANWIRE_LINK_WAITING,
              "the states keep the values of the C header");

TEST(PublicNames, BothDevicesInOneProgram) {
    canwire::internal::Device device(47, 0);
    ::LinkStatus status{};  // the C record; canwire::LinkStatus is the C++ one
    ASSERT_TRUE(device.GetReference(CANWIRE_REF_LINK_STATUS, &status));
    EXPECT_EQ(static_cast<canwire::LinkState>(status.state), canwire::LinkState::Stopped);
    canwire::internal::LinkRecord record(24);
    record.SetState(canwire::LinkState::Connecting);
    EXPECT_EQ(record.Snapshot().state, canwire::LinkState::Connecting);
}

}  // namespace
