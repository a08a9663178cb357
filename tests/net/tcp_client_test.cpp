// TcpClient against loopback peers run by the test: start failures, delivery under
// the configured key, reconnection (at once after a loss, paced while refused, no
// pause against a peer that closes every connection), Stop from every state, and a
// start/stop loop that must leave descriptors and threads where they were.
// Threading: test thread; the client's receive thread fills an Inbox.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "tests/net/net_test_support.h"

namespace canwire::nettest {
namespace {

// A port that refuses: bound once to find a free number, then closed again.
std::uint16_t RefusingPort() {
    Listener probe;
    if (!probe.Open()) return 0;
    const std::uint16_t port = probe.Port();
    probe.Close();
    return port;
}

TEST(TcpClientTest, StartFailsWithoutAReachableTarget) {
    struct Case {
        const char* name;
        const char* address;
    };
    const Case cases[] = {{"empty address", ""}, {"nothing listening", LOOPBACK}};
    const std::uint16_t port = RefusingPort();
    ASSERT_NE(port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int threads = ThreadCount();
        const int descriptors = OpenDescriptorCount();
        {
            TcpClient client(c.address, port);
            EXPECT_FALSE(client.Start());
            EXPECT_EQ(ThreadCount(), threads);  // no receive thread
            EXPECT_FALSE(client.Send("x", 1));
            EXPECT_TRUE(client.Stop());
            EXPECT_TRUE(client.Stop());
        }
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
}

TEST(TcpClientTest, DeliversBytesUnderTheConfiguredAddressTextAndSends) {
    // The key keeps the address text as configured: "127.1" is not rewritten.
    const char* const addresses[] = {"127.0.0.1", "127.1"};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        Listener listener;
        ASSERT_TRUE(listener.Open());
        Inbox inbox;
        TcpClient client(address, listener.Port());
        client.SetReceiveCallback(inbox.Callback());
        ASSERT_TRUE(client.Start());
        TcpSocket device;
        ASSERT_TRUE(listener.AcceptWithin(device, Millis(2000)));

        ASSERT_EQ(device.Send("hello", 5), 5);
        const std::string key = KeyOf(address, listener.Port());
        ASSERT_TRUE(inbox.WaitFor(key, 5, Millis(3000)));
        EXPECT_EQ(inbox.BytesFor(key), "hello");
        EXPECT_EQ(inbox.KeyCount(), 1u);

        EXPECT_TRUE(client.Send("ping", 4));
        EXPECT_TRUE(client.Send("", 0));
        EXPECT_EQ(ReadBytes(device, 4, Millis(2000)), "ping");
        EXPECT_TRUE(client.Stop());
        EXPECT_TRUE(SeesEndOfStream(device, Millis(2000)));
        EXPECT_FALSE(client.Send("late", 4));
    }
}

TEST(TcpClientTest, ReconnectsAtOnceAfterAnOrderlyCloseUnderTheSameKey) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Inbox inbox;
    TcpClient client(LOOPBACK, listener.Port());
    client.SetReceiveCallback(inbox.Callback());
    ASSERT_TRUE(client.Start());
    const std::string key = KeyOf(LOOPBACK, listener.Port());

    TcpSocket first;
    ASSERT_TRUE(listener.AcceptWithin(first, Millis(2000)));
    ASSERT_EQ(first.Send("one", 3), 3);
    ASSERT_TRUE(inbox.WaitFor(key, 3, Millis(3000)));
    const auto closed = Clock::now();
    first.Close();

    TcpSocket second;
    ASSERT_TRUE(listener.AcceptWithin(second, Millis(3000)));
    // No 1000 ms pause after a loss: the first attempt follows it at once.
    EXPECT_LT(Since(closed), Millis(900));
    ASSERT_EQ(second.Send("two", 3), 3);
    ASSERT_TRUE(inbox.WaitFor(key, 6, Millis(3000)));
    EXPECT_EQ(inbox.BytesFor(key), "onetwo");
    EXPECT_TRUE(Eventually([&] { return client.Send("up", 2); }, Millis(2000)));
    EXPECT_EQ(ReadBytes(second, 2, Millis(2000)), "up");
}

TEST(TcpClientTest, KeepsRetryingWhileRefusedAndResumesUnderTheSameKey) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    const std::uint16_t port = listener.Port();
    Inbox inbox;
    TcpClient client(LOOPBACK, port);
    client.SetReceiveCallback(inbox.Callback());
    ASSERT_TRUE(client.Start());
    const std::string key = KeyOf(LOOPBACK, port);
    {
        TcpSocket first;
        ASSERT_TRUE(listener.AcceptWithin(first, Millis(2000)));
        ASSERT_EQ(first.Send("a", 1), 1);
        ASSERT_TRUE(inbox.WaitFor(key, 1, Millis(3000)));
        listener.Close();  // from now on every attempt is refused
        first.Close();
    }
    // While refused, Send has no connection to write to.
    EXPECT_TRUE(Eventually([&] { return !client.Send("x", 1); }, Millis(2000)));
    std::this_thread::sleep_for(Millis(2500));  // a few paced attempts fail

