// The common options, the deprecation warning, the bad-option report and the
// bare-command-line usage. Each scenario runs in a child process, because the
// options end the process and keep process-wide state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/conduit.h"

namespace
{

struct outcome {
    int status = -1; /* exit status, or -1 when killed */
    std::string out, err;
};

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    return text;
}

/* Runs `body` in a child with its standard output and error captured; a body
 * that returns ends the child with status 0. */
outcome run_isolated(const std::function<void()> &body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    outcome o;
    /* Outputs here are small; reading one after the other cannot block the
     * child on a full pipe. */
    o.out = read_all(out[0]);
    o.err = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

int flag = 0;
const struct poptOption test_options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"flag", 'f', POPT_ARG_NONE, &flag, 0, "A program's own option", nullptr},
    POPT_TABLEEND,
};

/* What a conduit's main does up to connecting. */
void parse(std::vector<const char *> argv)
{
    poptContext con =
        conduit_context("testconduit", (int)argv.size(), argv.data(), test_options, "[extra help]");
    int rc;
    while ((rc = poptGetNextOpt(con)) >= 0) {
        /* None of the common options, nor --flag, comes back here. */
        std::printf("returned %d\n", rc);
    }
    if (rc < -1) report_bad_option(con, rc);
    std::printf("port=%s quiet=%d flag=%d\n", port_name ? port_name : "(none)", quiet, flag);
    poptFreeContext(con);
}

TEST(CommonOptions, StoredByTheTableNotReturned)
{
    outcome o = run_isolated([] { parse({"testconduit", "-p", "net:any", "-q", "-f"}); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "port=net:any quiet=1 flag=1\n");
    EXPECT_EQ(o.err, "");
}

TEST(CommonOptions, VersionPrintsTheBannerAndIgnoresTheRest)
{
    outcome o = run_isolated([] { parse({"/some/dir/testconduit", "--version", "--frobnicate"}); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("   testconduit, part of tidewire ", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
}

TEST(CommonOptions, UnknownOptionBeforeVersionIsReported)
{
    outcome o = run_isolated([] { parse({"testconduit", "--frobnicate", "--version"}); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("--frobnicate: unknown option\nUsage: testconduit ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("[extra help]"), std::string::npos) << o.err;
}

TEST(CommonOptions, MissingArgumentIsReported)
{
    outcome o = run_isolated([] { parse({"testconduit", "--port"}); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("--port: missing argument\nUsage:", 0), 0u) << o.err;
}

TEST(CommonOptions, BareCommandLinePrintsUsage)
{
    outcome o = run_isolated([] { parse({"testconduit"}); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Usage: testconduit ", 0), 0u) << o.err;
}

TEST(CommonOptions, BadOptionWarnsOnce)
{
    outcome o = run_isolated([] { parse({"testconduit", "--bad-option", "--bad-option"}); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "   WARNING: You are using deprecated options. See --help for more.\n\n");
    EXPECT_EQ(o.out, "port=(none) quiet=0 flag=0\n");
}

TEST(CommonOptions, BadOptionHiddenFromHelpAndUsage)
{
    outcome help = run_isolated([] { parse({"testconduit", "--help"}); });
    outcome usage = run_isolated([] { parse({"testconduit", "--usage"}); });
    for (const outcome *o : {&help, &usage}) {
        EXPECT_EQ(o->status, 0);
        EXPECT_NE(o->out.find("--port"), std::string::npos) << o->out;
        EXPECT_EQ(o->out.find("bad-option"), std::string::npos) << o->out;
    }
    EXPECT_NE(help.out.find("Options common to all conduits."), std::string::npos);
    EXPECT_NE(help.out.find("Help options:"), std::string::npos);
}

/* A retired option aliased to --bad-option plus its replacement: the held
 * message follows the warning, once, and the replacement takes effect. */
TEST(CommonOptions, AliasedRetiredOption)
{
    outcome o = run_isolated([] {
        std::vector<const char *> argv = {"testconduit", "--silent", "-s", "-p", "x"};
        poptContext con =
            conduit_context("testconduit", (int)argv.size(), argv.data(), test_options, nullptr);
        set_deprecation_message("old text");
        set_deprecation_message("   --silent is now --quiet\n\n");
        add_option_alias(con, "silent", 's', "--bad-option \"--quiet\"");
        add_option_alias(con, "broken", '\0', "\"unterminated");
        int rc;
        while ((rc = poptGetNextOpt(con)) >= 0) {
        }
        if (rc < -1) report_bad_option(con, rc);
        std::printf("port=%s quiet=%d\n", port_name, quiet);
        set_deprecation_message(nullptr);
        poptFreeContext(con);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "   WARNING: You are using deprecated options. Use these instead:\n\n"
                     "   --silent is now --quiet\n\n");
    EXPECT_EQ(o.out, "port=x quiet=1\n");
}

TEST(CommonOptions, BadOptionReportNamesTheOptionAsTyped)
{
    /* Through an alias, the report still names what the user typed. */
    outcome o = run_isolated([] {
        std::vector<const char *> argv = {"testconduit", "-z"};
        poptContext con =
            conduit_context("testconduit", (int)argv.size(), argv.data(), test_options, nullptr);
        add_option_alias(con, "zap", 'z', "--no-such-thing");
        int rc;
        while ((rc = poptGetNextOpt(con)) >= 0) {
        }
        report_bad_option(con, rc);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("-z: unknown option\n", 0), 0u) << o.err;
}

} // namespace
