/*
 * The end-to-end runner: reads one or more .case files (format in README.md)
 * and runs each against a real quillsim over a real transport, loopback TCP
 * for `net`, a pseudo-terminal for `serial`, the same carrying NetSync
 * frames for `serial-netsync` (a USB handheld through the kernel's visor
 * tty), for `usb` the programs of bin/usb-fake, whose fake USB device
 * has that NetSync pseudo-terminal as its bulk pipe, and for `umockdev` the
 * real programs with their real libusb against a handheld on an emulated
 * USB bus (quillusb, whose bulk pipe is that pseudo-terminal). For every
 * case it
 *
 *   1. makes a scratch directory under $TMPDIR with work/ (the program's
 *      working directory) and store/ (the handheld),
 *   2. writes the case's files, creates the store with `quillsim init` and
 *      runs the setup lines,
 *   3. starts quillsim, then the program with a clean environment, feeding
 *      standard input and collecting standard output (a pipe, or a
 *      pseudo-terminal for `tty: yes`) and standard error,
 *   4. waits for both, stopping quillsim itself for `sync: no`,
 *   5. compares output, status, the `after` commands and, for `sync: no`,
 *      that the store is exactly as it was,
 *
 * and reports every mismatch as expected-versus-actual lines. A case that
 * runs past its timeout has every process it started killed and fails.
 * Scratch directories of passing cases are removed; failing ones are kept
 * and named in the report.
 *
 *   e2e_runner --bin DIR --fixtures DIR
 *              --transport net|serial|serial-netsync|usb|umockdev
 *              [--umockdev-preload LIB] [--preload-first LIB] [--keep] CASE...
 *
 * Over `umockdev` the program runs under umockdev's preload library
 * (--umockdev-preload; --preload-first names a library that must come
 * before it, the sanitizer runtime of an instrumented build). Without
 * quillusb in --bin or without the preload library every such case is
 * skipped with the reason.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace
{

/* ---- The case file ---- */

struct after_check {
    // Taken from the header line itself rather than from split words, so quotes and repeated
    // blanks reach the shell unchanged. run_case substitutes the $ names in it and hands it to
    // /bin/sh -c.
    std::string command;
    // Compared with the command's standard output after substitution. A mismatch is shown as a
    // diff.
    std::string expected;
    // The 1-based line of the section header, so a failed check can be found in the case file.
    int line = 0;
};

// What parse_case fills in and run_case reads. The defaults here are what a case gets when it
// leaves a key or section out; for example, without a stderr section the expected text is empty,
// so output on standard error fails the case.
struct case_file {
    std::string path;
    // Kept unsplit: run_case splits it into words first and substitutes $WORK and the like
    // afterwards, so a path with blanks in it stays one argument.
    std::string args;
    std::vector<std::string> env;
    bool tty = false;
    std::string store = "demo";
    // False for "sync: no", where quillsim is stopped by the runner and the store must not change.
    // "sync: lost" leaves this true and sets sync_lost as well, because the runner still waits for
    // quillsim to end by itself.
    bool sync = true;
    bool sync_lost = false; /* sync: lost — quillsim must report a lost connection */
    std::string quillsim_options;
    int timeout = 20;
    std::vector<std::string> only_transport; /* empty: every transport */
    std::string usb_device; /* quillusb's options over umockdev */
    /* interrupt-when: SIGINT once this file holds this text */
    std::string interrupt_file, interrupt_file_text;
    /* appear: the port is a device path under /dev/ that quillsim makes
     * only once the program's standard output holds this text */
    std::string appear;
    /* The debug console (see README.md): quillsim in console mode, standard
     * input from a pseudo-terminal, lines fed in step with a prompt, an
     * interrupt, and input left open. */
    bool debug = false;
    bool tty_input = false;
    // How many prompts must have been printed before the first input line is sent; line k, counted
    // from 0, waits for prompt_start + k of them. With an empty prompt text this number has no
    // effect.
    int prompt_start = 0;
    std::string prompt;
    std::string interrupt;
    bool end_input = true;
    bool hang_up_input = false; /* end-input: hangup */

    // Pairs of a name relative to the work directory and the exact contents, written before the
    // store is created and the setup lines run.
    std::vector<std::pair<std::string, std::string>> files;
    std::string setup;
    bool has_setup = false;
    std::string stdin_text;
    std::string expected_stdout;
    std::string expected_stderr;
    // Compared with the low eight bits that a process can report, so a case that wants -1 is
    // stored here as 255.
    int expected_status = 0;
    // Run in file order once the program, quillsim and quillusb are gone, so they see the final
    // state of the store and the work directory.
    std::vector<after_check> after;
};

// Also strips a carriage return, so header lines of a case file with CRLF line ends parse the
// same. A string of nothing but blanks gives "".
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Knows nothing of quotes, which is why it serves for transport lists and section headers, while
// command lines go through split_words. A file name in a section header therefore cannot contain
// blanks.
std::vector<std::string> split_blanks(const std::string &s)
{
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

/* Splits a command line as a shell would: blanks separate words; single
 * quotes keep everything; double quotes keep everything but \" \\ \$ \`;
 * a backslash outside quotes keeps the next character. */
bool split_words(const std::string &s, std::vector<std::string> *out, std::string *error)
{
    // in_word is tracked apart from the word's text so that a quoted empty string still counts as
    // an argument. Adjacent pieces join: a "b c"'d' gives the two words a and b cd, and '' gives
    // one empty word.
    out->clear();
    std::string word;
    bool in_word = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            if (in_word) out->push_back(word);
            word.clear();
            in_word = false;
            i++;
        } else if (c == '\'') {
            // Nothing is special between single quotes, so the text up to the next one is copied
            // whole, backslashes included.
            size_t end = s.find('\'', i + 1);
            if (end == std::string::npos) {
                *error = "unterminated single quote";
                return false;
            }
            word += s.substr(i + 1, end - i - 1);
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            i++;
            in_word = true;
            for (;;) {
                if (i >= s.size()) {
                    *error = "unterminated double quote";
                    return false;
                }
                if (s[i] == '"') {
                    i++;
                    break;
                }
                // A backslash before another character stays in the word: "\n" in double quotes
                // yields a backslash and an n, while "\$" yields just the dollar sign.
                if (s[i] == '\\' && i + 1 < s.size() && std::strchr("\"\\$`", s[i + 1])) {
                    word += s[i + 1];
                    i += 2;
                    continue;
                }
                word += s[i++];
            }
        } else if (c == '\\') {
            if (i + 1 >= s.size()) {
                *error = "backslash at the end of the line";
                return false;
            }
            word += s[i + 1];
            in_word = true;
            i += 2;
        } else {
            word += c;
            in_word = true;
            i++;
        }
    }
    if (in_word) out->push_back(word);
    return true;
}

