/*
 * Turns recorded sessions into request and response pairs and builds the small stores, images,
 * requests and scratch files that tests work on. load_dlp_pairs passes a recording through hex and
 * then frames, so bytes captured in arbitrary chunks come out as whole messages. Stores and images
 * are returned by value, so each caller changes its own copy.
 */
#include "qs_fixture.h"
#include "fixture_file.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hhcomm/util.h"

// Characters that are not hex digits are skipped, so "ff 00" gives the bytes FF 00. An odd last
// digit is dropped.
bytes hex(const std::string &text)
{
    bytes out;
    std::string digits;
    for (char c : text)
        if (isxdigit((unsigned char)c)) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// A frame is two bytes, a four-byte payload length, then the payload. A last frame that is cut
// short is left out.
static std::vector<bytes> frames(const bytes &stream)
{
    std::vector<bytes> out;
    size_t i = 0;
    while (i + 6 <= stream.size()) {
        size_t n = get_long(stream.data() + i + 2);
        if (i + 6 + n > stream.size()) break;
        out.emplace_back(stream.begin() + (long)i + 6, stream.begin() + (long)(i + 6 + n));
        i += 6 + n;
    }
    return out;
}

std::vector<recorded_pair> load_dlp_pairs(const std::string &file)
{
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an array, so the caller gets an empty list.
    nlohmann::json doc =
        nlohmann::json::parse(fixture_contents(std::string(RECORDINGS_DIR) + "/" + file), nullptr, false);
    bytes desk, hand;
    if (doc.is_array())
        for (auto &e : doc) {
            bytes b = hex(e["data"].get<std::string>());
            bytes &to = e["type"] == "write" ? desk : hand;
            to.insert(to.end(), b.begin(), b.end());
        }
    std::vector<bytes> requests = frames(desk), responses = frames(hand);
    // Request 2 goes with response 3, request 3 with response 4 and so on; surplus frames on
    // either side are ignored.
    std::vector<recorded_pair> pairs;
    /* The handshake: two desktop frames, three handheld frames. */
    for (size_t i = 2; i < requests.size() && i + 1 < responses.size(); i++)
        pairs.push_back({requests[i], responses[i + 1]});
    return pairs;
}

qs_store memory_store()
{
    qs_store st;
    st.dir = "/nonexistent";
    st.description = qs_default_description();
    std::string error;
    qs_device_from_json(st.description, &st.device, &error);
    return st;
}

hh_db_image empty_image(const char *name, const char *type, const char *creator)
{
    hh_db_image img{};
    snprintf(img.info.name, sizeof img.info.name, "%s", name);
    img.info.type = makelong(type);
    img.info.creator = makelong(creator);
    img.info.misc_flags = 0x40;
    img.info.flags = DLP_DB_BACKUP;
    return img;
}

dlp_response call(qs_session *s, const dlp_request &req)
{
    dlp_response res;
    qs_dispatch(s, req, &res);
    return res;
}

dlp_request request(int function, std::vector<dlp_arg> args)
{
    dlp_request r;
    r.function = function;
    r.args = std::move(args);
    return r;
}

dlp_arg arg(int id, const bytes &data)
{
    return dlp_arg{id, data};
}

scratch_dir::scratch_dir()
{
    char tmpl[] = "/tmp/quillsim-test.XXXXXX";
    const char *p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    // If mkdtemp failed, path is the shared /tmp, which must not be deleted.
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)data.data(), (std::streamsize)data.size());
    return (bool)out;
}
