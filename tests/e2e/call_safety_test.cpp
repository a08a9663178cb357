// End to end: any call beside any other, from many threads at once, on one device.
// Life-cycle calls (start, reset, settings, open, close) run in loops beside
// transmits, waiting receives and every other call, against a simulated device
// that echoes and generates traffic; under the sanitizer builds a report fails the
// run. Every round of every thread must end within a bound: a watchdog aborts the
// test, naming the stuck thread, rather than let it hang. A close or a reset ends a
// receive's wait at once.
// Threading: each stress thread runs its own loop of exported calls; the watchdog
// reads their progress through atomics; the simulator runs on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_listener.h"
#include "tools/simdevice/simulator.h"

namespace canwire::internal::e2e {
namespace {

// Longest any one round may take, a connect, a teardown and the calls a close
// waits for included, on a loaded machine under a sanitizer: far above what any
// call takes, far below the test's time-out.
constexpr Millis ROUND_BOUND{30000};
constexpr Millis RUN_TIME{3000};
constexpr std::uint32_t CHANNEL = 0;
constexpr std::uint32_t BATCH = 10;

std::int64_t NowMs() {
    return std::chrono::duration_cast<Millis>(SteadyClock::now().time_since_epoch()).count();
}

// The simulated device, listening on loopback: it echoes every frame and sends
// 500 frames a second on each channel to every host connected.
sim::SimOptions EchoDeviceOptions() {
    sim::SimOptions options;
    options.generate = true;
    options.rate = 500;
    return options;
}

// Threads that each run one body, round after round, for the run's time, and a
// watchdog that aborts the process when a round outlives ROUND_BOUND.
class Stress {
public:
    void Add(const char* name, std::function<void()> round) {
        workers.push_back(std::make_unique<Worker>(name, std::move(round)));
    }

    void Run(Millis duration) {
        const std::int64_t end = NowMs() + duration.count();
        std::vector<std::thread> threads;
        for (auto& worker : workers) {
            threads.emplace_back([&worker, end] {
                while (NowMs() < end) {
                    worker->roundStartMs.store(NowMs());
                    worker->round();
                    worker->rounds.fetch_add(1);
                }
                worker->roundStartMs.store(0);
            });
        }
        std::atomic<bool> finished{false};
        std::thread watchdog([&] {
            while (!finished.load()) {
                for (const auto& worker : workers) {
                    const std::int64_t began = worker->roundStartMs.load();
                    if (began != 0 && NowMs() - began > ROUND_BOUND.count()) {
                        std::fprintf(stderr, "watchdog: a round of '%s' has not returned after %lld ms\n", worker->name,
                                     static_cast<long long>(ROUND_BOUND.count()));
                        std::fflush(stderr);
                        std::abort();
                    }
                }
                std::this_thread::sleep_for(Millis(50));
            }
        });
        for (std::thread& thread : threads) thread.join();
        finished.store(true);
        watchdog.join();
    }

