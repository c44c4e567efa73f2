/*
 * The Desktop Link requests about the handheld itself rather than its
 * databases: system and user information, the clock, the storage card,
 * features, NetSync information, the sync log and the end of the sync.
 * OpenConduit and ResetSystem need nothing but their answer, given in the
 * dispatch table (server.cpp). As the handheld of the recordings:
 *
 * - EndOfSync with status 0 sets the last successful sync date to the
 *   last-sync date WriteUserInfo wrote in this session; without one, a
 *   handheld whose last-sync date is zero gets both dates set to its clock.
 *   Another status changes neither date, and the handheld logs "HotSync
 *   operation was interrupted". Afterwards MemoDB, when the sync changed it
 *   and Memo Pad sorts it alphabetically, is re-sorted by text (apps.cpp):
 *   IDs and attributes kept, modification number +1.
 * - WriteUserInfo changes only the flagged fields; its date is the last-sync
 *   date (the last successful sync changes only at EndOfSync, above).
 *   WriteNetSyncInfo changes only the flagged fields.
 * - ReadStorageInfo reports one card with "more" set, as the device does.
 * - The sync log holds at most 2 KB per session (0x0011 when full).
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "apps.h"
#include "handlers.h"
#include "hhcomm/util.h"

int do_read_sys_info(qs_session *s, const dlp_request &, dlp_response *res)
{
    dlp_encode_sys_info(s->store->device.sys, res);
    return 0;
}

int do_read_user_info(qs_session *s, const dlp_request &, dlp_response *res)
{
    out_bytes o;
    dlp_encode_user_info(s->store->device.user, &o.v);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

int do_write_user_info(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 22, &a)) return e;
    hh_user_info w;
    int flags;
    if (dlp_decode_write_user_info(a.p, a.n, &w, &flags) < 0) return DLP_ERR_ARG_SIZE;
    /* Only the fields whose mod flag is set change. */
    hh_user_info &u = s->store->device.user;
    if (flags & 0x80) u.user_id = w.user_id;
    if (flags & 0x08) u.viewer_id = w.viewer_id;
    if (flags & 0x40) u.last_sync_pc = w.last_sync_pc;
    if (flags & 0x20) {
        u.last_sync_date = w.last_sync_date;
        s->sync_date_written = true;
    }
    if (flags & 0x10) memcpy(u.username, w.username, sizeof u.username);
    s->store->device_changed = true;
    return 0;
}

int do_get_time(qs_session *s, const dlp_request &, dlp_response *res)
{
    out_bytes o;
    o.date(qs_now(*s));
    add_arg(res, 0x20, std::move(o));
    return 0;
}

int do_set_time(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 8, &a)) return e;
    unsigned year = get_short(a.p), month = a.p[2], day = a.p[3];
    if (year < 1904 || year > 2031 || month < 1 || month > 12 || day < 1 || day > 31 ||
        a.p[4] > 23 || a.p[5] > 59 || a.p[6] > 59)
        return DLP_ERR_PARAM;
    time_t t = dlp_date_decode(a.p);
    s->store->device.clock_offset = (long)(t - s->host_time(nullptr));
    s->store->device_changed = true;
    return 0;
}

int do_read_storage_info(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 1, &a)) return e;
    if (a.p[0] != 0) return DLP_ERR_NOT_FOUND;
    const qs_card &c = s->store->device.card;
    size_t name_len = std::min<size_t>(c.name.size(), 114);
    size_t maker_len = std::min<size_t>(c.manufacturer.size(), 114);
    size_t size = 26 + name_len + maker_len;
    size += size & 1;
    out_bytes o;
    o.b(0); /* last card returned */
    o.b(1); /* "more": the device sets it although it has one card */
    o.b(0);
    o.b(1); /* one card in this response */
    o.b((unsigned)size);
    o.b(0);
    o.s((unsigned)c.version);
    o.date(c.creation);
    o.l(c.rom_size);
    o.l(c.ram_size);
    o.l(c.ram_free);
    o.b((unsigned)name_len);
    o.b((unsigned)maker_len);
    o.bytes(c.name.data(), name_len);
    o.bytes(c.manufacturer.data(), maker_len);
    if ((26 + name_len + maker_len) & 1) o.b(0);
    add_arg(res, 0x20, std::move(o));
    unsigned rom = 0, ram = 0;
    for (const qs_database &db : s->store->dbs) {
        if (db.deleted) continue;
        (db.rom ? rom : ram)++;
    }
    out_bytes x;
    x.s(rom);
    x.s(ram);
    for (int i = 0; i < 16; i++)
        x.b(0);
    add_arg(res, 0x21, std::move(x));
    return 0;
}

