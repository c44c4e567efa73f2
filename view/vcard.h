/*
 * A small vCard 3.0 (RFC 2426, on RFC 2425's content lines) reader and
 * writer. The address book needs a dozen properties, each a line of text;
 * the vCard libraries Debian has come with a desktop framework each
 * (Evolution's libebook with GLib, KDE's KContacts with Qt), which is far
 * more than this takes. What is written is checked against python3-vobject
 * in the tests.
 */
#ifndef VIEW_VCARD_H
#define VIEW_VCARD_H

#include <string>
#include <vector>

struct vcard_param {
    std::string name;                /* upper case; "TYPE" for a bare value (as vCard 2.1 writes them) */
    std::vector<std::string> values; /* unquoted */
};

struct vcard_prop {
    std::string group;
    std::string name; /* upper case */
    std::vector<vcard_param> params;
    std::string value; /* as the line holds it, escapes and all */
    int line = 0;
};

/* One content line (unfolded) as a property. False with `*why`. */
bool vcard_parse_prop(const std::string &line, int number, vcard_prop *out, std::string *why);
/* Whether a TYPE parameter of the property holds `type` (any case). */
bool vcard_has_type(const vcard_prop &p, const char *type);
/* The values of a parameter, or an empty list. */
std::vector<std::string> vcard_param_values(const vcard_prop &p, const char *name);

/* A TEXT value unescaped (\n \N \\ \, \;). */
std::string vcard_text(const std::string &raw);
/* A structured value's components (split at ';' that are not escaped),
 * each unescaped. */
std::vector<std::string> vcard_components(const std::string &raw);
/* A list value's items (split at ',' that are not escaped), unescaped. */
std::vector<std::string> vcard_list(const std::string &raw);

/* A TEXT value escaped for writing (\\, \,, \; and \n). */
std::string vcard_escape(const std::string &text);
/* A parameter value, in quotes when it needs them (a DQUOTE in it becomes
 * an apostrophe, which is all a quoted value cannot hold). */
std::string vcard_param_value(const std::string &value);
/* NAME[;PARAMS]:VALUE folded, with CRLF. `params` is written as it is
 * (";TYPE=WORK"), `value` too (escape it first). */
std::string vcard_line(const std::string &name, const std::string &params, const std::string &value);

#endif
