/*
 * Record codecs for the handheld's standard applications. Every unpacker
 * checks each length against the record and returns the bytes it used, or
 * -1 for a short or malformed record; every packer returns the bytes it
 * wrote, or -1. Packers into an hh_buffer clear it first and leave exactly
 * the record's bytes in it (nothing, when they fail). Packers into a byte
 * area given a null `out` return the size they need. Unpackers fill the
 * struct even on failure so that its free_* call is always safe; texts are
 * malloc'd and released by free_*. A date the packed form cannot hold
 * (before 1904, after 2031) makes a packer fail. An information-block
 * unpacker that fails leaves the struct zeroed: every category slot empty.
 */
#ifndef HHCOMM_RECORDS_H
#define HHCOMM_RECORDS_H

#include <cstddef>
#include <ctime>

#include "buffer.h"

/* The category block that opens every application information record:
 * 16 renamed flags, 16 names of 16 bytes (an empty first byte marks an empty
 * slot), 16 unique IDs and the last unique ID. 276 bytes on the wire. */
struct CategoryAppInfo {
    int renamed[16];
    char name[16][16];
    unsigned char ID[16];
    unsigned char lastUnique;
};
enum { CATEGORY_APPINFO_SIZE = 276 };
int unpack_CategoryAppInfo(CategoryAppInfo *ai, const unsigned char *data, size_t len);
int pack_CategoryAppInfo(const CategoryAppInfo *ai, unsigned char *out, size_t len);

/* ---- Memo ("MemoDB") ---- */
struct MemoAppInfo {
    CategoryAppInfo category;
    int sortByAlpha;
};
struct Memo {
    char *text;
};
int unpack_MemoAppInfo(MemoAppInfo *ai, const unsigned char *data, size_t len);
int pack_MemoAppInfo(const MemoAppInfo *ai, unsigned char *out, size_t len);
int unpack_Memo(Memo *m, const unsigned char *data, size_t len);
int pack_Memo(const Memo *m, hh_buffer *buf);
void free_Memo(Memo *m);

/* ---- Hi-Note ("Hi-NoteDB") ---- */
/* The creator code our tools give Hi-NoteDB (type 'DATA'). */
#define HINOTE_CREATOR "HiNt"
struct HiNoteAppInfo {
    CategoryAppInfo category;
};
/* A note: flags (64 for a new note), outline level, then the text. On the
 * wire: one byte of flags, one byte of level, the text and a NUL. */
struct HiNoteNote {
    int flags;
    int level;
    char *text;
};
int unpack_HiNoteAppInfo(HiNoteAppInfo *ai, const unsigned char *data, size_t len);
int pack_HiNoteAppInfo(const HiNoteAppInfo *ai, unsigned char *out, size_t len);
/* Packs into `out` (`len` bytes); the result is the packed length. */
int pack_HiNoteNote(const HiNoteNote *note, unsigned char *out, size_t len);
int unpack_HiNoteNote(HiNoteNote *note, const unsigned char *data, size_t len);
void free_HiNoteNote(HiNoteNote *note);

/* ---- Datebook ("DatebookDB", also served as "AppointmentDB") ---- */
enum alarm_unit { advMinutes = 0, advHours = 1, advDays = 2 };
enum repeat_type {
    repeatNone = 0,
    repeatDaily = 1,
    repeatWeekly = 2,
    repeatMonthlyByDay = 3,
    repeatMonthlyByDate = 4,
    repeatYearly = 5
};
struct Appointment {
    int event;             /* 1: untimed event (no start or end time) */
    struct tm begin;       /* date, and start time unless untimed */
    struct tm end;         /* end time (its date is the begin's) */
    int alarm;             /* 1: alarm set */
    int advance;           /* alarm advance */
    int advanceUnits;      /* enum alarm_unit */
    int repeatType;        /* enum repeat_type */
    int repeatForever;     /* 1: no end date */
    struct tm repeatEnd;   /* end date unless forever */
    int repeatFrequency;   /* every N days/weeks/months/years */
    int repeatDay;         /* monthly by day: week*7 + weekday (week 4 = last) */
    int repeatDays[7];     /* weekly: Sunday..Saturday */
    int repeatWeekstart;   /* weekly: 0 Sunday, 1 Monday */
    int exceptions;        /* count of exception dates */
    struct tm *exception;  /* exception dates, or null */
    char *description;     /* null when absent */
    char *note;            /* null when absent */
};
struct AppointmentAppInfo {
    CategoryAppInfo category;
    int startOfWeek;
};
/* `type` is the record type, 0 for the classic layout. */
int pack_Appointment(const Appointment *a, hh_buffer *buf, int type);
int unpack_Appointment(Appointment *a, const unsigned char *data, size_t len, int type);
void free_Appointment(Appointment *a);
int unpack_AppointmentAppInfo(AppointmentAppInfo *ai, const unsigned char *data, size_t len);
int pack_AppointmentAppInfo(const AppointmentAppInfo *ai, unsigned char *out, size_t len);

