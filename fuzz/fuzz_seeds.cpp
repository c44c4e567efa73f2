/*
 * Writes the fuzz targets' seed corpora from the repository's fixtures: the
 * recorded HotSync sessions (tests/fixtures/recordings) and the database
 * files and build descriptions (tests/fixtures/pdb), each cut into the input
 * form its target takes (see the top of each fuzz_*.cpp).
 *
 *   fuzz_seeds FIXTURES_DIR OUT_DIR      -> OUT_DIR/<target>/seed-N
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"
#include "console.h"
#include "link/slp.h"
#include "pictures.h"
#include "store.h"

namespace
{

// Set by main before the first call of seed, which builds every path from it.
std::string out_dir;
// The next seed number of each target. It also serves as the cap on DLP seeds in recordings and as
// the summary main prints.
std::map<std::string, int> counts;

// Writes one input as the target's next file: the first is seed-0, since the count is raised after
// use. A file of that number from an earlier run is overwritten, but higher-numbered leftovers
// stay.
void seed(const std::string &target, const bytes &data)
{
    std::string dir = out_dir + "/" + target;
    // The result is ignored because from the second seed on the directory is already there. Only
    // the last path component is made, so out_dir has to exist by now.
    mkdir(dir.c_str(), 0777);
    std::string path = dir + "/seed-" + std::to_string(counts[target]++);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                (std::streamsize)data.size());
}

bytes with_selector(unsigned char selector, const bytes &rest)
{
    bytes b{selector};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Reads in binary mode, so the bytes arrive unchanged; a file that cannot be opened gives an empty
// string.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lists full paths, not bare names. A missing directory ends the whole program with status 1;
// seeds written before that stay on disk.
std::vector<std::string> files(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        std::fprintf(stderr, "fuzz_seeds: missing fixture directory %s\n", dir.c_str());
        std::exit(1);
    }
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The name must be longer than the suffix, so a file called just ".json" is not taken.
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(dir + "/" + n);
    }
    closedir(d);
    // readdir promises no order; sorting keeps the seed numbers the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

// Two digits make a byte: "01ff" gives 0x01, 0xff. An odd last digit is dropped, and a pair with
// no hex digit makes stoi throw.
bytes hex(const std::string &text)
{
    bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((unsigned char)std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

/* One direction of a recording as one stream. */
bytes stream_of(const nlohmann::json &doc, const char *type)
{
    bytes out;
    for (const auto &e : doc)
        if (e.value("type", "") == type) {
            // An entry without "data" yields empty text and so adds no bytes. The entries
            // themselves must be JSON objects, as value() throws on other types.
            bytes b = hex(e.value("data", ""));
            out.insert(out.end(), b.begin(), b.end());
        }
    return out;
}

// Cuts a stream into frames and keeps what follows each header. A header is six bytes, the last
// four of them the payload length: with length 22 at offset 0, the payload is bytes 6 to 27 and
// the next header starts at 28.
std::vector<bytes> netsync_payloads(const bytes &stream)
{
    std::vector<bytes> out;
    for (size_t i = 0; i + 6 <= stream.size();) {
        size_t n = get_long(&stream[i + 2]);
        // A frame cut off by the end of the recording is dropped, and the scan ends there.
        if (i + 6 + n > stream.size()) break;
        out.emplace_back(stream.begin() + (long)i + 6, stream.begin() + (long)(i + 6 + n));
        i += 6 + n;
    }
    return out;
}

