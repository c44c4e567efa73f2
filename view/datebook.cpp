/*
 * The datebook as calendar.ics: one VEVENT per appointment.
 *
 *   description        SUMMARY            note          DESCRIPTION
 *   date and times     DTSTART, DTEND: floating local times; an untimed
 *                      appointment is an all-day event (VALUE=DATE, DTEND
 *                      the next day); an end before the start is the next
 *                      day's (the handheld stores midnight as 0:00)
 *   repeat             RRULE: FREQ=DAILY, WEEKLY with BYDAY and WKST,
 *                      MONTHLY with BYDAY=3FR (-1 for "last") or
 *                      BYMONTHDAY, YEARLY; INTERVAL; UNTIL (the end date,
 *                      at 23:59:59 for a timed appointment)
 *   exceptions         EXDATE (at the start time for a timed appointment)
 *   alarm              one VALARM, TRIGGER -PTnM, -PTnH or -PnD
 *   category, private  CATEGORIES, CLASS:PRIVATE
 *
 * Read back, times with a zone or in UTC become the desktop's local time,
 * COUNT becomes the equivalent end date, and a duration an end time. What
 * the handheld has no form for is reported and the event is not taken: a
 * rule it cannot repeat by, an event over several days with times, a
 * second alarm, a changed occurrence, a repeating event whose local time
 * moves with daylight saving time, a property it has no place for
 * (LOCATION, ATTENDEE, ...). X- properties are a program's own and are
 * passed over. What an event leaves unsaid keeps the record's value, and a
 * record whose values all stay keeps its bytes.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include "view/ical.h"

namespace
{

// Turns handheld appointments into VEVENT blocks and VEVENTs back into appointment records. render
// unpacks a record, refuses what it cannot express and builds a libical component; parse splits a
// calendar text into entries, and map checks one entry and packs it, against the old record if
// there is one. map gathers problems through checker rather than stopping at the first, and packs
// only when none was found. Repeats pass through repeat_rule and occurrences, which find the end
// date for COUNT and test for daylight saving shifts. Both directions hold ics_lock while they use
// libical.
const char *const day_codes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
// Indexed by advMinutes, advHours and advDays, in that order; map relies on the sizes growing with
// the index when it looks for the largest unit that fits.
const int unit_seconds[3] = {60, 3600, 86400};

// Owns what unpack_Appointment allocates and releases it on every way out of a function. The
// struct starts zeroed, so the destructor has no stray pointers to free when nothing was unpacked.
struct appointment {
    Appointment a{};
    ~appointment() { free_Appointment(&a); }
};

// Starts from libical's null time, which has no zone, so the value is written without a Z or a
// TZID and means the same clock time wherever it is read.
icaltimetype floating(long days, int hour, int minute, int second)
{
    icaltimetype t = icaltime_null_time();
    ics_civil(days, &t.year, &t.month, &t.day);
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.is_date = 0;
    return t;
}

// The null date carries the is_date flag, and this is what makes libical write a date without a
// time.
icaltimetype date_value(long days)
{
    icaltimetype t = icaltime_null_date();
    ics_civil(days, &t.year, &t.month, &t.day);
    return t;
}

std::string ymd(long days)
{
    int y, m, d;
    ics_civil(days, &y, &m, &d);
    char b[16];
    std::snprintf(b, sizeof b, "%04d%02d%02d", y, m, d);
    return b;
}

// The checks that can refuse a record come before the lock and the component, so an early return
// has no libical object to release. On false, why holds the reason and block is untouched.
bool render(const hh_db_entry &r, view_ctx &ctx, std::string *block, std::string *why)
{
    appointment ap;
    Appointment &a = ap.a;
    if (unpack_Appointment(&a, r.data.data(), r.data.size(), 0) < 0) {
        *why = "does not unpack as an appointment";
        return false;
    }
    std::string summary, note;
    if (!view_text_out("description", a.description, &summary, why) ||
        !view_text_out("note", a.note, &note, why))
        return false;
    if (a.repeatType != repeatNone) {
        if (a.repeatFrequency < 1) {
            *why = "repeats every 0 days, weeks, months or years";
            return false;
        }
        // The flags are gathered for each kind of repeat but matter only for a weekly one, where
        // no set day would leave BYDAY empty.
        bool any = false;
        for (int i = 0; i < 7; i++)
            any |= a.repeatDays[i] != 0;
        if (a.repeatType == repeatWeekly && !any) {
            *why = "repeats weekly on no day";
            return false;
        }
        // The value packs week and weekday as week * 7 + weekday: five weeks (0 to 4, with 4 for
        // the last) of seven days give 0 to 34.
        if (a.repeatType == repeatMonthlyByDay && (a.repeatDay < 0 || a.repeatDay > 34)) {
            *why = "repeats monthly on a weekday it does not name";
            return false;
        }
    }
    long start = ics_tm_days(a.begin);
    // Held until return, because turning the component into text and freeing it also go through
    // libical.
    std::lock_guard<std::recursive_mutex> lock(ics_lock());
    icalcomponent *ev = icalcomponent_new_vevent();
    icalcomponent_add_property(ev, icalproperty_new_uid(view_uid(ctx.db, r.id).c_str()));
    icalcomponent_add_property(ev, ics_stamp(ctx));
    // The event flag marks an appointment without times. The end date of an all-day event is
    // exclusive, so one on the 5th is written as ending on the 6th.
    if (a.event) {
        icalcomponent_add_property(ev, icalproperty_new_dtstart(date_value(start)));
        icalcomponent_add_property(ev, icalproperty_new_dtend(date_value(start + 1)));
    } else {
        icalcomponent_add_property(
            ev, icalproperty_new_dtstart(floating(start, a.begin.tm_hour, a.begin.tm_min, 0)));
        // Minutes since midnight decide the end day. From 22:00 to 0:00 is 1320 against 0, so the
        // end falls on the next day. Equal times write no DTEND, and map then reads the end back
        // as equal to the start.
        int from = a.begin.tm_hour * 60 + a.begin.tm_min, to = a.end.tm_hour * 60 + a.end.tm_min;
        if (to != from)
            icalcomponent_add_property(
                ev, icalproperty_new_dtend(
                        floating(start + (to < from ? 1 : 0), a.end.tm_hour, a.end.tm_min, 0)));
    }
    // The pointer is tested, not the length: a text that is present but empty still gets its
    // property, while a null one gets none. map keeps the same distinction.
    if (a.description) icalcomponent_add_property(ev, icalproperty_new_summary(summary.c_str()));
    if (a.note) icalcomponent_add_property(ev, icalproperty_new_description(note.c_str()));
    if (r.attr & DLP_ATTR_SECRET)
        icalcomponent_add_property(ev, icalproperty_new_class(ICAL_CLASS_PRIVATE));
    if (a.repeatType != repeatNone) {
        // Indexed by repeatType. MONTHLY stands twice because repeating by weekday and by date
        // differ only in the BY part added below.
        static const char *freq[] = {"", "DAILY", "WEEKLY", "MONTHLY", "MONTHLY", "YEARLY"};
        std::string rule = std::string("FREQ=") + freq[a.repeatType];
        if (a.repeatFrequency != 1) rule += ";INTERVAL=" + std::to_string(a.repeatFrequency);
        // The end is stored as a day. For a timed appointment the last second of that day is
        // written, so that an occurrence at any hour of the end day still falls within the rule.
        if (!a.repeatForever)
            rule += ";UNTIL=" + ymd(ics_tm_days(a.repeatEnd)) + (a.event ? "" : "T235959");
        if (a.repeatType == repeatWeekly) {
            std::string days;
            for (int i = 0; i < 7; i++)
                if (a.repeatDays[i]) days += std::string(days.empty() ? "" : ",") + day_codes[i];
            // WKST is written even when the interval is 1, so that map gets the record's own week
            // start back instead of having to choose one.
            rule += ";BYDAY=" + days + ";WKST=" + (a.repeatWeekstart ? "MO" : "SU");
        } else if (a.repeatType == repeatMonthlyByDay) {
            // A repeatDay of 19 gives week 2 and day 5, written as 3FR; 34 gives week 4 and day 6,
            // written as -1SA.
            int week = a.repeatDay / 7, day = a.repeatDay % 7;
            rule += ";BYDAY=" + std::string(week == 4 ? "-1" : std::to_string(week + 1)) + day_codes[day];
        } else if (a.repeatType == repeatMonthlyByDate) {
            rule += ";BYMONTHDAY=" + std::to_string(a.begin.tm_mday);
        }
        icalcomponent_add_property(ev, icalproperty_new_rrule(icalrecurrencetype_from_string(rule.c_str())));
    }
    // An EXDATE cancels an occurrence by matching its start, so a timed appointment's exceptions
    // carry its start time and not just the day.
    for (int i = 0; i < a.exceptions; i++) {
        long day = ics_tm_days(a.exception[i]);
        icalcomponent_add_property(
            ev, icalproperty_new_exdate(a.event ? date_value(day)
                                                : floating(day, a.begin.tm_hour, a.begin.tm_min, 0)));
    }
    if (a.alarm) {
        icalcomponent *al = icalcomponent_new_valarm();
        icalcomponent_add_property(al, icalproperty_new_action(ICAL_ACTION_DISPLAY));
        // iCalendar requires a DESCRIPTION in a DISPLAY alarm, so a fixed word fills in when the
        // appointment has no text.
        icalcomponent_add_property(
            al, icalproperty_new_description(a.description && *a.description ? summary.c_str()
                                                                              : "Reminder"));
        icaldurationtype du = icaldurationtype_null_duration();
        // A positive advance lies before the start, which a trigger expresses as a negative
        // duration: 10 minutes becomes -PT10M, and -10 becomes PT10M. The duration's fields are
        // unsigned, so the sign travels in is_neg alone.
        int n = a.advance < 0 ? -a.advance : a.advance;
        du.is_neg = a.advance > 0;
        if (a.advanceUnits == advMinutes) du.minutes = (unsigned)n;
        if (a.advanceUnits == advHours) du.hours = (unsigned)n;
        if (a.advanceUnits == advDays) du.days = (unsigned)n;
        icaltriggertype tr;
        tr.time = icaltime_null_time();
        tr.duration = du;
        icalcomponent_add_property(al, icalproperty_new_trigger(tr));
        // The event owns the alarm from here on, so freeing the event below releases both.
        icalcomponent_add_component(ev, al);
    }
    *block = ics_text_of(ev, ics_categories_line(ctx, r.category));
    icalcomponent_free(ev);
    return true;
}

/* The handheld's repeat, as the generator below needs it. */
struct repeat_rule {
    // every is the interval. days is a weekly bit set with bit 0 for Sunday, so Monday and
    // Wednesday make 2 + 8 = 10. week_start is 0 for Sunday and 1 for Monday. week runs from 0 to
    // 4, where 4 means the last, and weekday counts from 0 for Sunday.
    int type = repeatNone, every = 1, days = 0, week_start = 0, week = 0, weekday = 0;
    long until = -1; /* -1: forever */
};

