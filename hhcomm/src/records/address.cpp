/*
 * Address Book ("AddressDB"), the classic application of Palm OS 1-4. A
 * record is:
 *
 *   the label word (UInt32): top byte kept as stored; bits 23-20 the phone
 *     shown in the list (0-4); then 4 bits per phone field, phone 5 at bits
 *     19-16 down to phone 1 at bits 3-0, each the label it shows (0 Work,
 *     1 Home, 2 Fax, 3 Other, 4 E-mail, 5 Main, 6 Pager, 7 Mobile);
 *   the field mask (UInt32): bit i set when field i is stored;
 *   the company offset (UInt8): 0 without a company, else 1 + the company
 *     text's offset from the first text;
 *   the stored fields' texts in field order, each NUL-terminated.
 *
 * A text that is empty is not stored, so a packed record never holds an
 * empty field; the company offset is worked out, never taken from the
 * record (it only repeats what the texts say). Bytes after the last text
 * are not part of the card and are left out.
 *
 * The information block (638 bytes): the category block, a reserved word,
 * the renamed-label bits (UInt32, bit i for label i), 22 labels of 16
 * bytes, the country (UInt8: 0 Australia, 1 Austria, 2 Belgium, 3 Brazil,
 * 4 Canada, 5 Denmark, 6 Finland, 7 France, 8 Germany, 9 Hong Kong,
 * 10 Iceland, 11 Ireland, 12 Italy, 13 Japan, 14 Luxembourg, 15 Mexico,
 * 16 Netherlands, 17 New Zealand, 18 Norway, 19 Spain, 20 Sweden,
 * 21 Switzerland, 22 United Kingdom, 23 United States), a reserved byte,
 * sort-by-company (UInt8) and a reserved byte. A block that holds only the
 * category part unpacks with empty labels.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hhcomm/records.h"
#include "hhcomm/util.h"
#include "record_text.h"

namespace {

constexpr size_t address_head = 9;
constexpr size_t address_appinfo_size = 638;
constexpr unsigned known_fields = (1u << ADDRESS_FIELDS) - 1;

bool stored(const char *text)
{
    return text && *text;
}

} // namespace

int unpack_Address(Address *a, const unsigned char *data, size_t len)
{
    if (!a)
        return -1;
    memset(a, 0, sizeof *a);
    if (!data || len < address_head || len > INT_MAX)
        return -1;
    uint32_t labels = get_long(data);
    uint32_t present = get_long(data + 4);
    if (present & ~known_fields)
        return -1;
    for (int i = 0; i < ADDRESS_PHONES; i++)
        a->phoneLabel[i] = (int)((labels >> (4 * i)) & 0xF);
    a->showPhone = (int)((labels >> 20) & 0xF);
    a->labelFlags = (int)(labels >> 24);
    size_t pos = address_head;
    for (int i = 0; i < ADDRESS_FIELDS; i++) {
        if (!(present & (1u << i)))
            continue;
        if (record_read_text(data, len, &pos, &a->entry[i]) < 0) {
            free_Address(a);
            return -1;
        }
    }
    return (int)pos;
}

int pack_Address(const Address *a, hh_buffer *buf)
{
    if (!a || !buf)
        return -1;
    hh_buffer_clear(buf);
    uint32_t labels = (uint32_t)(a->labelFlags & 0xFF) << 24 | (uint32_t)(a->showPhone & 0xF) << 20;
    for (int i = 0; i < ADDRESS_PHONES; i++)
        labels |= (uint32_t)(a->phoneLabel[i] & 0xF) << (4 * i);
    uint32_t present = 0;
    size_t company = 0, before = 0;
    for (int i = 0; i < ADDRESS_FIELDS; i++) {
        if (!stored(a->entry[i]))
            continue;
        present |= 1u << i;
        if (i == entryCompany)
            company = before + 1;
        before += strlen(a->entry[i]) + 1;
    }
    unsigned char head[address_head];
    set_long(head, labels);
    set_long(head + 4, present);
    /* One byte: the handheld's own cards never put more than 254 bytes of
     * name before the company; a longer one keeps the low byte as the
     * handheld's UInt8 field would. */
    head[8] = (unsigned char)(company & 0xFF);
    if (hh_buffer_append(buf, head, sizeof head) < 0)
        goto fail;
    for (int i = 0; i < ADDRESS_FIELDS; i++)
        if (stored(a->entry[i]) && record_append_text(buf, a->entry[i]) < 0)
            goto fail;
    if (buf->used > INT_MAX)
        goto fail;
    return (int)buf->used;
fail:
    hh_buffer_clear(buf);
    return -1;
}

void free_Address(Address *a)
{
    if (!a)
        return;
    for (int i = 0; i < ADDRESS_FIELDS; i++) {
        free(a->entry[i]);
        a->entry[i] = nullptr;
    }
}

int unpack_AddressAppInfo(AddressAppInfo *ai, const unsigned char *data, size_t len)
{
    if (ai)
        memset(ai, 0, sizeof *ai);
    if (!ai || unpack_CategoryAppInfo(&ai->category, data, len) < 0)
        return -1;
    if (len < address_appinfo_size)
        return CATEGORY_APPINFO_SIZE;
    uint32_t renamed = get_long(data + 278);
    for (int i = 0; i < ADDRESS_LABELS; i++) {
        ai->labelRenamed[i] = (int)((renamed >> i) & 1);
        memcpy(ai->labels[i], data + 282 + 16 * i, 16);
        ai->labels[i][15] = 0;
    }
    ai->country = data[634];
    ai->sortByCompany = data[636];
    return (int)address_appinfo_size;
}

int pack_AddressAppInfo(const AddressAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai)
        return -1;
    if (!out)
        return (int)address_appinfo_size;
    if (len < address_appinfo_size || pack_CategoryAppInfo(&ai->category, out, len) < 0)
        return -1;
    memset(out + CATEGORY_APPINFO_SIZE, 0, address_appinfo_size - CATEGORY_APPINFO_SIZE);
    uint32_t renamed = 0;
    for (int i = 0; i < ADDRESS_LABELS; i++) {
        if (ai->labelRenamed[i])
            renamed |= 1u << i;
        memcpy(out + 282 + 16 * i, ai->labels[i], strnlen(ai->labels[i], 15));
    }
    set_long(out + 278, renamed);
    out[634] = (unsigned char)ai->country;
    out[636] = (unsigned char)ai->sortByCompany;
    return (int)address_appinfo_size;
}
