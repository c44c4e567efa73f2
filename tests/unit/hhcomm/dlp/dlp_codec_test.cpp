/* The DLP message codec: wrappers, padding, ProcessRPC, malformed input. */
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace
{

using bytes = std::vector<unsigned char>;

// Encodes into a temporary hh_buffer and copies the used bytes out before the buffer is freed, so
// the caller owns an independent vector. The check is an EXPECT because gtest's ASSERT macros need
// a void function; after a failed encode the test is marked failed but carries on with whatever
// bytes were written.
bytes encode(const dlp_request &req)
{
    hh_buffer *b = hh_buffer_new(0);
    EXPECT_GE(dlp_encode_request(req, b), 0);
    bytes out(b->data, b->data + b->used);
    hh_buffer_free(b);
    return out;
}

// The overload for responses, with the same copy-then-free order. The argument's type picks the
// encoder, so tests can write encode(x) for both directions.
bytes encode(const dlp_response &res)
{
    hh_buffer *b = hh_buffer_new(0);
    EXPECT_GE(dlp_encode_response(res, b), 0);
    bytes out(b->data, b->data + b->used);
    hh_buffer_free(b);
    return out;
}

TEST(DlpCodec, RecordedMessagesDecode)
{
    /* ReadSysInfo from an emulated Palm IIIc: two tiny arguments. */
    bytes sys = hex_bytes("92020000200e0410300000010000000400020000210c00010002000300000000ffe1");
    // Traced by hand: 92 is function 0x12 with the response bit 0x80, then argc 2 and error 0000.
    // 20 0e opens argument 0x20 with 14 bytes, and 21 0c opens argument 0x21 with 12 bytes.
    dlp_response res;
    ASSERT_EQ(dlp_decode_response(sys.data(), sys.size(), &res), 0);
    EXPECT_EQ(res.function, DLP_ReadSysInfo);
    EXPECT_EQ(res.error, 0);
    ASSERT_EQ(res.args.size(), 2u);
    EXPECT_EQ(res.args[1].id, 0x21);
    EXPECT_EQ(res.args[1].data.size(), 12u);
    EXPECT_EQ(encode(res), sys);

    /* ReadAppBlock answered with a small wrapper (284 bytes). */
    bytes app = hex_bytes("9b010000a000011c011a");
    // The ten bytes above are the 4-byte response header, the wrapper a0 00 01 1c (0x80 | 0x20,
    // filler, size 0x011c = 284) and the first two data bytes. The resize fills the rest of the
    // data with zeros.
    app.resize(4 + 4 + 284);
    // res still holds the two arguments decoded above, so the count of 1 below also shows that
    // decoding replaces the list instead of appending to it.
    ASSERT_EQ(dlp_decode_response(app.data(), app.size(), &res), 0);
    ASSERT_EQ(res.args.size(), 1u);
    EXPECT_EQ(res.args[0].id, 0x20);
    EXPECT_EQ(res.args[0].data.size(), 284u);
    EXPECT_EQ(encode(res), app);

    /* A failed request: argc 0, error 5. */
    bytes fail = hex_bytes("9a000005");
    ASSERT_EQ(dlp_decode_response(fail.data(), fail.size(), &res), 0);
    EXPECT_EQ(res.function, DLP_DeleteDB);
    EXPECT_EQ(res.error, DLP_ERR_NOT_FOUND);
    EXPECT_TRUE(res.args.empty());

    // A request header is only function and argc, with no error field and no response bit. Here 17
    // 01 is followed by 20 09: nine data bytes, made of two leading bytes, the six letters of
    // MemoDB and its NUL.
    bytes open = hex_bytes("1701200900804d656d6f444200");
    dlp_request req;
    ASSERT_EQ(dlp_decode_request(open.data(), open.size(), &req), 0);
    EXPECT_EQ(req.function, DLP_OpenDB);
    ASSERT_EQ(req.args.size(), 1u);
    EXPECT_EQ(encode(req), open);
}

TEST(DlpCodec, WrapperFollowsSize)
{
    // Sizes sit on both sides of each limit. Up to 255 the size fits one byte (2-byte wrapper), up
    // to 65535 two bytes (4-byte wrapper, flag 0x80), and beyond that four bytes (6-byte wrapper,
    // flag 0x40). The flag is or-ed onto the id, so 0x20 becomes 0xA0 or 0x60.
    const struct {
        size_t size;
        unsigned char first; /* wrapper's first byte for id 0x20 */
        size_t header;
    } cases[] = {{0, 0x20, 2}, {255, 0x20, 2}, {256, 0xA0, 4}, {65535, 0xA0, 4}, {65536, 0x60, 6}};
    for (const auto &c : cases) {
        dlp_request req{DLP_WriteRecord, {{0x20, bytes(c.size, 0xAB)}}};
        bytes wire = encode(req);
        // The leading 2 is the request header, so 256 data bytes give 2 + 4 + 256 = 262. This has
        // to be an ASSERT because wire[2] is read next.
        ASSERT_EQ(wire.size(), 2 + c.header + c.size) << c.size;
        EXPECT_EQ(wire[2], c.first) << c.size;
        dlp_request back;
        ASSERT_EQ(dlp_decode_request(wire.data(), wire.size(), &back), 0) << c.size;
        ASSERT_EQ(back.args.size(), 1u);
        EXPECT_EQ(back.args[0].id, 0x20);
        EXPECT_EQ(back.args[0].data.size(), c.size);
    }
}

TEST(DlpCodec, OddArgumentsArePaddedToEvenOffsets)
{
    // Argument 0x20 takes 2 + 3 = 5 bytes and needs a pad byte, 0x21 takes 4 and needs none, and
    // 0x22 takes 3 but comes last.
    dlp_request req{DLP_CloseDB, {{0x20, {1, 2, 3}}, {0x21, {4, 5}}, {0x22, {6}}}};
    bytes wire = encode(req);
    /* The pad byte follows an odd argument only when another comes next. */
    EXPECT_EQ(wire, hex_bytes("1903"
                              "2003010203"
                              "00"
                              "21020405"
                              "220106"));
    // The decoder has to skip the pad byte as well. If it did not, it would take the 00 for the
    // next wrapper's id and misread everything after it.
    dlp_request back;
    ASSERT_EQ(dlp_decode_request(wire.data(), wire.size(), &back), 0);
    ASSERT_EQ(back.args.size(), 3u);
    EXPECT_EQ(back.args[1].data, (bytes{4, 5}));
    EXPECT_EQ(back.args[2].data, (bytes{6}));

    // The response header is four bytes instead of two. Both are even, so the parity rule gives
    // the same result: 2 + 1 = 3 bytes, then one pad.
    dlp_response res{DLP_ReadRecord, 0, {{0x20, {9}}, {0x21, {8}}}};
    EXPECT_EQ(encode(res), hex_bytes("a0020000"
                                     "200109"
                                     "00"
                                     "210108"));
}

TEST(DlpCodec, BothLongWrappersDecode)
{
    // Both forms carry a 4-byte size, 3 here. In 60 00 the id is the low six bits of the first
    // byte and the second is filler; in c0 20 the top two bits mark the form and the other 14 bits
    // are the id, 0x0020.
    for (const char *hex : {"1b01"
                            "6000"
                            "00000003"
                            "616263",
                            "1b01"
                            "c020"
                            "00000003"
                            "616263"}) {
        bytes wire = hex_bytes(hex);
        dlp_request req;
        ASSERT_EQ(dlp_decode_request(wire.data(), wire.size(), &req), 0) << hex;
        ASSERT_EQ(req.args.size(), 1u);
        EXPECT_EQ(req.args[0].id, 0x20) << hex;
        EXPECT_EQ(req.args[0].data, (bytes{'a', 'b', 'c'})) << hex;
    }
}

/* The older long wrapper carries a 14-bit id; the other forms six bits. An
 * id above 0x3F must come back as sent, not cut to its low six bits. */
TEST(DlpCodec, WideArgumentIdsSurviveARoundTrip)
{
    // 0x3F is the largest id that fits six bits, so it keeps the tiny wrapper. 0x60 needs seven,
    // which forces the long form even for 3 bytes: 0xC000 | 0x0060 = c060, then the size. 0x3FFF
    // fills all 14 bits and gives ffff.
    const struct {
        int id;
        size_t size;
        const char *head; /* the wrapper expected */
    } cases[] = {
        {0x3F, 3, "3f03"},
        {0x60, 3, "c06000000003"},
        {0x60, 300, "c0600000012c"},
        {0x3FFF, 1, "ffff00000001"},
    };
    for (const auto &c : cases) {
        dlp_request req{DLP_ReadAppBlock, {dlp_arg{c.id, bytes(c.size, 0x41)}}};
        bytes wire = encode(req);
        bytes head = hex_bytes(c.head);
        ASSERT_GE(wire.size(), 2 + head.size()) << c.id;
        EXPECT_EQ(bytes(wire.begin() + 2, wire.begin() + 2 + (long)head.size()), head) << c.id;
        dlp_request back;
        ASSERT_EQ(dlp_decode_request(wire.data(), wire.size(), &back), 0) << c.id;
        ASSERT_EQ(back.args.size(), 1u);
        EXPECT_EQ(back.args[0].id, c.id);
        EXPECT_EQ(back.args[0].data.size(), c.size);

        // Responses must choose wrappers by the same rule, so the id is sent through that encoder
        // and decoder too.
        dlp_response res{DLP_ReadAppBlock, 0, {dlp_arg{c.id, bytes(c.size, 0x42)}}};
        wire = encode(res);
        dlp_response res_back;
        ASSERT_EQ(dlp_decode_response(wire.data(), wire.size(), &res_back), 0) << c.id;
        ASSERT_EQ(res_back.args.size(), 1u);
        EXPECT_EQ(res_back.args[0].id, c.id);
    }
    /* No wrapper has room for these. */
    hh_buffer *b = hh_buffer_new(0);
    // 0x4000 is one past the 14-bit limit. -1 has all its bits set, so masking it would turn it
    // into the valid id 0x3FFF; it must be refused instead.
    for (int id : {0x4000, -1}) {
        EXPECT_EQ(dlp_encode_request(dlp_request{DLP_ReadAppBlock, {dlp_arg{id, {1}}}}, b),
                  HH_ERR_ARGUMENT)
            << id;
        EXPECT_EQ(dlp_encode_response(dlp_response{DLP_ReadAppBlock, 0, {dlp_arg{id, {1}}}}, b),
                  HH_ERR_ARGUMENT)
            << id;
    }
    hh_buffer_free(b);
}

TEST(DlpCodec, ProcessRPCCarriesNoWrappers)
{
    // An RPC request says argc 0 yet has a body. The decoder hands over everything after the
    // 2-byte header as one argument, and the encoder must write argc 0 again although args holds
    // one entry.
    bytes body = hex_bytes("0a00a23e0000000000000000000100"
                           "04ffffffff");
    bytes wire = hex_bytes("2d00");
    wire.insert(wire.end(), body.begin(), body.end());
    dlp_request req;
    ASSERT_EQ(dlp_decode_request(wire.data(), wire.size(), &req), 0);
    EXPECT_EQ(req.function, DLP_ProcessRPC);
    ASSERT_EQ(req.args.size(), 1u);
    EXPECT_EQ(req.args[0].data, body);
    EXPECT_EQ(encode(req), wire);

    // The reply says argc 1, but no wrapper follows its 4-byte header. Read as a wrapper, the
    // leading zeros would give id 0 and size 0, so the bytes must be passed through whole.
    bytes reply = hex_bytes("ad010000"
                            "00000018ad01000010c79970000100"
                            "04ffffffff");
    dlp_response res;
    ASSERT_EQ(dlp_decode_response(reply.data(), reply.size(), &res), 0);
    EXPECT_EQ(res.function, DLP_ProcessRPC);
    ASSERT_EQ(res.args.size(), 1u);
    EXPECT_EQ(res.args[0].data.size(), reply.size() - 4);
    EXPECT_EQ(encode(res), reply);
}

TEST(DlpCodec, MalformedMessagesAreRejected)
{
    // The response flag selects the decoder. In the 4 GiB row the data starts at offset 8, and 8 +
    // 0xFFFFFFFF wraps to 7 in 32 bits, which would seem to fit the 9-byte message; the size has
    // to be compared with the bytes that remain.
    const struct {
        const char *what;
        bool response;
        const char *hex;
    } cases[] = {
        {"empty request", false, ""},
        {"one byte", false, "10"},
        {"request with the response bit", false, "9000"},
        {"argc beyond the data", false, "1102200100"},
        {"tiny size beyond the data", false, "11012005aabb"},
        {"small header cut short", false, "1101a000"},
        {"small size beyond the data", false, "1101a0000100aa"},
        {"long size near 4 GiB", false, "11016000ffffffffaa"},
        {"old long header cut short", false, "1101c02000"},
        {"short response", true, "9000"},
        {"response without the response bit", true, "10000000"},
        {"response argument beyond the data", true, "900100002025000000"},
        {"second argument missing", true, "92020000200100"},
    };
    for (const auto &c : cases) {
        // For the empty row the vector's data() may be null, so the length must be tested before a
        // byte is read.
        bytes wire = hex_bytes(c.hex);
        int rc;
        if (c.response) {
            dlp_response res;
            rc = dlp_decode_response(wire.data(), wire.size(), &res);
        } else {
            dlp_request req;
            rc = dlp_decode_request(wire.data(), wire.size(), &req);
        }
        EXPECT_EQ(rc, HH_ERR_PROTOCOL) << c.what;
    }
}

TEST(DlpCodec, RecordLayoutsRejectShortData)
{
    // After the zeros, 07 is the name length including its NUL and 00 the password length. Only
    // the five bytes of "Test " follow, two short, and the two push_backs below supply them.
    bytes user = hex_bytes("00000000000000000000000000000000000000000000000000000000"
                           "0700"
                           "5465737420");
    hh_user_info u;
    EXPECT_EQ(dlp_decode_user_info(user.data(), user.size(), &u), HH_ERR_PROTOCOL); /* name cut */
    user.push_back('0');
    user.push_back(0);
    ASSERT_EQ(dlp_decode_user_info(user.data(), user.size(), &u), 0);
    EXPECT_STREQ(u.username, "Test 0");

    /* A DB info record whose size byte claims more than there is, or less
     * than its fixed part. */
    bytes db(44, 0);
    hh_db_info info;
    // Byte 0 is the record's own size. 46 is two more than the 44 bytes present; 40 does fit in
    // the buffer, so it takes a separate minimum check to refuse it.
    db[0] = 46;
    EXPECT_LT(dlp_decode_db_info(db.data(), db.size(), &info), 0);
    db[0] = 40;
    EXPECT_LT(dlp_decode_db_info(db.data(), db.size(), &info), 0);

    /* NetSync sizes beyond the record. */
    bytes net(24, 0);
    // Byte 19 is the low byte of the host name's size. The 24 bytes are just the fixed part, so a
    // size of 5 has nothing behind it until "abcd" and its NUL are appended.
    net[19] = 5;
    hh_netsync_info n;
    EXPECT_LT(dlp_decode_netsync_info(net.data(), net.size(), &n), 0);
    net.insert(net.end(), {'a', 'b', 'c', 'd', 0});
    ASSERT_EQ(dlp_decode_netsync_info(net.data(), net.size(), &n), 0);
    EXPECT_STREQ(n.host_name, "abcd");

    // The fixed part is ten bytes, so nine are refused. With ten, decoding succeeds even though
    // the response has no second argument.
    dlp_response sys{DLP_ReadSysInfo, 0, {{0x20, bytes(9, 0)}}};
    hh_sys_info s;
    EXPECT_LT(dlp_decode_sys_info(sys, &s), 0);
    sys.args[0].data.assign(10, 0);
    sys.args[0].data[9] = 200; /* prodIDSize beyond the argument: clipped */
    ASSERT_EQ(dlp_decode_sys_info(sys, &s), 0);
    EXPECT_EQ(s.prod_id_length, 0);
}

TEST(DlpDates, LocalWallClockBothWays)
{
    // The fields are year 07e7 = 2023, month 6, day 13, hour 0, minute 0, second 1 and a pad byte.
    // struct tm counts years from 1900 and months from 0, hence 123 and 5 below. Reading t back
    // with localtime_r keeps the test independent of the machine's time zone.
    bytes wire = hex_bytes("07e7060d00000100");
    time_t t = dlp_date_decode(wire.data());
    struct tm tm;
    localtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_year, 123);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_mday, 13);
    EXPECT_EQ(tm.tm_sec, 1);
    unsigned char out[8];
    dlp_date_encode(t, out);
    EXPECT_EQ(bytes(out, out + 8), wire);

    /* Year 0 is "no date", whatever junk follows; no date encodes as zeros. */
    bytes junk = hex_bytes("00000003ad78ad78");
    EXPECT_EQ(dlp_date_decode(junk.data()), 0);
    dlp_date_encode(0, out);
    EXPECT_EQ(bytes(out, out + 8), bytes(8, 0));
}

} // namespace
