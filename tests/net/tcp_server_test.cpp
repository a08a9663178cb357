// TcpServer against loopback peers run by the test: fan-out and the client list,
// per-peer keys and calls back into the server from the callback, peers that leave
// or are removed (and their ends reported), every peer served up to the maximum and
// none past it, ports in use and restarts, Send's result when writes fail, a peer
// that stops reading, a stop that delivers what was written and is prompt, and a
// start/stop loop that must leak nothing.
// Threading: test thread; the server's threads fill an Inbox or run test callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/link_record.h"
#include "net/tcp_server.h"
#include "platform/socket.h"
#include "tests/net/net_test_support.h"
#include "tests/support/free_port.h"

namespace canwire::internal::nettest {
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
    TcpServer server(0, BACKLOG);  // may hold its wake-up signal from construction on
    const int descriptors = OpenDescriptorCount();
    const int threads = ThreadCount();
    EXPECT_FALSE(server.Send("x", 1));
    EXPECT_EQ(server.ClientCount(), 0);
    PeerRecord out;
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
        PeerRecord entry;
        ASSERT_TRUE(server.GetClient(i, entry));
        EXPECT_STREQ(entry.ip, "127.0.0.1");
        EXPECT_EQ(entry.port, peers[i].LocalPort()) << i;
        EXPECT_NE(entry.handle, -1);
    }
    PeerRecord untouched;
    EXPECT_FALSE(server.GetClient(3, untouched));
    EXPECT_EQ(untouched.handle, -1);
    EXPECT_EQ(untouched.port, 0);

    EXPECT_TRUE(server.Send("fan", 3));
    for (TcpSocket& peer : peers) EXPECT_EQ(ReadBytes(peer, 3, Millis(2000)), "fan");
}

TEST(TcpServerTest, DeliversEachPeerUnderItsOwnKeyAndAllowsCallsFromTheCallback) {
    Inbox inbox;
    std::optional<ReadHook> hook;  // outlives the server, which reports the last ends when it stops
    TcpServer server(0, BACKLOG);
    std::atomic<std::int32_t> countSeenInCallback{-1};
    // Runs on the receive thread: Send and ClientCount called back from it must not
    // deadlock (no lock of the server is held while it runs).
    hook.emplace([&](const char* key, const char* data, int length) {
        countSeenInCallback = server.ClientCount();
        server.Send(data, length);
        inbox.Received(0, key, data, length);
    });
    server.SetReceiver(&*hook);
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
    PeerRecord entry;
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
    PeerRecord first;
    PeerRecord second;
    ASSERT_TRUE(server.GetClient(0, first));
    ASSERT_TRUE(server.GetClient(1, second));

    EXPECT_FALSE(server.RemoveClient(-1));
    EXPECT_FALSE(server.RemoveClient(first.handle + second.handle + 1000));
    EXPECT_EQ(server.ClientCount(), 2);

    EXPECT_TRUE(server.RemoveClient(first.handle));
    EXPECT_EQ(server.ClientCount(), 1);
    EXPECT_TRUE(SeesEndOfStream(peers[0], Millis(2000)));
    EXPECT_FALSE(server.RemoveClient(first.handle));  // gone already
    PeerRecord remaining;
    ASSERT_TRUE(server.GetClient(0, remaining));
    EXPECT_EQ(remaining.handle, second.handle);
    EXPECT_TRUE(server.Send("s", 1));
    EXPECT_EQ(ReadBytes(peers[1], 1, Millis(2000)), "s");
}

