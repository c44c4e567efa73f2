/*
 * Console mode: RPC answers as the console's own RPC reader takes them
 * (the reply must match the request's shape, by-reference data filled in),
 * malformed requests left unanswered, and pen events logged.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "console.h"
#include "qs_fixture.h"
#include "rpc.h"

namespace
{

// A small device with two databases and a console session on it, logging to a temporary file. The
// console keeps a pointer to the store beside it, so the fixture must stay where it was built: a
// copy would still point into the first one.
struct console_fixture {
    qs_store store = memory_store();
    qs_console c;
    console_fixture()
    {
        const char *names[] = {"MemoDB", "ToDoDB"};
        for (int i = 0; i < 2; i++) {
            qs_database db;
            db.image = empty_image(names[i], "DATA", i ? "todo" : "memo");
            db.image.info.index = i;
            db.image.info.version = 3;
            store.dbs.push_back(db);
        }
        c.store = &store;
        qs_session_start(&c.session, &store);
        c.log = tmpfile();
    }
    ~console_fixture()
    {
        if (c.log) fclose(c.log);
    }
    // Returns everything logged since the fixture was made, not just the new lines. The rewind is
    // needed because the file position stands behind the last write; reading to the end puts it
    // back there, so later lines are appended.
    std::string log()
    {
        fflush(c.log);
        rewind(c.log);
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, c.log)) > 0)
            out.append(buf, n);
        return out;
    }
    /* Sends an RPC packet; the reply's body, or empty when none came. */
    bytes rpc(const RPC_params &p, unsigned tid = 9)
    {
        std::vector<unsigned char> body, reply;
        rpc_encode_body(p, &body);
        // Four header bytes go before the body, the last being the transaction number. The reply
        // must carry the same four bytes, so a caller can match it to its request.
        bytes packet = {1, 1, 0, (unsigned char)tid};
        packet.insert(packet.end(), body.begin(), body.end());
        if (qs_console_handle(&c, packet.data(), packet.size(), &reply) != 1) return {};
        EXPECT_EQ(bytes(reply.begin(), reply.begin() + 4), (bytes{1, 1, 0, (unsigned char)tid}));
        // The answer's command byte is the request's 0x0A with the top bit set.
        EXPECT_EQ(reply[4], 0x8A);
        // The header is dropped but the command byte stays, since rpc_decode_reply takes the body
        // from there.
        return bytes(reply.begin() + 4, reply.end());
    }
};

TEST(Console, DatabaseCountAndFirstDatabase)
{
    console_fixture f;
    RPC_params p;
    // After the trap and one more number come the parameters: -2 or -4 announces a 16 or 32 bit
    // value, already in network order, a positive size announces a buffer passed by reference, and
    // 0 ends the list.
    ASSERT_EQ(PackRPC(&p, 0xA043, 0, -2, (unsigned)htons(0), 0), 0);
    bytes reply = f.rpc(p);
    // The odd starting value makes sure that a D0 of 2 came from the reply.
    uint32_t d0 = 99;
    ASSERT_EQ(rpc_decode_reply(p, reply.data(), reply.size(), &d0, nullptr), 0);
    EXPECT_EQ(d0, 2u);

    ASSERT_EQ(PackRPC(&p, 0xA044, 0, -2, (unsigned)htons(0), -2, (unsigned)htons(0), 0), 0);
    reply = f.rpc(p);
    ASSERT_EQ(rpc_decode_reply(p, reply.data(), reply.size(), &d0, nullptr), 0);
    EXPECT_EQ(d0, qs_local_id(f.store.dbs[0]));
}