/* ---- ToDo ("ToDoDB") ---- */
struct ToDo {
    int indefinite;    /* 1: no due date; `due` is then never looked at */
    struct tm due;
    int priority;      /* 1..5 */
    int complete;
    char *description; /* null is packed as the empty text */
    char *note;        /* null is packed as the empty text */
};
struct ToDoAppInfo {
    CategoryAppInfo category;
    int dirty;
    int sortByPriority;
};
int pack_ToDo(const ToDo *t, hh_buffer *buf, int type);
int unpack_ToDo(ToDo *t, const unsigned char *data, size_t len, int type);
void free_ToDo(ToDo *t);
int unpack_ToDoAppInfo(ToDoAppInfo *ai, const unsigned char *data, size_t len);
int pack_ToDoAppInfo(const ToDoAppInfo *ai, unsigned char *out, size_t len);

/* ---- Expense ("ExpenseDB") ---- */
/* Null-terminated name tables; a name's position is its code in a record. */
extern const char *ExpenseTypeNames[];
extern const char *ExpensePaymentNames[];

struct ExpenseCustomCurrency {
    char name[16];
    char symbol[4];
    char rate[8];
};
struct ExpenseAppInfo {
    CategoryAppInfo category;
    int sortOrder;
    ExpenseCustomCurrency currencies[4];
    /* Bytes after the category block, kept as read so a round trip is exact. */
    unsigned char tail[1024];
    size_t tail_length;
};
struct Expense {
    struct tm date;
    int type;     /* position in ExpenseTypeNames */
    int payment;  /* position in ExpensePaymentNames */
    int currency;
    char *amount;
    char *vendor;
    char *city;
    char *attendees;
    char *note;
};
int unpack_ExpenseAppInfo(ExpenseAppInfo *ai, const unsigned char *data, size_t len);
int pack_ExpenseAppInfo(const ExpenseAppInfo *ai, unsigned char *out, size_t len);
int unpack_Expense(Expense *e, const unsigned char *data, size_t len);
int pack_Expense(const Expense *e, hh_buffer *buf);
void free_Expense(Expense *e);

/* ---- Address book ("AddressDB") ---- */
/* The stored fields, in record order. */
enum address_field {
    entryLastname = 0,
    entryFirstname,
    entryCompany,
    entryPhone1,
    entryPhone2,
    entryPhone3,
    entryPhone4,
    entryPhone5,
    entryAddress,
    entryCity,
    entryState,
    entryZip,
    entryCountry,
    entryTitle,
    entryCustom1,
    entryCustom2,
    entryCustom3,
    entryCustom4,
    entryNote
};
enum { ADDRESS_FIELDS = 19, ADDRESS_LABELS = 22, ADDRESS_PHONES = 5 };
/* What a phone field shows: its label number (4 bits in the record). */
enum address_phone_label {
    phoneWork = 0,
    phoneHome,
    phoneFax,
    phoneOther,
    phoneEmail,
    phoneMain,
    phonePager,
    phoneMobile
};
/* A card: the label of each phone field and the phone shown in the list
 * (0..4 for phone 1..5), kept as the record stores them (4 bits each), the
 * label word's top byte as stored (0x03 on the cards the handheld makes),
 * and the texts. A null or empty text is a field that is not stored. */
struct Address {
    int phoneLabel[ADDRESS_PHONES];
    int showPhone;
    int labelFlags;
    char *entry[ADDRESS_FIELDS];
};
/* The information block: categories, the field labels (22 of 16 bytes:
 * the 19 fields, then the phone labels Main, Pager and Mobile) with their
 * renamed flags, the country (0..23, enum in the header comment of
 * address.cpp) and whether the list sorts by company. */
struct AddressAppInfo {
    CategoryAppInfo category;
    int labelRenamed[ADDRESS_LABELS];
    char labels[ADDRESS_LABELS][16];
    int country;
    int sortByCompany;
};
/* A record whose field mask sets a bit above the 19 fields does not
 * unpack: what those bits announce is not known. */
int unpack_Address(Address *a, const unsigned char *data, size_t len);
int pack_Address(const Address *a, hh_buffer *buf);
void free_Address(Address *a);
int unpack_AddressAppInfo(AddressAppInfo *ai, const unsigned char *data, size_t len);
int pack_AddressAppInfo(const AddressAppInfo *ai, unsigned char *out, size_t len);

/* Packed DateType (bits 15-9 year-1904, 8-5 month, 4-0 day); 0xFFFF = none,
 * and also the result for a date outside 1904-2031. */
unsigned int hh_pack_date(const struct tm *t);
/* Returns 0, or -1 for 0xFFFF or a month or day that cannot exist; fills
 * day, month, year (the rest zeroed). The record unpackers also fill the
 * weekday and day of the year of the dates they return. */
int hh_unpack_date(unsigned int packed, struct tm *t);

#endif
