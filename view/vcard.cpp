/*
 * vCard content lines (vcard.h).
 */
#include "view/vcard.h"

#include <strings.h>

#include "view/text.h"

namespace
{

// Only the ASCII letters a to z change, whatever the locale, so the bytes of a UTF-8 character
// pass through untouched.
std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return s;
}

bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::vector<std::string> split(const std::string &raw, char sep)
{
    // Starting with one empty piece means the result is never empty: "" gives one empty string,
    // and "a;;b" split at ';' gives "a", "" and "b".
    std::vector<std::string> out(1);
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        // The escape is taken before the separator test, so "a\;b" stays one piece, "a;b". A
        // backslash that ends the text has nothing to escape and is kept as it is.
        if (c == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            out.back() += n == 'n' || n == 'N' ? '\n' : n;
        } else if (c == sep) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

} // namespace

// Reads from left to right with one index: name, then parameters, then ':' and the value. On
// false, `*out` may already hold the line number, group, name and some parameters, so callers
// should not use it; `*why` is set only then.
bool vcard_parse_prop(const std::string &line, int number, vcard_prop *out, std::string *why)
{
    *out = vcard_prop{};
    out->line = number;
    size_t i = 0;
    std::string name;
    while (i < line.size() && (name_char(line[i]) || line[i] == '.')) name += line[i++];
    // The last dot divides group from name, so "item1.tel" gives the group "item1" and the name
    // "TEL".
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        out->group = name.substr(0, dot);
        name = name.substr(dot + 1);
    }
    if (name.empty()) {
        *why = "no property name";
        return false;
    }
    out->name = upper(name);
    while (i < line.size() && line[i] == ';') {
        i++;
        std::string pname;
        while (i < line.size() && name_char(line[i])) pname += line[i++];
        vcard_param p;
        if (i < line.size() && line[i] == '=') {
            p.name = upper(pname);
            i++;
            for (;;) {
                std::string v;
                // Inside quotes ',', ';' and ':' are plain text; without them each ends the value.
                // A quote counts only as the value's first character.
                if (i < line.size() && line[i] == '"') {
                    size_t end = line.find('"', i + 1);
                    if (end == std::string::npos) {
                        *why = "a parameter value's quotes are not closed";
                        return false;
                    }
                    v = line.substr(i + 1, end - i - 1);
                    i = end + 1;
                } else {
                    while (i < line.size() && line[i] != ',' && line[i] != ';' && line[i] != ':') v += line[i++];
                }
                p.values.push_back(v);
                if (i < line.size() && line[i] == ',') {
                    i++;
                    continue;
                }
                break;
            }
        } else {
            if (pname.empty()) {
                *why = "an empty parameter";
                return false;
            }
            p.name = "TYPE";
            p.values.push_back(pname);
        }
        // A repeated parameter stays a separate entry, which is why the lookups below go through
        // the whole list.
        out->params.push_back(p);
    }
    if (i >= line.size() || line[i] != ':') {
        *why = "no ':' after the property's name and parameters";
        return false;
    }
    // Only the first ':' outside a quoted parameter value divides the line; later ones belong to
    // the value, which stays escaped because only the caller knows whether it is a text, a list or
    // components.
    out->value = line.substr(i + 1);
    return true;
}

bool vcard_has_type(const vcard_prop &p, const char *type)
{
    for (const vcard_param &k : p.params)
        if (k.name == "TYPE")
            for (const std::string &v : k.values)
                if (strcasecmp(v.c_str(), type) == 0) return true;
    return false;
}

std::vector<std::string> vcard_param_values(const vcard_prop &p, const char *name)
{
    std::vector<std::string> out;
    // The comparison is exact and parsed names are upper case, so `name` must be given in upper
    // case.
    for (const vcard_param &k : p.params)
        if (k.name == name) out.insert(out.end(), k.values.begin(), k.values.end());
    return out;
}

std::string vcard_text(const std::string &raw)
{
    std::string out;
    // Works as split() does but without a separator: an unescaped ',' or ';' is kept as text.
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            out += n == 'n' || n == 'N' ? '\n' : n;
        } else {
            out += raw[i];
        }
    }
    return out;
}

std::vector<std::string> vcard_components(const std::string &raw)
{
    return split(raw, ';');
}

std::vector<std::string> vcard_list(const std::string &raw)
{
    return split(raw, ',');
}

std::string vcard_escape(const std::string &text) { return view_escape_text(text); }

std::string vcard_param_value(const std::string &value)
{
    std::string v = value;
    bool quote = false;
    // The loop edits the copy in place, so a"b;c is returned as "a'b;c" with the outer quotes
    // added.
    for (char &c : v) {
        if (c == '"') c = '\'';
        if (c == ';' || c == ':' || c == ',' || c == ' ') quote = true;
    }
    return quote ? "\"" + v + "\"" : v;
}

std::string vcard_line(const std::string &name, const std::string &params, const std::string &value)
{
    return view_fold(name + params + ":" + value);
}
