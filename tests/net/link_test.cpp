// Dead-link detection and the link record: the socket options a connection gets
// (read back from the OS, each one skipped with a line where the OS refuses it, as
// wine does some), bounded connects and their reasons, the abortive close, the
// link record a TcpClient keeps, and a server Send that never waits behind a
// stalled peer's writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/link_record.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "platform/socket.h"
#include "tests/net/net_test_support.h"

namespace canwire::internal::nettest {
namespace {

constexpr std::int32_t BACKLOG = 16;

std::uint32_t Loopback() { return platform::ParseIPv4(LOOPBACK); }

// A connected pair on loopback: `client` made by the platform layer, `server` the
// accepted end.
struct Pair {
    Listener listener;
    platform::SharedSocket client;
    TcpSocket server;
    bool Open() {
        if (!listener.Open()) return false;
        client = platform::CreateTcpSocket();
        platform::SocketError why = platform::SocketError::Other;
        if (!client || platform::ConnectWithin(*client, Loopback(), listener.Port(), 2000, &why) != 0) return false;
        return listener.AcceptWithin(server, Millis(2000));
    }
};

TEST(LinkOptions, AConnectionGetsTheLinkTimeoutKeepAliveAndASmallSendQueue) {
    Pair pair;
    ASSERT_TRUE(pair.Open());
    platform::LinkTiming timing;
    timing.linkTimeoutMs = 4000;
    timing.keepAliveIdleMs = 7000;
    timing.keepAliveIntervalMs = 2000;
    timing.keepAliveCount = 4;
    const int refused = platform::SetLinkOptions(*pair.client, timing);
    const platform::LinkOptionsRead read = platform::ReadLinkOptions(*pair.client);
    struct Case {
        const char* name;
        int bit;
        std::int32_t got;
        std::int32_t wanted;
    };
    const Case cases[] = {
        {"link timeout", platform::LINK_OPTION_TIMEOUT, read.linkTimeoutMs, 4000},
        {"keep-alive", platform::LINK_OPTION_KEEPALIVE, read.keepAlive, 1},
        {"keep-alive idle", platform::LINK_OPTION_KEEPALIVE, read.keepAliveIdleMs, 7000},
        {"keep-alive interval", platform::LINK_OPTION_KEEPALIVE, read.keepAliveIntervalMs, 2000},
        {"keep-alive count", platform::LINK_OPTION_KEEPALIVE_COUNT, read.keepAliveCount, 4},
    };
    int checked = 0;
    for (const Case& c : cases) {
        if ((refused & c.bit) != 0 || c.got < 0) {
            std::printf("skipped: this OS does not take or report the %s\n", c.name);
            continue;
        }
        EXPECT_EQ(c.got, c.wanted) << c.name;
        ++checked;
    }
    if ((refused & platform::LINK_OPTION_SEND_QUEUE) != 0 || read.sendQueueBytes < 0) {
        std::printf("skipped: this OS does not take or report the send queue bound\n");
    } else {
        // Linux reports the low-water mark as set; Windows may round the buffer up.
        EXPECT_GE(read.sendQueueBytes, platform::SEND_QUEUE_BYTES);
        EXPECT_LE(read.sendQueueBytes, 8 * platform::SEND_QUEUE_BYTES);
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no link option at all took effect";
}

TEST(LinkOptions, ConnectToAClosedPortIsRefusedAtOnce) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    const std::uint16_t port = listener.Port();
    listener.Close();
    const platform::SharedSocket socket = platform::CreateTcpSocket();
    ASSERT_TRUE(socket);
    platform::SocketError why = platform::SocketError::None;
    const auto start = Clock::now();
    EXPECT_EQ(platform::ConnectWithin(*socket, Loopback(), port, 20000, &why), 1);
    EXPECT_EQ(why, platform::SocketError::Refused);
    EXPECT_LT(Since(start), Millis(10000)) << "a refusal waited for the bound";
}

// A listener with backlog 0 and one connection it never accepts: the next
// connect's SYN is dropped, as across a partition.
struct FullBacklog {
    Listener listener;
    TcpSocket queued;
    bool Open() {
        if (!listener.Open(0, 0)) return false;
        queued = ConnectTo(listener.Port());
        return queued.IsValid();
    }
};

TEST(LinkOptions, ConnectThatGetsNoAnswerEndsAtItsBound) {
    FullBacklog target;
    ASSERT_TRUE(target.Open());
    const platform::SharedSocket socket = platform::CreateTcpSocket();
    ASSERT_TRUE(socket);
    platform::SocketError why = platform::SocketError::None;
    const auto start = Clock::now();
    const int result = platform::ConnectWithin(*socket, Loopback(), target.listener.Port(), 400, &why);
    if (result == 0) GTEST_SKIP() << "this OS completes connects beyond a full backlog";
    EXPECT_EQ(why, platform::SocketError::TimedOut);
    EXPECT_GE(Since(start), Millis(350));
    EXPECT_LT(Since(start), Millis(5000));
}

TEST(LinkOptions, AbortResetsTheConnectionAndDropsWhatTheKernelHeld) {
    Pair pair;
    ASSERT_TRUE(pair.Open());
    // The peer reads nothing: fill its buffers, so that the kernel holds bytes.
    const std::string bulk(256 * 1024, 'a');
    std::int32_t written = 0;
    for (int i = 0; i < 64; ++i) {
        const int n = platform::SendNow(*pair.client, bulk.data(), static_cast<std::int32_t>(bulk.size()));
        if (n <= 0) break;
        written += n;
    }
    ASSERT_GT(written, 0);
    const std::int32_t held = platform::UnacknowledgedBytes(*pair.client);
    if (held < 0) {
        std::printf("skipped: this OS does not count unacknowledged bytes\n");
    } else {
        EXPECT_GT(held, 0);
        EXPECT_LE(held, written);
    }
    pair.client->Abort();
    EXPECT_TRUE(pair.client->IsShutDown());
    pair.client.reset();  // Windows resets when the handle closes; Linux did at the Abort
    // The peer reads what had arrived, then the connection's end: a reset, never
    // the rest of the bytes.
    const std::string got = ReadBytes(pair.server, static_cast<std::size_t>(written), Millis(5000));
    if (held > 0) {
        EXPECT_LT(got.size(), static_cast<std::size_t>(written));
    }
    EXPECT_TRUE(SeesEndOfStream(pair.server, Millis(3000)));
}

TEST(LinkRecordTest, FailureTextsNameThePeerAndFit) {
    struct Case {
        LinkFailure failure;
        const char* wanted;
    };
    const Case cases[] = {
        {LinkFailure::Refused, "connection refused by 127.0.0.1:4001"},
        {LinkFailure::TimedOut, "no answer from 127.0.0.1:4001 in 3000 ms"},
        {LinkFailure::Reset, "connection reset by 127.0.0.1:4001"},
        {LinkFailure::Closed, "connection closed by 127.0.0.1:4001"},
        {LinkFailure::Dead, "nothing acknowledged by 127.0.0.1:4001 in 3000 ms"},
        {LinkFailure::None, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FailureText(c.failure, "127.0.0.1:4001", 3000), c.wanted);
    EXPECT_LE(FailureText(LinkFailure::Dead, std::string(200, 'x'), 3000).size(), 63u);
}

TEST(LinkRecordTest, LostFramesAreTheHeldBytesInWholeFramesRoundedUp) {
    LinkRecord record(24);
    record.Made(1);
    record.Lost(LinkFailure::Dead, "dead", 48, 0, LinkState::Waiting);
    record.Lost(LinkFailure::Reset, "reset", 25, 0, LinkState::Waiting);  // a torn frame in front
    const LinkSnapshot s = record.Snapshot();
    EXPECT_EQ(s.connectionsMade, 1u);
    EXPECT_EQ(s.connectionsLost, 2u);
    EXPECT_EQ(s.framesLost, 4u);
    EXPECT_EQ(s.lastError, LinkFailure::Reset);
    EXPECT_EQ(s.state, LinkState::Waiting);
    EXPECT_GT(s.lastChangeUs, 0u);
}

TEST(TcpClientLink, StartToAClosedPortFailsAsRefusedWithThePeer) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    const std::uint16_t port = listener.Port();
    listener.Close();
    LinkRecord link(1);
    TcpClient client(LOOPBACK, port);
    client.SetLink(&link);
    EXPECT_FALSE(client.Start());
    const LinkSnapshot s = link.Snapshot();
    EXPECT_EQ(s.lastError, LinkFailure::Refused);
    EXPECT_EQ(s.reason, "connection refused by 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(s.state, LinkState::Stopped);
    EXPECT_EQ(s.connectionsMade, 0u);
}

TEST(TcpClientLink, StartWithNoAnswerReturnsWithinTheConnectTimeout) {
    FullBacklog target;
    ASSERT_TRUE(target.Open());
    LinkRecord link(1);
    link.SetConnectTimeoutMs(600);
    TcpClient client(LOOPBACK, target.listener.Port());
    client.SetLink(&link);
    const auto start = Clock::now();
    const bool started = client.Start();
    if (started) GTEST_SKIP() << "this OS completes connects beyond a full backlog";
    EXPECT_GE(Since(start), Millis(500));
    EXPECT_LT(Since(start), Millis(5000));
    EXPECT_EQ(link.Snapshot().lastError, LinkFailure::TimedOut);
}

TEST(TcpClientLink, ALostConnectionIsCountedWithItsReasonAndReplaced) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    LinkRecord link(1);
    TcpClient client(LOOPBACK, listener.Port());
    client.SetLink(&link);
    ASSERT_TRUE(client.Start());
    TcpSocket device;
    ASSERT_TRUE(listener.AcceptWithin(device, Millis(2000)));
    EXPECT_EQ(link.Snapshot().state, LinkState::Connected);
    EXPECT_EQ(link.Snapshot().connectionsMade, 1u);
    device.Close();
    EXPECT_TRUE(Eventually([&] { return link.Snapshot().connectionsLost == 1; }, Millis(3000)));
    LinkSnapshot s = link.Snapshot();
    EXPECT_EQ(s.lastError, LinkFailure::Closed);
    EXPECT_EQ(s.reason, "connection closed by 127.0.0.1:" + std::to_string(listener.Port()));
    TcpSocket again;
    ASSERT_TRUE(listener.AcceptWithin(again, Millis(5000)));
    EXPECT_TRUE(Eventually([&] { return link.Snapshot().connectionsMade == 2; }, Millis(3000)));
    EXPECT_EQ(link.Snapshot().state, LinkState::Connected);
    client.Stop();
    s = link.Snapshot();
    EXPECT_EQ(s.state, LinkState::Stopped);
    EXPECT_EQ(s.connectionsLost, 1u) << "a stop is no loss";
}

// Two senders (a bulk transmit and a small, heartbeat-like one) and a device that
// stopped reading: the bulk sender fills the stalled peer's buffers. The small
// sender never waits behind it and the reading device gets every small packet
// meanwhile; the stalled peer is given up once its buffer made no progress for the
// write bound.
TEST(TcpServerSend, ASecondSenderNeverWaitsBehindAStalledPeersLock) {
    TcpServer server(0, BACKLOG);
    LinkRecord link(1);
    link.SetLinkTimeoutMs(30000);  // the stall must last; the write bound ends it
    server.SetLink(&link);
    ASSERT_TRUE(server.Start());
    TcpSocket stalled = ConnectTo(server.BoundPort());
    TcpSocket reading = ConnectTo(server.BoundPort());
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == 2; }, Millis(3000)));
    std::atomic<std::size_t> small{0};
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const int n = reading.Receive(buffer, static_cast<std::int32_t>(sizeof buffer));
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) {
                if (buffer[i] == 'h') ++small;
            }
        }
    });
    const std::string chunk(1440, 'b');
    std::atomic<bool> bulkDone{false};
    std::thread bulk([&] {
        // Fills the stalled peer, a batch at a time, as a transmitting host does.
        for (int i = 0; i < 200000 && !bulkDone && server.ClientCount() == 2; ++i) {
            server.Send(chunk.data(), static_cast<int>(chunk.size()));
            if (i % 20 == 0) std::this_thread::sleep_for(Millis(1));
        }
        bulkDone = true;
    });
    std::this_thread::sleep_for(Millis(1500));
    long long slowest = 0;
    int sentSmall = 0;
    for (int i = 0; i < 3 && !bulkDone; ++i) {
        const std::size_t before = small.load();
        std::atomic<bool> tookAll{false};
        std::thread one([&] {
            const auto start = Clock::now();
            tookAll = server.Send("h", 1);
            slowest = std::max<long long>(slowest, Since(start).count());
        });
        // The reading device has it long before the stalled peer's bound runs out
        // (before: only after the bulk sender's write to the stalled peer gave up).
        EXPECT_TRUE(Eventually([&] { return small.load() > before; }, Millis(1500)))
            << "the reading device waited behind the stalled peer";
        one.join();
        EXPECT_TRUE(tookAll.load());
        ++sentSmall;
    }
    // However the two calls meet, each lasts at most about one write bound.
    EXPECT_LT(slowest, platform::SEND_TIMEOUT_MS + 3000);
    bulkDone = true;
    bulk.join();
    EXPECT_TRUE(Eventually([&] { return server.ClientCount() == 1; }, Millis(15000))) << "the stalled peer stayed";
    server.Stop();
    reader.join();
    EXPECT_GT(sentSmall, 0);
    EXPECT_EQ(small.load(), static_cast<std::size_t>(sentSmall));
    EXPECT_GE(link.Snapshot().connectionsLost, 1u);
    EXPECT_EQ(link.Snapshot().lastError, LinkFailure::Stalled);
}

}  // namespace
}  // namespace canwire::internal::nettest
