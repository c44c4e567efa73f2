/* Bad input from a handheld, a cable or a file: random bytes and mutated
 * copies of valid messages, records and streams, every truncation, fed to
 * each parser with a fixed seed. Every call must return (no hang), and
 * under the sanitizers nothing may be read outside the input. Inputs are
 * copied into allocations of exactly their size so that a read one byte
 * past the end is caught. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "calendar_day.h"
#include "link/cmp.h"
#include "hhcomm/dlp.h"
#include "hhcomm/hhcomm.h"
#include "hhcomm/records.h"
#include "hhcomm/util.h"
#include "link/link.h"
#include "link_fixture.h"
#include "link/padp.h"
#include "link/slp.h"

namespace
{

using bytes = std::vector<unsigned char>;
using steady = std::chrono::steady_clock;

/* Random choices and mutations from a fixed seed. */
struct fuzzer {
    // One generator feeds all choices of a fuzzer, so a run of the same build repeats the same
    // inputs. Adding or removing a single draw shifts every later input of that test, and a
    // failure seen before may then turn up in another round or not at all.
    std::mt19937 rng;
    explicit fuzzer(unsigned seed) : rng(seed) {}
    // Gives 0 to n - 1. For n = 0 it returns 0 without drawing, which spares callers a check
    // before the division. Callers that want the upper end included pass n + 1, as random() does
    // with its size.
    unsigned below(unsigned n) { return n ? (unsigned)(rng() % n) : 0; }
    bytes random(size_t max_size)
    {
        bytes b(below((unsigned)max_size + 1));
        for (auto &c : b)
            c = (unsigned char)rng();
        return b;
    }
    /* One to four edits: a flipped bit, a byte set to a random or an
     * extreme value, a cut, an insertion, a removal. */
    bytes mutate(bytes b)
    {
        int edits = 1 + (int)below(4);
        for (int e = 0; e < edits; e++) {
            // The position may equal the size, which is one past the last byte. That is a valid
            // place to insert or to cut, but not to change a byte, hence the checks in the cases
            // below. It is drawn anew for each edit because an earlier one may have changed the
            // size, even to zero.
            size_t at = below((unsigned)b.size() + 1);
            switch (below(7)) {
            case 0:
                if (at < b.size()) b[at] ^= (unsigned char)(1u << below(8));
                break;
            case 1:
                if (at < b.size()) b[at] = (unsigned char)rng();
                break;
            case 2:
                if (at < b.size()) b[at] = below(2) ? 0xFF : 0x00;
                break;
            case 3:
                b.resize(at);
                break;
            case 4: {
                bytes extra = random(8);
                b.insert(b.begin() + (long)at, extra.begin(), extra.end());
                break;
            }
            case 5: {
                // Since at is at most the size, the subtraction cannot wrap. With 10 bytes, at = 8
                // and a draw of 5, only the 2 bytes that are left get removed.
                size_t n = std::min<size_t>(below(8), b.size() - at);
                b.erase(b.begin() + (long)at, b.begin() + (long)(at + n));
                break;
            }
            default: /* a length-like field: a big-endian 16-bit value */
                if (at + 1 < b.size()) {
                    // One time in three the field gets the largest 16-bit value, otherwise one
                    // below 0x200, which is near the real sizes of the small samples and so more
                    // likely to pass a first plausibility check.
                    unsigned v = below(3) == 0 ? 0xFFFF : below(0x200);
                    set_short(&b[at], v);
                }
                break;
            }
        }
        return b;
    }
    /* The original, a cut copy, a mutated copy or random bytes. */
    bytes variant(const bytes &valid)
    {
        // Out of eight draws one gives a cut copy, one gives random bytes and six give a mutated
        // copy. Bytes close to a valid input get deeper into a parser than noise, which is mostly
        // refused at the first field.
        switch (below(8)) {
        case 0:
            // The + 1 lets the cut fall at the very end, which hands back the valid input
            // unchanged. Callers therefore cannot assume that a variant is damaged.
            return bytes(valid.begin(), valid.begin() + below((unsigned)valid.size() + 1));
        case 1:
            return random(valid.size() + 8);
        default:
            return mutate(valid);
        }
    }
};

/* Runs `f` on a copy of `b` in an allocation of exactly its size. */
template <class F> auto on_exact_copy(const bytes &b, F f)
{
    // A vector may own more memory than its size, and a read into that spare room could go
    // unnoticed. For an empty input new[] still gives a pointer that is not null but must not be
    // read; the memcpy is left out then because data() of an empty vector may be null.
    std::unique_ptr<unsigned char[]> p(new unsigned char[b.size()]);
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    return f(p.get(), b.size());
}

/* A fixed text field must still hold a terminated text. */
template <size_t N> bool terminated(const char (&field)[N])
{
    // strnlen stops after N bytes and returns N if it met no zero, so a field without a terminator
    // gives false and the check itself stays inside the array.
    return strnlen(field, N) < N;
}

bytes encoded_request(const dlp_request &req)
{
    // The 64 is only a starting size, as arguments of 70,000 bytes pass through here too. The
    // bytes are copied out before the buffer is freed, because data belongs to the buffer.
    hh_buffer *buf = hh_buffer_new(64);
    dlp_encode_request(req, buf);
    bytes out(buf->data, buf->data + buf->used);
    hh_buffer_free(buf);
    return out;
}

bytes encoded_response(const dlp_response &res)
{
    hh_buffer *buf = hh_buffer_new(64);
    dlp_encode_response(res, buf);
    bytes out(buf->data, buf->data + buf->used);
    hh_buffer_free(buf);
    return out;
}

bytes filled(size_t n, unsigned seed)
{
    bytes b(n);
    // With seed 1 the bytes run 1, 32, 63 and so on, modulo 256. As 31 is odd, the pattern repeats
    // only after 256 bytes, so data that a codec moved by a few bytes does not compare equal by
    // accident.
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(i * 31 + seed);
    return b;
}

/* ---- The message codec ---- */

TEST(RandomInput, DlpMessageDecodersCheckEveryLength)
{
    // The order of the requests matters to the random loop further down: it draws from all but the
    // last two and mutates the last one separately. Keep the 70,000-byte request and the older
    // long wrapper at the end when adding samples.
    std::vector<bytes> requests, responses;
    /* Tiny, padded odd-sized, small and long wrappers, and ProcessRPC. */
    requests.push_back(encoded_request({DLP_ReadUserInfo, {}}));
    requests.push_back(encoded_request(
        {DLP_WriteRecord, {{0x20, filled(3, 1)}, {0x21, filled(300, 2)}, {0x22, {}}}}));
    requests.push_back(encoded_request({DLP_ReadDBList, {{0x20, filled(4, 3)}}}));
    requests.push_back(encoded_request({DLP_ProcessRPC, {{0, filled(12, 4)}}}));
    requests.push_back(encoded_request({DLP_WriteAppBlock, {{0x20, filled(70000, 5)}}}));
    /* The older long wrapper: 16-bit 0xC000 | id, 32-bit size. */
    requests.push_back(hex_bytes("2101c02000000003aabbcc"));
    responses.push_back(encoded_response({DLP_OpenConduit, 0, {}}));
    responses.push_back(encoded_response({DLP_ReadRecord, 0, {{0x20, filled(17, 6)}}}));
    responses.push_back(
        encoded_response({DLP_ReadSysInfo, 0, {{0x20, filled(15, 7)}, {0x21, filled(12, 8)}}}));
    responses.push_back(encoded_response({DLP_ReadAppBlock, 0, {{0x20, filled(600, 9)}}}));
    responses.push_back(encoded_response({DLP_ProcessRPC, 0, {{0, filled(9, 10)}}}));
    responses.push_back(encoded_response({DLP_OpenDB, DLP_ERR_NOT_FOUND, {}}));
    responses.push_back(encoded_response({DLP_ReadRecord, 0, {{0x20, filled(70000, 11)}}}));
    // The older wrapper in a response, where two error bytes come before the arguments: after a0
    // 01 0000, c020 stands for id 0x20, 00000002 for the size and abcd for the data.
    responses.push_back(hex_bytes("a0010000c02000000002abcd"));

    /* A message that decodes must account for its bytes, and encoding and
     * decoding it again must give the same arguments. */
    auto check_args = [](const std::vector<dlp_arg> &a, const std::vector<dlp_arg> &b,
                         size_t size) {
        // The arguments together cannot hold more data than the message had bytes. A larger sum
        // would mean that some bytes were counted twice or came from outside the input.
        size_t total = 0;
        for (const auto &arg : a)
            total += arg.data.size();
        EXPECT_LE(total, size);
        // An ASSERT in a lambda leaves only the lambda, which is enough here: it keeps the loop
        // from indexing past the end of b when the counts differ.
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            // Just the low six bits of the id are compared, so the bits above them may change
            // between the received and the newly encoded message without failing the test.
            EXPECT_EQ(a[i].id & 0x3F, b[i].id & 0x3F);
            EXPECT_EQ(a[i].data, b[i].data);
        }
    };
    auto try_request = [&](const bytes &b) {
        dlp_request req;
        int rc = on_exact_copy(
            b, [&](const unsigned char *p, size_t n) { return dlp_decode_request(p, n, &req); });
        // A decoder has two permitted results: 0, or HH_ERR_PROTOCOL for a message it refuses. A
        // refused message ends the check; an accepted one must also survive another round through
        // the encoder.
        ASSERT_TRUE(rc == 0 || rc == HH_ERR_PROTOCOL) << rc;
        if (rc < 0) return;
        dlp_request again;
        // The request is encoded twice, once for the pointer and once for the size, which agree
        // because the input is the same. The vector behind the pointer is a temporary that lives
        // until the whole expression is done, so it is still there while the decoder reads it.
        ASSERT_EQ(dlp_decode_request(encoded_request(req).data(), encoded_request(req).size(),
                                     &again),
                  0);
        check_args(req.args, again.args, b.size());
    };
    auto try_response = [&](const bytes &b) {
        dlp_response res;
        int rc = on_exact_copy(
            b, [&](const unsigned char *p, size_t n) { return dlp_decode_response(p, n, &res); });
        ASSERT_TRUE(rc == 0 || rc == HH_ERR_PROTOCOL) << rc;
        if (rc < 0) return;
        bytes enc = encoded_response(res);
        dlp_response again;
        ASSERT_EQ(dlp_decode_response(enc.data(), enc.size(), &again), 0);
        check_args(res.args, again.args, b.size());
    };

    // The <= includes the complete message. The limit of 400 leaves the small requests uncut at
    // the top, the largest carrying 303 bytes of data, and spares the 70,000-byte one a try for
    // every possible length.
    for (const bytes &m : requests)
        for (size_t cut = 0; cut <= std::min<size_t>(m.size(), 400); cut++)
            try_request(bytes(m.begin(), m.begin() + (long)cut));
    // The limit is 700 here because the 600-byte answer, with its headers, should be cut at every
    // length as well.
    for (const bytes &m : responses)
        for (size_t cut = 0; cut <= std::min<size_t>(m.size(), 700); cut++)
            try_response(bytes(m.begin(), m.begin() + (long)cut));

    fuzzer fz(0x71de01);
    for (int i = 0; i < 3000; i++) {
        // Six requests less two leaves indexes 0 to 3, so the 70,000-byte request is not drawn.
        // The older long wrapper gets a mutated copy of its own in each round that is not skipped.
        const bytes &req = requests[fz.below((unsigned)requests.size() - 2)];
        const bytes &res = responses[fz.below((unsigned)responses.size())];
        // Only the 70,000-byte answer is over the limit, and it is used when i is a multiple of
        // 16. Skipping leaves out the two requests of that round too.
        if (res.size() > 1000 && i % 16) continue; /* the big ones now and then */
        try_request(fz.variant(req));
        try_request(fz.mutate(requests.back()));
        try_response(fz.variant(res));
    }
    /* Decoded as the other direction, every message is refused or read
     * inside its bytes. */
    for (const bytes &m : requests)
        try_response(m);
    // A response has its two error bytes where a request already starts with an argument, so the
    // request decoder takes ids and sizes from bytes that were written for something else.
    for (const bytes &m : responses)
        try_request(m);
}

