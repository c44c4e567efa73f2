/*
 * The ToDo list as todo.ics: one VTODO per item.
 *
 *   description  SUMMARY (left out when empty)
 *   note         DESCRIPTION (left out when empty)
 *   due date     DUE;VALUE=DATE (none without a due date)
 *   priority     PRIORITY: 1-5 as 1, 3, 5, 7, 9; read back, any other
 *                iCalendar value goes to the nearest (0 or none keeps the
 *                item's, 1 for a new one)
 *   completed    STATUS:COMPLETED, else STATUS:NEEDS-ACTION
 *   category, private  CATEGORIES, CLASS:PRIVATE
 *
 * Read back, a DUE with a time is taken when the time is midnight; a start
 * date, a repeat, an alarm, a time of day or a cancelled item cannot be
 * held and is reported.
 */
#include <map>

#include "view/ical.h"

namespace
{

// Carries to-do items both ways between packed handheld records and VTODO components. render
// unpacks a record and builds the component's text; parse reads the file into groups of
// components, and map turns one group into a packed record, with the stored record as base when
// there is one. Both render and map hold ics_lock() while they work on libical objects. The table
// at the end hands these functions to the rest of the view.
struct todo {
    // Zeroed so that the destructor finds defined pointers even when nothing was unpacked, as in
    // map for a new entry.
    ToDo t{};
    ~todo() { free_ToDo(&t); }
};

icaltimetype date_value(long days)
{
    icaltimetype t = icaltime_null_date();
    ics_civil(days, &t.year, &t.month, &t.day);
    return t;
}

bool render(const hh_db_entry &r, view_ctx &ctx, std::string *block, std::string *why)
{
    todo td;
    ToDo &t = td.t;
    if (unpack_ToDo(&t, r.data.data(), r.data.size(), 0) < 0) {
        *why = "does not unpack as a to-do item";
        return false;
    }
    std::string summary, note;
    if (!view_text_out("description", t.description, &summary, why) ||
        !view_text_out("note", t.note, &note, why))
        return false;
    // On the way out a priority p becomes 2p - 1, so 6 would give 11, above iCalendar's highest
    // value of 9.
    if (t.priority > 5) {
        *why = "has priority " + std::to_string(t.priority) + ", and the handheld's are 1 to 5";
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(ics_lock());
    icalcomponent *c = icalcomponent_new_vtodo();
    icalcomponent_add_property(c, icalproperty_new_uid(view_uid(ctx.db, r.id).c_str()));
    icalcomponent_add_property(c, ics_stamp(ctx));
    if (!summary.empty()) icalcomponent_add_property(c, icalproperty_new_summary(summary.c_str()));
    if (!note.empty()) icalcomponent_add_property(c, icalproperty_new_description(note.c_str()));
    if (!t.indefinite) icalcomponent_add_property(c, icalproperty_new_due(date_value(ics_tm_days(t.due))));
    // 3 becomes 5 and 5 becomes 9. A record with 0 gets no PRIORITY, and map takes that absence as
    // keeping the stored value.
    if (t.priority > 0) icalcomponent_add_property(c, icalproperty_new_priority(2 * t.priority - 1));
    icalcomponent_add_property(
        c, icalproperty_new_status(t.complete ? ICAL_STATUS_COMPLETED : ICAL_STATUS_NEEDSACTION));
    if (r.attr & DLP_ATTR_SECRET) icalcomponent_add_property(c, icalproperty_new_class(ICAL_CLASS_PRIVATE));
    *block = ics_text_of(c, ics_categories_line(ctx, r.category));
    // The component owns the properties added to it and frees them with itself, so its text has to
    // be taken first.
    icalcomponent_free(c);
    return true;
}

bool map(const view_parsed &p, const view_entry &e, const hh_db_entry *base, view_ctx &ctx,
         hh_db_entry *out)
{
    const ics_data &d = ics_of(p);
    std::lock_guard<std::recursive_mutex> lock(ics_lock());
    // The group's indices are used in both d.comps and d.cal.children: libical's component
    // supplies the values, the scanned one the line numbers for the notes.
    const std::vector<size_t> &group = d.groups[e.index];
    icalcomponent *c = d.comps[group[0]];
    const view_component &sc = d.cal.children[group[0]];
    bool ok = true;
    // Notes a problem and lets the work go on, so that one pass can report several faults of an
    // entry; ok is tested once the texts have been read too.
    auto fail = [&](int line, const std::string &why) {
        view_note(ctx, line, e.key, why);
        ok = false;
    };
    if (sc.name != "VTODO") {
        fail(sc.line, "a " + sc.name + (sc.name == "VEVENT" ? ": events go into calendar.ics"
                                                            : ": the handheld's ToDo list has no form for it"));
        return false;
    }
    if (group.size() > 1 || icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
        fail(sc.line, "a changed occurrence (RECURRENCE-ID): the handheld's items do not repeat");
        return false;
    }
    todo base_td;
    ToDo &b = base_td.t;
    // Negative for a new entry or a stored record that does not unpack; otherwise the number of
    // bytes the item took, used below to find what follows it.
    int base_used = base ? unpack_ToDo(&b, base->data.data(), base->data.size(), 0) : -1;
    bool have_base = base_used >= 0;

    std::map<std::string, int> count;
    icalproperty *due = nullptr, *priority = nullptr, *status = nullptr;
    bool completed_date = false, full = false;
    for (icalproperty *pr = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); pr;
         pr = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
        const char *n = icalproperty_get_property_name(pr);
        std::string name = n ? n : "";
        // A counter per name pairs libical's property with its source line: the first CATEGORIES
        // asks for occurrence 0, the second for 1.
        int line = ics_line(sc, name, count[name]++);
        switch (icalproperty_isa(pr)) {
        case ICAL_UID_PROPERTY:
        case ICAL_DTSTAMP_PROPERTY:
        case ICAL_CREATED_PROPERTY:
        case ICAL_LASTMODIFIED_PROPERTY:
        case ICAL_SEQUENCE_PROPERTY:
        case ICAL_X_PROPERTY:
        case ICAL_SUMMARY_PROPERTY:
        case ICAL_DESCRIPTION_PROPERTY:
        case ICAL_CATEGORIES_PROPERTY:
        case ICAL_CLASS_PROPERTY:
            break;
        case ICAL_DUE_PROPERTY:
            if (due) fail(line, "a second DUE");
            due = pr;
            break;
        case ICAL_PRIORITY_PROPERTY:
            priority = pr;
            break;
        case ICAL_STATUS_PROPERTY:
            status = pr;
            break;
        case ICAL_COMPLETED_PROPERTY:
            completed_date = true;
            break;
        case ICAL_PERCENTCOMPLETE_PROPERTY:
            full = icalproperty_get_percentcomplete(pr) >= 100;
            break;
        case ICAL_DTSTART_PROPERTY:
            fail(line, "DTSTART: the handheld's to-do items have no start date");
            break;
        case ICAL_RRULE_PROPERTY:
        case ICAL_RDATE_PROPERTY:
        case ICAL_EXDATE_PROPERTY:
            fail(line, name + ": the handheld's to-do items do not repeat");
            break;
        case ICAL_XLICERROR_PROPERTY: {
            if (ics_empty_text_error(pr)) break;
            const char *v = icalproperty_get_xlicerror(pr);
            fail(sc.line, std::string("libical cannot read a property: ") + (v ? v : ""));
            break;
        }
        default:
            fail(line, name + ": the handheld's ToDo list has no place for it");
        }
    }
    for (const view_component &k : sc.children)
        fail(k.line, "a " + k.name + (k.name == "VALARM" ? ": the handheld's to-do items have no alarm"
                                                         : " in a to-do item: the handheld has no form for it"));

    ToDo v{};
    v.indefinite = 1;
    if (due) {
        ics_time t;
        bool z;
        std::string why;
        if (!ics_local(d, due, icalproperty_get_due(due), &t, &z, &why)) {
            fail(ics_line(sc, "DUE"), "DUE: " + why);
        } else if (!t.date_only && (t.hour || t.minute || t.second)) {
            char b2[96];
            std::snprintf(b2, sizeof b2, "DUE at %02d:%02d: the handheld's items are due on a day, "
                                         "without a time", t.hour, t.minute);
            fail(ics_line(sc, "DUE"), b2);
        } else {
            v.indefinite = 0;
            v.due = ics_tm(ics_days(t.year, t.month, t.day));
            // The packer itself is the range test: it returns 0xFFFF for a day it cannot encode.
            if (hh_pack_date(&v.due) == 0xFFFF) fail(ics_line(sc, "DUE"), "DUE is outside the years 1904-2031 the handheld holds");
        }
    }
    int pv = priority ? icalproperty_get_priority(priority) : 0;
    if (pv < 0 || pv > 9) fail(ics_line(sc, "PRIORITY"), "PRIORITY " + std::to_string(pv) + " is not 0 to 9");
    // Neighbours fold together: 1 and 2 give 1, 3 and 4 give 2, 9 gives 5, which undoes 2p - 1
    // exactly. A value outside 0 to 9 has already cleared ok, so what it yields here is not
    // packed.
    v.priority = pv > 0 ? (pv + 1) / 2 : have_base ? b.priority : 1;
    if (status) {
        icalproperty_status s = icalproperty_get_status(status);
        if (s == ICAL_STATUS_CANCELLED)
            fail(ics_line(sc, "STATUS"), "STATUS:CANCELLED: the handheld's items are open or done");
        // A STATUS decides alone: beside NEEDS-ACTION, a COMPLETED date or 100 percent is ignored.
        // Those two count only when there is no STATUS.
        v.complete = s == ICAL_STATUS_COMPLETED;
    } else {
        v.complete = completed_date || full;
    }
    std::string summary, note;
    bool has_summary, has_note;
    if (!ics_text(d, c, sc, ICAL_SUMMARY_PROPERTY, "SUMMARY", ctx, e.key, &summary, &has_summary)) ok = false;
    if (!ics_text(d, c, sc, ICAL_DESCRIPTION_PROPERTY, "DESCRIPTION", ctx, e.key, &note, &has_note)) ok = false;
    bool secret = ics_private(c);
    if (!ok) return false;
    int category = ics_category(d, sc, base, ctx, e.key);
    if (category < 0) return false;
    v.description = summary.data();
    v.note = note.data();

    hh_buffer *buf = hh_buffer_new(256);
    if (!buf) return false;
    bool packed = pack_ToDo(&v, buf, 0) >= 0;
    // Copied out before the buffer is used again for the base. Both items go through the same
    // packer, so the comparison is of content, not of how the stored record was encoded.
    out->data.assign(buf->data, buf->data + buf->used);
    bool same = packed && have_base && pack_ToDo(&b, buf, 0) >= 0 &&
                out->data == std::vector<unsigned char>(buf->data, buf->data + buf->used);
    hh_buffer_free(buf);
    if (!packed) {
        view_note(ctx, sc.line, e.key, "the item cannot be packed for the handheld");
        return false;
    }
    // An entry that changed nothing gives back the stored bytes exactly, so it does not look like
    // an edit. After a real change the bytes beyond the unpacked item are carried over: with 40
    // stored and 36 used, the last 4 are appended.
    if (same)
        out->data = base->data;
    else if (have_base && (size_t)base_used < base->data.size())
        out->data.insert(out->data.end(), base->data.begin() + base_used, base->data.end());
    out->category = category;
    out->attr = secret ? DLP_ATTR_SECRET : 0;
    return true;
}

int parse(const std::string &text, view_ctx &ctx, view_parsed *out, int *line, std::string *why)
{
    return ics_parse(text, "VTODO", ctx, out, line, why);
}

} // namespace

// The initialisers go by position: parse reads the file, map makes a record of an entry, render
// makes an entry of a record.
const view_kind view_todo_kind = {"ToDoDB", "todo.ics", "item", parse, map, render, ics_header,
                                  ics_footer};
