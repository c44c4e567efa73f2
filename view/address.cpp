/*
 * The address book as contacts.vcf: one vCard 3.0 per card.
 *
 *   last and first name   N:last;first;;;  (FN is written from them, or
 *                         from the company, and not read back)
 *   company, title        ORG, TITLE
 *   phones                TEL;TYPE=WORK, HOME, FAX, CELL (Mobile), PAGER,
 *                         or no TYPE for Other and Main; the E-mail label
 *                         as EMAIL;TYPE=INTERNET; the phone the list shows
 *                         with TYPE=PREF
 *   address               ADR:;;street;city;state;zip;country
 *   note                  NOTE
 *   custom fields         X-PALM-CUSTOM1..4, with X-LABEL= the field's
 *                         label (the labels themselves are the handheld's)
 *   category, private     CATEGORIES, CLASS:PRIVATE
 *
 * Read back, phones go to the card's phone fields: one with the same label
 * and number first, then one with the same label, then an empty field (its
 * label changed); a card that keeps its numbers keeps its fields. A name
 * part, an address part or a property the card has no place for (a middle
 * name, a post office box, BDAY, URL, PHOTO, a sixth phone, ...) is
 * reported and the card is not taken. X- properties other than ours are a
 * program's own and are passed over.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <strings.h>

#include "view/internal.h"
#include "view/vcard.h"

namespace
{

// Owns the strings that unpack_Address hangs on the card. It starts zeroed, so the destructor can
// also run when nothing was unpacked, as happens in map for a card without a base record.
struct card {
    Address a{};
    ~card() { free_Address(&a); }
};

// What parse keeps for map: the unfolded lines, the lines as they stood in the file, and the
// top-level components. An entry's index selects its component in `cards`, so the two lists must
// stay in the same order.
struct vcard_data {
    std::vector<view_line> lines;
    std::vector<std::string> physical;
    std::vector<view_component> cards;
};

// Indexed by the phone label's number. The empty places give a TEL line without a type; the e-mail
// label never reaches the table, because render writes it as EMAIL first.
const char *const tel_types[8] = {"WORK", "HOME", "FAX", "", "", "", "PAGER", "CELL"};

/* The labels block of the desktop copy, when it has one. */
bool labels_of(const view_ctx &ctx, AddressAppInfo *ai)
{
    // Only a result of exactly 638 counts as a labels block. With anything else render leaves out
    // X-LABEL and does not look at `ai`.
    return unpack_AddressAppInfo(ai, ctx.app.data(), ctx.app.size()) == 638;
}