/* ---- Record layouts of the DLP calls ---- */

TEST(RandomInput, DlpRecordDecodersCheckEveryLength)
{
    hh_user_info user{};
    user.user_id = 0x1234;
    user.viewer_id = 7;
    user.last_sync_pc = 0xC0A80101;
    user.successful_sync_date = 1100000000;
    user.last_sync_date = 1100003600;
    std::strcpy(user.username, "Ada Lovelace");
    // The password is counted, not terminated, so this length and the memcpy below have to agree.
    user.password_length = 5;
    std::memcpy(user.password, "\x01\x02\x03\x04\x05", 5);
    hh_netsync_info net{};
    net.lan_sync = 1;
    std::strcpy(net.host_name, "desk.example.org");
    std::strcpy(net.host_address, "192.168.1.33");
    std::strcpy(net.host_subnet_mask, "255.255.255.0");
    hh_db_info db{};
    std::strcpy(db.name, "MemoDB");
    db.flags = 0x0008;
    db.type = makelong("DATA");
    db.creator = makelong("memo");
    db.version = 1;
    db.modnum = 9;
    db.create_date = 1000000000;
    db.index = 3;
    hh_sys_info sys{};
    sys.rom_version = 0x04003000;
    sys.locale = 1;
    sys.prod_id_length = 4;
    // This id begins with a zero byte, so strcpy would copy nothing of it. The count has to match
    // prod_id_length.
    std::memcpy(sys.prod_id, "\x00\x01\x00\x00", 4);
    sys.dlp_major = 1;
    sys.dlp_minor = 2;
    sys.max_rec_size = 0xFFFF;

    // One row of the table the loop at the end works through. decode returns 0 if it accepts the
    // bytes and a negative code if it refuses them, and it checks the decoded fields itself, since
    // only it knows their type. The name appears in failure messages.
    struct decoder {
        const char *name;
        bytes valid;
        std::function<int(const unsigned char *, size_t)> decode;
    };
    std::vector<decoder> decoders;
    {
        bytes b;
        dlp_encode_user_info(user, &b);
        decoders.push_back({"user info", b, [](const unsigned char *p, size_t n) {
                                hh_user_info u;
                                int rc = dlp_decode_user_info(p, n, &u);
                                if (rc == 0) {
                                    EXPECT_TRUE(terminated(u.username));
                                    EXPECT_GE(u.password_length, 0);
                                    EXPECT_LE((size_t)u.password_length, sizeof u.password);
                                    // An accepted record must have room for the password it
                                    // announces: behind the 30 bytes counted here a length of 5
                                    // needs an input of at least 35 bytes.
                                    EXPECT_LE(30 + (size_t)u.password_length, n);
                                }
                                return rc;
                            }});
    }
    {
        bytes b;
        dlp_encode_write_user_info(user, 0xF8, &b);
        decoders.push_back({"write user info", b, [](const unsigned char *p, size_t n) {
                                hh_user_info u;
                                // Starting at -1 makes the check below show that the decoder
                                // really stored the flags when it reported success.
                                int flags = -1;
                                int rc = dlp_decode_write_user_info(p, n, &u, &flags);
                                if (rc == 0) {
                                    EXPECT_TRUE(terminated(u.username));
                                    EXPECT_GE(flags, 0);
                                }
                                return rc;
                            }});
    }
    // Both NetSync decoders below use this check. They capture it by value, so the stored
    // functions hold no reference to a local.
    auto netsync_ok = [](const hh_netsync_info &i) {
        EXPECT_TRUE(terminated(i.host_name));
        EXPECT_TRUE(terminated(i.host_address));
        EXPECT_TRUE(terminated(i.host_subnet_mask));
    };
    {
        bytes b;
        dlp_encode_netsync_info(net, &b);
        decoders.push_back({"netsync info", b, [=](const unsigned char *p, size_t n) {
                                hh_netsync_info i;
                                int rc = dlp_decode_netsync_info(p, n, &i);
                                if (rc == 0) netsync_ok(i);
                                return rc;
                            }});
    }
    {
        bytes b;
        dlp_encode_write_netsync_info(net, 0xF0, &b);
        decoders.push_back({"write netsync info", b, [=](const unsigned char *p, size_t n) {
                                hh_netsync_info i;
                                int flags = -1;
                                int rc = dlp_decode_write_netsync_info(p, n, &i, &flags);
                                if (rc == 0) netsync_ok(i);
                                return rc;
                            }});
    }
    {
        bytes b;
        dlp_encode_db_info(db, &b);
        decoders.push_back({"db info", b, [](const unsigned char *p, size_t n) {
                                hh_db_info d;
                                // Unlike its neighbours this decoder returns the number of bytes
                                // it used. Entries stand one behind the other in a database list,
                                // so this count tells where the next one starts and must not reach
                                // past n. The last line turns it into 0 to suit the table.
                                long used = dlp_decode_db_info(p, n, &d);
                                if (used >= 0) {
                                    EXPECT_GE(used, 44);
                                    EXPECT_LE((size_t)used, n);
                                    EXPECT_TRUE(terminated(d.name));
                                }
                                return used < 0 ? (int)used : 0;
                            }});
    }
    {
        /* The system information comes as a whole response: its bytes are
         * decoded as one, then as the record. */
        dlp_response res;
        dlp_encode_sys_info(sys, &res);
        decoders.push_back({"sys info", encoded_response(res), [](const unsigned char *p, size_t n) {
                                dlp_response r;
                                // Damage can hit the message around the record or the record
                                // itself. If the message does not decode, there is no argument to
                                // look at and its error is the result.
                                int rc = dlp_decode_response(p, n, &r);
                                if (rc < 0) return rc;
                                hh_sys_info s;
                                rc = dlp_decode_sys_info(r, &s);
                                if (rc == 0) {
                                    EXPECT_LE(s.prod_id_length, sizeof s.prod_id);
                                }
                                return rc;
                            }});
    }

    fuzzer fz(0x71de02);
    for (const decoder &d : decoders) {
        /* The valid record decodes; every cut of it returns. */
        EXPECT_EQ(on_exact_copy(d.valid, d.decode), 0) << d.name;
        for (size_t cut = 0; cut < d.valid.size(); cut++) {
            // A shortened record may still be acceptable, so 0 is allowed here as well as an
            // error. A positive result is not, as decode has no such outcome.
            int rc = on_exact_copy(bytes(d.valid.begin(), d.valid.begin() + (long)cut), d.decode);
            EXPECT_LE(rc, 0) << d.name << " cut at " << cut;
        }
        for (int i = 0; i < 2000; i++) {
            int rc = on_exact_copy(fz.variant(d.valid), d.decode);
            EXPECT_LE(rc, 0) << d.name;
        }
    }
}

/* ---- The desktop's calls against a handheld whose answers are damaged ---- */

/* A link without a transport: every request sent is answered at once with
 * the bytes in `reply`. */
struct scripted_peer {
    bytes reply;
    // Set by a send and cleared by the next receive, so one request gives one answer. A call that
    // tries to receive twice gets HH_ERR_TIMEOUT and not the same bytes again, which could keep it
    // looping.
    bool have_reply = false;
    int last_function = -1;
};
// The link operations get only the hh_link and no pointer of the test's own, so they find the peer
// through this variable. It must be set before the first call on the link, and the peer must live
// as long as the link is used.
scripted_peer *current_peer;

int scripted_send(hh_link *, const unsigned char *data, size_t size)
{
    dlp_request req;
    // Decoding the request checks the calls' own encoding on the way: a request that is not well
    // formed makes the send fail and leaves no answer waiting.
    if (dlp_decode_request(data, size, &req) < 0) return HH_ERR_PROTOCOL;
    current_peer->last_function = req.function;
    current_peer->have_reply = true;
    return 0;
}

