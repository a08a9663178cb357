// The channel start and connection life cycle with a fake service: the first start
// connects, the last reset disconnects, a failed start keeps its service only while
// the settings stay as they were, frames arriving during the start are kept, a
// heartbeat blocked in a write does not hold the teardown, and teardown empties
// every queue but keeps the texts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_service.h"
#include "packets.h"

namespace canwire::internal::testing {
namespace {

using namespace std::chrono_literals;

class LifeCycle : public ::testing::Test {
protected:
    FakeService* fake = nullptr;
    ServiceSettings settings;
};

TEST_F(LifeCycle, FirstStartConnectsLaterStartsOnlyMarkTheirChannel) {
    Device dev(47, 0, FakeOptions(&fake, &settings));
    EXPECT_TRUE(dev.StartChannel(0));
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->starts, 1);
    EXPECT_TRUE(dev.StartChannel(0));
    EXPECT_TRUE(dev.StartChannel(3));
    EXPECT_EQ(fake->starts, 1);
    EXPECT_EQ(dev.StartedChannels(), 0b1001u);

    EXPECT_TRUE(dev.ResetChannel(0));
    EXPECT_NE(dev.Service(), nullptr);  // channel 3 still holds the connection
    EXPECT_TRUE(dev.ResetChannel(1));   // not started, another one is: still 1
    EXPECT_TRUE(dev.ResetChannel(3));
    EXPECT_EQ(dev.Service(), nullptr);
    EXPECT_EQ(fake, nullptr);  // deleted
    EXPECT_FALSE(dev.ResetChannel(0));  // no service left to tear down
}

TEST_F(LifeCycle, ChannelsAtOrAboveTheCountChangeNothing) {
    Device dev(36, 0, FakeOptions(&fake));
    for (std::uint32_t channel : {2u, 3u, 4u, 0x80000000u}) {
        EXPECT_FALSE(dev.StartChannel(channel));
        EXPECT_FALSE(dev.ResetChannel(channel));
    }
    EXPECT_EQ(fake, nullptr);  // nothing was ever created
    EXPECT_TRUE(dev.StartChannel(1));
    EXPECT_EQ(dev.StartedChannels(), 0b10u);
}

TEST_F(LifeCycle, FailedStartKeepsTheServiceForTheNextAttempt) {
    DeviceOptions options = FakeOptions(&fake);
    auto factory = options.serviceFactory;
    int created = 0;
    options.serviceFactory = [&](const ServiceSettings& s) {
        ++created;
        auto service = factory(s);
        fake->startResult = false;
        return service;
    };
    Device dev(47, 0, std::move(options));
    EXPECT_FALSE(dev.StartChannel(2));
    EXPECT_EQ(dev.StartedChannels(), 0u);
    ASSERT_NE(fake, nullptr);
    EXPECT_FALSE(dev.StartChannel(2));
    EXPECT_EQ(fake->starts, 2);  // same service started again
    EXPECT_EQ(created, 1);
    fake->startResult = true;
    EXPECT_TRUE(dev.StartChannel(2));
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(dev.ResetChannel(2));
    EXPECT_EQ(fake, nullptr);

    // From "start failed", a reset deletes the kept service and returns 1.
    EXPECT_FALSE(dev.StartChannel(0));
    EXPECT_TRUE(dev.ResetChannel(0));
    EXPECT_EQ(dev.Service(), nullptr);
    EXPECT_EQ(created, 2);
}

TEST_F(LifeCycle, SettingsAreReadWhenTheServiceIsCreated) {
    Device dev(47, 0, FakeOptions(&fake, &settings));
    std::int32_t server = 1;
    std::uint16_t port = 4001;
    ASSERT_TRUE(dev.SetReference(CANWIRE_REF_WORK_MODE, &server));
    ASSERT_TRUE(dev.SetReference(CANWIRE_REF_LOCAL_PORT, &port));
    ASSERT_TRUE(dev.SetReference(CANWIRE_REF_REMOTE_IP, "10.0.0.7"));
    ASSERT_TRUE(dev.StartChannel(0));
    EXPECT_EQ(settings.workMode, 1);
    EXPECT_EQ(settings.localPort, 4001);
    EXPECT_EQ(settings.remoteIp, "10.0.0.7");

    ASSERT_TRUE(dev.SetReference(CANWIRE_REF_REMOTE_IP, "10.0.0.8"));  // while connected: no effect yet
    ASSERT_TRUE(dev.StartChannel(1));
    EXPECT_EQ(settings.remoteIp, "10.0.0.7");
    ASSERT_TRUE(dev.ResetChannel(0));
    ASSERT_TRUE(dev.ResetChannel(1));
    ASSERT_TRUE(dev.StartChannel(0));
    EXPECT_EQ(settings.remoteIp, "10.0.0.8");
}

TEST_F(LifeCycle, LastResetDropsQueuedDataButKeepsTheTexts) {
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    ASSERT_TRUE(dev.StartChannel(1));
    fake->Deliver("10.0.0.7:502", Join({CanPkt(0, 1), CanPkt(1, 2), ErrPkt(0, 0xE2, 0), ReportPkt(1),
                                        Pkt(PT_SERIAL_TEXT, {'S', 'N', '1'})}));
    EXPECT_EQ(dev.GetReceiveNum(0), 1u);
    std::uint32_t reports = 0;
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORT_COUNT, &reports));
    EXPECT_EQ(reports, 1u);

    ASSERT_TRUE(dev.ResetChannel(0));
    EXPECT_EQ(dev.GetReceiveNum(0), 1u);  // still connected: kept until read
    ASSERT_TRUE(dev.ResetChannel(1));
    for (std::uint32_t channel = 0; channel < 4; ++channel) EXPECT_EQ(dev.GetReceiveNum(channel), 0u);
    ErrInfo err;
    ASSERT_TRUE(dev.ReadErrInfo(0, &err));
    EXPECT_EQ(err.errorCode, 0u);
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORT_COUNT, &reports));
    EXPECT_EQ(reports, 0u);
    BoardInfo info;
    ASSERT_TRUE(dev.ReadBoardInfo(&info));
    EXPECT_EQ(std::string(info.serial, 3), "SN1");
    EXPECT_EQ(info.hasPeer, 1);
}

