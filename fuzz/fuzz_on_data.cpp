// libFuzzer target: arbitrary reads from several peers through a Device's receive
// path (reassembly and dispatch), connections that end between reads, and the host
// side draining queues, reading board information and starting, resetting or
// clearing channels between reads, all through the receiver a service reports to
// (Opened, Received, Closed). Peers 0..3 open a connection at its first read, as a
// connection is first seen; peers 4..7 have one open from the start and from each
// end on, as the TCP services open one when it is made, before any bytes.
// Findings: sanitizer reports, records that no valid traffic can produce, streams
// held for ended connections, and any difference from an oracle (below).
// The oracle: a second Device that is handed, for every read, only the whole
// packets that a stream of that peer's own connection cuts from the bytes since
// the connection began (a PeerStream per peer, dropped at each end). Its streams
// therefore never hold a byte across reads, so any difference in queued frames,
// dropped-frame counts, error records, reports or board information means that
// the device under test let bytes of an ended connection (or of another peer)
// shape what it dispatched.
// Cost: both devices (and their one heartbeat thread each) are built once per
// process, their tables of clock mappings filled; between inputs every connection
// is ended and the queues and texts are brought back to one fixed state, so an
// input costs what its records do and frees what it allocates.
// Threading: the fuzzing thread plays both the receive thread and the host; each
// device's heartbeat thread runs beside it (it only sends, to the fake service).
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "fuzz/fuzz_input.h"
#include "protocol/can_codec.h"
#include "protocol/packet.h"
#include "protocol/peer_stream.h"

namespace canwire::internal::fuzz {
namespace {

// An IService with no network: Start and Send succeed; openings, reads and ends
// come from the harness, as a receive thread reports them.
class FuzzService : public IService {
public:
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool Send(const char*, int) override { return true; }

    ConnectionSlot Open(const char* peerKey) { return NotifyOpened(peerKey); }
    void Deliver(ConnectionSlot slot, const char* peerKey, const std::uint8_t* data, std::size_t length) {
        NotifyReceived(slot, peerKey, reinterpret_cast<const char*>(data), static_cast<int>(length));
    }
    void Close(ConnectionSlot slot, const char* peerKey) { NotifyClosed(slot, peerKey); }
};

// Keys as services produce them, plus two that differ only slightly.
const char* const kPeerKeys[PEER_KEYS] = {
    "192.168.0.178:4001", "192.168.0.178:4002", "10.0.0.7:55000", "127.0.0.1:1",
    "192.168.0.178:40010", "192.168.0.17:4001", "255.255.255.255:65535", "0.0.0.0:0",
};
constexpr std::size_t kFirstOpenPeer = 4;  // peers from here on have a connection open before their first read
// A key no input uses: between inputs it sends the empty serial text and bytes that
// put the texts back to one state (this key primary, both texts empty); at the
// start its connections fill the tables of clock mappings.
const char* const kResetKey = "fuzz-reset:0";
// Small receive queues, so that an input of a few hundred frames reaches the
// drop-oldest path.
constexpr std::uint32_t kRxQueueCapacity = 100;

void Check(bool condition) {
    if (!condition) std::abort();
}

bool ValidFrame(const CanFrame& f) {
    // A marker: sendMode 0, reserved 01 00 00.
    const bool marker = f.sendMode == 0 && f.reserved[0] == 1 && f.reserved[1] == 0 && f.reserved[2] == 0;
    // A decoded frame: sendMode 255, flag bytes 0/1, reserved[0] zero; reserved[1..2]
    // carry its connection's tag.
    return marker || (f.sendMode == 255 && f.isRemote <= 1 && f.isExtended <= 1 &&
                      f.hasTimestamp == (f.timestamp != 0 ? 1 : 0) && f.reserved[0] == 0);
}

bool ValidErrInfo(const ErrInfo& info) {
    return info.spare == 0 && (info.errorCode == 0 || info.errorCode == 0x01 || info.errorCode == 0x02 ||
                               info.errorCode == 0x04 || info.errorCode == 0x20);
}

// One device with its fake service, connected once and never disconnected: the
// inputs never reset the last started channel. Its table of published clock
// mappings starts full, as it is after the first thousand connections of a run.
class FuzzDevice {
public:
    FuzzDevice() : device(47, 0, Options()) {
        for (std::uint32_t channel = 0; channel < device.ChannelCount(); ++channel) Check(device.StartChannel(channel));
        Check(service != nullptr);
        FillClockTable();
    }
    Device& operator*() { return device; }
    Device* operator->() { return &device; }
    FuzzService& Service() { return *service; }

private:
    // KEPT_CLOCKS connections of the reset key, each with one stamped frame. A full
    // table stays full: each connection an input stamps replaces a mapping, node for
    // node. Filled by the inputs instead, it grew with most of the first thousand
    // inputs of every process, and libFuzzer runs an input that allocates more than
    // it frees once more and then scans the whole heap for leaks: those scans took
    // the first 8 s or so of each process, most of a -fork job's time.
    void FillClockTable() {
        CanFrame frame;
        std::memset(&frame, 0, sizeof frame);
        std::array<std::uint8_t, CAN_PACKET_SIZE> packet;
        EncodeCanPacketAt(0, frame, 1, packet.data());
        for (std::size_t n = 0; n < Device::KEPT_CLOCKS; ++n) {
            const ConnectionSlot slot = service->Open(kResetKey);
            service->Deliver(slot, kResetKey, packet.data(), packet.size());
            service->Close(slot, kResetKey);
            device.ClearBuffer(0);
        }
    }

