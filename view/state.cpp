/*
 * Reading and writing the record of what the view wrote (state.h).
 */
#include "view/state.h"

#include <nlohmann/json.hpp>

#include "view/text.h"

using nlohmann::json;

namespace
{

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

json kept_json(const std::vector<view_kept> &kept)
{
    json a = json::array();
    for (const view_kept &k : kept) {
        json e = {{"id", k.id}, {"key", k.key}, {"file", k.file}, {"line", k.line}};
        /* A text that is not UTF-8 (the user's, kept as written) goes as
         * hex, so that it comes back byte for byte. */
        if (view_is_utf8(k.text) && view_is_utf8(k.key) && view_is_utf8(k.file)) {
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

/* Every access is checked; a record that does not have the expected shape
 * is refused as a whole. */
bool kept_from(const json &a, std::vector<view_kept> *out)
{
    if (!a.is_array()) return false;
    for (const json &k : a) {
        if (!k.is_object() || !k.value("id", json()).is_number_unsigned() ||
            !k.value("key", json()).is_string() || !k.value("file", json()).is_string() ||
            !k.value("line", json()).is_number_integer())
            return false;
        view_kept v;
        v.id = k["id"].get<uint32_t>();
        v.key = k["key"].get<std::string>();
        v.file = k["file"].get<std::string>();
        v.line = k["line"].get<int>();
        if (k.value("text", json()).is_string()) {
            v.text = k["text"].get<std::string>();
        } else {
            std::string key, file;
            if (!k.value("hex", json()).is_string() || !unhex(k["hex"].get<std::string>(), &v.text) ||
                !unhex(v.key, &key) || !unhex(v.file, &file))
                return false;
            v.key = key;
            v.file = file;
        }
        out->push_back(std::move(v));
    }
    return true;
}

bool strings_from(const json &a, std::vector<std::string> *out)
{
    if (!a.is_array()) return false;
    for (const json &s : a) {
        if (!s.is_string()) return false;
        out->push_back(s.get<std::string>());
    }
    return true;
}

bool parse(const json &j, view_state *st)
{
    if (!j.is_object() || !j.value("database", json()).is_string()) return false;
    st->database = j["database"].get<std::string>();
    if (j.contains("files")) {
        if (!j["files"].is_object()) return false;
        for (auto it = j["files"].begin(); it != j["files"].end(); ++it)
            if (!strings_from(it.value(), &st->files[it.key()])) return false;
    }
    if (j.contains("entries")) {
        if (!j["entries"].is_array()) return false;
        for (const json &e : j["entries"]) {
            if (!e.is_object() || !e.value("key", json()).is_string() ||
                !e.value("id", json()).is_number_unsigned() || !e.value("file", json()).is_string())
                return false;
            view_written w;
            w.key = e["key"].get<std::string>();
            w.id = e["id"].get<uint32_t>();
            w.file = e["file"].get<std::string>();
            if (!strings_from(e.value("hashes", json::array()), &w.hashes)) return false;
            if (e.contains("kept")) {
                if (!e["kept"].is_boolean()) return false;
                w.kept = e["kept"].get<bool>();
            }
            st->entries.push_back(std::move(w));
        }
    }
    if (j.contains("kept") && !kept_from(j["kept"], &st->kept)) return false;
    if (j.contains("folders")) {
        if (!j["folders"].is_object()) return false;
        for (auto it = j["folders"].begin(); it != j["folders"].end(); ++it) {
            if (!it.value().is_number_integer()) return false;
            st->folders[it.key()] = it.value().get<int>();
        }
    }
    if (j.contains("read")) {
        const json &r = j["read"];
        if (!r.is_object()) return false;
        st->read.present = true;
        if (r.contains("files")) {
            if (!r["files"].is_object()) return false;
            for (auto it = r["files"].begin(); it != r["files"].end(); ++it) {
                if (!it.value().is_string()) return false;
                st->read.files[it.key()] = it.value().get<std::string>();
            }
        }
        if (r.contains("kept") && !kept_from(r["kept"], &st->read.kept)) return false;
        if (r.contains("failed") && !strings_from(r["failed"], &st->read.failed)) return false;
    }
    return true;
}

} // namespace

int view_load_state(const view_dir &dir, const std::string &name, view_state *st,
                    std::string *error)
{
    *st = view_state{};
    std::string text;
    int rc = view_read_file(dir, name, &text, error);
    if (rc <= 0) return rc;
    json j = json::parse(text, nullptr, false);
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
    st->present = true;
    return 1;
}

int view_save_state(const view_dir &dir, const std::string &name, const view_state &st,
                    std::string *error)
{
    json j;
    j["database"] = st.database;
    j["files"] = json::object();
    for (const auto &[f, hashes] : st.files)
        j["files"][f] = hashes;
    j["entries"] = json::array();
    for (const view_written &w : st.entries) {
        json e = {{"key", w.key}, {"id", w.id}, {"file", w.file}, {"hashes", w.hashes}};
        if (w.kept) e["kept"] = true;
        j["entries"].push_back(e);
    }
    j["kept"] = kept_json(st.kept);
    if (!st.folders.empty()) {
        j["folders"] = json::object();
        for (const auto &[f, c] : st.folders)
            j["folders"][f] = c;
    }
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
    std::string text = j.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
    return view_write_file(dir, name, text, error);
}

bool view_wrote_file(const view_state &st, const std::string &file, const std::string &hash)
{
    auto it = st.files.find(file);
    if (it == st.files.end()) return false;
    for (const std::string &h : it->second)
        if (h == hash) return true;
    return false;
}

const view_written *view_find_written(const view_state &st, const std::string &key)
{
    for (const view_written &w : st.entries)
        if (w.key == key) return &w;
    return nullptr;
}