void recordings(const std::string &dir)
{
    for (const std::string &path : files(dir, ".json")) {
        // Exceptions are off, so malformed text gives a discarded value, which the array test
        // below skips.
        nlohmann::json doc = nlohmann::json::parse(read_text(path), nullptr, false);
        if (!doc.is_array()) continue;
        // Recordings are seen from the desktop: what it wrote is the desktop's stream, what it
        // read is the handheld's.
        bytes desk = stream_of(doc, "write"), hand = stream_of(doc, "read");
        bool serial = path.find(".serial-net.") != std::string::npos;
        if (serial) {
            for (const bytes *s : {&desk, &hand}) {
                bytes slp = {7, 64, 200};
                slp.insert(slp.end(), s->begin(), s->end());
                seed("fuzz_slp", slp);
            }
            // Each role is fed what its peer sent: modes 0 and 2 run as the desktop and get the
            // handheld's bytes, modes 1 and 3 run as the handheld and get the desktop's.
            for (unsigned char mode = 0; mode < 4; mode++)
                seed("fuzz_padp_cmp", with_selector(mode, mode % 2 ? desk : hand));
            continue;
        }
        if (path.find(".net.") == std::string::npos) continue;
        // Bit 1 asks for the handshake and bit 0 for the handheld role, so 2 is a desktop reading
        // the handheld's stream and 3 a handheld reading the desktop's.
        seed("fuzz_netsync", with_selector(2, hand));
        seed("fuzz_netsync", with_selector(3, desk));
        /* Past the handshake (its first frames), one seed a message. */
        std::vector<bytes> requests = netsync_payloads(desk), responses = netsync_payloads(hand);
        bytes sequence;
        // The first two desktop frames stay out of the request sequence but still go to the codec
        // target as single messages.
        for (size_t i = 0; i < requests.size(); i++) {
            if (i >= 2) append_message(&sequence, requests[i]);
            // The limit of 400 counts requests and responses of all recordings together, so early
            // files can use it up.
            if (counts["fuzz_dlp_codec"] < 400) seed("fuzz_dlp_codec", with_selector(0, requests[i]));
        }
        // Selector 1 is odd, which makes fuzz_dlp_codec decode these as responses.
        for (const bytes &r : responses)
            if (counts["fuzz_dlp_codec"] < 400) seed("fuzz_dlp_codec", with_selector(1, r));
        seed("fuzz_quillsim_request", sequence);
    }
}

/* The record kinds of fuzz_records, by creator. */
int record_kind(uint32_t creator)
{
    // The results are case numbers of the switch in fuzz_records.cpp. For each of them the next
    // number is that program's application block, which databases counts on; 10, the bare category
    // block, has no creator and is left out.
    if (creator == makelong("memo")) return 0;
    if (creator == makelong("HiNt")) return 2;
    if (creator == makelong("date")) return 4;
    if (creator == makelong("todo")) return 6;
    if (creator == makelong("exps")) return 8;
    if (creator == makelong("npad")) return 11;
    if (creator == makelong("addr")) return 13;
    // Tells the caller to make no record seeds from this database.
    return -1;
}

/* A database file as all three sides of a sync, alone and with a journal. */
void sync_seeds(const bytes &file)
{
    bytes sync;
    for (int side = 0; side < 3; side++) {
        // A big-endian 16-bit length, as split_messages reads it: 300 bytes give 0x01, 0x2C. The
        // caller passes no file above 0xFFFF bytes, so the length always fits.
        sync.push_back((unsigned char)(file.size() >> 8));
        sync.push_back((unsigned char)file.size());
        sync.insert(sync.end(), file.begin(), file.end());
    }
    seed("fuzz_sync", sync);
    const std::string journal = "new 1 0 0 0 0 6f6e6500\nid 1 b0c001\nnew 2 b0c001 0 10 1 74\n";
    // The journal follows as a fourth message in the same form, behind the three sides already in
    // `sync`.
    sync.push_back((unsigned char)(journal.size() >> 8));
    sync.push_back((unsigned char)journal.size());
    sync.insert(sync.end(), journal.begin(), journal.end());
    seed("fuzz_sync", sync);
}