long scripted_recv(hh_link *, hh_buffer *buf, size_t max, int)
{
    if (!current_peer->have_reply) return HH_ERR_TIMEOUT;
    // The answer is used up even if one of the checks below refuses it. The buffer is cleared
    // first, so that on success it holds exactly the reply, and an empty reply gives 0, a message
    // without bytes, not an error.
    current_peer->have_reply = false;
    hh_buffer_clear(buf);
    if (current_peer->reply.size() > max) return HH_ERR_PROTOCOL;
    if (hh_buffer_append(buf, current_peer->reply.data(), current_peer->reply.size()) < 0)
        return HH_ERR_MEMORY;
    return (long)current_peer->reply.size();
}

void scripted_close(hh_link *) {}

const hh_link_ops scripted_ops = {scripted_send, scripted_recv, scripted_close};

int scripted_desktop()
{
    // The registry needs a descriptor number to file the link under, and /dev/null provides a real
    // one. No message passes through it, since the scripted operations work on current_peer. The
    // link starts out as connected, so no handshake takes place.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    auto link = std::make_unique<hh_link>();
    link->role = HH_ROLE_DESKTOP;
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_NET;
    link->ops = &scripted_ops;
    return hh_link_register(fd, std::move(link));
}

// Builds answers byte by byte, high byte first: u32(0x123456) appends 00 12 34 56. Each method
// returns the packer itself, so calls can be chained and the finished bytes taken from v at the
// end.
struct packer {
    bytes v;
    packer &u8(unsigned x)
    {
        v.push_back((unsigned char)x);
        return *this;
    }
    packer &u16(unsigned x) { return u8(x >> 8).u8(x & 0xFF); }
    packer &u32(uint32_t x) { return u16(x >> 16).u16(x & 0xFFFF); }
    packer &raw(const bytes &b)
    {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    packer &text(const char *s)
    {
        // The + 1 takes the terminating zero along, so a length byte in front of a text has to
        // count it as well.
        v.insert(v.end(), s, s + std::strlen(s) + 1);
        return *this;
    }
};

/* A valid answer, as a handheld sends it, to each function the calls use. */
dlp_response valid_answer(int function)
{
    dlp_response res;
    res.function = function;
    res.error = 0;
    // Copies the bytes into the response. That is what allows the cases below to pass the v of a
    // temporary packer, which is gone after the statement.
    auto arg = [&](int id, const bytes &b) { res.args.push_back(dlp_arg{id, b}); };
    switch (function) {
    case DLP_ReadSysInfo: {
        hh_sys_info s{};
        s.rom_version = 0x04003000;
        s.prod_id_length = 4;
        s.dlp_major = 1;
        s.dlp_minor = 2;
        s.max_rec_size = 0xFFFF;
        dlp_encode_sys_info(s, &res);
        break;
    }
    case DLP_ReadUserInfo: {
        hh_user_info u{};
        u.user_id = 77;
        u.last_sync_date = 1100000000;
        std::strcpy(u.username, "Grace Hopper");
        u.password_length = 3;
        bytes b;
        dlp_encode_user_info(u, &b);
        arg(0x20, b);
        break;
    }
    case DLP_OpenDB:
    case DLP_CreateDB:
        arg(0x20, {0x05});
        break;
    case DLP_ReadAppBlock:
    case DLP_ReadSortBlock:
        arg(0x20, packer().u16(20).raw(filled(20, 1)).v);
        break;
    case DLP_ReadRecord:
    case DLP_ReadNextModifiedRec:
        // A header of 10 bytes stands before the data: id 0x123456 in four, index 2 and size 11 in
        // two each, attributes 0x40 and category 3 in one each. The size has to match the 11 bytes
        // that follow, or the undamaged answer would already be refused.
        arg(0x20, packer().u32(0x123456).u16(2).u16(11).u8(0x40).u8(3).raw(filled(11, 2)).v);
        break;
    case DLP_WriteRecord:
        arg(0x20, packer().u32(0x654321).v);
        break;
    case DLP_ReadRecordIDList:
        // Three ids are announced and sent, although the desktop call offers room for two. Even
        // the undamaged answer therefore tests that the call stays inside the caller's array.
        arg(0x20, packer().u16(3).u32(1).u32(2).u32(3).v);
        break;
    case DLP_ReadResource:
        arg(0x20, packer().u32(makelong("code")).u16(1).u16(0).u16(6).raw(filled(6, 3)).v);
        break;
    case DLP_ReadFeature:
        arg(0x20, packer().u32(0x01020304).v);
        break;
    case DLP_ReadNetSyncInfo: {
        hh_netsync_info n{};
        n.lan_sync = 1;
        std::strcpy(n.host_name, "desk");
        std::strcpy(n.host_address, "10.0.0.2");
        bytes b;
        dlp_encode_netsync_info(n, &b);
        arg(0x20, b);
        break;
    }
    case DLP_ReadDBList:
    case DLP_FindDB: {
        packer pk;
        // The two answers carry the same kind of entry behind different headers, 4 bytes for the
        // list and 10 for the search. The 2 in the list header has to equal the number of names in
        // the loop below; the search leaves that loop after its first entry.
        if (function == DLP_ReadDBList)
            pk.u16(4).u8(0x80).u8(2);
        else
            pk.u8(0).u8(0).u16(0).u32(0x12345678).u16(0);
        for (const char *name : {"MemoDB", "AddressDB"}) {
            hh_db_info db{};
            std::strcpy(db.name, name);
            db.type = makelong("DATA");
            db.create_date = 1000000000;
            bytes b;
            dlp_encode_db_info(db, &b);
            pk.raw(b);
            if (function == DLP_FindDB) break;
        }
        arg(0x20, pk.v);
        break;
    }
    case DLP_ReadOpenDBInfo:
        arg(0x20, packer().u16(12).v);
        break;
    case DLP_GetSysDateTime:
        arg(0x20, {0x07, 0xd6, 0x03, 0x0f, 0x0c, 0x1e, 0x00, 0x00});
        break;
    case DLP_ReadStorageInfo: {
        // The first byte is a placeholder for the size of the whole card record, which is known
        // only at the end. The 9 and 10 before the texts count their terminating zeros. That makes
        // 12 + 12 + 2 + 19 = 45 bytes; padding to an even size gives 46, so the size byte is
        // written after the padding.
        packer card;
        card.u8(0).u8(0).u16(1).raw({0x07, 0xcf, 1, 1, 0, 0, 0, 0});
        card.u32(0x200000).u32(0x800000).u32(0x400000);
        card.u8(9).u8(10).text("PalmCard").text("Palm Inc.");
        if (card.v.size() & 1) card.u8(0);
        card.v[0] = (unsigned char)card.v.size();
        arg(0x20, packer().u8(0).u8(0).u8(0).u8(1).raw(card.v).v);
        break;
    }
    default:
        break; /* no arguments */
    }
    return res;
}

/* Every call that reads an answer, with what it must leave behind. */
struct desktop_call {
    // run() makes one call with fixed arguments and checks what it returned through its pointers,
    // but only after a success, since a failed call need not have filled anything. The buffer is
    // shared by all calls; those that read no data ignore it.
    const char *name;
    std::function<int(int sd, hh_buffer *buf)> run; /* the call's result */
};

std::vector<desktop_call> desktop_calls()
{
    /* A read that succeeds leaves exactly its bytes in the buffer. */
    auto buffer_matches = [](int rc, hh_buffer *buf) {
        // The entries that use this lambda capture it by value. It is local to this function while
        // the returned vector lives on, so a reference to it would be left dangling.
        if (rc >= 0) {
            EXPECT_EQ(buf->used, (size_t)rc);
        }
        return rc;
    };
    return {
        {"ReadSysInfo",
         [](int sd, hh_buffer *) {
             hh_sys_info s;
             int rc = dlp_ReadSysInfo(sd, &s);
             if (rc == 0) {
                 EXPECT_LE(s.prod_id_length, sizeof s.prod_id);
             }
             return rc;
         }},
        {"ReadUserInfo",
         [](int sd, hh_buffer *) {
             hh_user_info u;
             int rc = dlp_ReadUserInfo(sd, &u);
             if (rc == 0) {
                 EXPECT_TRUE(terminated(u.username));
                 EXPECT_LE((size_t)u.password_length, sizeof u.password);
             }
             return rc;
         }},
        {"OpenConduit", [](int sd, hh_buffer *) { return dlp_OpenConduit(sd); }},
        {"OpenDB",
         [](int sd, hh_buffer *) {
             int handle = -1;
             int rc = dlp_OpenDB(sd, 0, DLP_MODE_READ, "MemoDB", &handle);
             if (rc == 0) {
                 EXPECT_GE(handle, 0);
                 EXPECT_LE(handle, 0xFF);
             }
             return rc;
         }},
        {"CreateDB",
         [](int sd, hh_buffer *) {
             int handle = -1;
             return dlp_CreateDB(sd, makelong("memo"), makelong("DATA"), 0, 0, 1, "X", &handle);
         }},
        {"ReadAppBlock",
         [=](int sd, hh_buffer *buf) {
             return buffer_matches(dlp_ReadAppBlock(sd, 1, 0, -1, buf), buf);
         }},
        {"ReadSortBlock",
         [=](int sd, hh_buffer *buf) {
             return buffer_matches(dlp_ReadSortBlock(sd, 1, 0, 100, buf), buf);
         }},
        {"ReadRecordByIndex",
         [=](int sd, hh_buffer *buf) {
             uint32_t id;
             int attr, cat;
             return buffer_matches(dlp_ReadRecordByIndex(sd, 1, 0, buf, &id, &attr, &cat), buf);
         }},
        {"ReadRecordById",
         [=](int sd, hh_buffer *buf) {
             int index, attr, cat;
             return buffer_matches(dlp_ReadRecordById(sd, 1, 0x123456, buf, &index, &attr, &cat),
                                   buf);
         }},
        {"ReadNextModifiedRec",
         [=](int sd, hh_buffer *buf) {
             uint32_t id;
             int index, attr, cat;
             return buffer_matches(
                 dlp_ReadNextModifiedRec(sd, 1, buf, &id, &index, &attr, &cat), buf);
         }},
        {"ReadRecord without buffers",
         [](int sd, hh_buffer *) {
             // Null for the buffer and for each output pointer. The undamaged answer must still
             // give a result of 0 or more, so the call has to read the record and leave out the
             // storing.
             return dlp_ReadRecordByIndex(sd, 1, 0, nullptr, nullptr, nullptr, nullptr);
         }},
        {"WriteRecord",
         [](int sd, hh_buffer *) {
             uint32_t id = 0;
             return dlp_WriteRecord(sd, 1, 0, 0, 1, "memo text", -1, &id);
         }},
        {"ReadRecordIDList",
         [](int sd, hh_buffer *) {
             // Room for two ids, and two is also the limit passed to the call. Since the peer
             // announces three, rc and count must both stay at two or less; the array is too small
             // for a call that trusts the announced count.
             uint32_t ids[2];
             int count = -1;
             int rc = dlp_ReadRecordIDList(sd, 1, 0, 0, 2, ids, &count);
             if (rc >= 0) {
                 EXPECT_LE(rc, 2);
                 EXPECT_EQ(count, rc);
             }
             return rc;
         }},
        {"ReadResourceByIndex",
         [=](int sd, hh_buffer *buf) {
             uint32_t type;
             int id;
             return buffer_matches(dlp_ReadResourceByIndex(sd, 1, 0, buf, &type, &id), buf);
         }},
        {"ReadFeature",
         [](int sd, hh_buffer *) {
             uint32_t value;
             return dlp_ReadFeature(sd, makelong("psys"), 1, &value);
         }},
        {"ReadNetSyncInfo",
         [](int sd, hh_buffer *) {
             hh_netsync_info n;
             int rc = dlp_ReadNetSyncInfo(sd, &n);
             if (rc == 0) {
                 EXPECT_TRUE(terminated(n.host_name));
                 EXPECT_TRUE(terminated(n.host_address));
                 EXPECT_TRUE(terminated(n.host_subnet_mask));
             }
             return rc;
         }},
        {"ReadDBList",
         [](int sd, hh_buffer *buf) {
             int rc = dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM | DLP_DBLIST_MULTIPLE, 0, buf);
             if (rc > 0) {
                 // A positive result is a number of entries, not of bytes: with rc = 2 the buffer
                 // has to hold two whole hh_db_info structures and nothing else.
                 EXPECT_EQ(buf->used, (size_t)rc * sizeof(hh_db_info));
                 for (size_t i = 0; i < buf->used / sizeof(hh_db_info); i++) {
                     hh_db_info db;
                     // Copied into a local variable because the buffer is plain bytes and need not
                     // be aligned for the structure.
                     std::memcpy(&db, buf->data + i * sizeof db, sizeof db);
                     EXPECT_TRUE(terminated(db.name));
                 }
             }
             return rc;
         }},
        {"ReadOpenDBInfo",
         [](int sd, hh_buffer *) {
             int count;
             return dlp_ReadOpenDBInfo(sd, 1, &count);
         }},
        {"FindDBByName",
         [](int sd, hh_buffer *) {
             hh_db_info db;
             int rc = dlp_FindDBByName(sd, 0, "MemoDB", &db);
             if (rc == 0) {
                 EXPECT_TRUE(terminated(db.name));
             }
             return rc;
         }},
        {"GetSysDateTime",
         [](int sd, hh_buffer *) {
             time_t t;
             return dlp_GetSysDateTime(sd, &t);
         }},
        {"ReadStorageInfo",
         [](int sd, hh_buffer *) {
             hh_card_info card;
             int rc = dlp_ReadStorageInfo(sd, 0, &card);
             // The card is examined only for a positive result. At 0 it is left alone, because it
             // was not initialised before the call and may hold nothing.
             if (rc > 0) {
                 EXPECT_TRUE(terminated(card.name));
                 EXPECT_TRUE(terminated(card.manufacturer));
             }
             return rc;
         }},
        {"WriteUserInfo",
         [](int sd, hh_buffer *) {
             hh_user_info u{};
             std::strcpy(u.username, "x");
             return dlp_WriteUserInfo(sd, &u);
         }},
        {"WriteNetSyncInfo",
         [](int sd, hh_buffer *) {
             hh_netsync_info n{};
             return dlp_WriteNetSyncInfo(sd, &n);
         }},
        {"CloseDB", [](int sd, hh_buffer *) { return dlp_CloseDB(sd, 1); }},
        {"EndOfSync", [](int sd, hh_buffer *) { return dlp_EndOfSync(sd, 0); }},
    };
}

