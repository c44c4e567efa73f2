/* calpush's date expressions: any text parses to a time or to -1, and
 * parsing does not depend on anything after the text's end. */
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "parse_date.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "America/New_York", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    /* An exact-size copy with its NUL, so a read beyond it is caught. */
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    (void)parse_date_text(text.get());
    return 0;
}
