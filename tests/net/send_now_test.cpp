// SendNow, the write that never waits: what TcpClient's connection takes at once
// (nothing while another write holds it, -1 without a connection, the rest of a
// torn packet owed by the caller and skipped when the connection was replaced),
// TcpServer's queueing write, and the default of a service that cannot.
// Threading: test thread; a writer or reader thread where a test needs one, joined
// before it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "tests/net/net_test_support.h"

namespace canwire::internal::nettest {
namespace {

// Bytes that show their place in the stream: any gap, repeat or swap changes them.
std::string Pattern(std::size_t from, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((from + i) % 251);
    return bytes;
}

// Writes with SendNow in large pieces while the device does not read, until a write
// takes less than offered (at most `limit` bytes in all). Returns what went out; the
// last result in *last and the piece it was offered in *piece.
std::size_t FillWithoutReading(TcpClient& client, std::size_t limit, int* last, std::string* piece) {
    constexpr std::size_t PIECE = 1u << 20;
    std::size_t written = 0;
    while (written < limit) {
        *piece = Pattern(written, PIECE);
        *last = client.SendNow(piece->data(), static_cast<int>(PIECE));
        if (*last > 0) written += static_cast<std::size_t>(*last);
        if (*last != static_cast<int>(PIECE)) break;
    }
    return written;
}

TEST(SendNowTest, ClientWritesWhatTheSocketTakesAndTheCallerFinishesATornPacket) {
    {
        TcpClient idle(LOOPBACK, 9);
        EXPECT_EQ(idle.SendNow("x", 1), -1);  // never started: no connection
    }
    ClientWithDevice c;
    ASSERT_TRUE(c.Connect());
    ASSERT_EQ(c.client->SendNow("hello", 5), 5);
    ASSERT_EQ(ReadBytes(c.device, 5, Millis(2000)), "hello");

    // The device stops reading: a write that would wait takes what fits and returns.
    int last = 0;
    std::string piece;
    const std::size_t written = FillWithoutReading(*c.client, BEYOND_BUFFERS, &last, &piece);
    ASSERT_GE(last, 0);
    ASSERT_LT(written, BEYOND_BUFFERS);  // it stopped where the socket was full
    std::string rest;
    if (last > 0) {
        // Torn: nothing else may be written before the rest, not even by SendNow.
        rest = piece.substr(static_cast<std::size_t>(last));
        EXPECT_EQ(c.client->SendNow("y", 1), 0);
    }
    // The device reads on; the caller's next write begins with the rest.
    std::string got;
    std::thread reader([&] { got = ReadBytes(c.device, written + rest.size() + 3, Millis(20000)); });
    EXPECT_TRUE(c.client->Send((rest + "end").data(), static_cast<int>(rest.size() + 3)));
    reader.join();
    EXPECT_TRUE(got == Pattern(0, written + rest.size()) + "end") << "the stream was torn or reordered";

    c.client->Stop();
    EXPECT_EQ(c.client->SendNow("x", 1), -1);
}

TEST(SendNowTest, ClientTakesNothingWhileAnotherWriteIsUnderWay) {
    ClientWithDevice c;
    ASSERT_TRUE(c.Connect());
    // A blocking write that outgrows the socket's buffers holds the connection
    // while it waits for room.
    const std::string big = Pattern(0, BEYOND_BUFFERS);
    std::atomic<bool> sendDone{false};
    bool sent = false;
    std::thread writer([&] {
        sent = c.client->Send(big.data(), static_cast<int>(big.size()));
        sendDone.store(true);
    });
    std::string got = ReadBytes(c.device, 1, Millis(5000));  // it has begun
    ASSERT_FALSE(got.empty());
    // Had SendNow waited for the lock, it would return only after the write gave
    // up (then -1: the connection is gone).
    EXPECT_EQ(c.client->SendNow("x", 1), 0);
    EXPECT_FALSE(sendDone.load());
    got += ReadBytes(c.device, big.size() - got.size(), Millis(20000));
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == big) << "a byte of the SendNow that took nothing went out";
}

TEST(SendNowTest, ClientSkipsTheRestOfAPacketTornOnAConnectionThatEnded) {
    ClientWithDevice c;
    ASSERT_TRUE(c.Connect());
    int last = 0;
    std::string piece;
    FillWithoutReading(*c.client, BEYOND_BUFFERS, &last, &piece);
    ASSERT_GE(last, 0);
    const std::string rest = last > 0 ? piece.substr(static_cast<std::size_t>(last)) : std::string();
    // The device resets the connection; the client gives it up and connects again.
    ASSERT_EQ(c.device.SetAbortiveClose(), 0);
    c.device.Close();
    EXPECT_TRUE(Eventually([&] { return c.client->SendNow("", 0) == -1; }, Millis(5000)));
    TcpSocket second;
    ASSERT_TRUE(c.listener.AcceptWithin(second, Millis(5000)));
    ASSERT_TRUE(Eventually([&] { return c.client->SendNow("", 0) == 0; }, Millis(5000)));  // a writer again
    // The new connection never sees the rest: its packet ended with the old one.
    const std::string next = rest + "next";
    EXPECT_EQ(c.client->SendTaken(next.data(), static_cast<int>(next.size())), static_cast<int>(next.size()));
    EXPECT_EQ(ReadBytes(second, 4, Millis(2000)), "next");
}

TEST(SendNowTest, ServerQueuesWhatAPeerCannotTakeAsItsSendDoes) {
    TcpServer server(0, 8);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.SendNow("x", 1), 0);  // no device: nothing taken
    TcpSocket device = ConnectTo(server.BoundPort());
    ASSERT_TRUE(device.IsValid());
    ASSERT_TRUE(Eventually([&] { return server.ClientCount() == 1; }, Millis(2000)));
    EXPECT_EQ(server.SendNow("abc", 3), 3);
    EXPECT_EQ(ReadBytes(device, 3, Millis(2000)), "abc");
    server.Stop();
}

// A service that knows only the blocking Send.
class SendOnly : public IService {
public:
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool Send(const char*, int) override {
        ++sends;
        return true;
    }
    int sends = 0;
};

TEST(SendNowTest, AServiceThatCannotWriteWithoutWaitingTakesNothing) {
    SendOnly service;
    EXPECT_EQ(service.SendNow("abc", 3), 0);
    EXPECT_EQ(service.sends, 0);  // the caller queues it for a writer of its own
}

}  // namespace
}  // namespace canwire::internal::nettest