// Every accepted peer is read, not only the first 64, and a peer that closes is
// noticed and dropped from the count at once (the wait covers every connection).
TEST(TcpServerTest, ServesEveryPeerPastTheFirst64AndDropsClosedOnesAtOnce) {
    constexpr int PEERS = 200;
    Inbox inbox;  // outlives the server, which reports the last ends when it stops
    TcpServer server(0, BACKLOG);
    server.SetReceiver(&inbox);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(ConnectTo(server.BoundPort()));
        ASSERT_TRUE(peers.back().IsValid()) << i;
    }
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == PEERS; }, Millis(5000)));
    for (TcpSocket& peer : peers) ASSERT_EQ(peer.Send("p", 1), 1);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        ASSERT_TRUE(inbox.WaitFor(KeyOf("127.0.0.1", peers[i].LocalPort()), 1, Millis(3000))) << i;
    }
    EXPECT_TRUE(server.Send("w", 1));
    EXPECT_EQ(ReadBytes(peers[PEERS - 1], 1, Millis(2000)), "w");

    // The later ones leave; each end is reported under its key.
    std::vector<std::string> keys;
    for (TcpSocket& peer : peers) keys.push_back(KeyOf("127.0.0.1", peer.LocalPort()));
    for (std::size_t i = 64; i < peers.size(); ++i) peers[i].Close();
    EXPECT_TRUE(Eventually([&] { return server.ClientCount() == 64; }, Millis(3000))) << server.ClientCount();
    for (std::size_t i = 64; i < peers.size(); ++i) EXPECT_TRUE(inbox.WaitForClosed(keys[i], 1, Millis(3000))) << i;
    EXPECT_EQ(inbox.ClosedCount(keys[0]), 0u);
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
// the list when the server writes to them from that callback; a write that fails
// drops its peer from the list.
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
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool go = false;
        bool done = false;
        bool result = !c.expected;
        std::int32_t count = -1;
        std::optional<ReadHook> hook;  // outlives the server
        TcpServer server(0, BACKLOG);
        hook.emplace([&](const char*, const char*, int) {
            std::unique_lock<std::mutex> lock(mutex);
            if (entered) return;
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
            // A write may still meet a socket whose reset has not arrived yet: probe
            // until the reset peers are gone, for a generous bound; then one more
            // with only the live peers left.
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            do {
                server.Send("probe", 5);
                count = server.ClientCount();
                if (count != c.peers - c.reset) std::this_thread::sleep_for(Millis(10));
            } while (count != c.peers - c.reset && Clock::now() < deadline);
            result = server.Send("probe", 5);
            count = server.ClientCount();
            done = true;
            changed.notify_all();
        });
        server.SetReceiver(&*hook);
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
        {
            std::unique_lock<std::mutex> lock(mutex);
            go = true;
            changed.notify_all();
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(count, c.peers - c.reset);  // a peer whose write failed is dropped
        server.Stop();
    }
}

// A device that stops reading must not hold a writer (the host's transmit, the
// heartbeat, and behind them Stop) at all: once its kernel and send buffer are full
// a write fails at once, and the device, its buffer stalled, is dropped within the
// write bound.
TEST(TcpServerTest, SendToAPeerThatNeverReadsFailsInsteadOfBlocking) {
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 1));
    const std::string chunk(64 * 1024, 'x');
    const auto start = Clock::now();
    bool failed = false;
    // Loopback buffers hold a few MiB at most; 4000 chunks are 250 MiB.
    long long slowestMs = 0;
    for (int i = 0; i < 4000 && !failed; ++i) {
        const auto call = Clock::now();
        failed = !server.Send(chunk.data(), static_cast<int>(chunk.size()));
        slowestMs = std::max<long long>(slowestMs, Since(call).count());
    }
    EXPECT_TRUE(failed) << "every write was accepted by a peer that reads nothing";
    EXPECT_LT(Since(start), Millis(60000));
    EXPECT_LT(slowestMs, platform::SEND_TIMEOUT_MS) << "a write waited for the peer";
    EXPECT_TRUE(Eventually([&] { return server.ClientCount() == 0; }, Millis(20000)));  // dropped
    EXPECT_TRUE(SeesEndOfStream(peers[0], Millis(20000)));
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

// Reads a socket until it ends, counting the bytes; for a peer that keeps up.
class CountingReader {
public:
    explicit CountingReader(TcpSocket socket_) : socket(socket_), thread([this] { Run(); }) {}
    ~CountingReader() {
        socket.Close();
        thread.join();
    }
    std::size_t Count() const { return count.load(); }
    // Whether byte k of the stream was k % 251 all along: a sender that writes that
    // pattern sees any byte lost, repeated or out of order.
    bool InPattern() const { return inPattern.load(); }

private:
    void Run() {
        char buffer[65536];
        for (;;) {
            const int n = socket.Receive(buffer, static_cast<std::int32_t>(sizeof buffer));
            if (n < 0) return;
            std::size_t at = count.load();
            for (int i = 0; i < n; ++i, ++at) {
                if (static_cast<unsigned char>(buffer[i]) != at % 251) inPattern = false;
            }
            count = at;
        }
    }
    TcpSocket socket;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> inPattern{true};
    std::thread thread;
};

