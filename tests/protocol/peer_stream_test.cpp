// PeerStream: reassembly of packets from reads cut anywhere, resync over noise and
// false headers, the per-call cap, the full ring and the storage that grows only
// as far as the held bytes need.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "protocol/checksum.h"
#include "protocol/peer_stream.h"

namespace canwire::internal::testing {
namespace {

std::vector<Bytes> AsBytes(const std::vector<Packet>& packets) {
    std::vector<Bytes> out;
    for (const Packet& p : packets) out.emplace_back(p.Data(), p.Data() + p.size);
    return out;
}

// Owned copies, or views into the stream's storage read before the next call.
enum class Extract { Copies, Views };
constexpr Extract kBothWays[] = {Extract::Copies, Extract::Views};

// Appends `read` and extracts until the stream yields no more, as repeated reads
// would; returns every packet in order.
std::vector<Bytes> Feed(PeerStream& stream, const std::uint8_t* read, std::size_t length,
                        Extract how = Extract::Copies) {
    std::vector<Bytes> out;
    stream.Append(read, length);
    if (how == Extract::Views) {
        std::vector<PacketView> views;
        while (stream.ExtractViews(views) != 0) {
            for (const PacketView& v : views) out.emplace_back(v.Data(), v.Data() + v.size);
        }
        return out;
    }
    std::vector<Packet> list;
    while (stream.ExtractPackets(list) != 0) {
        for (Bytes& b : AsBytes(list)) out.push_back(std::move(b));
    }
    return out;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
    return b;
}

// A noise byte can neither be a sync byte nor, after a false sync, a valid type.
std::uint8_t NoiseByte(std::mt19937& rng) {
    for (;;) {
        const auto b = static_cast<std::uint8_t>(rng());
        if (b != PACKET_SYNC && !IsValidPacketType(b)) return b;
    }
}

struct Mixed {
    Bytes stream;
    std::vector<Bytes> packets;  // the valid packets, in stream order
};

// Valid packets of every type and size (payloads full of random bytes, AA among
// them), with noise, false sync bytes and false headers with L = 255 between them.
Mixed MakeMixedStream(std::uint32_t seed) {
    std::mt19937 rng(seed);
    Mixed m;
    std::vector<std::size_t> falseHeaders;
    auto addPacket = [&](std::uint8_t type, std::size_t length) {
        const Bytes p = MakePacket(type, RandomBytes(rng, length));
        m.stream.insert(m.stream.end(), p.begin(), p.end());
        m.packets.push_back(p);
    };
    const std::size_t sizes[] = {20, 24, 1, 0, 25, 3, 255, 40, 20, 20};
    for (std::size_t round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            addPacket(static_cast<std::uint8_t>(1 + (i + round) % 6), sizes[i]);
            switch (rng() % 4) {
                case 0:  // noise
                    for (std::size_t n = 1 + rng() % 5; n > 0; --n) m.stream.push_back(NoiseByte(rng));
                    break;
                case 1:  // a false sync byte, alone or with a bad type
                    m.stream.push_back(PACKET_SYNC);
                    if (rng() % 2) m.stream.push_back(NoiseByte(rng));
                    break;
                default: break;  // packets back to back
            }
        }
        if (round < 3) {  // a false header that swallows what follows until 259 bytes are held
            falseHeaders.push_back(m.stream.size());
            const Bytes header = H("AA 01 00 FF");
            m.stream.insert(m.stream.end(), header.begin(), header.end());
        }
    }
    // Make each false header's checksum wrong for the 259 bytes that follow it; going
    // backwards, a fix only touches the windows of earlier headers, fixed later.
    for (auto it = falseHeaders.rbegin(); it != falseHeaders.rend(); ++it) {
        EXPECT_GE(m.stream.size() - *it, PACKET_MAX_SIZE) << "a false header needs 259 bytes behind it";
        std::uint8_t* h = m.stream.data() + *it;
        if (Checksum(h, static_cast<std::int32_t>(PACKET_MAX_SIZE), 2) == h[2]) h[2] ^= 0x01;
    }
    return m;
}

TEST(Reassembly, EveryCutIntoTwoReadsYieldsExactlyTheValidPackets) {
    const Mixed m = MakeMixedStream(7);
    ASSERT_EQ(m.packets.size(), 40u);
    for (Extract how : kBothWays) {
        for (std::size_t cut = 0; cut <= m.stream.size(); ++cut) {
            PeerStream stream("10.0.0.1:4001");
            std::vector<Bytes> got = Feed(stream, m.stream.data(), cut, how);
            for (Bytes& b : Feed(stream, m.stream.data() + cut, m.stream.size() - cut, how)) {
                got.push_back(std::move(b));
            }
            ASSERT_EQ(got, m.packets) << "cut at " << cut << " of " << m.stream.size();
        }
    }
}

TEST(Reassembly, RandomReadSizesYieldExactlyTheValidPackets) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 300; ++round) {
        const Mixed m = MakeMixedStream(static_cast<std::uint32_t>(round));
        PeerStream stream("10.0.0.1:4001");
        std::vector<Bytes> got;
        const std::size_t maxRead = round == 0 ? 1 : 1 + rng() % 1024;  // round 0 trickles byte by byte
        const Extract how = kBothWays[round % 2];
        for (std::size_t at = 0; at < m.stream.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % maxRead, m.stream.size() - at);
            for (Bytes& b : Feed(stream, m.stream.data() + at, n, how)) got.push_back(std::move(b));
            at += n;
        }
        ASSERT_EQ(got, m.packets) << "round " << round;
        EXPECT_LT(stream.Count(), 4u) << "at most a partial header beginning AA is left";
    }
}