bool render(const hh_db_entry &r, view_ctx &ctx, std::string *block, std::string *why)
{
    card cd;
    Address &a = cd.a;
    if (unpack_Address(&a, r.data.data(), r.data.size()) < 0) {
        *why = "does not unpack as an address card";
        return false;
    }
    // Indexed by field number, so the order must match the entry constants. The names serve only
    // to say which field could not be converted.
    static const char *names[ADDRESS_FIELDS] = {
        "last name", "first name", "company", "phone 1", "phone 2", "phone 3", "phone 4",
        "phone 5",   "address",    "city",    "state",   "zip code", "country", "title",
        "custom 1",  "custom 2",   "custom 3", "custom 4", "note"};
    std::string f[ADDRESS_FIELDS];
    for (int i = 0; i < ADDRESS_FIELDS; i++)
        if (!view_text_out(names[i], a.entry[i], &f[i], why)) return false;
    std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//tidewire//ferry view//EN\r\n";
    out += vcard_line("UID", "", vcard_escape(view_uid(ctx.db, r.id)));
    // Each part is escaped before the joining semicolons are added, so that a semicolon inside a
    // name is not taken for a separator when the line is read back.
    out += vcard_line("N", "", vcard_escape(f[entryLastname]) + ";" + vcard_escape(f[entryFirstname]) + ";;;");
    std::string fn = f[entryFirstname];
    if (!f[entryLastname].empty()) fn += (fn.empty() ? "" : " ") + f[entryLastname];
    if (fn.empty()) fn = f[entryCompany];
    out += vcard_line("FN", "", vcard_escape(fn));
    if (!f[entryCompany].empty()) out += vcard_line("ORG", "", vcard_escape(f[entryCompany]));
    if (!f[entryTitle].empty()) out += vcard_line("TITLE", "", vcard_escape(f[entryTitle]));
    for (int i = 0; i < ADDRESS_PHONES; i++) {
        const std::string &v = f[entryPhone1 + i];
        if (v.empty()) continue;
        // Labels outside 0-7 also lose their type here. classify accepts 8-15 for an untyped TEL,
        // so an unchanged number still finds its field and the field keeps its label.
        int label = a.phoneLabel[i];
        // A shown phone that is empty has been skipped by now, so no line carries PREF. map then
        // falls back on the base record's showPhone.
        bool pref = a.showPhone == i;
        if (label == phoneEmail) {
            out += vcard_line("EMAIL", std::string(";TYPE=INTERNET") + (pref ? ",PREF" : ""), vcard_escape(v));
        } else {
            std::string type = label >= 0 && label < 8 ? tel_types[label] : "";
            if (pref) type += type.empty() ? "PREF" : ",PREF";
            out += vcard_line("TEL", type.empty() ? "" : ";TYPE=" + type, vcard_escape(v));
        }
    }
    // One filled part is enough to write the line, and then all seven components are written,
    // because map tells the parts apart by position alone.
    bool adr = false;
    for (int i = entryAddress; i <= entryCountry; i++)
        adr |= !f[i].empty();
    if (adr)
        out += vcard_line("ADR", "", ";;" + vcard_escape(f[entryAddress]) + ";" + vcard_escape(f[entryCity]) +
                                         ";" + vcard_escape(f[entryState]) + ";" + vcard_escape(f[entryZip]) +
                                         ";" + vcard_escape(f[entryCountry]));
    if (!f[entryNote].empty()) out += vcard_line("NOTE", "", vcard_escape(f[entryNote]));
    AddressAppInfo ai;
    bool labels = labels_of(ctx, &ai);
    for (int i = 0; i < 4; i++) {
        const std::string &v = f[entryCustom1 + i];
        if (v.empty()) continue;
        std::string label, params;
        unsigned char bad;
        if (labels && view_from_handheld(ai.labels[entryCustom1 + i], &label, &bad) && !label.empty()) {
            // A control character, such as a line break in a label, would break the property line,
            // so it becomes a space. The cast keeps accented letters, negative where char is
            // signed, from being taken for control characters.
            for (char &c : label)
                if ((unsigned char)c < 0x20) c = ' ';
            params = ";X-LABEL=" + vcard_param_value(label);
        }
        out += vcard_line("X-PALM-CUSTOM" + std::to_string(i + 1), params, vcard_escape(v));
    }
    std::string cat = view_category_name(ctx.cats, r.category);
    if (!cat.empty()) out += vcard_line("CATEGORIES", "", vcard_escape(cat));
    if (r.attr & DLP_ATTR_SECRET) out += "CLASS:PRIVATE\r\n";
    out += "END:VCARD\r\n";
    *block = out;
    return true;
}

