// Every Windows test program starts Winsock before its first test: on Windows a
// process must start the network stack before it makes any socket, and the tests
// make sockets (simulated devices, loopback peers) before their first exported
// call, which is where the library starts it by itself. Linked into each test
// program through gtest_main (see googletest.cmake).
// Threading: runs on the main thread before and after all tests.
#include <gtest/gtest.h>

#include <memory>

#include "platform/process.h"

namespace {

class WinsockEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(canwire::internal::platform::StartNetworking(), 0) << "WSAStartup failed"; }
    void TearDown() override { canwire::internal::platform::StopNetworking(); }
};

// Registered during static initialisation, before gtest_main's main() runs.
// GoogleTest takes ownership of the environment.
::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(std::make_unique<WinsockEnvironment>().release());

}  // namespace

// Referenced by the linker option in googletest.cmake, which pulls this object out
// of the gtest_main archive into every test program.
extern "C" {
int canwire_winsock_environment_anchor = 0;
}