TEST_F(LifeCycle, NextConnectStartsWithEmptyTextsAndFreshStreams) {
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    const Bytes frame = CanPkt(0, 0x55);
    // Leave half a packet in the peer's stream, then reconnect.
    fake->Deliver("k:1", Join({Pkt(PT_SERIAL_TEXT, {'A'}), Bytes(frame.begin(), frame.begin() + 10)}));
    ASSERT_TRUE(dev.ResetChannel(0));
    ASSERT_TRUE(dev.StartChannel(0));
    BoardInfo info;
    ASSERT_TRUE(dev.ReadBoardInfo(&info));
    EXPECT_EQ(info.hasPeer, 0);
    EXPECT_EQ(info.serial[0], 0);
    // The rest of the old packet meets an empty stream and is dropped; a whole one passes.
    fake->Deliver("k:1", Join({Bytes(frame.begin() + 10, frame.end()), frame}));
    EXPECT_EQ(dev.GetReceiveNum(0), 1u);
}

TEST_F(LifeCycle, HeartbeatEveryIntervalUntilTheLastReset) {
    Device dev(47, 0, FakeOptions(&fake, nullptr, 40ms));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(dev.StartChannel(0));
    FakeService* service = fake;
    const auto deadline = start + 10s;
    while (service->Sent().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const auto sent = service->Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);  // never early
    for (const auto& bytes : sent) EXPECT_EQ(bytes, (Bytes{0xAA, 0x03, 0xA8, 0x01, 0x00}));
    // Reset returns without waiting out the interval even when it is long.
    Device slow(47, 1, FakeOptions(&fake, nullptr, 60s));
    ASSERT_TRUE(slow.StartChannel(0));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.ResetChannel(0));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST_F(LifeCycle, FailedStartIsRetriedWithTheSettingsOfTheRetry) {
    struct Case {
        const char* name;
        std::uint32_t reference;  // changed between the two starts; 3 = nothing changed
        std::uint32_t value;
        bool newService;
    };
    const Case cases[] = {
        {"nothing changed", 3, 0, false},
        {"address", CANWIRE_REF_REMOTE_IP, 0, true},
        {"remote port", CANWIRE_REF_REMOTE_PORT, 4002, true},
        {"local port", CANWIRE_REF_LOCAL_PORT, 4003, true},
        {"work mode", CANWIRE_REF_WORK_MODE, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceOptions options = FakeOptions(&fake, &settings);
        auto factory = options.serviceFactory;
        int created = 0;
        bool failStarts = true;
        options.serviceFactory = [&](const ServiceSettings& s) {
            ++created;
            auto service = factory(s);
            fake->startResult = !failStarts;
            return service;
        };
        Device dev(47, 0, std::move(options));
        ASSERT_TRUE(dev.SetReference(CANWIRE_REF_REMOTE_IP, "10.0.0.7"));
        EXPECT_FALSE(dev.StartChannel(0));
        if (c.reference == CANWIRE_REF_REMOTE_IP) {
            ASSERT_TRUE(dev.SetReference(c.reference, "10.0.0.9"));
        } else if (c.reference != 3) {
            ASSERT_TRUE(dev.SetReference(c.reference, &c.value));
        }
        failStarts = false;
        if (!c.newService) fake->startResult = true;  // the kept service now connects
        EXPECT_TRUE(dev.StartChannel(0));
        EXPECT_EQ(created, c.newService ? 2 : 1);
        // The running service follows what the host reads back.
        char ip[32] = {};
        ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REMOTE_IP, ip));
        EXPECT_EQ(settings.remoteIp, std::string(ip));
        std::uint32_t value = 0;
        ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REMOTE_PORT, &value));
        EXPECT_EQ(settings.remotePort, value);
        ASSERT_TRUE(dev.GetReference(CANWIRE_REF_LOCAL_PORT, &value));
        EXPECT_EQ(settings.localPort, value);
        ASSERT_TRUE(dev.GetReference(CANWIRE_REF_WORK_MODE, &value));
        EXPECT_EQ(static_cast<std::uint32_t>(settings.workMode), value);
    }
}

