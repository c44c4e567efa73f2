/*
 * The options every conduit shares: --port, --version, --quiet and the hidden
 * --bad-option, handled by the table's own callback so that they never reach
 * a program's option loop; the deprecation warning that --bad-option prints
 * (once per run) when a retired option is aliased to it; the bad-option
 * reporter; and the context set-up every conduit's main repeats.
 */
#include "support/conduit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char *port_name = nullptr;
int quiet = 0;

std::vector<std::string> &ports_given()
{
    static std::vector<std::string> ports;
    return ports;
}

namespace
{

enum {
    OPTION_VERSION = 0x76, /* 'v' */
    OPTION_BAD_OPTION = 0x434B,
};

char *deprecation_message = nullptr;
int deprecation_warned = 0;

} // namespace

struct poptOption common_options[] = {
    /* With a callback entry first, popt hands every option of this table to
     * the callback (after storing port_name or quiet) and returns none of them
     * to the caller's loop. */
    {nullptr, '\0', POPT_ARG_CALLBACK, (void *)common_option_callback, 0, nullptr, nullptr},
    {"port", 'p', POPT_ARG_STRING, &port_name, 0, "Use device <port> to communicate with Palm",
     "<port>"},
    {"version", '\0', POPT_ARG_NONE, nullptr, OPTION_VERSION, "Display version information",
     nullptr},
    {"quiet", 'q', POPT_ARG_NONE, &quiet, 0, "Suppress 'Hit HotSync button' message", nullptr},
    {"bad-option", '\0', POPT_ARG_NONE | POPT_ARGFLAG_DOC_HIDDEN, nullptr, OPTION_BAD_OPTION,
     nullptr, nullptr},
    POPT_TABLEEND,
};

void common_option_callback(poptContext con, enum poptCallbackReason reason,
                            const struct poptOption *opt, const char *arg, void *data)
{
    if (!opt) return;
    if (opt->arg == &port_name && arg) {
        /* popt stores each --port over the last without freeing it. */
        static char *last = nullptr;
        if (last && last != port_name) std::free(last);
        last = port_name;
        ports_given().emplace_back(arg);
    }
    switch (opt->val) {
    case OPTION_VERSION:
        /* Whatever follows --version on the command line is never parsed. */
        /* print_splash flushes the banner itself: a write that failed
         * there has its reason in errno at once. */
        errno = 0;
        print_splash(poptGetInvocationName(con));
        if (std::ferror(stdout)) std::exit(report_output_failure(errno));
        std::exit(conduit_exit(0));
    case OPTION_BAD_OPTION:
        if (deprecation_warned) return;
        std::fprintf(stderr, "   WARNING: You are using deprecated options. %s\n\n",
                     deprecation_message ? "Use these instead:" : "See --help for more.");
        if (deprecation_message) std::fputs(deprecation_message, stderr);
        deprecation_warned = 1;
        return;
    default:
        return;
    }
}

void set_deprecation_message(const char *text)
{
    std::free(deprecation_message);
    deprecation_message = text ? strdup(text) : nullptr;
}

void add_option_alias(poptContext con, const char *longName, char shortName, const char *expansion)
{
    struct poptAlias alias = {longName, shortName, 0, nullptr};
    /* A text popt cannot split leaves no word list to register. */
    if (!con || !expansion || poptParseArgvString(expansion, &alias.argc, &alias.argv) != 0) return;
    /* The context takes over the word list. */
    (void)poptAddAlias(con, alias, 0);
}

void report_bad_option(poptContext con, int code)
{
    const char *option = poptBadOption(con, POPT_BADOPTION_NOALIAS);
    std::fprintf(stderr, "%s: %s\n", option ? option : "", poptStrerror(code));
    poptPrintUsage(con, stderr, 0);
    std::exit(1);
}

poptContext conduit_context(const char *name, int argc, const char **argv,
                            const struct poptOption *options, const char *help)
{
    /* Once, before anything is printed: the output is checked however the
     * program exits. */
    static bool checking = false;
    if (!checking) checking = std::atexit(check_output_at_exit) == 0;
    poptContext con = poptGetContext(name, argc, argv, options, 0);
    if (help) poptSetOtherOptionHelp(con, help);
    if (argc < 2) {
        poptPrintUsage(con, stderr, 0);
        std::exit(1);
    }
    return con;
}

void parse_stored_options(poptContext con)
{
    int rc = poptGetNextOpt(con);
    if (rc >= 0) {
        std::fprintf(stderr, "   ERROR: Unhandled option %d.\n", rc);
        std::exit(1);
    }
    if (rc < -1) report_bad_option(con, rc);
}
