/*
 * Reading and writing the record of what the view wrote (state.h).
 */
#include "view/state.h"

#include <nlohmann/json.hpp>

#include "view/text.h"

using nlohmann::json;

namespace
{

// Writes two lowercase digits a byte, high half first: the byte 0xE9 becomes "e9". The loop
// variable is unsigned so that a byte above 0x7F cannot become a negative index into digits.
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of hex(): "4a" gives 4 * 16 + 10 = 74, the byte 'J'. An odd length or a digit
// outside 0-9 and a-f, capitals included, is refused, and *out may then hold the bytes decoded so
// far. An empty string decodes to an empty one.
bool unhex(const std::string &s, std::string *out)
{
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = s[i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        *out += (char)v;
    }
    return true;
}

// Writes kept entries in the form kept_from() reads. Their order is preserved, since the arrays
// are filled and read front to back.
json kept_json(const std::vector<view_kept> &kept)
{
    json a = json::array();
    for (const view_kept &k : kept) {
        json e = {{"id", k.id}, {"key", k.key}, {"file", k.file}, {"line", k.line}};
        /* A text that is not UTF-8 (the user's, kept as written) goes as
         * hex, so that it comes back byte for byte. */
        if (view_is_utf8(k.text) && view_is_utf8(k.key) && view_is_utf8(k.file)) {
            // The three strings are tested together because the reader decides by the presence of
            // "text" alone how to take all of them. One bad byte in any of the three therefore
            // turns key and file to hex as well.
            e["text"] = k.text;
        } else {
            e["key"] = hex(k.key);
            e["file"] = hex(k.file);
            e["hex"] = hex(k.text);
        }
        a.push_back(e);
    }
    return a;
}

/* A member of an object, or null. */
const json *field(const json &obj, const char *key)
{
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Takes the result of field() directly, so an absent member counts as not a string.
bool is_string(const json *v)
{
    return v && v->is_string();
}

/* Every access is checked; a record that does not have the expected shape
 * is refused as a whole. */
bool kept_from(const json &a, std::vector<view_kept> *out)
{
    if (!a.is_array()) return false;
    for (const json &k : a) {
        if (!k.is_object()) return false;
        const json *id = field(k, "id"), *key = field(k, "key"), *file = field(k, "file"),
                   *line = field(k, "line"), *text = field(k, "text"), *hexed = field(k, "hex");
        // A negative id fails the unsigned test, while line may be any integer. Key and file are
        // required in both forms; which form they are in is settled below.
        if (!id || !id->is_number_unsigned() || !is_string(key) || !is_string(file) || !line ||
            !line->is_number_integer())
            return false;
        view_kept v;
        v.id = id->get<uint32_t>();
        v.line = line->get<int>();
        if (is_string(text)) {
            v.key = key->get<std::string>();
            v.file = file->get<std::string>();
            v.text = text->get<std::string>();
        } else if (!is_string(hexed) || !unhex(hexed->get<std::string>(), &v.text) ||
                   !unhex(key->get<std::string>(), &v.key) || !unhex(file->get<std::string>(), &v.file)) {
            return false;
        }
        out->push_back(std::move(v));
    }
    return true;
}

// Appends to *out without clearing it, and leaves the strings read so far there when a later
// element is refused. Callers pass on the failure, and view_load_state() then drops the whole
// state.
bool strings_from(const json &a, std::vector<std::string> *out)
{
    if (!a.is_array()) return false;
    for (const json &s : a) {
        if (!s.is_string()) return false;
        out->push_back(s.get<std::string>());
    }
    return true;
}

// Fills *st from the parsed record. Only "database" is required at the top level; any other member
// may be absent, but one that is present must have the right type. On failure *st is left half
// filled, so it must be a scratch object.
bool parse(const json &j, view_state *st)
{
    if (!j.is_object() || !is_string(field(j, "database"))) return false;
    st->database = j["database"].get<std::string>();
    const json *files = field(j, "files");
    if (files) {
        if (!files->is_object()) return false;
        for (auto it = files->begin(); it != files->end(); ++it)
            if (!strings_from(it.value(), &st->files[it.key()])) return false;
    }
    if (const json *entries = field(j, "entries")) {
        if (!entries->is_array()) return false;
        for (const json &e : *entries) {
            if (!e.is_object()) return false;
            const json *key = field(e, "key"), *id = field(e, "id"), *file = field(e, "file"),
                       *hashes = field(e, "hashes"), *kept = field(e, "kept"), *sig = field(e, "sig");
            // Id and file are required; key, kept and sig are optional because view_save_state()
            // leaves them out when they say nothing new.
            if (!id || !id->is_number_unsigned() || !is_string(file) || (key && !key->is_string()) ||
                (kept && !kept->is_boolean()) || (sig && !sig->is_string()))
                return false;
            view_written w;
            w.file = file->get<std::string>();
            // An absent key means that the key equals the file name, matching what the save omits.
            w.key = key ? key->get<std::string>() : w.file;
            w.id = id->get<uint32_t>();
            if (hashes && !strings_from(*hashes, &w.hashes)) return false;
            w.kept = kept && kept->get<bool>();
            if (sig) w.sig = sig->get<std::string>();
            st->entries.push_back(std::move(w));
        }
    }
    /* A file that is one entry's is recorded with that entry. */
    for (const view_written &w : st->entries)
        if (!files || !files->contains(w.file))
            for (const std::string &h : w.hashes) st->files[w.file].push_back(h);
    if (const json *kept = field(j, "kept"))
        if (!kept_from(*kept, &st->kept)) return false;
    if (const json *folders = field(j, "folders")) {
        if (!folders->is_object()) return false;
        for (auto it = folders->begin(); it != folders->end(); ++it) {
            if (!it.value().is_number_integer()) return false;
            st->folders[it.key()] = it.value().get<int>();
        }
    }
    if (const json *r = field(j, "read")) {
        if (!r->is_object()) return false;
        // The presence of the object is itself the information: a read that found no file has
        // empty lists but still counts as a read.
        st->read.present = true;
        if (const json *rf = field(*r, "files")) {
            if (!rf->is_object()) return false;
            for (auto it = rf->begin(); it != rf->end(); ++it) {
                if (!it.value().is_string()) return false;
                st->read.files[it.key()] = it.value().get<std::string>();
            }
        }
        if (const json *rk = field(*r, "kept"))
            if (!kept_from(*rk, &st->read.kept)) return false;
        if (const json *failed = field(*r, "failed"))
            if (!strings_from(*failed, &st->read.failed)) return false;
    }
    return true;
}

} // namespace

// Returns 1 when a record was loaded, -1 with *error set when its content is refused, and
// otherwise passes on what view_read_file() gave, 0 or negative. *st is emptied first, so without
// a loaded record the caller holds an empty state.
int view_load_state(const view_dir &dir, const std::string &name, view_state *st,
                    std::string *error)
{
    *st = view_state{};
    std::string text;
    int rc = view_read_file(dir, name, &text, error);
    if (rc <= 0) return rc;
    // With exceptions turned off, malformed text gives a discarded value, which is tested before
    // parse() sees it.
    json j = json::parse(text, nullptr, false);
    // Parsing goes into a local state that is moved to *st only on success, so a record refused
    // halfway never reaches the caller.
    view_state parsed;
    bool ok = false;
    if (!j.is_discarded()) {
        /* The checks above keep every access to its type; this guards
         * against a library exception escaping all the same. */
        try {
            ok = parse(j, &parsed);
        } catch (const std::exception &) {
            ok = false;
        }
    }
    if (!ok) {
        *error = name + ": not a record the view wrote";
        return -1;
    }
    *st = std::move(parsed);
    // This flag is not part of the JSON; it is set only here, after a successful load.
    st->present = true;
    return 1;
}

int view_save_state(const view_dir &dir, const std::string &name, const view_state &st,
                    std::string *error)
{
    json j;
    j["database"] = st.database;
    /* What the entries say already is not said again: the hashes of a
     * file that is one entry's, the key that is its file. */
    std::unordered_map<std::string, std::vector<std::string>> derived;
    // Builds the lists in the same order as parse() does, entry by entry and hash by hash. The
    // comparison below depends on order, so both loops must stay alike.
    for (const view_written &w : st.entries)
        for (const std::string &h : w.hashes) derived[w.file].push_back(h);
    j["files"] = json::object();
    // If a.txt has one entry with hashes {h1, h2} and its file list is also {h1, h2}, nothing is
    // written and the load rebuilds it. A list of {h2} differs and is written, which stops the
    // load from deriving one for that file.
    for (const auto &[f, hashes] : st.files)
        if (derived[f] != hashes) j["files"][f] = hashes;
    j["entries"] = json::array();
    for (const view_written &w : st.entries) {
        json e = {{"id", w.id}, {"file", w.file}, {"hashes", w.hashes}};
        if (w.key != w.file) e["key"] = w.key;
        if (w.kept) e["kept"] = true;
        if (!w.sig.empty()) e["sig"] = w.sig;
        j["entries"].push_back(e);
    }
    j["kept"] = kept_json(st.kept);
    if (!st.folders.empty()) {
        j["folders"] = json::object();
        for (const auto &[f, c] : st.folders)
            j["folders"][f] = c;
    }
    // Written only while a read is pending; the export clears it, so the next load finds none.
    if (st.read.present) {
        json r;
        r["files"] = json::object();
        for (const auto &[f, h] : st.read.files)
            r["files"][f] = h;
        r["kept"] = kept_json(st.read.kept);
        r["failed"] = st.read.failed;
        j["read"] = r;
    }
    /* Texts from the files may hold bytes that are not UTF-8: they are kept
     * as they are rather than refused. */
    std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return view_write_file(dir, name, text, error);
}

// A match with any listed hash is enough. The export saves old and new hashes before it replaces
// the file, so a run that stops between the two steps still leaves a file recognised as the view's
// own.
bool view_wrote_file(const view_state &st, const std::string &file, const std::string &hash)
{
    auto it = st.files.find(file);
    if (it == st.files.end()) return false;
    for (const std::string &h : it->second)
        if (h == hash) return true;
    return false;
}

// Returns the first entry with this key, or null. The pointer leads into st.entries and is valid
// only until that vector is changed or destroyed.
const view_written *view_find_written(const view_state &st, const std::string &key)
{
    for (const view_written &w : st.entries)
        if (w.key == key) return &w;
    return nullptr;
}