// One device stops reading while the host sends: its kernel buffers and its own
// send buffer fill, and it is dropped within the write bound or the link timeout;
// meanwhile the other device's bytes are delivered, a new device is accepted and
// counted, and the host's list calls answer at once. A Stop while Sends go on
// beside such a device returns promptly.
TEST(TcpServerTest, APeerThatStopsReadingStallsNeitherOtherPeersNorTheHost) {
    Inbox inbox;  // outlives the server
    TcpServer server(0, BACKLOG);
    server.SetReceiver(&inbox);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 2));  // peers[0] reads nothing
    CountingReader live(peers[1]);

    const std::string chunk(1 << 20, 's');
    std::atomic<bool> sending{true};
    std::atomic<long long> slowestMs{0};
    std::atomic<bool> sendsDone{false};
    const std::uint16_t silentPort = peers[0].LocalPort();
    auto listed = [&](std::uint16_t port) {
        PeerRecord entry;
        for (std::uint32_t i = 0; server.GetClient(i, entry); ++i) {
            if (entry.port == port) return true;
        }
        return false;
    };
    auto silentListed = [&] { return listed(silentPort); };
    std::thread sender([&] {
        // Until the silent peer is dropped (by the write bound or the link timeout,
        // whichever comes first); loopback buffers hold a few MiB.
        for (int i = 0; i < 400 && sending; ++i) {
            const auto start = Clock::now();
            server.Send(chunk.data(), static_cast<int>(chunk.size()));
            slowestMs = std::max<long long>(slowestMs.load(), Since(start).count());
            if (!silentListed()) break;  // the drop happened
        }
        sendsDone = true;
    });
    // 400 chunks of 1 MiB are far more than loopback's buffers and the silent peer's
    // send buffer hold: once they are sent (none waits on the silent peer) it holds
    // its full buffers until it is dropped, and the device that connects next gets
    // none of them.
    EXPECT_TRUE(Eventually([&] { return sendsDone.load(); }, Millis(60000))) << "a Send waited";

    const auto probe = Clock::now();
    ASSERT_EQ(peers[1].Send("live", 4), 4);
    EXPECT_TRUE(inbox.WaitFor(KeyOf("127.0.0.1", peers[1].LocalPort()), 4, Millis(2000)));
    peers.push_back(ConnectTo(server.BoundPort()));
    const std::uint16_t newcomer = peers.back().LocalPort();
    EXPECT_TRUE(Eventually([&] { return listed(newcomer); }, Millis(2000))) << "the new device was not accepted";
    PeerRecord entry;
    EXPECT_TRUE(server.GetClient(0, entry));
    EXPECT_LT(Since(probe), Millis(2500)) << "the receive path, the accept path or the list waited for the writer";

    sender.join();
    EXPECT_LT(slowestMs.load(), platform::SEND_TIMEOUT_MS + 3000);
    EXPECT_TRUE(Eventually([&] { return server.ClientCount() == 2; }, Millis(8000)));  // the silent one left
    PeerRecord first;
    ASSERT_TRUE(server.GetClient(0, first));
    EXPECT_EQ(first.port, peers[1].LocalPort());
    const auto next = Clock::now();
    EXPECT_TRUE(server.Send("n", 1));
    EXPECT_LT(Since(next), Millis(2000)) << "the next Send waited for the dropped peer again";
    EXPECT_TRUE(Eventually([&] { return live.Count() > chunk.size(); }, Millis(3000)));

    // A second silent device, and a Stop while a Send waits on it.
    peers.push_back(ConnectTo(server.BoundPort()));
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == 3; }, Millis(3000)));
    std::atomic<bool> blockedDone{false};
    std::thread blocked([&] {
        for (int i = 0; i < 400 && !blockedDone; ++i) {
            if (!server.Send(chunk.data(), static_cast<int>(chunk.size()))) break;
        }
        blockedDone = true;
    });
    std::this_thread::sleep_for(Millis(1000));
    const auto stopStart = Clock::now();
    EXPECT_TRUE(server.Stop());
    EXPECT_LT(Since(stopStart), Millis(2000));
    blocked.join();
    EXPECT_LT(Since(stopStart), Millis(2000)) << "the blocked Send outlived the stop";
}