// Splits the file into one entry per vCard without judging the properties; map does that card by
// card. A structural error rejects the whole file with -1 before any entry has been added.
int parse(const std::string &text, view_ctx &ctx, view_parsed *out, int *line, std::string *why)
{
    auto d = std::make_shared<vcard_data>();
    d->lines = view_unfold(text, &d->physical);
    std::vector<view_component> top;
    if (view_scan(d->lines, &top, line, why) < 0) return -1;
    for (const view_component &c : top) {
        if (c.name != "VCARD") {
            *line = c.line;
            *why = "BEGIN:" + c.name + " where BEGIN:VCARD belongs";
            return -1;
        }
    }
    for (size_t k = 0; k < top.size(); k++) {
        const view_component &c = top[k];
        view_entry e;
        e.line = c.line;
        e.text = view_unfolded(c, d->lines);
        e.raw = view_raw(c, d->lines, d->physical);
        e.index = k;
        // The range leaves out the BEGIN and END lines. A line that does not parse is passed over
        // here and reported by map; a card without a UID keeps an empty key.
        for (size_t i = c.first + 1; i < c.last; i++) {
            vcard_prop p;
            std::string w;
            if (vcard_parse_prop(d->lines[i].text, d->lines[i].line, &p, &w) && p.name == "UID") {
                e.key = vcard_text(p.value);
                while (!e.key.empty() && (e.key.back() == ' ' || e.key.back() == '\t')) e.key.pop_back();
                break;
            }
        }
        out->entries.push_back(e);
    }
    // Moved only after the loop, which still reads the components through `top`.
    d->cards = std::move(top);
    out->data = d;
    return 0;
}

/* The labels a TEL or EMAIL line may go to, and the one a new field gets. */
struct phone_in {
    // The number in the handheld's encoding, so that it compares directly with the numbers of the
    // base record.
    std::string value;
    std::vector<int> accept;
    // Written to the field only when the number has to go to one whose label is not in `accept`.
    int want;
    bool pref;
    int line;
    // The phone field chosen by map, 0-4; -1 while none is chosen.
    int slot = -1;
};

// The first type found in `order` decides and the others are dropped: TYPE=WORK,CELL becomes a
// mobile number, not a work number.
phone_in classify(const vcard_prop &p)
{
    phone_in ph;
    ph.line = p.line;
    ph.pref = vcard_has_type(p, "PREF");
    if (p.name == "EMAIL") {
        ph.accept = {phoneEmail};
        ph.want = phoneEmail;
        return ph;
    }
    /* Most telling first: a home fax is a fax. */
    static const struct {
        const char *type;
        int label;
    } order[] = {{"FAX", phoneFax}, {"PAGER", phonePager}, {"CELL", phoneMobile},
                 {"WORK", phoneWork}, {"HOME", phoneHome}};
    for (const auto &o : order) {
        if (vcard_has_type(p, o.type)) {
            ph.accept = {o.label};
            ph.want = o.label;
            return ph;
        }
    }
    // All the labels that render writes without a type. Accepting each of them lets a field
    // labelled 9, say, keep that label instead of turning into Other.
    ph.accept = {phoneOther, phoneMain, 8, 9, 10, 11, 12, 13, 14, 15};
    ph.want = phoneOther;
    return ph;
}

