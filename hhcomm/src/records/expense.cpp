/*
 * Expense ("ExpenseDB"). A record is the date (packed), the expense type
 * code, the payment code, the currency code and a reserved 0 byte, then
 * five NUL-terminated texts: amount, vendor, city, attendees, note. Its
 * length is the texts' lengths plus 11.
 *
 * The information block starts with the category block; after it the
 * Expense application keeps a sort-order byte, a reserved byte and four
 * custom currencies of 28 bytes (name 16, symbol 4, exchange rate as text
 * 8). Only the category block is certain, so everything after it is kept
 * as read and written back unchanged; the decoded fields are a view of it.
 *
 * The name tables give each code its name: a name's position is the code
 * stored in a record.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hhcomm/records.h"
#include "hhcomm/util.h"
#include "record_text.h"

const char *ExpenseTypeNames[] = {
    "Airfare", "Breakfast", "Bus Fare", "Business Meals", "Car Rental", "Dinner",
    "Entertainment", "Fax", "Gas", "Gifts", "Hotel", "Incidentals", "Laundry", "Limo",
    "Lodging", "Lunch", "Mileage", "Other", "Parking", "Postage", "Snack", "Subway",
    "Supplies", "Taxi", "Telephone", "Tips", "Tolls", "Train", nullptr,
};

const char *ExpensePaymentNames[] = {
    "American Express", "Cash", "Check", "Credit Card", "MasterCard", "Prepaid", "VISA",
    "Unfiled", nullptr,
};

namespace {
constexpr size_t currency_size = 28;
/* Sort order, reserved byte, four custom currencies. */
constexpr size_t standard_tail = 2 + 4 * currency_size;
} // namespace

int unpack_ExpenseAppInfo(ExpenseAppInfo *ai, const unsigned char *data, size_t len)
{
    if (!ai)
        return -1;
    memset(ai, 0, sizeof *ai);
    long kept = unpack_category_tail(&ai->category, ai->tail, sizeof ai->tail, data, len);
    if (kept < 0)
        return -1;
    size_t tail = (size_t)kept;
    ai->tail_length = tail;
    if (tail >= 1)
        ai->sortOrder = ai->tail[0];
    for (int i = 0; i < 4; i++) {
        size_t at = 2 + (size_t)i * currency_size;
        if (at + currency_size > tail)
            break;
        ExpenseCustomCurrency &c = ai->currencies[i];
        memcpy(c.name, ai->tail + at, sizeof c.name);
        memcpy(c.symbol, ai->tail + at + 16, sizeof c.symbol);
        memcpy(c.rate, ai->tail + at + 20, sizeof c.rate);
        /* The copies are always terminated texts; the tail keeps the bytes. */
        c.name[sizeof c.name - 1] = 0;
        c.symbol[sizeof c.symbol - 1] = 0;
        c.rate[sizeof c.rate - 1] = 0;
    }
    return (int)(CATEGORY_APPINFO_SIZE + tail);
}

/* With a tail (as read), the block is the category block and the tail
 * unchanged. Without one, the standard tail is built from the fields. */
int pack_ExpenseAppInfo(const ExpenseAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai || ai->tail_length > sizeof ai->tail)
        return -1;
    size_t tail = ai->tail_length ? ai->tail_length : standard_tail;
    size_t need = CATEGORY_APPINFO_SIZE + tail;
    if (!out)
        return (int)need;
    if (len < need || pack_CategoryAppInfo(&ai->category, out, len) < 0)
        return -1;
    unsigned char *p = out + CATEGORY_APPINFO_SIZE;
    if (ai->tail_length) {
        memcpy(p, ai->tail, tail);
        return (int)need;
    }
    memset(p, 0, tail);
    p[0] = (unsigned char)ai->sortOrder;
    for (int i = 0; i < 4; i++) {
        const ExpenseCustomCurrency &c = ai->currencies[i];
        unsigned char *q = p + 2 + (size_t)i * currency_size;
        memcpy(q, c.name, strnlen(c.name, sizeof c.name - 1));
        memcpy(q + 16, c.symbol, strnlen(c.symbol, sizeof c.symbol - 1));
        memcpy(q + 20, c.rate, strnlen(c.rate, sizeof c.rate - 1));
    }
    return (int)need;
}

int unpack_Expense(Expense *e, const unsigned char *data, size_t len)
{
    if (!e)
        return -1;
    memset(e, 0, sizeof *e);
    if (!data || len < 11 || len > INT_MAX)
        return -1;
    if (record_unpack_date(get_short(data), &e->date) < 0)
        return -1;
    e->type = data[2];
    e->payment = data[3];
    e->currency = data[4];
    size_t pos = 6;
    char **texts[] = {&e->amount, &e->vendor, &e->city, &e->attendees, &e->note};
    for (char **t : texts) {
        if (record_read_text(data, len, &pos, t) < 0) {
            free_Expense(e);
            return -1;
        }
    }
    return (int)pos;
}

int pack_Expense(const Expense *e, hh_buffer *buf)
{
    if (!e || !buf)
        return -1;
    hh_buffer_clear(buf);
    unsigned date = hh_pack_date(&e->date);
    if (date == 0xFFFF)
        return -1;
    unsigned char head[6];
    set_short(head, date);
    head[2] = (unsigned char)e->type;
    head[3] = (unsigned char)e->payment;
    head[4] = (unsigned char)e->currency;
    head[5] = 0;
    if (hh_buffer_append(buf, head, sizeof head) < 0)
        return -1;
    const char *texts[] = {e->amount, e->vendor, e->city, e->attendees, e->note};
    for (const char *t : texts) {
        if (record_append_text(buf, t) < 0) {
            hh_buffer_clear(buf);
            return -1;
        }
    }
    if (buf->used > INT_MAX) {
        hh_buffer_clear(buf);
        return -1;
    }
    return (int)buf->used;
}

void free_Expense(Expense *e)
{
    if (!e)
        return;
    char **texts[] = {&e->amount, &e->vendor, &e->city, &e->attendees, &e->note};
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
}
