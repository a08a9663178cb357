// Many clients on the one shared loop thread: the process's thread count does not
// grow with them; a client whose device reads nothing (a write of it blocked) or
// whose reconnection hangs in a connect never holds up another's data; all of them
// reconnect after their peers go; a stop during a connect returns promptly; a short
// write handed over beside a blocked one never waits and never tears it; and a
// host that takes over one client's reading beside the others loses, doubles and
// reorders nothing, and has its wait cut short by a wake-up.
// Threading: test thread, writer and host threads of the tests; the clients'
// receivers are filled on the loop thread (or a leading host's) under their mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/receive_hand_over.h"
#include "net/tcp_client.h"
#include "tests/net/net_test_support.h"

namespace canwire::internal::nettest {
namespace {

// `count` clients of one listener, each with the device's end of its connection.
struct Fleet {
    Listener listener;
    std::vector<std::unique_ptr<Inbox>> inboxes;
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<TcpSocket> devices;

    bool Start(std::size_t count) {
        if (!listener.Open(0, 128)) return false;
        for (std::size_t i = 0; i < count; ++i) {
            inboxes.push_back(std::make_unique<Inbox>());
            clients.push_back(std::make_unique<TcpClient>(LOOPBACK, listener.Port()));
            clients.back()->SetReceiver(inboxes.back().get());
            if (!clients.back()->Start()) return false;
            TcpSocket device;
            if (!listener.AcceptWithin(device, Millis(5000))) return false;
            devices.push_back(device);
        }
        return true;
    }
    std::string Key() const { return KeyOf(LOOPBACK, listener.Port()); }
    // Each device sends its own text; true when every client got its own within the bound.
    bool EveryoneGets(const std::string& tag, std::size_t from, Millis timeout) {
        for (std::size_t i = from; i < devices.size(); ++i) {
            const std::string text = tag + std::to_string(i) + ";";
            if (devices[i].Send(text.data(), static_cast<std::int32_t>(text.size())) != static_cast<int>(text.size())) {
                return false;
            }
        }
        for (std::size_t i = from; i < devices.size(); ++i) {
            const std::string text = tag + std::to_string(i) + ";";
            if (!Eventually([&] { return inboxes[i]->BytesFor(Key()).find(text) != std::string::npos; }, timeout)) {
                return false;
            }
        }
        return true;
    }
    // The devices go first, so no stop waits out its drain bound for a device that
    // never closes.
    ~Fleet() {
        for (TcpSocket& device : devices) device.Close();
        for (auto& client : clients) client->Stop();
    }
};

TEST(ClientLoop, ManyClientsShareOneThreadAndEachGetsItsOwnBytes) {
    if (ThreadCount() < 0) GTEST_SKIP() << "threads cannot be counted here";
    const int before = ThreadCount();
    Fleet one;
    ASSERT_TRUE(one.Start(1));
    const int withOne = ThreadCount();
    EXPECT_EQ(withOne, before + 1);  // the loop thread
    {
        Fleet many;
        ASSERT_TRUE(many.Start(48));
        EXPECT_EQ(ThreadCount(), withOne) << "a client added a thread of its own";
        EXPECT_TRUE(many.EveryoneGets("m", 0, Millis(5000)));
        for (std::size_t i = 0; i < many.clients.size(); ++i) {
            EXPECT_EQ(many.inboxes[i]->BytesFor(many.Key()), "m" + std::to_string(i) + ";") << i;
        }
    }
    EXPECT_EQ(ThreadCount(), withOne);
    one.clients.front()->Stop();
    EXPECT_EQ(ThreadCount(), before) << "the loop outlived its last client";
}

TEST(ClientLoop, AClientWhoseDeviceReadsNothingHoldsUpNoOtherClient) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Start(6));
    // Client 0's device reads nothing: a large write of it waits for room.
    std::atomic<int> result{-1};
    std::thread writer([&] {
        const std::string bulk(64 * 1024 * 1024, 'w');
        result = fleet.clients[0]->Send(bulk.data(), static_cast<int>(bulk.size())) ? 1 : 0;
    });
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(result.load(), -1) << "the write did not block";
    // The others' bytes flow all the while, and client 0 still reads its own.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(fleet.EveryoneGets("r" + std::to_string(round) + "-", 0, Millis(3000))) << round;
    }
    EXPECT_EQ(result.load(), -1);
    fleet.clients[0]->Stop();  // cuts the write short
    writer.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(ClientLoop, AConnectThatHangsHoldsUpNoOtherClientAndAStopEndsItPromptly) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Start(4));
    // A fifth client against a listener with backlog 0 and one connection queued
    // and never accepted: its reconnection's connect stays pending.
    Listener stuck;
    ASSERT_TRUE(stuck.Open(0, 0));
    TcpClient hanging(LOOPBACK, stuck.Port());
    ASSERT_TRUE(hanging.Start());
    TcpSocket peer;
    ASSERT_TRUE(stuck.AcceptWithin(peer, Millis(3000)));
    TcpSocket filler = ConnectTo(stuck.Port());
    ASSERT_TRUE(filler.IsValid());
    peer.Close();
    // After the pause that follows a short connection, the attempt is under way.
    std::this_thread::sleep_for(Millis(TcpClient::RETRY_PAUSE_MS + 300));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(fleet.EveryoneGets("c" + std::to_string(round) + "-", 0, Millis(3000))) << round;
    }
    const auto start = Clock::now();
    EXPECT_TRUE(hanging.Stop());
    EXPECT_LT(Since(start), Millis(1500));
    EXPECT_TRUE(fleet.EveryoneGets("after-", 0, Millis(3000)));
    filler.Close();
}