void databases(const std::string &dir)
{
    for (const char *suffix : {".pdb", ".prc"})
        for (const std::string &path : files(dir, suffix)) {
            std::string text = read_text(path);
            bytes file(text.begin(), text.end());
            // Seeded before the parse below, so files the parser refuses are in the corpus too.
            seed("fuzz_db_file", file);
            /* The same file as all three sides of a sync, and with a journal. */
            if (file.size() <= 0xFFFF) sync_seeds(file);
            hh_db_image db;
            if (hh_db_image_parse(file.data(), file.size(), &db) != 0) continue;
            int kind = record_kind(db.info.creator);
            if (kind < 0) continue;
            // `kind + 1` selects the unpacker of the application block: a memo database has kind 0
            // and its block goes to case 1.
            if (db.has_app_info) seed("fuzz_records", with_selector((unsigned char)(kind + 1), db.app_info));
            for (const auto &e : db.entries)
                seed("fuzz_records", with_selector((unsigned char)kind, e.data));
        }
    for (const std::string &path : files(dir, ".json")) {
        std::string text = read_text(path);
        // An odd selector makes fuzz_quillsim_json read the text as a build description; the 0
        // further down makes it a device description.
        seed("fuzz_quillsim_json", with_selector(1, bytes(text.begin(), text.end())));
    }
    std::string desc = qs_default_description().dump(1);
    seed("fuzz_quillsim_json", with_selector(0, bytes(desc.begin(), desc.end())));
}

/* The readable view's files: the calendar program's export, and a card. */
void view_files(const std::string &dir)
{
    for (const std::string &path : files(dir, ".ics")) {
        std::string text = read_text(path);
        for (unsigned char k : {0, 1})
            seed("fuzz_view", with_selector(k, bytes(text.begin(), text.end())));
    }
    const char *card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:AddressDB-00b0c001@tidewire\r\n"
                       "N:Babbage;Charles;;;\r\nFN:Charles Babbage\r\nORG:Engines\r\n"
                       "TEL;TYPE=WORK,PREF:555\r\nEMAIL;TYPE=INTERNET:c@e.example\r\n"
                       "ADR:;;1 Dorset Street;London;;W1U;UK\r\nNOTE:a\\nb\r\n"
                       "X-PALM-CUSTOM1;X-LABEL=Birthday:1791\r\nCATEGORIES:Business\r\n"
                       "CLASS:PRIVATE\r\nEND:VCARD\r\n";
    seed("fuzz_view", with_selector(2, bytes(card, card + std::strlen(card))));
}

/* The real Note Pad notes and their application block. */
void notepad(const std::string &dir)
{
    for (const std::string &path : files(dir, ".bin")) {
        std::string text = read_text(path);
        // The whole path is searched, so "appinfo" in a directory name would count as well. Cases
        // 11 and 12 of fuzz_records are the note and its application block.
        bool block = path.find("appinfo") != std::string::npos;
        seed("fuzz_records", with_selector(block ? 12 : 11, bytes(text.begin(), text.end())));
    }
}

/* The debug console: its RPC calls and pen events as quillsim gets them,
 * and a console message plus the reply to dbinfo as the console reads them. */