    DeviceOptions Options() {
        DeviceOptions options;
        options.heartbeatInterval = std::chrono::hours(1);  // the thread only sleeps
        options.rxQueueCapacity = kRxQueueCapacity;
        options.serviceFactory = [this](const ServiceSettings&) -> std::unique_ptr<IService> {
            auto made = std::make_unique<FuzzService>();
            service = made.get();
            return made;
        };
        return options;
    }

    FuzzService* service = nullptr;  // owned by the device; set when `device` connects
    Device device;
};

class Harness {
public:
    Harness() {
        std::array<std::uint8_t, PACKET_HEADER_SIZE> packet;
        BuildPacket(PT_SERIAL_TEXT, nullptr, 0, packet.data());
        resetBytes.insert(resetBytes.end(), packet.begin(), packet.end());
        BuildPacket(PT_SERIAL_BYTES, nullptr, 0, packet.data());
        resetBytes.insert(resetBytes.end(), packet.begin(), packet.end());
        slots.fill(NO_SLOT);
        oracleSlots.fill(NO_SLOT);
        std::memset(&board, 0, sizeof board);
        Reset();
    }

    // Every channel started, the connections of peers 4..7 open, and the state
    // Reset leaves.
    void Begin() {
        for (std::uint32_t channel = 0; channel < main->ChannelCount(); ++channel) {
            main->StartChannel(channel);
            oracle->StartChannel(channel);
        }
        for (std::size_t peer = kFirstOpenPeer; peer < PEER_KEYS; ++peer) OpenMain(peer);
    }

    void Read(std::size_t peer, const std::uint8_t* data, std::size_t length) {
        if (length == 0) return;  // a service never delivers an empty read
        changed = true;
        const char* key = kPeerKeys[peer];
        OpenMain(peer);
        main.Service().Deliver(slots[peer], key, data, length);
        PeerStream& stream = Shadow(peer);
        stream.Append(data, length);
        if (stream.ExtractPackets(packets) == 0) return;
        wire.clear();
        for (const Packet& packet : packets) wire.insert(wire.end(), packet.Data(), packet.Data() + packet.size);
        if (oracleSlots[peer] == NO_SLOT) oracleSlots[peer] = oracle.Service().Open(key);
        oracle.Service().Deliver(oracleSlots[peer], key, wire.data(), wire.size());
    }

