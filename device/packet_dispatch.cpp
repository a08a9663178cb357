// Packet dispatch: each valid packet goes to the handler of its type, turning the
// device's traffic into the device's state: frames and error events into channel
// queues, reports into the report queue, serial data into texts, markers into
// marker frames (DeviceTexts keeps the texts and names the primary peer).
// Each frame is tagged with its connection: reserved[1..2] hold the connection's
// serial minus 1, little-endian, so that the first connection's frames keep the
// bytes they always had. Example: a frame of serial 3 ends in reserved 00 02 00.
// A list's frames and markers for one channel are gathered in order and pushed in
// one PushMany after the last packet, so a read costs one queue lock per channel,
// not one per frame. Error events and reports are rare and pushed one by one, each
// after the frames gathered before it, so that no host ever sees an event or a
// report before a frame that arrived ahead of it.
// Threading: the receive path's reading thread (the service's receive thread, or
// the host thread reading in its stead), holding no lock of the service; takes the
// texts' lock, the clock registry's or one queue lock at a time, never two.
#include <cstring>

#include "device/receive_path.h"
#include "protocol/can_codec.h"
#include "protocol/error_codec.h"
#include "protocol/report_codec.h"

namespace canwire::internal {

namespace {
// Pushes every channel's gathered frames, in order, and empties the batches
// (which keep their capacity for the next list).
void FlushFrameBatches(std::array<std::vector<CanFrame>, MAX_CHANNELS>& batches,
                       std::array<BoundedQueue<CanFrame>, MAX_CHANNELS>& queues) {
    for (std::uint32_t channel = 0; channel < MAX_CHANNELS; ++channel) {
        std::vector<CanFrame>& batch = batches[channel];
        if (batch.empty()) continue;
        queues[channel].PushMany(batch.data(), batch.size());
        batch.clear();
    }
}
}  // namespace

void ReceivePath::DispatchPackets(const char* peerKey, ReadState& read) {
    to.texts.NoteList(peerKey);
    for (const PacketView& packet : scratch.packets) {
        switch (packet.Type()) {
            case PT_CAN: OnCanPacket(packet, read); break;
            case PT_REPORT: HandleReport(packet, read); break;
            case PT_SERIAL_BYTES: to.texts.SerialBytes(peerKey, packet.Payload(), packet.PayloadLength()); break;
            case PT_MARKER: HandleMarker(); break;
            case PT_SERIAL_TEXT: to.texts.SerialText(peerKey, packet.Payload(), packet.PayloadLength()); break;
            default: break;  // a heartbeat from the device is ignored
        }
    }
    FlushReceived(read);
}

void ReceivePath::FlushReceived(ReadState& read) {
    if (read.unpublished) {
        PublishClock(read);
        read.unpublished = false;
    }
    FlushFrameBatches(scratch.batches, to.frames);
}

void ReceivePath::OnCanPacket(const PacketView& packet, ReadState& read) {
    // A payload shorter than a frame is ignored rather than read past its end.
    if (packet.PayloadLength() < CAN_PAYLOAD_SIZE) return;
    std::uint32_t channel = 0;
    if (!IsErrorPacket(packet.Data())) {
        CanFrame frame;
        DecodeCanPacket(packet.Data(), frame, channel);
        if (frame.timestamp != 0) read.NoteStamp(frame.timestamp);
        if (!ChannelStarted(channel)) return;
        const std::uint32_t tag = read.serial - 1;
        frame.reserved[1] = static_cast<std::uint8_t>(tag & 0xFFu);
        frame.reserved[2] = static_cast<std::uint8_t>(tag >> 8 & 0xFFu);
        scratch.batches[channel].push_back(frame);
        return;
    }
    ErrInfo info;
    DecodeErrorPacket(packet.Data(), info, channel);
    if (ChannelStarted(channel) && info.errorCode != 0) {
        FlushReceived(read);
        to.errors[channel].Push(info);
    }
}

void ReceivePath::HandleReport(const PacketView& packet, ReadState& read) {
    DeviceReport report;
    if (DecodeReport(packet.Payload(), packet.PayloadLength(), report)) {
        FlushReceived(read);
        to.reports.Push(report);
    }
}

void ReceivePath::HandleMarker() {
    CanFrame marker;
    std::memset(&marker, 0, sizeof marker);
    marker.reserved[0] = 1;
    for (std::uint32_t channel = 0; channel < to.channelCount; ++channel) {
        if (ChannelStarted(channel)) scratch.batches[channel].push_back(marker);
    }
}

}  // namespace canwire::internal
