/*
 * The desktop's DLP calls, and the record layouts both roles share. Every
 * call builds its request, runs it with dlp_exec and checks the size of
 * each argument it reads before touching it.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "hhcomm/dlp.h"
#include "hhcomm/socket.h"
#include "hhcomm/trace.h"
#include "hhcomm/util.h"
#include "link/link.h"

namespace
{

/* Builds an argument's bytes, big-endian. */
struct packer {
    // The bytes built so far. The methods return the packer itself, so a request reads as one
    // chain in wire order, and the offsets the decoders use follow from that order.
    std::vector<unsigned char> v;
    // Keeps the low 8 bits and drops the rest without notice (256 becomes 0), which is why callers
    // check or mask their values first.
    packer &u8(unsigned x)
    {
        v.push_back((unsigned char)x);
        return *this;
    }
    packer &u16(unsigned x)
    {
        v.push_back((unsigned char)(x >> 8));
        v.push_back((unsigned char)x);
        return *this;
    }
    // Sends the high half first: 0x12345678 becomes 12 34 56 78.
    packer &u32(uint32_t x)
    {
        u16(x >> 16);
        return u16(x & 0xFFFF);
    }
    // A date takes eight bytes whatever its value, so the fields behind it stay at fixed offsets.
    packer &date(time_t t)
    {
        unsigned char d[8];
        dlp_date_encode(t, d);
        return raw(d, 8);
    }
    // With n of 0 the pointer is not used, so null is allowed there; write_block passes on an
    // empty block that way.
    packer &raw(const void *p, size_t n)
    {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        if (n) v.insert(v.end(), b, b + n);
        return *this;
    }
    // A null text is sent like an empty one, as a lone NUL.
    packer &str(const char *s) /* NUL-terminated */
    {
        if (s) raw(s, std::strlen(s));
        return u8(0);
    }
    // Moves the bytes out, so it has to be the last call of a chain; the packer should not be used
    // for another argument afterwards.
    dlp_arg arg(int id) { return dlp_arg{id, std::move(v)}; }
};

// Returns what dlp_exec returns: 0, the handheld's error code negated, or a negative library code.
// The response is worth reading only after 0.
int call(int sd, int function, std::vector<dlp_arg> args, dlp_response *res)
{
    dlp_request req;
    req.function = function;
    req.args = std::move(args);
    return dlp_exec(sd, req, res);
}

// For calls where success or failure is the whole answer; whatever arguments the response carries
// are dropped.
int call0(int sd, int function, std::vector<dlp_arg> args)
{
    dlp_response res;
    return call(sd, function, std::move(args), &res);
}

/* The argument `id` of a response, if it has at least `min` bytes. */
const std::vector<unsigned char> *need(const dlp_response &res, int id, size_t min)
{
    // A missing argument and a short one both give null, which the callers report as
    // HH_ERR_PROTOCOL. The pointer leads into `res`, so it is good only as long as that response
    // lives.
    const dlp_arg *arg = dlp_find_arg(res.args, id);
    if (!arg || arg->data.size() < min) return nullptr;
    return &arg->data;
}

/* Copies at most `size` bytes of text, stopping at a NUL, into a field of
 * `field` bytes that stays NUL-terminated. */
void copy_text(char *field, size_t field_size, const unsigned char *p, size_t size)
{
    size_t n = 0;
    // The second test keeps one byte free for the terminator: a field of 32 bytes takes at most 31
    // characters. `field_size` must be at least 1, since the NUL is written in every case.
    while (n < size && n + 1 < field_size && p[n])
        n++;
    std::memcpy(field, p, n);
    field[n] = '\0';
}

int handle_ok(int handle)
{
    // A handle travels as one byte. Without this test 256 would be cut to 0 and the request would
    // act on another database.
    return handle >= 0 && handle <= 0xFF;
}

void fill_buffer(hh_buffer *buf, const unsigned char *p, size_t n, bool *ok)
{
    // A null buffer means the caller does not want the data, which is no failure. `*ok` is only
    // ever set to false, so the caller must start it at true.
    if (!buf) return;
    hh_buffer_clear(buf);
    if (hh_buffer_append(buf, p, n) < 0) *ok = false;
}

/* ReadRecord and ReadNextModifiedRec responses: id, index, size, attr,
 * category, data. */
int read_record_result(const dlp_response &res, hh_buffer *buf, uint32_t *id, int *index, int *attr,
                       int *category)
{
    // The fixed part is id (4), index (2), size (2), attributes and category, 10 bytes in all. The
    // size field is not used; the data's length comes from the argument itself.
    const std::vector<unsigned char> *a = need(res, 0x20, 10);
    if (!a) return HH_ERR_PROTOCOL;
    const unsigned char *p = a->data();
    if (id) *id = get_long(p);
    if (index) *index = (int)get_short(p + 4);
    if (attr) *attr = p[8];
    if (category) *category = p[9];
    bool ok = true;
    fill_buffer(buf, p + 10, a->size() - 10, &ok);
    // The id, index and attributes have already been stored at this point, so a caller must not
    // take them as a sign of success.
    if (!ok) return HH_ERR_MEMORY;
    // The data length is returned even when no buffer was given, and 0 is a successful read of an
    // empty record.
    return (int)(a->size() - 10);
}

/* The tail both NetSync layouts share: 16 reserved bytes, three sizes and
 * the three strings (name, address, mask). `p` points at the reserved
 * bytes. */