// Batches of 60 frames while one of two devices reads nothing: no Send waits; the
// device that reads gets every byte in order; the silent one's kernel and send
// buffer fill, the batches that no longer fit are lost for it alone and counted
// (whole frames, a batch at a time), and once its buffer has made no progress for
// the write bound it is given up with what it still held counted too.
TEST(TcpServerTest, ASilentPeersFullBufferLosesWholeFramesAndHoldsUpNobody) {
    constexpr int FRAME = 24;
    constexpr int BATCH = 60 * FRAME;
    LinkRecord link(FRAME);
    link.SetLinkTimeoutMs(30000);  // the stall rule, not the link timeout, ends the silent peer
    TcpServer server(0, BACKLOG);
    server.SetLink(&link);
    server.SetSendRecordBytes(BATCH);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 2));  // peers[0] reads nothing
    CountingReader live(peers[1]);

    std::string batch(BATCH, '\0');
    std::size_t written = 0;
    long long slowestMs = 0;
    int calls = 0;
    std::uint64_t lostWhileListed = 0;
    const auto start = Clock::now();
    while (server.ClientCount() == 2 && Since(start) < Millis(30000)) {
        // Paced by the reading peer: it stays within 64 KiB of the sender, far less
        // than loopback holds, so its buffers never fill however loaded the machine,
        // while the silent peer's do.
        ASSERT_TRUE(Eventually([&] { return written - live.Count() <= 64 * 1024; }, Millis(10000)))
            << "the reading peer stopped reading";
        for (int i = 0; i < BATCH; ++i) batch[static_cast<std::size_t>(i)] = static_cast<char>((written + static_cast<std::size_t>(i)) % 251);
        const auto call = Clock::now();
        const int took = server.SendTaken(batch.data(), BATCH);
        slowestMs = std::max<long long>(slowestMs, Since(call).count());
        ASSERT_EQ(took, BATCH) << "the reading peer took every batch";
        written += BATCH;
        ++calls;
        if (server.ClientCount() == 2) lostWhileListed = link.Snapshot().framesLost;
    }
    EXPECT_EQ(server.ClientCount(), 1) << "the silent peer was never given up";
    EXPECT_LT(slowestMs, 1000) << "a Send waited for the silent peer";
    EXPECT_GT(lostWhileListed, 0u) << "the silent peer's full buffer lost nothing";
    EXPECT_EQ(lostWhileListed % 60, 0u) << "frames were lost other than in whole batches";
    // The loss is recorded just after the peer leaves the list.
    EXPECT_TRUE(Eventually([&] { return link.Snapshot().connectionsLost == 1; }, Millis(3000)));
    const LinkSnapshot after = link.Snapshot();
    EXPECT_EQ(after.lastError, LinkFailure::Stalled);
    EXPECT_EQ(after.connectionsLost, 1u);
    EXPECT_LE(after.framesLost, static_cast<std::uint64_t>(calls) * 60u) << "more lost than was sent";
    EXPECT_TRUE(Eventually([&] { return live.Count() == written; }, Millis(5000)))
        << "the live peer has " << live.Count() << " of " << written << " bytes";
    EXPECT_TRUE(live.InPattern());
    EXPECT_TRUE(server.Stop());
}

TEST(TcpServerTest, ConnectionsPastTheMaximumAreClosedAtOnce) {
    TcpServer server(0, 1024);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    for (int i = 0; i < TcpServer::MAX_CLIENTS; ++i) {
        peers.push_back(ConnectTo(server.BoundPort()));
        ASSERT_TRUE(peers.back().IsValid()) << i;
    }
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == TcpServer::MAX_CLIENTS; }, Millis(20000)))
        << server.ClientCount();
    TcpSocket extra = ConnectTo(server.BoundPort());
    ASSERT_TRUE(extra.IsValid());
    EXPECT_TRUE(SeesEndOfStream(extra, Millis(3000)));
    EXPECT_EQ(server.ClientCount(), TcpServer::MAX_CLIENTS);

    // Room again once one leaves.
    peers[0].Close();
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == TcpServer::MAX_CLIENTS - 1; }, Millis(3000)));
    TcpSocket late = ConnectTo(server.BoundPort());
    ASSERT_TRUE(late.IsValid());
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == TcpServer::MAX_CLIENTS; }, Millis(3000)));
    EXPECT_TRUE(server.Send("m", 1));
    EXPECT_EQ(ReadBytes(late, 1, Millis(3000)), "m");
}