    std::uint64_t Rounds(const char* name) const {
        for (const auto& worker : workers) {
            if (std::strcmp(worker->name, name) == 0) return worker->rounds.load();
        }
        return 0;
    }

private:
    struct Worker {
        Worker(const char* name_, std::function<void()> round_) : name(name_), round(std::move(round_)) {}
        const char* name;
        std::function<void()> round;
        std::atomic<std::int64_t> roundStartMs{0};
        std::atomic<std::uint64_t> rounds{0};
    };
    std::vector<std::unique_ptr<Worker>> workers;
};

CanFrame TestFrame(std::uint32_t id) {
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = id;
    frame.length = 8;
    for (std::uint8_t i = 0; i < 8; ++i) frame.data[i] = i;
    return frame;
}

// What the data threads did that worked, so that a run shows it exercised them.
struct Tally {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint32_t> outOfRange{0};  // a count above what was asked for
};

// Two transmitters, two receivers waiting 10 ms, and one thread making every other
// call on the device, each counted or checked.
void AddDataThreads(Stress& stress, std::uint32_t type, std::uint32_t index, Tally& tally) {
    for (const char* name : {"transmit A", "transmit B"}) {
        stress.Add(name, [type, index, &tally] {
            std::vector<CanFrame> frames(BATCH, TestFrame(0x123));
            const std::uint32_t n = VCI_Transmit(type, index, CHANNEL, frames.data(), BATCH);
            if (n > BATCH) tally.outOfRange.fetch_add(1);
            tally.sent.fetch_add(n);
        });
    }
    for (const char* name : {"receive A", "receive B"}) {
        stress.Add(name, [type, index, &tally] {
            CanFrame frames[BATCH];
            const std::uint32_t n = VCI_Receive(type, index, CHANNEL, frames, BATCH, 10);
            if (n > BATCH) tally.outOfRange.fetch_add(1);
            tally.received.fetch_add(n);
        });
    }
    stress.Add("every other call", [type, index, &tally] {
        std::uint32_t value = 0;
        char text[64] = {};
        LinkStatus link;
        ClientInfo peer;
        std::memset(&peer, 0, sizeof peer);
        BoardInfo board;
        ErrInfo error;
        DeviceReport reports[4];
        ReportBuffer request{reports, 4, 0};
        VCI_GetReference(type, index, 0, CANWIRE_REF_REMOTE_IP, text);  // text is at most 15 characters here
        VCI_GetReference(type, index, 0, CANWIRE_REF_REMOTE_PORT, &value);
        VCI_GetReference(type, index, 0, CANWIRE_REF_PEER_COUNT, &value);
        VCI_GetReference(type, index, 0, CANWIRE_REF_PEER_INFO, &peer);
        VCI_GetReference(type, index, 0, CANWIRE_REF_LINK_STATUS, &link);
        VCI_GetReference(type, index, 0, CANWIRE_REF_REPORTS, &request);
        VCI_SetReference(type, index, 0, CANWIRE_REF_DROP_PEER, &peer);
        VCI_ReadBoardInfo(type, index, &board);
        if (VCI_GetReceiveNum(type, index, CHANNEL) > 1000000u) tally.outOfRange.fetch_add(1);
        VCI_ReadErrInfo(type, index, CHANNEL, &error);
        VCI_ClearBuffer(type, index, 1);
        VCI_InitCAN(type, index);
        VCI_ReadCANStatus(type, index);
    });
}

// After the run the device behaves as a fresh one: it starts, sends and receives.
void ExpectAWorkingDevice(std::uint32_t type, std::uint32_t index, std::uint16_t port) {
    OpenDevice device(type, index);
    ASSERT_EQ(device.opened, 1u);
    ConfigureClient(device, LOOPBACK, port);
    ASSERT_EQ(VCI_StartCAN(type, index, CHANNEL), 1u);
    std::vector<CanFrame> frames(5, TestFrame(0x321));
    EXPECT_EQ(VCI_Transmit(type, index, CHANNEL, frames.data(), 5), 5u);
    EXPECT_GE(ReceiveFrames(device, CHANNEL, 5, Millis(10000)).size(), 5u);
    EXPECT_EQ(device.Close(), 1u);
}

// A thread loops reset and start of the channel while two threads transmit and two
// receive on it (and one makes every other call).
TEST(CallSafety, ResetAndStartBesideTransmitsAndWaitingReceives) {
    ListeningSimulator sim(EchoDeviceOptions());
    ASSERT_TRUE(sim.Started());
    const std::uint32_t type = TYPE_2CH;
    const std::uint32_t index = 90;
    Tally tally;
    {
        OpenDevice device(type, index);
        ConfigureClient(device, LOOPBACK, sim.Port());
        ASSERT_EQ(VCI_StartCAN(type, index, CHANNEL), 1u);
        Stress stress;
        std::uint32_t cycles = 0;
        stress.Add("reset and start", [&] {
            VCI_ResetCAN(type, index, CHANNEL);
            if (VCI_StartCAN(type, index, CHANNEL) == 1) tally.started.fetch_add(1);
            // A little connected time for the data threads, and now and then enough
            // for echoes to come back before the next reset even on a slow machine.
            std::this_thread::sleep_for(Millis(++cycles % 8 == 0 ? 150 : 2));
        });
        stress.Add("settings", [&] {
            ConfigureClient(device, LOOPBACK, sim.Port());  // the same values: every start still connects
            SetU32(device, CANWIRE_REF_CONNECT_TIMEOUT, 3000);
        });
        AddDataThreads(stress, type, index, tally);
        stress.Run(RUN_TIME);
        EXPECT_GT(stress.Rounds("reset and start"), 0u);
        EXPECT_GT(stress.Rounds("transmit A"), 0u);
        EXPECT_GT(stress.Rounds("receive A"), 0u);
        EXPECT_EQ(device.Close(), 1u);
    }
    EXPECT_GT(tally.started.load(), 0u);
    EXPECT_GT(tally.sent.load(), 0u);
    EXPECT_GT(tally.received.load(), 0u);
    EXPECT_EQ(tally.outOfRange.load(), 0u);
    ExpectAWorkingDevice(type, index, sim.Port());
}

// Threads open, configure, start and close the device, and open, start and reset
// it, while the data threads use it: each call meets an open device, a device
// being closed (0) or none (0), never freed memory.
TEST(CallSafety, OpenAndCloseBesideEveryOtherCall) {
    ListeningSimulator sim(EchoDeviceOptions());
    ASSERT_TRUE(sim.Started());
    const std::uint32_t type = TYPE_2CH;
    const std::uint32_t index = 91;
    const std::uint16_t port = sim.Port();
    Tally tally;
    std::atomic<std::uint32_t> failedOpens{0};
    std::atomic<std::uint64_t> closes{0};
    auto configure = [type, index, port] {
        const std::string address = LOOPBACK;
        VCI_SetReference(type, index, 0, CANWIRE_REF_REMOTE_IP, const_cast<char*>(address.c_str()));
        std::uint32_t value = port;
        VCI_SetReference(type, index, 0, CANWIRE_REF_REMOTE_PORT, &value);
    };
    Stress stress;
    stress.Add("open, start and close", [&] {
        if (VCI_OpenDevice(type, index) != 1) failedOpens.fetch_add(1);
        configure();
        if (VCI_StartCAN(type, index, CHANNEL) == 1) tally.started.fetch_add(1);
        std::this_thread::sleep_for(Millis(2));
        if (VCI_CloseDevice(type, index) == 1) closes.fetch_add(1);
    });
    stress.Add("open, start and reset", [&] {
        if (VCI_OpenDevice(type, index) != 1) failedOpens.fetch_add(1);
        configure();
        if (VCI_StartCAN(type, index, CHANNEL) == 1) tally.started.fetch_add(1);
        std::this_thread::sleep_for(Millis(2));
        VCI_ResetCAN(type, index, CHANNEL);
    });
    stress.Add("close", [&] {
        std::this_thread::sleep_for(Millis(20));
        if (VCI_CloseDevice(type, index) == 1) closes.fetch_add(1);
    });
    AddDataThreads(stress, type, index, tally);
    stress.Run(RUN_TIME);
    VCI_CloseDevice(type, index);
    EXPECT_EQ(failedOpens.load(), 0u);
    EXPECT_GT(closes.load(), 0u);
    EXPECT_GT(tally.started.load(), 0u);
    EXPECT_EQ(tally.outOfRange.load(), 0u);
    // Closed: every call gives 0.
    CanFrame frame = TestFrame(1);
    EXPECT_EQ(VCI_Transmit(type, index, CHANNEL, &frame, 1), 0u);
    EXPECT_EQ(VCI_Receive(type, index, CHANNEL, &frame, 1, 0), 0u);
    EXPECT_EQ(VCI_StartCAN(type, index, CHANNEL), 0u);
    ExpectAWorkingDevice(type, index, port);
}

// The same in server mode: the listening transport starts and stops beside
// transmits and the peer-list calls.
TEST(CallSafety, ServerStartAndResetBesideEveryOtherCall) {
    const std::uint32_t type = TYPE_4CH;
    const std::uint32_t index = 92;
    Tally tally;
    OpenDevice device(type, index);
    Stress stress;
    stress.Add("server start and reset", [&] {
        SetU32(device, CANWIRE_REF_WORK_MODE, 1);
        SetU32(device, CANWIRE_REF_LOCAL_PORT, 0);  // any free port
        if (VCI_StartCAN(type, index, CHANNEL) == 1) tally.started.fetch_add(1);
        std::this_thread::sleep_for(Millis(2));
        VCI_ResetCAN(type, index, CHANNEL);
    });
    AddDataThreads(stress, type, index, tally);
    stress.Run(Millis(2000));
    EXPECT_GT(tally.started.load(), 0u);
    EXPECT_EQ(tally.outOfRange.load(), 0u);
    EXPECT_EQ(device.Close(), 1u);
}

// A receive that waits returns what it has as soon as the device closes, and the
// close returns once it has.
TEST(CallSafety, CloseEndsAWaitingReceiveAtOnce) {
    const std::uint32_t type = TYPE_2CH;
    const std::uint32_t index = 93;
    ASSERT_EQ(VCI_OpenDevice(type, index), 1u);
    std::atomic<bool> returned{false};
    std::uint32_t result = 99;
    std::thread receiver([&] {
        CanFrame frames[4];
        result = VCI_Receive(type, index, CHANNEL, frames, 4, 60000);
        returned.store(true);
    });
    std::this_thread::sleep_for(Millis(200));  // lets the receive begin its wait (it returns either way)
    const auto before = SteadyClock::now();
    EXPECT_EQ(VCI_CloseDevice(type, index), 1u);
    EXPECT_TRUE(Eventually([&] { return returned.load(); }, Millis(20000)));
    receiver.join();
    EXPECT_LT(SteadyClock::now() - before, Millis(20000));
    EXPECT_EQ(result, 0u);
}

// A reset of the channel ends a receive's wait on it, although another channel
// keeps the connection.
TEST(CallSafety, ResetOfTheChannelEndsAWaitingReceiveAtOnce) {
    sim::DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    OpenDevice device(TYPE_2CH, 94);
    ConfigureClient(device, LOOPBACK, listener.Port());
    ASSERT_EQ(VCI_StartCAN(device.type, device.index, 0), 1u);
    ASSERT_EQ(VCI_StartCAN(device.type, device.index, 1), 1u);
    std::atomic<bool> returned{false};
    std::uint32_t result = 99;
    std::thread receiver([&] {
        CanFrame frames[4];
        result = VCI_Receive(device.type, device.index, 0, frames, 4, 60000);
        returned.store(true);
    });
    std::this_thread::sleep_for(Millis(200));  // lets the receive begin its wait (it returns either way)
    EXPECT_EQ(VCI_ResetCAN(device.type, device.index, 0), 1u);
    EXPECT_TRUE(Eventually([&] { return returned.load(); }, Millis(20000)));
    receiver.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(device.Close(), 1u);
}

// A transmit blocked in a write to a device that reads nothing holds up neither a
// close nor a reset: the teardown cuts it short, then waits for it to leave.
TEST(CallSafety, CloseAndResetCutATransmitBlockedOnADeviceThatReadsNothingShort) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "VCI_CloseDevice" : "VCI_ResetCAN");
        sim::DeviceListener listener;
        sim::Behaviour silent;
        silent.pace.reading = false;
        listener.SetBehaviour(silent);
        ASSERT_TRUE(listener.Listen());
        OpenDevice device(TYPE_2CH, close ? 95 : 96);
        ConfigureClient(device, LOOPBACK, listener.Port());
        ASSERT_EQ(VCI_StartCAN(device.type, device.index, CHANNEL), 1u);
        std::atomic<std::int64_t> callBeganMs{0};  // 0 while no transmit is under way
        std::atomic<bool> stop{false};
        std::thread transmitter([&] {
            std::vector<CanFrame> frames(1000, TestFrame(0x55));
            while (!stop.load()) {
                callBeganMs.store(NowMs());
                const std::uint32_t sent = VCI_Transmit(device.type, device.index, CHANNEL, frames.data(), 1000);
                callBeganMs.store(0);
                if (sent < 1000u) break;  // cut short, or the write bound passed
            }
        });
        // The kernel's buffers are full once one call has been blocked for a while.
        const bool blocked = Eventually(
            [&] {
                const std::int64_t began = callBeganMs.load();
                return began != 0 && NowMs() - began > 300;
            },
            Millis(20000));
        EXPECT_TRUE(blocked);
        if (close) {
            EXPECT_TRUE(ClosesWithin(device, Millis(2500)));
        } else {
            EXPECT_TRUE(ResetsWithin(device, {CHANNEL}, Millis(2500)));
        }
        stop.store(true);
        EXPECT_TRUE(Eventually([&] { return callBeganMs.load() == 0; }, Millis(2500)));
        transmitter.join();
    }
}

}  // namespace
}  // namespace canwire::internal::e2e