int decode_netsync_tail(const unsigned char *p, size_t n, hh_netsync_info *info)
{
    // 16 reserved bytes and three 2-byte sizes. Testing this first also keeps the subtraction
    // below from wrapping around.
    if (n < 22) return HH_ERR_PROTOCOL;
    size_t sizes[3] = {get_short(p + 16), get_short(p + 18), get_short(p + 20)};
    // The sum must fit what follows the header, so one test covers all three strings. Extra bytes
    // after them are accepted.
    if (sizes[0] + sizes[1] + sizes[2] > n - 22) return HH_ERR_PROTOCOL;
    const unsigned char *s = p + 22;
    copy_text(info->host_name, sizeof info->host_name, s, sizes[0]);
    // Moves on by the stated size, not by the number of characters kept: copy_text may have
    // stopped early at a NUL or at the end of the field.
    s += sizes[0];
    copy_text(info->host_address, sizeof info->host_address, s, sizes[1]);
    s += sizes[1];
    copy_text(info->host_subnet_mask, sizeof info->host_subnet_mask, s, sizes[2]);
    return 0;
}

// Writes both NetSync layouts, which differ only in their first two bytes: LAN sync and 0 when the
// handheld reports its settings, flags and LAN sync when the desktop writes them.
void encode_netsync(unsigned first, unsigned second, const hh_netsync_info &n, packer *pk)
{
    const char *texts[3] = {n.host_name, n.host_address, n.host_subnet_mask};
    size_t limits[3] = {sizeof n.host_name, sizeof n.host_address, sizeof n.host_subnet_mask};
    size_t lens[3];
    for (int i = 0; i < 3; i++)
        lens[i] = strnlen(texts[i], limits[i] - 1);
    pk->u8(first).u8(second);
    for (int i = 0; i < 16; i++)
        pk->u8(0);
    // A size counts the terminating NUL, except that an empty text has size 0 and sends no bytes.
    // A name of 2 characters, one of 8 and an empty one give 3, 9 and 0, then 12 bytes of text.
    // The loop below must apply the same rule, or the decoder would split the strings wrongly.
    for (int i = 0; i < 3; i++)
        pk->u16(lens[i] ? (unsigned)lens[i] + 1 : 0);
    for (int i = 0; i < 3; i++)
        if (lens[i]) pk->raw(texts[i], lens[i]).u8(0);
}

} // namespace

// Runs one exchange: encode, write, read, decode, then check that the answer belongs to the
// request. A negative result is either a library code or the handheld's error code negated; the
// two differ in that an error the handheld reports leaves the link usable.
int dlp_exec(int sd, const dlp_request &req, dlp_response *res)
{
    if (!hh_link_get(sd)) return HH_ERR_ARGUMENT;
    // One buffer serves both directions, since hh_read clears it before filling it. The smart
    // pointer frees it on each way out.
    std::unique_ptr<hh_buffer, void (*)(hh_buffer *)> buf(hh_buffer_new(256), hh_buffer_free);
    if (!buf) return HH_ERR_MEMORY;
    long n = dlp_encode_request(req, buf.get());
    // Nothing has been sent yet, so the two ends are still in step and the link is left alone.
    if (n < 0) return (int)n;
    if (hh_trace_level() >= 2) dlp_print_request(stderr, "trace: ", req);
    long w = hh_write(sd, buf->data, buf->used);
    if (w < 0) return (int)w;
    long r = hh_read(sd, buf.get(), HH_MAX_MESSAGE);
    if (r < 0) {
        hh_trace(2, "< no response: %s", hh_strerror((int)r));
        return (int)r;
    }
    dlp_response local;
    // A caller that passes null still gets the response decoded and its function checked.
    dlp_response *out = res ? res : &local;
    int rc = dlp_decode_response(buf->data, buf->used, out);
    if (rc < 0) hh_trace(2, "< a response of %zu bytes that does not decode", buf->used);
    if (rc == 0 && hh_trace_level() >= 2) dlp_print_response(stderr, "trace: ", *out);
    // The response has already been written to the caller's `res` by now, so its contents mean
    // nothing after a negative return.
    if (rc == 0 && out->function != req.function) rc = HH_ERR_PROTOCOL;
    if (rc < 0) {
        /* An answer that is not this request's: the two ends are out of
         * step, and nothing later on the link can be trusted. */
        if (hh_link *link = hh_link_get(sd)) link->dead = true;
        return rc;
    }
    // The exchange itself worked, so later calls can go on. The arguments that came with the error
    // remain in `res`.
    if (out->error) return -out->error;
    return 0;
}

/* ---- Record layouts ---- */

void dlp_encode_user_info(const hh_user_info &u, std::vector<unsigned char> *out)
{
    packer pk;
    size_t name_len = strnlen(u.username, sizeof u.username - 1);
    // A negative password length counts as 0, and one larger than the field is cut to the field's
    // size.
    size_t pw_len = (size_t)std::clamp(u.password_length, 0, (int)sizeof u.password);
    pk.u32(u.user_id).u32(u.viewer_id).u32(u.last_sync_pc);
    pk.date(u.successful_sync_date).date(u.last_sync_date);
    // These two lengths end the 30-byte header. The name's length includes its NUL: "Ann" gives 4,
    // takes bytes 30 to 33, and the password starts at 34. An empty name gives 0 and sends
    // nothing.
    pk.u8(name_len ? (unsigned)name_len + 1 : 0).u8((unsigned)pw_len);
    if (name_len) pk.raw(u.username, name_len).u8(0);
    pk.raw(u.password, pw_len);
    *out = std::move(pk.v);
}

