// TcpSocket against loopback peers: end of stream, bind and connect records, long
// address text, Close racing copies and waking blocked calls, shared ownership of
// the handle number, writes to a vanished peer, whole writes to slow and silent
// readers, TCP_NODELAY, the half close; and the platform's poller over many
// handles with its wake-up signal.
// Threading: test thread, plus one helper thread where a call must block.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_server.h"
#include "tools/common/tcp_socket.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "tests/net/net_test_support.h"

namespace canwire::internal::nettest {
namespace {

struct Pair {
    TcpSocket near;  // connected with TcpSocket::Connect
    TcpSocket far;   // accepted
};

Pair MakePair(Listener& listener) {
    Pair pair;
    pair.near = ConnectTo(listener.Port());
    listener.AcceptWithin(pair.far, Millis(2000));
    return pair;
}

// What the server's waits watch: a hundred connected pairs on one listener and a
// wake-up signal. Fills `peers`; fails the test when a pair or the signal is missing.
struct ManyPeers {
    Listener listener;
    std::vector<Pair> pairs;
    platform::WakeSignal wake;
};

void OpenManyPeers(ManyPeers& peers) {
    ASSERT_TRUE(peers.listener.Open(0, 256));
    for (int i = 0; i < 100; ++i) peers.pairs.push_back(MakePair(peers.listener));
    for (const Pair& pair : peers.pairs) ASSERT_TRUE(pair.far.IsValid());
    ASSERT_TRUE(peers.wake.IsValid());
}

bool IsCleared(const TcpSocket& socket) {
    const char zeros[sizeof socket.ip] = {};
    return socket.Handle() == -1 && !socket.IsValid() && socket.port == 0 &&
           std::memcmp(socket.ip, zeros, sizeof zeros) == 0;
}

TEST(TcpSocketTest, AcceptedAndConnectedRecordsDescribeBothEnds) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    ASSERT_TRUE(pair.near.IsValid());
    ASSERT_TRUE(pair.far.IsValid());
    EXPECT_STREQ(pair.near.ip, "127.0.0.1");
    EXPECT_EQ(pair.near.port, listener.Port());
    EXPECT_STREQ(pair.far.ip, "127.0.0.1");
    EXPECT_EQ(pair.far.port, pair.near.LocalPort());
    EXPECT_NE(pair.far.Handle(), pair.near.Handle());
}

TEST(TcpSocketTest, OrderlyCloseByPeerIsMinusOneNeverZero) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    ASSERT_EQ(pair.far.Send("ab", 2), 2);
    pair.far.Close();
    char buffer[16] = {};
    EXPECT_EQ(pair.near.Receive(buffer, sizeof buffer), 2);
    EXPECT_EQ(pair.near.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(pair.near.ReceiveNow(buffer, sizeof buffer), -1);
}

TEST(TcpSocketTest, ReceiveNowDoesNotWait) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    char buffer[16] = {};
    EXPECT_EQ(pair.near.ReceiveNow(buffer, sizeof buffer), 0);
    ASSERT_EQ(pair.far.Send("xyz", 3), 3);
    ASSERT_TRUE(Eventually([&] { return pair.near.ReceiveNow(buffer, sizeof buffer) == 3; }, Millis(2000)));
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

TEST(TcpSocketTest, BindStoresPortAndBoundAddressText) {
    struct Case {
        const char* name;
        const char* address;
        const char* expectedIp;
    };
    const Case cases[] = {
        {"no address text", nullptr, "0.0.0.0"},
        {"empty address text", "", "0.0.0.0"},
        {"loopback", "127.0.0.1", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSocket socket;
        ASSERT_EQ(socket.Create(), 0);
        ASSERT_EQ(socket.Bind(0, c.address), 0);
        EXPECT_STREQ(socket.ip, c.expectedIp);
        EXPECT_EQ(socket.port, 0);
        EXPECT_NE(socket.LocalPort(), 0);
        socket.Close();
        EXPECT_EQ(socket.Handle(), -1);
        EXPECT_FALSE(socket.IsValid());
        EXPECT_STREQ(socket.ip, c.expectedIp) << "Close keeps where the socket led";
        EXPECT_EQ(socket.LocalPort(), 0);
    }
}

TEST(TcpSocketTest, FailedBindKeepsPortAndLeavesIpUnchanged) {
    Listener holder;
    ASSERT_TRUE(holder.Open());
    TcpSocket socket;
    ASSERT_EQ(socket.Create(), 0);
    EXPECT_EQ(socket.Bind(holder.Port(), LOOPBACK), 1);  // an active listener holds it
    EXPECT_EQ(socket.port, holder.Port());
    EXPECT_STREQ(socket.ip, "");
    EXPECT_TRUE(socket.IsValid());  // open and unbound until its owner closes it
    socket.Close();
}

TEST(TcpSocketTest, ConnectWhereNothingListensFailsAndKeepsTheAttempt) {
    Listener gone;
    ASSERT_TRUE(gone.Open());
    const std::uint16_t port = gone.Port();
    gone.Close();
    TcpSocket socket;
    ASSERT_EQ(socket.Create(), 0);
    EXPECT_EQ(socket.Connect(LOOPBACK, port), 1);
    EXPECT_STREQ(socket.ip, LOOPBACK);
    EXPECT_EQ(socket.port, port);
    EXPECT_TRUE(socket.IsValid());
    socket.Close();
}

// "127.0.0." followed by zeros and a 1 is 127.0.0.1 in the classic notation (the
// last part is octal), at any length; cut to 31 characters it would be 127.0.0.0.
std::string PaddedLoopback(std::size_t length) {
    std::string text = "127.0.0.";
    text.append(length - text.size() - 1, '0');
    return text + "1";
}

TEST(TcpSocketTest, AddressTextLongerThan31CharactersIsRefusedNotShortened) {
    struct Case {
        const char* name;
        std::size_t length;
        bool connects;
    };
    const Case cases[] = {
        {"31 characters fit", 31, true},
        {"32 characters do not", 32, false},
        {"far too long", 80, false},
    };
    Listener listener;
    ASSERT_TRUE(listener.Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = PaddedLoopback(c.length);
        ASSERT_EQ(text.size(), c.length);
        TcpSocket socket;
        ASSERT_EQ(socket.Create(), 0);
        const int result = socket.Connect(text.c_str(), listener.Port());
        TcpSocket accepted;
        const bool arrived = listener.AcceptWithin(accepted, Millis(c.connects ? 2000 : 200));
        EXPECT_EQ(result, c.connects ? 0 : 1);
        EXPECT_EQ(arrived, c.connects);
        EXPECT_EQ(std::string(socket.ip), c.connects ? text : std::string());
        EXPECT_EQ(socket.port, listener.Port());
        accepted.Close();
        socket.Close();
    }
}

TEST(TcpSocketTest, CloseOnClearedRecordLeavesItCleared) {
    TcpSocket socket;
    EXPECT_TRUE(IsCleared(socket));
    socket.Close();
    EXPECT_TRUE(IsCleared(socket));
    char buffer[4];
    EXPECT_EQ(socket.Receive(buffer, 4), -1);
    EXPECT_EQ(socket.Send("a", 1), -1);
    EXPECT_EQ(socket.Listen(1), 1);
    ASSERT_EQ(socket.Create(), 0);
    socket.Close();
    EXPECT_TRUE(IsCleared(socket));
}

// Copies taken on one thread while another closes the record read fields that the
// close does not write (under TSan a write there is reported as a race).
TEST(TcpSocketTest, CloseRacingCopiesOnAnotherThreadKeepsTheAddress) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    for (int round = 0; round < 20; ++round) {
        Pair pair = MakePair(listener);
        ASSERT_TRUE(pair.far.IsValid());
        const std::uint16_t port = pair.near.port;
        std::atomic<bool> started{false};
        std::atomic<int> wrong{0};
        std::thread copier([&] {
            for (int i = 0; i < 200; ++i) {
                const TcpSocket copy(pair.near);
                if (copy.port != port || std::strcmp(copy.ip, LOOPBACK) != 0) ++wrong;
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        pair.near.Close();
        copier.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_FALSE(pair.near.IsValid());
        EXPECT_EQ(pair.near.port, port);
    }
}

// Close on the test thread must end a call blocked in the same record on another.
TEST(TcpSocketTest, CloseWakesACallBlockedOnTheSameRecord) {
    enum class Call { Receive, Accept, Connect };
    struct Case {
        const char* name;
        Call call;
    };
    const Case cases[] = {{"receive", Call::Receive}, {"accept", Call::Accept}, {"connect", Call::Connect}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Backlog 0 with one connection queued and never accepted: the kernel drops
        // further SYNs, so a connect to it stays pending.
        Listener listener;
        ASSERT_TRUE(listener.Open(0, c.call == Call::Connect ? 0 : 16));
        Pair pair;
        TcpSocket filler;
        TcpSocket blocked;
        if (c.call == Call::Receive) {
            pair = MakePair(listener);
            blocked = pair.near;
        } else if (c.call == Call::Accept) {
            blocked = listener.socket;
        } else {
            filler = ConnectTo(listener.Port());
            ASSERT_TRUE(filler.IsValid());
            ASSERT_EQ(blocked.Create(), 0);
        }
        TcpSocket& record = c.call == Call::Receive ? pair.near : c.call == Call::Accept ? listener.socket : blocked;
        std::atomic<bool> returned{false};
        auto result = std::async(std::launch::async, [&] {
            int r = 0;
            if (c.call == Call::Receive) {
                char buffer[16];
                r = record.Receive(buffer, sizeof buffer);
            } else if (c.call == Call::Accept) {
                TcpSocket out;
                r = record.Accept(out);
            } else {
                r = record.Connect(LOOPBACK, listener.Port());
            }
            returned = true;
            return r;
        });
        std::this_thread::sleep_for(Millis(200));
        EXPECT_FALSE(returned.load()) << "the call did not block";
        const auto start = Clock::now();
        record.Close();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_LT(Since(start), Millis(5000));
        EXPECT_EQ(result.get(), c.call == Call::Receive ? -1 : 1);
        filler.Close();
    }
}

TEST(TcpSocketTest, CopySharesTheSocketAndNeverClosesIt) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    {
        TcpSocket copy = pair.near;
        EXPECT_EQ(copy.Handle(), pair.near.Handle());
        EXPECT_EQ(copy.Send("c", 1), 1);
    }  // dropping the copy closes nothing
    EXPECT_EQ(pair.near.Send("d", 1), 1);
    EXPECT_EQ(ReadBytes(pair.far, 2, Millis(2000)), "cd");
}

TEST(TcpSocketTest, HandleNumberStaysReservedWhileACopyIsInUse) {
    const int baseline = OpenDescriptorCount();
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    auto copy = std::make_unique<TcpSocket>(pair.near);
    const std::int32_t number = pair.near.Handle();
    pair.near.Close();
    EXPECT_FALSE(pair.near.IsValid());
    // The copy still names the socket, but the socket is shut down for everyone.
    EXPECT_EQ(copy->Handle(), number);
    char buffer[4];
    EXPECT_EQ(copy->Receive(buffer, 4), -1);
    EXPECT_EQ(copy->Send("x", 1), -1);
    // No new socket may get the number while the copy holds it.
    std::vector<TcpSocket> fresh(8);
    for (TcpSocket& socket : fresh) {
        ASSERT_EQ(socket.Create(), 0);
        EXPECT_NE(socket.Handle(), number);
    }
    for (TcpSocket& socket : fresh) socket.Close();
    if (baseline < 0) return;  // no /proc: the descriptor count cannot be read
    const int withCopy = OpenDescriptorCount();
    copy.reset();  // the last user lets go: now the number is closed
    EXPECT_EQ(OpenDescriptorCount(), withCopy - 1);
}

// A write to a peer that has gone must fail with -1 and never raise SIGPIPE (which
// would end this process: the test does not ignore the signal).
TEST(TcpSocketTest, SendToAVanishedPeerFailsWithoutSignal) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    pair.far.Close();
    listener.Close();
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = pair.near.Send("vanished", 8) == -1;
        if (!failed) std::this_thread::sleep_for(Millis(10));
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(pair.near.Send("again", 5), -1);
}

TEST(TcpSocketTest, NoDelayIsOnForMadeAndAcceptedConnections) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    EXPECT_EQ(pair.near.NoDelay(), 1) << "connected";
    EXPECT_EQ(pair.far.NoDelay(), 1) << "accepted";
    // The server accepts its devices with the platform's Accept itself.
    TcpSocket device = ConnectTo(listener.Port());
    platform::SharedSocket accepted;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    ASSERT_EQ(platform::Accept(*listener.socket.Shared(), &accepted, &address, &port), 0);
    EXPECT_EQ(platform::NoDelay(*accepted), 1) << "accepted by the platform's Accept";
    EXPECT_EQ(port, device.LocalPort());
    EXPECT_EQ(TcpSocket().NoDelay(), -1);
}

// One Send writes everything a slow reader eventually takes, across many partial
// writes; to a reader that takes nothing it gives up at the bound and reports how
// much went out.
TEST(TcpSocketTest, SendWritesWholeToASlowReaderAndReportsThePartToASilentOne) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair slow = MakePair(listener);
    const std::string bulk(16 * 1024 * 1024, 'q');
    std::atomic<std::size_t> read{0};
    std::thread reader([&] {
        char buffer[256 * 1024];
        while (read < bulk.size()) {
            const int n = slow.far.Receive(buffer, static_cast<std::int32_t>(sizeof buffer));
            if (n < 0) return;
            read += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(Millis(2));
        }
    });
    EXPECT_EQ(slow.near.Send(bulk.data(), static_cast<std::int32_t>(bulk.size())), static_cast<int>(bulk.size()));
    reader.join();
    EXPECT_EQ(read.load(), bulk.size());

