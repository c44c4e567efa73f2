/*
 * Text from the handheld made safe for a terminal. A database, picture,
 * note, category or user name may hold any byte, escape sequences among
 * them, which would retitle or recolour the user's terminal (or worse) if
 * printed as they are. Every name a program prints goes through here.
 * Escaping is by byte: the handheld's texts are in its own single-byte
 * character set, so nothing here decodes characters.
 */
#include "support/conduit.h"

#include <cstdio>
#include <cstring>

namespace
{

/* C0 controls, DEL, and C1 controls (0x80 to 0x9F), which a terminal in an
 * 8-bit mode takes as controls too (0x9B is CSI there). */
bool control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

std::string escape(const char *text, size_t length, bool keep_lines)
{
    std::string out;
    if (!text) return out;
    length = strnlen(text, length);
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        bool kept = keep_lines && (c == '\n' || c == '\t');
        if ((control_byte(c) && !kept) || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

} // namespace

std::string printable_name(const char *name, size_t length)
{
    return escape(name, length, false);
}

std::string printable_name(const std::string &name)
{
    return escape(name.c_str(), name.size(), false);
}

std::string printable_lines(const char *text, size_t length)
{
    return escape(text, length, true);
}