// Reads the keys up to the first line that starts with ---, then the sections. Unknown keys and
// sections are errors, so a misspelt one cannot silently weaken a case. On failure it returns
// false with path, line and reason in error, and the case is not run.
bool parse_case(const std::string &path, case_file *c, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    // Line ends are dropped here and put back one by one when a section body is built, so a last
    // line without its newline in the case file still gets one; noeol is the way to ask for text
    // without it.
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);

    c->path = path;
    bool have_args = false;
    size_t i = 0;
    // Takes a zero-based index and prints it one-based. It returns false so that a caller can
    // report and leave in one statement.
    auto fail = [&](size_t n, const std::string &what) {
        *error = path + ":" + std::to_string(n + 1) + ": " + what;
        return false;
    };

    for (; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.rfind("---", 0) == 0) break;
        std::string t = trim(l);
        if (t.empty() || t[0] == '#') continue;
        // The first colon ends the key, so a value may hold more of them, as a port or a time
        // does.
        size_t colon = t.find(':');
        if (colon == std::string::npos) return fail(i, "expected 'key: value'");
        std::string key = trim(t.substr(0, colon));
        std::string value = trim(t.substr(colon + 1));
        if (key == "args") {
            c->args = value;
            have_args = true;
        } else if (key == "env") {
            // The first test also catches an empty value, so value[0] is read only when there is a
            // character.
            if (value.find('=') == std::string::npos || value[0] == '=')
                return fail(i, "env: wants NAME=VALUE");
            c->env.push_back(value);
        } else if (key == "tty") {
            if (value != "yes" && value != "no") return fail(i, "tty: wants yes or no");
            c->tty = value == "yes";
        } else if (key == "store") {
            if (value != "demo" && value != "empty") return fail(i, "store: wants demo or empty");
            c->store = value;
        } else if (key == "sync") {
            if (value != "yes" && value != "no" && value != "lost")
                return fail(i, "sync: wants yes, no or lost");
            // "lost" counts as a sync here: the runner waits for quillsim to end either way, and
            // sync_lost then changes which exit status is accepted.
            c->sync = value != "no";
            c->sync_lost = value == "lost";
        } else if (key == "quillsim") {
            c->quillsim_options = value;
        } else if (key == "transport") {
            std::vector<std::string> names = split_blanks(value);
            if (names.empty()) return fail(i, "transport: wants one or more transports");
            for (const std::string &n : names)
                if (n != "net" && n != "serial" && n != "serial-netsync" && n != "usb" &&
                    n != "umockdev")
                    return fail(i, "transport: unknown transport '" + n + "'");
            c->only_transport = names;
        } else if (key == "usb-device") {
            c->usb_device = value;
        } else if (key == "interrupt-when") {
            // The file name ends at the first blank and the rest, trimmed, is the text to look
            // for, so the text may contain blanks but the name may not. Since value is already
            // trimmed, a blank inside it means there is text after it.
            size_t blank = value.find_first_of(" \t");
            if (blank == std::string::npos) return fail(i, "interrupt-when: wants FILE TEXT");
            c->interrupt_file = value.substr(0, blank);
            c->interrupt_file_text = trim(value.substr(blank));
        } else if (key == "appear") {
            if (value.empty()) return fail(i, "appear: wants TEXT");
            c->appear = value;
        } else if (key == "debug") {
            if (value != "yes" && value != "no") return fail(i, "debug: wants yes or no");
            c->debug = value == "yes";
        } else if (key == "input") {
            if (value != "pipe" && value != "tty") return fail(i, "input: wants pipe or tty");
            c->tty_input = value == "tty";
        } else if (key == "prompt") {
            char *end = nullptr;
            // strtol leaves end at the first character after the number, and what follows,
            // trimmed, is the prompt. "2 dbg>" gives a prompt_start of 2 and the prompt dbg>. A
            // missing number, a number outside 0 to 1000 or a missing text is refused.
            long n = std::strtol(value.c_str(), &end, 10);
            std::string text = end ? trim(end) : "";
            if (end == value.c_str() || n < 0 || n > 1000 || text.empty())
                return fail(i, "prompt: wants N TEXT");
            c->prompt_start = (int)n;
            c->prompt = text;
        } else if (key == "interrupt") {
            if (value.empty()) return fail(i, "interrupt: wants TEXT");
            c->interrupt = value;
        } else if (key == "end-input") {
            if (value != "yes" && value != "no" && value != "hangup")
                return fail(i, "end-input: wants yes, no or hangup");
            c->end_input = value != "no";
            c->hang_up_input = value == "hangup";
        } else if (key == "timeout") {
            char *end = nullptr;
            long t = std::strtol(value.c_str(), &end, 10);
            // The whole value must be a number from 1 to 3600; an ending such as "20s" is refused
            // because end then points at the s.
            if (!*value.c_str() || *end || t <= 0 || t > 3600)
                return fail(i, "timeout: wants seconds");
            c->timeout = (int)t;
        } else {
            return fail(i, "unknown key '" + key + "'");
        }
    }
    if (!have_args) return fail(0, "no args: line");

    // The loop above stopped at a line starting with ---, or at the end of the file, so lines[i]
    // here is a section header and dropping three characters is within its length.
    while (i < lines.size()) {
        size_t header = i;
        std::vector<std::string> words = split_blanks(lines[i].substr(3));
        if (words.empty()) return fail(i, "section without a name");
        std::string name = words[0];
        words.erase(words.begin());
        i++;
        std::string body;
        size_t body_lines = 0;
        // A body runs to the next line that starts with ---, so such a line cannot be part of a
        // body. Blank lines and lines starting with # are kept as text here, unlike among the
        // keys.
        while (i < lines.size() && lines[i].rfind("---", 0) != 0) {
            body += lines[i] + "\n";
            body_lines++;
            i++;
        }
        bool noeol = false;
        // Has to run before a section checks its arguments, because it removes the trailing noeol
        // word from them. It also takes the final newline off the body: "abc\n" becomes "abc", and
        // an empty body stays empty.
        auto take_noeol = [&]() {
            if (!words.empty() && words.back() == "noeol") {
                noeol = true;
                words.pop_back();
            }
            if (noeol && !body.empty()) body.pop_back();
        };
        if (name == "file") {
            take_noeol();
            if (words.size() != 1) return fail(header, "--- file wants one NAME");
            // Refuses an absolute name and one containing two dots in a row, since the name is
            // later appended to the work directory's path. The count was checked just before, so
            // words[0] exists and has a first character.
            if (words[0].find("..") != std::string::npos || words[0][0] == '/')
                return fail(header, "--- file NAME must stay inside the work directory");
            c->files.emplace_back(words[0], body);
        } else if (name == "setup") {
            if (!words.empty()) return fail(header, "--- setup takes no arguments");
            // Several setup sections add up to one script in file order, whereas a repeated stdin,
            // stdout or stderr section replaces the earlier one.
            c->setup += body;
            c->has_setup = true;
        } else if (name == "stdin") {
            take_noeol();
            c->stdin_text = body;
        } else if (name == "stdout") {
            take_noeol();
            if (!words.empty()) return fail(header, "--- stdout takes only noeol");
            c->expected_stdout = body;
        } else if (name == "stderr") {
            take_noeol();
            if (!words.empty()) return fail(header, "--- stderr takes only noeol");
            c->expected_stderr = body;
        } else if (name == "status") {
            // The last line of the body that is not blank holds the number; blank lines around it
            // do no harm.
            std::string t;
            for (size_t k = header + 1; k < header + 1 + body_lines; k++)
                if (!trim(lines[k]).empty()) t = trim(lines[k]);
            char *end = nullptr;
            long s = std::strtol(t.c_str(), &end, 10);
            if (t.empty() || *end || s < -1 || s > 255)
                return fail(header, "--- status wants a number from -1 to 255");
            // A process reports eight bits of status, so -1 becomes 255 here, the value
            // WEXITSTATUS gives for a program that returned -1.
            c->expected_status = (int)(s & 0xFF);
        } else if (name == "after") {
            take_noeol();
            if (words.empty()) return fail(header, "--- after wants a COMMAND");
            // Goes back to the raw header line, since the split words have lost the spacing. For
            // "--- after cat  'a  b' noeol" the steps drop the dashes, then the word after, then
            // the final noeol, leaving cat  'a  b' with its inner blanks.
            std::string command = trim(lines[header].substr(3));
            command = trim(command.substr(std::string("after").size()));
            if (noeol) {
                command = trim(command);
                command.erase(command.size() - std::string("noeol").size());
                command = trim(command);
            }
            c->after.push_back({command, body, (int)header + 1});
        } else {
            return fail(header, "unknown section '" + name + "'");
        }
    }
    return true;
}

/* ---- Substitution ---- */

struct places {
    // The values behind the $ names of a case. port is what the program is given; quillsim may be
    // given a different spelling of the same place.
    std::string port, work, store, bin, fixtures;
};

