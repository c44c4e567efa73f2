/*
 * costpush: adds one entry to the handheld's expense database "ExpenseDB".
 * Expense and payment types are chosen by name from the link library's
 * tables; amount, vendor, city, guests and note are texts. The entry may go
 * into a category, which may first be emptied. The entry is dated the day
 * of the run (local time); its currency code is 0, which the handheld's
 * Expense application shows as AU$. Nothing is printed on success;
 * warnings and errors go to standard error.
 *
 *   costpush -p PORT [-c CATEGORY [--replace]] [-e TYPE] [-t PAYMENT]
 *            [-a AMOUNT] [-V VENDOR] [-i CITY] [-g GUESTS] [-n NOTE]
 */
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>
#include <vector>

#include "support/conduit.h"

namespace
{

char *payment_name = nullptr;
char *type_name = nullptr;
char *amount = nullptr;
char *vendor = nullptr;
char *city = nullptr;
char *guests = nullptr;
char *note = nullptr;
char *category_name = nullptr;
int replace_category = 0;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"ptype", 't', POPT_ARG_STRING, &payment_name, 0, "Payment type (Cash, Check, etc.)", nullptr},
    {"etype", 'e', POPT_ARG_STRING, &type_name, 0, "Expense type (Airfare, Hotel, etc.)", nullptr},
    {"amount", 'a', POPT_ARG_STRING, &amount, 0, "Payment amount", nullptr},
    {"vendor", 'V', POPT_ARG_STRING, &vendor, 0, "Expense vendor name (Joe's Restaurant)", nullptr},
    {"city", 'i', POPT_ARG_STRING, &city, 0, "Location/city for this expense entry", nullptr},
    {"guests", 'g', POPT_ARG_STRING, &guests, 0, "Number of guests for this expense entry",
     "NUMBER"},
    {"note", 'n', POPT_ARG_STRING, &note, 0, "Notes for this expense entry", nullptr},
    {"category", 'c', POPT_ARG_STRING, &category_name, 0, "Install entry into this category",
     "CATEGORY"},
    {"replace", '\0', POPT_ARG_VAL, &replace_category, 1,
     "Replace all entries in category by this one", nullptr},
    POPT_TABLEEND,
};

const char help[] = "\n\n   Install Expense application entries to your Palm device\n\n"
                    "   Example arguments:\n"
                    "     %s -p /dev/quill -c Unfiled -t Cash -e Meals -a 10.00 -V McDonalds \n"
                    "                      -g 21 -l \"San Francisco\" -N \"This is a note\"\n\n";

/* The day of the run in the local time zone, in the handheld's packed date
 * form (bits 15-9 year - 1904, 8-5 month, 4-0 day); false for a day the
 * form cannot hold (before 1904 or after 2031). */
bool entry_date(unsigned char out[2])
{
    std::time_t now = std::time(nullptr);
    struct tm day {
    };
    if (!localtime_r(&now, &day)) return false;
    int year = day.tm_year + 1900;
    if (year < 1904 || year > 2031) return false;
    unsigned packed = (unsigned)(year - 1904) << 9 | (unsigned)(day.tm_mon + 1) << 5 |
                      (unsigned)day.tm_mday;
    out[0] = (unsigned char)(packed >> 8);
    out[1] = (unsigned char)packed;
    return true;
}
/* The record is built in a buffer of this size: date, four code bytes and
 * the five texts with their NULs must fit. */
constexpr size_t record_room = 65536;

int code_for_name(const char *const *names, const char *name);
std::vector<unsigned char> build_expense_record(const unsigned char date[2], int type, int payment);

/* The end of a sync cut short by a lost link. `writing`: the link went
 * during the entry's write, which may still have landed. */