    Pair silent = MakePair(listener);
    const auto start = Clock::now();
    const int written = silent.near.Send(bulk.data(), static_cast<std::int32_t>(bulk.size()));
    EXPECT_GE(Since(start), Millis(platform::SEND_TIMEOUT_MS - 500));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(bulk.size()));
    const std::string got = ReadBytes(silent.far, static_cast<std::size_t>(written), Millis(10000));
    EXPECT_EQ(got.size(), static_cast<std::size_t>(written));
}

TEST(TcpSocketTest, HalfCloseDeliversTheRestThenAnEndAndKeepsReading) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Pair pair = MakePair(listener);
    ASSERT_EQ(pair.near.Send("last", 4), 4);
    pair.near.ShutdownSend();
    EXPECT_EQ(pair.near.Send("more", 4), -1);
    EXPECT_EQ(ReadBytes(pair.far, 4, Millis(2000)), "last");
    EXPECT_TRUE(SeesEndOfStream(pair.far, Millis(2000)));
    // The other direction still works until the peer closes.
    ASSERT_EQ(pair.far.Send("reply", 5), 5);
    EXPECT_EQ(ReadBytes(pair.near, 5, Millis(2000)), "reply");
    pair.far.Close();
    EXPECT_TRUE(SeesEndOfStream(pair.near, Millis(2000)));
}

