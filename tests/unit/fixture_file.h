/* Reading a test's fixture. A fixture that is missing or unreadable ends the
 * test at once with the file's name, instead of letting the test run on an
 * empty recording into a crash or a timeout. */
#ifndef TESTS_UNIT_FIXTURE_FILE_H
#define TESTS_UNIT_FIXTURE_FILE_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

/* The whole of `path`; exits the test process with a message if it cannot
 * be read (each test runs in a process of its own under ctest). */
inline std::string fixture_contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "missing test fixture: %s\n", path.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Exits the same way when the directory `path` is missing. */
inline void require_fixture_dir(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "missing test fixture directory: %s\n", path.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

#endif