int dlp_decode_user_info(const unsigned char *p, size_t n, hh_user_info *u)
{
    if (!p || !u || n < 30) return HH_ERR_PROTOCOL;
    size_t name_len = p[28], pw_len = p[29];
    // Both lengths are tested together before the structure is touched, so a response that is
    // refused leaves the caller's copy as it was.
    if (30 + name_len + pw_len > n) return HH_ERR_PROTOCOL;
    std::memset(u, 0, sizeof *u);
    u->user_id = get_long(p);
    u->viewer_id = get_long(p + 4);
    u->last_sync_pc = get_long(p + 8);
    u->successful_sync_date = dlp_date_decode(p + 12);
    u->last_sync_date = dlp_date_decode(p + 20);
    copy_text(u->username, sizeof u->username, p + 30, name_len);
    // The stored length is cut to the field, so it never claims more password bytes than are kept.
    u->password_length = (int)std::min(pw_len, sizeof u->password);
    std::memcpy(u->password, p + 30 + name_len, (size_t)u->password_length);
    return 0;
}

void dlp_encode_write_user_info(const hh_user_info &u, int mod_flags,
                                std::vector<unsigned char> *out)
{
    packer pk;
    // Unlike dlp_encode_user_info, this layout sends the NUL for an empty name too, with a length
    // of 1.
    size_t name_len = strnlen(u.username, sizeof u.username - 1);
    /* Fields whose flag is clear are ignored by the handheld; send 0. */
    pk.u32(mod_flags & 0x80 ? u.user_id : 0);
    pk.u32(mod_flags & 0x08 ? u.viewer_id : 0);
    pk.u32(mod_flags & 0x40 ? u.last_sync_pc : 0);
    pk.date(mod_flags & 0x20 ? u.last_sync_date : 0);
    // The flags follow three ids and one date, at offset 20, where the decoder and the trace look
    // for them.
    pk.u8((unsigned)mod_flags);
    pk.u8((unsigned)name_len + 1).raw(u.username, name_len).u8(0);
    *out = std::move(pk.v);
}

int dlp_decode_write_user_info(const unsigned char *p, size_t n, hh_user_info *u, int *mod_flags)
{
    if (!p || !u || n < 22) return HH_ERR_PROTOCOL;
    size_t name_len = p[21];
    if (22 + name_len > n) return HH_ERR_PROTOCOL;
    // This layout has no successful sync date and no password, so clearing first is what gives
    // those fields a defined value.
    std::memset(u, 0, sizeof *u);
    u->user_id = get_long(p);
    u->viewer_id = get_long(p + 4);
    u->last_sync_pc = get_long(p + 8);
    u->last_sync_date = dlp_date_decode(p + 12);
    if (mod_flags) *mod_flags = p[20];
    copy_text(u->username, sizeof u->username, p + 22, name_len);
    return 0;
}

void dlp_encode_sys_info(const hh_sys_info &s, dlp_response *res)
{
    // The product id is cut to its field before its length is written, so the length byte and the
    // bytes sent agree.
    size_t prod = std::min<size_t>(s.prod_id_length, sizeof s.prod_id);
    packer a;
    a.u32(s.rom_version).u32(s.locale).u8(0).u8((unsigned)prod).raw(s.prod_id, prod);
    packer b;
    b.u16(s.dlp_major).u16(s.dlp_minor).u16(s.compat_major).u16(s.compat_minor);
    b.u32(s.max_rec_size);
    res->function = DLP_ReadSysInfo;
    res->args.clear();
    res->args.push_back(a.arg(0x20));
    res->args.push_back(b.arg(0x21));
}

int dlp_decode_sys_info(const dlp_response &res, hh_sys_info *s)
{
    if (!s) return HH_ERR_ARGUMENT;
    const std::vector<unsigned char> *a = need(res, 0x20, 10);
    if (!a) return HH_ERR_PROTOCOL;
    // The second argument may be absent; the DLP versions and the record limit are then left at 0.
    // One that is there but too short is an error.
    const dlp_arg *b = dlp_find_arg(res.args, 0x21);
    if (b && b->data.size() < 12) return HH_ERR_PROTOCOL;
    std::memset(s, 0, sizeof *s);
    const unsigned char *p = a->data();
    s->rom_version = get_long(p);
    s->locale = get_long(p + 4);
    // Takes the smallest of the stated length, the bytes that came and the field's size. A product
    // id shorter than stated is accepted with what it has, not refused.
    size_t prod = std::min({(size_t)p[9], a->size() - 10, sizeof s->prod_id});
    s->prod_id_length = (uint8_t)prod;
    std::memcpy(s->prod_id, p + 10, prod);
    if (b) {
        const unsigned char *q = b->data.data();
        s->dlp_major = (uint16_t)get_short(q);
        s->dlp_minor = (uint16_t)get_short(q + 2);
        s->compat_major = (uint16_t)get_short(q + 4);
        s->compat_minor = (uint16_t)get_short(q + 6);
        s->max_rec_size = get_long(q + 8);
    }
    return 0;
}

void dlp_encode_netsync_info(const hh_netsync_info &n, std::vector<unsigned char> *out)
{
    packer pk;
    encode_netsync((unsigned)n.lan_sync & 0xFF, 0, n, &pk);
    *out = std::move(pk.v);
}

int dlp_decode_netsync_info(const unsigned char *p, size_t n, hh_netsync_info *info)
{
    // Two leading bytes and the 22 bytes decode_netsync_tail asks for at least.
    if (!p || !info || n < 24) return HH_ERR_PROTOCOL;
    // Decoding goes into a temporary, so the caller's structure changes only when the whole
    // argument was good.
    hh_netsync_info tmp;
    std::memset(&tmp, 0, sizeof tmp);
    tmp.lan_sync = p[0];
    int rc = decode_netsync_tail(p + 2, n - 2, &tmp);
    if (rc < 0) return rc;
    *info = tmp;
    return 0;
}