// Numbers months consecutively so that adding an interval carries over into the next year: March
// 2024 is 2024 * 12 + 2 = 24290, and ten more is 24300, January 2025.
long month_index(long days)
{
    int y, m, d;
    ics_civil(days, &y, &m, &d);
    return (long)y * 12 + (m - 1);
}

/* The day in month `mi` (year*12 + month-1) that the rule names, or -1. */
long day_in_month(long mi, const repeat_rule &r, int mday)
{
    int y = (int)(mi / 12), m = (int)(mi % 12) + 1;
    // A date the month lacks, such as the 31st in April, gives -1, and the caller skips that month
    // without ending the repeat.
    if (r.type == repeatMonthlyByDate) return ics_valid_date(y, m, mday) ? ics_days(y, m, mday) : -1;
    long first = ics_days(y, m, 1);
    int len = 28;
    while (len < 31 && ics_valid_date(y, m, len + 1)) len++;
    // Steps back from the month's last day to the wanted weekday. If the month ends on a Wednesday
    // (3) and Friday (5) is wanted, (3 - 5 + 7) % 7 = 5 days back.
    if (r.week == 4) {
        long last = first + len - 1;
        return last - ((ics_weekday(last) - r.weekday + 7) % 7);
    }
    // Finds the first such weekday, then adds whole weeks. With the 1st on a Wednesday, the first
    // Friday is 2 days later, on the 3rd, and week 2 makes it the 17th. Weeks 0 to 3 reach at most
    // 6 + 21 = 27 days past the 1st, which fits in any month.
    long d = first + ((r.weekday - ics_weekday(first) + 7) % 7) + 7 * r.week;
    return d < first + len ? d : -1;
}

