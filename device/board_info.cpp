// Board information: the 80-byte record of what the device object holds now.
// A device that never connected reads 00 01 00 01 00 01 00 01 00 00, the channel
// count, 60 zero bytes, a zero byte, the 16-bit work mode, 00 00 and 4 zero bytes.
// Threading: host threads; the work mode and the texts are each copied whole under
// their part's lock first, each lock alone.
#include <algorithm>
#include <cstring>

#include "device/device.h"

namespace canwire::internal {

bool Device::ReadBoardInfo(BoardInfo* info) {
    if (info == nullptr) return false;
    const std::int32_t mode = deviceSettings.Current().workMode;
    const DeviceTexts::Snapshot learnt = texts.Read();
    const std::string& serial = learnt.serial;
    const std::string& peer = learnt.peer;
    BoardInfo record;
    std::memset(&record, 0, sizeof record);
    record.fixedWord0 = record.fixedWord1 = record.fixedWord2 = record.fixedWord3 = 0x0100;
    record.channelCount = static_cast<std::uint8_t>(channelCount);
    record.workMode = static_cast<std::uint16_t>(mode);
    record.hasPeer = peer.empty() ? 0 : 1;
    // Fixed-width fields: a text that fills one leaves no terminating zero.
    std::memcpy(record.serial, serial.data(), std::min(serial.size(), sizeof record.serial));
    std::memcpy(record.peerText, peer.data(), std::min(peer.size(), sizeof record.peerText));
    std::memcpy(info, &record, sizeof record);
    return true;
}

}  // namespace canwire::internal
