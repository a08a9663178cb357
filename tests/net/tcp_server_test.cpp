// TcpServer against loopback peers run by the test: fan-out and the client list,
// per-peer keys and calls back into the server from the callback, peers that leave
// or are removed, the 64-connection read limit, ports in use and restarts, Send's
// result when writes fail, and a start/stop loop that must leak nothing.
// Threading: test thread; the server's threads fill an Inbox or run test callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_server.h"
#include "tests/net/net_test_support.h"
#include "tests/support/free_port.h"

namespace canwire::nettest {
namespace {

constexpr std::int32_t BACKLOG = 100;

// Connects `count` peers one after another, each accepted before the next connects,
// so that the server's list follows the order of `peers`.
bool ConnectPeers(TcpServer& server, std::vector<TcpSocket>& peers, int count) {
    for (int i = 0; i < count; ++i) {
        peers.push_back(ConnectTo(server.BoundPort()));
        if (!peers.back().IsValid()) return false;
        const auto expected = static_cast<std::int32_t>(peers.size());
        if (!Eventually([&] { return server.ClientCount() >= expected; }, Millis(3000))) return false;
    }
    return true;
}

TEST(TcpServerTest, StoppedServerHasNothingToSendToAndStopsAgainHarmlessly) {
    const int descriptors = OpenDescriptorCount();
    const int threads = ThreadCount();
    TcpServer server(0, BACKLOG);
    EXPECT_FALSE(server.Send("x", 1));
    EXPECT_EQ(server.ClientCount(), 0);
    TcpSocket out;
    EXPECT_FALSE(server.GetClient(0, out));
    EXPECT_FALSE(server.RemoveClient(3));
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(server.BoundPort(), 0);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);  // Stop opened nothing and started nothing
    EXPECT_EQ(ThreadCount(), threads);

    ASSERT_TRUE(server.Start());
    EXPECT_NE(server.BoundPort(), 0);
    EXPECT_FALSE(server.Send("x", 1));  // listening, but nobody connected
}

TEST(TcpServerTest, ListsPeersInAcceptanceOrderAndFansOutEverySend) {
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 3));
    ASSERT_EQ(server.ClientCount(), 3);
    for (std::uint32_t i = 0; i < 3; ++i) {
        TcpSocket entry;
        ASSERT_TRUE(server.GetClient(i, entry));
        EXPECT_STREQ(entry.ip, "127.0.0.1");
        EXPECT_EQ(entry.port, peers[i].LocalPort()) << i;
        EXPECT_TRUE(entry.IsValid());
    }
    TcpSocket untouched;
    EXPECT_FALSE(server.GetClient(3, untouched));
    EXPECT_FALSE(untouched.IsValid());

    EXPECT_TRUE(server.Send("fan", 3));
    for (TcpSocket& peer : peers) EXPECT_EQ(ReadBytes(peer, 3, Millis(2000)), "fan");
}

TEST(TcpServerTest, DeliversEachPeerUnderItsOwnKeyAndAllowsCallsFromTheCallback) {
    TcpServer server(0, BACKLOG);
    Inbox inbox;
    const ReceiveCallback record = inbox.Callback();
    std::atomic<std::int32_t> countSeenInCallback{-1};
    // Runs on the receive thread with clientsMutex held: Send and ClientCount must
    // not deadlock (the mutex is recursive).
    server.SetReceiveCallback([&](const char* key, const char* data, int length) {
        countSeenInCallback = server.ClientCount();
        server.Send(data, length);
        record(key, data, length);
    });
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 2));
    ASSERT_EQ(peers[0].Send("first", 5), 5);
    ASSERT_EQ(peers[1].Send("second", 6), 6);
    const std::string key0 = KeyOf("127.0.0.1", peers[0].LocalPort());
    const std::string key1 = KeyOf("127.0.0.1", peers[1].LocalPort());
    ASSERT_TRUE(inbox.WaitFor(key0, 5, Millis(3000)));
    ASSERT_TRUE(inbox.WaitFor(key1, 6, Millis(3000)));
    EXPECT_EQ(inbox.BytesFor(key0), "first");
    EXPECT_EQ(inbox.BytesFor(key1), "second");
    EXPECT_EQ(inbox.KeyCount(), 2u);
    EXPECT_EQ(countSeenInCallback.load(), 2);
    // Each chunk was echoed to both peers.
    for (TcpSocket& peer : peers) {
        const std::string echoed = ReadBytes(peer, 11, Millis(2000));
        EXPECT_EQ(echoed.size(), 11u);
        EXPECT_NE(echoed.find("first"), std::string::npos);
        EXPECT_NE(echoed.find("second"), std::string::npos);
    }
    EXPECT_TRUE(server.Stop());
}