TEST(ClientLoop, EveryClientReconnectsAfterItsPeerGoes) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Start(8));
    ASSERT_TRUE(fleet.EveryoneGets("a", 0, Millis(3000)));
    for (TcpSocket& device : fleet.devices) device.Close();
    fleet.devices.clear();
    // Each short connection is followed by the pause, then a new connection.
    std::vector<TcpSocket> back;
    for (std::size_t i = 0; i < fleet.clients.size(); ++i) {
        TcpSocket device;
        ASSERT_TRUE(fleet.listener.AcceptWithin(device, Millis(10000))) << i;
        back.push_back(device);
    }
    // Which client a connection belongs to shows in what it sends.
    for (std::size_t i = 0; i < fleet.clients.size(); ++i) {
        EXPECT_TRUE(Eventually([&] { return fleet.clients[i]->Send("x", 1); }, Millis(3000))) << i;
    }
    for (TcpSocket& device : back) EXPECT_EQ(ReadBytes(device, 1, Millis(3000)), "x");
    for (std::size_t i = 0; i < fleet.clients.size(); ++i) {
        EXPECT_TRUE(Eventually([&] { return fleet.inboxes[i]->ClosedCount(fleet.Key()) == 1; }, Millis(3000))) << i;
    }
}

// A short write handed over without waiting while a long write holds the
// connection (its device reads nothing yet) returns at once and follows that
// write, whole, once the device reads; on an idle connection it goes at once.
TEST(ClientLoop, ADeferredShortWriteNeverWaitsAndFollowsTheWriteUnderWay) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Start(1));
    TcpClient& client = *fleet.clients[0];
    const std::string bulk(BEYOND_BUFFERS, 'b');
    std::atomic<int> result{-1};
    std::thread writer([&] { result = client.Send(bulk.data(), static_cast<int>(bulk.size())) ? 1 : 0; });
    std::this_thread::sleep_for(Millis(300));  // the write fills the buffers and waits
    const auto start = Clock::now();
    client.SendOrDefer("beat!", 5);
    EXPECT_LT(Since(start), Millis(1000)) << "the short write waited for the one under way";
    const std::string got = ReadBytes(fleet.devices[0], bulk.size() + 5, Millis(20000));
    writer.join();
    EXPECT_EQ(result.load(), 1);
    // After the write under way; before it only on a machine so loaded that the
    // writer had not begun yet. Whole either way, never inside it.
    ASSERT_EQ(got.size(), bulk.size() + 5);
    EXPECT_TRUE(got == bulk + "beat!" || got == "beat!" + bulk) << "the short write tore the long one";
    // On an idle connection it goes at once.
    client.SendOrDefer("idle!", 5);
    EXPECT_EQ(ReadBytes(fleet.devices[0], 5, Millis(3000)), "idle!");
}

