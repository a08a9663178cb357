// Devices and channels of the C++ interface through the shared object, against
// the simulated device on loopback: RAII order (a channel resets, a device closes,
// a channel left after its device does nothing), errors and their reasons, sending
// and the receive view over the caller's buffer, error events, server-mode peers,
// the link status, timeouts and clock mapping, refused settings, and a Device
// destroyed while its Channels are in use on other threads.
// Threading: test thread; the simulated device and the library run their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "canwire/canwire.hpp"
#include "tests/support/bounded_wait.h"
#include "tests/support/free_port.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"

namespace {

using canwire::Channel;
using canwire::Device;
using canwire::errc;
using canwire::Frame;
using canwire::Model;
using canwire::internal::testsupport::Eventually;
using canwire::internal::testsupport::PickFreePort;
using namespace std::chrono_literals;
namespace sim = canwire::sim;

constexpr const char* kLoopback = "127.0.0.1";

// Asks the C interface instead of a Device object, so the answer does not depend on what the C++
// layer believes. The work mode itself is thrown away; only the return value counts, and the tests
// read 1 as an open device at that model and index.
bool IsOpen(Model model, std::uint32_t index) {
    std::int32_t mode = 0;
    return VCI_GetReference(static_cast<std::uint32_t>(model), index, 0, CANWIRE_REF_WORK_MODE, &mode) == 1;
}

// Every error_code form is noexcept, those that build a list or a text included.
using Ec = std::error_code;
// The operand of noexcept is never evaluated, so these checks open no device and need no objects;
// std::declval only supplies types. Each one is settled when the test is compiled, so a form that
// loses its noexcept breaks the build and not a test run.
static_assert(noexcept(Device(Model::TwoChannel, 0, std::declval<Ec&>())));
static_assert(noexcept(std::declval<Device&>().close(std::declval<Ec&>())));
// The address comes in as an existing std::string reference on purpose: noexcept judges the whole
// expression, and building a string from a literal here may throw, which would make the check fail
// whatever set_remote promises.
static_assert(noexcept(std::declval<Device&>().set_remote(std::declval<const std::string&>(), 0, std::declval<Ec&>())));
static_assert(noexcept(std::declval<Device&>().set_local_port(0, std::declval<Ec&>())));
static_assert(noexcept(std::declval<Device&>().set_mode(canwire::WorkMode::Client, std::declval<Ec&>())));
static_assert(noexcept(std::declval<Device&>().set_link_timeout(std::declval<std::chrono::milliseconds>(), std::declval<Ec&>())));
static_assert(noexcept(std::declval<Device&>().set_connect_timeout(std::declval<std::chrono::milliseconds>(), std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().mode(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().remote_address(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().remote_port(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().local_port(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().link_timeout(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().connect_timeout(std::declval<Ec&>())));
static_assert(noexcept(std::declval<Device&>().start(0, std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().board_info(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().link_status(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().drop_counts(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().clock(0, std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().reports(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Device&>().peers(std::declval<Ec&>())));
static_assert(noexcept(std::declval<Device&>().drop_peer(canwire::Peer{}, std::declval<Ec&>())));
static_assert(noexcept(std::declval<Channel&>().reset(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().send(std::declval<const Frame&>(), std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().send(&std::declval<const Frame&>(), 1, std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().send(std::declval<const std::vector<Frame>&>(), std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().receive(&std::declval<Frame&>(), 1, std::declval<std::chrono::milliseconds>(), std::declval<Ec&>())));
// The array is passed as it is, so any conversion to the parameter type is part of the expression
// and has to be noexcept as well.
static_assert(noexcept(std::declval<const Channel&>().receive(std::declval<std::array<Frame, 2>&>(), std::declval<std::chrono::milliseconds>(), std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().pending(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().clear(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().read_error(std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().host_time(std::declval<const Frame&>(), std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().host_times(canwire::FrameView{}, std::declval<Ec&>())));
static_assert(noexcept(std::declval<const Channel&>().connection(std::declval<const Frame&>(), std::declval<Ec&>())));
// The literal's conversion to the parameter type counts too: a parse that took a std::string would
// fail this check, because constructing one may throw.
static_assert(noexcept(Frame::parse("", std::declval<Ec&>())));

// A listening simulated device (echoing when asked) and a client Device set up for it.
class CxxDevice : public ::testing::Test {
protected:
    // The behaviour is set before listening, so the first connection accepted already has it. An
    // ASSERT leaves only this helper, not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void Listen(bool echo) {
        sim::Behaviour behaviour;
        behaviour.echo = echo;
        listener.SetBehaviour(behaviour);
        ASSERT_TRUE(listener.Listen());
    }
    // Starts channel 0 of `device` in server mode on a free port, trying a few ports
    // in case another process takes the one picked before the library listens on it.
    static void StartServer(Device& device, Channel& channel, std::uint16_t& port) {
        device.set_mode(canwire::WorkMode::Server);
        // A failed start returns a Channel that is not started, and assigning it keeps the loop
        // going with a newly picked port. The error code is not looked at; after five failures the
        // assertion below ends the helper. On success, port holds the number the library listens
        // on.
        for (int attempt = 0; attempt < 5 && !channel.started(); ++attempt) {
            port = PickFreePort();
            device.set_local_port(port);
            std::error_code ec;
            channel = device.start(0, ec);
        }
        ASSERT_TRUE(channel.started()) << "no free port could be listened on";
    }
    // Takes the port from the listener, so tests call Listen before this. Nothing connects yet:
    // the remote end is only a setting until a channel is started.
    Device ClientDevice(Model model, std::uint32_t index) {
        Device device{model, index};
        device.set_remote(kLoopback, listener.Port());
        return device;
    }
    // A client Device with channel `n` started and the listener's first connection
    // accepted for it (the Channel goes before its Device).
    struct Started {
        // Members are destroyed in reverse order of declaration: first this reference to the
        // simulated connection, then the Channel, then the Device. Reordering the fields would
        // change which of the two library objects goes first.
        Device device;
        Channel channel;
        std::shared_ptr<sim::DeviceConnection> link;
    };
    // Fills an out parameter because the ASSERT macros only work in functions returning void.
    // Index 0 is the first connection this listener accepted, so the helper is meant for the first
    // start of a test.
    void StartClient(Model model, std::uint32_t index, std::uint32_t n, Started& started) {
        started.device = ClientDevice(model, index);
        started.channel = started.device.start(n);
        started.link = listener.WaitForConnection(0, 5s);
        ASSERT_TRUE(started.link) << "no connection";
    }
    sim::DeviceListener listener;
};

TEST_F(CxxDevice, ChannelResetsAndDeviceClosesOnDestruction) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    {
        // Open devices are told apart by model and index, and a second open of the same pair is
        // refused. Each test therefore uses an index no other test here uses, so that one test's
        // device cannot get in the way of another's.
        Device device = ClientDevice(Model::TwoChannel, 1);
        EXPECT_TRUE(IsOpen(Model::TwoChannel, 1));
        EXPECT_EQ(device.channel_count(), 2u);
        {
            // Both channels share one connection to the device, so only connection 0 is waited
            // for. It has to stay up until the last of the two is reset, which the following steps
            // check one channel at a time.
            Channel zero = device.start(0);
            Channel one = device.start(1);
            const auto link = listener.WaitForConnection(0, 5s);
            ASSERT_TRUE(link);
            { Channel moved = std::move(zero); }  // the moved-to Channel resets channel 0
            EXPECT_FALSE(zero.started());
            // A negative check: it passes only when the full 300 ms go by without a close, so it
            // always costs that time. Channel 0 has been reset by the moved-to object at this
            // point.
            EXPECT_FALSE(link->Received().WaitForClosed(300ms)) << "channel 1 still holds the connection";
            one.reset();
            EXPECT_TRUE(link->Received().WaitForClosed(5s)) << "the last reset disconnects";
        }
        Channel again = device.start(0);  // a reset channel number can be started anew
        EXPECT_TRUE(again.started());
        // The last reset ended connection 0, so starting again makes a new one, which the listener
        // counts as index 1.
        ASSERT_TRUE(listener.WaitForConnection(1, 5s));
    }
    // Leaving the block destroyed the Channel first and the Device after it. The C interface is
    // asked because there is no Device object left to ask.
    EXPECT_FALSE(IsOpen(Model::TwoChannel, 1)) << "the Device closed on destruction";
    EXPECT_TRUE(listener.Connection(1)->Received().WaitForClosed(5s));
}

TEST_F(CxxDevice, ChannelLeftAfterItsDeviceDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(Listen(true));
    // Declared outside the block so that it outlives the Device that started it.
    Channel stale;
    {
        Device device = ClientDevice(Model::FourChannel, 2);
        stale = device.start(3);
        ASSERT_TRUE(listener.WaitForConnection(0, 5s));
    }
    // Nobody called reset on this Channel; it reports itself as not started because its Device is
    // gone.
    EXPECT_FALSE(stale.started());
    std::error_code ec;
    EXPECT_FALSE(stale.send(Frame{0x1, {}}, ec));
    EXPECT_EQ(ec, errc::not_open);
    // The same condition through the throwing form: where the other calls fill an error code with
    // not_open, this one raises canwire::Error.
    EXPECT_THROW(stale.clear(), canwire::Error);
    std::array<Frame, 4> buffer;
    EXPECT_TRUE(stale.receive(buffer, 0ms, ec).empty());
    EXPECT_EQ(ec, errc::not_open);

    // A new device at the same model and index is not touched by the stale Channel.
    Device device = ClientDevice(Model::FourChannel, 2);
    Channel fresh = device.start(3);
    const auto link = listener.WaitForConnection(1, 5s);
    ASSERT_TRUE(link);
    // Assigning over a Channel gives up what it held. The stale one was channel 3 of the same
    // model and index as the fresh one, so a reset that went by these numbers alone would stop the
    // new channel. The echoed frame and the connection still open below show that it does not.
    stale = Channel{};  // destroys nothing of the new device
    fresh.send(Frame{0x77, {0x01}});
    Frame rx[1];
    const auto frames = fresh.receive(rx, 5s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{0x77, {0x01}}));
    EXPECT_FALSE(link->Received().WaitForClosed(100ms));
}

TEST_F(CxxDevice, MovesKeepOneOwner) {
    Device first{Model::FourChannel, 3};
    // Moving hands over the open device without closing it: the source reports closed, while the
    // library still has the device open under the same index.
    Device second = std::move(first);
    EXPECT_FALSE(first.is_open());
    EXPECT_TRUE(second.is_open());
    EXPECT_EQ(second.index(), 3u);
    EXPECT_TRUE(IsOpen(Model::FourChannel, 3));

    Device other{Model::TwoChannel, 3};
    // Two-channel 3 and four-channel 3 are different devices although the index is the same. The
    // assignment has to close the first before taking over the second, otherwise it would stay
    // open with no owner.
    other = std::move(second);  // the two-channel device it held is closed
    EXPECT_FALSE(IsOpen(Model::TwoChannel, 3));
    EXPECT_TRUE(IsOpen(Model::FourChannel, 3));
    other.close();
    EXPECT_FALSE(IsOpen(Model::FourChannel, 3));
    EXPECT_FALSE(other);
}

TEST_F(CxxDevice, CallFailuresNameTheirCode) {
    Device device{Model::TwoChannel, 4};
    std::error_code ec;
    // The error_code constructor reports the refusal and leaves an empty Device. That object must
    // not count as an owner, since the index it asked for belongs to the first Device.
    Device twice{Model::TwoChannel, 4, ec};
    EXPECT_EQ(ec, errc::already_open);
    EXPECT_FALSE(twice.is_open());
    EXPECT_TRUE(IsOpen(Model::TwoChannel, 4)) << "the refused second open leaves the first alone";
    try {
        Device third{Model::TwoChannel, 4};
        ADD_FAILURE() << "opened twice";
    } catch (const canwire::Error& e) {
        EXPECT_EQ(e.code(), errc::already_open);
        // The message names the device as type number and index, so the two-channel model at index
        // 4 reads 36/4.
        EXPECT_NE(std::string(e.what()).find("device 36/4"), std::string::npos) << e.what();
    }

    struct Case {
        const char* name;
        std::uint32_t channel;
        errc code;
    };
    // The two-channel model has channels 0 and 1, so 2 is the first number past its range; 32 lies
    // far outside it.
    const Case cases[] = {{"channel 2 of a two-channel model", 2, errc::invalid_channel},
                          {"channel 32", 32, errc::invalid_channel}};
    for (const Case& c : cases) {
        Channel channel = device.start(c.channel, ec);
        EXPECT_EQ(ec, c.code) << c.name;
        EXPECT_FALSE(channel.started()) << c.name;
    }
    // A default-constructed Device holds nothing. Its error_code forms answer not_open and its
    // throwing forms raise canwire::Error, the same as for a device that was closed.
    Device closed;
    const Channel none = closed.start(0, ec);
    EXPECT_FALSE(none.started());
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_THROW(closed.board_info(), canwire::Error);
    EXPECT_THROW(closed.set_mode(canwire::WorkMode::Server), canwire::Error);
}

TEST_F(CxxDevice, ChannelNumberIsHeldOnce) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Device device = ClientDevice(Model::FourChannel, 5);
    Channel first = device.start(1);
    std::error_code ec;
    // The refusal must leave the first holder alone: the second object comes back not started, and
    // the first is still started afterwards.
    Channel second = device.start(1, ec);
    EXPECT_EQ(ec, errc::channel_in_use);
    EXPECT_FALSE(second.started());
    EXPECT_TRUE(first.started());
}

// A start towards a port nobody listens on fails, saying why from the link status.
TEST_F(CxxDevice, RefusedStartSaysWhy) {
    const std::uint16_t port = PickFreePort();
    // A port of 0 would mean that no free one was found, and the rest of the test would then say
    // nothing about a refused connection.
    ASSERT_NE(port, 0);
    Device device{Model::FourChannel, 6};
    device.set_remote(kLoopback, port);
    try {
        Channel channel = device.start(0);
        ADD_FAILURE() << "started against a closed port";
    } catch (const canwire::Error& e) {
        EXPECT_EQ(e.code(), errc::refused) << e.what();
        // Compares with the portable condition and not with the library's own code, so callers can
        // test for connection_refused without knowing canwire::errc. Both comparisons hold for the
        // same error.
        EXPECT_TRUE(e.code() == std::errc::connection_refused) << e.what();
        const std::string reason = e.reason();
        EXPECT_NE(reason.find("refused"), std::string::npos) << reason;
        // The reason names the remote end as address, colon and port, so a user can see which
        // setting to look at. The full message must contain this reason as a part of it.
        EXPECT_NE(reason.find(std::string(kLoopback) + ":" + std::to_string(port)), std::string::npos) << reason;
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
}

TEST_F(CxxDevice, SendsAndReceivesIntoTheCallersBuffer) {
    ASSERT_NO_FATAL_FAILURE(Listen(true));
    Device device = ClientDevice(Model::FourChannel, 7);
    Channel channel = device.start(2);
    ASSERT_TRUE(listener.WaitForConnection(0, 5s));

    // Three kinds of frame: a standard one, an extended one whose id 0x1ABCDEF is too large for 11
    // bits, and a remote request with the highest standard id, 0x7FF, that asks for 4 bytes and
    // carries none.
    const std::vector<Frame> sent = {Frame{0x100, {0x01}}, Frame{0x1ABCDEF, {0x02, 0x03}, canwire::Format::Extended},
                                     Frame::remote_request(0x7FF, 4)};
    EXPECT_EQ(channel.send(sent), 3u);
    std::array<Frame, 8> buffer;
    std::vector<Frame> received;
    // The echoes may arrive in several portions, so a single receive may return fewer than three.
    // The frames are copied out of each view before the next call, because that call writes into
    // the same buffer.
    ASSERT_TRUE(Eventually([&] {
        const canwire::FrameView view = channel.receive(buffer, 100ms);
        EXPECT_TRUE(view.empty() || view.data() == buffer.data()) << "a view over the caller's buffer";
        received.insert(received.end(), view.begin(), view.end());
        return received.size() >= sent.size();
    }, 10s));
    EXPECT_EQ(received, sent);
    for (const Frame& frame : received) EXPECT_EQ(frame.raw().sendMode, 0) << "received frames can be sent on";

    // A frame received can be sent on as it is.
    EXPECT_EQ(channel.send(received.data(), 1), 1u);
    const auto echoed = channel.receive(buffer.data(), 1, 5s);
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed.front(), sent[0]);

    // No wait: an empty view at once.
    EXPECT_TRUE(channel.receive(buffer, 0ms).empty());
    std::error_code ec;
    // Room for zero frames is not an error: the view is empty and the error code stays clear, so a
    // caller can tell it from a failure.
    EXPECT_TRUE(channel.receive(buffer.data(), 0, 50ms, ec).empty());
    EXPECT_FALSE(ec);
}

// One Channel used from several threads at once, as the thread rules allow: two
// senders and a receiver; every frame comes back once.
TEST_F(CxxDevice, OneChannelFromSeveralThreads) {
    ASSERT_NO_FATAL_FAILURE(Listen(true));
    Device device = ClientDevice(Model::FourChannel, 16);
    // The Channel is const because send and receive are const members; the three threads share
    // this one object without a lock of their own.
    const Channel channel = device.start(0);
    ASSERT_TRUE(listener.WaitForConnection(0, 5s));
    constexpr std::uint32_t kPerSender = 300;
    std::vector<Frame> received;
    std::thread receiver([&] {
        std::array<Frame, 64> buffer;
        // The deadline turns a lost frame into a failed size check below instead of a thread that
        // never ends. Only this thread touches the received vector until it has been joined.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received.size() < 2 * kPerSender && std::chrono::steady_clock::now() < deadline) {
            const auto frames = channel.receive(buffer, 20ms);
            received.insert(received.end(), frames.begin(), frames.end());
        }
    });
    // Each sender counts in its own element, so the counters need no lock; they are read only
    // after the joins.
    std::vector<std::size_t> sent(2, 0);
    std::vector<std::thread> senders;
    for (std::uint32_t s = 0; s < 2; ++s) {
        senders.emplace_back([&, s] {
            for (std::uint32_t i = 0; i < kPerSender; ++i) {
                // The id tells the sender and the two data bytes carry the full counter, low byte
                // first. For sender 0 and i = 299 the id is 0x100 + 43 = 0x12B and the data is
                // 0x2B, 0x01; sender 1 uses 0x22B for the same i.
                const Frame frame{0x100 * (s + 1) + i % 0x100, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}};
                std::error_code ec;
                if (channel.send(frame, ec)) ++sent[s];
            }
        });
    }
    for (std::thread& t : senders) t.join();
    receiver.join();
    EXPECT_EQ(sent[0] + sent[1], 2 * kPerSender);
    ASSERT_EQ(received.size(), 2 * kPerSender);
    // Each sender's frames come back in its order.
    for (std::uint32_t s = 0; s < 2; ++s) {
        std::uint32_t next = 0;
        for (const Frame& frame : received) {
            // Integer division recovers the sender: 0x12B / 0x100 is 1, which is sender 0. How the
            // frames of the two senders interleave is left open; only the order within one sender
            // is checked.
            if (frame.id() / 0x100 != s + 1) continue;
            // The shift binds tighter than the or, so data 0x2B, 0x01 gives 0x2B | 0x100 = 299. A
            // lost, repeated or swapped frame makes this differ from the running count.
            EXPECT_EQ(frame.data()[0] | frame.data()[1] << 8, static_cast<int>(next)) << "sender " << s;
            ++next;
        }
        EXPECT_EQ(next, kPerSender);
    }
}

TEST_F(CxxDevice, PendingClearAndErrorEvents) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Started started;
    ASSERT_NO_FATAL_FAILURE(StartClient(Model::TwoChannel, 8, 1, started));
    const Channel& channel = started.channel;
    const auto& link = started.link;

    // The simulated device numbers its channels as the library does, so frames sent on channel 1
    // land in the queue of the Channel started with 1.
    ASSERT_TRUE(link->SendFrames(1, {sim::MakeFrame(0x1, {1}), sim::MakeFrame(0x2, {2}), sim::MakeFrame(0x3, {3})}));
    ASSERT_TRUE(Eventually([&] { return channel.pending() == 3; }, 5s)) << channel.pending();
    channel.clear();
    EXPECT_EQ(channel.pending(), 0u);

    EXPECT_FALSE(channel.read_error().has_value()) << "none queued";
    sim::ErrorEvent busOff;
    busOff.channel = 1;
    busOff.kind = 0xE1;
    busOff.detail = 0x04;  // queued as 0x04 / 0xC8
    sim::ErrorEvent withBytes;
    withBytes.channel = 1;
    withBytes.kind = 0xE3;  // 0x04 / 0xD6, bytes 3 and 4 carried
    withBytes.byte3 = 0x12;
    withBytes.byte4 = 0x34;
    ASSERT_TRUE(link->SendError(busOff));
    ASSERT_TRUE(link->SendError(withBytes));
    std::vector<canwire::ErrorEvent> events;
    // read_error takes one event per call and returns an empty optional when none is queued, so
    // the test polls and collects. The order in which the events were sent is kept.
    ASSERT_TRUE(Eventually([&] {
        if (auto event = channel.read_error()) events.push_back(*event);
        return events.size() == 2;
    }, 5s));
    // The first event set neither byte3 nor byte4, and its last two bytes read back as zero; the
    // second brings 0x12 and 0x34 along after its own code.
    EXPECT_EQ(events[0], (canwire::ErrorEvent{0x04, {0xC8, 0x00, 0x00}}));
    EXPECT_EQ(events[1], (canwire::ErrorEvent{0x04, {0xD6, 0x12, 0x34}}));
    EXPECT_FALSE(channel.read_error().has_value());
}

TEST_F(CxxDevice, SendWithoutALinkFailsWithACause) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Device device = ClientDevice(Model::FourChannel, 9);
    Channel channel = device.start(0);
    const auto link = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(link);
    // The throwing form is used on a working link: if this send failed, the exception would end
    // the test here, before the loss is staged.
    channel.send(Frame{0x10, {0x01}});
    // Listening stops before the connection is closed because the library reconnects by itself.
    // With the listener still up, a new link could form and the sends below would succeed again.
    listener.StopListening();
    link->Close();
    std::error_code ec;
    // TCP accepts writes locally for a while after the other end has closed, so the first sends
    // may still succeed. The test repeats them until one fails.
    ASSERT_TRUE(Eventually([&] { return !channel.send(Frame{0x10, {0x02}}, ec); }, 10s))
        << "sends still succeed after the device went away";
    // Error categories are compared by identity, so the address check shows that the error comes
    // from the library's own category and is not a bare system error.
    EXPECT_EQ(&ec.category(), &canwire::category());
    // The first failed write may come before the library has noted the loss in its
    // link status (a failure without a known cause); once it has, a send says why.
    ASSERT_TRUE(Eventually([&] { return device.link_status().state != canwire::LinkState::Connected; }, 10s));
    try {
        channel.send(Frame{0x10, {0x03}});
        ADD_FAILURE() << "sent without a link";
    } catch (const canwire::Error& e) {
        EXPECT_EQ(&e.code().category(), &canwire::category()) << e.what();
        EXPECT_NE(e.code(), errc::not_sent) << "the link status names a cause: " << e.what();
    }
}

TEST_F(CxxDevice, BoardInfoDropCountsAndReports) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Device device = ClientDevice(Model::TwoChannel, 10);
    Channel channel = device.start(0);
    const auto link = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->SendSerialText("SIM-0042"));
    // The serial text arrives over the link after the start, so board_info is asked again until it
    // shows up.
    ASSERT_TRUE(Eventually([&] { return device.board_info().serial == "SIM-0042"; }, 5s));
    const canwire::BoardInfo info = device.board_info();
    EXPECT_EQ(info.channel_count, 2u);
    EXPECT_EQ(info.peer, std::string(kLoopback) + ":" + std::to_string(listener.Port()));
    EXPECT_EQ(info.work_mode, canwire::WorkMode::Client);
    EXPECT_EQ(device.mode(), canwire::WorkMode::Client);
    EXPECT_EQ(device.remote_port(), listener.Port());
    EXPECT_EQ(device.drop_counts(), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));

    EXPECT_TRUE(device.reports().empty());
    // The fields within a report are given different values, so that two of them swapped or cut
    // short on the way would show up in the byte comparison below.
    DeviceReport sent[2] = {{0x01020304, 5, 6, 7, 8, 9, 10, 11, 12}, {0xA, 0xB, 0xC, 1, 2, 3, 4, 5, 0xFFFF}};
    ASSERT_TRUE(link->SendReport(sent[0]));
    ASSERT_TRUE(link->SendReport(sent[1]));
    std::vector<DeviceReport> reports;
    // Each call to reports hands over what is queued and empties the queue, so two reports may
    // come out of one call or of two. They are collected across calls; the exact count asserted
    // afterwards catches a report delivered twice.
    ASSERT_TRUE(Eventually([&] {
        for (const DeviceReport& report : device.reports()) reports.push_back(report);
        return reports.size() >= 2;
    }, 5s));
    ASSERT_EQ(reports.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(std::memcmp(&reports[i], &sent[i], sizeof(DeviceReport)), 0) << "report " << i;
    EXPECT_TRUE(device.reports().empty()) << "moved out";
}

TEST_F(CxxDevice, ServerModePeers) {
    Device device{Model::FourChannel, 11};
    std::uint16_t port = 0;
    // Declared after the Device so that it is destroyed before it, even though the helper is what
    // starts it.
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(StartServer(device, channel, port));
    // Roles are reversed in server mode: the library listens and the simulated devices dial in,
    // here two of them on the same port.
    auto a = sim::DeviceConnection::Connect(kLoopback, port);
    auto b = sim::DeviceConnection::Connect(kLoopback, port);
    ASSERT_TRUE(a && b);
    std::vector<canwire::Peer> peers;
    // The assignment inside the predicate keeps the last list fetched, which the checks below and
    // the failure message use.
    ASSERT_TRUE(Eventually([&] { return (peers = device.peers()).size() == 2; }, 5s)) << peers.size();
    std::vector<std::uint16_t> ports;
    for (const canwire::Peer& peer : peers) {
        EXPECT_EQ(peer.address, kLoopback);
        ports.push_back(peer.port);
    }
    // The order in which the two peers are listed is not fixed, so both port lists are sorted
    // before comparing. A peer's port as the library sees it is the local port of the simulated
    // device's end.
    std::sort(ports.begin(), ports.end());
    std::vector<std::uint16_t> expected = {a->LocalPort(), b->LocalPort()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ports, expected);

    const canwire::Peer dropped = peers[0];
    device.drop_peer(dropped);
    ASSERT_TRUE(Eventually([&] { return device.peers().size() == 1; }, 5s));
    EXPECT_EQ(device.peers()[0].port, peers[1].port);
    std::error_code ec;
    // Dropping the same peer a second time is the error case: it is no longer in the list, so the
    // call reports no_such_peer and does not pass silently.
    device.drop_peer(dropped, ec);
    EXPECT_EQ(ec, errc::no_such_peer);
}

TEST_F(CxxDevice, LinkStatusWhileConnected) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Device device = ClientDevice(Model::FourChannel, 12);
    // Setting the remote end alone does not start a link; the state leaves Stopped only after a
    // channel has been started.
    EXPECT_EQ(device.link_status().state, canwire::LinkState::Stopped);
    const auto before = std::chrono::system_clock::now();
    Channel channel = device.start(0);
    ASSERT_TRUE(listener.WaitForConnection(0, 5s));
    canwire::LinkStatus status;
    ASSERT_TRUE(Eventually([&] { return (status = device.link_status()).state == canwire::LinkState::Connected; }, 5s));
    EXPECT_GE(status.connections_made, 1u);
    EXPECT_EQ(status.devices_connected, 1u);
    EXPECT_FALSE(status.last_error) << status.reason;
    // The five seconds allowed on either side are wide on purpose. The check is that the stamp is
    // a wall-clock time from about now, not a precise measurement.
    EXPECT_GE(status.last_change, before - 5s);
    EXPECT_LE(status.last_change, std::chrono::system_clock::now() + 5s);
}

// A value the library refuses is errc::rejected (the setting exists); the value
// held before stays.
TEST_F(CxxDevice, RefusedSettingsAreRejected) {
    Device device{Model::FourChannel, 19};
    // Known valid values are set first, so that the checks after the loop can show that none of
    // the refused ones replaced them.
    device.set_link_timeout(2000ms);
    device.set_connect_timeout(1000ms);
    using Set = void (Device::*)(std::chrono::milliseconds, std::error_code&) noexcept;
    struct Case {
        const char* name;
        Set set;
        std::chrono::milliseconds value;
    };
    // The upper limit of ten minutes is 600,000 ms, so 600,001 is the first value past it. The
    // shift gives 8,589,934,592 ms, which does not fit into 32 bits. The type Set picks the
    // error_code overload of each setter.
    const Case cases[] = {
        {"link timeout 0", &Device::set_link_timeout, 0ms},
        {"link timeout above ten minutes", &Device::set_link_timeout, 600'001ms},
        {"negative link timeout", &Device::set_link_timeout, -5ms},
        {"link timeout past 32 bits", &Device::set_link_timeout, std::chrono::milliseconds(1LL << 33)},
        {"connect timeout 0", &Device::set_connect_timeout, 0ms},
        {"connect timeout above ten minutes", &Device::set_connect_timeout, 600'001ms},
        {"negative connect timeout", &Device::set_connect_timeout, -5ms},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        (device.*c.set)(c.value, ec);
        EXPECT_EQ(ec, errc::rejected) << c.name << ": " << ec.message();
        EXPECT_TRUE(ec == std::errc::invalid_argument) << c.name;
    }
    EXPECT_EQ(device.link_timeout(), 2000ms);
    EXPECT_EQ(device.connect_timeout(), 1000ms);
    try {
        device.set_link_timeout(0ms);
        ADD_FAILURE() << "a link timeout of 0 was taken";
    } catch (const canwire::Error& e) {
        EXPECT_EQ(e.code(), errc::rejected);
        // The whole text is compared, so rewording the library's message means changing this line
        // as well. The device is shown as type number and index, 47/19 for this four-channel one.
        EXPECT_STREQ(e.what(), "cannot set the link timeout of device 47/19: the setting was not taken");
    }
    std::error_code ec;
    device.set_remote(std::string(64, '1'), 4001, ec);
    EXPECT_EQ(ec, errc::rejected) << "no IPv4 address is 64 characters long";
    // The length is given explicitly: nine characters of address and the NUL make 10. Read as a C
    // string it would end at the NUL and look like a valid address, so the refusal has to come
    // from looking at the full length.
    device.set_remote(std::string("127.0.0.1\0", 10), 4001, ec);
    EXPECT_EQ(ec, errc::rejected) << "a NUL inside";

    Device closed;
    // Both errors apply here, a closed device and a value of 0; this fixes which of them is
    // reported.
    closed.set_link_timeout(0ms, ec);
    EXPECT_EQ(ec, errc::not_open) << "no device comes before a refused value";
}

TEST_F(CxxDevice, SettingsReadBack) {
    Device device{Model::TwoChannel, 20};
    // No channel is started in this test, so nothing connects to this address; it is only stored
    // and read back.
    device.set_remote("192.0.2.7", 4002);
    EXPECT_EQ(device.remote_address(), "192.0.2.7");
    EXPECT_EQ(device.remote_port(), 4002);
    device.set_local_port(4100);
    EXPECT_EQ(device.local_port(), 4100);
    device.set_mode(canwire::WorkMode::Server);
    EXPECT_EQ(device.mode(), canwire::WorkMode::Server);
    EXPECT_EQ(device.board_info().work_mode, canwire::WorkMode::Server);
    // Starts out holding an error, so the check two lines down proves that a successful call
    // clears the code and does not merely leave it untouched.
    std::error_code ec = errc::not_open;
    EXPECT_EQ(device.remote_address(ec), "192.0.2.7");
    EXPECT_FALSE(ec);
    Device closed;
    EXPECT_EQ(closed.remote_address(ec), "");
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_THROW((void)closed.remote_address(), canwire::Error);
}

// pending, reset and close have error_code forms that say when there was nothing
// to act on; read_error and clear say not_open for a device closed under them.
TEST_F(CxxDevice, ErrorCodeFormsOfTheLifeCycle) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Started started;
    ASSERT_NO_FATAL_FAILURE(StartClient(Model::FourChannel, 21, 1, started));
    Device& device = started.device;
    Channel& channel = started.channel;
    const auto& link = started.link;
    std::error_code ec = errc::not_open;
    EXPECT_EQ(channel.pending(ec), 0u);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(channel.read_error(ec).has_value());
    EXPECT_FALSE(ec);
    channel.reset(ec);
    // This was the only channel started, so resetting it also ends the connection, which the
    // simulated device sees as a close.
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(channel.started());
    EXPECT_TRUE(link->Received().WaitForClosed(5s));
    channel.reset(ec);
    EXPECT_EQ(ec, errc::not_open) << "nothing left to reset";
    // An empty queue and a Channel without a device both give 0; only the error code tells them
    // apart, as the earlier pending call with a clear code shows.
    EXPECT_EQ(channel.pending(ec), 0u);
    EXPECT_EQ(ec, errc::not_open);

    // A device closed by a C call beside this layer: the calls say so.
    Channel again = device.start(2);
    ASSERT_TRUE(listener.WaitForConnection(1, 5s));
    // Closes the device in the library while the Device object still holds it. The C++ layer is
    // not told, so the calls that follow have to learn it from the library's answer.
    ASSERT_EQ(VCI_CloseDevice(CANWIRE_DEVICE_TYPE_4CH, 21), 1u);
    EXPECT_FALSE(again.read_error(ec).has_value());
    EXPECT_EQ(ec, errc::not_open) << ec.message();
    again.clear(ec);
    EXPECT_EQ(ec, errc::not_open) << ec.message();
    EXPECT_EQ(device.board_info(ec).channel_count, 0u);
    EXPECT_EQ(ec, errc::not_open);

    // The Device still counts as held although the library closed it earlier, so this close
    // succeeds and lets go of it. Only the next one finds nothing left and says not_open.
    device.close(ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(device.is_open());
    device.close(ec);
    EXPECT_EQ(ec, errc::not_open) << "closed already";
}

// A Device destroyed on one thread while its Channels are used on others: the
// calls under way finish on an open device, every later one fails with not_open,
// and the device is closed once they have returned. (Run under ASan and TSan: a
// close under a call would free the queues it waits on.)
TEST_F(CxxDevice, DeviceDestroyedWhileItsChannelsAreInUse) {
    ASSERT_NO_FATAL_FAILURE(Listen(true));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Held by pointer so the test can choose the moment of destruction while the Channels,
        // which are locals of the round, live on.
        auto device = std::make_unique<Device>(ClientDevice(Model::FourChannel, 22));
        const Channel sender = device->start(0);
        const Channel receiver = device->start(1);
        // Both channels of a round share one connection and the previous round's was closed, so
        // round 0 waits for connection 0, round 1 for connection 1, and so on.
        ASSERT_TRUE(listener.WaitForConnection(static_cast<std::size_t>(round), 5s));
        std::atomic<int> calls{0};
        // One slot for each thread, written just before it ends and read after the joins, so no
        // lock is needed.
        std::vector<std::error_code> last(3);
        std::vector<std::thread> users;
        users.emplace_back([&] {
            std::error_code ec;
            // Only not_open ends the loop; any other failure is tried again. The counter is a data
            // byte and may wrap from 255 to 0, as it has no part in the exit condition.
            for (std::uint8_t i = 0; ec != errc::not_open; ++i) {
                if (sender.send(Frame{0x100, {i}}, ec)) ++calls;
            }
            last[0] = ec;
        });
        users.emplace_back([&] {
            std::array<Frame, 16> buffer;
            std::error_code ec;
            while (ec != errc::not_open) {
                const canwire::FrameView frames = sender.receive(buffer, 20ms, ec);
                // The conversion runs only if the receive succeeded, and it writes to the same
                // code. The device may go between the two calls, in which case not_open comes from
                // here and the loop still ends.
                if (!ec) (void)sender.host_times(frames, ec);
                ++calls;
            }
            last[1] = ec;
        });
        users.emplace_back([&] {
            std::array<Frame, 4> buffer;
            std::error_code ec;
            while (ec != errc::not_open) {
                (void)receiver.pending(ec);
                if (!ec) (void)receiver.read_error(ec);
                // Nothing is sent on this channel by the test, so this call tends to be waiting
                // when the Device is destroyed. That is the case of interest: the close has to let
                // a waiting call return first.
                if (!ec) (void)receiver.receive(buffer, 30ms, ec);
                ++calls;
            }
            last[2] = ec;
        });
        // The result is stored and asserted only after the joins. A failed ASSERT here would leave
        // the function with threads still running, and destroying a joinable std::thread ends the
        // process.
        const bool busy = Eventually([&] { return calls.load() >= 50; }, 10s);
        device.reset();  // destroys the Device while the calls run
        for (std::thread& user : users) user.join();
        ASSERT_TRUE(busy) << "the channels were not in use when the device went";
        for (const std::error_code& ec : last) EXPECT_EQ(ec, errc::not_open);
        // Checked after the joins, when no call can be under way any more; by then the close must
        // have gone through.
        EXPECT_FALSE(IsOpen(Model::FourChannel, 22)) << "closed once the last call returned";
        EXPECT_FALSE(sender.started());
        std::error_code ec;
        EXPECT_FALSE(sender.send(Frame{0x1, {}}, ec));
        EXPECT_EQ(ec, errc::not_open);
        EXPECT_TRUE(listener.Connection(static_cast<std::size_t>(round))->Received().WaitForClosed(5s));
    }
}

TEST_F(CxxDevice, TimeoutsRoundTrip) {
    Device device{Model::FourChannel, 13};
    // Set to an error beforehand, so the check after the call shows that success clears it.
    std::error_code ec = errc::not_open;
    device.set_link_timeout(2500ms, ec);
    ASSERT_FALSE(ec) << ec.message();
    device.set_connect_timeout(1500ms);
    EXPECT_EQ(device.link_timeout(), 2500ms);
    EXPECT_EQ(device.connect_timeout(), 1500ms);
}

// A frame's host time is when it arrived, however late it is read.
TEST_F(CxxDevice, HostTimesOfReceivedFrames) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Device device = ClientDevice(Model::FourChannel, 14);
    Channel channel = device.start(0);
    const auto link = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(link);
    const auto before = std::chrono::system_clock::now();
    // The last argument is the device's time stamp in units of 0.1 ms, so 5000 is half a second.
    // Both frames go out in one call and share it.
    ASSERT_TRUE(link->SendFrames(0, {sim::MakeFrame(0x1, {1}), sim::MakeFrame(0x2, {2})}, 5000));
    ASSERT_TRUE(link->SendFrames(0, {sim::MakeFrame(0x3, {3})}, 0));  // no stamp
    ASSERT_TRUE(Eventually([&] { return channel.pending() == 3; }, 5s));
    const auto arrived = std::chrono::system_clock::now();
    // The sleep is longer than the 500 ms allowed below. A time taken at reading would lie at
    // least 1 s after arrival and fail that check, while one taken at arrival passes.
    std::this_thread::sleep_for(1s);  // read late on purpose
    std::array<Frame, 3> buffer;
    const auto frames = channel.receive(buffer, 1s);
    ASSERT_EQ(frames.size(), 3u);
    const auto read = std::chrono::system_clock::now();
    const auto times = channel.host_times(frames);
    ASSERT_EQ(times.size(), 3u);
    // The clock was read after receive had returned and before the conversion, so a frame that
    // takes the time of the conversion cannot be earlier than it.
    EXPECT_GE(times[2], read) << "a frame without a stamp has the time it is read";
    EXPECT_EQ(times[0], times[1]) << "the same stamp maps to the same time";
    // The mapping is refined as packets arrive: a later reading may move a little.
    const auto single = channel.host_time(frames[0]);
    // The difference is taken in whichever direction is positive, since the refined mapping may
    // have moved the time either way.
    EXPECT_LE(single > times[0] ? single - times[0] : times[0] - single, 50ms);
    EXPECT_GE(times[0], before - 250ms);
    EXPECT_LE(times[0], arrived + 500ms) << "stamped as read, not as arrived";
}

// Frames still queued from a connection that ended keep that connection's times,
// although the device's clock starts anew on the next one.
TEST_F(CxxDevice, HostTimesOfAnEarlierConnection) {
    ASSERT_NO_FATAL_FAILURE(Listen(false));
    Device device = ClientDevice(Model::FourChannel, 15);
    Channel channel = device.start(0);
    const auto first = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(first);
    const auto beforeFirst = std::chrono::system_clock::now();
    ASSERT_TRUE(first->SendFrames(0, {sim::MakeFrame(0x1, {1})}, 900000));  // 90 s of device time
    ASSERT_TRUE(Eventually([&] { return channel.pending() == 1; }, 5s));
    const auto arrivedFirst = std::chrono::system_clock::now();
    first->Close();
    // Index 1 is the connection the library makes after the first was closed. Waiting for it
    // matters, because the second clock must exist before the queued first frame is read.
    const auto second = listener.WaitForConnection(1, 10s);  // the library reconnects by itself
    ASSERT_TRUE(second);
    const auto beforeSecond = std::chrono::system_clock::now();
    // A stamp of 100 is 10 ms of device time against 90 s in the first frame. Mapped by this new
    // clock, the first frame would come out almost 90 s in the future, far beyond the 250 ms
    // allowed below.
    ASSERT_TRUE(second->SendFrames(0, {sim::MakeFrame(0x2, {2})}, 100));  // a device clock that started anew
    // A count of 2 shows that the first frame stayed in the queue across the reconnect; both are
    // then read in one call.
    ASSERT_TRUE(Eventually([&] { return channel.pending() == 2; }, 5s));
    const auto arrivedSecond = std::chrono::system_clock::now();

    std::array<Frame, 2> buffer;
    const auto frames = channel.receive(buffer, 1s);
    ASSERT_EQ(frames.size(), 2u);
    const auto times = channel.host_times(frames);
    EXPECT_GE(times[0], beforeFirst - 250ms);
    EXPECT_LE(times[0], arrivedFirst + 250ms) << "the first frame mapped by the second connection's clock";
    EXPECT_GE(times[1], beforeSecond - 250ms);
    EXPECT_LE(times[1], arrivedSecond + 250ms);
    EXPECT_LT(times[0], times[1]);
    const auto single = channel.host_time(frames[0]);
    EXPECT_LE(single > times[0] ? single - times[0] : times[0] - single, 50ms);
    // Each frame names the connection it came by.
    EXPECT_EQ(frames[0].connection(), 1u);
    EXPECT_EQ(frames[1].connection(), 2u);
    EXPECT_EQ(channel.connection(frames[0]), 1u);
    EXPECT_EQ(channel.connection(frames[1]), 2u);
    EXPECT_EQ(device.clock().serial, 2u);
}

// In server mode every device is a connection with its own clock: frames of two
// devices read together convert each by its own device's mapping.
TEST_F(CxxDevice, HostTimesOfSeveralServerModeDevices) {
    Device device{Model::FourChannel, 17};
    std::uint16_t port = 0;
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(StartServer(device, channel, port));
    auto a = sim::DeviceConnection::Connect(kLoopback, port);
    auto b = sim::DeviceConnection::Connect(kLoopback, port);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(Eventually([&] { return device.peers().size() == 2; }, 5s));
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(a->SendFrames(0, {sim::MakeFrame(0xA, {1})}, 1'000'000));  // a device up for 100 s
    // Waiting for the count after each send fixes the order in the queue as a, b, a; two separate
    // connections would otherwise give no fixed order.
    ASSERT_TRUE(Eventually([&] { return channel.pending() == 1; }, 5s));
    ASSERT_TRUE(b->SendFrames(0, {sim::MakeFrame(0xB, {2})}, 10));         // one just started
    ASSERT_TRUE(Eventually([&] { return channel.pending() == 2; }, 5s));
    // Ten units after the first stamp, so 1 ms later on this device's clock: 100.001 s against 100
    // s. The other device stands at 1 ms, so a mapping shared by both would be off by about 100 s.
    ASSERT_TRUE(a->SendFrames(0, {sim::MakeFrame(0xA, {3})}, 1'000'010));
    ASSERT_TRUE(Eventually([&] { return channel.pending() == 3; }, 5s));
    const auto arrived = std::chrono::system_clock::now();

    std::array<Frame, 3> buffer;
    const auto frames = channel.receive(buffer, 1s);
    ASSERT_EQ(frames.size(), 3u);
    const auto times = channel.host_times(frames);
    ASSERT_EQ(times.size(), 3u);
    // The same window applies to all three frames, whichever device sent them, because all were
    // sent and had arrived between the two readings of the host clock.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(times[i], before - 250ms) << "frame " << i << " " << frames[i].to_string();
        EXPECT_LE(times[i], arrived + 250ms) << "frame " << i << " " << frames[i].to_string();
    }
    EXPECT_LE(times[0], times[2]);
}

}  // namespace