TEST(Reassembly, EdgeCases) {
    const Bytes marker = H("AA 05 AF 00");
    const Bytes heartbeat = H("AA 03 A8 01 00");
    const Bytes can = MakePacket(PT_CAN, H("00 00 00 00 00 00 01 23 00 00 00 02 11 22 00 00 00 00 00 00"));
    const Bytes longest = MakePacket(PT_SERIAL_TEXT, Bytes(255, 0xAA));
    // A false header L = 255 with two packets and filler inside its 259 bytes.
    Bytes falseHeader = Cat({H("AA 01 00 FF"), can, marker, Bytes(259 - 32, 0x11)});
    if (Checksum(falseHeader.data(), 259, 2) == falseHeader[2]) falseHeader[2] ^= 1;
    const Bytes falseHeaderHead(falseHeader.begin(), falseHeader.end() - 1);
    const Bytes falseHeaderLast(falseHeader.end() - 1, falseHeader.end());

    struct Read {
        Bytes bytes;
        std::vector<Bytes> packets;  // extracted after this read
        std::uint64_t held;          // bytes left in the stream
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
    };
    const Case cases[] = {
        {"two whole packets and half a third",
         {{Cat({marker, can, Bytes(can.begin(), can.begin() + 10)}), {marker, can}, 10},
          {Bytes(can.begin() + 10, can.end()), {can}, 0}}},
        {"a packet over three reads",
         {{Bytes(can.begin(), can.begin() + 2), {}, 2},
          {Bytes(can.begin() + 2, can.begin() + 15), {}, 15},
          {Bytes(can.begin() + 15, can.end()), {can}, 0}}},
        {"noise before the sync dropped with fewer than 4 held", {{H("00 13 AA"), {}, 1}, {H("05 AF 00"), {marker}, 0}}},
        {"partial header held until its fourth byte", {{H("AA 05 AF"), {}, 3}, {H("00"), {marker}, 0}}},
        {"false sync before a marker", {{H("AA AA 05 AF 00"), {marker}, 0}}},
        {"type 0 and type 7 are never valid",
         {{Cat({MakePacket(0, H("10")), MakePacket(7, {}), marker}), {marker}, 0}}},
        {"L = 255 is valid", {{longest, {longest}, 0}}},
        {"wrong checksum waits for the whole packet, then is dropped",
         {{H("AA 03 A9 01"), {}, 4}, {H("00"), {}, 0}, {heartbeat, {heartbeat}, 0}}},
        {"false header holds everything until 259 bytes, then resyncs",
         {{falseHeaderHead, {}, 258}, {falseHeaderLast, {can, marker}, 0}}},
        {"empty read changes nothing", {{H("AA 05"), {}, 2}, {{}, {}, 2}, {H("AF 00"), {marker}, 0}}},
    };
    for (const Case& c : cases) {
        PeerStream stream("127.0.0.1:1");
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            const Read& r = c.reads[i];
            EXPECT_EQ(Feed(stream, r.bytes.data(), r.bytes.size()), r.packets) << c.name << ", read " << i;
            EXPECT_EQ(stream.Count(), r.held) << c.name << ", read " << i;
        }
    }
}

