// Helpers of the fault scenarios; see fault_support.h.
// Threading: test thread, except NumberedSender (one host thread per sender).
#include "tests/e2e/fault_support.h"

#include <sstream>
#include <thread>

namespace canwire::internal::e2e {

const char* ModeName(Mode mode) { return mode == Mode::Client ? "Client" : "Server"; }

std::string ModeParamName(const ::testing::TestParamInfo<Mode>& info) { return ModeName(info.param); }

CanFrame NumberedFrame(std::uint32_t n) {
    // Frame 300 (0x12C) carries the data 00 00 01 2C 00 00 00 00. An extended CAN id has 29 bits,
    // which limits how far the numbering can go.
    return sim::MakeFrame(n,
                          {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 0, 0},
                          true);
}

NumberedSender::NumberedSender(std::uint32_t type_, std::uint32_t index_, std::uint32_t channel_,
                               std::uint32_t first_)
    : type(type_), index(index_), channel(channel_), first(first_), next(first_) {}

std::uint32_t NumberedSender::Send(std::uint32_t count) {
    frames.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) frames[i] = NumberedFrame(next + i);
    const std::uint32_t sent = VCI_Transmit(type, index, channel, frames.data(), count);
    // Only frames reported sent move the numbering on, so the next call builds the rest again
    // under the same numbers. With `next` 120 and 60 of 150 reported, the next call starts at 180.
    // The cap stops a result above `count` from skipping numbers.
    next += sent < count ? sent : count;
    return sent;
}

Rig::Rig(Mode mode_, std::uint32_t type, std::uint32_t index) : mode(mode_), device(type, index) {}

// Closing in the body fixes the order. Left to the members' own destruction, which runs in
// reverse, the device side would go before the library's device.
Rig::~Rig() { CloseAll(); }

::testing::AssertionResult Rig::Start(const std::vector<std::uint32_t>& channels, const sim::Behaviour& wanted) {
    if (device.opened != 1) return ::testing::AssertionFailure() << "VCI_OpenDevice failed";
    // Kept because in server mode Link passes it to each device it connects later.
    behaviour = wanted;
    if (mode == Mode::Client) {
        // The order matters: the behaviour is in place before a connection can be accepted, and
        // the listener is up before its port is read and before the library starts to connect.
        listener.SetBehaviour(behaviour);
        if (!listener.Listen()) return ::testing::AssertionFailure() << "the device could not listen";
        ConfigureClient(device, LOOPBACK, listener.Port());
        for (std::uint32_t channel : channels) {
            if (VCI_StartCAN(device.type, device.index, channel) != 1) {
                return ::testing::AssertionFailure() << "VCI_StartCAN(" << channel << ") failed";
            }
        }
        return ::testing::AssertionSuccess();
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i == 0) {
            // The first channel settles the port, with retries; the others then start on the
            // device already listening there.
            serverPort = StartServer(device, channels[0]);
            if (serverPort == 0) return ::testing::AssertionFailure() << "no port could be listened on";
        } else if (VCI_StartCAN(device.type, device.index, channels[i]) != 1) {
            return ::testing::AssertionFailure() << "VCI_StartCAN(" << channels[i] << ") failed";
        }
    }
    return ::testing::AssertionSuccess();
}