// The server's poller: each handle registered once with a token; a wait reports
// the tokens of the readable handles only, again while they stay readable, and none
// of a removed handle; the wake-up signal ends a wait from another thread.
TEST(TcpSocketTest, PollerReportsTheTokensOfReadableHandlesOnly) {
    ManyPeers peers;
    ASSERT_NO_FATAL_FAILURE(OpenManyPeers(peers));
    std::vector<Pair>& pairs = peers.pairs;
    platform::WakeSignal& wake = peers.wake;
    platform::Poller poller;
    ASSERT_TRUE(poller.IsValid());
    ASSERT_TRUE(poller.Add(wake.Handle(), 0xFFFFFFFFu));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_TRUE(poller.Add(pairs[i].far.Handle(), static_cast<std::uint32_t>(1000 + i)));
    }
    std::uint32_t tokens[8] = {};
    EXPECT_EQ(poller.Wait(tokens, 8, 0), 0);

    ASSERT_EQ(pairs[99].near.Send("z", 1), 1);
    ASSERT_EQ(pairs[3].near.Send("y", 1), 1);
    // Both, in any order; a wait may see the first before the second has arrived.
    std::vector<std::uint32_t> seen;
    const auto giveUp = Clock::now() + Millis(5000);
    while (seen.size() < 2 && Clock::now() < giveUp) {
        seen.clear();
        const int n = poller.Wait(tokens, 8, 1000);
        ASSERT_GE(n, 0);
        seen.assign(tokens, tokens + n);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1003, 1099}));
    // Level-triggered: still readable, so reported again; a capacity of 1 takes one.
    ASSERT_EQ(poller.Wait(tokens, 1, 1000), 1);
    EXPECT_TRUE(tokens[0] == 1003 || tokens[0] == 1099) << tokens[0];
    char byte = 0;
    ASSERT_EQ(pairs[3].far.Receive(&byte, 1), 1);
    ASSERT_EQ(poller.Wait(tokens, 8, 1000), 1);
    EXPECT_EQ(tokens[0], 1099u);
    poller.Remove(pairs[99].far.Handle());
    EXPECT_EQ(poller.Wait(tokens, 8, 0), 0) << "a removed handle is not reported";

    std::thread signaller([&] {
        std::this_thread::sleep_for(Millis(100));
        wake.Signal();
    });
    const auto start = Clock::now();
    ASSERT_EQ(poller.Wait(tokens, 8, 10000), 1);
    EXPECT_LT(Since(start), Millis(5000));
    EXPECT_EQ(tokens[0], 0xFFFFFFFFu);
    signaller.join();
    wake.Drain();
    EXPECT_EQ(poller.Wait(tokens, 8, 0), 0);
}

}  // namespace
}  // namespace canwire::internal::nettest
