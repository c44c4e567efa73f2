/* SLP framing against the recorded serial sessions: CRC-16 and header
 * checksum of every real packet, and the reader's resynchronisation. */
#include <gtest/gtest.h>

#include <dirent.h>

#include <random>
#include <string>
#include <vector>

#include "fixture_file.h"
#include "link_fixture.h"
#include "link/slp.h"

namespace
{

using bytes = std::vector<unsigned char>;

std::vector<std::string> serial_recordings()
{
    std::vector<std::string> names;
    require_fixture_dir(RECORDINGS_DIR);
    DIR *dir = opendir(RECORDINGS_DIR);
    if (!dir) return names;
    while (dirent *e = readdir(dir)) {
        std::string n = e->d_name, suffix = ".serial-net.json";
        if (n.size() > suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
    }
    closedir(dir);
    return names;
}

/* One direction of a recording as one byte stream. */
bytes stream_of(const std::vector<recorded_io> &session, bool from_handheld)
{
    bytes out;
    for (const auto &io : session)
        if (io.from_handheld == from_handheld)
            out.insert(out.end(), io.data.begin(), io.data.end());
    return out;
}

std::vector<slp_packet> read_all(slp_reader *r)
{
    std::vector<slp_packet> out;
    slp_packet p;
    while (slp_reader_next(r, &p))
        out.push_back(p);
    return out;
}

bytes encode(const slp_packet &p)
{
    bytes out;
    slp_encode(p.dest, p.src, p.type, p.tid, p.body, &out);
    return out;
}

const bytes wakeup_ack = hex_bytes("beefed0303020004ffa502c0000a1a85");

TEST(SlpCrc, CheckValueAndWorkedExample)
{
    const char *check = "123456789";
    EXPECT_EQ(slp_crc16(reinterpret_cast<const unsigned char *>(check), 9), 0x31C3);
    /* The running CRC after the first bytes of the desktop's wakeup ACK. */
    const uint16_t after[] = {0x4615, 0x31c3, 0xc9f1, 0x8906, 0x36c2, 0xb4d7, 0x305f,
                              0x29d7, 0x7cbb, 0xe154, 0x994d, 0x86dc, 0x2d4e, 0x1a85};
    uint16_t crc = 0;
    for (size_t i = 0; i < 14; i++) {
        crc = slp_crc16(&wakeup_ack[i], 1, crc);
        EXPECT_EQ(crc, after[i]) << "after byte " << i;
    }
    EXPECT_EQ(slp_header_checksum(wakeup_ack.data()), 0xa5);
}

/* Every packet of every serial recording parses with no byte skipped and
 * re-encodes to the same bytes: checksum and CRC agree with the devices'. */
TEST(SlpRecordings, EveryRecordedPacketRoundTrips)
{
    auto names = serial_recordings();
    ASSERT_GE(names.size(), 7u);
    long packets = 0;
    for (const auto &name : names) {
        auto session = load_recording(name);
        for (bool from_handheld : {true, false}) {
            bytes stream = stream_of(session, from_handheld);
            slp_reader r;
            slp_reader_feed(&r, stream.data(), stream.size());
            bytes again;
            for (const auto &p : read_all(&r)) {
                bytes one = encode(p);
                again.insert(again.end(), one.begin(), one.end());
                packets++;
            }
            EXPECT_EQ(r.skipped_bytes, 0) << name;
            EXPECT_EQ(r.bad_headers + r.bad_crcs, 0) << name;
            EXPECT_EQ(again, stream) << name << (from_handheld ? " read" : " write");
        }
    }
    EXPECT_GT(packets, 1000);
}

/* Fed as recorded, one read at a time (the recordings split `be` from the
 * rest of a packet), the reader gives the same packets. */
TEST(SlpRecordings, SplitReadsGiveTheSamePackets)
{
    auto session = load_recording("no-op-test.serial-net.json");
    slp_reader whole, pieces;
    bytes stream = stream_of(session, true);
    slp_reader_feed(&whole, stream.data(), stream.size());
    std::vector<slp_packet> got;
    for (const auto &io : session) {
        if (!io.from_handheld) continue;
        for (unsigned char b : io.data) {
            slp_reader_feed(&pieces, &b, 1);
            for (auto &p : read_all(&pieces))
                got.push_back(p);
        }
    }
    auto want = read_all(&whole);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(encode(got[i]), encode(want[i]));
    /* Ten loopback packets come before the first WAKEUP. */
    ASSERT_GT(want.size(), 11u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(want[i].type, (unsigned)SLP_TYPE_LOOPBACK);
        EXPECT_TRUE(want[i].body.empty());
    }
    EXPECT_EQ(want[10].type, (unsigned)SLP_TYPE_PADP);
    EXPECT_EQ(want[10].tid, 0xFFu);
}

TEST(SlpEncode, RecordedWakeupAck)
{
    bytes out;
    bytes body = {0x02, 0xc0, 0x00, 0x0a};
    ASSERT_EQ(slp_encode(3, 3, 2, 0xFF, body, &out), 0);
    EXPECT_EQ(out, wakeup_ack);
    bytes big(0x10000);
    EXPECT_LT(slp_encode(3, 3, 2, 1, big, &out), 0);
}

/* Damage on the line: what survives. `good` is a valid packet; each case
 * builds a stream around it and names how many packets must come out. */
TEST(SlpReader, Resynchronises)
{
    bytes wakeup = hex_bytes("beefed030302000effaf01c0000a0110010300000001c2006d2e");
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    bytes bad_header = wakeup;
    bad_header[9] ^= 1;
    bytes bad_crc = wakeup;
    bad_crc[15] ^= 0x40;
    bytes short_one = wakeup; /* one byte lost inside the body */
    short_one.erase(short_one.begin() + 14);
    bytes false_start = {0xbe, 0xef, 0x00, 0xbe, 0xbe, 0xef};
    struct {
        const char *name;
        bytes stream;
        size_t packets;
    } cases[] = {
        {"garbage before", cat({{0x00, 0xff, 0xbe, 0x12}, wakeup}), 1},
        {"false signature starts", cat({false_start, wakeup}), 1},
        {"bad header checksum", cat({bad_header, wakeup}), 1},
        {"bad CRC", cat({bad_crc, wakeup}), 1},
        {"lost byte swallows the next packet's start", cat({short_one, wakeup, wakeup}), 2},
        {"two good, damage between", cat({wakeup, bad_crc, wakeup_ack}), 2},
    };
    for (const auto &c : cases) {
        slp_reader r;
        slp_reader_feed(&r, c.stream.data(), c.stream.size());
        auto got = read_all(&r);
        EXPECT_EQ(got.size(), c.packets) << c.name;
        if (!got.empty()) {
            EXPECT_EQ(got.back().type, (unsigned)SLP_TYPE_PADP) << c.name;
        }
    }
}

/* Random noise between packets, random bodies and random read sizes:
 * every packet comes out, in order, and nothing else. */
TEST(SlpReader, NoiseBetweenPacketsLosesNothing)
{
    std::mt19937 rng(20261221);
    auto below = [&](unsigned n) { return (unsigned)(rng() % n); };
    std::vector<bytes> sent;
    bytes stream;
    for (int i = 0; i < 300; i++) {
        size_t noise = below(24);
        for (size_t j = 0; j < noise; j++) {
            /* Signature fragments now and then, to tempt the scanner. */
            static const unsigned char pieces[] = {0xbe, 0xef, 0xed};
            stream.push_back(below(4) == 0 ? pieces[below(3)] : (unsigned char)rng());
        }
        bytes body(below(i % 10 == 0 ? 1100 : 40));
        for (auto &b : body)
            b = (unsigned char)rng();
        bytes packet;
        slp_encode(3, 3, below(4), below(256), body, &packet);
        sent.push_back(packet);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    slp_reader r;
    std::vector<bytes> got;
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min<size_t>(1 + below(300), stream.size() - at);
        slp_reader_feed(&r, stream.data() + at, n);
        at += n;
        for (const auto &p : read_all(&r))
            got.push_back(encode(p));
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], sent[i]) << "packet " << i;
}

/* A packet cut short waits for the rest; when the line stalls it is given
 * up and the next packet is read. */
TEST(SlpReader, StallDropsAPartialPacket)
{
    bytes wakeup = hex_bytes("beefed030302000effaf01c0000a0110010300000001c2006d2e");
    slp_reader r;
    slp_reader_feed(&r, wakeup.data(), 20);
    slp_packet p;
    EXPECT_EQ(slp_reader_next(&r, &p), 0);
    EXPECT_TRUE(slp_reader_partial(&r));
    slp_reader_stall(&r);
    slp_reader_feed(&r, wakeup.data(), wakeup.size());
    auto got = read_all(&r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body.size(), 14u);
    EXPECT_FALSE(slp_reader_partial(&r));
}

} // namespace