void dlp_encode_write_netsync_info(const hh_netsync_info &n, int mod_flags,
                                   std::vector<unsigned char> *out)
{
    packer pk;
    encode_netsync((unsigned)mod_flags & 0xFF, (unsigned)n.lan_sync & 0xFF, n, &pk);
    *out = std::move(pk.v);
}

int dlp_decode_write_netsync_info(const unsigned char *p, size_t n, hh_netsync_info *info,
                                  int *mod_flags)
{
    if (!p || !info || n < 24) return HH_ERR_PROTOCOL;
    hh_netsync_info tmp;
    std::memset(&tmp, 0, sizeof tmp);
    // LAN sync is the second byte here and the first in dlp_decode_netsync_info; the flags take
    // the first place.
    tmp.lan_sync = p[1];
    int rc = decode_netsync_tail(p + 2, n - 2, &tmp);
    if (rc < 0) return rc;
    if (mod_flags) *mod_flags = p[0];
    *info = tmp;
    return 0;
}

void dlp_encode_db_info(const hh_db_info &db, std::vector<unsigned char> *out)
{
    size_t name_len = strnlen(db.name, 31);
    // The entry's length covers the 44-byte header, the name and its NUL, rounded up to an even
    // number: MemoDB gives 51, sent as 52. With names held to 31 characters the most is 76, which
    // fits the one byte that carries it.
    size_t total = 44 + name_len + 1;
    total += total & 1;
    packer pk;
    pk.u8((unsigned)total).u8((unsigned)db.misc_flags & 0xFF).u16((unsigned)db.flags & 0xFFFF);
    pk.u32(db.type).u32(db.creator).u16((unsigned)db.version & 0xFFFF).u32(db.modnum);
    pk.date(db.create_date).date(db.modify_date).date(db.backup_date);
    pk.u16((unsigned)db.index & 0xFFFF);
    pk.raw(db.name, name_len).u8(0);
    if (pk.v.size() < total) pk.u8(0);
    // Adds to the end and keeps what is there, so repeated calls can build a list of entries.
    out->insert(out->end(), pk.v.begin(), pk.v.end());
}

long dlp_decode_db_info(const unsigned char *p, size_t n, hh_db_info *db)
{
    if (!p || !db || n < 44) return HH_ERR_PROTOCOL;
    size_t total = p[0];
    // An accepted length is at least 44 and lies within the data, so a caller that steps by the
    // returned value moves forward and stays inside.
    if (total < 44 || total > n) return HH_ERR_PROTOCOL;
    std::memset(db, 0, sizeof *db);
    db->misc_flags = p[1];
    db->flags = (int)get_short(p + 2);
    db->type = get_long(p + 4);
    db->creator = get_long(p + 8);
    db->version = (int)get_short(p + 12);
    db->modnum = get_long(p + 14);
    db->create_date = dlp_date_decode(p + 18);
    db->modify_date = dlp_date_decode(p + 26);
    db->backup_date = dlp_date_decode(p + 34);
    db->index = (int)get_short(p + 42);
    // The range includes the NUL and a possible padding byte; copy_text stops at the NUL. The card
    // number is not part of an entry, so it stays 0 until a caller fills it in.
    copy_text(db->name, sizeof db->name, p + 44, total - 44);
    return (long)total;
}

/* ---- The desktop's calls ---- */

int dlp_ReadSysInfo(int sd, hh_sys_info *info)
{
    dlp_response res;
    /* The desktop announces DLP 1.4, as the recorded desktops do. */
    int rc = call(sd, DLP_ReadSysInfo, {packer().u16(1).u16(4).arg(0x20)}, &res);
    if (rc < 0) return rc;
    hh_sys_info tmp;
    // Without a place for the result the response is still decoded, so a malformed one is reported
    // either way.
    rc = dlp_decode_sys_info(res, info ? info : &tmp);
    return rc < 0 ? rc : 0;
}

int dlp_OpenConduit(int sd)
{
    return call0(sd, DLP_OpenConduit, {});
}

int dlp_ReadUserInfo(int sd, hh_user_info *user)
{
    dlp_response res;
    int rc = call(sd, DLP_ReadUserInfo, {}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 30);
    if (!a) return HH_ERR_PROTOCOL;
    hh_user_info tmp;
    return dlp_decode_user_info(a->data(), a->size(), user ? user : &tmp);
}

int dlp_WriteUserInfo(int sd, const hh_user_info *user)
{
    if (!user) return HH_ERR_ARGUMENT;
    /* User id, last PC, last sync date and name, as the desktops do. */
    packer pk;
    // 0xF0 leaves bit 0x08 clear, so the viewer id goes out as 0 and the value in `user` is not
    // sent.
    dlp_encode_write_user_info(*user, 0xF0, &pk.v);
    return call0(sd, DLP_WriteUserInfo, {pk.arg(0x20)});
}

int dlp_OpenDB(int sd, int card, int mode, const char *name, int *handle)
{
    // The card is one byte on the wire, so a larger number is refused, not cut.
    if (!name || card < 0 || card > 0xFF) return HH_ERR_ARGUMENT;
    dlp_response res;
    int rc =
        call(sd, DLP_OpenDB,
             {packer().u8((unsigned)card).u8((unsigned)mode & 0xFF).str(name).arg(0x20)}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 1);
    if (!a) return HH_ERR_PROTOCOL;
    if (handle) *handle = (*a)[0];
    return 0;
}