// Replaces the five names in one pass and does not look again at text it has put in, so a path
// that happens to contain a dollar sign is left alone. Other uses of $ pass through, which lets
// shell lines use their own variables. No boundary is needed after a name: $WORKx becomes the work
// path followed by x.
std::string substitute(const std::string &s, const places &p)
{
    static const char *const names[] = {"$FIXTURES", "$STORE", "$PORT", "$WORK", "$BIN"};
    const std::string *values[] = {&p.fixtures, &p.store, &p.port, &p.work, &p.bin};
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        bool replaced = false;
        if (s[i] == '$') {
            for (size_t n = 0; n < 5; n++) {
                size_t len = std::strlen(names[n]);
                if (s.compare(i, len, names[n]) == 0) {
                    out += *values[n];
                    i += len;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += s[i++];
    }
    return out;
}

/* ---- Processes ---- */

struct child {
    // A pid of -1 means not started; kill_group, reap and kill_and_reap then do nothing, so
    // cleanup may be called whether or not a start was reached.
    pid_t pid = -1;
    bool exited = false;
    // The raw status from waitpid, meaningful once exited is true. It has to be read with
    // WIFEXITED and its relatives, as describe_status does.
    int status = 0;
};

// Zero or negative once the deadline has passed. The steady clock keeps timeouts right when the
// system time is changed.
double seconds_left(clock_type::time_point deadline)
{
    return std::chrono::duration<double>(deadline - clock_type::now()).count();
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void kill_group(child &c, int sig)
{
    // A negative pid addresses the whole process group, so children of the started program get the
    // signal too. start makes the pid the group's number with setpgid.
    if (c.pid > 0 && !c.exited) kill(-c.pid, sig);
}

bool reap(child &c, bool block)
{
    // Once the process has been collected, waitpid must not be called for it again, so the stored
    // answer is returned. That makes repeated calls harmless.
    if (c.pid <= 0 || c.exited) return c.exited;
    int status;
    // Without block the call returns 0 at once while the process still runs, and exited stays
    // false; pump relies on this to poll several processes in turn.
    pid_t r = waitpid(c.pid, &status, block ? 0 : WNOHANG);
    if (r == c.pid) {
        c.exited = true;
        c.status = status;
    }
    return c.exited;
}

/* Kills the process group for good and collects the process. */
void kill_and_reap(child &c)
{
    if (c.pid <= 0) return;
    if (!c.exited) {
        kill(-c.pid, SIGKILL);
        // The process is also named directly, in case its group cannot be signalled. SIGKILL
        // cannot be caught or ignored, so the blocking wait that follows ends.
        kill(c.pid, SIGKILL);
        reap(c, true);
    } else {
        kill(-c.pid, SIGKILL); /* anything it left behind */
    }
}

// The result points into the strings of v and ends with the null pointer execve wants. It is valid
// only while v and its strings are neither changed nor destroyed.
std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

/* One started process: its pid and the parent's ends of its streams (-1
 * where not captured). */
struct started {
    child proc;
    int in = -1, out = -1, err = -1;
};

/* Starts `argv` in `dir` with exactly `env`, in its own process group.
 * Standard input from a pipe (or /dev/null), output and error to pipes, or
 * output to a raw pseudo-terminal when `tty`. */
/* Whether this process can start a program without root's power to
 * override file permissions (it is root and may shrink the capability
 * bounding set), so that a device node's mode counts as for a user. */
bool may_drop_override()
{
    // A caller that is not root gets false as well, which here means there is nothing to drop;
    // both places that care check for root first.
    if (geteuid() != 0) return false;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface fills two 32-bit words per set, hence the array of
    // two. CAP_SETPCAP lies in the first word and is what PR_CAPBSET_DROP requires.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return data[0].effective & (1u << CAP_SETPCAP);
}

// False means that a pipe, terminal or process could not be made. A program that cannot be
// executed is not reported that way: the child writes the reason to its standard error and exits
// with 127, and the caller sees it as an ordinary exit. On success the caller owns the descriptors
// in s and must reap the process.
bool start(std::vector<std::string> argv, std::vector<std::string> env, const std::string &dir,
           bool want_stdin, bool tty, started *s, std::string *error, bool tty_stdin = false,
           bool drop_override = false)
{
    // Index 0 is the end the child uses for input and index 1 the runner's end, for the pipe and
    // the terminal alike; that is why openpty below is given the master as in_pipe[1] and the
    // slave as in_pipe[0].
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (want_stdin && tty_stdin) {
        /* A terminal as a user's keyboard: one line per read, ^D for the
         * end of input, no echo (the output is checked exactly). */
        if (openpty(&in_pipe[1], &in_pipe[0], nullptr, nullptr, nullptr) < 0) {
            *error = std::string("openpty: ") + std::strerror(errno);
            return false;
        }
        struct termios t;
        tcgetattr(in_pipe[0], &t);
        t.c_lflag |= ICANON;
        // With ISIG off a control character is plain data; interrupts are sent with kill instead.
        // VEOF is set to 4 because the feeding code ends input by writing that byte.
        t.c_lflag &= ~(ECHO | ECHONL | ISIG | IEXTEN);
        t.c_cc[VEOF] = 4;
        tcsetattr(in_pipe[0], TCSANOW, &t);
        // openpty has no close-on-exec option, so the flag is added by hand. Without it the
        // program would inherit the master of its own terminal, and closing the runner's copy
        // would no longer hang the terminal up.
        fcntl(in_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (want_stdin && pipe2(in_pipe, O_CLOEXEC) < 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (tty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
            *error = std::string("openpty: ") + std::strerror(errno);
            return false;
        }
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t); /* no output post-processing: bytes arrive as written */
        tcsetattr(slave, TCSANOW, &t);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out_pipe, O_CLOEXEC) < 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(err_pipe, O_CLOEXEC) < 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }

    // Built before the fork, from this function's own copies of the vectors, so the child already
    // has its argument arrays and they stay valid until execve.
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Done here and again in the parent. Whichever runs first, the group exists before the
        // parent signals it and before the program starts children of its own.
        setpgid(0, 0);
        int in_fd = want_stdin ? in_pipe[0] : open("/dev/null", O_RDONLY);
        // dup2 gives descriptors 0, 1 and 2 without the close-on-exec flag, while the originals
        // keep it and vanish at execve. The program starts with its three standard streams and
        // none of the pipes' other ends.
        dup2(in_fd, 0);
        dup2(tty ? slave : out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (chdir(dir.c_str()) < 0) {
            dprintf(2, "e2e_runner: chdir %s: %s\n", dir.c_str(), std::strerror(errno));
            _exit(127);
        }
        /* Root's file-permission override goes (it is not in the bounding
         * set any more, so the program does not get it at exec). */
        if (drop_override && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                              prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
            dprintf(2, "e2e_runner: cannot drop CAP_DAC_OVERRIDE: %s\n", std::strerror(errno));
            _exit(127);
        }
        execve(args[0], args.data(), envp.data());
        dprintf(2, "e2e_runner: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // Fails without harm if the child has already reached execve, because the child has then made
    // its group itself.
    setpgid(pid, pid);
    s->proc.pid = pid;
    // The runner must let go of the child's ends. While it held a write end of the output pipes,
    // end of file would not arrive after the program had gone, and pump would wait until the
    // deadline.
    if (want_stdin) {
        close(in_pipe[0]);
        s->in = in_pipe[1];
        set_nonblocking(s->in);
    }
    if (tty) {
        close(slave);
        s->out = master;
    } else {
        close(out_pipe[1]);
        s->out = out_pipe[0];
    }
    close(err_pipe[1]);
    s->err = err_pipe[0];
    // drain reads until there is nothing left, so a blocking descriptor would stop the runner
    // there.
    set_nonblocking(s->out);
    set_nonblocking(s->err);
    return true;
}

/* Starts a helper in its own process group with no standard input, its
 * output discarded and its standard error to `err_path`. */
bool start_helper(std::vector<std::string> argv, std::vector<std::string> env,
                  const std::string &dir, const std::string &err_path, child *c, std::string *error)
{
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    // The file is created by the parent, so a bad path is reported as an error here; it holds the
    // helper's messages for the failure report. Since no pipe is involved, nobody has to read
    // along to keep the helper from blocking.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) {
        *error = err_path + ": " + std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(err);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        if (chdir(dir.c_str()) < 0) _exit(127);
        execve(args[0], args.data(), envp.data());
        dprintf(2, "e2e_runner: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    close(err);
    c->pid = pid;
    return true;
}

/* Reads what is there; false at end of stream (EOF, or EIO on a
 * pseudo-terminal whose other side closed). */
bool drain(int fd, std::string *into)
{
    char buf[65536];
    // Requires a non-blocking descriptor. True means nothing more for now, and an interrupted read
    // counts as that too because pump comes round again; what has been read is already in into.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
}

/* Pumps the given streams until every process in `wait_for` has exited and
 * the streams marked `until_end` are at their end, or the deadline passes.
 * The others are read along the way. */
struct stream {
    // Pointers to the caller's variables, so a descriptor that pump closes is seen as -1 by the
    // caller, and one opened later is picked up: with appear, quillsim's streams are still -1 when
    // the list is built and come to life inside a tick.
    int *fd;
    std::string *text;
    // When false the stream is read so that its writer does not block on a full pipe, but it does
    // not hold pump back from returning.
    bool until_end = true;
};

// True means that the awaited processes have exited and the streams that matter have ended; both
// are needed, since output can still sit in a pipe after the exit and a child left behind can keep
// it open. False means the deadline came first, and the caller has to kill what still runs. With a
// null write_fd, to_write and written are not used.
bool pump(std::vector<stream> reads, int *write_fd, const std::string &to_write, size_t *written,
          std::vector<child *> wait_for, clock_type::time_point deadline,
          const std::function<void()> &tick = {})
{
    for (;;) {
        // Runs before the test for the end, so text read in the previous round is still seen by
        // the tick even when the program exited right after printing it.
        if (tick) tick();
        for (child *c : wait_for)
            reap(*c, false);
        bool all_exited =
            std::all_of(wait_for.begin(), wait_for.end(), [](child *c) { return c->exited; });
        std::vector<pollfd> fds;
        for (auto &r : reads)
            if (*r.fd >= 0) fds.push_back({*r.fd, POLLIN, 0});
        if (write_fd && *write_fd >= 0) {
            // Closing is how the program learns that its input has ended. With nothing to write
            // this happens in the first round.
            if (*written >= to_write.size()) {
                close(*write_fd);
                *write_fd = -1;
            } else {
                fds.push_back({*write_fd, POLLOUT, 0});
            }
        }
        bool reads_open = std::any_of(reads.begin(), reads.end(),
                                      [](const stream &r) { return r.until_end && *r.fd >= 0; });
        if (all_exited && !reads_open) return true;
        double left = seconds_left(deadline);
        if (left <= 0) return false;
        // The exit of a process does not wake poll, so a round sleeps 21 ms at most before the
        // processes are checked again. With 5 s left the wait is 21 ms; with half a millisecond
        // left it is 1 ms, the added 1 preventing a busy loop on a wait of zero.
        int wait_ms = (int)std::min(left * 1000.0, 20.0) + 1;
        poll(fds.data(), fds.size(), wait_ms);
        // Streams are read without looking at poll's results: they do not block, and a hang-up is
        // then noticed by drain in the same way as data.
        for (auto &r : reads) {
            if (*r.fd >= 0 && !drain(*r.fd, r.text)) {
                close(*r.fd);
                *r.fd = -1;
            }
        }
        if (write_fd && *write_fd >= 0 && *written < to_write.size()) {
            // May take just part of the text when the pipe is nearly full; written remembers how
            // far it got, and the rest goes in later rounds while output is being read, so neither
            // side waits for the other for good.
            ssize_t n = write(*write_fd, to_write.data() + *written, to_write.size() - *written);
            if (n > 0)
                *written += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                close(*write_fd); /* the program stopped reading: EPIPE */
                *write_fd = -1;
            }
        }
    }
}

void close_fd(int *fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

/* Runs a short helper command to completion, collecting its output. */
struct result {
    // False when the command could not be started or ran out of time. The caller must look at it
    // before status, which for a killed command holds the signal.
    bool finished = false;
    int status = 0;
    std::string out, err;
};

result run(std::vector<std::string> argv, const std::vector<std::string> &env,
           const std::string &dir, clock_type::time_point deadline)
{
    result r;
    started s;
    std::string error;
    // Standard input is /dev/null, so a command that reads finds end of file at once instead of
    // waiting. If the start fails, the reason goes into r.err, where the caller's notes pick it
    // up.
    if (!start(argv, env, dir, false, false, &s, &error)) {
        r.err = error;
        return r;
    }
    r.finished =
        pump({{&s.out, &r.out}, {&s.err, &r.err}}, nullptr, "", nullptr, {&s.proc}, deadline);
    // Needed even after a normal end: it kills background processes that a shell line left in the
    // group, and it collects a command that ran out of time.
    kill_and_reap(s.proc);
    close_fd(&s.out);
    close_fd(&s.err);
    r.status = s.proc.status;
    return r;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

bool exited_zero(int status)
{
    // Death by a signal is not success, so the kind of ending is checked before the code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* ---- The store snapshot for sync: no ---- */

std::map<std::string, std::string> snapshot(const std::string &dir)
{
    // Maps each regular file's path, relative to dir, to its contents, so two snapshots can be
    // compared with == and the names of changed files listed.
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        files[fs::relative(it->path(), dir, ec).string()] = data.str();
    }
    return files;
}

/* ---- Reporting ---- */

std::string visible(const std::string &line)
{
    std::string out;
    // A backslash is doubled so that a real tab, shown as \t, cannot be confused with a backslash
    // followed by a t. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable; the escape
    // byte 0x1B appears as \x1B. The loop variable is unsigned so that those high bytes do not
    // compare as negative.
    for (unsigned char ch : line) {
        if (ch == '\t')
            out += "\\t";
        else if (ch == '\r')
            out += "\\r";
        else if (ch == '\\')
            out += "\\\\";
        else if (ch < 0x20 || ch == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        } else
            out += (char)ch;
    }
    return out;
}

std::vector<std::string> split_lines(const std::string &text, bool *noeol)
{
    // "a\nb\n" and "a\nb" both give the lines a and b; noeol tells them apart, false for the first
    // and true for the second. Empty text gives no lines, while "\n" gives one empty line.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    *noeol = !text.empty() && text.back() != '\n';
    return lines;
}

/* A line diff (longest common subsequence): ' ' both, '-' expected only,
 * '+' actual only. Trailing blanks are shown with a '$' line end. */
void print_diff(const std::string &what, const std::string &expected, const std::string &actual)
{
    bool e_noeol, a_noeol;
    auto e = split_lines(expected, &e_noeol);
    auto a = split_lines(actual, &a_noeol);
    std::fprintf(stderr, "  %s differs (- expected, + actual):\n", what.c_str());
    auto show = [](char mark, const std::string &line, bool last_noeol) {
        std::string v = visible(line);
        bool trailing = !line.empty() && (line.back() == ' ');
        std::fprintf(stderr, "    %c %s%s%s\n", mark, v.c_str(), trailing ? "$" : "",
                     last_noeol ? "   [no line end]" : "");
    };
    size_t n = e.size(), m = a.size();
    // Keeps the table's size bounded: 2000 by 2000 lines still get a real diff, and beyond that
    // product the two texts are listed one after the other.
    if (n * m > 4000000) {
        for (size_t i = 0; i < n; i++)
            show('-', e[i], e_noeol && i + 1 == n);
        for (size_t j = 0; j < m; j++)
            show('+', a[j], a_noeol && j + 1 == m);
        return;
    }
    // lcs[i][j] is the length of the longest common run of lines, gaps allowed, between expected
    // from line i on and actual from line j on. It is filled from the end, so the walk below can
    // go forward and look ahead. The extra row and column of zeros stand for a text that is used
    // up.
    std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] = (e[i] == a[j] && (i + 1 != n || j + 1 != m || e_noeol == a_noeol))
                            ? lcs[i + 1][j + 1] + 1
                            : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        // Must be the same test as in the table. Two last lines that differ just in having a line
        // end are not equal; otherwise the diff of "x" against "x\n" would show no difference at
        // all.
        bool same =
            i < n && j < m && e[i] == a[j] && (i + 1 != n || j + 1 != m || e_noeol == a_noeol);
        if (same) {
            show(' ', e[i], e_noeol && i + 1 == n);
            i++;
            j++;
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
            // Reached when skipping an actual line keeps at least as many matches as skipping an
            // expected one. On a tie the actual line comes first: expected a against actual b
            // prints + b and then - a. The test for i == n comes first in the condition, so no row
            // beyond the table is read.
            show('+', a[j], a_noeol && j + 1 == m);
            j++;
        } else {
            show('-', e[i], e_noeol && i + 1 == n);
            i++;
        }
    }
    if (n == 0 && m == 0) std::fprintf(stderr, "    (both empty?)\n");
}

void print_block(const std::string &title, const std::string &text)
{
    if (text.empty()) return;
    std::fprintf(stderr, "  %s:\n", title.c_str());
    bool noeol;
    for (auto &l : split_lines(text, &noeol))
        std::fprintf(stderr, "    | %s\n", visible(l).c_str());
}

/* ---- One case ---- */

struct options {
    // main has made bin absolute, and fixtures too when it was given, before a case sees them.
    std::string bin, fixtures, transport;
    std::string umockdev_preload, preload_first;
    bool keep = false;
};

/* run_case's result for a case of another transport; the runner exits with
 * it when every case was skipped (ctest's SKIP_RETURN_CODE). */
enum { CASE_SKIPPED = 77 };

int free_tcp_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for an unused port, and getsockname tells which one it chose. The
    // socket does not listen or connect and is closed again, so the port can be bound by quillsim.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool write_file(const std::string &path, const std::string &data)
{
    std::error_code ec;
    // The error code is not looked at, because a directory that could not be made shows as a
    // stream that failed to open.
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return (bool)out;
}

// Returns 0 for a pass, 1 for a failure and CASE_SKIPPED for a skip; main tells the last apart
// before it adds up failures. From the making of the scratch directory's contents on, steps add to
// failures instead of returning, later steps run only while it is empty, and control reaches
// finish and the report either way.
int run_case(const options &opt, const std::string &path)
{
    std::string name = path;
    case_file c;
    std::string error;
    if (!parse_case(path, &c, &error)) {
        std::fprintf(stderr, "FAIL %s\n  bad case file: %s\n", name.c_str(), error.c_str());
        return 1;
    }
    // An empty list means the case runs over every transport, so the search is made only when the
    // case named some.
    if (!c.only_transport.empty() && std::find(c.only_transport.begin(), c.only_transport.end(),
                                               opt.transport) == c.only_transport.end()) {
        std::printf("SKIP %s (not over %s)\n", name.c_str(), opt.transport.c_str());
        return CASE_SKIPPED;
    }
    /* The emulated bus needs quillusb and umockdev's preload library; a
     * node whose permissions must refuse the program needs a program
     * without root's override. */
    const bool umockdev = opt.transport == "umockdev";
    // Split now, substituted when quillusb is started. Two of its options also matter to the
    // runner: --node-mode asks for the permission check to count, and --framing serial tells
    // quillsim not to use NetSync frames.
    std::vector<std::string> usb_words;
    bool deny_node = false, serial_framed = false;
    if (umockdev) {
        if (!split_words(c.usb_device, &usb_words, &error)) {
            std::fprintf(stderr, "FAIL %s\n  bad case file: usb-device: %s\n", name.c_str(),
                         error.c_str());
            return 1;
        }
        for (size_t i = 0; i < usb_words.size(); i++) {
            deny_node = deny_node || usb_words[i] == "--node-mode";
            if (usb_words[i] == "--framing" && i + 1 < usb_words.size())
                serial_framed = usb_words[i + 1] == "serial";
        }
        std::string why;
        if (access((opt.bin + "/quillusb").c_str(), X_OK) != 0)
            why = "quillusb was not built: umockdev (libumockdev-dev) was missing at configure time";
        else if (opt.umockdev_preload.empty() || access(opt.umockdev_preload.c_str(), R_OK) != 0)
            why = "umockdev's preload library is not installed (package umockdev)";
        else if (deny_node && geteuid() == 0 && !may_drop_override())
            why = "root without CAP_SETPCAP: a device node cannot refuse the program";
        if (!why.empty()) {
            std::printf("SKIP %s (%s)\n", name.c_str(), why.c_str());
            return CASE_SKIPPED;
        }
    }

    // Checked before the scratch directory is made, so a skip leaves nothing behind.
    bool appear = !c.appear.empty();
    if (appear && opt.transport != "serial" && opt.transport != "serial-netsync") {
        std::printf("SKIP %s (appear: a serial device only)\n", name.c_str());
        return CASE_SKIPPED;
    }
    /* A device that appears later is named under /dev/, as a real one is:
     * /dev/shm is the part of /dev/ a test may write to. */
    std::string device_dir;
    if (appear) {
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to the literal.
        char shm[] = "/dev/shm/tidewire-e2e-XXXXXX";
        if (!mkdtemp(shm)) {
            std::printf("SKIP %s (appear: /dev/shm cannot be written: %s)\n", name.c_str(),
                        std::strerror(errno));
            return CASE_SKIPPED;
        }
        device_dir = shm;
    }
    // Removes the directory on whichever return is taken, a failing case included, where the
    // scratch directory is kept. It refers to device_dir, which is declared earlier and so
    // outlives it; an empty name means there is nothing to remove.
    struct remove_device_dir {
        const std::string &dir;
        ~remove_device_dir()
        {
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } device_dir_guard{device_dir};

    auto began = clock_type::now();
    // One budget for the whole case: init, setup, the program and the end of the sync all draw on
    // it. With the default of 20 s, a setup that takes 15 s leaves 5 s for the rest.
    auto deadline = began + std::chrono::seconds(c.timeout);

    const char *tmp = std::getenv("TMPDIR");
    std::string scratch_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/tidewire-e2e-XXXXXX";
    // Copied into a vector because mkdtemp writes the final name into its argument; the added zero
    // byte ends the string for it.
    std::vector<char> tmpl(scratch_template.begin(), scratch_template.end());
    tmpl.push_back('\0');
    if (!mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "FAIL %s\n  mkdtemp: %s\n", name.c_str(), std::strerror(errno));
        return 1;
    }
    std::string scratch = tmpl.data();

    places p;
    p.work = scratch + "/work";
    p.store = scratch + "/store";
    p.bin = opt.bin;
    p.fixtures = opt.fixtures;
    fs::create_directories(p.work);

    // The program and quillsim can need different spellings of one place. Over serial the program
    // opens the path ending in /work/quill, while quillsim is told serial: followed by that path;
    // over net both get the same string.
    std::string quillsim_port;
    if (opt.transport == "net" && c.debug) {
        /* A console connects out to the handheld's serial-over-TCP port. */
        int port = free_tcp_port();
        if (port < 0) {
            std::fprintf(stderr, "FAIL %s\n  no free TCP port\n", name.c_str());
            return 1;
        }
        p.port = "serial:net:127.0.0.1:" + std::to_string(port);
        quillsim_port = p.port;
    } else if (opt.transport == "net") {
        int port = free_tcp_port();
        if (port < 0) {
            std::fprintf(stderr, "FAIL %s\n  no free TCP port\n", name.c_str());
            return 1;
        }
        p.port = "net:127.0.0.1:" + std::to_string(port);
        quillsim_port = p.port;
    } else if (opt.transport == "usb" || umockdev) {
        /* The programs of bin/usb-fake see a fake USB handheld whose bulk
         * pipe is quillsim's NetSync-framed pseudo-terminal; over umockdev
         * quillusb's handheld has that pipe. */
        p.port = "usb:";
        quillsim_port = "serial:" + p.work + "/quill";
    } else if (appear) {
        p.port = device_dir + "/quill";
        quillsim_port = "serial:" + p.port;
    } else {
        p.port = p.work + "/quill";
        quillsim_port = "serial:" + p.port;
    }
    // Everything except net meets quillsim at a pseudo-terminal, whose link must exist before the
    // other side opens it.
    bool over_pty = opt.transport != "net";
    std::string pty_link = appear ? p.port : p.work + "/quill";

    // Doubles as the switch for the steps below: an entry here stops the later ones. Differences
    // in output go to diffs instead, so that all comparisons are still made and reported together.
    std::vector<std::string> failures; /* one line each; details follow */
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> diffs;
    std::string notes; /* extra output for the report */
    std::string qs_out, qs_err, prog_out, prog_err;
    bool timed_out = false;

    /* The environment the program, quillsim and shell lines see. */
    std::vector<std::string> env = {"PATH=" + p.bin + ":/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + p.work, "LANG=C"};
    if (opt.transport == "usb") env.push_back("TIDEWIRE_FAKE_USB=" + pty_link);
    bool case_sets_tz = false;
    for (auto &e : c.env)
        if (e.rfind("TZ=", 0) == 0) case_sets_tz = true;
    if (!case_sets_tz) env.push_back("TZ=UTC");
    /* Sanitizer settings from `make check-asan` must reach the programs. */
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    // A case's own setting wins over the defaults above, and a later line wins over an earlier
    // one, because entries with the same name are removed first. The comparison includes the
    // equals sign, so setting TZ does not remove TZDIR.
    for (auto &e : c.env) {
        std::string s = substitute(e, p);
        std::string key = s.substr(0, s.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &x) { return x.rfind(key + "=", 0) == 0; }),
                  env.end());
        env.push_back(s);
    }
    // Shell lines also get the places as variables, which the program itself does not. Since
    // substitute recognises $WORK but not ${WORK}, the braced form reaches the shell and is
    // expanded there.
    std::vector<std::string> shell_env = env;
    shell_env.push_back("WORK=" + p.work);
    shell_env.push_back("STORE=" + p.store);
    shell_env.push_back("PORT=" + p.port);
    shell_env.push_back("BIN=" + p.bin);
    shell_env.push_back("FIXTURES=" + p.fixtures);

    std::vector<std::string> words, qs_words;
    started prog, qs;
    child usbdev; /* quillusb */
    std::string usb_err_path = scratch + "/quillusb.err";
    std::map<std::string, std::string> before;
    // Kills first and reads afterwards, so what is read is the last that was written. Children
    // that were not started and descriptors that are -1 are passed over, so it fits after a
    // failure at whatever step.
    auto finish = [&]() {
        kill_and_reap(prog.proc);
        kill_and_reap(qs.proc);
        kill_and_reap(usbdev);
        /* Whatever the dead processes left in their pipes, for the report. */
        for (auto [fd, text] : {std::pair{&prog.out, &prog_out},
                                {&prog.err, &prog_err},
                                {&qs.out, &qs_out},
                                {&qs.err, &qs_err}})
            if (*fd >= 0) drain(*fd, text);
        for (int *fd : {&prog.in, &prog.out, &prog.err, &qs.out, &qs.err})
            close_fd(fd);
    };

    std::string quillsim = p.bin + "/quillsim";

    /* Files, store, setup. */
    for (auto &[file, body] : c.files)
        if (!write_file(p.work + "/" + file, body)) failures.push_back("cannot write " + file);

    if (failures.empty()) {
        // Run through the same run helper and clean environment as the setup lines, and finished
        // before them, so setup can already change the store.
        std::vector<std::string> init = {quillsim, "init", p.store};
        if (c.store == "demo") init.push_back("--demo");
        result r = run(init, env, p.work, deadline);
        if (!r.finished || !exited_zero(r.status)) {
            failures.push_back("quillsim init failed (" +
                               (r.finished ? describe_status(r.status) : "timed out") + ")");
            notes += r.out + r.err;
        }
    }
    if (failures.empty() && c.has_setup) {
        result r =
            run({"/bin/sh", "-e", "-c", substitute(c.setup, p)}, shell_env, p.work, deadline);
        if (!r.finished || !exited_zero(r.status)) {
            failures.push_back("setup failed (" +
                               (r.finished ? describe_status(r.status) : "timed out") + ")");
            notes += r.out + r.err;
        }
    }
    if (failures.empty() && !split_words(c.args, &words, &error))
        failures.push_back("args: " + error);
    if (failures.empty() && words.empty()) failures.push_back("args: empty command line");
    if (failures.empty() && !split_words(c.quillsim_options, &qs_words, &error))
        failures.push_back("quillsim: " + error);

    if (failures.empty()) {
        // Substitution comes after splitting, so quotes are not looked at again in a value and a
        // path with blanks remains one argument.
        for (auto &w : words)
            w = substitute(w, p);
        /* A bare name is a program of the build; failing that, a system
         * command such as sh from the clean PATH. */
        if (words[0].find('/') == std::string::npos) {
            std::string found = p.bin + "/" + words[0];
            std::string fake = p.bin + "/usb-fake/" + words[0];
            // Over usb a program's counterpart in usb-fake is preferred; one that has none there
            // is taken from the ordinary build.
            if (opt.transport == "usb" && access(fake.c_str(), X_OK) == 0) found = fake;
            // If the name is in none of the places, found keeps the path in bin. The start then
            // goes ahead and the child's message about execve names that path, with exit status
            // 127.
            if (access(found.c_str(), X_OK) != 0) {
                for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
                    std::string candidate = std::string(dir) + "/" + words[0];
                    if (access(candidate.c_str(), X_OK) == 0) {
                        found = candidate;
                        break;
                    }
                }
            }
            words[0] = found;
        }
        // Taken after setup and before quillsim starts, so changes made by setup do not count, but
        // whatever happens to the store from here on does.
        if (!c.sync) before = snapshot(p.store);
    }

    bool quillsim_started = false;
    // A function because it is called from two places: here before the program starts, or from the
    // tick once the awaited text has appeared.
    auto start_quillsim = [&]() {
        std::vector<std::string> qargs = {quillsim, "--store",       p.store,
                                          "--port", quillsim_port,   "--wait",
                                          "15",     "--wakeup-wait", "50"};
        if (c.debug) qargs.push_back("--debug");
        if (opt.transport == "serial-netsync" || opt.transport == "usb" ||
            (umockdev && !serial_framed)) {
            qargs.push_back("--framing");
            qargs.push_back("netsync");
        }
        // The case's own options come last, after the runner's standard ones.
        for (auto &w : qs_words)
            qargs.push_back(substitute(w, p));
        // Set before the attempt, so the tick does not try again each round after a start that
        // failed.
        quillsim_started = true;
        if (!start(qargs, env, p.work, false, false, &qs, &error))
            failures.push_back("cannot start quillsim: " + error);
    };
    if (failures.empty() && !appear) start_quillsim();

    if (failures.empty() && over_pty && !appear) {
        /* The program may only start once the link to the pseudo-terminal
         * exists: it opens the port by that name. */
        struct stat st;
        // lstat asks about the link itself and does not follow it to the terminal device. The loop
        // also ends when quillsim exits or time runs out, and each of those records a failure that
        // keeps the program from starting.
        while (lstat(pty_link.c_str(), &st) != 0) {
            reap(qs.proc, false);
            if (qs.proc.exited) {
                failures.push_back("quillsim ended before creating " + pty_link + " (" +
                                   describe_status(qs.proc.status) + ")");
                break;
            }
            if (seconds_left(deadline) <= 0) {
                failures.push_back("timed out waiting for quillsim to create " + pty_link);
                timed_out = true;
                break;
            }
            // quillsim's output is read while waiting, so it cannot block on a full pipe before it
            // has made the link.
            drain(qs.out, &qs_out);
            drain(qs.err, &qs_err);
            usleep(10000);
        }
    }

    /* The emulated bus: quillusb makes it and says where, and plugs the
     * handheld in once the program listens on it. */
    std::vector<std::string> prog_env = env;
    if (failures.empty() && umockdev) {
        std::string ready = scratch + "/umockdev-root";
        std::vector<std::string> uargs = {opt.bin + "/quillusb", "--link", pty_link,
                                          "--ready",          ready,
                                          "--log",            p.work + "/usb.log",
                                          "--preload",        opt.umockdev_preload};
        for (auto &w : usb_words)
            uargs.push_back(substitute(w, p));
        if (!start_helper(uargs, env, p.work, usb_err_path, &usbdev, &error))
            failures.push_back("cannot start quillusb: " + error);
        std::string root;
        // quillusb puts the bus's root directory on the first line of the ready file. Until that
        // line is there the file is opened afresh every 10 ms; a failure added in the loop ends it
        // through its condition.
        while (failures.empty()) {
            std::ifstream in(ready);
            if (std::getline(in, root) && !root.empty()) break;
            reap(usbdev, false);
            if (usbdev.exited) {
                failures.push_back("quillusb ended before making the bus (" +
                                   describe_status(usbdev.status) + ")");
            } else if (seconds_left(deadline) <= 0) {
                failures.push_back("timed out waiting for quillusb to make the bus");
                timed_out = true;
            }
            usleep(10000);
        }
        prog_env.push_back("UMOCKDEV_DIR=" + root);
        std::string preload = opt.umockdev_preload;
        // The dynamic loader takes the libraries in the order listed, so the one that must come
        // first is put in front.
        if (!opt.preload_first.empty()) preload = opt.preload_first + ":" + preload;
        prog_env.push_back("LD_PRELOAD=" + preload);
    }

    if (failures.empty()) {
        if (!start(words, prog_env, p.work, true, c.tty, &prog, &error, c.tty_input,
                   deny_node && geteuid() == 0))
            failures.push_back("cannot start the program: " + error);
    }

    if (failures.empty()) {
        size_t written = 0;
        /* Fed by `tick` instead of all at once: a line at a time in step
         * with the prompt, or from a terminal, or held open. */
        bool fed = c.tty_input || !c.prompt.empty() || !c.interrupt.empty() || !c.end_input;
        // Pieces keep their newline, and the last may lack one: "a\nb" gives "a\n" and "b". For
        // empty input there are no pieces and just the end of input remains to be sent.
        std::vector<std::string> lines;
        for (size_t at = 0; at < c.stdin_text.size();) {
            size_t nl = c.stdin_text.find('\n', at);
            size_t end = nl == std::string::npos ? c.stdin_text.size() : nl + 1;
            lines.push_back(c.stdin_text.substr(at, end - at));
            at = end;
        }
        size_t next_line = 0;
        bool input_ended = false, interrupted = false;
        // Called once per round of pump with the output read so far. It first looks at whether the
        // interrupt is due, then sends the lines that are due, then ends the input. Flags and
        // next_line live outside it, so a call goes on where the last one stopped.
        auto feed = [&]() {
            if (!c.interrupt.empty() && !interrupted &&
                prog_out.find(c.interrupt) != std::string::npos) {
                kill(prog.proc.pid, SIGINT);
                interrupted = true;
            }
            if (prog.in < 0 || input_ended) return;
            // Counted afresh from the whole output in each call, so a prompt split between two
            // reads is found once its second half is there.
            size_t prompts = 0;
            if (!c.prompt.empty())
                for (size_t at = prog_out.find(c.prompt); at != std::string::npos;
                     at = prog_out.find(c.prompt, at + c.prompt.size()))
                    prompts++;
            // With prompt_start 1 and two lines, the first line goes out at the first prompt, the
            // second at the second, and the end of input, asked as k = 2, at the third. Without a
            // prompt everything is due at once.
            auto due = [&](size_t k) { return c.prompt.empty() || prompts >= c.prompt_start + k; };
            // The descriptor does not block, so a full pipe or terminal is retried after a
            // millisecond. Another error, such as a reader that has gone, drops the rest of the
            // text; pump then notices the exit.
            auto put = [&](const std::string &text) {
                size_t done = 0;
                while (done < text.size()) {
                    ssize_t n = write(prog.in, text.data() + done, text.size() - done);
                    if (n > 0)
                        done += (size_t)n;
                    else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        usleep(1000);
                    else
                        return;
                }
            };
            while (next_line < lines.size() && due(next_line)) {
                put(lines[next_line]);
                /* A terminal hands over a line without its end on ^D. */
                if (c.tty_input && lines[next_line].back() != '\n') put("\x04");
                next_line++;
            }
            if (next_line == lines.size() && c.end_input && c.interrupt.empty() &&
                due(next_line)) {
                // On a terminal ^D at the start of a line is the end of input, and the terminal
                // stays open. After a last line without a newline, one ^D has already handed over
                // the partial line, so this second one finds the line empty and ends the input.
                // Closing the master hangs the terminal up, which is what "hangup" wants; for a
                // pipe, closing is the normal end.
                if (c.tty_input && !c.hang_up_input) {
                    put("\x04");
                } else {
                    close(prog.in);
                    prog.in = -1;
                }
                // Needed for the terminal case, where prog.in stays open: without it another ^D
                // would be written in each round.
                input_ended = true;
            }
        };
        /* `interrupt-when:` sends the program one SIGINT once the file
         * holds the text, as a user pressing ^C at that point would. */
        bool file_interrupted = c.interrupt_file.empty();
        std::string watched = substitute(c.interrupt_file, p);
        // Reads the file anew in each round. A file that does not exist yet gives empty text,
        // which does not hold the awaited words, so the wait simply goes on.
        auto watch = [&]() {
            if (file_interrupted) return;
            std::ifstream in(watched, std::ios::binary);
            std::ostringstream data;
            data << in.rdbuf();
            if (data.str().find(c.interrupt_file_text) == std::string::npos) return;
            // Sent to the program alone, not to its group.
            kill(prog.proc.pid, SIGINT);
            file_interrupted = true;
        };
        /* `appear:` starts quillsim, which makes the device, once the
         * program says it waits for it. */
        auto appear_when_due = [&]() {
            if (appear && !quillsim_started && prog_out.find(c.appear) != std::string::npos)
                start_quillsim();
        };
        // Runs at the top of each round of pump, and so sees the output gathered in the round
        // before.
        auto tick = [&]() {
            watch();
            appear_when_due();
            if (fed) feed();
        };
        // Waits for the program and its two streams; quillsim's are read along so it cannot stall.
        // When fed, pump is given no input descriptor because feed owns prog.in and closes it;
        // otherwise pump writes the whole text and closes it.
        bool ok = fed ? pump({{&prog.out, &prog_out},
                              {&prog.err, &prog_err},
                              {&qs.out, &qs_out, false},
                              {&qs.err, &qs_err, false}},
                             nullptr, "", nullptr, {&prog.proc}, deadline, tick)
                      : pump({{&prog.out, &prog_out},
                              {&prog.err, &prog_err},
                              {&qs.out, &qs_out, false},
                              {&qs.err, &qs_err, false}},
                             &prog.in, c.stdin_text, &written, {&prog.proc}, deadline, tick);
        // The interrupt is the point of such a case, so a program that ended without it fails even
        // when its output matches.
        if (ok && !file_interrupted)
            failures.push_back("interrupt-when: " + watched + " never held '" +
                               c.interrupt_file_text + "'");
        /* `pump` returns once the program is gone and its streams closed;
         * quillsim's streams may still be open. */
        if (!ok) {
            timed_out = true;
            failures.push_back("timed out after " + std::to_string(c.timeout) +
                               " s waiting for the program");
        } else if (appear && !quillsim_started) {
            failures.push_back("appear: the program's standard output never held '" + c.appear +
                               "'");
        } else if (c.sync) {
            // The program has ended by now, and quillsim gets what is left of the case's time to
            // end too. Now its streams must reach their end as well, so the report has its
            // complete output.
            if (!pump({{&qs.out, &qs_out}, {&qs.err, &qs_err}}, nullptr, "", nullptr, {&qs.proc},
                      deadline)) {
                timed_out = true;
                failures.push_back("timed out after " + std::to_string(c.timeout) +
                                   " s waiting for quillsim to end the sync");
            } else if (c.sync_lost) {
                /* quillsim's status for a sync that ended without EndOfSync. */
                if (!WIFEXITED(qs.proc.status) || WEXITSTATUS(qs.proc.status) != 2)
                    failures.push_back("quillsim did not report a lost connection (" +
                                       describe_status(qs.proc.status) + ")");
            } else if (!exited_zero(qs.proc.status)) {
                failures.push_back("quillsim did not complete a sync (" +
                                   describe_status(qs.proc.status) + ")");
            }
        } else {
            // Without a sync quillsim would go on waiting, so it is told to stop and given up to 3
            // s, or less if the deadline is nearer, before it is killed. Its exit status is not
            // judged here; the store's contents are, further down.
            kill_group(qs.proc, SIGTERM);
            auto grace = std::min(deadline, clock_type::now() + std::chrono::seconds(3));
            if (!pump({{&qs.out, &qs_out}, {&qs.err, &qs_err}}, nullptr, "", nullptr, {&qs.proc},
                      grace))
                kill_and_reap(qs.proc);
        }
    }
    // Must be read before finish, because kill_and_reap marks a process it had to kill as exited
    // too, and a killed program would then pass for one that ended by itself.
    bool program_ran = prog.proc.pid > 0 && prog.proc.exited;
    /* quillusb leaves its log complete when asked to stop; ending on its
     * own is a failure. */
    if (usbdev.pid > 0) {
        // The check comes before the signal: an exit found here cannot be the answer to the
        // runner's own SIGTERM.
        reap(usbdev, false);
        if (usbdev.exited) {
            failures.push_back("quillusb ended during the case (" +
                               describe_status(usbdev.status) + ")");
        } else {
            kill(usbdev.pid, SIGTERM);
            auto grace = clock_type::now() + std::chrono::seconds(3);
            while (!reap(usbdev, false) && clock_type::now() < grace)
                usleep(5000);
            if (!usbdev.exited) failures.push_back("quillusb did not stop when asked");
        }
    }
    finish();

    // After a timeout the output is incomplete, so comparing it would add noise; it is printed as
    // "so far" in the report instead.
    if (program_ran && !timed_out) {
        if (prog_out != substitute(c.expected_stdout, p))
            diffs.push_back({"standard output", {substitute(c.expected_stdout, p), prog_out}});
        if (prog_err != substitute(c.expected_stderr, p))
            diffs.push_back({"standard error", {substitute(c.expected_stderr, p), prog_err}});
        int st = prog.proc.status;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != c.expected_status)
            failures.push_back("expected exit status " + std::to_string(c.expected_status) +
                               ", got " + describe_status(st));
        if (!c.sync) {
            // Safe to compare at this point because finish has ended quillsim, so no write to the
            // store is still under way.
            auto now = snapshot(p.store);
            if (now != before) {
                std::string changed;
                // Two passes are needed for the names: the first finds new and changed files, the
                // second those that are gone.
                for (auto &[f, data] : now)
                    if (!before.count(f) || before[f] != data) changed += " " + f;
                for (auto &[f, data] : before)
                    if (!now.count(f)) changed += " " + f + "(removed)";
                failures.push_back("sync: no, but the store changed:" + changed);
            }
        }
        // Judged by standard output; standard error goes into the notes when that differs. These
        // commands get at least 5 s of their own, so a case that used up nearly all its time is
        // still checked properly.
        for (auto &a : c.after) {
            std::string command = substitute(a.command, p);
            result r = run({"/bin/sh", "-c", command}, shell_env, p.work,
                           std::max(deadline, clock_type::now() + std::chrono::seconds(5)));
            if (!r.finished) {
                failures.push_back("after '" + command + "' timed out");
                continue;
            }
            std::string expected = substitute(a.expected, p);
            if (r.out != expected) {
                diffs.push_back(
                    {"output of 'after " + command + "' (line " + std::to_string(a.line) + ")",
                     {expected, r.out}});
                if (!r.err.empty()) notes += "after " + command + ", standard error:\n" + r.err;
            }
        }
    }

    double took = std::chrono::duration<double>(clock_type::now() - began).count();
    if (failures.empty() && diffs.empty()) {
        std::printf("PASS %s (%s, %.2f s)\n", name.c_str(), opt.transport.c_str(), took);
        std::fflush(stdout);
        if (!opt.keep) {
            std::error_code ec;
            fs::remove_all(scratch, ec);
        }
        return 0;
    }

    std::fprintf(stderr, "FAIL %s (%s, %.2f s)\n", name.c_str(), opt.transport.c_str(), took);
    std::string shown;
    // Shows the words as they were started, after substitution and with the program's full path.
    // Quotes are added around an empty word or one with blanks or shell characters, so the borders
    // between arguments can be seen.
    for (auto &w : words) {
        bool plain = !w.empty() && w.find_first_of(" \t'\"\\$") == std::string::npos;
        shown += (shown.empty() ? "" : " ") + (plain ? w : "'" + w + "'");
    }
    std::fprintf(stderr, "  command: %s\n", shown.c_str());
    for (auto &f : failures)
        std::fprintf(stderr, "  %s\n", f.c_str());
    for (auto &[what, texts] : diffs)
        print_diff(what, texts.first, texts.second);
    // Printed when the outputs were not compared; after a comparison the diffs already show them.
    if (timed_out || !program_ran) {
        print_block("program standard output so far", prog_out);
        print_block("program standard error so far", prog_err);
    }
    print_block("notes", notes);
    print_block("quillsim standard output", qs_out);
    print_block("quillsim standard error", qs_err);
    if (umockdev) {
        // quillusb's messages went to a file in the scratch directory, outside work, so that they
        // do not appear among the program's files.
        std::ifstream in(usb_err_path);
        std::ostringstream text;
        text << in.rdbuf();
        print_block("quillusb standard error", text.str());
        std::ifstream log(p.work + "/usb.log");
        std::ostringstream log_text;
        log_text << log.rdbuf();
        print_block("quillusb's log", log_text.str());
    }
    std::fprintf(stderr, "  scratch directory kept: %s\n", scratch.c_str());
    return 1;
}

void usage()
{
    std::fprintf(stderr, "usage: e2e_runner --bin DIR --fixtures DIR "
                         "--transport net|serial|serial-netsync|usb|umockdev "
                         "[--umockdev-preload LIB] [--preload-first LIB] [--keep] CASE...\n");
}

} // namespace

// Exits with 2 for a wrong command line, 1 when a case failed, CASE_SKIPPED when all were skipped
// and 0 otherwise. The cases run one after another, and a failure does not stop the rest.
int main(int argc, char **argv)
{
    options opt;
    opt.transport = "net";
    std::vector<std::string> cases;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--bin" || a == "--fixtures" || a == "--transport" ||
             a == "--umockdev-preload" || a == "--preload-first") &&
            i + 1 < argc) {
            // Reached only when a value follows. An option standing last on the line fails that
            // test, falls through to the branch for unknown options and prints the usage.
            std::string v = argv[++i];
            (a == "--bin"                ? opt.bin
             : a == "--fixtures"         ? opt.fixtures
             : a == "--transport"        ? opt.transport
             : a == "--umockdev-preload" ? opt.umockdev_preload
                                         : opt.preload_first) = v;
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else {
            cases.push_back(a);
        }
    }
    const bool known = opt.transport == "net" || opt.transport == "serial" ||
                       opt.transport == "serial-netsync" || opt.transport == "usb" ||
                       opt.transport == "umockdev";
    // --fixtures may be left out, and $FIXTURES then becomes empty text; --bin and at least one
    // case are required.
    if (opt.bin.empty() || cases.empty() || !known) {
        usage();
        return 2;
    }
    std::error_code ec;
    // The programs run with the case's work directory as their own, where a relative path would no
    // longer lead to the build.
    opt.bin = fs::absolute(opt.bin, ec).string();
    if (!opt.fixtures.empty()) opt.fixtures = fs::absolute(opt.fixtures, ec).string();
    // Writing to a program that has stopped reading would otherwise kill the runner; with the
    // signal ignored, write fails with EPIPE, and pump closes the input and goes on.
    std::signal(SIGPIPE, SIG_IGN);

    int failed = 0, skipped = 0;
    for (auto &c : cases) {
        int r = run_case(opt, c);
        if (r == CASE_SKIPPED)
            skipped++;
        else
            failed += r;
    }
    if (failed) return 1;
    // A mixture of passes and skips counts as success; the skip code is kept for a run in which no
    // case was tried.
    return skipped == (int)cases.size() ? CASE_SKIPPED : 0;
}
