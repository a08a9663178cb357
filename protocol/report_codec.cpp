// PT_REPORT payload <-> DeviceReport. Payload offsets: 0, 4, 8 are 32-bit fields,
// 12..22 step 2 are 16-bit fields, all big-endian. Example: payload bytes 12..13 of
// 01 02 give word0 = 0x0102.
// Threading: pure functions, any thread.
#include "protocol/report_codec.h"

#include "protocol/big_endian.h"

namespace canwire::internal {

bool DecodeReport(const std::uint8_t* payload, std::size_t payloadLength, DeviceReport& report) {
    // A short payload is refused rather than read past its end.
    if (payload == nullptr || payloadLength < REPORT_PAYLOAD_SIZE) return false;
    report.dword0 = LoadBe32(payload + 0);
    report.dword1 = LoadBe32(payload + 4);
    report.dword2 = LoadBe32(payload + 8);
    report.word0 = LoadBe16(payload + 12);
    report.word1 = LoadBe16(payload + 14);
    report.word2 = LoadBe16(payload + 16);
    report.word3 = LoadBe16(payload + 18);
    report.word4 = LoadBe16(payload + 20);
    report.word5 = LoadBe16(payload + 22);
    return true;
}

void EncodeReport(const DeviceReport& report, std::uint8_t* payload) {
    StoreBe32(payload + 0, report.dword0);
    StoreBe32(payload + 4, report.dword1);
    StoreBe32(payload + 8, report.dword2);
    StoreBe16(payload + 12, report.word0);
    StoreBe16(payload + 14, report.word1);
    StoreBe16(payload + 16, report.word2);
    StoreBe16(payload + 18, report.word3);
    StoreBe16(payload + 20, report.word4);
    StoreBe16(payload + 22, report.word5);
}

}  // namespace canwire::internal
