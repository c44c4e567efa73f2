/*
 * What the two iCalendar views (calendar.ics, todo.ics) share: reading the
 * file (its structure checked line by line, then parsed by libical), the
 * entries (the components of the file's kind grouped by UID, a changed
 * occurrence with its series), times as the desktop's local wall time,
 * the categories and text properties, and the calendar's dates.
 */
#ifndef VIEW_ICAL_H
#define VIEW_ICAL_H

#include <libical/ical.h>

#include <mutex>
#include <string>
#include <vector>

#include "view/internal.h"

/* libical's time zone tables are not safe to use from two threads. */
std::recursive_mutex &ics_lock();

struct ics_data {
    std::vector<view_line> lines;
    std::vector<std::string> physical;
    view_component cal;                 /* the VCALENDAR as scanned */
    icalcomponent *ical = nullptr;      /* the VCALENDAR as libical reads it */
    std::vector<icalcomponent *> comps; /* its components, as cal.children */
    std::vector<std::vector<size_t>> groups; /* each entry's components */
    ~ics_data();
};

/* Reads an iCalendar file whose entries are components named `kind`
 * ("VEVENT", "VTODO"); every other component but VTIMEZONE (and X-
 * components) is an entry too, which the kind refuses. */
int ics_parse(const std::string &text, const char *kind, view_ctx &ctx, view_parsed *out,
              int *line, std::string *why);
const ics_data &ics_of(const view_parsed &p);

/* A wall time: date, and time of day unless `date_only`. */
struct ics_time {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool date_only = false;
};
/* A DATE or DATE-TIME value of property `p` of entry component `c` as the
 * desktop's local wall time: floating as it is, UTC and TZID converted
 * (time zones from the file's VTIMEZONEs, else libical's built-in ones).
 * `*zoned` says whether it was converted. False with `*why`. */
bool ics_local(const ics_data &d, icalproperty *p, icaltimetype t, ics_time *out, bool *zoned,
               std::string *why);
/* The same for a time in the zone of `like` (a property with a TZID, UTC
 * or floating). */
bool ics_local_like(const ics_data &d, icalproperty *like, icaltimetype t, ics_time *out,
                    std::string *why);

/* Days since 1970-01-01 and back; 0 = Sunday for the weekday. */
long ics_days(int year, int month, int day);
void ics_civil(long days, int *year, int *month, int *day);
int ics_weekday(long days);
bool ics_valid_date(int year, int month, int day);
struct tm ics_tm(long days);
long ics_tm_days(const struct tm &t);

/* The scan of component `i` of the file, and the line of the n-th property
 * of a name in it (its own line when there is none). */
int ics_line(const view_component &c, const std::string &name, int nth = 0);
/* The raw values of every property of a name in a scanned component (as
 * the file holds them, escapes and all). */
std::vector<std::pair<std::string, int>> ics_raw_values(const ics_data &d, const view_component &c,
                                                        const std::string &name);

/* A TEXT value escaped for a content line (\\, \;, \, and \n). */
std::string ics_escape(const std::string &text);
/* The list a CATEGORIES value holds, unescaped. */
std::vector<std::string> ics_split_list(const std::string &raw);

/* The category slot for an entry's CATEGORIES (none: Unfiled); -1 when
 * it cannot be held (reported). `base` keeps its slot when the names
 * shown for it are the same. */
int ics_category(const ics_data &d, const view_component &c, const hh_db_entry *base,
                 view_ctx &ctx, const std::string &uid);
/* The CATEGORIES line for a record ("" for Unfiled). */
std::string ics_categories_line(view_ctx &ctx, int category);

/* The private bit from CLASS (PRIVATE or CONFIDENTIAL: private). */
bool ics_private(icalcomponent *c);

/* A text property's value for the handheld; `present` when the property
 * is there. False when its text cannot be held (reported). */
bool ics_text(const ics_data &d, icalcomponent *c, const view_component &sc, icalproperty_kind kind,
              const char *name, view_ctx &ctx, const std::string &uid, std::string *out,
              bool *present);

/* Whether an X-LIC-ERROR is libical refusing an empty TEXT value (it
 * writes "SUMMARY:" but will not read it back): such a property is there,
 * empty. */
bool ics_empty_text_error(icalproperty *error);

/* The entry's file header and footer. */
std::string ics_header(view_ctx &ctx, const std::vector<view_kept> &kept);
std::string ics_footer(view_ctx &ctx);

/* A component as text, with the CATEGORIES line (when not empty) inserted
 * before its first subcomponent or its END. */
std::string ics_text_of(icalcomponent *c, const std::string &categories_line);

/* DTSTAMP for an entry. */
icalproperty *ics_stamp(view_ctx &ctx);

#endif
