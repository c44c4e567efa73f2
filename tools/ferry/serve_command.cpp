/*
 * `ferry serve`: checks its arguments and hands them to the server
 * (serve.cpp). The ports are every --port given (support's ports_given),
 * else QUILLPORT's; ferry sync's options apply to every sync.
 */
#include "serve_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "serve.h"
#include "support/conduit.h"
#include "sync_command.h"

namespace
{

// Collects serve's own options while popt parses the command line, then turns them, the ports and
// sync's options into one serve_config. The callback only stores raw text and flags in the
// variables below; ferry_serve_command must therefore run after parsing. It checks everything
// before it calls ferry_serve, and the first bad value ends the command with status 1.
enum { OPT_ALLOW = 1, OPT_NETWORK_RESTORE };

std::vector<std::string> allowed;
bool network_restore = false;
bool any_given = false;

void serve_option_callback(poptContext, enum poptCallbackReason reason,
                           const struct poptOption *opt, const char *arg, void *)
{
    if (reason != POPT_CALLBACK_REASON_OPTION) return;
    any_given = true;
    if (opt->val == OPT_ALLOW && arg) allowed.emplace_back(arg);
    if (opt->val == OPT_NETWORK_RESTORE) network_restore = true;
}

// `text` is used as the printf format, so it may hold one %s at most; user input goes in `arg`.
// Returns 1 so that callers can return it directly as the exit status.
int usage(const char *text, const std::string &arg = "")
{
    std::fprintf(stderr, "   ERROR: ");
    std::fprintf(stderr, text, arg.c_str());
    std::fprintf(stderr, "\n   Run 'ferry --help' for the commands and their options.\n");
    return 1;
}

} // namespace

struct poptOption ferry_serve_options[] = {
    {nullptr, '\0', POPT_ARG_CALLBACK, (void *)serve_option_callback, 0, nullptr, nullptr},
    {"allow", '\0', POPT_ARG_STRING, nullptr, OPT_ALLOW,
     "serve: answer network ports only from this address or network (repeatable)",
     "ADDRESS[/BITS]"},
    {"allow-network-restore", '\0', POPT_ARG_NONE, nullptr, OPT_NETWORK_RESTORE,
     "serve: restore a user's data onto a blank handheld over a network port too", nullptr},
    POPT_TABLEEND,
};

bool ferry_serve_options_given() { return any_given; }

int ferry_serve_command(const std::vector<std::string> &args)
{
    if (args.size() != 1) return usage("serve takes one directory.");
    if (!ferry_sync_check_options()) return 1;
    serve_config config;
    // Copies the options, so setting dir here leaves sync's own parsed object unchanged.
    config.sync = ferry_sync_parsed_options();
    config.sync.dir = args[0];
    config.allow_network_restore = network_restore;
    for (const std::string &text : allowed) {
        hh_net_range range;
        if (hh_parse_net_range(text.c_str(), &range) < 0)
            return usage("--allow takes an IPv4 address or ADDRESS/BITS (BITS 0 to 32), not '%s'.",
                         text);
        config.allow.push_back(range);
    }
    config.ports = ports_given();
    // The environment is a fallback only, not added to given ports; an empty QUILLPORT counts as
    // unset.
    if (config.ports.empty()) {
        const char *env = std::getenv("QUILLPORT");
        if (env && *env) config.ports.emplace_back(env);
    }
    if (config.ports.empty()) return usage("serve needs at least one port (-p PORT).");
    for (size_t i = 0; i < config.ports.size(); i++) {
        if (config.ports[i].empty()) return usage("-p takes a port name.");
        // Searches only the entries before i: for A, B, A the third finds the first and is
        // refused. Names are compared as text.
        if (std::find(config.ports.begin(), config.ports.begin() + (long)i, config.ports[i]) !=
            config.ports.begin() + (long)i)
            return usage("The port %s is given twice.", config.ports[i]);
    }
    return ferry_serve(config);
}