int dlp_CloseDB(int sd, int handle)
{
    if (!handle_ok(handle)) return HH_ERR_ARGUMENT;
    return call0(sd, DLP_CloseDB, {packer().u8((unsigned)handle).arg(0x20)});
}

int dlp_CloseDB_All(int sd)
{
    // The argument has an id and no data; the id 0x21 is what asks for all databases.
    return call0(sd, DLP_CloseDB, {dlp_arg{0x21, {}}});
}

static int read_block(int sd, int function, int handle, int offset, int length, hh_buffer *buf)
{
    if (!handle_ok(handle) || offset < 0 || offset > 0xFFFF) return HH_ERR_ARGUMENT;
    // A negative or too large length is not an error: it becomes the largest value the 2-byte
    // field holds. The offset, in contrast, must be in range.
    if (length < 0 || length > 0xFFFF) length = 0xFFFF; /* to the end */
    dlp_response res;
    int rc = call(
        sd, function,
        {packer().u8((unsigned)handle).u8(0).u16((unsigned)offset).u16((unsigned)length).arg(0x20)},
        &res);
    if (rc < 0) return rc;
    // The block's 2-byte size comes first and is skipped; the result counts the bytes that came
    // after it.
    const std::vector<unsigned char> *a = need(res, 0x20, 2);
    if (!a) return HH_ERR_PROTOCOL;
    bool ok = true;
    fill_buffer(buf, a->data() + 2, a->size() - 2, &ok);
    return ok ? (int)(a->size() - 2) : HH_ERR_MEMORY;
}

static int write_block(int sd, int function, int handle, const void *data, size_t length)
{
    // A null pointer is accepted with length 0, which sends a block without data.
    if (!handle_ok(handle) || length > 0xFFFF || (!data && length)) return HH_ERR_ARGUMENT;
    packer pk;
    pk.u8((unsigned)handle).u8(0).u16((unsigned)length).raw(data, length);
    return call0(sd, function, {pk.arg(0x20)});
}

int dlp_ReadAppBlock(int sd, int handle, int offset, int length, hh_buffer *buf)
{
    return read_block(sd, DLP_ReadAppBlock, handle, offset, length, buf);
}

int dlp_WriteAppBlock(int sd, int handle, const void *data, size_t length)
{
    return write_block(sd, DLP_WriteAppBlock, handle, data, length);
}

int dlp_ReadSortBlock(int sd, int handle, int offset, int length, hh_buffer *buf)
{
    return read_block(sd, DLP_ReadSortBlock, handle, offset, length, buf);
}

int dlp_WriteSortBlock(int sd, int handle, const void *data, size_t length)
{
    return write_block(sd, DLP_WriteSortBlock, handle, data, length);
}

int dlp_ReadRecordByIndex(int sd, int handle, int index, hh_buffer *buf, uint32_t *id, int *attr,
                          int *category)
{
    if (!handle_ok(handle) || index < 0 || index > 0xFFFF) return HH_ERR_ARGUMENT;
    dlp_response res;
    // Offset 0 and length 0xFFFF ask for the record from its start with the largest length the
    // field takes. The argument id 0x21 marks the lookup by index; dlp_ReadRecordById uses 0x20.
    int rc = call(
        sd, DLP_ReadRecord,
        {packer().u8((unsigned)handle).u8(0).u16((unsigned)index).u16(0).u16(0xFFFF).arg(0x21)},
        &res);
    if (rc < 0) return rc;
    // The index is not handed back, as the caller supplied it.
    return read_record_result(res, buf, id, nullptr, attr, category);
}

int dlp_ReadRecordById(int sd, int handle, uint32_t id, hh_buffer *buf, int *index, int *attr,
                       int *category)
{
    if (!handle_ok(handle)) return HH_ERR_ARGUMENT;
    dlp_response res;
    int rc = call(sd, DLP_ReadRecord,
                  {packer().u8((unsigned)handle).u8(0).u32(id).u16(0).u16(0xFFFF).arg(0x20)}, &res);
    if (rc < 0) return rc;
    return read_record_result(res, buf, nullptr, index, attr, category);
}

int dlp_ReadNextModifiedRec(int sd, int handle, hh_buffer *buf, uint32_t *id, int *index, int *attr,
                            int *category)
{
    if (!handle_ok(handle)) return HH_ERR_ARGUMENT;
    dlp_response res;
    // The request names only the database. Which record comes next is the handheld's own
    // bookkeeping, so the result depends on the calls made before.
    int rc = call(sd, DLP_ReadNextModifiedRec, {packer().u8((unsigned)handle).arg(0x20)}, &res);
    if (rc < 0) return rc;
    return read_record_result(res, buf, id, index, attr, category);
}

int dlp_WriteRecord(int sd, int handle, int flags, uint32_t id, int category, const void *data,
                    long length, uint32_t *new_id)
{
    if (!handle_ok(handle) || category < 0 || category > 15) return HH_ERR_ARGUMENT;
    if (length < 0) {
        // -1 stands for a NUL-terminated text whose NUL is stored too: "abc" is written as 4
        // bytes. Other negative lengths are refused, as is -1 without data.
        if (length != -1 || !data) return HH_ERR_ARGUMENT;
        length = (long)std::strlen(static_cast<const char *>(data)) + 1;
    }
    if (!data && length > 0) return HH_ERR_ARGUMENT;
    // The margin of 64 leaves room for this request's 8-byte record header and the DLP framing
    // around it. The cast is sound because negative lengths have been dealt with above.
    if ((size_t)length > HH_MAX_MESSAGE - 64) return HH_ERR_ARGUMENT;
    packer pk;
    /* Byte 1 is always 0x80, "data included"; `flags` are the record's
     * attributes. */
    pk.u8((unsigned)handle).u8(0x80).u32(id).u8((unsigned)flags & 0xFF).u8((unsigned)category);
    pk.raw(data, (size_t)length);
    dlp_response res;
    int rc = call(sd, DLP_WriteRecord, {pk.arg(0x20)}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 4);
    if (!a) return HH_ERR_PROTOCOL;
    // This is the id the response gives, which the caller should use from here on in place of the
    // one it passed.
    if (new_id) *new_id = get_long(a->data());
    return 0;
}