/* A damaged answer ends the link by design (every later call fails at
 * once); these tests look at each call's checks on its own, so they take
 * the link back into use before each call. */
int run_revived(const desktop_call &c, int sd, hh_buffer *buf)
{
    // The flag is cleared and nothing else is changed, so a connection that is really gone still
    // fails in its transport. If sd has no link, the call runs as it is and reports the error
    // itself.
    if (hh_link *link = hh_link_get(sd)) link->dead = false;
    return c.run(sd, buf);
}

TEST(RandomInput, DesktopCallsCheckDamagedAnswers)
{
    scripted_peer peer;
    current_peer = &peer;
    int sd = scripted_desktop();
    ASSERT_GE(sd, 0);
    // Sixteen bytes are less than the 20-byte blocks in the valid answers, so the buffer also has
    // to grow during the calls.
    hh_buffer *buf = hh_buffer_new(16);
    fuzzer fz(0x71de03);
    auto calls = desktop_calls();
    for (const desktop_call &c : calls) {
        /* Learn which function the call sends, then feed it its answer:
         * whole (which must work), cut at every length, then damaged. */
        peer.reply = encoded_response(valid_answer(DLP_OpenConduit));
        // The result does not matter here, and a call that expects arguments may well fail on this
        // answer. What counts is that scripted_send() has noted the function of the request by
        // then.
        run_revived(c, sd, buf);
        ASSERT_GE(peer.last_function, 0) << c.name;
        bytes valid = encoded_response(valid_answer(peer.last_function));
        peer.reply = valid;
        EXPECT_GE(run_revived(c, sd, buf), 0) << c.name;
        // No result is checked for the cuts, as some may still be acceptable answers. The checks
        // are those inside run() and the exact accounting of the buffer it does for reads.
        for (size_t cut = 0; cut < valid.size(); cut++) {
            peer.reply.assign(valid.begin(), valid.begin() + (long)cut);
            run_revived(c, sd, buf);
        }
        for (int i = 0; i < 1500; i++) {
            peer.reply = fz.variant(valid);
            /* Keep the function byte now and then so the arguments are
             * what gets looked at. */
            if (!peer.reply.empty() && fz.below(2)) peer.reply[0] = valid[0];
            run_revived(c, sd, buf);
        }
    }
    hh_buffer_free(buf);
    // The link is closed while the peer is still in place; the pointer is cleared afterwards so
    // that no later test reaches a local that no longer exists.
    hh_close(sd);
    current_peer = nullptr;
}

/* The same calls over a real NetSync link: a raw handheld answers each
 * request with a damaged copy of the right answer, in a frame of the right
 * tid and length, so one connection serves them all. */
TEST(RandomInput, DesktopCallsOverNetSyncSurviveDamagedAnswers)
{
    fast_link_settings(2000);
    listening_desktop d = listen_loopback();
    // The thread has to be running before hh_accept() is called, because this thread then waits
    // for a connection that only the handheld can make. The port is captured by value.
    std::thread handheld([port = d.port] {
        int fd = raw_connect(port);
        if (fd < 0) return;
        if (raw_handheld_handshake(fd)) {
            fuzzer fz(0x71de04);
            for (;;) {
                bytes frame = raw_read_frame(fd);
                // An empty frame means a timeout or a closed connection. The second is the normal
                // end: it comes when the desktop closes its descriptor after the last round.
                if (frame.empty()) break;
                dlp_request req;
                if (dlp_decode_request(frame.data() + 6, frame.size() - 6, &req) < 0) break;
                bytes body = encoded_response(valid_answer(req.function));
                bytes damaged = fz.variant(body);
                if (!damaged.empty() && fz.below(2)) damaged[0] = body[0];
                // Byte 1 repeats the tid of the request. The length is that of the damaged body,
                // not of the original one; with the original length the desktop would wait for
                // missing bytes or take surplus ones for the next frame, and the following calls
                // would no longer be tested.
                bytes out = {0x01, frame[1], 0, 0, 0, 0};
                set_long(&out[2], (uint32_t)damaged.size());
                out.insert(out.end(), damaged.begin(), damaged.end());
                if (!raw_send(fd, out)) break;
            }
        }
        close(fd);
    });
    int sd = hh_accept(d.sd, nullptr, nullptr);
    hh_close(d.sd);
    ASSERT_GE(sd, 0);
    hh_buffer *buf = hh_buffer_new(16);
    auto calls = desktop_calls();
    // There are 25 calls in 15 rounds, 375 in all. With a reply timeout of 2 seconds, five calls
    // that ran into it would already use up the 10 seconds allowed below.
    auto started = steady::now();
    for (int round = 0; round < 15; round++)
        for (const desktop_call &c : calls)
            run_revived(c, sd, buf);
    /* Every answer came at once: nothing waited for a timeout. */
    EXPECT_LT(steady::now() - started, std::chrono::seconds(10));
    hh_buffer_free(buf);
    hh_close(sd);
    // Joining comes after hh_close(), because the thread normally leaves its loop only when it
    // finds the connection closed.
    handheld.join();
    // The link settings are shared by the whole process, so the usual timeout is put back for the
    // tests that follow.
    fast_link_settings();
}

