// libFuzzer target: arbitrary reads from several peers through a Device's receive
// callback (Device::OnData, reassembly and dispatch), with the host side draining
// queues, reading board information and starting or resetting channels between
// reads. A fake service stands in for the network, so every channel can be started.
// Findings: sanitizer reports, and records that no valid traffic can produce.
// Threading: the fuzzing thread plays both the receive thread and the host; the
// device's heartbeat thread runs beside it (it only sends, to the fake service).
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "fuzz/fuzz_input.h"

namespace canwire::fuzz {
namespace {

// An IService with no network: Start and Send succeed, reads come from Deliver.
class FuzzService : public IService {
public:
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool Send(const char*, int) override { return true; }
    void Deliver(const char* peerKey, const std::uint8_t* data, std::size_t length) {
        if (receiveCallback) receiveCallback(peerKey, reinterpret_cast<const char*>(data), static_cast<int>(length));
    }
};

// Keys as services produce them, plus two that differ only slightly.
const char* const kPeerKeys[PEER_KEYS] = {
    "192.168.0.178:4001", "192.168.0.178:4002", "10.0.0.7:55000", "127.0.0.1:1",
    "192.168.0.178:40010", "192.168.0.17:4001", "255.255.255.255:65535", "0.0.0.0:0",
};

void Check(bool condition) {
    if (!condition) std::abort();
}

void DrainAndCheck(Device& device) {
    std::array<CanFrame, 64> frames;
    for (std::uint32_t channel = 0; channel < device.ChannelCount(); ++channel) {
        while (std::uint32_t n = device.Receive(channel, frames.data(), static_cast<std::uint32_t>(frames.size()), 0)) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const CanFrame& f = frames[i];
                const bool marker = f.sendMode == 0 && f.reserved[0] == 1;
                // A decoded frame: sendMode 255, flag bytes 0/1, reserved all zero.
                Check(marker || (f.sendMode == 255 && f.isRemote <= 1 && f.isExtended <= 1 &&
                                 f.hasTimestamp == (f.timestamp != 0 ? 1 : 0) && f.reserved[0] == 0));
                Check(f.reserved[1] == 0 && f.reserved[2] == 0);
            }
        }
        ErrInfo info;
        for (int i = 0; i < 100000; ++i) {
            Check(device.ReadErrInfo(channel, &info));
            if (info.errorCode == 0) break;
            Check(info.errorCode == 0x01 || info.errorCode == 0x02 || info.errorCode == 0x04 || info.errorCode == 0x20);
            Check(info.spare == 0);
        }
    }
    std::array<DeviceReport, 64> reports;
    while (device.DrainReports(reports.data(), static_cast<std::uint32_t>(reports.size())) != 0) {
    }
    BoardInfo board;
    Check(device.ReadBoardInfo(&board));
}

}  // namespace
}  // namespace canwire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace canwire;
    using namespace canwire::fuzz;
    FuzzService* service = nullptr;
    DeviceOptions options;
    options.serviceFactory = [&service](const ServiceSettings&) -> std::unique_ptr<IService> {
        auto made = std::make_unique<FuzzService>();
        service = made.get();
        return made;
    };
    Device device(47, 0, std::move(options));
    for (std::uint32_t channel = 0; channel < device.ChannelCount(); ++channel) Check(device.StartChannel(channel));
    Check(service != nullptr);

    InputReader reader(data, size);
    Record record;
    while (reader.Next(record)) {
        if (record.isRead) {
            service->Deliver(kPeerKeys[record.peer], record.data, record.length);
            continue;
        }
        // Actions: drain and check, or flip one channel (never the last started one,
        // which would disconnect the device and free its streams mid-input).
        const std::uint32_t channel = record.action & 3;
        switch ((record.action >> 2) & 3) {
            case 0: DrainAndCheck(device); break;
            case 1:
                if ((device.StartedChannels() & ~(1u << channel)) != 0) device.ResetChannel(channel);
                break;
            case 2: device.StartChannel(channel); break;
            default: device.ClearBuffer(channel); break;
        }
    }
    DrainAndCheck(device);
    return 0;
}