TEST(TcpServerTest, PeerThatLeavesIsDroppedAndLaterIndicesMoveUp) {
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 3));
    peers[0].Close();
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == 2; }, Millis(3000)));
    TcpSocket entry;
    ASSERT_TRUE(server.GetClient(0, entry));
    EXPECT_EQ(entry.port, peers[1].LocalPort());
    ASSERT_TRUE(server.GetClient(1, entry));
    EXPECT_EQ(entry.port, peers[2].LocalPort());
    EXPECT_FALSE(server.GetClient(2, entry));
}

TEST(TcpServerTest, RemoveClientClosesOnlyAnExistingEntry) {
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 2));
    TcpSocket first;
    TcpSocket second;
    ASSERT_TRUE(server.GetClient(0, first));
    ASSERT_TRUE(server.GetClient(1, second));

    EXPECT_FALSE(server.RemoveClient(-1));
    EXPECT_FALSE(server.RemoveClient(first.Handle() + second.Handle() + 1000));
    EXPECT_EQ(server.ClientCount(), 2);

    EXPECT_TRUE(server.RemoveClient(first.Handle()));
    EXPECT_EQ(server.ClientCount(), 1);
    EXPECT_TRUE(SeesEndOfStream(peers[0], Millis(2000)));
    EXPECT_FALSE(server.RemoveClient(first.Handle()));  // gone already
    TcpSocket remaining;
    ASSERT_TRUE(server.GetClient(0, remaining));
    EXPECT_EQ(remaining.Handle(), second.Handle());
    EXPECT_TRUE(server.Send("s", 1));
    EXPECT_EQ(ReadBytes(peers[1], 1, Millis(2000)), "s");
}

TEST(TcpServerTest, SixtyFifthPeerIsReadOnlyAfterOneOfTheFirst64Leaves) {
    TcpServer server(0, BACKLOG);
    Inbox inbox;
    server.SetReceiveCallback(inbox.Callback());
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 65));
    for (TcpSocket& peer : peers) ASSERT_EQ(peer.Send("p", 1), 1);
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_TRUE(inbox.WaitFor(KeyOf("127.0.0.1", peers[i].LocalPort()), 1, Millis(3000))) << i;
    }
    const std::string lastKey = KeyOf("127.0.0.1", peers[64].LocalPort());
    std::this_thread::sleep_for(Millis(300));  // hundreds of passes of the receive loop
    EXPECT_EQ(inbox.BytesFor(lastKey), "");
    // It does get written to.
    EXPECT_TRUE(server.Send("w", 1));
    EXPECT_EQ(ReadBytes(peers[64], 1, Millis(2000)), "w");

    peers[10].Close();
    EXPECT_TRUE(inbox.WaitFor(lastKey, 1, Millis(3000)));
    EXPECT_EQ(server.ClientCount(), 64);
}

TEST(TcpServerTest, StartFailsWhileAnotherSocketListensOnThePort) {
    Listener holder;
    ASSERT_TRUE(holder.Open());
    const int threads = ThreadCount();
    TcpServer server(holder.Port(), BACKLOG);
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_TRUE(server.Stop());
    holder.Close();
    EXPECT_TRUE(server.Start());  // free again
}