/* The first `count` dates of a rule from `start` (the start counts as the
 * first, as in iCalendar), or fewer when its end comes first. */
std::vector<long> occurrences(const repeat_rule &r, long start, size_t count)
{
    // The start goes in first even when the rule does not name its day, and the result is
    // therefore never empty; map depends on that when it takes the last element.
    std::vector<long> out{start};
    int sy, sm, sd;
    ics_civil(start, &sy, &sm, &sd);
    /* False once past the end. */
    auto add = [&](long d) {
        if (r.until >= 0 && d > r.until) return false;
        // Weekly and monthly rules begin their search in the start's own week or month, so dates
        // up to the start turn up again here and are dropped.
        if (d > start) out.push_back(d);
        return true;
    };
    long horizon = start + 366L * 200; /* far enough for any date the handheld holds */
    for (long k = 1; out.size() < count; k++) {
        if (r.type == repeatDaily) {
            long d = start + k * r.every;
            if (d > horizon || !add(d)) break;
        } else if (r.type == repeatWeekly) {
            // Weeks are counted from the one holding the start, so the week start changes the
            // dates. Take a Wednesday S, every 2 weeks on Sunday and Wednesday. With weeks from
            // Sunday the base is S-3 and the dates run S, S+11, S+14; with weeks from Monday the
            // base is S-2 and they run S, S+4, S+14, S+18.
            long week0 = start - ((ics_weekday(start) - r.week_start + 7) % 7);
            long base = week0 + 7L * r.every * (k - 1);
            if (base > horizon) break;
            bool stop = false;
            for (int i = 0; i < 7 && out.size() < count; i++) {
                long d = base + i;
                if (r.days & (1 << ics_weekday(d)))
                    if (!add(d)) stop = true;
            }
            if (stop) break;
        } else if (r.type == repeatMonthlyByDate || r.type == repeatMonthlyByDay) {
            // The first round looks at the start's own month, because a weekday rule may name a
            // later day in it.
            long mi = month_index(start) + (k - 1) * r.every;
            if (mi > month_index(horizon)) break;
            long d = day_in_month(mi, r, sd);
            // A month without the day adds nothing and the loop goes on; only a date past the end
            // stops it.
            if (d >= 0 && !add(d)) break;
        } else if (r.type == repeatYearly) {
            int y = sy + (int)((k) * r.every);
            if (y > sy + 200) break;
            // Years without the date are passed over, so a repeat from 29 February lands in leap
            // years only.
            if (ics_valid_date(y, sm, sd) && !add(ics_days(y, sm, sd))) break;
        } else {
            break;
        }
    }
    return out;
}

// Collects the problems of one entry. fail reports and clears ok but does not stop map, so that a
// single pass can report several faults; map returns at once only where the steps after it could
// not work. It holds references and must not outlive the map call.
struct checker {
    view_ctx &ctx;
    const std::string &uid;
    bool ok = true;
    void fail(int line, const std::string &why)
    {
        view_note(ctx, line, uid, why);
        ok = false;
    }
};

/* The seconds a TRIGGER holds (negative: before the start). */
bool trigger_seconds(const ics_data &d, icalproperty *trig, icalproperty *dtstart, long *secs,
                     int *unit_hint, std::string *why)
{
    // A trigger is either an absolute time or a duration relative to the start, and both end up as
    // seconds from the start. unit_hint tells map which unit the file used, or -1 if there was no
    // single one.
    icaltriggertype t = icalproperty_get_trigger(trig);
    icalparameter *rel = icalproperty_get_first_parameter(trig, ICAL_RELATED_PARAMETER);
    if (rel && icalparameter_get_related(rel) == ICAL_RELATED_END) {
        *why = "TRIGGER;RELATED=END: the handheld's alarm goes off before the start";
        return false;
    }
    *unit_hint = -1;
    if (!icaltime_is_null_time(t.time)) {
        ics_time at, st;
        bool z;
        // Both times are brought to local time before they are subtracted. An alarm at 23:30 the
        // evening before a 00:15 start gives -86400 + 82800 + 900 = -2700 seconds, 45 minutes
        // before.
        if (!ics_local(d, trig, t.time, &at, &z, why) ||
            !ics_local(d, dtstart, icalproperty_get_dtstart(dtstart), &st, &z, why))
            return false;
        *secs = (ics_days(at.year, at.month, at.day) - ics_days(st.year, st.month, st.day)) * 86400L +
                (at.hour - st.hour) * 3600L + (at.minute - st.minute) * 60L + (at.second - st.second);
        return true;
    }
    icaldurationtype du = t.duration;
    *secs = icaldurationtype_as_int(du);
    // Weeks and days count as one part since both come down to days. PT90M has one part and hints
    // at minutes; PT1H30M has two and gives no hint, although both hold 5400 seconds.
    int parts = (du.weeks || du.days) + (du.hours != 0) + (du.minutes != 0) + (du.seconds != 0);
    if (parts == 1)
        *unit_hint = du.seconds ? -1 : du.minutes ? advMinutes : du.hours ? advHours : advDays;
    return true;
}

