/*
 * lanconf: shows and changes the handheld's NetSync (LANSync) settings: the
 * enable flag and the host name, address and subnet mask of the desktop it
 * synchronizes with over the network. Every run reads the settings, applies
 * the options, shows them and writes them back.
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "support/conduit.h"

namespace
{

int lansync = -1; /* -1: leave as the handheld has it */
char *host_name = nullptr;
char *address = nullptr;
char *netmask = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"enable", 'e', POPT_ARG_VAL, &lansync, 1, "Enables LANSync on the Palm", nullptr},
    {"disable", 'd', POPT_ARG_VAL, &lansync, 0, "Disable the LANSync setting on the Palm", nullptr},
    {"name", 'n', POPT_ARG_STRING, &host_name, 0,
     "The hostname of the remote machine you sync with", "<name>"},
    {"address", 'a', POPT_ARG_STRING, &address, 0,
     "IP address of the remote machine you connect to", "<address>"},
    {"mask", 'm', POPT_ARG_STRING, &netmask, 0, "Subnet mask of the network your Palm is on",
     "<netmask>"},
    POPT_TABLEEND,
};

const char help[] = " [-p port] <netsync options>\n\n"
                    "   Assigns your Palm device NetSync information\n\n"
                    "   Example:\n"
                    "      -p /dev/quill -H \"myhost\" -a 192.168.1.2 -n 255.255.255.0\n\n";

int is_dotted_quad(const char *text)
{
    struct in_addr parsed;
    return inet_pton(AF_INET, text, &parsed) > 0;
}

void copy_field(char *field, size_t size, const char *text)
{
    std::strncpy(field, text, size - 1);
    field[size - 1] = '\0';
}

/* A failed call after connecting: the sync ends as failed, with the
 * lost-link line when the link went. */
int fail(int sd, int result, const char *not_done)
{
    end_failed_sync(sd, result, not_done);
    return conduit_exit(-1);
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr con(conduit_context("lanconf", argc, argv, options, help));
    int rc;
    while ((rc = poptGetNextOpt(con.get())) >= 0) {
    }
    if (rc < -1) report_bad_option(con.get(), rc);

    if (address && !is_dotted_quad(address)) {
        std::fprintf(stderr,
                     "   ERROR: The address you supplied, '%s' is in invalid.\n"
                     "      Please supply a dotted quad, such as 1.2.3.4\n\n",
                     address);
        return 1;
    }
    if (netmask && !is_dotted_quad(netmask)) {
        std::fprintf(stderr,
                     "   ERROR: The netmask you supplied, '%s' is in invalid.\n"
                     "      Please supply a dotted quad, such as 255.255.255.0\n\n",
                     netmask);
        return 1;
    }

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(-1);
    bool changing = lansync != -1 || host_name || address || netmask;
    const char *not_done =
        changing ? "the NetSync settings were not changed" : "the NetSync settings were not read";
    rc = dlp_OpenConduit(sd);
    if (rc < 0) return fail(sd, rc, not_done);

    hh_netsync_info info;
    if ((rc = dlp_ReadNetSyncInfo(sd, &info)) < 0) return fail(sd, rc, not_done);

    if (lansync != -1) info.lan_sync = lansync;
    if (!quiet) {
        std::printf("   LANSync....: %sabled\n", info.lan_sync == 1 ? "En" : "Dis");
        std::fflush(stdout);
    }

    if (host_name) copy_field(info.host_name, sizeof info.host_name, host_name);
    if (address) copy_field(info.host_address, sizeof info.host_address, address);
    if (netmask) copy_field(info.host_subnet_mask, sizeof info.host_subnet_mask, netmask);

    if (!quiet) {
        std::printf("   Hostname...: %s\n",
                    printable_name(info.host_name, sizeof info.host_name).c_str());
        std::printf("   IP Address.: %s\n",
                    printable_name(info.host_address, sizeof info.host_address).c_str());
        std::printf("   Netmask....: %s\n\n",
                    printable_name(info.host_subnet_mask, sizeof info.host_subnet_mask).c_str());
        std::fflush(stdout);
    }

    /* A reply lost with the link leaves the write's outcome unknown. */
    if ((rc = dlp_WriteNetSyncInfo(sd, &info)) < 0)
        return fail(sd, rc, "the NetSync settings may not have been changed");
    /* A refused log entry fails the run; a link lost from here on loses
     * only the end of the sync, which finish_sync says. */
    rc = dlp_AddSyncLogEntry(sd, "lanconf, exited normally.\nThank you for using tidewire.\n");
    if (rc < 0 && !hh_link_failure(rc)) {
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }
    if (finish_sync(sd, END_SYNC_OK, hh_link_failure(rc)) < 0) return conduit_exit(-1);
    return conduit_exit(0);
}