    Listener back;
    ASSERT_TRUE(back.Open(port));
    const auto reopened = Clock::now();
    TcpSocket second;
    ASSERT_TRUE(back.AcceptWithin(second, Millis(5000)));
    // Attempts continue about once a second: well within a few seconds.
    EXPECT_LT(Since(reopened), Millis(3000));
    ASSERT_EQ(second.Send("b", 1), 1);
    ASSERT_TRUE(inbox.WaitFor(key, 2, Millis(3000)));
    EXPECT_EQ(inbox.BytesFor(key), "ab");
    EXPECT_EQ(inbox.KeyCount(), 1u);
}

TEST(TcpClientTest, PeerThatClosesEveryConnectionIsReconnectedToWithoutPause) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    TcpClient client(LOOPBACK, listener.Port());
    ASSERT_TRUE(client.Start());
    // A 1000 ms sleep after every loss would allow about two in this time.
    const auto start = Clock::now();
    int accepted = 0;
    while (accepted < 6 && Since(start) < Millis(3000)) {
        TcpSocket peer;
        if (listener.AcceptWithin(peer, Millis(500))) {
            ++accepted;
            peer.Close();
        }
    }
    EXPECT_GE(accepted, 6);
    EXPECT_TRUE(client.Stop());
}

TEST(TcpClientTest, StopReturnsPromptlyFromEveryState) {
    enum class State { NeverStarted, Connected, PausingWhileRefused, ConnectPending };
    struct Case {
        const char* name;
        State state;
    };
    const Case cases[] = {
        {"never started", State::NeverStarted},
        {"connected, waiting for bytes", State::Connected},
        {"reconnecting, pausing between refused attempts", State::PausingWhileRefused},
        {"reconnecting, connect pending", State::ConnectPending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int threads = ThreadCount();
        // Backlog 0 and one queued connection that is never accepted: the kernel
        // drops further SYNs, so a reconnection's connect stays pending.
        Listener listener;
        ASSERT_TRUE(listener.Open(0, c.state == State::ConnectPending ? 0 : 16));
        TcpClient client(LOOPBACK, listener.Port());
        TcpSocket peer;
        TcpSocket filler;
        if (c.state != State::NeverStarted) {
            ASSERT_TRUE(client.Start());
            ASSERT_TRUE(listener.AcceptWithin(peer, Millis(2000)));
        }
        if (c.state == State::PausingWhileRefused) {
            listener.Close();
            peer.Close();
            ASSERT_TRUE(Eventually([&] { return !client.Send("x", 1); }, Millis(2000)));
            std::this_thread::sleep_for(Millis(200));
        } else if (c.state == State::ConnectPending) {
            filler = ConnectTo(listener.Port());
            ASSERT_TRUE(filler.IsValid());
            peer.Close();
            std::this_thread::sleep_for(Millis(300));
        }
        const auto start = Clock::now();
        EXPECT_TRUE(client.Stop());
        EXPECT_LT(Since(start), Millis(1500));
        EXPECT_EQ(ThreadCount(), threads);
        filler.Close();
    }
}

TEST(TcpClientTest, SecondStartClosesTheFirstConnectionBeforeConnectingAgain) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    TcpClient client(LOOPBACK, listener.Port());
    ASSERT_TRUE(client.Start());
    TcpSocket first;
    ASSERT_TRUE(listener.AcceptWithin(first, Millis(2000)));
    const int threads = ThreadCount();
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(SeesEndOfStream(first, Millis(2000)));
    TcpSocket second;
    ASSERT_TRUE(listener.AcceptWithin(second, Millis(2000)));
    EXPECT_EQ(ThreadCount(), threads);  // the old receive thread was joined
    EXPECT_TRUE(client.Send("2", 1));
    EXPECT_EQ(ReadBytes(second, 1, Millis(2000)), "2");
}

TEST(TcpClientTest, DestroyingAStartedClientStopsIt) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    const int threads = ThreadCount();
    auto client = std::make_unique<TcpClient>(LOOPBACK, listener.Port());
    ASSERT_TRUE(client->Start());
    TcpSocket peer;
    ASSERT_TRUE(listener.AcceptWithin(peer, Millis(2000)));
    client.reset();
    EXPECT_TRUE(SeesEndOfStream(peer, Millis(2000)));
    EXPECT_EQ(ThreadCount(), threads);
}

TEST(TcpClientTest, StartStopLoopLeavesDescriptorsAndThreadsAsTheyWere) {
    if (OpenDescriptorCount() < 0) GTEST_SKIP() << "no /proc to count descriptors and threads";
    TcpServer device(0, 100);  // accepts and drops whatever the client opens
    ASSERT_TRUE(device.Start());
    const int descriptors = OpenDescriptorCount();
    const int threads = ThreadCount();
    for (int round = 0; round < 300; ++round) {
        TcpClient client(LOOPBACK, device.BoundPort());
        ASSERT_TRUE(client.Start()) << round;
        if (round % 3 == 0) client.Send("r", 1);
        client.Stop();
    }
    // The server side notices each end within a pass or two of its receive loop.
    EXPECT_TRUE(Eventually([&] { return device.ClientCount() == 0; }, Millis(5000)));
    EXPECT_TRUE(Eventually([&] { return OpenDescriptorCount() == descriptors; }, Millis(2000)))
        << OpenDescriptorCount() << " vs " << descriptors;
    EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace canwire::nettest