int dlp_DeleteRecord(int sd, int handle, int all, uint32_t id)
{
    if (!handle_ok(handle)) return HH_ERR_ARGUMENT;
    // The id field is sent even when all records go, as 0, so the request keeps its 6 bytes.
    return call0(sd, DLP_DeleteRecord,
                 {packer().u8((unsigned)handle).u8(all ? 0x80 : 0).u32(all ? 0 : id).arg(0x20)});
}

int dlp_DeleteCategory(int sd, int handle, int category)
{
    if (!handle_ok(handle) || category < 0 || category > 15) return HH_ERR_ARGUMENT;
    /* Flag 0x40: every record of the category in the id's low byte. */
    return call0(sd, DLP_DeleteRecord,
                 {packer().u8((unsigned)handle).u8(0x40).u32((uint32_t)category).arg(0x20)});
}

int dlp_ReadRecordIDList(int sd, int handle, int sort, int start, int max, uint32_t *ids,
                         int *count)
{
    // `ids` may be null when `max` is 0. A `max` above 0xFFFF is accepted and cut to that for the
    // request.
    if (!handle_ok(handle) || start < 0 || start > 0xFFFF || max < 0 || (max > 0 && !ids))
        return HH_ERR_ARGUMENT;
    dlp_response res;
    int rc = call(sd, DLP_ReadRecordIDList,
                  {packer()
                       .u8((unsigned)handle)
                       .u8(sort ? 0x80 : 0)
                       .u16((unsigned)start)
                       .u16((unsigned)std::min(max, 0xFFFF))
                       .arg(0x20)},
                  &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 2);
    if (!a) return HH_ERR_PROTOCOL;
    size_t n = get_short(a->data());
    // Checks the stated count against the bytes that came: 3 ids need 2 + 12 = 14.
    if (2 + 4 * n > a->size()) return HH_ERR_PROTOCOL;
    // A handheld may answer with more ids than were asked for; cutting the count here keeps the
    // loop within the caller's array.
    n = std::min(n, (size_t)max);
    for (size_t i = 0; i < n; i++)
        ids[i] = get_long(a->data() + 2 + 4 * i);
    if (count) *count = (int)n;
    return (int)n;
}

// Shared by the three calls below, whose requests differ only in the function number.
static int handle_call(int sd, int function, int handle)
{
    if (!handle_ok(handle)) return HH_ERR_ARGUMENT;
    return call0(sd, function, {packer().u8((unsigned)handle).arg(0x20)});
}

int dlp_ResetRecordIndex(int sd, int handle)
{
    return handle_call(sd, DLP_ResetRecordIndex, handle);
}
int dlp_CleanUpDatabase(int sd, int handle)
{
    return handle_call(sd, DLP_CleanUpDatabase, handle);
}
int dlp_ResetSyncFlags(int sd, int handle)
{
    return handle_call(sd, DLP_ResetSyncFlags, handle);
}

int dlp_ReadResourceByIndex(int sd, int handle, int index, hh_buffer *buf, uint32_t *type, int *id)
{
    if (!handle_ok(handle) || index < 0 || index > 0xFFFF) return HH_ERR_ARGUMENT;
    dlp_response res;
    int rc = call(
        sd, DLP_ReadResource,
        {packer().u8((unsigned)handle).u8(0).u16((unsigned)index).u16(0).u16(0xFFFF).arg(0x20)},
        &res);
    if (rc < 0) return rc;
    // The header is 10 bytes with the type at 0 and the id at 4. The four bytes after those are
    // not read, and the resource's data starts at 10.
    const std::vector<unsigned char> *a = need(res, 0x20, 10);
    if (!a) return HH_ERR_PROTOCOL;
    if (type) *type = get_long(a->data());
    if (id) *id = (int)get_short(a->data() + 4);
    bool ok = true;
    fill_buffer(buf, a->data() + 10, a->size() - 10, &ok);
    return ok ? (int)(a->size() - 10) : HH_ERR_MEMORY;
}

int dlp_ReadFeature(int sd, uint32_t creator, int number, uint32_t *value)
{
    if (number < 0 || number > 0xFFFF) return HH_ERR_ARGUMENT;
    dlp_response res;
    int rc =
        call(sd, DLP_ReadFeature, {packer().u32(creator).u16((unsigned)number).arg(0x20)}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 4);
    if (!a) return HH_ERR_PROTOCOL;
    if (value) *value = get_long(a->data());
    return 0;
}

int dlp_AddSyncLogEntry(int sd, const char *text)
{
    if (!text) return HH_ERR_ARGUMENT;
    return call0(sd, DLP_AddSyncLogEntry, {packer().str(text).arg(0x20)});
}

// The status is cut to its low 16 bits, the width of the field.
int dlp_EndOfSync(int sd, int status)
{
    return call0(sd, DLP_EndOfSync, {packer().u16((unsigned)status & 0xFFFF).arg(0x20)});
}

