// The receive hand-over against a loopback device: a host that waits reads the
// connection itself, with nothing lost, doubled or reordered whoever reads,
// across the connection's end and the client's reconnection; one host leads at a
// time; a stop ends a host's wait at once and refuses new leads.
// Threading: test thread, a host thread and a device thread; the receiver guards
// its record with a mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "net/receive_hand_over.h"
#include "net/tcp_client.h"
#include "tests/net/net_test_support.h"

namespace canwire::internal::nettest {
namespace {

// Every byte of every connection in the order reported, and how many reads came
// on the host thread.
class Recorder : public IConnectionReceiver {
public:
    ConnectionSlot Opened(const char*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++opened;
        return 0;
    }
    void Received(ConnectionSlot, const char*, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.append(data, static_cast<std::size_t>(length));
        size.store(bytes.size());
        if (std::this_thread::get_id() == host.load()) ++hostReads;
    }
    void Closed(ConnectionSlot, const char*) override {}
    std::string Bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    int Opened() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }
    int HostReads() {
        std::lock_guard<std::mutex> lock(mutex);
        return hostReads;
    }
    std::atomic<std::size_t> size{0};
    std::atomic<std::thread::id> host{};

private:
    std::mutex mutex;
    std::string bytes;
    int opened = 0;
    int hostReads = 0;
};

std::string Pattern(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(i % 253);
    return text;
}

// Sends `text` in small pieces with short pauses, so that the host finds each
// piece while it waits (and the receive thread finds some between two waits).
void Trickle(TcpSocket& device, const std::string& text, std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> piece(1, 48);
    std::uniform_int_distribution<int> pauseUs(0, 1500);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = std::min(piece(random), text.size() - at);
        ASSERT_EQ(device.Send(text.data() + at, static_cast<std::int32_t>(n)), static_cast<int>(n));
        at += n;
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
    }
}

// A client whose reading a host may take over, and the device's end of its
// connection. Members end in reverse order: the client stops first.
struct SharedClient {
    Listener listener;
    Recorder recorder;
    ReceiveHandOver handOver;
    std::unique_ptr<TcpClient> client;
    TcpSocket device;
    // True when the client started and its connection was accepted within 3 s.
    bool Start() {
        if (!handOver.IsValid() || !listener.Open()) return false;
        client = std::make_unique<TcpClient>(LOOPBACK, listener.Port());
        client->SetReceiver(&recorder);
        client->SetHandOver(&handOver);
        return client->Start() && listener.AcceptWithin(device, Millis(3000));
    }
};

TEST(ReceiveHandOver, AWaitingHostReadsAndNothingIsLostOrReorderedAcrossAReconnection) {
    SharedClient rig;
    ASSERT_TRUE(rig.Start());
    Listener& listener = rig.listener;
    Recorder& recorder = rig.recorder;
    ReceiveHandOver& handOver = rig.handOver;
    TcpSocket& first = rig.device;

    const std::string text = Pattern(12000);
    const std::size_t half = text.size() / 2;
    std::atomic<bool> stop{false};
    std::thread host([&] {
        recorder.host.store(std::this_thread::get_id());
        // A host that waits for the next bytes, again and again, as a host waits
        // for its next frame.
        while (!stop.load() && recorder.size.load() < text.size()) {
            const std::size_t seen = recorder.size.load();
            handOver.ReadWhileWaiting(Clock::now() + Millis(200), [&] { return recorder.size.load() > seen; });
            if (recorder.size.load() == seen) std::this_thread::sleep_for(Millis(1));  // not offered now
        }
    });
    std::mt19937 random(7);
    Trickle(first, text.substr(0, half), random);
    ASSERT_TRUE(Eventually([&] { return recorder.size.load() == half; }, Millis(10000)));
    first.Close();  // the end: a leading host hands it back, the receive thread reconnects
    TcpSocket second;
    ASSERT_TRUE(listener.AcceptWithin(second, Millis(5000)));
    Trickle(second, text.substr(half), random);
    EXPECT_TRUE(Eventually([&] { return recorder.size.load() == text.size(); }, Millis(10000)));
    stop.store(true);
    host.join();
    EXPECT_TRUE(recorder.Bytes() == text) << "lost, doubled or reordered bytes (" << recorder.Bytes().size() << " of "
                                           << text.size() << ")";
    EXPECT_EQ(recorder.Opened(), 2);
    EXPECT_GT(recorder.HostReads(), 0) << "the waiting host never read itself";
    EXPECT_TRUE(rig.client->Stop());
}

TEST(ReceiveHandOver, OneHostLeadsAndAStopEndsItsWaitAtOnce) {
    SharedClient rig;
    ASSERT_TRUE(rig.Start());

    std::atomic<bool> led{false};
    std::atomic<bool> returned{false};
    std::thread host([&] {
        rig.recorder.host.store(std::this_thread::get_id());
        const auto deadline = Clock::now() + Millis(30000);
        // The reading may not be offered yet the moment the client started.
        while (!led.load() && Clock::now() < deadline) {
            led = rig.handOver.ReadWhileWaiting(deadline, [] { return false; });
        }
        returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return rig.handOver.HostLeads(); }, Millis(5000)));
    // Bytes that come now are read by the leading host.
    ASSERT_EQ(rig.device.Send("abc", 3), 3);
    EXPECT_TRUE(Eventually([&] { return rig.recorder.size.load() == 3; }, Millis(3000)));
    EXPECT_EQ(rig.recorder.HostReads(), 1);
    // A second waiting host does not lead beside it.
    EXPECT_FALSE(rig.handOver.ReadWhileWaiting(Clock::now() + Millis(100), [] { return false; }));

    const auto stopAt = Clock::now();
    EXPECT_TRUE(rig.client->Stop());
    EXPECT_TRUE(Eventually([&] { return returned.load(); }, Millis(3000))) << "the host's wait outlived the stop";
    EXPECT_LT(Since(stopAt), Millis(5000));
    host.join();
    EXPECT_TRUE(led.load());
    const auto after = Clock::now();
    EXPECT_FALSE(rig.handOver.ReadWhileWaiting(Clock::now() + Millis(2000), [] { return false; }));
    EXPECT_LT(Since(after), Millis(1000)) << "a stopped service still offered its reading";
}

}  // namespace
}  // namespace canwire::internal::nettest