TEST(Console, DatabaseInfoFillsTheOutValues)
{
    console_fixture f;
    char name[32];
    // Filling the name with 'x' proves that the reply writes both the text and its NUL. Likewise
    // app_info starts at 1, so reading 0 later means it was filled in.
    memset(name, 'x', sizeof name);
    uint16_t attributes = 0xFFFF, version = 0;
    uint32_t created = 1, modified = 1, backed_up = 1, modnum = 1, app_info = 1, sort_info = 1,
             type = 0, creator = 0;
    uint32_t id = qs_local_id(f.store.dbs[1]);
    RPC_params p;
    ASSERT_EQ(PackRPC(&p, 0xA046, 0, -2, (unsigned)htons(0), -4, (unsigned)htonl(id), 32, name,
                      0, 2, &attributes, 1, 2, &version, 1, 4, &created, 1, 4, &modified, 1, 4,
                      &backed_up, 1, 4, &modnum, 1, 4, &app_info, 1, 4, &sort_info, 1, 4, &type,
                      1, 4, &creator, 1, 0),
              0);
    bytes reply = f.rpc(p);
    uint32_t d0 = 99;
    ASSERT_EQ(rpc_decode_reply(p, reply.data(), reply.size(), &d0, nullptr), 0);
    EXPECT_EQ(d0, 0u);
    EXPECT_STREQ(name, "ToDoDB");
    // By-reference values are left in network byte order, so the caller has to convert each one
    // before using it.
    EXPECT_EQ(ntohs(attributes), f.store.dbs[1].image.info.flags);
    EXPECT_EQ(ntohs(version), 3);
    EXPECT_EQ(ntohl(type), makelong("DATA"));
    EXPECT_EQ(ntohl(creator), makelong("todo"));
    EXPECT_EQ(app_info, 0u); /* no application block */

    /* A LocalID that names nothing: dmErrCantFind, as ProcessRPC answers,
     * nothing filled. */
    memset(name, 'x', sizeof name);
    ASSERT_EQ(PackRPC(&p, 0xA046, 0, -2, 0u, -4, (unsigned)htonl(0x1234), 32, name, 0, 2,
                      &attributes, 1, 2, &version, 1, 4, &created, 1, 4, &modified, 1, 4,
                      &backed_up, 1, 4, &modnum, 1, 4, &app_info, 1, 4, &sort_info, 1, 4, &type,
                      1, 4, &creator, 1, 0),
              0);
    reply = f.rpc(p);
    ASSERT_EQ(rpc_decode_reply(p, reply.data(), reply.size(), &d0, nullptr), 0);
    // A trap that fails is still a well-formed reply: decoding returns 0 and the error comes back
    // in D0, so a caller has to check both.
    EXPECT_EQ(d0, 0x0207u);
    EXPECT_EQ(name[0], 'x');
    // Each request is logged as one line, the failed one included.
    EXPECT_EQ(f.log(), "rpc DmDatabaseInfo\nrpc DmDatabaseInfo\n");
}

/* One handheld answers one way: DmDatabaseInfo on the console gives what
 * ProcessRPC's trap gives (the application block's LocalID as the
 * recorded device reports it, the database's own plus 4; the error for an
 * unknown database). */
TEST(Console, DatabaseInfoAnsweredAsProcessRpcAnswersIt)
{
    console_fixture f;
    f.store.dbs[1].image.has_app_info = true;
    f.store.dbs[1].image.has_sort_info = true;
    uint32_t id = qs_local_id(f.store.dbs[1]);
    // The loop asks once for a database that exists and once for an ID just beside it that names
    // none, so both the filled reply and the error reply are compared.
    for (uint32_t asked : {id, id + 1}) {
        char name[32] = {};
        uint16_t attributes = 0, version = 0;
        uint32_t created = 0, modified = 0, backed_up = 0, modnum = 0, app_info = 0, sort_info = 0,
                 type = 0, creator = 0;
        RPC_params p;
        ASSERT_EQ(PackRPC(&p, 0xA046, 0, -2, (unsigned)htons(0), -4, (unsigned)htonl(asked), 32,
                          name, 0, 2, &attributes, 1, 2, &version, 1, 4, &created, 1, 4, &modified,
                          1, 4, &backed_up, 1, 4, &modnum, 1, 4, &app_info, 1, 4, &sort_info, 1, 4,
                          &type, 1, 4, &creator, 1, 0),
                  0);
        // The same request goes straight to the trap code and then through the console. Both
        // bodies are encoded before rpc_decode_reply writes into the buffers that p points to;
        // decoding in between would change what the second request sends.
        std::vector<unsigned char> body, trap_reply;
        rpc_encode_body(p, &body);
        qs_machine m;
        m.store = &f.store;
        ASSERT_EQ(qs_rpc_execute(&m, body, &trap_reply), 0);
        bytes reply = f.rpc(p);
        ASSERT_EQ(reply.size(), trap_reply.size());
        /* Past the command byte and its filler: trap, D0, A0, parameters. */
        EXPECT_EQ(bytes(reply.begin() + 2, reply.end()),
                  bytes(trap_reply.begin() + 2, trap_reply.end()))
            << "LocalID " << asked;
        uint32_t d0 = 99;
        ASSERT_EQ(rpc_decode_reply(p, reply.data(), reply.size(), &d0, nullptr), 0);
        if (asked == id) {
            EXPECT_EQ(d0, 0u);
            // The blocks' LocalIDs are derived from the database's own: plus 4 for the application
            // block, plus 8 for the sort block.
            EXPECT_EQ(ntohl(app_info), id + 4);
            EXPECT_EQ(ntohl(sort_info), id + 8);
        } else {
            EXPECT_EQ(d0, 0x0207u) << "dmErrCantFind";
        }
    }
}