int dlp_ReadNetSyncInfo(int sd, hh_netsync_info *info)
{
    dlp_response res;
    int rc = call(sd, DLP_ReadNetSyncInfo, {}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 24);
    if (!a) return HH_ERR_PROTOCOL;
    hh_netsync_info tmp;
    return dlp_decode_netsync_info(a->data(), a->size(), info ? info : &tmp);
}

int dlp_WriteNetSyncInfo(int sd, const hh_netsync_info *info)
{
    if (!info) return HH_ERR_ARGUMENT;
    /* Every field: LAN sync, name, address and mask. */
    packer pk;
    dlp_encode_write_netsync_info(*info, 0xF0, &pk.v);
    return call0(sd, DLP_WriteNetSyncInfo, {pk.arg(0x20)});
}

int dlp_ReadDBList(int sd, int card, int flags, int start, hh_buffer *buf)
{
    if (!buf || card < 0 || card > 0xFF || start < 0 || start > 0xFFFF) return HH_ERR_ARGUMENT;
    // Cleared before the exchange, so a failed call does not leave an earlier list behind.
    hh_buffer_clear(buf);
    dlp_response res;
    int rc = call(
        sd, DLP_ReadDBList,
        {packer().u8((unsigned)flags & 0xFF).u8((unsigned)card).u16((unsigned)start).arg(0x20)},
        &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 4);
    if (!a) return HH_ERR_PROTOCOL;
    // The first three bytes of the header, the last index and the "more" flag, are not passed on
    // to the caller.
    int count = (*a)[3];
    size_t offset = 4;
    for (int i = 0; i < count; i++) {
        hh_db_info db;
        // When the count promises more entries than came, the remaining size drops below 44 and
        // the decoder reports a protocol error.
        long used = dlp_decode_db_info(a->data() + offset, a->size() - offset, &db);
        if (used < 0) {
            // A list that breaks off in the middle is discarded whole, so the caller does not
            // mistake its start for the complete answer.
            hh_buffer_clear(buf);
            return (int)used;
        }
        // The entry does not name its card, so it is filled in from the request.
        db.card = card;
        offset += (size_t)used;
        // The buffer becomes an array of hh_db_info structures, not wire bytes; the return value
        // is the number of elements.
        if (hh_buffer_append(buf, &db, sizeof db) < 0) return HH_ERR_MEMORY;
    }
    // An empty list is reported in the same form as a "not found" from the handheld, so a caller
    // has one end condition to test and a positive result means at least one entry.
    return count > 0 ? count : -DLP_ERR_NOT_FOUND;
}

int dlp_ReadOpenDBInfo(int sd, int handle, int *count)
{
    if (!handle_ok(handle)) return HH_ERR_ARGUMENT;
    dlp_response res;
    int rc = call(sd, DLP_ReadOpenDBInfo, {packer().u8((unsigned)handle).arg(0x20)}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 2);
    if (!a) return HH_ERR_PROTOCOL;
    if (count) *count = (int)get_short(a->data());
    return 0;
}

int dlp_FindDBByName(int sd, int card, const char *name, hh_db_info *info)
{
    /* The information is always asked for (options 0x80), as the handheld
     * needs something to find. */
    hh_db_info tmp;
    return dlp_FindDBSizesByName(sd, card, name, info ? info : &tmp, nullptr);
}

int dlp_FindDBSizesByName(int sd, int card, const char *name, hh_db_info *info, hh_db_sizes *sizes)
{
    if (!name || card < 0 || card > 0xFF) return HH_ERR_ARGUMENT;
    // What is asked for follows from the pointers given: 0x80 for the information, 0x40 for the
    // sizes, 0xC0 for both.
    unsigned options = (info ? 0x80 : 0) | (sizes ? 0x40 : 0);
    dlp_response res;
    int rc =
        call(sd, DLP_FindDB, {packer().u8(options).u8((unsigned)card).str(name).arg(0x20)}, &res);
    if (rc < 0) return rc;
    if (info) {
        // A 10-byte header comes before the entry, which itself needs at least 44 bytes. The
        // header's first byte is the card.
        const std::vector<unsigned char> *a = need(res, 0x20, 10 + 44);
        if (!a) return HH_ERR_PROTOCOL;
        long used = dlp_decode_db_info(a->data() + 10, a->size() - 10, info);
        if (used < 0) return (int)used;
        info->card = (*a)[0];
    }
    if (sizes) {
        // Six 4-byte numbers. If this argument is missing or short the call fails although `info`
        // has already been filled.
        const std::vector<unsigned char> *b = need(res, 0x21, 24);
        if (!b) return HH_ERR_PROTOCOL;
        const unsigned char *p = b->data();
        sizes->records = get_long(p);
        sizes->total_bytes = get_long(p + 4);
        sizes->data_bytes = get_long(p + 8);
        sizes->app_info_size = get_long(p + 12);
        sizes->sort_info_size = get_long(p + 16);
        sizes->max_record_size = get_long(p + 20);
    }
    return 0;
}