// Builds a fresh appointment from the event and packs it into out, which is meant for use only
// when true is returned. base is the record the event came from, or null for a new one; it
// supplies values the event leaves out or that can be written in more than one way.
bool map(const view_parsed &p, const view_entry &e, const hh_db_entry *base, view_ctx &ctx,
         hh_db_entry *out)
{
    const ics_data &d = ics_of(p);
    std::lock_guard<std::recursive_mutex> lock(ics_lock());
    // A group holds indexes that are valid both in d.comps, libical's components, and in
    // d.cal.children, the plain parse that knows line numbers. The first member is the event
    // itself.
    const std::vector<size_t> &group = d.groups[e.index];
    icalcomponent *ev = d.comps[group[0]];
    const view_component &sc = d.cal.children[group[0]];
    checker c{ctx, e.key};
    if (sc.name != "VEVENT") {
        c.fail(sc.line, "a " + sc.name + (sc.name == "VTODO" ? ": to-do items go into todo.ics"
                                                             : ": the handheld's datebook has no form for it"));
        return false;
    }
    if (group.size() > 1 || icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
        const view_component &o = d.cal.children[group.size() > 1 ? group[1] : group[0]];
        c.fail(ics_line(o, "RECURRENCE-ID"),
               "a changed occurrence (RECURRENCE-ID) of a repeating event: the handheld has no form "
               "for it");
        return false;
    }

    appointment base_ap;
    Appointment &b = base_ap.a;
    int base_used = base ? unpack_Appointment(&b, base->data.data(), base->data.size(), 0) : -1;
    bool have_base = base_used >= 0;
    // With no base, or one that does not unpack, the struct is emptied and zeroed, so that later
    // tests and the destructor see no leftovers of a partial unpack.
    if (!have_base) {
        free_Appointment(&b);
        b = Appointment{};
    }

    /* Properties the handheld has no place for. */
    std::map<std::string, int> count;
    icalproperty *dtstart = nullptr, *dtend = nullptr, *duration = nullptr, *rrule = nullptr;
    for (icalproperty *pr = icalcomponent_get_first_property(ev, ICAL_ANY_PROPERTY); pr;
         pr = icalcomponent_get_next_property(ev, ICAL_ANY_PROPERTY)) {
        const char *n = icalproperty_get_property_name(pr);
        std::string name = n ? n : "";
        // Counts earlier properties of the same name, starting at 0, so that ics_line can point at
        // the right one when a name occurs more than once.
        int nth = count[name]++;
        int line = ics_line(sc, name, nth);
        // The first cases are accepted here because they are read later or have no bearing on the
        // record. STATUS, PRIORITY and LOCATION are refused only for values that would be lost, so
        // PRIORITY:0 passes. The default refuses the rest, so that a property is not dropped
        // without a report.
        switch (icalproperty_isa(pr)) {
        case ICAL_UID_PROPERTY:
        case ICAL_DTSTAMP_PROPERTY:
        case ICAL_CREATED_PROPERTY:
        case ICAL_LASTMODIFIED_PROPERTY:
        case ICAL_SEQUENCE_PROPERTY:
        case ICAL_TRANSP_PROPERTY:
        case ICAL_X_PROPERTY:
        case ICAL_SUMMARY_PROPERTY:
        case ICAL_DESCRIPTION_PROPERTY:
        case ICAL_CATEGORIES_PROPERTY:
        case ICAL_CLASS_PROPERTY:
        case ICAL_EXDATE_PROPERTY:
            break;
        case ICAL_DTSTART_PROPERTY:
            if (dtstart) c.fail(line, "a second DTSTART");
            dtstart = pr;
            break;
        case ICAL_DTEND_PROPERTY:
            if (dtend) c.fail(line, "a second DTEND");
            dtend = pr;
            break;
        case ICAL_DURATION_PROPERTY:
            duration = pr;
            break;
        case ICAL_RRULE_PROPERTY:
            if (rrule) c.fail(line, "a second RRULE: the handheld repeats an event by one rule");
            rrule = pr;
            break;
        case ICAL_STATUS_PROPERTY:
            if (icalproperty_get_status(pr) == ICAL_STATUS_CANCELLED)
                c.fail(line, "STATUS:CANCELLED: the handheld has no cancelled events");
            break;
        case ICAL_PRIORITY_PROPERTY:
            if (icalproperty_get_priority(pr) != 0)
                c.fail(line, "PRIORITY: the handheld's datebook has no priorities");
            break;
        case ICAL_LOCATION_PROPERTY: {
            const char *v = icalproperty_get_location(pr);
            if (v && *v) c.fail(line, "LOCATION: the handheld's datebook has no place for a location");
            break;
        }
        case ICAL_XLICERROR_PROPERTY: {
            if (ics_empty_text_error(pr)) break;
            const char *v = icalproperty_get_xlicerror(pr);
            c.fail(sc.line, std::string("libical cannot read a property: ") + (v ? v : ""));
            break;
        }
        case ICAL_RDATE_PROPERTY:
            c.fail(line, "RDATE: the handheld's repeats have no extra dates");
            break;
        default:
            c.fail(line, name + ": the handheld's datebook has no place for it");
        }
    }
    if (dtend && duration) c.fail(ics_line(sc, "DURATION"), "both DTEND and DURATION");
    // Without a start there is nothing to measure the end, repeat or alarm against, so checking
    // ends here.
    if (!dtstart) {
        c.fail(sc.line, "no DTSTART");
        return false;
    }

    // This is the plain struct and not the owning wrapper: its pointers will refer to local
    // strings and a vector, which free_Appointment must not release.
    Appointment v{};
    ics_time st;
    bool zoned = false;
    std::string why;
    icaltimetype start_value = icalproperty_get_dtstart(dtstart);
    if (!ics_local(d, dtstart, start_value, &st, &zoned, &why)) {
        c.fail(ics_line(sc, "DTSTART"), "DTSTART: " + why);
        return false;
    }
    // Suppose the file says 23:00 UTC on the 3rd and the desktop is two hours ahead: the local
    // start is 01:00 on the 4th and shift below is 1. Rules in the file count in its own days, so
    // the repeat code needs this difference.
    long sday = ics_days(st.year, st.month, st.day);
    /* The day the time zone moved the start to, against the file's own. */
    long shift = sday - ics_days(start_value.year, start_value.month, start_value.day);
    v.event = st.date_only;
    v.begin = ics_tm(sday);
    // The end begins as a copy of the start, so an event with neither DTEND nor DURATION gets an
    // end equal to its start.
    v.end = v.begin;
    if (!st.date_only) {
        if (st.second) c.fail(ics_line(sc, "DTSTART"), "DTSTART has seconds; the handheld's times have minutes");
        v.begin.tm_hour = v.end.tm_hour = st.hour;
        v.begin.tm_min = v.end.tm_min = st.minute;
    }
    if (hh_pack_date(&v.begin) == 0xFFFF) {
        c.fail(ics_line(sc, "DTSTART"), "DTSTART is outside the years 1904-2031 the handheld holds");
        return false;
    }
    /* The end. */
    long eday = sday;
    ics_time en = st;
    bool have_end = false;
    if (dtend) {
        if (!ics_local(d, dtend, icalproperty_get_dtend(dtend), &en, &zoned, &why)) {
            c.fail(ics_line(sc, "DTEND"), "DTEND: " + why);
        } else {
            have_end = true;
            eday = ics_days(en.year, en.month, en.day);
        }
    } else if (duration) {
        icaldurationtype du = icalproperty_get_duration(duration);
        long secs = icaldurationtype_as_int(du);
        if (st.date_only) {
            eday = sday + secs / 86400;
            if (secs % 86400) c.fail(ics_line(sc, "DURATION"), "an all-day event's DURATION is not whole days");
        } else {
            // Adds the duration to the start's seconds since midnight and splits the sum into days
            // and a time. 23:00 plus two hours is 90000, giving one day and 3600, or 01:00. The
            // negative branch rounds down, so -1 becomes day -1 at 23:59:59 and the remaining time
            // is never negative.
            long t = st.hour * 3600L + st.minute * 60L + secs;
            eday = sday + (t >= 0 ? t / 86400 : -((-t + 86399) / 86400));
            t -= (eday - sday) * 86400L;
            en.hour = (int)(t / 3600);
            en.minute = (int)(t % 3600 / 60);
            en.second = (int)(t % 60);
        }
        en.date_only = st.date_only;
        have_end = true;
    }
    // An all-day event passes with its end on the next day, the usual exclusive form, or on the
    // start day itself.
    if (st.date_only) {
        if (have_end && !en.date_only)
            c.fail(ics_line(sc, "DTEND"), "an all-day DTSTART with a DTEND that has a time");
        else if (have_end && eday > sday + 1)
            c.fail(ics_line(sc, dtend ? "DTEND" : "DURATION"),
                   "the event lasts " + std::to_string(eday - sday) +
                       " days, and the handheld's events last one day");
        else if (have_end && eday < sday)
            c.fail(ics_line(sc, "DTEND"), "the event ends before it starts");
    } else if (have_end) {
        // A timed event has to end on its start day, with one exception: exactly midnight of the
        // next day, which is stored as 0:00. From 22:00 to midnight passes with eday = sday + 1
        // and to = 0, while an end at 00:30 is refused.
        int from = st.hour * 60 + st.minute, to = en.hour * 60 + en.minute;
        if (en.date_only)
            c.fail(ics_line(sc, "DTEND"), "a DTSTART with a time and a DTEND without one");
        else if (en.second)
            c.fail(ics_line(sc, dtend ? "DTEND" : "DURATION"), "the end has seconds; the handheld's times have minutes");
        else if (eday == sday && to < from)
            c.fail(ics_line(sc, dtend ? "DTEND" : "DURATION"), "the event ends before it starts");
        else if (eday < sday)
            c.fail(ics_line(sc, dtend ? "DTEND" : "DURATION"), "the event ends before it starts");
        else if (eday > sday + 1 || (eday == sday + 1 && to != 0))
            c.fail(ics_line(sc, dtend ? "DTEND" : "DURATION"),
                   "the event spans several days with times, and the handheld's events with "
                   "times end on the day they start");
        else {
            v.end.tm_hour = en.hour;
            v.end.tm_min = en.minute;
        }
    }

    /* Texts. */
    std::string summary, note;
    bool has_summary, has_note;
    if (!ics_text(d, ev, sc, ICAL_SUMMARY_PROPERTY, "SUMMARY", ctx, e.key, &summary, &has_summary)) c.ok = false;
    if (!ics_text(d, ev, sc, ICAL_DESCRIPTION_PROPERTY, "DESCRIPTION", ctx, e.key, &note, &has_note)) c.ok = false;
    /* An empty text the handheld keeps as present stays so when a program
     * leaves the empty property out. */
    if (!has_summary && have_base && b.description && !*b.description) has_summary = true;
    // Presence is restored for the note as for the description, so the comparison with the old
    // record's packing does not differ over a missing empty property.
    if (!has_note && have_base && b.note && !*b.note) has_note = true;

    /* The repeat. */
    repeat_rule rr;
    std::vector<long> exdays;
    if (rrule) {
        icalrecurrencetype r = icalproperty_get_rrule(rrule);
        int line = ics_line(sc, "RRULE");
        // libical ends each BY list with ICAL_RECURRENCE_ARRAY_MAX, so a list that starts with it
        // is empty.
        auto set = [](const short *a) { return a[0] != ICAL_RECURRENCE_ARRAY_MAX; };
        auto count_of = [](const short *a, int max) {
            int n = 0;
            while (n < max && a[n] != ICAL_RECURRENCE_ARRAY_MAX) n++;
            return n;
        };
        bool can = true;
        // Reports the problem and clears can, which holds back the later steps that need a usable
        // rule, while the independent checks after it still run and report.
        auto cannot = [&](const std::string &what) {
            c.fail(line, "RRULE " + what + ": the handheld has no form for this repeat");
            can = false;
        };
        if (set(r.by_second) || set(r.by_minute) || set(r.by_hour)) cannot("with BYHOUR, BYMINUTE or BYSECOND");
        if (set(r.by_year_day) || set(r.by_week_no) || set(r.by_set_pos)) cannot("with BYYEARDAY, BYWEEKNO or BYSETPOS");
        if (r.rscale && *r.rscale) cannot("with RSCALE");
        if (r.interval < 1 || r.interval > 99) cannot("INTERVAL=" + std::to_string(r.interval) + " (the handheld repeats every 1 to 99)");
        int nday = count_of(r.by_day, ICAL_BY_DAY_SIZE), nmday = count_of(r.by_month_day, ICAL_BY_MONTHDAY_SIZE),
            nmonth = count_of(r.by_month, ICAL_BY_MONTH_SIZE);
        rr.every = r.interval;
        switch (r.freq) {
        case ICAL_DAILY_RECURRENCE:
            rr.type = repeatDaily;
            if (nday || nmday || nmonth) cannot("FREQ=DAILY with BYDAY, BYMONTHDAY or BYMONTH");
            break;
        case ICAL_WEEKLY_RECURRENCE:
            rr.type = repeatWeekly;
            if (nmday || nmonth) cannot("FREQ=WEEKLY with BYMONTHDAY or BYMONTH");
            for (int i = 0; i < nday; i++) {
                if (icalrecurrencetype_day_position(r.by_day[i]) != 0) cannot("FREQ=WEEKLY with a numbered BYDAY");
                // libical numbers weekdays from 1 for Sunday, so subtracting 1 fits the bit set:
                // MO is 2 there and sets bit 1.
                rr.days |= 1 << ((int)icalrecurrencetype_day_day_of_week(r.by_day[i]) - 1);
            }
            // A weekly rule without BYDAY repeats on the start's weekday. It is taken in the
            // file's own days, because the bits are moved by shift further down.
            if (!nday) rr.days = 1 << ics_weekday(sday - shift);
            break;
        case ICAL_MONTHLY_RECURRENCE:
            if (nmonth) cannot("FREQ=MONTHLY with BYMONTH");
            // BYDAY=3FR gives position 3, so week 2 and weekday 5. A fifth weekday, or one without
            // a number, is refused because the handheld holds only the 1st to 4th and the last.
            if (nday == 1 && nmday == 0) {
                int pos = icalrecurrencetype_day_position(r.by_day[0]);
                rr.type = repeatMonthlyByDay;
                rr.weekday = (int)icalrecurrencetype_day_day_of_week(r.by_day[0]) - 1;
                if (pos >= 1 && pos <= 4) rr.week = pos - 1;
                else if (pos == -1) rr.week = 4;
                else cannot("BYDAY=" + std::to_string(pos) + "...: the handheld repeats on the 1st to 4th or the last weekday of a month");
            } else if (nday == 0 && (nmday == 0 || (nmday == 1 && r.by_month_day[0] == start_value.day))) {
                rr.type = repeatMonthlyByDate;
            } else {
                cannot("FREQ=MONTHLY on other days than the start's");
            }
            break;
        case ICAL_YEARLY_RECURRENCE:
            rr.type = repeatYearly;
            // BYMONTH and BYMONTHDAY are accepted when they merely repeat the start's own month
            // and day, which leaves the rule unchanged.
            if (nday || nmday > 1 || nmonth > 1 || (nmday == 1 && r.by_month_day[0] != start_value.day) ||
                (nmonth == 1 && r.by_month[0] != start_value.month))
                cannot("FREQ=YEARLY on other days than the start's");
            break;
        default:
            cannot("with this FREQ");
        }
        // Moving a monthly or yearly rule by a day has no fixed equivalent: the day before the 1st
        // is the 28th, 29th, 30th or 31st, depending on the month. Daily rules need no change and
        // weekly ones only have their weekdays moved.
        if (can && shift != 0 && rr.type != repeatDaily && rr.type != repeatWeekly)
            cannot("in a time zone that moves it to another day");
        repeat_rule original = rr; /* in the file's own days */
        if (can && shift != 0 && rr.type == repeatWeekly) {
            // Rotates the weekday bits by shift, wrapping round the week in both directions. With
            // shift 1 a Saturday (bit 6) becomes Sunday (bit 0); with shift -1 a Sunday becomes
            // Saturday.
            int moved = 0;
            for (int i = 0; i < 7; i++)
                if (rr.days & (1 << i)) moved |= 1 << (((i + shift) % 7 + 7) % 7);
            rr.days = moved;
        }
        if (can) {
            /* The week start: WKST, else iCalendar's Monday where it matters
             * (every 2 weeks or more) and the record's or the database's
             * where it does not. */
            int ws = -1;
            if (r.week_start == ICAL_SUNDAY_WEEKDAY) ws = 0;
            if (r.week_start == ICAL_MONDAY_WEEKDAY) ws = 1;
            bool wkst_given = false;
            // The raw text has to be searched, because libical fills in Monday when WKST is
            // missing and the parsed value cannot show whether the file gave one.
            for (const auto &[raw, l] : ics_raw_values(d, sc, "RRULE"))
                wkst_given |= raw.find("WKST=") != std::string::npos;
            if (rr.type == repeatWeekly) {
                if (wkst_given && ws < 0 && rr.every > 1) cannot("WKST other than SU or MO");
                if (!wkst_given || ws < 0) {
                    if (rr.every > 1) ws = 1;
                    else if (have_base && b.repeatType == repeatWeekly) ws = b.repeatWeekstart;
                    else {
                        AppointmentAppInfo ai;
                        // Where app info cannot be unpacked either, the week starts on Sunday.
                        ws = unpack_AppointmentAppInfo(&ai, ctx.app.data(), ctx.app.size()) >= 0 ? ai.startOfWeek != 0 : 0;
                    }
                }
                rr.week_start = ws;
            }
        }
        if (can) {
            if (r.count > 0) {
                if (r.count > 100000) {
                    cannot("COUNT=" + std::to_string(r.count));
                } else {
                    // The handheld has no count, so the date of the last counted occurrence
                    // becomes the end. Every 2 days with COUNT=3 from day S gives S, S+2, S+4, and
                    // the repeat ends on S+4.
                    std::vector<long> occ = occurrences(rr, sday, (size_t)r.count);
                    rr.until = occ.back();
                }
            } else if (!icaltime_is_null_time(r.until)) {
                ics_time u;
                icaltimetype ut = r.until;
                bool ok;
                if (ut.is_date)
                    ok = (u.year = ut.year, u.month = ut.month, u.day = ut.day, u.date_only = true, true);
                else
                    ok = ics_local_like(d, dtstart, ut, &u, &why);
                if (!ok) {
                    cannot("UNTIL: " + why);
                } else {
                    // The handheld's end is a whole day. If UNTIL falls earlier in the day than
                    // the start time, that day's occurrence is already outside: a 14:00 event with
                    // UNTIL at 12:00 on the 10th ends on the 9th. The end is never put before the
                    // start day, which itself always counts.
                    long ud = ics_days(u.year, u.month, u.day);
                    if (!u.date_only && !st.date_only && u.hour * 3600 + u.minute * 60 + u.second <
                                                              st.hour * 3600 + st.minute * 60)
                        ud--;
                    rr.until = std::max(ud, sday);
                }
            }
        }
        if (can && zoned && !st.date_only) {
            /* Each occurrence's local time: one that moves with daylight
             * saving time (a zone other than the desktop's) cannot be a
             * repeat with one time. */
            original.until = rr.until < 0 ? -1 : rr.until - shift;
            original.week_start = rr.week_start;
            std::vector<long> occ = occurrences(original, sday - shift, 800);
            for (long od : occ) {
                // Two years take in the yearly clock changes, and 800 dates are enough for a daily
                // rule over that span, about 733 dates.
                if (od - (sday - shift) > 2 * 366) break;
                icaltimetype t = start_value;
                ics_civil(od, &t.year, &t.month, &t.day);
                ics_time lt;
                if (!ics_local_like(d, dtstart, t, &lt, &why)) break;
                if (lt.hour != st.hour || lt.minute != st.minute ||
                    ics_days(lt.year, lt.month, lt.day) - od != shift) {
                    char b2[160];
                    std::snprintf(b2, sizeof b2, "its time moves to %02d:%02d on %04d-%02d-%02d with daylight "
                                  "saving time; the handheld repeats an event at one time",
                                  lt.hour, lt.minute, lt.year, lt.month, lt.day);
                    cannot("in a time zone other than the desktop's: " + std::string(b2));
                    break;
                }
            }
        }
        if (can) {
            v.repeatType = rr.type;
            v.repeatFrequency = rr.every;
            // An until of -1 means the rule had neither COUNT nor UNTIL; an actual end is a day
            // number from ics_days.
            v.repeatForever = rr.until < 0;
            if (!v.repeatForever) {
                v.repeatEnd = ics_tm(rr.until);
                if (hh_pack_date(&v.repeatEnd) == 0xFFFF) {
                    /* Beyond 2031: as good as forever on the handheld, but
                     * it is not the same rule. */
                    c.fail(line, "the repeat ends after 2031, the last year the handheld holds");
                }
            }
            // Fields that the chosen kind of repeat does not use are set to zero. For 3FR,
            // repeatDay becomes 2 * 7 + 5 = 19, the value render splits again.
            for (int i = 0; i < 7; i++)
                v.repeatDays[i] = rr.type == repeatWeekly && (rr.days >> i & 1);
            v.repeatWeekstart = rr.type == repeatWeekly ? rr.week_start : 0;
            v.repeatDay = rr.type == repeatMonthlyByDay ? rr.week * 7 + rr.weekday : 0;
        }
    }
    int nth = 0;
    for (icalproperty *x = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY); x;
         x = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY), nth++) {
        ics_time t;
        bool z;
        if (!ics_local(d, x, icalproperty_get_exdate(x), &t, &z, &why)) {
            c.fail(ics_line(sc, "EXDATE"), "EXDATE: " + why);
            continue;
        }
        // Only the day of an EXDATE is kept, after conversion to local time; its clock time is not
        // compared with the start.
        struct tm tt = ics_tm(ics_days(t.year, t.month, t.day));
        if (hh_pack_date(&tt) == 0xFFFF)
            c.fail(ics_line(sc, "EXDATE"), "an EXDATE outside the years 1904-2031");
        else
            exdays.push_back(ics_days(t.year, t.month, t.day));
    }
    // Sorting by day keeps the order of the EXDATE lines from affecting the packed record.
    // Repeated days are kept.
    std::stable_sort(exdays.begin(), exdays.end());
    std::vector<struct tm> exceptions;
    for (long x : exdays)
        exceptions.push_back(ics_tm(x));

    /* The alarm. */
    std::vector<std::pair<long, int>> alarms;
    // libical is asked below for VALARMs only, so any other nested component has to be caught
    // here.
    for (size_t k = 0; k < sc.children.size(); k++) {
        const view_component &sa = sc.children[k];
        if (sa.name != "VALARM") {
            c.fail(sa.line, "a " + sa.name + " in an event: the handheld has no form for it");
            continue;
        }
    }
    int ai = 0;
    for (icalcomponent *al = icalcomponent_get_first_component(ev, ICAL_VALARM_COMPONENT); al;
         al = icalcomponent_get_next_component(ev, ICAL_VALARM_COMPONENT), ai++) {
        // Pairs libical's alarm number ai with the VALARM of the same number in the plain parse,
        // purely to get line numbers for reports. If none matches, the event's own line is used.
        const view_component *sa = nullptr;
        int seen = 0;
        for (const view_component &k : sc.children)
            if (k.name == "VALARM" && seen++ == ai) sa = &k;
        int line = sa ? sa->line : sc.line;
        icalproperty *trig = icalcomponent_get_first_property(al, ICAL_TRIGGER_PROPERTY);
        for (icalproperty *pr = icalcomponent_get_first_property(al, ICAL_ANY_PROPERTY); pr;
             pr = icalcomponent_get_next_property(al, ICAL_ANY_PROPERTY)) {
            switch (icalproperty_isa(pr)) {
            case ICAL_ACTION_PROPERTY: {
                icalproperty_action act = icalproperty_get_action(pr);
                if (act != ICAL_ACTION_DISPLAY && act != ICAL_ACTION_AUDIO)
                    c.fail(sa ? ics_line(*sa, "ACTION") : line, "an alarm that does not show or sound: the handheld's alarms do");
                break;
            }
            case ICAL_REPEAT_PROPERTY:
                if (icalproperty_get_repeat(pr) != 0)
                    c.fail(sa ? ics_line(*sa, "REPEAT") : line, "an alarm that repeats: the handheld's alarm goes off once");
                break;
            case ICAL_TRIGGER_PROPERTY:
            case ICAL_DESCRIPTION_PROPERTY:
            case ICAL_SUMMARY_PROPERTY:
            case ICAL_DURATION_PROPERTY:
            case ICAL_ATTACH_PROPERTY:
            case ICAL_UID_PROPERTY:
            case ICAL_X_PROPERTY:
            case ICAL_ACKNOWLEDGED_PROPERTY:
                break;
            default: {
                const char *n = icalproperty_get_property_name(pr);
                c.fail(line, std::string(n ? n : "?") + " in an alarm: the handheld has no place for it");
            }
            }
        }
        if (!trig) {
            c.fail(line, "an alarm without TRIGGER");
            continue;
        }
        long secs;
        int hint;
        if (!trigger_seconds(d, trig, dtstart, &secs, &hint, &why)) {
            c.fail(sa ? ics_line(*sa, "TRIGGER") : line, why);
            continue;
        }
        // Alarms at the same moment count as one, so a DISPLAY and an AUDIO alarm both ten minutes
        // ahead are accepted. The first one's unit hint is kept.
        if (std::none_of(alarms.begin(), alarms.end(), [&](const auto &a) { return a.first == secs; }))
            alarms.push_back({secs, hint});
    }
    if (alarms.size() > 1) {
        c.fail(ics_line(sc.children.empty() ? sc : sc.children.back(), "TRIGGER"),
               std::to_string(alarms.size()) + " alarms at different times: the handheld's event has one");
    } else if (alarms.size() == 1) {
        long before = -alarms[0].first; /* seconds before the start */
        int hint = alarms[0].second;
        v.alarm = 1;
        // The same moment can be written in several units. If the old record's alarm already falls
        // on it, its number and unit stay, so 60 minutes is not turned into 1 hour and the record
        // does not look edited.
        if (have_base && b.alarm && (long)b.advance * unit_seconds[b.advanceUnits] == before) {
            v.advance = b.advance;
            v.advanceUnits = b.advanceUnits;
        } else {
            long mag = before < 0 ? -before : before;
            int unit = mag == 0 ? advMinutes : -1;
            // The file's own unit is tried first, then days, hours and minutes, with at most 99 of
            // any. -PT90M stays 90 minutes; -PT120M is over 99 minutes and becomes 2 hours; 100
            // minutes fits no unit and is refused. An alarm at the start itself becomes 0 minutes.
            if (unit < 0 && hint >= 0 && mag % unit_seconds[hint] == 0 && mag / unit_seconds[hint] <= 99) unit = hint;
            for (int u = advDays; unit < 0 && u >= advMinutes; u--)
                if (mag % unit_seconds[u] == 0 && mag / unit_seconds[u] <= 99) unit = u;
            if (unit < 0) {
                c.fail(sc.children.empty() ? sc.line : sc.children[0].line,
                       "an alarm " + std::to_string(mag / 60) + " minutes " + (before >= 0 ? "before" : "after") +
                           " the start: the handheld holds 0 to 99 minutes, hours or days");
            } else {
                v.advance = (int)(before / unit_seconds[unit]);
                v.advanceUnits = unit;
                if (before < 0 && v.advance < -128) c.fail(sc.line, "an alarm too long after the start");
            }
        }
    }

    bool secret = ics_private(ev);
    // An event refused above stops here, before the category is looked up and the record built.
    if (!c.ok) return false;
    int category = ics_category(d, sc, base, ctx, e.key);
    if (category < 0) return false;

    // These pointers borrow from summary, note and exceptions, which must stay alive and unchanged
    // until packing is done. An absent text is null rather than empty.
    v.description = has_summary ? summary.data() : nullptr;
    v.note = has_note ? note.data() : nullptr;
    v.exceptions = (int)exceptions.size();
    v.exception = exceptions.empty() ? nullptr : exceptions.data();

    hh_buffer *buf = hh_buffer_new(256);
    if (!buf) return false;
    bool packed = pack_Appointment(&v, buf, 0) >= 0;
    // Copied out at once, because the same buffer is used next to pack the old record.
    out->data.assign(buf->data, buf->data + buf->used);
    bool same = false;
    size_t used = 0;
    // The old appointment is packed anew and compared with the new packing, not with its raw
    // bytes, so that differences in how the handheld laid out the record do not count as edits.
    if (packed && have_base && pack_Appointment(&b, buf, 0) >= 0) {
        used = (size_t)base_used;
        same = out->data == std::vector<unsigned char>(buf->data, buf->data + buf->used);
    }
    hh_buffer_free(buf);
    if (!packed) {
        c.fail(sc.line, "the appointment cannot be packed for the handheld");
        return false;
    }
    // Equal packings mean that nothing changed, and the original bytes are kept exactly. Otherwise
    // bytes of the old record beyond what unpacking consumed are carried over behind the new ones.
    if (same)
        out->data = base->data;
    else if (have_base && used < base->data.size())
        out->data.insert(out->data.end(), base->data.begin() + (long)used, base->data.end());
    out->category = category;
    // The private flag is the only attribute set here; the old record's other bits are not copied.
    out->attr = secret ? DLP_ATTR_SECRET : 0;
    return true;
}

// Naming VEVENT tells the shared parser which component this kind reads; map still checks the name
// of each entry it is given.
int parse(const std::string &text, view_ctx &ctx, view_parsed *out, int *line, std::string *why)
{
    return ics_parse(text, "VEVENT", ctx, out, line, why);
}

} // namespace

// The only name this code exposes outside the anonymous namespace: callers reach parse, map and
// render through the table. The initializer is positional, so its order must follow the fields of
// view_kind.
const view_kind view_datebook_kind = {"DatebookDB", "calendar.ics", "event", parse, map,
                                      render,       ics_header,     ics_footer};
