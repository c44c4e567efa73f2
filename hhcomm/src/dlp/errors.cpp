/* Texts for results and names for DLP functions. */
#include "hhcomm/dlp.h"
#include "hhcomm/usb.h"

// Maps result codes and DLP function ids to constant English text. A result passes through tests
// in a fixed order: the library's own codes as they stand, then positive values, then the
// handheld's codes with the sign turned, and last two numeric ranges. A function id is instead an
// index into a table. Both lookups return static strings that the caller must not free, but only
// the result lookup has a text for every unmatched value.
const char *hh_strerror(int result)
{
    switch (result) {
    case 0:
        return "success";
    case HH_ERR_LINK:
        return "the connection to the handheld failed or was closed";
    case HH_ERR_TIMEOUT:
        return "the handheld did not answer in time";
    case HH_ERR_PROTOCOL:
        return "malformed or unexpected message from the handheld";
    case HH_ERR_ARGUMENT:
        return "invalid argument";
    case HH_ERR_MEMORY:
        return "out of memory";
    case HH_ERR_UNSUPPORTED:
        return "this kind of port is not supported";
    case HH_ERR_TOO_LONG:
        return "a message longer than the buffer was dropped";
    case HH_ERR_NO_HANDHELD:
        return "the connection sent no HotSync handshake";
    case HH_ERR_NOT_ALLOWED:
        return "the address is not allowed on this port";
    // dlp_RPC returns this before sending anything when the caller asks for the result over
    // NetSync framing; passing a null result pointer avoids it.
    case HH_ERR_NO_RESULT:
        return "the handheld does not return call results over this kind of link";
    case HH_ERR_USB_ACCESS:
        return "no permission to open the USB handheld";
    case HH_ERR_USB_BUSY:
        return "the USB handheld is held by another program";
    case HH_ERR_USB_NO_ENDPOINT:
        return "the USB device offers no HotSync endpoint";
    case HH_ERR_USB_GONE:
        return "the USB handheld left the bus";
    case HH_ERR_USB_UNAVAILABLE:
        return "USB cannot be used on this machine";
    case HH_ERR_USB_FAILED:
        return "a USB request to the handheld failed";
    // Not one of the library's own codes, so the tests below sort it by sign and value.
    default:
        break;
    }
    // Must come before the negation below: a positive value such as 5 would otherwise be looked up
    // as -5 and end as "unknown error".
    if (result > 0) return "success";
    // Handheld errors travel as negative results, so the sign is turned to compare them with the
    // positive DLP_ERR_ constants.
    switch (-result) {
    case DLP_ERR_SYSTEM:
        return "handheld system error";
    case DLP_ERR_ILLEGAL_REQ:
        return "illegal request, not supported by this handheld";
    case DLP_ERR_MEMORY:
        return "not enough memory on the handheld";
    case DLP_ERR_PARAM:
        return "invalid parameter";
    // Not always sent by the handheld: dlp_GetROMToken also returns it when the token's address or
    // length comes back 0.
    case DLP_ERR_NOT_FOUND:
        return "not found";
    case DLP_ERR_NONE_OPEN:
        return "no database is open";
    case DLP_ERR_DATABASE_OPEN:
        return "database is open by someone else";
    case DLP_ERR_TOO_MANY_OPEN:
        return "too many open databases";
    case DLP_ERR_ALREADY_EXISTS:
        return "database already exists";
    case DLP_ERR_CANT_OPEN:
        return "could not open the database";
    case DLP_ERR_RECORD_DELETED:
        return "record is deleted";
    case DLP_ERR_RECORD_BUSY:
        return "record is in use by someone else";
    case DLP_ERR_NOT_SUPPORTED:
        return "operation not supported on this database type";
    case DLP_ERR_READ_ONLY:
        return "no write access, or database in ROM";
    case DLP_ERR_NOT_ENOUGH_SPACE:
        return "not enough storage space on the handheld";
    case DLP_ERR_LIMIT_EXCEEDED:
        return "size limit exceeded";
    case DLP_ERR_CANCEL_SYNC:
        return "the sync was cancelled on the handheld";
    case DLP_ERR_BAD_WRAPPER:
        return "bad argument wrapper";
    case DLP_ERR_ARG_MISSING:
        return "required argument missing";
    case DLP_ERR_ARG_SIZE:
        return "invalid argument size";
    default:
        break;
    }
    // One text covers a whole block of 256 codes: -0x2905 becomes 0x2905 and lands here.
    if (-result >= 0x2900 && -result <= 0x29FF) return "expansion manager error on the handheld";
    if (-result >= 0x2A00 && -result <= 0x2AFF) return "file system error on the handheld";
    return "unknown error";
}

// Returns null for an id outside the table, so a caller must check before printing the name.
const char *dlp_function_name(int id)
{
    // Position gives the id, starting at 0x10: "ReadDBList" at index 6 is 0x16. Inserting or
    // reordering a name shifts those after it.
    static const char *const names[] = {
        "ReadUserInfo",
        "WriteUserInfo",
        "ReadSysInfo",
        "GetSysDateTime",
        "SetSysDateTime",
        "ReadStorageInfo",
        "ReadDBList",
        "OpenDB",
        "CreateDB",
        "CloseDB",
        "DeleteDB",
        "ReadAppBlock",
        "WriteAppBlock",
        "ReadSortBlock",
        "WriteSortBlock",
        "ReadNextModifiedRec",
        "ReadRecord",
        "WriteRecord",
        "DeleteRecord",
        "ReadResource",
        "WriteResource",
        "DeleteResource",
        "CleanUpDatabase",
        "ResetSyncFlags",
        "CallApplication",
        "ResetSystem",
        "AddSyncLogEntry",
        "ReadOpenDBInfo",
        "MoveCategory",
        "ProcessRPC",
        "OpenConduit",
        "EndOfSync",
        "ResetRecordIndex",
        "ReadRecordIDList",
        "ReadNextRecInCategory",
        "ReadNextModifiedRecInCategory",
        "ReadAppPreference",
        "WriteAppPreference",
        "ReadNetSyncInfo",
        "WriteNetSyncInfo",
        "ReadFeature",
        "FindDB",
        "SetDBInfo",
        "LoopBackTest",
    };
    // The upper bound follows the table's length: with 44 names, 0x3B is the last id accepted and
    // 0x3C yields null.
    if (id < 0x10 || id >= 0x10 + (int)(sizeof names / sizeof names[0])) return nullptr;
    return names[id - 0x10];
}
