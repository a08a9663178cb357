// TcpClient against loopback peers run by the test: start failures, delivery under
// the configured key, reconnection (at once after a loss, paced while refused, no
// pause against a peer that closes every connection), Stop from every state, and a
// start/stop loop that must leave descriptors and threads where they were.
// Threading: test thread; the client's receive thread fills an Inbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "platform/socket.h"
#include "tests/net/net_test_support.h"

namespace canwire::internal::nettest {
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
    // The short and padded forms the classic parser takes (127.0.0.1, 1.2.0.3) are
    // refused before any socket is made.
    const Case cases[] = {{"empty address", ""},
                          {"nothing listening", LOOPBACK},
                          {"short form", "127.1"},
                          {"three parts", "1.2.3"},
                          {"trailing newline", "127.0.0.1\n"}};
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
    // The key is the address text as configured.
    const char* const addresses[] = {"127.0.0.1"};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        Listener listener;
        ASSERT_TRUE(listener.Open());
        Inbox inbox;
        TcpClient client(address, listener.Port());
        client.SetReceiver(&inbox);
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

TEST(TcpClientTest, ReconnectsAtOnceAfterALastingConnectionEndsAndReportsTheEnd) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Inbox inbox;
    TcpClient client(LOOPBACK, listener.Port());
    client.SetReceiver(&inbox);
    ASSERT_TRUE(client.Start());
    const std::string key = KeyOf(LOOPBACK, listener.Port());

    TcpSocket first;
    ASSERT_TRUE(listener.AcceptWithin(first, Millis(2000)));
    ASSERT_EQ(first.Send("one", 3), 3);
    ASSERT_TRUE(inbox.WaitFor(key, 3, Millis(3000)));
    // A connection that lasted longer than the pause (the sleep makes it so) is
    // followed by an attempt at once: sooner than the pause that follows a short one.
    std::this_thread::sleep_for(Millis(TcpClient::RETRY_PAUSE_MS + 100));
    const auto closed = Clock::now();
    first.Close();

    TcpSocket second;
    ASSERT_TRUE(listener.AcceptWithin(second, Millis(3000)));
    EXPECT_LT(Since(closed), Millis(TcpClient::RETRY_PAUSE_MS));
    ASSERT_EQ(second.Send("two", 3), 3);
    ASSERT_TRUE(inbox.WaitFor(key, 6, Millis(3000)));
    // The end of the first connection was reported before the second's bytes.
    EXPECT_EQ(inbox.EventsFor(key), "one|two");
    EXPECT_TRUE(Eventually([&] { return client.Send("up", 2); }, Millis(2000)));
    EXPECT_EQ(ReadBytes(second, 2, Millis(2000)), "up");
    client.Stop();
    EXPECT_EQ(inbox.EventsFor(key), "one|two|");  // and the second's at the stop
}

TEST(TcpClientTest, KeepsRetryingWhileRefusedAndResumesUnderTheSameKey) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    const std::uint16_t port = listener.Port();
    Inbox inbox;
    TcpClient client(LOOPBACK, port);
    client.SetReceiver(&inbox);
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

// A device that accepts and drops at once must not draw hundreds of attempts a
// second: a connection that ends within the pause is followed by the pause.
TEST(TcpClientTest, PeerThatClosesEveryConnectionAtOnceIsRetriedAboutOnceASecond) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    TcpClient client(LOOPBACK, listener.Port());
    ASSERT_TRUE(client.Start());
    // Each pause begins only after the test closed the connection before it, so the
    // accepts lie at least a pause apart however loaded the machine; without the
    // pause a loopback client comes back within a millisecond. (A little slack for
    // a timer that wakes a tick early.)
    constexpr int ACCEPTS = 3;
    std::vector<Clock::time_point> acceptedAt;
    for (int i = 0; i < ACCEPTS; ++i) {
        TcpSocket peer;
        ASSERT_TRUE(listener.AcceptWithin(peer, Millis(10 * TcpClient::RETRY_PAUSE_MS))) << "attempt " << i;
        acceptedAt.push_back(Clock::now());
        peer.Close();
    }
    for (int i = 1; i < ACCEPTS; ++i) {
        const auto apart = std::chrono::duration_cast<Millis>(acceptedAt[static_cast<std::size_t>(i)] -
                                                              acceptedAt[static_cast<std::size_t>(i - 1)]);
        EXPECT_GE(apart, Millis(TcpClient::RETRY_PAUSE_MS - 20)) << "attempt " << i;
    }
    EXPECT_TRUE(client.Stop());
}

