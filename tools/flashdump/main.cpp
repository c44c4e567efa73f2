/*
 * flashdump: the ROM tools. One job a run:
 *
 *   flashdump -p PORT -t TOKEN      print one ROM token (snum: serial number)
 *   flashdump -p PORT -s            print the system information record
 *   flashdump -p PORT --rom [PFX]   download the ROM into PFX<version>.rom
 *   flashdump -p PORT --ram [PFX]   download the RAM into PFX<version>.ram
 *
 * The downloads are in fetch.cpp. Every run that connected ends the sync,
 * with the failure status when its job failed.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch.h"
#include "support/conduit.h"

namespace
{

enum mode { MODE_NONE = 0, MODE_ROM = 'R', MODE_RAM = 'r', MODE_SYSINFO = 's', MODE_TOKEN = 't' };

/* The --token text, taken with poptGetOptArg (a second --token is refused,
 * and its text freed, rather than stored over the first). */
char *token_name = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"token", 't', POPT_ARG_STRING, nullptr, MODE_TOKEN, "A ROM token to read (i.e. snum)",
     "token"},
    {"sysinfo", 's', POPT_ARG_NONE, nullptr, MODE_SYSINFO, "Print SysInfo", nullptr},
    {"ram", '\0', POPT_ARG_NONE, nullptr, MODE_RAM, "Read RAM", nullptr},
    {"rom", '\0', POPT_ARG_NONE, nullptr, MODE_ROM, "Read ROM", nullptr},
    POPT_TABLEEND,
};

const char help[] = "\n\n   Reads a ROM token from a Palm Handheld device.\n"
                    "   Tokens you may currently extract are:\n"
                    "       adcc:  Entropy for internal A->D convertor calibration\n"
                    "       irda:  Present only on memory card w/IrDA support\n"
                    "       snum:  Device serial number (from Memory Card Flash ID)\n\n"
                    "   Example arguments:\n"
                    "      -p /dev/quill -t snum\n\n";

const char notice[] = "   NOTICE: Use of this program may place you in violation\n"
                      "           of your license agreement with Palm Computing.\n\n"
                      "           Please read your Palm Computing handbook (\"Software\n"
                      "           License Agreement\") before running this program.\n";

const char warning[] = "   WARNING: Please completely back up your Palm (with ferry backup)\n"
                       "            before using this program!\n";

/* print_rom_token's result when the handheld has no such token: the run
 * fails, but the sync itself went well and ends as such. */
enum { TOKEN_ABSENT = 2 };

int print_rom_token(int sd, const char *name)
{
    if (!name) return -1;
    /* The first four characters, the first in the most significant byte; a
     * shorter name is filled with blanks, as four-character codes are. */
    size_t length = std::strlen(name);
    uint32_t code = 0;
    for (size_t i = 0; i < 4; i++)
        code = code << 8 | (i < length ? (unsigned char)name[i] : ' ');
    char buffer[50];
    size_t size = sizeof buffer;
    int rc = dlp_GetROMToken(sd, code, buffer, &size);
    if (rc == -DLP_ERR_NOT_FOUND) {
        std::fprintf(stderr, "   ERROR: The handheld has no ROM token '%s'.\n",
                     printable_name(name).c_str());
        return TOKEN_ABSENT;
    }
    if (rc < 0) {
        if (hh_link_failure(rc))
            report_lost_link("the token was not read");
        else
            std::fprintf(stderr, "   ERROR: Could not read the ROM token '%s': %s\n",
                         printable_name(name).c_str(), hh_strerror(rc));
        return -1;
    }
    std::printf("Token for '%s' was: %s\n", printable_name(name).c_str(),
                printable_name(buffer, size).c_str());
    return 0;
}

int print_sys_info(int sd)
{
    hh_sys_info info;
    int rc = dlp_ReadSysInfo(sd, &info);
    if (rc < 0) {
        std::fputs("   ERROR: Could not read sysinfo.\n", stderr);
        if (hh_link_failure(rc)) report_lost_link("the system information was not read");
        return -1;
    }
    char product[256] = {};
    size_t n = info.prod_id_length < sizeof info.prod_id ? info.prod_id_length : sizeof info.prod_id;
    for (size_t i = 0; i < n && info.prod_id[i]; i++)
        product[i] = (char)info.prod_id[i];
    /* The 32-bit fields as the signed numbers they print as. */
    std::printf("ProdId:%s\n", printable_name(product).c_str());
    std::printf("ROM   :%ld\n", (long)(int32_t)info.rom_version);
    std::printf("DLP   :%d.%d\n", info.dlp_major, info.dlp_minor);
    std::printf("Compat:%d.%d\n", info.compat_major, info.compat_minor);
    std::printf("Locale:%ld\n", (long)(int32_t)info.locale);
    std::printf("MaxRec:%ld\n", (long)(int32_t)info.max_rec_size);
    return 0;
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr con(conduit_context("flashdump", argc, argv, options, help));
    int mode = MODE_NONE;
    int rc;
    while ((rc = poptGetNextOpt(con.get())) >= 0) {
        switch (rc) {
        case MODE_ROM:
        case MODE_RAM:
        case MODE_SYSINFO:
        case MODE_TOKEN: {
            char *text = rc == MODE_TOKEN ? poptGetOptArg(con.get()) : nullptr;
            if (mode != MODE_NONE) {
                std::free(text);
                std::fputs("   ERROR: Use only one of --ram, --rom, and --token.\n", stderr);
                return 1;
            }
            if (text) token_name = text;
            mode = rc;
            break;
        }
        default:
            std::fprintf(stderr, "   ERROR: Unhandled option %d.\n", rc);
            return 1;
        }
    }
    if (rc < -1) report_bad_option(con.get(), rc);
    if (mode == MODE_NONE) mode = MODE_TOKEN;

    const char *prefix = nullptr;
    if (mode == MODE_ROM || mode == MODE_RAM) {
        const char **rest = poptGetArgs(con.get());
        if (rest && rest[0] && rest[1]) {
            std::fputs("   ERROR: Specify at most one filename.\n", stderr);
            return 1;
        }
        if (rest) prefix = rest[0];
    } else if (mode == MODE_TOKEN && !token_name) {
        std::fputs("   ERROR: Must specify a token.\n", stderr);
        return 1;
    }

    if (mode == MODE_ROM) std::printf("%s\n", notice);
    if (mode == MODE_ROM || mode == MODE_RAM) std::printf("%s\n", warning);
    std::fflush(stdout);

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(-1);

    int result;
    switch (mode) {
    case MODE_ROM:
        result = fetch_rom_image(sd, prefix);
        break;
    case MODE_RAM:
        result = fetch_ram_image(sd, prefix);
        break;
    case MODE_SYSINFO:
        result = print_sys_info(sd);
        break;
    default:
        result = print_rom_token(sd, token_name);
        break;
    }
    /* The job done (an absent token included: the handheld answered) ends
     * the sync normally; a job that failed ends it as failed. */
    if (result != 0 && result != TOKEN_ABSENT) {
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(result);
    }
    int end = finish_sync(sd, END_SYNC_OK, false);
    if (result == TOKEN_ABSENT) return conduit_exit(-1);
    /* A lost end fails the run with the job's own failure status. */
    return conduit_exit(hh_link_failure(end) ? (mode == MODE_RAM ? 1 : -1) : 0);
}