void console_seeds()
{
    // These only give the by-reference arguments of the third call something to point at.
    char name[32] = {0};
    uint16_t h[2] = {};
    uint32_t v[8] = {};
    RPC_params calls[5];
    PackRPC(&calls[0], 0xA043, 0, -2, 0u, 0);
    PackRPC(&calls[1], 0xA044, 0, -2, 0u, -2, 0u, 0);
    // The same argument list as the call in fuzz_console.cpp that waits for a reply; 0x3B000400 is
    // what htonl(0x4003B) yields on a little-endian machine.
    PackRPC(&calls[2], 0xA046, 0, -2, 0u, -4, 0x3B000400u, 32, name, 0, 2, &h[0], 1, 2, &h[1], 1,
            4, &v[0], 1, 4, &v[1], 1, 4, &v[2], 1, 4, &v[3], 1, 4, &v[4], 1, 4, &v[5], 1, 4,
            &v[6], 1, 4, &v[7], 1, 0);
    PackRPC(&calls[3], 0xA08C, 2, 0);
    PackRPC(&calls[4], 0xA08B, 2, -4, 0u, -4, 0u, -4, 0u, -4, 0u, 0);
    bytes to_handheld;
    std::vector<unsigned char> body;
    for (const RPC_params &p : calls) {
        rpc_encode_body(p, &body);
        // The header in front of the body. fuzz_console expects an answer to swap the first two
        // bytes and to repeat the fourth.
        bytes packet = {1, 1, 0, 1};
        packet.insert(packet.end(), body.begin(), body.end());
        append_message(&to_handheld, packet);
    }
    append_message(&to_handheld, hex("020200020d000100000500aa000000000000000000"));
    seed("fuzz_console", with_selector(0, to_handheld));

    std::vector<unsigned char> stream;
    bytes message = qs_console_message("Hello");
    // The first four bytes of the message are its header; slp_encode gets those fields as
    // arguments, so only the rest is passed as the body.
    slp_encode(1, 1, 0, 0, bytes(message.begin() + 4, message.end()), &stream);
    seed("fuzz_console", with_selector(1, bytes(stream.begin(), stream.end())));
    rpc_encode_body(calls[2], &body);
    // The call is turned into its own reply: 0x8A is the code fuzz_console checks for right after
    // an answer's header. The transaction id 1 given below is the one the target's RPC call waits
    // for.
    body[0] = 0x8A;
    slp_encode(1, 1, 0, 1, body, &stream);
    // fuzz_console computes its limit from the input's last byte: 1 + 16 * 16 = 257.
    stream.push_back(0x10); /* the read limit byte */
    seed("fuzz_console", with_selector(2, bytes(stream.begin(), stream.end())));
}

void small_seeds()
{
    seed("fuzz_wakeup", hex("fade01000a000002000000006c6f63616c686f737400"));
    console_seeds();
    const char *dates[] = {"12/25/2005 10:00", "2005/12/25", "12/25/05 1430", "dec 25",
                           "wed, 25 dec 2005", "12/25/2005 10 pm", "12/25/2005 10:00 a.m.",
                           "Dec 25, 2005 15:30:00 EST", "12/25/2005 10:00 -0500",
                           "12/25/2005 10:00 gmt+0100", "sep. 5 2005", "12/25/2005 - 2 days",
                           "12/25/2005 10:00pm 2 days 3 hours", "1/15/2005 10:00 1 month",
                           "12/25/2005 (x(y)z) 10:00", "Sept 5 2005", "12-25-2005", "tomorrow"};
    // The terminating NUL is left out, since fuzz_date_parser adds its own.
    for (const char *d : dates)
        seed("fuzz_date_parser", bytes(d, d + std::strlen(d)));
    /* Record kinds without a fixture database. */
    CategoryAppInfo cat{};
    std::strcpy(cat.name[0], "Unfiled");
    std::strcpy(cat.name[1], "Business");
    bytes block(1024);
    // Packing returns the length used; the block is cut to it, and a failed packing gives no
    // seeds.
    int n = pack_CategoryAppInfo(&cat, block.data(), block.size());
    if (n > 0) {
        block.resize((size_t)n);
        // Cases of fuzz_records that unpack an application block. The same category block goes to
        // each; an unpacker that refuses it just ends that run.
        for (unsigned char k : {1, 3, 5, 7, 9, 10})
            seed("fuzz_records", with_selector(k, block));
    }
    /* USB set-up: replies of a Palm (one HotSync port, endpoint 2), of a
     * device with different IN and OUT endpoints, and a connection-info
     * reply, each with a matching endpoint list. */
    const bytes same = hex("01000000636e7973020000000000000000000000");
    const bytes differ = hex("020100006762656401110000636e797300340000");
    const bytes conn = hex("010002020000");
    const bytes eps = hex("820108020108830108040108");
    // Every selector gets three inputs, one per reply and one with an empty first message, so
    // twelve seeds in all.
    for (unsigned char sel : {0, 4, 1, 2}) {
        for (const bytes *ext : {&same, &differ}) {
            bytes in;
            append_message(&in, *ext);
            append_message(&in, conn);
            append_message(&in, eps);
            seed("fuzz_usb_setup", with_selector(sel, in));
        }
        // An empty first message still takes up its two length bytes, so the other two keep their
        // places in the list.
        bytes refused;
        append_message(&refused, {});
        append_message(&refused, conn);
        append_message(&refused, eps);
        seed("fuzz_usb_setup", with_selector(sel, refused));
    }
}