TEST(TcpClientTest, StopReturnsPromptlyFromEveryState) {
    enum class State { NeverStarted, Connected, WriteBlocked, PausingWhileRefused, ConnectPending };
    struct Case {
        const char* name;
        State state;
    };
    const Case cases[] = {
        {"never started", State::NeverStarted},
        {"connected, waiting for bytes", State::Connected},
        {"connected to a device that reads nothing, a write waiting for room", State::WriteBlocked},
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
            // The connection was short, so the pause comes first, then the attempt.
            std::this_thread::sleep_for(Millis(TcpClient::RETRY_PAUSE_MS + 300));
        }
        std::thread writer;
        std::atomic<int> sendResult{-1};
        if (c.state == State::WriteBlocked) {
            // Far more than loopback buffers hold: the write waits for room.
            writer = std::thread([&] {
                const std::string bulk(64 * 1024 * 1024, 'w');
                sendResult = client.Send(bulk.data(), static_cast<int>(bulk.size())) ? 1 : 0;
            });
            // The write is under way once its first bytes reach the device, which
            // reads none of them: 64 MB cannot all go.
            EXPECT_TRUE(testsupport::WaitForInput(peer.Shared(), Millis(5000))) << "no byte of the write arrived";
            EXPECT_EQ(sendResult.load(), -1) << "the write did not block";
        }
        const auto start = Clock::now();
        EXPECT_TRUE(client.Stop());
        EXPECT_LT(Since(start), Millis(1500));
        if (writer.joinable()) {
            writer.join();
            EXPECT_EQ(sendResult.load(), 0);
            EXPECT_LT(Since(start), Millis(1500));
        }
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

// Four threads sending at once, while the device reads slowly enough that writes
// wait for room: every chunk must arrive whole, never interleaved with another.
TEST(TcpClientTest, ConcurrentSendsReachTheSocketWhole) {
    ClientWithDevice link;
    ASSERT_TRUE(link.Connect());
    TcpClient& client = *link.client;
    TcpSocket& device = link.device;

    constexpr int SENDERS = 4;
    constexpr int CHUNKS = 200;
    constexpr std::size_t CHUNK = 32 * 1024;  // a chunk needs several partial writes
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t) {
        senders.emplace_back([&, t] {
            const std::string chunk(CHUNK, static_cast<char>('A' + t));
            for (int i = 0; i < CHUNKS; ++i) {
                if (!client.Send(chunk.data(), static_cast<int>(chunk.size()))) ++failures;
            }
        });
    }
    const std::string got = ReadBytes(device, SENDERS * CHUNKS * CHUNK, Millis(60000));
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(got.size(), SENDERS * CHUNKS * CHUNK);
    std::size_t torn = 0;
    for (std::size_t at = 0; at < got.size(); at += CHUNK) {
        const char first = got[at];
        if (std::count(got.begin() + static_cast<std::ptrdiff_t>(at),
                       got.begin() + static_cast<std::ptrdiff_t>(at + CHUNK), first) != static_cast<std::ptrdiff_t>(CHUNK)) {
            ++torn;
        }
    }
    EXPECT_EQ(torn, 0u);
}

// A device that stops reading: the write gives up at the bound, part-way, and the
// connection is shut down, so the torn prefix is followed by an end of stream and
// nothing else; the client then connects again.
TEST(TcpClientTest, WriteThatStopsPartWayShutsTheConnectionDownAndReconnects) {
    ClientWithDevice link;
    ASSERT_TRUE(link.Connect());
    TcpClient& client = *link.client;
    TcpSocket& device = link.device;

    const std::string bulk(64 * 1024 * 1024, 'b');
    const auto start = Clock::now();
    EXPECT_FALSE(client.Send(bulk.data(), static_cast<int>(bulk.size())));
    // Given up by the write bound or, a device that acknowledges but never reads,
    // by the link timeout, whichever ends first.
    EXPECT_GE(Since(start), Millis(LinkRecord::DEFAULT_LINK_TIMEOUT_MS - 500));
    // Reading now: a prefix of the bulk, then the end (a reset), nothing after it.
    const std::string got = ReadBytes(device, bulk.size(), Millis(10000));
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), bulk.size());
    EXPECT_EQ(std::count(got.begin(), got.end(), 'b'), static_cast<std::ptrdiff_t>(got.size()));
    EXPECT_TRUE(SeesEndOfStream(device, Millis(2000)));
    TcpSocket again;
    EXPECT_TRUE(link.listener.AcceptWithin(again, Millis(5000)));
    EXPECT_TRUE(Eventually([&] { return client.Send("y", 1); }, Millis(3000)));
    EXPECT_EQ(ReadBytes(again, 1, Millis(2000)), "y");
}