TEST(TcpServerTest, RestartClosesClientsAndBindsTheSamePortAtOnce) {
    // A server built with port 0 gets a new port on every Start: this one names its
    // port, picked free and taken again if a parallel test took it first.
    std::unique_ptr<TcpServer> server;
    const std::uint16_t port = testsupport::OnFreePort([&](std::uint16_t candidate) {
        server = std::make_unique<TcpServer>(candidate, BACKLOG);
        return server->Start();
    });
    ASSERT_NE(port, 0);
    TcpServer& first = *server;
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(first, peers, 2));
    // Start on a started server: clients closed, threads joined, listening again.
    const int threads = ThreadCount();
    ASSERT_TRUE(first.Start());
    EXPECT_EQ(first.ClientCount(), 0);
    EXPECT_EQ(first.BoundPort(), port);
    EXPECT_EQ(ThreadCount(), threads);
    for (TcpSocket& peer : peers) EXPECT_TRUE(SeesEndOfStream(peer, Millis(2000)));
    // The server closed those connections first, so they linger on its port; a
    // new server must still bind it at once.
    first.Stop();
    TcpServer second(port, BACKLOG);
    ASSERT_TRUE(second.Start());
    std::vector<TcpSocket> again;
    ASSERT_TRUE(ConnectPeers(second, again, 1));
    EXPECT_TRUE(second.Send("again", 5));
    EXPECT_EQ(ReadBytes(again[0], 5, Millis(2000)), "again");
}

// Send's result when writes fail. The peers are reset (closed with unread bytes)
// while the receive thread is held inside the callback, so the entries are still in
// the list when the server writes to them from that callback.
TEST(TcpServerTest, SendIsTrueOnlyWhenSomePeerTookAllTheBytes) {
    struct Case {
        const char* name;
        int peers;
        int reset;
        bool expected;
    };
    const Case cases[] = {
        {"every peer reset", 2, 2, false},
        {"one of two peers reset", 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpServer server(0, BACKLOG);
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool go = false;
        bool done = false;
        bool result = !c.expected;
        std::int32_t count = -1;
        server.SetReceiveCallback([&](const char*, const char*, int) {
            std::unique_lock<std::mutex> lock(mutex);
            if (entered) return;
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
            server.Send("probe", 5);  // the first write may still meet a live socket
            result = server.Send("probe", 5);
            count = server.ClientCount();
            done = true;
            changed.notify_all();
        });
        ASSERT_TRUE(server.Start());
        std::vector<TcpSocket> peers;
        ASSERT_TRUE(ConnectPeers(server, peers, c.peers));
        ASSERT_TRUE(server.Send("unread", 6));  // left unread: a close then resets

        ASSERT_EQ(peers[0].Send("t", 1), 1);  // holds the receive thread in the callback
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
        }
        for (int i = 0; i < c.reset; ++i) peers[static_cast<std::size_t>(i)].Close();
        std::this_thread::sleep_for(Millis(200));  // the resets arrive
        {
            std::unique_lock<std::mutex> lock(mutex);
            go = true;
            changed.notify_all();
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(count, c.peers);  // failing peers stay listed
        server.Stop();
    }
}

// A device that stops reading must not hold a writer (the host's transmit, the
// heartbeat, and behind them Stop) for ever: once its buffers are full a write
// fails within the send time-out instead of blocking.
TEST(TcpServerTest, SendToAPeerThatNeverReadsFailsInsteadOfBlocking) {
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 1));
    const std::string chunk(64 * 1024, 'x');
    const auto start = Clock::now();
    bool failed = false;
    // Loopback buffers hold a few MiB at most; 4000 chunks are 250 MiB.
    for (int i = 0; i < 4000 && !failed; ++i) failed = !server.Send(chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_TRUE(failed) << "every write was accepted by a peer that reads nothing";
    EXPECT_LT(Since(start), Millis(60000));
    const auto stopStart = Clock::now();
    EXPECT_TRUE(server.Stop());
    EXPECT_LT(Since(stopStart), Millis(20000));
    for (TcpSocket& peer : peers) peer.Close();
}

// Port 0: each Start binds a port of its own and keeps it until Stop, so no
// parallel test can take the port between two rounds (the same-port restart is
// the test above).
TEST(TcpServerTest, StartStopLoopLeavesDescriptorsAndThreadsAsTheyWere) {
    if (OpenDescriptorCount() < 0) GTEST_SKIP() << "no /proc to count descriptors and threads";
    TcpServer server(0, BACKLOG);
    const int descriptors = OpenDescriptorCount();
    const int threads = ThreadCount();
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(server.Start()) << round;
        const std::uint16_t port = server.BoundPort();
        ASSERT_NE(port, 0);
        if (round % 10 == 0) {
            TcpSocket peer = ConnectTo(port);
            ASSERT_TRUE(peer.IsValid());
            ASSERT_TRUE(Eventually([&] { return server.ClientCount() == 1; }, Millis(3000)));
            peer.Close();
        }
        server.Stop();
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace canwire::nettest
