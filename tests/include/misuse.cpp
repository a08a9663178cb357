// Misuses of the C++ interface that must not compile, one per macro, and, with no
// macro, the correct uses beside them, which must compile warning-free (so a
// failure is the misuse's own). Compiled by compile_check.cmake, never linked.
// Threading: not applicable (compiled only).
#include <array>
#include <chrono>
#include <system_error>

#include "canwire/canwire.hpp"

using namespace std::chrono_literals;

int main() {
    std::error_code ec;
    canwire::Device device{canwire::Model::FourChannel, 0, ec};
#if defined(MISUSE_RVALUE_DATA)
    // A view into a temporary frame, dangling at the end of the statement.
    const canwire::DataView bytes = canwire::Frame{0x123, {0x11, 0x22}}.data();
    (void)bytes;
#elif defined(MISUSE_DISCARDED_START)
    // The discarded Channel would reset the channel at once.
    device.start(0, ec);
#elif defined(MISUSE_DISCARDED_RECEIVE)
    const canwire::Channel channel = device.start(0, ec);
    std::array<canwire::Frame, 4> buffer;
    channel.receive(buffer, 10ms, ec);
#elif defined(MISUSE_DISCARDED_PARSE)
    canwire::Frame::parse("123#11", ec);
#elif defined(MISUSE_DISCARDED_PARTIAL_SEND)
    const canwire::Channel channel = device.start(0, ec);
    const std::array<canwire::Frame, 2> frames{};
    channel.send(frames);  // how many went is the result
#elif defined(MISUSE_DISCARDED_GETTER)
    device.link_timeout(ec);  // a getter whose value is dropped reads for nothing
#elif defined(MISUSE_DISCARDED_PENDING)
    const canwire::Channel channel = device.start(0, ec);
    channel.pending();
#elif defined(MISUSE_DISCARDED_READ_ERROR)
    const canwire::Channel channel = device.start(0, ec);
    channel.read_error(ec);  // the event taken would be lost
#elif defined(MISUSE_DISCARDED_REPORTS)
    device.reports(ec);  // the reports moved out would be lost
#elif defined(MISUSE_DISCARDED_TO_STRING)
    canwire::Frame{0x123, {}}.to_string();
#elif defined(MISUSE_COPIED_DEVICE)
    canwire::Device copy = device;  // one Device per device
    (void)copy;
#elif defined(MISUSE_COPIED_CHANNEL)
    canwire::Channel channel = device.start(0, ec);
    canwire::Channel copy = channel;  // one Channel per channel
    (void)copy;
#elif defined(MISUSE_WORK_MODE_AS_NUMBER)
    const canwire::BoardInfo info = device.board_info(ec);
    return info.work_mode == 1 ? 1 : 0;  // a WorkMode, not a number
#else
    const canwire::Frame frame{0x123, {0x11, 0x22}};
    const canwire::DataView bytes = frame.data();
    const ::CanFrame record = canwire::Frame{0x1, {}}.raw();  // a copy of the temporary's record
    const canwire::Channel channel = device.start(0, ec);
    std::array<canwire::Frame, 4> buffer;
    const canwire::FrameView frames = channel.receive(buffer, 10ms, ec);
    channel.send(frame, ec);  // the error_code says whether it went
    const canwire::Frame parsed = canwire::Frame::parse("123#11", ec);
    return static_cast<int>(bytes.size() + record.length + frames.size() + parsed.length());
#endif
    return 0;
}
