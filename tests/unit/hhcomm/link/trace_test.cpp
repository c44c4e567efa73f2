/*
 * TIDEWIRE_TRACE: the level read from the environment, nothing printed
 * without it, the reason a port did not open, the decoded DLP exchange at
 * level 2 and the frame bytes at level 3.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "hhcomm/trace.h"
#include "link_fixture.h"

namespace
{

/* Sets TIDEWIRE_TRACE for one scope (null: unset). */
struct trace_env {
    explicit trace_env(const char *value)
    {
        if (value)
            setenv("TIDEWIRE_TRACE", value, 1);
        else
            unsetenv("TIDEWIRE_TRACE");
        // The level is cached, so changing the variable has no effect until this reload.
        hh_trace_reload();
    }
    ~trace_env()
    {
        // The variable is unset, not put back to its earlier value. An inner trace_env would
        // therefore leave an outer one at level 0, so scopes that need different levels follow one
        // another instead of nesting.
        unsetenv("TIDEWIRE_TRACE");
        hh_trace_reload();
    }
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(Trace, LevelComesFromTheEnvironment)
{
    // Values above 3 are held at 3 ("9" gives 3), while text that is no number and negative
    // numbers count as 0, the same as unset.
    const struct {
        const char *value;
        int level;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"2", 2},
                 {"3", 3},     {"9", 3}, {"x", 0}, {"-1", 0}};
    for (const auto &c : cases) {
        trace_env env(c.value);
        EXPECT_EQ(hh_trace_level(), c.level) << (c.value ? c.value : "(unset)");
    }
}

TEST(Trace, LevelIsKeptUntilReloaded)
{
    trace_env env("2");
    // This goes around trace_env on purpose: without a reload the cached 2 must survive the new
    // value.
    setenv("TIDEWIRE_TRACE", "1", 1);
    EXPECT_EQ(hh_trace_level(), 2) << "read once, not at every call";
    EXPECT_EQ(hh_trace_reload(), 1);
    EXPECT_EQ(hh_trace_level(), 1);
}

TEST(Trace, LinesOnlyUpToTheLevelAskedFor)
{
    {
        // With the variable unset, both the formatted line and the byte dump must stay silent.
        trace_env env(nullptr);
        testing::internal::CaptureStderr();
        hh_trace(1, "step %d", 1);
        hh_trace_bytes("frame", reinterpret_cast<const unsigned char *>("ab"), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        trace_env env("1");
        testing::internal::CaptureStderr();
        // Set just before the call, so that any change hh_trace made to errno would show in the
        // check after it.
        errno = EBUSY;
        hh_trace(1, "step %d", 1);
        EXPECT_EQ(errno, EBUSY) << "a trace leaves errno alone";
        hh_trace(2, "not at level 1");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "trace: step 1\n");
    }
    {
        trace_env env("3");
        // Eighteen bytes fill one row of 16 and leave two over, so the dump must start a second
        // row at hex offset 0010 and end it short, without padding.
        unsigned char frame[18];
        for (int i = 0; i < 18; i++)
            frame[i] = (unsigned char)i;
        testing::internal::CaptureStderr();
        hh_trace_bytes("NetSync frame out", frame, sizeof frame);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "trace: NetSync frame out, 18 bytes:\n"
                  "trace:  0000 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                  "trace:  0010 10 11\n");
    }
}

TEST(Trace, ReasonsNameWhatToCheck)
{
    EXPECT_TRUE(has(hh_trace_why(ENOENT), "no such device"));
    EXPECT_TRUE(has(hh_trace_why(EACCES), "dialout"));
    EXPECT_TRUE(has(hh_trace_why(EBUSY), "another program has the port open"));
    EXPECT_TRUE(has(hh_trace_why(EADDRINUSE), "another program listens"));
    EXPECT_TRUE(has(hh_trace_why(ENOTTY), "not a serial line"));
}