TEST(Reassembly, HeartbeatWithAnyOneByteChangedIsInvalid) {
    for (std::size_t i = 0; i < 5; ++i) {
        for (int delta : {1, 0x80}) {
            Bytes bad = H("AA 03 A8 01 00");
            bad[i] = static_cast<std::uint8_t>(bad[i] ^ delta);
            PeerStream stream("p");
            EXPECT_TRUE(Feed(stream, bad.data(), bad.size()).empty()) << "byte " << i << " ^ " << delta;
        }
    }
}

TEST(Reassembly, OneCallTakesAtMost1000Packets) {
    Bytes read;
    for (int i = 0; i < 1001; ++i) {
        const Bytes p = MakePacket(PT_SERIAL_BYTES, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
        read.insert(read.end(), p.begin(), p.end());
    }
    PeerStream stream("p");
    stream.Append(read.data(), read.size());
    std::vector<Packet> list;
    ASSERT_EQ(stream.ExtractPackets(list), MAX_PACKETS_PER_CALL);
    EXPECT_EQ(list.front().Payload()[0], 0);
    EXPECT_EQ(list.back().Payload()[0], 999 & 0xFF);
    EXPECT_EQ(stream.Count(), 6u) << "the last packet stays in the stream";
    const std::size_t capacityKept = list.capacity();
    ASSERT_EQ(stream.ExtractPackets(list), 1u) << "extraction without a new read finds it";
    EXPECT_EQ(list[0].Payload()[0], 1000 & 0xFF);
    EXPECT_EQ(list[0].Payload()[1], 1000 >> 8);
    EXPECT_EQ(list.capacity(), capacityKept);
    EXPECT_EQ(stream.ExtractPackets(list), 0u);
    EXPECT_TRUE(list.empty());
}

TEST(Reassembly, FullRingDropsTheTailOfARead) {
    // 24-byte packets with no AA inside: 0x100000 / 24 leaves the 43691st cut after
    // 16 bytes, and everything after it in the read is dropped.
    const Bytes can = MakePacket(PT_CAN, Bytes(20, 0x11));
    const std::size_t whole = STREAM_CAPACITY / can.size();
    Bytes read;
    for (std::size_t i = 0; i < whole + 100; ++i) read.insert(read.end(), can.begin(), can.end());
    PeerStream stream("p");
    stream.Append(read.data(), read.size());
    EXPECT_EQ(stream.Count(), STREAM_CAPACITY);
    EXPECT_EQ(stream.StorageBytes(), STREAM_CAPACITY);
    stream.Append(can.data(), can.size());
    EXPECT_EQ(stream.Count(), STREAM_CAPACITY) << "a full ring takes nothing";

    EXPECT_EQ(Feed(stream, nullptr, 0).size(), whole);
    EXPECT_EQ(stream.Count(), STREAM_CAPACITY % can.size()) << "the cut packet waits for its rest";
    // Its rest never comes: the next read completes it with the wrong 8 bytes
    // (AA 03 A8 01 00 AA 01 BF, whose XOR is 14, not 0), its checksum fails, and
    // resync finds the packets behind it.
    const Bytes heartbeat = H("AA 03 A8 01 00");
    const Bytes next = Cat({heartbeat, can});
    EXPECT_EQ(Feed(stream, next.data(), next.size()), (std::vector<Bytes>{heartbeat, can}));
    EXPECT_EQ(stream.Count(), 0u);
}

// Views of a ring that wraps: the packet that runs past the end of the storage is
// made whole, every other one is a view of the storage itself, and each stays
// intact until the stream's next call.
TEST(Reassembly, ViewsOfAWrappedRingHoldWholePackets) {
    // 24-byte packets numbered in their payload, 10 per read: the 256-byte storage
    // wraps on the second read, its eleventh packet runs from offset 240 to 8.
    auto packets = [](int first, int n) {
        Bytes b;
        for (int i = first; i < first + n; ++i) {
            const Bytes p = MakePacket(PT_CAN, Bytes(20, static_cast<std::uint8_t>(i)));
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    };
    PeerStream stream("p");
    std::vector<PacketView> views;
    int next = 0;
    for (int read = 0; read < 40; ++read) {
        const Bytes bytes = packets(next, 10);
        stream.Append(bytes.data(), bytes.size());
        ASSERT_EQ(stream.ExtractViews(views), 10u) << "read " << read;
        for (const PacketView& v : views) {
            ASSERT_EQ(v.size, 24u);
            EXPECT_EQ(Bytes(v.Data(), v.Data() + v.size), packets(next, 1)) << "packet " << next;
            ++next;
        }
    }
    EXPECT_EQ(stream.StorageBytes(), 256u);
    EXPECT_EQ(stream.Count(), 0u);
}

TEST(Reassembly, HeldBytesSurviveGrowthOfAWrappedRing) {
    // 5-byte packets numbered in their payload: 40 of them fill 200 bytes.
    auto run = [](int first) {
        Bytes b;
        for (int i = first; i < first + 40; ++i) {
            const Bytes p = MakePacket(PT_SERIAL_BYTES, {static_cast<std::uint8_t>(i)});
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    };
    PeerStream stream("p");
    const Bytes a = run(0), b = run(40), c = run(80);
    EXPECT_EQ(Feed(stream, a.data(), a.size()).size(), 40u);
    const std::size_t smallStorage = stream.StorageBytes();
    stream.Append(b.data(), b.size());  // wraps round the small storage
    EXPECT_EQ(stream.StorageBytes(), smallStorage);
    const std::vector<Bytes> got = Feed(stream, c.data(), c.size());  // grows while wrapped
    EXPECT_GT(stream.StorageBytes(), smallStorage);
    ASSERT_EQ(got.size(), 80u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i][4], 40 + i) << i;
}

TEST(PeerStreamMemory, IdleStreamsCostAFewHundredBytesAndOneCanStillFill) {
    const Bytes can = MakePacket(PT_CAN, Bytes(20, 0x22));
    const Bytes read = Cat({can, can, Bytes(can.begin(), can.begin() + 12)});
    std::vector<std::unique_ptr<PeerStream>> streams;
    std::size_t total = 0;
    for (int i = 0; i < 1000; ++i) {
        streams.push_back(std::make_unique<PeerStream>("10.0.0." + std::to_string(i % 250) + ":" + std::to_string(i)));
        EXPECT_EQ(Feed(*streams.back(), read.data(), read.size()).size(), 2u);
        EXPECT_EQ(streams.back()->Count(), 12u);
        total += streams.back()->StorageBytes();
    }
    EXPECT_LT(total, std::size_t{1} << 20) << "1000 idle streams in under 1 MiB";

    const Bytes big(STREAM_CAPACITY + 1000, 0x5A);
    streams.front()->Append(big.data(), big.size());
    EXPECT_EQ(streams.front()->Count(), STREAM_CAPACITY);
    EXPECT_EQ(streams.front()->StorageBytes(), STREAM_CAPACITY);
}

}  // namespace
}  // namespace canwire::internal::testing