/* Camera pictures made by the encoders from generated images. */
void camera_seeds()
{
    qs_image img;
    qs_pattern_image("texture", 40, 8, &img);
    Veo v{};
    std::vector<bytes> veo;
    if (veo_encode_picture(&v, img.rgb.data(), img.width, img.height, &veo) == 0)
        for (size_t i = 1; i < veo.size(); i++) {
            // Selector 0 and the width as two big-endian bytes: 0, 40 reads back as 40. The loop
            // starts at 1 because record 0 is the header, not a band.
            bytes b = {0, 0, (unsigned char)img.width};
            b.insert(b.end(), veo[i].begin(), veo[i].end());
            seed("fuzz_camera", b);
        }
    /* Selectors of the PalmPix scan (1 modulo 5) with flags 0 to 3. */
    const unsigned char scan_selector[4] = {51, 71, 56, 61};
    for (int flags = 0; flags < 4; flags++) {
        PalmPixHeader h{};
        // pack_PalmPix is given only a pixel pointer, so this size has to match the 12 x 6 image
        // generated below.
        h.width = 12;
        h.height = 6;
        h.year = 2002;
        std::snprintf(h.name, sizeof h.name, "Seed");
        qs_pattern_image(flags % 2 ? "gradient" : "testcard", 12, 6, &img);
        std::vector<bytes> pix;
        if (pack_PalmPix(&h, img.rgb.data(), &pix) != 0) continue;
        // fuzz_camera takes the flags from bits 2 and 3: 71 % 5 is 1, and 71 >> 2 is 17, whose low
        // two bits are 1.
        bytes b = {scan_selector[flags]};
        for (const bytes &r : pix) append_message(&b, r);
        seed("fuzz_camera", b);
    }
    std::string head = "P6\n# seed\n2 2\n255\n";
    bytes ppm = {2};
    ppm.insert(ppm.end(), head.begin(), head.end());
    // A 2 x 2 picture at three bytes a pixel needs exactly these 12 bytes.
    ppm.insert(ppm.end(), 12, 0x80);
    seed("fuzz_camera", ppm);
    /* Whole pictures to encode: a Veo one of odd height, a PalmPix one
     * with varied pixels and a flat one. */
    qs_pattern_image("texture", 20, 9, &img);
    bytes veo_picture = {3, 9, 9};
    veo_picture.insert(veo_picture.end(), img.rgb.begin(), img.rgb.end());
    seed("fuzz_camera", veo_picture);
    // Selector 4, then 5 and 2 for a size of 2 * (1 + 5) = 12 by 2 * (1 + 2) = 6, then 6 and 17
    // for month 7 and day 18. The target also uses those last two as the first pixel bytes.
    bytes pix_picture = {4, 5, 2, 6, 17};
    pix_picture.insert(pix_picture.end(), img.rgb.begin(), img.rgb.end());
    seed("fuzz_camera", pix_picture);
    seed("fuzz_camera", {0x84, 3, 3, 200, 100, 30});
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds FIXTURES_DIR OUT_DIR\n");
        return 2;
    }
    // Has to come before the calls below, which all write through seed.
    out_dir = argv[2];
    mkdir(out_dir.c_str(), 0777);
    recordings(std::string(argv[1]) + "/recordings");
    databases(std::string(argv[1]) + "/pdb");
    notepad(std::string(argv[1]) + "/recordings/npad");
    view_files(std::string(argv[1]) + "/view");
    small_seeds();
    camera_seeds();
    for (const auto &c : counts)
        std::printf("%s: %d seeds\n", c.first.c_str(), c.second);
    return 0;
}