// Stop shuts the sending side first and reads on until the device closes, so a
// device that keeps sending (here: echoing) still gets every byte written before
// the stop. Closing with unread input instead resets the connection and drops what
// the kernel still held for the device.
TEST(TcpClientTest, StopDeliversEverythingWrittenToADeviceThatKeepsSending) {
    ClientWithDevice link;
    ASSERT_TRUE(link.Connect());
    TcpClient& client = *link.client;
    TcpSocket& device = link.device;

    std::atomic<std::size_t> echoed{0};
    std::thread echo([&] {
        char buffer[16384];
        for (;;) {
            const int n = device.Receive(buffer, static_cast<std::int32_t>(sizeof buffer));
            if (n < 0) break;
            echoed += static_cast<std::size_t>(n);
            if (device.Send(buffer, n) != n) break;
            std::this_thread::sleep_for(Millis(1));  // slower than the writer: bytes queue up
        }
        device.Close();  // at the client's end of stream, as a device does
    });
    const std::string chunk(60 * 24, 'e');
    std::size_t sent = 0;
    for (int i = 0; i < 1000; ++i) {  // 1.4 MB
        ASSERT_TRUE(client.Send(chunk.data(), static_cast<int>(chunk.size())));
        sent += chunk.size();
    }
    EXPECT_TRUE(client.Stop());
    echo.join();
    EXPECT_EQ(echoed.load(), sent);
}

// A device that answers the end of stream with a backlog larger than the buffers
// hold: Stop reads it all to the device's close, quickly enough for the drain bound
// even where each read is slow.
TEST(TcpClientTest, StopReadsABacklogSentAfterTheEndOfStream) {
    const std::string backlog(BEYOND_BUFFERS, 'b');
    ClientWithDevice link;
    ASSERT_TRUE(link.Connect());
    TcpClient& client = *link.client;
    TcpSocket& device = link.device;
    bool taken = false;
    ASSERT_TRUE(client.Send("last", 4));
    std::thread answer([&] { taken = AnswersEndOfStream(device, backlog, Millis(10000)); });
    EXPECT_TRUE(client.Stop());
    answer.join();
    EXPECT_TRUE(taken) << "the client closed before it had read the device's backlog";
}

TEST(TcpClientTest, ReportsOpenedReceivedAndClosedToAReceiverInOrder) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    CountingReceiver receiver;
    TcpClient client(LOOPBACK, listener.Port());
    client.SetReceiver(&receiver);
    ASSERT_TRUE(client.Start());
    for (int round = 0; round < 3; ++round) {
        TcpSocket device;
        ASSERT_TRUE(listener.AcceptWithin(device, Millis(5000))) << round;
        ASSERT_EQ(device.Send("abc", 3), 3);
        ASSERT_TRUE(Eventually([&] { return receiver.ByteTotal() == 3u * static_cast<unsigned>(round + 1); }, Millis(3000)));
        EXPECT_EQ(receiver.OpenCount(), 1u);
        device.Close();
        ASSERT_TRUE(Eventually([&] { return receiver.ClosedTotal() == static_cast<std::size_t>(round + 1); },
                               Millis(3000)));
    }
    client.Stop();
    EXPECT_EQ(receiver.OpenedTotal(), receiver.ClosedTotal());
    EXPECT_EQ(receiver.OpenCount(), 0u);
    EXPECT_EQ(receiver.Violations(), 0u);
}

}  // namespace
}  // namespace canwire::internal::nettest
