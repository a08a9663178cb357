// Board information: the 80-byte record of what the device object holds now.
// A device that never connected reads 00 01 00 01 00 01 00 01 00 00, the channel
// count, 60 zero bytes, a zero byte, the 16-bit work mode, 00 00 and 4 zero bytes.
// Threading: host threads; the work mode is read under settingsMutex and the texts
// are copied whole under textsMutex first, each lock alone.
#include <algorithm>
#include <cstring>

#include "device/device.h"

namespace canwire::internal {

bool Device::ReadBoardInfo(BoardInfo* info) {
    if (info == nullptr) return false;
    std::string serial;
    std::string peer;
    std::int32_t mode = 0;
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        mode = workMode;
    }
    {
        std::lock_guard<std::mutex> guard(textsMutex);
        serial = serialText.empty() ? serialHex : serialText;
        peer = primaryPeer;
    }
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