TEST(Console, ResetsAreAnsweredAndLogged)
{
    console_fixture f;
    RPC_params p;
    ASSERT_EQ(PackRPC(&p, 0xA08C, 2, 0), 0);
    EXPECT_FALSE(f.rpc(p).empty());
    ASSERT_EQ(PackRPC(&p, 0xA08B, 2, -4, 0u, -4, 0u, -4, 0u, -4, 0u, 0), 0);
    EXPECT_FALSE(f.rpc(p).empty());
    // A trap without a known name is answered too, and logged by its number.
    ASSERT_EQ(PackRPC(&p, 0xA0FF, 0, 0), 0);
    EXPECT_FALSE(f.rpc(p).empty());
    EXPECT_EQ(f.log(), "rpc SysReset\nrpc SysColdBoot\nrpc 0xA0FF\n");
}

TEST(Console, MalformedPacketsGetNoAnswer)
{
    console_fixture f;
    std::vector<unsigned char> reply;
    // The third packet announces three parameters, but only three bytes follow the count. The
    // fourth is a complete RPC without parameters, so the 2 in its third byte is the only reason
    // to ignore it.
    const bytes cases[] = {
        {1, 1, 0, 1},                                               /* no body */
        {1, 1, 0, 1, 0x0A, 0, 0xA0, 0x43},                          /* RPC cut short */
        {1, 1, 0, 1, 0x0A, 0, 0xA0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 4, 1}, /* params */
        {1, 1, 2, 1, 0x0A, 0, 0xA0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, /* not type 0 */
        {2, 2, 0, 1, 0x0D, 0, 1, 0, 0, 5},                          /* RemoteEvt cut short */
    };
    for (const bytes &packet : cases)
        EXPECT_EQ(qs_console_handle(&f.c, packet.data(), packet.size(), &reply), 0);
    // A packet that is ignored must not leave a log line either.
    EXPECT_EQ(f.log(), "");
}

TEST(Console, PenAndKeyEventsAreLogged)
{
    console_fixture f;
    std::vector<unsigned char> reply;
    bytes down = {2, 2, 0, 1, 0x0D, 0, 1, 0, 0, 5, 0, 170, 0, 0, 0, 0, 0, 0, 0, 0};
    // Coordinates are signed 16 bit values with the high byte first, so 0xFF 0xFB is -5. This one
    // event reports a raised pen and a pressed key and gives two log lines, with 'a' logged as 97;
    // the event before it has no key and gives one.
    bytes key = {2, 2, 0, 2, 0x0D, 0, 0, 0, 0xFF, 0xFB, 0, 200, 1, 0, 0, 8, 0, 'a', 0, 0};
    EXPECT_EQ(qs_console_handle(&f.c, down.data(), down.size(), &reply), 0);
    EXPECT_EQ(qs_console_handle(&f.c, key.data(), key.size(), &reply), 0);
    EXPECT_EQ(f.log(), "pen down 5 170\npen up -5 200\nkey 97 0 8\n");
}

TEST(Console, MessagesEndInACarriageReturnAndANul)
{
    // Each newline becomes a carriage return, and one more is added at the end before the NUL, so
    // "a\nb" needs no newline of its own at the end.
    EXPECT_EQ(qs_console_message("a\nb"), (bytes{1, 1, 0, 0, 0x7F, 0, 'a', '\r', 'b', '\r', 0}));
}

} // namespace
