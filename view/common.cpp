/*
 * Categories, UIDs, reports and texts shared by the kinds (internal.h).
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "view/internal.h"

// Converts between what a database holds and the text the view files show: category slots and
// names, record ids and UIDs, handheld and UTF-8 text. view_categories_of unpacks the table,
// view_category_slot may add a name to that copy and mark it changed, and view_store_categories
// writes it back, so it must run after the last lookup. view_uid and view_uid_id are inverses.
// Converters that can fail hand a reason to the caller, and view_note adds the file, line and UID
// to such a text.
view_categories view_categories_of(const hh_db_image &db)
{
    view_categories c;
    c.present = db.has_app_info &&
                unpack_CategoryAppInfo(&c.info, db.app_info.data(), db.app_info.size()) >= 0;
    return c;
}

std::string view_category_name(const view_categories &c, int index)
{
    // Slot 0 yields an empty name, matching view_category_slot, which turns an empty name into
    // slot 0.
    if (!c.present || index <= 0 || index > 15) return "";
    std::string utf8;
    unsigned char bad;
    if (!view_from_handheld(c.info.name[index], &utf8, &bad)) return "";
    return utf8;
}

int view_category_slot(view_categories *c, const std::string &name, std::string *why)
{
    if (name.empty()) return 0;
    std::string hh;
    if (!view_text_in(name, &hh, why)) return -1;
    if (!c->present) {
        *why = "the database has no category names";
        return -1;
    }
    // An exact match in any slot wins over one that differs only in case, so "work" and "Work" can
    // sit in separate slots.
    for (int i = 0; i < 16; i++)
        if (c->info.name[i][0] && hh == c->info.name[i]) return i;
    for (int i = 0; i < 16; i++)
        if (c->info.name[i][0] && strcasecmp(hh.c_str(), c->info.name[i]) == 0) return i;
    if (hh.size() > 15) {
        *why = "category \"" + name + "\" is longer than the 15 bytes a category name holds";
        return -1;
    }
    // Slot 0 is never given to a new name.
    for (int i = 1; i < 16; i++) {
        if (c->info.name[i][0]) continue;
        /* A desktop gives new categories ids 128-255 (the handheld's are
         * 0-127); the first one no slot uses. */
        int id = 128;
        for (; id < 256; id++) {
            bool used = false;
            for (int k = 0; k < 16; k++)
                used |= c->info.name[k][0] && c->info.ID[k] == id;
            if (!used) break;
        }
        // Clearing the slot first supplies the terminating NUL, since the name has at most 15
        // bytes here.
        memset(c->info.name[i], 0, sizeof c->info.name[i]);
        memcpy(c->info.name[i], hh.data(), hh.size());
        c->info.ID[i] = (unsigned char)(id < 256 ? id : 255);
        c->info.renamed[i] = 1;
        c->changed = true;
        return i;
    }
    *why = "category \"" + name + "\" is new and all 16 category slots are taken";
    return -1;
}

void view_store_categories(const view_categories &c, hh_db_image *db)
{
    // Only the leading category block is rewritten; app info bytes after it stay as they were.
    if (!c.changed || !c.present || db->app_info.size() < CATEGORY_APPINFO_SIZE) return;
    pack_CategoryAppInfo(&c.info, db->app_info.data(), CATEGORY_APPINFO_SIZE);
}

std::string view_uid(const std::string &db, uint32_t id)
{
    char b[64];
    std::snprintf(b, sizeof b, "%s-%08x@tidewire", db.c_str(), id & 0xFFFFFF);
    return b;
}

uint32_t view_uid_id(const std::string &db, const std::string &uid)
{
    std::string prefix = db + "-", suffix = "@tidewire";
    // The length check comes first, so the hex loop reads exactly eight characters.
    // "DatebookDB-0000002a@tidewire" with db "DatebookDB" gives 42; 0 stands for no usable id.
    if (uid.size() != prefix.size() + 8 + suffix.size() || uid.compare(0, prefix.size(), prefix) != 0 ||
        uid.compare(prefix.size() + 8, suffix.size(), suffix) != 0)
        return 0;
    uint32_t id = 0;
    for (size_t i = prefix.size(); i < prefix.size() + 8; i++) {
        char c = uid[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return 0;
        id = id * 16 + (uint32_t)d;
    }
    return id <= 0xFFFFFF ? id : 0;
}

void view_note(view_ctx &ctx, int line, const std::string &uid, const std::string &text)
{
    std::string where = ctx.file;
    if (line > 0) where += ":" + std::to_string(line);
    if (!uid.empty()) where += " (UID " + uid + ")";
    if (ctx.reports) ctx.reports->push_back(view_printable(where + ": " + text));
}

bool view_text_out(const char *what, const char *handheld, std::string *utf8, std::string *why)
{
    utf8->clear();
    if (!handheld) return true;
    // Newline and tab are the only control characters let through; the check precedes conversion
    // so that the report can name the offending byte.
    for (const char *p = handheld; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 && c != '\n' && c != '\t') {
            char b[96];
            std::snprintf(b, sizeof b, "holds the control character \\x%02X, which the file "
                                       "cannot carry", c);
            *why = std::string(what) + " " + b;
            return false;
        }
    }
    unsigned char bad;
    if (!view_from_handheld(handheld, utf8, &bad)) {
        char b[96];
        std::snprintf(b, sizeof b, "holds the byte \\x%02X, which is no character of the "
                                   "handheld's code page", bad);
        *why = std::string(what) + " " + b;
        return false;
    }
    return true;
}

bool view_text_in(const std::string &utf8, std::string *handheld, std::string *why)
{
    // The handheld text is read as a C string, so an embedded NUL would cut it short.
    if (utf8.find('\0') != std::string::npos) {
        *why = "holds a NUL character";
        return false;
    }
    return view_to_handheld(utf8, handheld, why);
}

const char *const view_state_folder = ".view";

std::string view_state_file(const std::string &db)
{
    return db + ".json";
}

bool view_live(const hh_db_entry &e)
{
    return !(e.attr & (DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED | DLP_ATTR_BUSY));
}