TEST(TcpServerTest, ReportsEveryConnectionOpenedThenClosedOnceToAReceiver) {
    CountingReceiver receiver;  // outlives the server
    TcpServer server(0, BACKLOG);
    server.SetReceiver(&receiver);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 5));
    for (TcpSocket& peer : peers) ASSERT_EQ(peer.Send("ab", 2), 2);
    ASSERT_TRUE(Eventually([&] { return receiver.ByteTotal() == 10; }, Millis(3000)));
    EXPECT_EQ(receiver.OpenCount(), 5u);

    peers[0].Close();  // by the device
    PeerRecord second;
    ASSERT_TRUE(server.GetClient(1, second));
    ASSERT_TRUE(server.RemoveClient(second.handle));  // by the host
    EXPECT_TRUE(Eventually([&] { return receiver.ClosedTotal() == 2; }, Millis(3000)));
    EXPECT_EQ(receiver.OpenCount(), 3u);
    server.Stop();  // the rest
    EXPECT_EQ(receiver.OpenedTotal(), 5u);
    EXPECT_EQ(receiver.ClosedTotal(), 5u);
    EXPECT_EQ(receiver.Violations(), 0u);
}

// As for the client: Stop shuts the sending sides first and reads on until the
// devices close, so devices that keep sending still get every byte written.
TEST(TcpServerTest, StopDeliversEverythingWrittenToPeersThatKeepSending) {
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 3));
    std::vector<std::atomic<std::size_t>> echoed(peers.size());
    std::vector<std::thread> echoes;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        echoes.emplace_back([&, i] {
            char buffer[16384];
            for (;;) {
                const int n = peers[i].Receive(buffer, static_cast<std::int32_t>(sizeof buffer));
                if (n < 0) break;
                echoed[i] += static_cast<std::size_t>(n);
                if (peers[i].Send(buffer, n) != n) break;
                std::this_thread::sleep_for(Millis(1));  // slower than the writer: bytes queue up
            }
            peers[i].Close();
        });
    }
    const std::string chunk(60 * 24, 'e');
    std::size_t sent = 0;
    for (int i = 0; i < 1000; ++i) {  // 1.4 MB
        // Sends never wait: the writer keeps no more on its way than a send buffer
        // holds, so that nothing is lost and some is still queued at the stop.
        const auto paced = Clock::now() + Millis(20000);
        while (Clock::now() < paced && std::any_of(echoed.begin(), echoed.end(), [&](const auto& e) {
                   return sent - e.load() > TcpServer::PEER_BUFFER_BYTES;
               })) {
            std::this_thread::sleep_for(Millis(1));
        }
        ASSERT_TRUE(server.Send(chunk.data(), static_cast<int>(chunk.size())));
        sent += chunk.size();
    }
    EXPECT_TRUE(server.Stop());
    for (std::thread& echo : echoes) echo.join();
    for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(echoed[i].load(), sent) << i;
}

// A device that answers the end of stream with a backlog larger than the buffers
// hold: Stop reads it all to the device's close within the drain bound.
TEST(TcpServerTest, StopReadsABacklogSentAfterTheEndOfStream) {
    const std::string backlog(BEYOND_BUFFERS, 'b');
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    ASSERT_TRUE(ConnectPeers(server, peers, 1));
    bool taken = false;
    ASSERT_TRUE(server.Send("last", 4));
    std::thread answer([&] { taken = AnswersEndOfStream(peers[0], backlog, Millis(10000)); });
    EXPECT_TRUE(server.Stop());
    answer.join();
    EXPECT_TRUE(taken) << "the server closed before it had read the device's backlog";
}

// 64 devices that neither read nor close: Stop still returns within its drain bound.
TEST(TcpServerTest, StopIsPromptWithSixtyFourSilentPeers) {
    TcpServer server(0, BACKLOG);
    ASSERT_TRUE(server.Start());
    std::vector<TcpSocket> peers;
    for (int i = 0; i < 64; ++i) peers.push_back(ConnectTo(server.BoundPort()));
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == 64; }, Millis(5000)));
    ASSERT_TRUE(server.Send("s", 1));
    const auto start = Clock::now();
    EXPECT_TRUE(server.Stop());
    EXPECT_LT(Since(start), Millis(1500));
    for (TcpSocket& peer : peers) EXPECT_TRUE(SeesEndOfStream(peer, Millis(2000)));
}

}  // namespace
}  // namespace canwire::internal::nettest