    // The peer's connection ends; peers 4..7 open their next one at once, unless
    // `reopen` is false.
    void End(std::size_t peer, bool reopen = true) {
        changed = true;
        const char* key = kPeerKeys[peer];
        if (slots[peer] != NO_SLOT) {
            main.Service().Close(slots[peer], key);
            slots[peer] = NO_SLOT;
        }
        if (oracleSlots[peer] != NO_SLOT) {
            oracle.Service().Close(oracleSlots[peer], key);
            oracleSlots[peer] = NO_SLOT;
        }
        shadows[peer].reset();
        if (reopen && peer >= kFirstOpenPeer) OpenMain(peer);
    }

    // Bits 3..2 choose drain, reset, start or clear; bits 1..0 the channel. The last
    // started channel is never reset: that would disconnect the device.
    void Act(std::uint8_t action) {
        const std::uint32_t channel = action & 3;
        switch ((action >> 2) & 3) {
            case 0: DrainAndCompare(); break;
            case 1:
                if ((main->StartedChannels() & ~(1u << channel)) != 0) {
                    main->ResetChannel(channel);
                    oracle->ResetChannel(channel);
                }
                break;
            case 2:
                main->StartChannel(channel);
                oracle->StartChannel(channel);
                break;
            default:
                main->ClearBuffer(channel);
                oracle->ClearBuffer(channel);
                break;
        }
    }

    // Empties both devices' queues, checking that they held the same, valid records,
    // and compares their drop counts and board information. The device under test
    // holds one stream per connection that is open (opened, not ended). Only reads and
    // ends change any of that, so a drain after none is skipped.
    void DrainAndCompare() {
        if (!changed) return;
        changed = false;
        for (std::uint32_t channel = 0; channel < main->ChannelCount(); ++channel) {
            for (;;) {
                const std::uint32_t n = main->Receive(channel, frames.data(), static_cast<std::uint32_t>(frames.size()), 0);
                const std::uint32_t m = oracle->Receive(channel, oracleFrames.data(), static_cast<std::uint32_t>(oracleFrames.size()), 0);
                for (std::uint32_t i = 0; i < n; ++i) Check(ValidFrame(frames[i]));
                // The connection tags (reserved[1..2]) count each device's own
                // connections, which the two devices are not fed alike: not compared.
                for (std::uint32_t i = 0; i < n && i < m; ++i) {
                    frames[i].reserved[1] = frames[i].reserved[2] = 0;
                    oracleFrames[i].reserved[1] = oracleFrames[i].reserved[2] = 0;
                }
                Check(n == m && std::memcmp(frames.data(), oracleFrames.data(), n * sizeof(CanFrame)) == 0);
                if (n == 0) break;
            }
            ErrInfo info;
            ErrInfo oracleInfo;
            do {
                Check(main->ReadErrInfo(channel, &info) && oracle->ReadErrInfo(channel, &oracleInfo));
                Check(std::memcmp(&info, &oracleInfo, sizeof info) == 0 && ValidErrInfo(info));
            } while (info.errorCode != 0);
        }
        for (;;) {
            const std::uint32_t n = main->DrainReports(reports.data(), static_cast<std::uint32_t>(reports.size()));
            const std::uint32_t m = oracle->DrainReports(oracleReports.data(), static_cast<std::uint32_t>(oracleReports.size()));
            Check(n == m && std::memcmp(reports.data(), oracleReports.data(), n * sizeof(DeviceReport)) == 0);
            if (n == 0) break;
        }
        std::array<std::uint32_t, MAX_CHANNELS> dropped;
        std::array<std::uint32_t, MAX_CHANNELS> oracleDropped;
        Check(main->GetReference(CANWIRE_REF_RX_DROPPED, dropped.data()) &&
              oracle->GetReference(CANWIRE_REF_RX_DROPPED, oracleDropped.data()) && dropped == oracleDropped);
        BoardInfo oracleBoard;
        Check(main->ReadBoardInfo(&board) && oracle->ReadBoardInfo(&oracleBoard));
        Check(std::memcmp(&board, &oracleBoard, sizeof board) == 0);
        Check(main->StreamCount() == OpenConnections());
    }

