/*
 * costpush: adds one entry to the handheld's expense database "ExpenseDB".
 * Expense and payment types are chosen by name from the link library's
 * tables; amount, vendor, city, guests and note are texts. The entry may go
 * into a category, which may first be emptied. Nothing is printed on
 * success; warnings and errors go to standard error.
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

/* Every entry is dated 5 October 2001 in the handheld's packed date form
 * (bits 15-9 year - 1904, 8-5 month, 4-0 day). */
constexpr unsigned char entry_date[2] = {0xC3, 0x45};
/* The record is built in a buffer of this size: date, four code bytes and
 * the five texts with their NULs must fit. */
constexpr size_t record_room = 65536;

int code_for_name(const char *const *names, const char *name);
std::vector<unsigned char> build_expense_record(int type, int payment);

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
    std::vector<unsigned char> record = build_expense_record(type, payment);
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
    if (sd < 0) return -1;

    int db;
    if (dlp_OpenDB(sd, 0, 0xC0, "ExpenseDB", &db) < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open ExpenseDB on Palm.");
        dlp_AddSyncLogEntry(sd, "Unable to open ExpenseDB.\n");
        hh_close(sd);
        return -1;
    }

    /* An application block that cannot be read or unpacked leaves no names
     * to match, so any category name is unknown. */
    ExpenseAppInfo info;
    read_app_info(sd, db, &info, unpack_ExpenseAppInfo);

    int category = 0;
    if (category_name) {
        category = find_category(&info.category, category_name, 9);
        if (category < 0) {
            hh_close(sd);
            return -1;
        }
        if (replace_category) dlp_DeleteCategory(sd, db, category);
    }

    dlp_WriteRecord(sd, db, 0, 0, category, record.data(), (long)record.size(), nullptr);

    dlp_CloseDB(sd, db);
    write_back_user_info(sd, &user, have_user);

    dlp_AddSyncLogEntry(sd, "Wrote expense entry to Palm.\n");
    dlp_EndOfSync(sd, 0);
    hh_close(sd);
    return 0;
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
std::vector<unsigned char> build_expense_record(int type, int payment)
{
    std::vector<unsigned char> record{
        entry_date[0], entry_date[1], (unsigned char)type, (unsigned char)payment, 0, 0};
    for (const char *text : {amount, vendor, city, guests, note}) {
        if (text) record.insert(record.end(), text, text + std::strlen(text));
        record.push_back(0);
    }
    return record;
}

} // namespace