// Works in two stages: the properties are gathered into `f`, `phones` and `categories`, then the
// record is built from them. The first stage goes on after a failure, so that one run reports the
// card's various problems; the second starts only if there were none.
bool map(const view_parsed &p, const view_entry &e, const hh_db_entry *base, view_ctx &ctx,
         hh_db_entry *out)
{
    const vcard_data &d = *static_cast<const vcard_data *>(p.data.get());
    const view_component &sc = d.cards[e.index];
    bool ok = true;
    auto fail = [&](int line, const std::string &why) {
        view_note(ctx, line, e.key, why);
        ok = false;
    };
    for (const view_component &k : sc.children) fail(k.line, "a " + k.name + " inside a vCard");
    card base_cd;
    Address &b = base_cd.a;
    // A base that does not unpack gives no phone fields or labels to keep, but its category number
    // is still used further down.
    bool have_base = base && unpack_Address(&b, base->data.data(), base->data.size()) >= 0;

    // Text in the handheld's encoding. The Address built below points into these strings, so they
    // must stay unchanged from then until it is packed.
    std::string f[ADDRESS_FIELDS];
    bool seen[ADDRESS_FIELDS] = {};
    std::vector<phone_in> phones;
    std::vector<std::string> categories;
    int category_line = sc.line;
    bool secret = false, have_n = false, version3 = false;
    std::string fn, org_raw;
    auto text = [&](const vcard_prop &pr, const std::string &utf8, int field, const char *what) {
        if (seen[field]) {
            fail(pr.line, std::string("a second ") + what + ", and the card holds one");
            return;
        }
        // Set even for an empty value, so a second property for the same field is refused although
        // the first held nothing.
        seen[field] = true;
        std::string why;
        if (!view_text_in(utf8, &f[field], &why)) fail(pr.line, std::string(what) + " " + why);
    };
    for (size_t i = sc.first + 1; i < sc.last; i++) {
        bool nested = false;
        // The nested component has been reported as a whole; its lines must not be read as
        // properties of the card.
        for (const view_component &k : sc.children)
            nested |= i >= k.first && i <= k.last;
        if (nested) continue;
        vcard_prop pr;
        std::string why;
        if (!vcard_parse_prop(d.lines[i].text, d.lines[i].line, &pr, &why)) {
            fail(d.lines[i].line, why);
            continue;
        }
        bool encoded = false;
        for (const vcard_param &k : pr.params)
            if (!encoded && (k.name == "ENCODING" || k.name == "CHARSET")) {
                fail(pr.line, pr.name + " with " + k.name + ": only plain UTF-8 text is read");
                encoded = true;
            }
        if (encoded) continue;
        const std::string &n = pr.name;
        if (n == "VERSION") {
            std::string v = vcard_text(pr.value);
            if (v != "3.0") fail(pr.line, "VERSION:" + v + ": only vCard 3.0 is read");
            version3 = v == "3.0";
        } else if (n == "UID" || n == "PRODID" || n == "REV" || n == "SORT-STRING") {
        } else if (n == "FN") {
            fn = vcard_text(pr.value);
        } else if (n == "N") {
            if (have_n) {
                fail(pr.line, "a second N");
                continue;
            }
            have_n = true;
            std::vector<std::string> c = vcard_components(pr.value);
            // Padding makes the five indexes valid for a short value: "Smith;John" becomes Smith,
            // John and three empty parts. More than five parts keep their number and are refused.
            c.resize(std::max<size_t>(c.size(), 5));
            if (!c[2].empty() || !c[3].empty() || !c[4].empty() || c.size() > 5)
                fail(pr.line, "N holds a middle name, a prefix or a suffix, and the card has a last "
                              "and a first name");
            text(pr, c[0], entryLastname, "last name");
            text(pr, c[1], entryFirstname, "first name");
        } else if (n == "ORG") {
            std::vector<std::string> c = vcard_components(pr.value);
            for (size_t k = 1; k < c.size(); k++)
                if (!c[k].empty()) fail(pr.line, "ORG holds a unit, and the card has a company only");
            text(pr, c[0], entryCompany, "ORG");
        } else if (n == "TITLE") {
            text(pr, vcard_text(pr.value), entryTitle, "TITLE");
        } else if (n == "TEL" || n == "EMAIL") {
            phone_in ph = classify(pr);
            std::string v = vcard_text(pr.value);
            // An empty number is dropped here and so does not count towards the five fields.
            if (v.empty()) continue;
            if (!view_text_in(v, &ph.value, &why)) fail(pr.line, n + " " + why);
            phones.push_back(ph);
        } else if (n == "ADR") {
            // The street stands for the whole ADR: it is marked as seen below even when it is
            // empty.
            if (seen[entryAddress]) {
                fail(pr.line, "a second ADR, and the card has one address");
                continue;
            }
            std::vector<std::string> c = vcard_components(pr.value);
            c.resize(std::max<size_t>(c.size(), 7));
            if (!c[0].empty() || !c[1].empty() || c.size() > 7)
                fail(pr.line, "ADR holds a post office box or an extended address, which the card "
                              "has no field for");
            text(pr, c[2], entryAddress, "ADR street");
            text(pr, c[3], entryCity, "ADR city");
            text(pr, c[4], entryState, "ADR state");
            text(pr, c[5], entryZip, "ADR postal code");
            text(pr, c[6], entryCountry, "ADR country");
        } else if (n == "NOTE") {
            text(pr, vcard_text(pr.value), entryNote, "NOTE");
        } else if (n.size() == 14 && n.compare(0, 13, "X-PALM-CUSTOM") == 0 && n[13] >= '1' && n[13] <= '4') {
            // X-PALM-CUSTOM3 gives '3' - '1' = 2, the third custom field. This branch must stay
            // ahead of the general X- one, which would drop the value silently; X-PALM-CUSTOM5
            // does end up there.
            text(pr, vcard_text(pr.value), entryCustom1 + (n[13] - '1'), n.c_str());
        } else if (n == "CATEGORIES") {
            category_line = pr.line;
            // Several CATEGORIES lines add up, and a repeated name counts once: "Work,Work" is one
            // category, "Work,Home" is refused later.
            for (const std::string &c : vcard_list(pr.value))
                if (!c.empty() && std::find(categories.begin(), categories.end(), c) == categories.end())
                    categories.push_back(c);
        } else if (n == "CLASS") {
            std::string v = vcard_text(pr.value);
            // CONFIDENTIAL also sets the private mark, and render will write it back as PRIVATE.
            secret = strcasecmp(v.c_str(), "PRIVATE") == 0 || strcasecmp(v.c_str(), "CONFIDENTIAL") == 0;
        } else if (n.compare(0, 2, "X-") == 0) {
        } else if (pr.value.empty()) {
        } else {
            fail(pr.line, n + ": the handheld's address book has no place for it");
        }
    }
    // Asked only when nothing else failed, since a wrong version has already been reported on its
    // own line.
    if (!version3 && ok) fail(sc.line, "no VERSION:3.0");
    if (!have_n && !fn.empty()) {
        /* A card without N (some programs write FN alone): the name as a
         * last name, unless it is the company's. */
        std::string hh, why;
        // Done after the loop because ORG may follow FN. The comparison is made in the handheld's
        // encoding, which the company name is already in.
        if (!view_text_in(fn, &hh, &why))
            fail(sc.line_of("FN"), "FN " + why);
        else if (hh != f[entryCompany])
            f[entryLastname] = hh;
    }
    // The assignment of fields below relies on this limit: with at most five numbers, each of them
    // is certain to get a slot.
    if (phones.size() > ADDRESS_PHONES)
        fail(phones[ADDRESS_PHONES].line, std::to_string(phones.size()) +
                                              " phone numbers and e-mail addresses, and the card has five fields for them");
    if (categories.size() > 1) {
        std::string list;
        for (const std::string &c : categories)
            list += (list.empty() ? "" : ", ") + c;
        fail(category_line, "CATEGORIES holds " + list + ", and a card has one category");
    }
    if (!ok) return false;

    // Not wrapped in `card`: its entries will point into `f`, and free_Address must not be called
    // on memory the strings own.
    Address v{};
    // The labels of a new card's fields; a base record's own labels replace them.
    int labels[ADDRESS_PHONES] = {phoneWork, phoneHome, phoneFax, phoneOther, phoneEmail};
    std::string before[ADDRESS_PHONES];
    if (have_base)
        for (int i = 0; i < ADDRESS_PHONES; i++) {
            labels[i] = b.phoneLabel[i];
            before[i] = b.entry[entryPhone1 + i] ? b.entry[entryPhone1 + i] : "";
        }
    bool used[ADDRESS_PHONES] = {};
    auto accepts = [](const phone_in &ph, int label) {
        return std::find(ph.accept.begin(), ph.accept.end(), label) != ph.accept.end();
    };
    // Each pass goes over all the numbers before the rule is loosened, so an exact match is never
    // lost to an earlier line. With Work 111 and Home 222 in the base, and WORK 333 and HOME 222
    // in the file, pass 0 keeps 222 in the second field and pass 1 puts 333 in the first. Pass 4
    // takes whatever field is left.
    for (int pass = 0; pass < 5; pass++)
        for (phone_in &ph : phones) {
            if (ph.slot >= 0) continue;
            for (int s = 0; s < ADDRESS_PHONES && ph.slot < 0; s++) {
                if (used[s]) continue;
                bool take = pass == 0   ? accepts(ph, labels[s]) && before[s] == ph.value
                            : pass == 1 ? accepts(ph, labels[s]) && !before[s].empty()
                            : pass == 2 ? accepts(ph, labels[s])
                            : pass == 3 ? before[s].empty()
                                        : true;
                if (!take) continue;
                ph.slot = s;
                used[s] = true;
                // In a new card with two WORK numbers, the first takes field 0 in pass 2 and the
                // second takes the empty field 1 in pass 3, whose label changes from Home to Work.
                if (pass >= 3) labels[s] = ph.want;
            }
        }
    // No slot can be -1 here. A base number that the file no longer lists is not copied, so its
    // field becomes empty but keeps its label.
    for (const phone_in &ph : phones)
        f[entryPhone1 + ph.slot] = ph.value;
    for (int i = 0; i < ADDRESS_PHONES; i++)
        v.phoneLabel[i] = labels[i];
    v.labelFlags = have_base ? b.labelFlags : 0x03;
    v.showPhone = -1;
    // The first number marked PREF wins; later marks are ignored.
    for (const phone_in &ph : phones)
        if (ph.pref && v.showPhone < 0) v.showPhone = ph.slot;
    if (v.showPhone < 0) {
        if (have_base) {
            v.showPhone = b.showPhone;
        } else {
            v.showPhone = 0;
            // Counts down so that the lowest filled field is the last one stored: with fields 1
            // and 3 filled, showPhone ends as 1. Without any number it stays 0.
            for (int i = ADDRESS_PHONES - 1; i >= 0; i--)
                if (!f[entryPhone1 + i].empty()) v.showPhone = i;
        }
    }
    for (int i = 0; i < ADDRESS_FIELDS; i++)
        v.entry[i] = f[i].empty() ? nullptr : f[i].data();

    std::string cname = categories.empty() ? "" : categories[0];
    int category;
    // An unchanged category name keeps the record's own number and asks for no slot.
    if (base && cname == view_category_name(ctx.cats, base->category)) {
        category = base->category;
    } else {
        std::string why;
        category = view_category_slot(&ctx.cats, cname, &why);
        if (category < 0) {
            view_note(ctx, category_line, e.key, "CATEGORIES " + why);
            return false;
        }
    }
    hh_buffer *buf = hh_buffer_new(256);
    if (!buf) return false;
    bool packed = pack_Address(&v, buf) >= 0;
    // Copied out before the same buffer is used to pack the base record for the comparison.
    out->data.assign(buf->data, buf->data + buf->used);
    bool same = packed && have_base && pack_Address(&b, buf) >= 0 &&
                out->data == std::vector<unsigned char>(buf->data, buf->data + buf->used);
    hh_buffer_free(buf);
    if (!packed) {
        view_note(ctx, sc.line, e.key, "the card cannot be packed for the handheld");
        return false;
    }
    // The base's stored bytes may differ from a fresh packing of the same contents. Taking them
    // over keeps an unedited card identical to its record, so it does not look changed.
    if (same) out->data = base->data;
    out->category = category;
    out->attr = secret ? DLP_ATTR_SECRET : 0;
    return true;
}

// Nothing stands before or after the cards in a vCard file, so both this and the footer are empty.
std::string header(view_ctx &, const std::vector<view_kept> &)
{
    return "";
}

std::string footer(view_ctx &)
{
    return "";
}

} // namespace

// The only name here visible to other files. The functions are given by position, so their order
// must follow the members of view_kind.
const view_kind view_address_kind = {"AddressDB", "contacts.vcf", "card", parse, map, render,
                                     header,      footer};