int do_read_feature(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 6, &a)) return e;
    uint32_t creator = get_long(a.p);
    int number = (int)get_short(a.p + 4);
    const qs_device &dev = s->store->device;
    for (const qs_feature &f : dev.features) {
        if (f.creator == creator && f.number == number) {
            out_bytes o;
            o.l(f.value);
            add_arg(res, 0x20, std::move(o));
            return 0;
        }
    }
    if (creator == makelong("psys") && number == 1) {
        out_bytes o;
        o.l(dev.sys.rom_version);
        add_arg(res, 0x20, std::move(o));
        return 0;
    }
    return DLP_ERR_NOT_FOUND;
}

int do_read_netsync(qs_session *s, const dlp_request &, dlp_response *res)
{
    out_bytes o;
    dlp_encode_netsync_info(s->store->device.netsync, &o.v);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

int do_write_netsync(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 24, &a)) return e;
    int flags = a.p[0];
    size_t sizes[3] = {get_short(a.p + 18), get_short(a.p + 20), get_short(a.p + 22)};
    if (24 + sizes[0] + sizes[1] + sizes[2] > a.n) return DLP_ERR_ARG_SIZE;
    hh_netsync_info &n = s->store->device.netsync;
    char *fields[3] = {n.host_name, n.host_address, n.host_subnet_mask};
    size_t caps[3] = {sizeof n.host_name, sizeof n.host_address, sizeof n.host_subnet_mask};
    int bits[3] = {0x40, 0x20, 0x10};
    std::string texts[3];
    size_t at = 24;
    for (int i = 0; i < 3; i++) {
        const char *p = (const char *)a.p + at;
        texts[i] = std::string(p, strnlen(p, sizes[i]));
        at += sizes[i];
        if ((flags & bits[i]) && texts[i].size() >= caps[i]) return DLP_ERR_PARAM;
    }
    if (flags & 0x80) n.lan_sync = a.p[1];
    for (int i = 0; i < 3; i++)
        if (flags & bits[i]) snprintf(fields[i], caps[i], "%s", texts[i].c_str());
    s->store->device_changed = true;
    return 0;
}

int do_add_log(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 0, &a)) return e;
    std::string text = text_at(a, 0);
    if (s->log_bytes + text.size() + 1 > QS_MAX_LOG) return DLP_ERR_LIMIT_EXCEEDED;
    s->log_bytes += text.size() + 1;
    s->store->log.push_back(text);
    return 0;
}

/* The end of the sync, as the handheld's HotSync application ends it. A
 * sync ended with status 0 is a successful one: its date is the last-sync
 * date the desktop wrote (or, on a handheld that has never synced and was
 * given none, the handheld's clock, for both dates). Any other status
 * leaves the dates and logs the interruption. Then Memo Pad, told of the
 * sync, files its memos by text again. */
int do_end_of_sync(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 2, &a)) return e;
    s->ended = true;
    s->end_status = (int)get_short(a.p);
    hh_user_info &u = s->store->device.user;
    if (s->end_status == 0) {
        if (s->sync_date_written) {
            u.successful_sync_date = u.last_sync_date;
            s->store->device_changed = true;
        } else if (u.last_sync_date == 0) {
            u.last_sync_date = u.successful_sync_date = qs_now(*s);
            s->store->device_changed = true;
        }
    } else {
        /* The handheld's own entry, beyond the desktop's 2 KB. */
        s->store->log.push_back(QS_INTERRUPTED_ENTRY);
    }
    for (qs_database &db : s->store->dbs)
        if (db.changed && !db.deleted && !db.rom && qs_memo_sorts_by_text(db.image) &&
            qs_memo_resort(&db.image))
            db.image.info.modnum++;
    return 0;
}
