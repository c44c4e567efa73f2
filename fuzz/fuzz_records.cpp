/*
 * Record and application-block unpackers. The first byte chooses the kind;
 * the rest is the record. Whatever unpacks is packed again, and that packing
 * must unpack and pack to the same bytes (the packers' output is the
 * normal form of a record).
 */
#include <cstring>
#include <functional>

#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"

namespace
{

// Runs one packer on a buffer of its own and copies the result out, so callers never hold an
// hh_buffer. `*ok` carries the packer's verdict: an empty result with `*ok` true is a packing of
// no bytes, with `*ok` false a refusal.
bytes packed(const std::function<int(hh_buffer *)> &pack, bool *ok)
{
    hh_buffer *b = hh_buffer_new(64);
    *ok = pack(b) >= 0;
    bytes out;
    // The copy is taken before the free below, since the buffer owns the bytes.
    if (*ok) out.assign(b->data, b->data + b->used);
    hh_buffer_free(b);
    return out;
}

/* A record kind with a packer into a link buffer. */
template <class T>
void buffer_kind(const unsigned char *p, size_t n, int (*unpack)(T *, const unsigned char *, size_t),
                 int (*pack)(const T *, hh_buffer *), void (*release)(T *))
{
    // Zeroed first, because `release` runs even when the unpack fails and must not meet
    // uninitialised members.
    T r{};
    if (unpack(&r, p, n) < 0) {
        release(&r);
        return;
    }
    bool ok;
    bytes once = packed([&](hh_buffer *b) { return pack(&r, b); }, &ok);
    // `once` holds its own copy, so the record can go here, ahead of the return for a refused
    // packing.
    release(&r);
    if (!ok) return;
    T again{};
    FUZZ_CHECK(unpack(&again, once.data(), once.size()) >= 0);
    bytes twice = packed([&](hh_buffer *b) { return pack(&again, b); }, &ok);
    release(&again);
    // `ok` now belongs to the second packing: a record read back from packed bytes must not be
    // refused.
    FUZZ_CHECK(ok && once == twice);
}

/* The same for records with a type argument (datebook, ToDo). */
template <class T>
void typed_kind(const unsigned char *p, size_t n,
                int (*unpack)(T *, const unsigned char *, size_t, int),
                int (*pack)(const T *, hh_buffer *, int), void (*release)(T *))
{
    T r{};
    // The type argument is 0 here and in the calls below; unpacking and packing must agree on it
    // for the bytes to compare.
    if (unpack(&r, p, n, 0) < 0) {
        release(&r);
        return;
    }
    bool ok;
    bytes once = packed([&](hh_buffer *b) { return pack(&r, b, 0); }, &ok);
    release(&r);
    if (!ok) return;
    T again{};
    FUZZ_CHECK(unpack(&again, once.data(), once.size(), 0) >= 0);
    bytes twice = packed([&](hh_buffer *b) { return pack(&again, b, 0); }, &ok);
    release(&again);
    FUZZ_CHECK(ok && once == twice);
}

/* Application blocks pack into a fixed buffer. */
template <class T>
void block_kind(const unsigned char *p, size_t n, int (*unpack)(T *, const unsigned char *, size_t),
                int (*pack)(const T *, unsigned char *, size_t))
{
    T r{};
    if (unpack(&r, p, n) < 0) return;
    // The room offered to the packer; `once` is then cut to the length `m` it reports, so the
    // second unpack sees no trailing zeros.
    bytes once(65536);
    int m = pack(&r, once.data(), once.size());
    if (m < 0) return;
    once.resize((size_t)m);
    T again{};
    FUZZ_CHECK(unpack(&again, once.data(), once.size()) >= 0);
    bytes twice(65536);
    int k = pack(&again, twice.data(), twice.size());
    // Checked before the resize: `m` is not negative here, so equality also keeps a negative
    // result from becoming a huge size.
    FUZZ_CHECK(k == m);
    twice.resize((size_t)k);
    FUZZ_CHECK(once == twice);
}

void hinote(const unsigned char *p, size_t n)
{
    HiNoteNote r{};
    if (unpack_HiNoteNote(&r, p, n) < 0) {
        free_HiNoteNote(&r);
        return;
    }
    // Called without a buffer to learn the size; packing into `need` bytes must then report the
    // same number. A negative answer skips the round trip but still reaches the release at the
    // end.
    int need = pack_HiNoteNote(&r, nullptr, 0);
    if (need >= 0) {
        bytes once((size_t)need);
        FUZZ_CHECK(pack_HiNoteNote(&r, once.data(), once.size()) == need);
        HiNoteNote again{};
        FUZZ_CHECK(unpack_HiNoteNote(&again, once.data(), once.size()) >= 0);
        bytes twice((size_t)need);
        FUZZ_CHECK(pack_HiNoteNote(&again, twice.data(), twice.size()) == need);
        FUZZ_CHECK(once == twice);
        free_HiNoteNote(&again);
    }
    free_HiNoteNote(&r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const unsigned char *p = data + 1;
    size_t n = size - 1;
    // The remainder is 0 to 14 (byte 17 gives 2), so no default is needed. fuzz_seeds.cpp relies
    // on these numbers: its record_kind returns them and adds 1 for the matching application
    // block.
    switch (data[0] % 15) {
    case 0: buffer_kind<Memo>(p, n, unpack_Memo, pack_Memo, free_Memo); break;
    case 1: block_kind<MemoAppInfo>(p, n, unpack_MemoAppInfo, pack_MemoAppInfo); break;
    case 2: hinote(p, n); break;
    case 3: block_kind<HiNoteAppInfo>(p, n, unpack_HiNoteAppInfo, pack_HiNoteAppInfo); break;
    case 4: typed_kind<Appointment>(p, n, unpack_Appointment, pack_Appointment, free_Appointment); break;
    case 5: block_kind<AppointmentAppInfo>(p, n, unpack_AppointmentAppInfo, pack_AppointmentAppInfo); break;
    case 6: typed_kind<ToDo>(p, n, unpack_ToDo, pack_ToDo, free_ToDo); break;
    case 7: block_kind<ToDoAppInfo>(p, n, unpack_ToDoAppInfo, pack_ToDoAppInfo); break;
    case 8: buffer_kind<Expense>(p, n, unpack_Expense, pack_Expense, free_Expense); break;
    case 9: block_kind<ExpenseAppInfo>(p, n, unpack_ExpenseAppInfo, pack_ExpenseAppInfo); break;
    case 10: block_kind<CategoryAppInfo>(p, n, unpack_CategoryAppInfo, pack_CategoryAppInfo); break;
    case 11: buffer_kind<NotePad>(p, n, unpack_NotePad, pack_NotePad, free_NotePad); break;
    case 12: block_kind<NotePadAppInfo>(p, n, unpack_NotePadAppInfo, pack_NotePadAppInfo); break;
    case 13: buffer_kind<Address>(p, n, unpack_Address, pack_Address, free_Address); break;
    case 14: block_kind<AddressAppInfo>(p, n, unpack_AddressAppInfo, pack_AddressAppInfo); break;
    }
    return 0;
}