std::shared_ptr<sim::DeviceConnection> Rig::Link(std::size_t n, Millis timeout, std::uint16_t localPort) {
    if (mode == Mode::Client) return listener.WaitForConnection(n, timeout);
    if (n < connected.size()) return connected[n];
    // Devices are connected strictly in order: with two connected, Link(2) makes the third, while
    // Link(3) returns null at once.
    if (n > connected.size()) return nullptr;
    const auto deadline = SteadyClock::now() + timeout;
    // Read before connecting; read afterwards, the count might already include the new device and
    // the wait below would never see it rise.
    const std::uint32_t before = GetU32(device, CANWIRE_REF_PEER_COUNT);
    for (;;) {
        std::shared_ptr<sim::DeviceConnection> link = sim::DeviceConnection::Connect(LOOPBACK, serverPort, behaviour,
                                                                                     localPort);
        if (link) {
            // Stored before the wait, so CloseAll closes it even if the count never rises. That
            // wait has a full `timeout` of its own, on top of the time spent connecting.
            connected.push_back(link);
            // Returned once the library counts one peer more (or the time is up).
            Eventually([&] { return GetU32(device, CANWIRE_REF_PEER_COUNT) > before; }, timeout);
            return link;
        }
        // Checked after the attempt, so even a zero time-out tries once.
        if (SteadyClock::now() >= deadline) return nullptr;
        // A port given back a moment ago may still be held: try again shortly.
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::shared_ptr<sim::DeviceConnection>> Rig::Links() const {
    if (mode == Mode::Server) return connected;
    std::vector<std::shared_ptr<sim::DeviceConnection>> links;
    // A snapshot: connections the library makes after this call are not in the returned list.
    for (std::size_t i = 0; i < listener.ConnectionCount(); ++i) links.push_back(listener.Connection(i));
    return links;
}

void Rig::CloseAll() {
    // The library goes first so that it ends the connections itself; closing the device side first
    // would look like a lost link, which a client answers by reconnecting.
    device.Close();
    for (const auto& link : connected) link->Close();
    listener.Shutdown();
}

::testing::AssertionResult ReceivedExactly(const std::vector<std::shared_ptr<sim::DeviceConnection>>& links,
                                           std::uint8_t channel, std::uint64_t reported, Millis wait,
                                           std::uint64_t lostAllowed) {
    const auto lastNumber = [&]() -> std::int64_t {
        // Stays -1 while no connection holds a frame. The sum below is then 0, so with nothing
        // reported the wait ends at once.
        std::int64_t last = -1;
        for (const auto& link : links) {
            const sim::SequenceTally tally = link->Received().Tally(channel);
            if (tally.frames > 0) last = tally.highestId;
        }
        return last;
    };
    // The outcome is not used: after a time-out the checks below still run and describe what did
    // arrive.
    Eventually([&] { return lastNumber() + 1 >= static_cast<std::int64_t>(reported); }, wait);
    std::uint64_t missing = 0;

    std::ostringstream report;
    bool ok = true;
    bool any = false;
    std::uint64_t previousLast = 0;
    bool previousEndedByLibrary = false;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const sim::Recorder& received = links[i]->Received();
        const sim::SequenceTally tally = received.Tally(channel);
        const std::size_t stray = received.StrayByteCount();
        const bool endedByLibrary = received.Closed() && received.ClosedByPeer();
        report << "\n  connection " << i << ": " << tally.frames << " frames";
        if (tally.frames > 0) report << ", numbers " << tally.firstId << ".." << tally.highestId;
        report << ", repeats " << tally.repeats << ", jumps " << tally.jumps << ", stray bytes " << stray
               << (endedByLibrary ? ", ended by the library" : "");
        // Faults within one connection fail the check whatever `lostAllowed` is; the allowance
        // covers only gaps between connections and at the two ends.
        if (stray != 0 || tally.repeats != 0 || tally.jumps != 0) ok = false;
        // A connection without frames leaves the previous values alone, so the next one is
        // compared with the last that held any.
        if (tally.frames == 0) continue;
        if (!any) {
            missing += tally.firstId;
        } else {
            const std::uint64_t next = previousLast + 1;
            // If the previous connection ended at 99, `next` is 100. A start at 104 adds 4 missing
            // frames; a start at 70 is an overlap of 30, accepted only if the library ended the
            // previous connection. An overlap of 60 always fails.
            if (tally.firstId > next) missing += tally.firstId - next;  // lost between two connections
            if (tally.firstId < next) {
                const std::uint64_t overlap = next - tally.firstId;
                report << " (" << overlap << " sent again)";
                if (overlap >= FRAMES_PER_WRITE || !previousEndedByLibrary) ok = false;
            }
        }
        any = true;
        previousLast = tally.highestId;
        previousEndedByLibrary = endedByLibrary;
    }
    if (reported == 0 && any) ok = false;
    if (reported > 0) {
        const std::uint64_t end = any ? previousLast + 1 : 0;
        // The device holds a frame that was never reported sent. In the other direction, 300
        // reported and a last number of 289 give `end` 290 and 10 more missing.
        if (end > reported) ok = false;
        if (end < reported) missing += reported - end;
    }
    // All gaps are added up before this comparison, so the allowance is shared by the whole run.
    if (missing > lostAllowed) ok = false;
    report << "\n  missing " << missing << ", counted lost " << lostAllowed;
    if (ok) return ::testing::AssertionSuccess();
    // The braces turn the channel into an int; a std::uint8_t would be streamed as a character.
    return ::testing::AssertionFailure() << reported << " frames reported sent on channel " << int{channel}
                                         << "; the device received:" << report.str();
}

long long MillisSince(SteadyClock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<Millis>(SteadyClock::now() - start).count());
}

}  // namespace canwire::internal::e2e
