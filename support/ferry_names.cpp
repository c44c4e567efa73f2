/*
 * The reversible mapping between database names and file names (names.h).
 * Escaping is by byte: the handheld's names are in its own single-byte
 * character set, so nothing here decodes characters.
 */
#include "support/ferry_names.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{

bool unsafe(unsigned char c)
{
    // '%' is in the set because it starts an escape; left bare, a name holding "%41" would read
    // back as "A".
    return c < 0x20 || c >= 0x7F || std::strchr("/\\:*?\"<>|%", c) != nullptr;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void escape(unsigned char c, std::string *out)
{
    static const char digits[] = "0123456789ABCDEF";
    *out += '%';
    *out += digits[c >> 4];
    *out += digits[c & 15];
}

} // namespace

// Escapes byte by byte, so ".a/b." becomes "%2Ea%2Fb%2E.pdb", which ferry_name_from_file turns
// back into the same name.
std::string ferry_file_name(const std::string &db_name, bool resource)
{
    std::string out;
    for (size_t i = 0; i < db_name.size(); i++) {
        unsigned char c = (unsigned char)db_name[i];
        // A dot is escaped only at either end and a space only at the end; elsewhere both stay
        // readable.
        bool edge = (i == 0 && c == '.') || (i + 1 == db_name.size() && (c == ' ' || c == '.'));
        if (unsafe(c) || edge)
            escape(c, &out);
        else
            out += (char)c;
    }
    return out + (resource ? ".prc" : ".pdb");
}

// Writes `*db_name` only on success; on false the caller's string is untouched.
bool ferry_name_from_file(const std::string &file_name, std::string *db_name)
{
    size_t slash = file_name.rfind('/');
    std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
    // At least one character must precede the four of the extension, so a bare ".pdb" is refused.
    if (base.size() < 5) return false;
    std::string ext = base.substr(base.size() - 4);
    for (char &c : ext)
        c = (char)std::tolower((unsigned char)c);
    if (ext != ".pdb" && ext != ".prc") return false;
    base.resize(base.size() - 4);
    std::string name;
    for (size_t i = 0; i < base.size(); i++) {
        if (base[i] != '%') {
            name += base[i];
            continue;
        }
        // The extension is already cut off, so both digits must come from the name itself:
        // "a%4.pdb" fails here.
        if (i + 2 >= base.size()) return false;
        int hi = hex_value(base[i + 1]), lo = hex_value(base[i + 2]);
        // "%00" is refused too, so no escape can put a NUL into the name.
        if (hi < 0 || lo < 0 || hi * 16 + lo == 0) return false;
        name += (char)(hi * 16 + lo);
        i += 2;
    }
    *db_name = name;
    return true;
}

std::string ferry_printable(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        // Escaping the backslash keeps a literal "\x41" in a name distinct from an escaped byte;
        // bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out;
}