int dlp_SetDBInfo(int sd, int handle, const hh_db_info *info, const char *new_name)
{
    if (!handle_ok(handle) || !info) return HH_ERR_ARGUMENT;
    // 31 characters and the NUL make up the 32 bytes of a name; a longer one is refused here,
    // while dlp_encode_db_info cuts it.
    if (new_name && std::strlen(new_name) > 31) return HH_ERR_ARGUMENT;
    /* Request: handle, unused, flags to clear (2), flags to set (2),
     * version (2; 0xFFFF keeps it), creation, modification and backup
     * dates (8 each; year 0 keeps it), type (4; 0 keeps it), creator (4;
     * 0 keeps it), name (empty keeps it). Every changeable flag is cleared
     * and the wanted ones set, so the result does not depend on what the
     * handheld had. */
    unsigned fixed = DLP_DB_RESOURCE | DLP_DB_OPEN;
    // The resource and open flags are left out of both the clear and the set mask, so asking for
    // them in `info->flags` has no effect and no error.
    unsigned set = (unsigned)info->flags & 0xFFFF & ~fixed;
    packer pk;
    pk.u8((unsigned)handle).u8(0).u16(0xFFFF & ~fixed).u16(set);
    pk.u16((unsigned)info->version & 0xFFFF);
    pk.date(info->create_date).date(info->modify_date).date(info->backup_date);
    // A null name is sent as an empty one, which keeps the current name.
    pk.u32(info->type).u32(info->creator).str(new_name ? new_name : "");
    return call0(sd, DLP_SetDBInfo, {pk.arg(0x20)});
}

int dlp_WriteResource(int sd, int handle, uint32_t type, int id, const void *data, size_t length)
{
    // The length has to fit its 2-byte field, and null data is accepted only with length 0.
    if (!handle_ok(handle) || id < 0 || id > 0xFFFF || length > 0xFFFF || (!data && length))
        return HH_ERR_ARGUMENT;
    packer pk;
    pk.u8((unsigned)handle).u8(0).u32(type).u16((unsigned)id).u16((unsigned)length);
    pk.raw(data, length);
    return call0(sd, DLP_WriteResource, {pk.arg(0x20)});
}

int dlp_DeleteResource(int sd, int handle, int all, uint32_t type, int id)
{
    if (!handle_ok(handle) || id < 0 || id > 0xFFFF) return HH_ERR_ARGUMENT;
    packer pk;
    // When all resources are to go, the type and id are sent as 0 and the caller's values are
    // ignored, but `id` must still be in range to pass the test above.
    pk.u8((unsigned)handle).u8(all ? 0x80 : 0).u32(all ? 0 : type).u16(all ? 0 : (unsigned)id);
    return call0(sd, DLP_DeleteResource, {pk.arg(0x20)});
}

int dlp_CreateDB(int sd, uint32_t creator, uint32_t type, int card, int flags, int version,
                 const char *name, int *handle)
{
    if (!name || card < 0 || card > 0xFF) return HH_ERR_ARGUMENT;
    packer pk;
    // The creator comes before the type here, the reverse of the order in a database entry
    // (dlp_encode_db_info). Swapping them would still give a well-formed request, so nothing would
    // report it.
    pk.u32(creator).u32(type).u8((unsigned)card).u8(0);
    pk.u16((unsigned)flags & 0xFFFF).u16((unsigned)version & 0xFFFF).str(name);
    dlp_response res;
    int rc = call(sd, DLP_CreateDB, {pk.arg(0x20)}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 1);
    if (!a) return HH_ERR_PROTOCOL;
    if (handle) *handle = (*a)[0];
    return 0;
}

int dlp_DeleteDB(int sd, int card, const char *name)
{
    if (!name || card < 0 || card > 0xFF) return HH_ERR_ARGUMENT;
    // The byte between card and name is unused; the name starts at offset 2.
    return call0(sd, DLP_DeleteDB, {packer().u8((unsigned)card).u8(0).str(name).arg(0x20)});
}

int dlp_GetSysDateTime(int sd, time_t *t)
{
    dlp_response res;
    int rc = call(sd, DLP_GetSysDateTime, {}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 8);
    if (!a) return HH_ERR_PROTOCOL;
    if (t) *t = dlp_date_decode(a->data());
    return 0;
}

int dlp_SetSysDateTime(int sd, time_t t)
{
    return call0(sd, DLP_SetSysDateTime, {packer().date(t).arg(0x20)});
}

int dlp_ReadStorageInfo(int sd, int card, hh_card_info *info)
{
    if (card < 0 || card > 0xFF) return HH_ERR_ARGUMENT;
    dlp_response res;
    int rc = call(sd, DLP_ReadStorageInfo, {packer().u8((unsigned)card).u8(0).arg(0x20)}, &res);
    if (rc < 0) return rc;
    const std::vector<unsigned char> *a = need(res, 0x20, 4);
    if (!a) return HH_ERR_PROTOCOL;
    int count = (*a)[3];
    // No card described is treated as "not found", so a successful result is at least 1.
    if (count == 0) return -DLP_ERR_NOT_FOUND;
    const unsigned char *p = a->data() + 4;
    size_t left = a->size() - 4;
    // The order matters: the remaining size is tested before the entry's own length byte is read,
    // since nothing may follow the 4-byte header.
    if (left < 26 || p[0] < 26 || p[0] > left) return HH_ERR_PROTOCOL;
    size_t name_len = p[24], maker_len = p[25];
    // Both texts must lie within this entry's stated length, not merely within the argument, which
    // may hold further data after it.
    if (26 + name_len + maker_len > p[0]) return HH_ERR_PROTOCOL;
    // The checks above run even when the caller wants no details.
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->card = p[1];
        info->version = (int)get_short(p + 2);
        info->creation = dlp_date_decode(p + 4);
        info->rom_size = get_long(p + 12);
        info->ram_size = get_long(p + 16);
        info->ram_free = get_long(p + 20);
        copy_text(info->name, sizeof info->name, p + 26, name_len);
        // The manufacturer follows the name directly, so its place depends on the stated name
        // length and not on what copy_text kept.
        copy_text(info->manufacturer, sizeof info->manufacturer, p + 26 + name_len, maker_len);
    }
    // The number of cards the response states, though only the first entry is decoded into `info`.
    return count;
}