int lost_link(int sd, bool writing = false)
{
    report_lost_link("the expense entry %s installed", writing ? "may not have been" : "was not");
    end_sync(sd, END_SYNC_FAILED);
    return 1;
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("costpush", argc, argv, options, help));
    poptContext con = context.get();
    parse_stored_options(con);

    /* Without a name nothing was asked for, so nothing is announced. */
    int type = 2; /* Bus Fare */
    if (type_name) {
        int code = code_for_name(ExpenseTypeNames, type_name);
        if (code < 0)
            std::fprintf(stderr,
                         "   WARNING: Expense type '%s' not recognized, using 'Bus Fare'.\n",
                         type_name);
        else
            type = code;
    }
    int payment = 1; /* Cash */
    if (payment_name) {
        int code = code_for_name(ExpensePaymentNames, payment_name);
        if (code < 0)
            std::fprintf(stderr, "   WARNING: Payment type '%s' not recognized, using 'Cash'.\n",
                         payment_name);
        else
            payment = code;
    }

    if (replace_category && !category_name) {
        std::fprintf(stderr, "   ERROR: category required when specifying replace\n");
        return 1;
    }
    if (!amount && !vendor && !city && !guests && !note) {
        std::fprintf(stderr, "   ERROR: Must specify at least one of amount, vendor, city, "
                             "attendees or note.\n");
        return 1;
    }
    unsigned char date[2];
    if (!entry_date(date)) {
        std::fprintf(stderr, "   ERROR: Today's date cannot be stored on the handheld.\n");
        return 1;
    }
    std::vector<unsigned char> record = build_expense_record(date, type, payment);
    if (record.size() > record_room) {
        std::fprintf(stderr,
                     "   ERROR: The entry's texts are too long: %zu bytes, but an expense "
                     "record holds at most 65,536.\n",
                     record.size());
        return 1;
    }

    hh_user_info user;
    bool have_user;
    int sd = connect_and_read_user(&user, &have_user);
    if (sd < 0) return conduit_exit(-1);

    /* Checked before anything is deleted: --replace must not empty the
     * category for an entry the handheld would then refuse. */
    if (!record_fits(record.size())) {
        std::fprintf(stderr,
                     "   ERROR: The entry is %zu bytes, larger than the largest record the "
                     "handheld takes (%lu bytes); nothing was changed.\n",
                     record.size(), (unsigned long)handheld_sys_info.max_rec_size);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }

    int db;
    int rc = dlp_OpenDB(sd, 0, 0xC0, "ExpenseDB", &db);
    if (hh_link_failure(rc)) return conduit_exit(lost_link(sd));
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open ExpenseDB on Palm.");
        dlp_AddSyncLogEntry(sd, "Unable to open ExpenseDB.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    /* An application block that cannot be read or unpacked leaves no names
     * to match, so any category name is unknown. */
    ExpenseAppInfo info;
    read_app_info(sd, db, &info, unpack_ExpenseAppInfo);

    int category = 0;
    if (category_name) {
        category = find_category(&info.category, category_name, 9);
        if (category < 0) {
            end_sync(sd, END_SYNC_FAILED);
            return conduit_exit(-1);
        }
        if (replace_category && hh_link_failure(dlp_DeleteCategory(sd, db, category)))
            return conduit_exit(lost_link(sd));
    }

    rc = dlp_WriteRecord(sd, db, 0, 0, category, record.data(), (long)record.size(), nullptr);
    if (hh_link_failure(rc)) return conduit_exit(lost_link(sd, true));
    bool failed = rc < 0;
    if (failed)
        std::fprintf(stderr,
                     "   ERROR: The expense entry was not installed: the handheld refused it "
                     "(%s).\n",
                     hh_strerror(rc));

    return finish_record_install(sd, db, &user, have_user, failed,
                                 "Wrote expense entry to Palm.\n");
}

namespace
{

/* The position of `name` in a null-ended table, compared without regard to
 * case; -1 when no entry equals it. */
int code_for_name(const char *const *names, const char *name)
{
    for (int i = 0; names[i]; i++)
        if (strcasecmp(names[i], name) == 0) return i;
    return -1;
}

/* The record's bytes: date, type, payment, currency 0, a reserved 0, then
 * amount, vendor, city, guests and note, each with its NUL (an absent text
 * is just the NUL). Its length is the texts' lengths plus 11. */
std::vector<unsigned char> build_expense_record(const unsigned char date[2], int type, int payment)
{
    std::vector<unsigned char> record{
        date[0], date[1], (unsigned char)type, (unsigned char)payment, 0, 0};
    for (const char *text : {amount, vendor, city, guests, note}) {
        if (text) record.insert(record.end(), text, text + std::strlen(text));
        record.push_back(0);
    }
    return record;
}

} // namespace