/* Binds a fresh descriptor to `port`; what the trace said. */
std::string bind_trace(const char *port, int *rc)
{
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    // Capture covers hh_bind alone; anything hh_socket or hh_close might print stays out of the
    // returned text.
    testing::internal::CaptureStderr();
    *rc = hh_bind(sd, port);
    std::string out = testing::internal::GetCapturedStderr();
    hh_close(sd);
    return out;
}

TEST(Trace, PortsThatDoNotOpenSayWhy)
{
    fast_link_settings();
    int rc;
    {
        // The failure code must be the same with tracing off; only the explanation disappears.
        trace_env env(nullptr);
        EXPECT_EQ(bind_trace("/nonexistent/ttyUSB9", &rc), "");
        EXPECT_LT(rc, 0);
    }
    trace_env env("1");
    std::string out = bind_trace("/nonexistent/ttyUSB9", &rc);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(has(out, "trace: /nonexistent/ttyUSB9: Cannot open the device: No such file or directory"))
        << out;
    // This path opens, but it is not a terminal, so the failure comes later than for a missing
    // device and carries the ENOTTY reason.
    out = bind_trace("/dev/null", &rc);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(has(out, "/dev/null:") && has(out, "not a serial line")) << out;
    // 99999 is beyond 65535, the highest TCP port.
    out = bind_trace("net:127.0.0.1:99999", &rc);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(has(out, "net:127.0.0.1:99999: Not a network port")) << out;
    out = bind_trace("serial:net:localhost", &rc);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(has(out, "serial:net:localhost: Not a port name")) << out;

    // This listener has to stay open until the second bind has been tried, since its hold on the
    // port is what makes that bind fail.
    listening_desktop busy = listen_loopback();
    std::string again = "net:127.0.0.1:" + std::to_string(busy.port);
    out = bind_trace(again.c_str(), &rc);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(has(out, "Address already in use")) << out;
    hh_close(busy.sd);
}

TEST(Trace, LevelTwoDecodesEachRequestAndResponse)
{
    fast_link_settings();
    loopback_pair pair;
    // The handler leaves the response untouched, which the desktop sees as success with no data.
    start_pair(&pair, [](const dlp_request &, dlp_response *) {});
    ASSERT_GE(pair.desktop, 0);
    // Tracing starts only once the pair is connected, because the exact comparison below has no
    // room for lines from the connection set-up.
    trace_env env("2");
    testing::internal::CaptureStderr();
    int rc = dlp_OpenConduit(pair.desktop);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "trace: > OpenConduit (0x2e)\ntrace: < OpenConduit: ok\n");
    // Capture has already ended, so the lines traced for this call cannot disturb the comparison.
    dlp_EndOfSync(pair.desktop, 0);
}

TEST(Trace, LevelThreeShowsEveryFrame)
{
    fast_link_settings();
    loopback_pair pair;
    start_pair(&pair, [](const dlp_request &, dlp_response *) {});
    ASSERT_GE(pair.desktop, 0);
    trace_env env("3");
    testing::internal::CaptureStderr();
    EXPECT_EQ(dlp_OpenConduit(pair.desktop), 0);
    std::string out = testing::internal::GetCapturedStderr();
    /* The OpenConduit request: a NetSync header, then function 0x2e with no
     * arguments. */
    EXPECT_TRUE(has(out, "trace: NetSync frame out, 8 bytes:\ntrace:  0000 01 ")) << out;
    // The frame is 01, one byte the test leaves open, the four-byte length 00 00 00 02, then the
    // two body bytes 2e 00: 6 + 2 = 8 bytes, as the heading says.
    EXPECT_TRUE(has(out, " 00 00 00 02 2e 00\n")) << out;
    EXPECT_TRUE(has(out, "trace: NetSync frame in, ")) << out;
    // Level 3 adds the frame bytes to the decoded lines of level 2 and does not replace them.
    EXPECT_TRUE(has(out, "trace: > OpenConduit (0x2e)")) << out;
    dlp_EndOfSync(pair.desktop, 0);
}

} // namespace
