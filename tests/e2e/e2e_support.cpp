// Helpers of the end-to-end tests; see e2e_support.h.
// Threading: test thread only, but for the simulator's own thread.
#include "tests/e2e/e2e_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace canwire::internal::e2e {

// The open runs in the initialiser list and its result is only stored, so a failed open raises
// nothing here; a test that depends on it has to check `opened`.
OpenDevice::OpenDevice(std::uint32_t deviceType, std::uint32_t deviceIndex)
    : type(deviceType), index(deviceIndex), opened(VCI_OpenDevice(deviceType, deviceIndex)) {}

OpenDevice::~OpenDevice() { Close(); }

// The flag is set before the export is called, so the library sees one close per object at most.
// After an explicit Close, even one that failed, the destructor's call returns 0 without reaching
// the library.
std::uint32_t OpenDevice::Close() {
    if (closed) return 0;
    closed = true;
    return VCI_CloseDevice(type, index);
}

ListeningSimulator::ListeningSimulator(const sim::SimOptions& options) : simulator(options, stop, nullptr) {
    std::string error;
    started = simulator.Start(error);
    if (started) runner = std::thread([this] { simulator.Run(); });
}

ListeningSimulator::~ListeningSimulator() {
    stop.store(true);
    if (runner.joinable()) runner.join();
}

bool ListeningSimulator::HoldsWithin(std::size_t connections, Millis bound) const {
    return Eventually([&] { return simulator.OpenConnections() == connections; }, bound);
}

std::uint32_t SetU32(const OpenDevice& device, std::uint32_t reference, std::uint32_t value) {
    return VCI_SetReference(device.type, device.index, 0, reference, &value);
}

std::uint32_t SetText(const OpenDevice& device, std::uint32_t reference, const std::string& text) {
    // The range copies only the characters, so the terminating zero is added by hand. The copy
    // also gives the export a writable buffer, which the const `text` cannot.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return VCI_SetReference(device.type, device.index, 0, reference, buffer.data());
}

std::uint32_t GetU32(const OpenDevice& device, std::uint32_t reference, std::uint32_t* ok) {
    // A marker that stays in place if the export writes nothing, so an untouched variable is not
    // mistaken for a real 0.
    std::uint32_t value = 0xDEADBEEF;
    const std::uint32_t result = VCI_GetReference(device.type, device.index, 0, reference, &value);
    if (ok != nullptr) *ok = result;
    return value;
}

void ConfigureClient(const OpenDevice& device, const std::string& address, std::uint16_t port) {
    SetText(device, CANWIRE_REF_REMOTE_IP, address);
    SetU32(device, CANWIRE_REF_REMOTE_PORT, port);
}

std::uint16_t StartServer(const OpenDevice& device, std::uint32_t channel) {
    SetU32(device, CANWIRE_REF_WORK_MODE, 1);
    return testsupport::OnFreePort([&](std::uint16_t port) {
        // Runs once for each port tried; returning false tells OnFreePort that this one did not
        // work. The work mode is set once, outside, because only the port changes between
        // attempts.
        SetU32(device, CANWIRE_REF_LOCAL_PORT, port);
        if (VCI_StartCAN(device.type, device.index, channel) == 1) return true;
        // The kept service still carries the taken port: delete it, then retry.
        VCI_ResetCAN(device.type, device.index, channel);
        return false;
    });
}

std::vector<CanFrame> ReceiveFrames(const OpenDevice& device, std::uint32_t channel, std::size_t count,
                                    Millis timeout) {
    std::vector<CanFrame> taken;
    const auto deadline = SteadyClock::now() + timeout;
    std::vector<CanFrame> buffer(std::max<std::size_t>(count, 1));
    while (taken.size() < count && SteadyClock::now() < deadline) {
        // Asks only for what is still missing: with `count` 20 and 12 frames taken, the next call
        // wants 8. The short wait passed to each call brings the loop back to check the deadline,
        // which a call already waiting can overrun slightly.
        const auto wanted = static_cast<std::uint32_t>(count - taken.size());
        const std::uint32_t n = VCI_Receive(device.type, device.index, channel, buffer.data(), wanted, 100);
        // The cap keeps the copied range within what was asked for, and so within the buffer,
        // whatever number the export returns.
        taken.insert(taken.end(), buffer.begin(), buffer.begin() + std::min(n, wanted));
    }
    return taken;
}

Bytes ReadBoardInfoBytes(const OpenDevice& device, std::uint32_t* ok) {
    BoardInfo info;
    // Bytes the library leaves alone stay 0xEE and so differ from the zeros that ExpectedBoardInfo
    // puts in unused places.
    std::memset(&info, 0xEE, sizeof(info));  // every byte must be written
    const std::uint32_t result = VCI_ReadBoardInfo(device.type, device.index, &info);
    if (ok != nullptr) *ok = result;
    return RecordBytes(info);
}

Bytes ExpectedBoardInfo(std::uint8_t channelCount, const Bytes& serial, const std::string& peer,
                        std::uint16_t workMode, bool hasPeer) {
    // Starting from zeros covers the gaps and the unused tail of each text. The serial takes bytes
    // 11 to 30 and the peer 31 to 70, each cut at its field's size, so a text of full length has
    // no terminating zero.
    Bytes record(80, 0);
    for (int word = 0; word < 4; ++word) record[static_cast<std::size_t>(2 * word + 1)] = 0x01;  // 0x0100 LE
    record[10] = channelCount;
    std::copy_n(serial.begin(), std::min<std::size_t>(serial.size(), 20), record.begin() + 11);
    std::copy_n(peer.begin(), std::min<std::size_t>(peer.size(), 40), record.begin() + 31);
    record[72] = static_cast<std::uint8_t>(workMode);
    record[73] = static_cast<std::uint8_t>(workMode >> 8);
    record[74] = hasPeer ? 1 : 0;
    return record;
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    // Room for a space, two digits and the terminating zero; the first byte is printed without the
    // space.
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof(digits), i ? " %02X" : "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

namespace {
long long MillisOf(SteadyClock::duration d) { return std::chrono::duration_cast<Millis>(d).count(); }
}  // namespace

::testing::AssertionResult ResetsWithin(const OpenDevice& device, const std::vector<std::uint32_t>& channels,
                                        Millis bound) {
    // One clock covers the whole list, so `bound` limits the sum of the resets, not each one.
    const auto start = SteadyClock::now();
    for (std::uint32_t channel : channels) {
        if (VCI_ResetCAN(device.type, device.index, channel) != 1) {
            return ::testing::AssertionFailure() << "VCI_ResetCAN of channel " << channel << " failed";
        }
    }
    const auto took = SteadyClock::now() - start;
    if (took >= bound) {
        return ::testing::AssertionFailure() << "VCI_ResetCAN took " << MillisOf(took) << " ms, bound "
                                             << bound.count() << " ms";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ClosesWithin(OpenDevice& device, Millis bound) {
    const auto start = SteadyClock::now();
    // Close returns 0 on a device that is already closed, so calling this after an earlier Close
    // reports a failure.
    const std::uint32_t closed = device.Close();
    const auto took = SteadyClock::now() - start;
    if (closed != 1) return ::testing::AssertionFailure() << "VCI_CloseDevice failed";
    if (took >= bound) {
        return ::testing::AssertionFailure() << "VCI_CloseDevice took " << MillisOf(took) << " ms, bound "
                                             << bound.count() << " ms";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace canwire::internal::e2e
