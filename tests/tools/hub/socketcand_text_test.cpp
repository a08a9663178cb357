// socketcand's text protocol as the hub reads and writes it: every command form
// python-can 4.1 and 4.6 and socketcand's own description use, and the lines sent.
// Threading: test thread only.
#include <gtest/gtest.h>

#include "tools/hub/socketcand_text.h"

namespace canwire::hub {
namespace {

using Kind = SocketcandCommand::Kind;

struct CommandCase {
    const char* text;
    Kind kind;
    std::uint32_t id;
    bool extended;
    std::uint8_t length;
    std::uint8_t firstByte;
};

TEST(SocketcandText, CommandsAsBothClientsWriteThem) {
    const CommandCase cases[] = {
        {" open can0 ", Kind::Open, 0, false, 0, 0},
        {" open can3 ", Kind::Open, 0, false, 0, 0},
        {" open can4 ", Kind::Bad, 0, false, 0, 0},   // a 4-channel device has no can4
        {" open vcan0 ", Kind::Bad, 0, false, 0, 0},
        {" rawmode ", Kind::RawMode, 0, false, 0, 0},
        {" echo ", Kind::Echo, 0, false, 0, 0},
        {" send 123 2 11 22 ", Kind::Send, 0x123, false, 2, 0x11},       // 4.6.1, standard
        {" send 12345678 1 a ", Kind::Send, 0x12345678, true, 1, 0x0A},  // 8 digits: extended
        {" send 00000123 0 ", Kind::Send, 0x123, true, 0, 0},            // extended, padded
        {" send 12345 1 ff ", Kind::Send, 0x12345, true, 1, 0xFF},       // 4.1.0 writes ids unpadded
        {" send 7FF 8 1 2 3 4 5 6 7 8 ", Kind::Send, 0x7FF, false, 8, 1},
        {" send 123 2 11 ", Kind::Bad, 0, false, 0, 0},                  // fewer bytes than the length
        {" send 123 9 1 2 3 4 5 6 7 8 9 ", Kind::Bad, 0, false, 0, 0},
        {" send 20000000 0 ", Kind::Bad, 0, false, 0, 0},                // above 29 bits
        {" send 123 1 100 ", Kind::Bad, 0, false, 0, 0},
        {" send xyz 0 ", Kind::Bad, 0, false, 0, 0},
        {" bcmmode ", Kind::Unsupported, 0, false, 0, 0},
        {" isotpmode ", Kind::Unsupported, 0, false, 0, 0},
        {" hello ", Kind::Unknown, 0, false, 0, 0},
        {"  ", Kind::Bad, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        const SocketcandCommand command = ParseSocketcandCommand(c.text, 4);
        EXPECT_EQ(command.kind, c.kind) << c.text;
        if (c.kind != Kind::Send || command.kind != Kind::Send) continue;
        EXPECT_EQ(command.frame.id, c.id) << c.text;
        EXPECT_EQ(command.frame.isExtended, c.extended ? 1 : 0) << c.text;
        EXPECT_EQ(command.frame.length, c.length) << c.text;
        EXPECT_EQ(command.frame.data[0], c.firstByte) << c.text;
    }
    EXPECT_EQ(ParseSocketcandCommand(" open can3 ", 4).channel, 3u);
    EXPECT_EQ(ParseSocketcandCommand(" open can3 ", 2).kind, Kind::Bad);
}

TEST(SocketcandText, FrameAndErrorLines) {
    CanFrame frame{};
    frame.id = 0x123;
    frame.length = 4;
    frame.data[0] = 0x1A;
    frame.data[1] = 0x22;
    frame.data[2] = 0x03;
    frame.data[3] = 0x44;
    EXPECT_EQ(SocketcandFrameLine(frame, 23424242), "< frame 123 23.424242 1A220344 >");
    frame.isExtended = 1;
    frame.id = 0xABC;
    frame.length = 0;
    // An empty frame keeps both spaces: python-can splits on them.
    EXPECT_EQ(SocketcandFrameLine(frame, 1703255000000001), "< frame 00000ABC 1703255000.000001  >");
    frame.isRemote = 1;
    EXPECT_EQ(SocketcandFrameLine(frame, 0), "");  // socketcand sends no remote frames
    EXPECT_EQ(SocketcandErrorLine(0x20000088, 1500000), "< error 088 1.500000 >");
}

}  // namespace
}  // namespace canwire::hub