// The receive thread may deliver before Connect has returned: the channel being
// started already counts as started.
TEST_F(LifeCycle, FramesArrivingWhileTheStartRunsAreKept) {
    DeviceOptions options = FakeOptions(&fake);
    auto factory = options.serviceFactory;
    bool startSucceeds = true;
    options.serviceFactory = [&](const ServiceSettings& s) {
        auto service = factory(s);
        fake->startResult = startSucceeds;
        fake->duringStart = [this] { fake->Deliver("k:1", Join({CanPkt(2, 0x21), CanPkt(0, 0x22)})); };
        return service;
    };
    Device dev(47, 0, std::move(options));
    ASSERT_TRUE(dev.StartChannel(2));
    EXPECT_EQ(dev.GetReceiveNum(2), 1u);
    EXPECT_EQ(dev.GetReceiveNum(0), 0u);  // not being started
    EXPECT_EQ(dev.StartedChannels(), 0b100u);

    // A start that fails leaves the channel unmarked.
    ASSERT_TRUE(dev.ResetChannel(2));
    startSucceeds = false;
    EXPECT_FALSE(dev.StartChannel(2));
    EXPECT_EQ(dev.StartedChannels(), 0u);
}

// A heartbeat stuck in a write to a device that reads nothing must not hold the
// last reset: the service stops first, which ends the write, then the heartbeat is
// joined.
TEST_F(LifeCycle, HeartbeatBlockedInAWriteDoesNotHoldTheReset) {
    Device dev(47, 0, FakeOptions(&fake, nullptr, 1ms));
    ASSERT_TRUE(dev.StartChannel(0));
    fake->holdSendsUntilStop = true;
    ASSERT_TRUE(fake->WaitForHeldSend(5s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(dev.ResetChannel(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the held write lasts 5 s
}

}  // namespace
}  // namespace canwire::internal::testing