// A host thread per client takes over its client's reading while it waits, all on
// the one loop: every client gets its bytes whole and in order, some read by its host.
TEST(ClientLoop, HostsTakingOverTheirClientsReadingLoseNothing) {
    constexpr std::size_t CLIENTS = 4;
    Listener listener;
    ASSERT_TRUE(listener.Open());
    std::vector<std::unique_ptr<Inbox>> inboxes;
    std::vector<std::unique_ptr<ReceiveHandOver>> handOvers;
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<TcpSocket> devices;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        inboxes.push_back(std::make_unique<Inbox>());
        handOvers.push_back(std::make_unique<ReceiveHandOver>());
        ASSERT_TRUE(handOvers.back()->IsValid());
        clients.push_back(std::make_unique<TcpClient>(LOOPBACK, listener.Port()));
        clients.back()->SetReceiver(inboxes.back().get());
        clients.back()->SetHandOver(handOvers.back().get());
        ASSERT_TRUE(clients.back()->Start());
        TcpSocket device;
        ASSERT_TRUE(listener.AcceptWithin(device, Millis(3000)));
        devices.push_back(device);
    }
    const std::string key = KeyOf(LOOPBACK, listener.Port());
    std::string text(6000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::atomic<bool> stop{false};
    std::atomic<int> led{0};
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        hosts.emplace_back([&, i] {
            while (!stop.load()) {
                const std::size_t seen = inboxes[i]->BytesFor(key).size();
                if (seen >= text.size()) break;
                if (handOvers[i]->ReadWhileWaiting(Clock::now() + Millis(100),
                                                   [&] { return inboxes[i]->BytesFor(key).size() > seen; })) {
                    led.fetch_add(1);
                } else {
                    std::this_thread::sleep_for(Millis(1));
                }
            }
        });
    }
    for (std::size_t at = 0; at < text.size(); at += 30) {
        for (TcpSocket& device : devices) ASSERT_EQ(device.Send(text.data() + at, 30), 30);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        EXPECT_TRUE(Eventually([&] { return inboxes[i]->BytesFor(key).size() == text.size(); }, Millis(10000))) << i;
    }
    stop.store(true);
    for (std::thread& host : hosts) host.join();
    for (std::size_t i = 0; i < CLIENTS; ++i) EXPECT_TRUE(inboxes[i]->BytesFor(key) == text) << "client " << i;
    EXPECT_GT(led.load(), 0) << "no host ever took the reading";
    for (auto& client : clients) EXPECT_TRUE(client->Stop());
}

// A leading host whose wait is cut short (a reset of its channel wakes it) returns
// at once; the loop then reads on, so bytes that come later still arrive.
TEST(ClientLoop, AWakeUpCutsALeadingHostsWaitShortAndTheLoopReadsOn) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    Inbox inbox;
    ReceiveHandOver handOver;
    ASSERT_TRUE(handOver.IsValid());
    TcpClient client(LOOPBACK, listener.Port());
    client.SetReceiver(&inbox);
    client.SetHandOver(&handOver);
    ASSERT_TRUE(client.Start());
    TcpSocket device;
    ASSERT_TRUE(listener.AcceptWithin(device, Millis(3000)));
    std::atomic<bool> cut{false};
    std::atomic<bool> returned{false};
    std::thread host([&] {
        const auto deadline = Clock::now() + Millis(30000);
        while (!cut.load() && Clock::now() < deadline) {
            handOver.ReadWhileWaiting(deadline, [&] { return cut.load(); });
        }
        returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return handOver.HostLeads(); }, Millis(5000)));
    const auto cutAt = Clock::now();
    cut = true;
    handOver.WakeHost();
    EXPECT_TRUE(Eventually([&] { return returned.load(); }, Millis(3000)));
    EXPECT_LT(Since(cutAt), Millis(3000));
    host.join();
    EXPECT_FALSE(handOver.HostLeads());
    ASSERT_EQ(device.Send("later", 5), 5);
    EXPECT_TRUE(inbox.WaitFor(KeyOf(LOOPBACK, listener.Port()), 5, Millis(3000)));
    EXPECT_EQ(inbox.BytesFor(KeyOf(LOOPBACK, listener.Port())), "later");
    EXPECT_TRUE(client.Stop());
}

}  // namespace
}  // namespace canwire::internal::nettest