/* ---- Byte streams: NetSync frames ---- */

/* A socketpair: [0] is the link under test, [1] the test's end. */
struct stream_pair {
    // A value of -1 marks an end that is not open or has been handed to a link, and the destructor
    // then leaves it alone. A test that registers fd[0] has to set it to -1, or the same number
    // would be closed twice.
    int fd[2] = {-1, -1};
    stream_pair()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd);
        // Only the test's end is non-blocking. drain_fd() depends on this to stop when nothing is
        // left, and piecewise_writer to notice a full socket; the end under test stays an ordinary
        // blocking descriptor.
        fcntl(fd[1], F_SETFL, fcntl(fd[1], F_GETFL) | O_NONBLOCK);
    }
    ~stream_pair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

/* Registers fd as a connected NetSync link in `role`. */
int netsync_link(int fd, hh_role role)
{
    auto link = std::make_unique<hh_link>();
    link->role = role;
    // The link starts as connected, with its opening handshake left out, so the first bytes on the
    // descriptor are taken for a message frame. Registering moves the link into the registry, and
    // closing is then done with hh_close().
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_NET;
    link->ops = &hh_netsync_ops;
    link->last_tid = 1;
    return hh_link_register(fd, std::move(link));
}

bytes netsync_frame(unsigned tid, const bytes &payload)
{
    // One byte 01, the tid, four bytes of length and the payload: 40 bytes under tid 1 begin with
    // 01 01 00 00 00 28. An empty payload leaves just the header, which is a complete frame too.
    bytes f = {0x01, (unsigned char)tid, 0, 0, 0, 0};
    set_long(&f[2], (uint32_t)payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

/* Discards what the link under test wrote (ACKs, handshake frames). */
void drain_fd(int fd)
{
    unsigned char junk[4096];
    // Ends at the end of the stream or when nothing is waiting. The descriptor must be
    // non-blocking, or the last read would wait for more.
    while (read(fd, junk, sizeof junk) > 0) {
    }
}

TEST(RandomInput, NetSyncFrameReaderTakesAnyStreamInAnyPieces)
{
    hh_link_settings saved;
    hh_get_link_settings(&saved);
    hh_link_settings s = saved;
    s.reply_timeout_ms = 0; /* a read waits for nothing that is not there */
    hh_set_link_settings(&s);
    fuzzer fz(0x71de05);
    hh_buffer *buf = hh_buffer_new(16);
    for (int round = 0; round < 400; round++) {
        bytes stream;
        std::vector<bytes> sent;
        int frames = 1 + (int)fz.below(5);
        for (int i = 0; i < frames; i++) {
            // About one payload in eight may be up to 3,000 bytes long, which spreads it over many
            // of the small pieces fed below. Payloads of length zero occur as well.
            bytes payload = fz.random(fz.below(8) == 0 ? 3000 : 40);
            sent.push_back(payload);
            bytes f = netsync_frame(1, payload);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        // Every fourth round keeps its stream intact and must deliver the payloads exactly. In the
        // others only the kind of ending is checked, because a mutation may hit a payload, a
        // length or, by chance, change nothing.
        bool damaged = round % 4 != 0;
        if (damaged) stream = round % 9 == 1 ? fz.random(200) : fz.mutate(stream);

        stream_pair p;
        int sd = netsync_link(p.fd[0], round % 2 ? HH_ROLE_DESKTOP : HH_ROLE_HANDHELD);
        ASSERT_GE(sd, 0);
        p.fd[0] = -1; /* the link owns it now */
        std::vector<bytes> got;
        long last = 0;
        /* Feed the stream in random pieces; after each, read until the
         * reader wants more. A refused frame ends the stream. */
        size_t at = 0;
        bool stopped = false;
        while (!stopped) {
            if (at < stream.size()) {
                // Pieces of 1 to 64 bytes can end inside a header or a payload, so the reader has
                // to keep a partial frame from one call to the next.
                size_t n = std::min<size_t>(1 + fz.below(64), stream.size() - at);
                ASSERT_EQ(write(p.fd[1], stream.data() + at, n), (ssize_t)n);
                at += n;
            } else {
                // Once everything has been fed, the end of the stream replaces further data.
                // Without it a reader left with a partial frame would report a timeout for ever,
                // and the outer loop would not end.
                shutdown(p.fd[1], SHUT_WR);
            }
            for (;;) {
                auto t0 = steady::now();
                /* The framing itself, below hh_read: a timeout here only
                 * means "more to come", where hh_read would end the link. */
                hh_link *link = hh_link_get(sd);
                last = link->ops->recv(link, buf, HH_MAX_MESSAGE, 0);
                EXPECT_LT(steady::now() - t0, std::chrono::milliseconds(2000));
                if (last >= 0) {
                    ASSERT_EQ(buf->used, (size_t)last);
                    got.push_back(bytes(buf->data, buf->data + buf->used));
                    continue;
                }
                // A timeout goes back to the outer loop for the next piece. Another error is final
                // and stops the feeding, even if part of the stream has not been written yet.
                if (last != HH_ERR_TIMEOUT) stopped = true;
                break;
            }
        }
        EXPECT_TRUE(last == HH_ERR_LINK || last == HH_ERR_PROTOCOL) << last;
        if (!damaged) {
            // An intact stream can end only at the closed connection, after the last whole frame,
            // and the payloads must come out in the order they went in, including the empty ones.
            EXPECT_EQ(last, HH_ERR_LINK);
            EXPECT_EQ(got, sent);
        }
        hh_close(sd);
    }
    hh_buffer_free(buf);
    hh_set_link_settings(&saved);
}

TEST(RandomInput, NetSyncHandshakesReturnOnDamagedFrames)
{
    hh_link_settings saved;
    hh_get_link_settings(&saved);
    hh_link_settings s = saved;
    s.reply_timeout_ms = 200;
    hh_set_link_settings(&s);
    /* Each side's frames, from a recorded session, in the order the other
     * side reads them. */
    auto session = load_recording("pose-owner.net.json");
    bytes from_handheld, from_desktop;
    // In the first five entries 0, 2 and 4 come from the handheld, 1 and 3 from the desktop, which
    // is the order raw_handheld_handshake() uses. Joined per sender, they form all that one side
    // reads during the handshake.
    for (size_t i = 0; i < 5; i++)
        (session[i].from_handheld ? from_handheld : from_desktop)
            .insert((session[i].from_handheld ? from_handheld : from_desktop).end(),
                    session[i].data.begin(), session[i].data.end());
    fuzzer fz(0x71de06);
    for (int round = 0; round < 600; round++) {
        bool desktop = round % 2 == 0;
        const bytes &valid = desktop ? from_handheld : from_desktop;
        // Rounds 0 and 1 give each role its undamaged frames once, and these must succeed. From
        // round 2 on nothing is required of the result except that it comes in time.
        bytes stream = round < 2 ? valid : fz.variant(valid);
        stream_pair p;
        ASSERT_EQ(write(p.fd[1], stream.data(), stream.size()), (ssize_t)stream.size());
        // All input is in the socket before the handshake starts, followed by the end of the
        // stream, so a cut frame shows up as a closed connection and not as a wait. Only this
        // direction is shut down; the handshake can still write its own frames.
        shutdown(p.fd[1], SHUT_WR);
        auto link = std::make_unique<hh_link>();
        // This link is not registered, so hh_close() plays no part: the stream_pair keeps the
        // descriptor and closes it at the end of the round.
        link->fd = p.fd[0];
        link->role = desktop ? HH_ROLE_DESKTOP : HH_ROLE_HANDHELD;
        link->transport = HH_TRANSPORT_NET;
        auto t0 = steady::now();
        int rc = desktop ? hh_netsync_desktop_handshake(link.get())
                         : hh_netsync_handheld_handshake(link.get());
        EXPECT_LT(steady::now() - t0, std::chrono::milliseconds(3000));
        if (round < 2) {
            EXPECT_EQ(rc, 0);
        }
        drain_fd(p.fd[1]);
    }
    hh_set_link_settings(&saved);
}

/* ---- Byte streams: SLP, PADP, CMP ---- */

bytes slp_packet_bytes(unsigned type, unsigned tid, const bytes &body)
{
    bytes out;
    slp_encode(SLP_SOCKET_DLP, SLP_SOCKET_DLP, type, tid, body, &out);
    return out;
}

/* A block as the handheld sends it: long-header DATA fragments of at most
 * 1,024 bytes. */
bytes padp_block_stream(unsigned tid, const bytes &block, bool long_headers)
{
    bytes out;
    size_t offset = 0;
    // The loop runs at least once, so an empty block still gives one fragment that is both first
    // and last. A block of 2,500 bytes gives fragments of 1,024, 1,024 and 452 bytes.
    do {
        size_t n = std::min<size_t>(PADP_MAX_FRAGMENT, block.size() - offset);
        unsigned flags = (offset == 0 ? PADP_FLAG_FIRST : 0) |
                         (offset + n == block.size() ? PADP_FLAG_LAST : 0) |
                         (long_headers ? PADP_FLAG_LONG : 0);
        bytes body;
        // The first fragment carries the size of the whole block in this field, the later ones
        // their offset. For 2,500 bytes the values are 2500, 1024 and 2048.
        padp_encode_header(PADP_DATA, flags, (uint32_t)(offset == 0 ? block.size() : offset),
                           &body);
        body.insert(body.end(), block.begin() + (long)offset, block.begin() + (long)(offset + n));
        bytes pkt = slp_packet_bytes(SLP_TYPE_PADP, tid, body);
        out.insert(out.end(), pkt.begin(), pkt.end());
        offset += n;
    } while (offset < block.size());
    return out;
}

/* Damage inside packets that still pass their checksums, so that the
 * layers above see it: rewrite the header checksum and the CRC after the
 * edit. */
bytes mutate_inside_packets(fuzzer &fz, const bytes &stream)
{
    slp_reader r;
    // The stream has to consist of valid packets, since only what the reader returns is written
    // out again; other bytes are lost.
    slp_reader_feed(&r, stream.data(), stream.size());
    slp_packet pkt;
    bytes out;
    while (slp_reader_next(&r, &pkt)) {
        bytes body = pkt.body;
        if (fz.below(2)) body = fz.mutate(body);
        // An insertion can make the body longer than a packet may hold, so the surplus is cut off
        // before encoding.
        if (body.size() > SLP_MAX_BODY) body.resize(SLP_MAX_BODY);
        bytes again;
        // One time in eight the type is replaced by one of 0 to 4, and likewise the tid by a
        // random one, so the layers above also meet intact packets that do not belong to the
        // exchange.
        slp_encode(pkt.dest, pkt.src, fz.below(8) ? pkt.type : fz.below(5),
                   fz.below(8) ? pkt.tid : fz.below(256), body, &again);
        out.insert(out.end(), again.begin(), again.end());
    }
    return out;
}

TEST(RandomInput, SlpReaderTakesAnyStreamInAnyPieces)
{
    fuzzer fz(0x71de07);
    bytes valid;
    for (int i = 0; i < 6; i++) {
        // The six packets go through types 0 to 3 and then 0 and 1 again. The fourth may have a
        // body of up to 1,500 bytes, so its end usually arrives many pieces after its header.
        bytes pkt = slp_packet_bytes((unsigned)i % 4, (unsigned)i, fz.random(i == 3 ? 1500 : 30));
        valid.insert(valid.end(), pkt.begin(), pkt.end());
    }
    for (int round = 0; round < 1500; round++) {
        bytes stream = round % 5 == 0 ? fz.random(400) : fz.mutate(valid);
        /* Whole headers with random lengths, to make the reader wait. */
        if (round % 7 == 0) {
            // The size field says 65,535, and the correct checksum in the last byte makes the
            // header itself valid. The stream is far shorter than that, so a reader that believed
            // the size would hold back every packet behind this header.
            bytes h = {0xbe, 0xef, 0xed, 3, 3, 2, 0xFF, 0xFF, 1, 0};
            h[9] = slp_header_checksum(h.data());
            stream.insert(stream.begin() + fz.below((unsigned)stream.size() + 1), h.begin(),
                          h.end());
        }
        slp_reader r;
        slp_packet pkt;
        // Sum of the body bytes handed out. At the end it must not exceed the length of the
        // stream, which would happen if the reader returned the same bytes twice while looking for
        // the next packet.
        size_t bodies = 0;
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min<size_t>(1 + fz.below(100), stream.size() - at);
            /* An exact-size piece: the reader must copy, not keep, it. */
            on_exact_copy(bytes(stream.begin() + (long)at, stream.begin() + (long)(at + n)),
                          [&](const unsigned char *p, size_t size) {
                              slp_reader_feed(&r, p, size);
                              return 0;
                          });
            at += n;
            while (slp_reader_next(&r, &pkt)) {
                EXPECT_LE(pkt.body.size(), (size_t)SLP_MAX_BODY);
                bodies += pkt.body.size();
            }
            // Now and then the line appears to pause in the middle of a packet, while more bytes
            // are still to come. The reader has to find its way back into the stream afterwards.
            if (fz.below(10) == 0) slp_reader_stall(&r);
        }
        /* The line goes quiet: stalling gives up what is partial, and each
         * stall moves on, so a bounded number of them empties the reader. */
        for (size_t i = 0; i <= stream.size() && slp_reader_partial(&r); i++) {
            // Giving up a false start can uncover whole packets that were waiting behind it, so
            // these are fetched before the next stall.
            slp_reader_stall(&r);
            while (slp_reader_next(&r, &pkt))
                bodies += pkt.body.size();
        }
        EXPECT_FALSE(slp_reader_partial(&r));
        EXPECT_LE(bodies, stream.size());
    }
}

TEST(RandomInput, PadpAndCmpHeadersCheckTheirLength)
{
    fuzzer fz(0x71de08);
    for (int i = 0; i < 3000; i++) {
        // Sizes from 0 to 12 lie on both sides of the header lengths, so the parsers meet inputs
        // that end inside a field.
        bytes b = fz.random(12);
        on_exact_copy(b, [&](const unsigned char *p, size_t n) {
            padp_header h;
            if (padp_parse(p, n, &h) == 0) {
                // Callers find the data at header_size and its length by subtracting it from n. A
                // header size above n would make that difference wrap to a huge number.
                EXPECT_LE(h.header_size, n);
            }
            cmp_body c;
            if (cmp_parse(p, n, &c) == 0) {
                EXPECT_GE(n, (size_t)CMP_SIZE);
            }
            return 0;
        });
    }
}

padp_link stream_link(int fd, bool handheld)
{
    padp_link l;
    l.line.fd = fd;
    l.line.write_timeout_ms = 200;
    l.handheld = handheld;
    // Nobody at the other end answers properly, so a short ACK timeout and a single retry keep a
    // send that gets no ACK from holding up the round.
    l.ack_timeout_ms = 20;
    l.max_retries = 1;
    return l;
}

/* Writes `stream` to fd in random pieces from a thread, then ends it. */
struct piecewise_writer {
    std::thread thread;
    piecewise_writer(int fd, bytes stream, unsigned seed)
    {
        thread = std::thread([fd, stream = std::move(stream), seed] {
            // The thread has a generator of its own, because std::mt19937 may not be used from two
            // threads at once and the test goes on drawing from its own.
            fuzzer fz(seed);
            size_t at = 0;
            while (at < stream.size()) {
                size_t n = std::min<size_t>(1 + fz.below(700), stream.size() - at);
                pollfd pf = {fd, POLLOUT, 0};
                if (poll(&pf, 1, 1000) <= 0) break;
                // MSG_NOSIGNAL turns writing to a closed end into an error that ends the loop;
                // otherwise SIGPIPE would end the whole test program. A full socket is no failure
                // and leads back to the poll.
                ssize_t w = send(fd, stream.data() + at, n, MSG_NOSIGNAL);
                if (w < 0 && errno == EAGAIN) continue;
                if (w <= 0) break;
                at += (size_t)w;
            }
            // The end of the stream tells the receiver that nothing more will come, which saves it
            // from waiting out its timeout.
            shutdown(fd, SHUT_WR);
        });
    }
    // The thread uses a descriptor that belongs to a stream_pair. Tests declare the writer after
    // the pair, so it is destroyed, and the thread joined, before the descriptor is closed; keep
    // that order.
    ~piecewise_writer() { thread.join(); }
};

TEST(RandomInput, PadpReceiverTakesDamagedBlocks)
{
    fuzzer fz(0x71de09);
    std::vector<bytes> valid;
    valid.push_back(padp_block_stream(1, fz.random(40), false));
    valid.push_back(padp_block_stream(2, filled(2500, 1), true)); /* three fragments */
    {
        // Third sample: a loopback packet and a tickle in front of a 10-byte block. The receiver
        // has to pass over both and still deliver exactly one block.
        bytes s = slp_packet_bytes(SLP_TYPE_LOOPBACK, 1, {});
        bytes tickle;
        padp_encode_header(PADP_TICKLE, 0, 0, &tickle);
        bytes t = slp_packet_bytes(SLP_TYPE_PADP, 3, tickle);
        s.insert(s.end(), t.begin(), t.end());
        bytes b = padp_block_stream(3, filled(10, 2), false);
        s.insert(s.end(), b.begin(), b.end());
        valid.push_back(s);
    }
    auto started = steady::now();
    for (int round = 0; round < 300; round++) {
        // Three samples and a cycle of four treatments fit together so that twelve rounds use each
        // sample in each treatment once: rounds 0, 4 and 8 deliver samples 0, 1 and 2 untouched.
        const bytes &v = valid[(size_t)round % valid.size()];
        bytes stream;
        switch (round % 4) {
        case 0: stream = v; break;
        case 1: stream = fz.mutate(v); break;
        // Damage to the raw stream mostly fails at the SLP checksums. Half of the rounds therefore
        // change the packets from the inside, so that the PADP checks are reached.
        default: stream = mutate_inside_packets(fz, v); break;
        }
        stream_pair p;
        piecewise_writer w(p.fd[1], stream, (unsigned)round);
        padp_link l = stream_link(p.fd[0], round % 2 == 1);
        size_t blocks = 0;
        for (;;) {
            bytes block;
            unsigned tid;
            auto t0 = steady::now();
            // Blocks are read until an error ends the loop, which the end of the stream brings
            // about at the latest. 0x10000 is the largest block accepted, as the check below
            // confirms.
            long n = padp_recv_block(&l, &block, &tid, -1, 0x10000, 300);
            EXPECT_LT(steady::now() - t0, std::chrono::milliseconds(4000));
            if (n < 0) {
                EXPECT_TRUE(n == HH_ERR_LINK || n == HH_ERR_PROTOCOL || n == HH_ERR_TIMEOUT);
                break;
            }
            EXPECT_EQ((size_t)n, block.size());
            EXPECT_LE(block.size(), 0x10000u);
            blocks++;
        }
        if (round % 4 == 0) {
            EXPECT_EQ(blocks, 1u);
        }
        drain_fd(p.fd[1]);
    }
    // This holds only if most rounds end with the stream: 300 rounds that each waited out 300 ms
    // would take 90 seconds.
    EXPECT_LT(steady::now() - started, std::chrono::seconds(20));
}

TEST(RandomInput, CmpBothRolesTakeDamagedOpenings)
{
    /* The handheld's WAKEUP for the desktop, the desktop's INIT and an ACK
     * of the WAKEUP for the handheld. */
    auto cmp_block = [](unsigned type, unsigned flags, uint32_t rate) {
        cmp_body b;
        b.type = type;
        b.flags = flags;
        b.major = 1;
        b.minor = 1;
        b.rate = rate;
        unsigned char raw[CMP_SIZE];
        cmp_encode(b, raw);
        return bytes(raw, raw + CMP_SIZE);
    };
    bytes wakeup = padp_block_stream(0xFF, cmp_block(CMP_WAKEUP, CMP_LONG_HEADERS, 115200), false);
    bytes for_handheld;
    {
        bytes ack;
        padp_encode_header(PADP_ACK, PADP_FLAG_FIRST | PADP_FLAG_LAST, CMP_SIZE, &ack);
        // The ACK stands before the INIT because the handheld first sends its WAKEUP and waits for
        // the ACK of it, and only then for the desktop's answer.
        for_handheld = slp_packet_bytes(SLP_TYPE_PADP, 0xFF, ack);
        bytes init = padp_block_stream(
            0xFF, cmp_block(CMP_INIT, CMP_INIT_CHANGE_RATE | CMP_LONG_HEADERS, 57600), false);
        for_handheld.insert(for_handheld.end(), init.begin(), init.end());
    }
    fuzzer fz(0x71de0a);
    for (int round = 0; round < 300; round++) {
        bool desktop = round % 2 == 0;
        const bytes &valid = desktop ? wakeup : for_handheld;
        bytes stream = round < 2 ? valid : round % 3 ? mutate_inside_packets(fz, valid)
                                                     : fz.variant(valid);
        stream_pair p;
        piecewise_writer w(p.fd[1], stream, (unsigned)round);
        padp_link l = stream_link(p.fd[0], !desktop);
        // Starts at 0, so the check after a success shows that the call stored a rate.
        long rate = 0;
        auto t0 = steady::now();
        int rc;
        if (desktop) {
            bool woken = false;
            rc = cmp_desktop_accept(&l, 0, &rate, &woken, 300);
        } else {
            rc = cmp_handheld_connect(&l, 115200, 60, 300, &rate);
        }
        EXPECT_LT(steady::now() - t0, std::chrono::milliseconds(4000));
        // Only the handheld's round is required to succeed. The desktop's stream contains the
        // WAKEUP alone and no ACK for what the desktop sends in return.
        if (round == 1) {
            EXPECT_EQ(rc, 0); /* the handheld's undamaged opening */
        }
        if (rc == 0) {
            EXPECT_GT(rate, 0);
        }
        drain_fd(p.fd[1]);
    }
}

/* ---- The UDP wakeup ---- */

/* Any datagram on the wakeup port: only a wakeup request (fa de 01, at
 * least 13 bytes) is answered, with itself changed in place. Each damaged
 * datagram is followed by a valid one, so a wrong answer would arrive
 * first. */
TEST(RandomInput, WakeupAnswersOnlyWakeupRequests)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int udp = -1, port = 0;
    // A port may be in use by another process, so others are tried until one opens, twenty at the
    // most.
    for (int tries = 0; tries < 20 && udp < 0; tries++) {
        port = 20000 + (int)((getpid() * 6151 + tries * 7919) % 40000);
        udp = hh_wakeup_open(local, false, port);
    }
    ASSERT_GE(udp, 0);
    int hand = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = local;
    to.sin_port = htons((uint16_t)port);
    const bytes valid = hex_bytes("fade01000a000002000000006c6f63616c686f737400");
    auto exchange = [&](const bytes &req) {
        sendto(hand, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // Waiting first makes sure the datagram has arrived, so that the answer function deals
        // with this one and leaves none behind for the next exchange.
        EXPECT_EQ(hh_wait_readable(udp, 1000), 1);
        hh_wakeup_answer(udp, local, false);
    };
    auto answer = [&] {
        // The buffer is larger than the 1,500 bytes of the longest answer expected. recv() cuts a
        // datagram to the room it gets, so a tighter buffer could make an answer that is too long
        // look right. No answer gives an empty vector, which differs from every expected one.
        bytes reply(1600);
        ssize_t n = hh_wait_readable(hand, 1000) == 1 ? recv(hand, reply.data(), reply.size(), 0) : -1;
        reply.resize(n > 0 ? (size_t)n : 0);
        return reply;
    };
    fuzzer fz(0x71de0d);
    for (int round = 0; round < 400; round++) {
        bytes req = round % 5 == 0 ? fz.random(40) : fz.mutate(valid);
        // Sizes from 1,500 to 1,599 straddle the limit: 1,500 bytes still count as a request
        // below, 1,501 do not.
        if (round % 50 == 1) req.resize(1500 + fz.below(100), 0x41); /* a full datagram */
        exchange(req);
        bool wakeup = req.size() >= 13 && req.size() <= 1500 && req[0] == 0xfa &&
                      req[1] == 0xde && req[2] == 0x01;
        if (!wakeup) exchange(valid);
        bytes expected = wakeup ? req : valid;
        // The expected answer is the request with byte 2 set to 02 and bytes 4 to 7 replaced by
        // the local address, so fade01000a000002 becomes fade02007f000001. The address is already
        // in network order and is copied as it is.
        expected[2] = 0x02;
        std::memcpy(&expected[4], &local.sin_addr.s_addr, 4);
        EXPECT_EQ(answer(), expected) << round;
    }
    close(hand);
    close(udp);
}

/* ---- Application records ---- */

bytes packed(const std::function<int(hh_buffer *)> &pack)
{
    hh_buffer *buf = hh_buffer_new(64);
    EXPECT_GT(pack(buf), 0);
    bytes out(buf->data, buf->data + buf->used);
    hh_buffer_free(buf);
    return out;
}

template <class T> bytes packed_block(const T &ai, int (*pack)(const T *, unsigned char *, size_t))
{
    // Two passes: with a null pointer the pack function only reports the size it needs, then it
    // fills a block of exactly that size and must report the same number again.
    int need = pack(&ai, nullptr, 0);
    bytes out((size_t)need);
    EXPECT_EQ(pack(&ai, out.data(), out.size()), need);
    return out;
}

void texts_readable(std::initializer_list<const char *> texts)
{
    // strlen walks up to the terminator, so a text without one is read past its end where the
    // sanitizer sees it. A null pointer stands for a text the record did not have.
    for (const char *t : texts)
        if (t) (void)std::strlen(t);
}

CategoryAppInfo sample_categories()
{
    CategoryAppInfo c{};
    const char *names[] = {"Unfiled", "Business", "Personal", "QuickList"};
    for (int i = 0; i < 4; i++) {
        std::strcpy(c.name[i], names[i]);
        c.ID[i] = (unsigned char)i;
    }
    c.renamed[1] = 1;
    c.lastUnique = 17;
    return c;
}

template <class T> void categories_terminated(const T &ai)
{
    for (const auto &name : ai.category.name)
        EXPECT_TRUE(terminated(name));
}

/* An information block's unpacker run on a struct full of junk; every
 * category name must come out a terminated text. */
template <class T>
std::function<int(const unsigned char *, size_t)>
block_unpacker(int (*unpack)(T *, const unsigned char *, size_t))
{
    return [unpack](const unsigned char *p, size_t n) {
        T a;
        // Junk instead of zeros shows up a name the unpacker did not write, since a zeroed array
        // would pass as an empty text. The names are checked whatever the result was.
        std::memset(&a, 0x5A, sizeof a);
        int rc = unpack(&a, p, n);
        categories_terminated(a);
        return rc;
    };
}

TEST(RandomInput, RecordUnpackersCheckEveryLength)
{
    struct kind {
        const char *name;
        bytes valid;
        /* Unpacks into a struct full of junk (the unpacker must fill it
         * even when it fails), reads every text it returned, frees it. */
        std::function<int(const unsigned char *, size_t)> unpack;
    };
    std::vector<kind> kinds;

    Appointment appt{};
    appt.begin = day(2006, 3, 15, 9, 30);
    appt.end = day(2006, 3, 15, 10, 45);
    appt.alarm = 1;
    appt.advance = 10;
    appt.advanceUnits = advMinutes;
    appt.repeatType = repeatWeekly;
    appt.repeatEnd = day(2006, 12, 31);
    appt.repeatFrequency = 1;
    appt.repeatDays[3] = 1;
    // 15 March 2006 is a Wednesday, as are both exceptions, which agrees with day 3 of the weekly
    // repeat. The count set below has to match this array, from which the packer takes the dates.
    struct tm exceptions[2] = {day(2006, 3, 22), day(2006, 4, 5)};
    appt.exceptions = 2;
    appt.exception = exceptions;
    // The field is a plain char pointer, but packing only reads it. This struct must not go to
    // free_Appointment(): its texts are literals and its exceptions lie on the stack.
    appt.description = const_cast<char *>("Team meeting");
    appt.note = const_cast<char *>("Room 4");
    auto unpack_appt = [](const unsigned char *p, size_t n) {
        Appointment a;
        std::memset(&a, 0x5A, sizeof a);
        int rc = unpack_Appointment(&a, p, n, 0);
        // The count and the array behind it come from the same untrusted bytes, so every exception
        // is touched to show that the array is as long as the count says. This happens after a
        // failure too, where a count left as junk would lead far outside.
        EXPECT_GE(a.exceptions, 0);
        for (int i = 0; i < a.exceptions; i++)
            (void)a.exception[i].tm_year;
        texts_readable({a.description, a.note});
        // Freed after a failure as well. The unpacker must therefore leave pointers that are null
        // or its own, as one still filled with 0x5A would crash here.
        free_Appointment(&a);
        return rc;
    };
    kinds.push_back({"appointment", packed([&](hh_buffer *b) { return pack_Appointment(&appt, b, 0); }),
                     unpack_appt});
    // The opposite of the first sample: no time, no alarm, no exceptions, no note and a repeat
    // without an end, so the packed record takes the branches for absent parts.
    Appointment untimed{};
    untimed.event = 1;
    untimed.begin = day(2006, 7, 4);
    untimed.repeatType = repeatMonthlyByDay;
    untimed.repeatForever = 1;
    untimed.repeatFrequency = 1;
    untimed.repeatDay = 9;
    untimed.description = const_cast<char *>("Holiday");
    kinds.push_back({"untimed appointment",
                     packed([&](hh_buffer *b) { return pack_Appointment(&untimed, b, 0); }),
                     unpack_appt});

    ToDo todo{};
    todo.due = day(2006, 5, 1);
    todo.priority = 2;
    todo.description = const_cast<char *>("Pay the bills");
    todo.note = const_cast<char *>("before noon");
    kinds.push_back({"todo", packed([&](hh_buffer *b) { return pack_ToDo(&todo, b, 0); }),
                     [](const unsigned char *p, size_t n) {
                         ToDo t;
                         std::memset(&t, 0x5A, sizeof t);
                         int rc = unpack_ToDo(&t, p, n, 0);
                         texts_readable({t.description, t.note});
                         free_ToDo(&t);
                         return rc;
                     }});

    Memo memo{const_cast<char *>("Shopping\nmilk\neggs")};
    kinds.push_back({"memo", packed([&](hh_buffer *b) { return pack_Memo(&memo, b); }),
                     [](const unsigned char *p, size_t n) {
                         Memo m;
                         std::memset(&m, 0x5A, sizeof m);
                         int rc = unpack_Memo(&m, p, n);
                         texts_readable({m.text});
                         free_Memo(&m);
                         return rc;
                     }});

    HiNoteNote note{64, 2, const_cast<char *>("An outline entry")};
    {
        int need = pack_HiNoteNote(&note, nullptr, 0);
        bytes b((size_t)need);
        EXPECT_EQ(pack_HiNoteNote(&note, b.data(), b.size()), need);
        kinds.push_back({"hi-note note", b, [](const unsigned char *p, size_t n) {
                             HiNoteNote h;
                             std::memset(&h, 0x5A, sizeof h);
                             int rc = unpack_HiNoteNote(&h, p, n);
                             texts_readable({h.text});
                             free_HiNoteNote(&h);
                             return rc;
                         }});
    }

    Expense exp{};
    exp.date = day(2006, 2, 28);
    exp.type = 5;
    exp.payment = 1;
    exp.currency = 23;
    exp.amount = const_cast<char *>("12.50");
    exp.vendor = const_cast<char *>("Diner");
    exp.city = const_cast<char *>("Boston");
    exp.attendees = const_cast<char *>("");
    exp.note = const_cast<char *>("client");
    kinds.push_back({"expense", packed([&](hh_buffer *b) { return pack_Expense(&exp, b); }),
                     [](const unsigned char *p, size_t n) {
                         Expense e;
                         std::memset(&e, 0x5A, sizeof e);
                         int rc = unpack_Expense(&e, p, n);
                         texts_readable({e.amount, e.vendor, e.city, e.attendees, e.note});
                         free_Expense(&e);
                         return rc;
                     }});

    /* Information blocks: no texts to free, but every name stays a
     * terminated text. */
    CategoryAppInfo cats = sample_categories();
    // This block is the category part itself and has no member called category, so
    // block_unpacker() does not fit and the names are checked directly.
    kinds.push_back({"category block", packed_block(cats, pack_CategoryAppInfo),
                     [](const unsigned char *p, size_t n) {
                         CategoryAppInfo c;
                         std::memset(&c, 0x5A, sizeof c);
                         int rc = unpack_CategoryAppInfo(&c, p, n);
                         for (const auto &name : c.name)
                             EXPECT_TRUE(terminated(name));
                         return rc;
                     }});
    MemoAppInfo memo_ai{cats, 1};
    kinds.push_back({"memo block", packed_block(memo_ai, pack_MemoAppInfo),
                     block_unpacker(unpack_MemoAppInfo)});
    HiNoteAppInfo hinote_ai{cats};
    kinds.push_back({"hi-note block", packed_block(hinote_ai, pack_HiNoteAppInfo),
                     block_unpacker(unpack_HiNoteAppInfo)});
    AppointmentAppInfo date_ai{cats, 1};
    kinds.push_back({"datebook block", packed_block(date_ai, pack_AppointmentAppInfo),
                     block_unpacker(unpack_AppointmentAppInfo)});
    ToDoAppInfo todo_ai{cats, 0, 1};
    kinds.push_back({"todo block", packed_block(todo_ai, pack_ToDoAppInfo),
                     block_unpacker(unpack_ToDoAppInfo)});
    ExpenseAppInfo exp_ai{};
    exp_ai.category = cats;
    std::strcpy(exp_ai.currencies[0].name, "Euro");
    std::strcpy(exp_ai.currencies[0].symbol, "E");
    std::strcpy(exp_ai.currencies[0].rate, "1.2");
    kinds.push_back({"expense block", packed_block(exp_ai, pack_ExpenseAppInfo),
                     [](const unsigned char *p, size_t n) {
                         ExpenseAppInfo a;
                         std::memset(&a, 0x5A, sizeof a);
                         int rc = unpack_ExpenseAppInfo(&a, p, n);
                         categories_terminated(a);
                         // The tail is stored by length, so a length above the size of the array
                         // would send a later reader or packer past its end.
                         EXPECT_LE(a.tail_length, sizeof a.tail);
                         for (const auto &c : a.currencies) {
                             EXPECT_TRUE(terminated(c.name));
                             EXPECT_TRUE(terminated(c.symbol));
                             EXPECT_TRUE(terminated(c.rate));
                         }
                         return rc;
                     }});

    fuzzer fz(0x71de0b);
    for (const kind &k : kinds) {
        ASSERT_FALSE(k.valid.empty()) << k.name;
        // The intact input must be used up to its last byte: the result has to equal its size, not
        // merely be positive.
        EXPECT_EQ(on_exact_copy(k.valid, k.unpack), (int)k.valid.size()) << k.name;
        for (size_t cut = 0; cut < k.valid.size(); cut++) {
            bytes b(k.valid.begin(), k.valid.begin() + (long)cut);
            int rc = on_exact_copy(b, k.unpack);
            // A cut input may be refused or accepted in part, but a result above cut would claim
            // bytes that were not there.
            EXPECT_LE(rc, (int)cut) << k.name << " cut at " << cut;
        }
        for (int i = 0; i < 1500; i++) {
            bytes b = fz.variant(k.valid);
            int rc = on_exact_copy(b, k.unpack);
            EXPECT_LE(rc, (int)b.size()) << k.name;
        }
    }
}

/* ---- Database files ---- */

TEST(RandomInput, DatabaseImageParserTakesDamagedFiles)
{
    /* A record database with both blocks and a resource database. */
    std::vector<bytes> valid;
    {
        hh_db_image db{};
        std::strcpy(db.info.name, "MemoDB");
        db.info.type = makelong("DATA");
        db.info.creator = makelong("memo");
        db.info.create_date = 1000000000;
        db.has_app_info = true;
        db.app_info = filled(40, 1);
        db.has_sort_info = true;
        db.sort_info = filled(6, 2);
        // The four records have 0, 5, 10 and 15 bytes and the categories 0, 1, 2 and 0, and the
        // third is marked dirty. The empty first record shares its offset with the one after it, a
        // case the parser must not refuse.
        for (int i = 0; i < 4; i++)
            db.entries.push_back({(uint32_t)(0x100 + i), i == 2 ? DLP_ATTR_DIRTY : 0, i % 3, 0,
                                  filled((size_t)(i * 5), (unsigned)i)});
        bytes b;
        ASSERT_EQ(hh_db_image_serialize(db, &b), 0);
        valid.push_back(b);
    }
    {
        hh_db_image db{};
        std::strcpy(db.info.name, "Tool");
        // This flag makes the file a resource database, whose entries have a type and an id where
        // records have attributes and a category.
        db.info.flags = DLP_DB_RESOURCE;
        db.info.type = makelong("appl");
        db.info.creator = makelong("TooL");
        for (int i = 0; i < 3; i++)
            db.entries.push_back({(uint32_t)(1000 + i), 0, 0, makelong("code"),
                                  filled((size_t)(7 + i), (unsigned)i)});
        bytes b;
        ASSERT_EQ(hh_db_image_serialize(db, &b), 0);
        valid.push_back(b);
    }
    fuzzer fz(0x71de0c);
    auto parse = [](const bytes &b) {
        return on_exact_copy(b, [](const unsigned char *p, size_t n) {
            hh_db_image db;
            int rc = hh_db_image_parse(p, n, &db);
            if (rc == 0) {
                EXPECT_TRUE(terminated(db.info.name));
                // Offsets in a damaged file can overlap or run backwards. If bytes were handed to
                // two entries, the sum could exceed the size of the file, which is what the
                // comparison with n looks for.
                size_t total = db.app_info.size() + db.sort_info.size();
                for (const auto &e : db.entries)
                    total += e.data.size();
                EXPECT_LE(total, n);
                /* What was read can be written again. */
                bytes again;
                // A parsed image has to be something the writer accepts, even when it came from a
                // damaged file.
                EXPECT_EQ(hh_db_image_serialize(db, &again), 0);
            }
            return rc;
        });
    };
    for (const bytes &v : valid) {
        EXPECT_EQ(parse(v), 0);
        for (size_t cut = 0; cut < v.size(); cut++)
            parse(bytes(v.begin(), v.begin() + (long)cut));
        for (int i = 0; i < 3000; i++) {
            bytes b = fz.variant(v);
            /* Most damage lands in the header and entry list. */
            if (fz.below(2) && b.size() > 90) {
                // The size is above 90 at this point, so the position lies inside the input. The
                // change comes on top of whatever variant() did.
                size_t at = fz.below(90);
                b[at] = (unsigned char)fz.rng();
            }
            parse(b);
        }
    }
}

} // namespace