    // Back to the state every input starts from: no connection is open, the queues
    // are empty and the texts are those of the reset key. Runs after a
    // DrainAndCompare, which left every queue empty and read the board information.
    // The texts are set again only when that information shows a change: every
    // serial text names its sender primary, and serial bytes count only from the
    // primary peer, so no text changes unseen.
    void Reset() {
        for (std::size_t peer = 0; peer < PEER_KEYS; ++peer) {
            if (slots[peer] != NO_SLOT || shadows[peer]) End(peer, false);
        }
        if (!canonicalBoard || std::memcmp(&board, &*canonicalBoard, sizeof board) != 0) {
            for (FuzzDevice* d : {&main, &oracle}) {
                const ConnectionSlot slot = d->Service().Open(kResetKey);
                d->Service().Deliver(slot, kResetKey, resetBytes.data(), resetBytes.size());
                d->Service().Close(slot, kResetKey);
            }
            if (!canonicalBoard) {
                canonicalBoard.emplace();
                Check(main->ReadBoardInfo(&*canonicalBoard));
            }
        }
        Check(main->StreamCount() == 0 && oracle->StreamCount() == 0);
        board = *canonicalBoard;
        changed = false;
    }

private:
    // The shadow stream of a peer's current connection; its creation marks the
    // connection as begun (its first non-empty read).
    PeerStream& Shadow(std::size_t peer) {
        if (!shadows[peer]) shadows[peer].emplace(std::string());  // its key is never read
        return *shadows[peer];
    }
    void OpenMain(std::size_t peer) {
        if (slots[peer] == NO_SLOT) slots[peer] = main.Service().Open(kPeerKeys[peer]);
    }
    // Connections the device under test was told of, opened and not ended.
    std::size_t OpenConnections() const {
        std::size_t n = 0;
        for (const ConnectionSlot slot : slots) n += slot != NO_SLOT ? 1 : 0;
        return n;
    }

    FuzzDevice main;    // the device under test
    FuzzDevice oracle;  // fed whole packets only
    std::array<ConnectionSlot, PEER_KEYS> slots;        // the main device's; NO_SLOT: none open
    std::array<ConnectionSlot, PEER_KEYS> oracleSlots;  // the oracle's, opened at its first whole packet
    std::array<std::optional<PeerStream>, PEER_KEYS> shadows;  // absent: no bytes since the last end
    bool changed = true;  // a read or an end since the last DrainAndCompare
    std::vector<std::uint8_t> resetBytes;
    BoardInfo board;                         // the device under test's, as last read
    std::optional<BoardInfo> canonicalBoard;  // as Reset leaves it; set by the first Reset
    std::vector<Packet> packets;
    std::vector<std::uint8_t> wire;
    std::array<CanFrame, 64> frames;
    std::array<CanFrame, 64> oracleFrames;
    std::array<DeviceReport, 64> reports;
    std::array<DeviceReport, 64> oracleReports;
};

}  // namespace
}  // namespace canwire::internal::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace canwire::internal::fuzz;
    static Harness harness;
    harness.Begin();
    InputReader reader(data, size);
    Record record;
    while (reader.Next(record)) {
        switch (record.kind) {
            case RecordKind::Read: harness.Read(record.peer, record.data, record.length); break;
            case RecordKind::End: harness.End(record.peer); break;
            case RecordKind::Action: harness.Act(record.action); break;
        }
    }
    harness.DrainAndCompare();
    harness.Reset();
    return 0;
}
