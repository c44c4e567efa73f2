/* Hostile descriptions for quillsim: device.json and `quillsim build`
 * specs with random values of every JSON type put in random places, texts
 * damaged byte by byte, and damaged records for `quillsim dump`. Fixed
 * seeds; every call returns, refuses with a message of its own (never a
 * JSON library exception) or gives something that writes back. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbtools.h"
#include "hhcomm/file.h"
#include "qs_fixture.h"
#include "server.h"
#include "store.h"

using nlohmann::json;

namespace
{

/* Texts that parsers of numbers, dates, clocks and names get wrong. */
const char *const texts[] = {
    "",
    "0x",
    "0xFFFFFFFF",
    "0x100000000",
    "-1",
    "9223372036854775807",
    "-9223372036854775808",
    "99999999999999999999",
    "1.5",
    " 12",
    "12 ",
    "2005-12-25",
    "2005-02-30",
    "-2147483648-01-01",
    "2147483647-2147483647-2147483647",
    "2005--2147483648-01",
    "1903-12-31",
    "2032-01-01",
    "2005-12-25 10:00:00",
    "-2147483648-01-01 00:00:00",
    "2005-13-45 99:99:99",
    "2147483647-01-01 -2147483648:00:00",
    "10:00",
    "-2147483648:00",
    "24:60",
    "15m",
    "-2147483648m",
    "2147483647d",
    "128h",
    "weekly",
    "monthly-by-day",
    "none",
    "Sun",
    "memo",
    "other",
    "1.2",
    "65535.65535",
    "4294967296.1",
    "1.2.3",
    "ab",
    "abc",
    "zz",
    "00 11 22",
    "DATA",
    "Cash",
    "bus fare",
    "\xc3\xa9t\xc3\xa9",
};

// The one source of randomness for these tests. The same seed gives the same inputs only while the
// draws keep their number and order, so adding a draw or an entry to a table changes what later
// rounds see.
struct fuzzer {
    std::mt19937 rng;
    explicit fuzzer(unsigned seed) : rng(seed) {}
    // Gives 0 to n - 1, and 0 without a draw when n is 0. The plain remainder keeps a seed's
    // sequence the same across standard libraries, which the standard distributions do not
    // promise.
    unsigned below(unsigned n) { return n ? (unsigned)(rng() % n) : 0; }

    // Length 0 to max, characters 0x20 to 0x7E. Staying within ASCII keeps the text valid UTF-8,
    // which the JSON library insists on when it dumps a value.
    std::string random_text(size_t max)
    {
        std::string s(below((unsigned)max + 1), ' ');
        for (auto &c : s)
            c = (char)(0x20 + below(0x5F));
        return s;
    }

    /* A value of any type, biased to the ones parsers get wrong: extreme
     * numbers, numbers as texts, date and clock texts with huge fields. */
    json random_value(int depth = 0)
    {
        // Cases 10 and 11 are the containers. From depth 2 on only 0 to 9 can be drawn, so the
        // recursion ends: a container may hold containers, but those hold plain values only.
        switch (below(depth > 1 ? 10 : 12)) {
        case 0:
            return nullptr;
        case 1:
            return below(2) == 1;
        case 2: {
            static const long long ints[] = {0,       1,          -1,         15,
                                             16,      255,        256,        65535,
                                             65536,   INT_MAX,    INT_MIN,    0xFFFFFFFFLL,
                                             1LL << 32, 1LL << 40, LLONG_MAX, LLONG_MIN};
            return ints[below(std::size(ints))];
        }
        case 3:
            // These three values lie above LLONG_MAX, so the JSON library stores them as unsigned.
            // They test code that reads a number as signed without checking its range.
            return (unsigned long long)ULLONG_MAX - below(3);
        case 4:
            return below(2) ? 1e300 : -0.5;
        case 5:
        case 6:
            return texts[below(std::size(texts))];
        case 7:
            // One text in eight may run to 5000 characters, far past a fixed-size name field; the
            // others stay at 20 or fewer.
            return random_text(below(8) == 0 ? 5000 : 20);
        case 8:
            return std::string(below(2) ? 300 : 16, 'x');
        case 9:
            return (long long)below(100);
        case 10: {
            json a = json::array();
            // Counting down draws the length once, in the initializer. A call to below in the loop
            // condition would draw a new limit on each pass.
            for (unsigned i = below(20); i > 0; i--)
                a.push_back(random_value(depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            for (unsigned i = below(4); i > 0; i--)
                o[random_text(6)] = random_value(depth + 1);
            return o;
        }
        }
    }

    /* Replaces, removes or adds one to three values anywhere in `j`. */
    json mutate(json j)
    {
        for (unsigned edits = 1 + below(3); edits > 0; edits--) {
            // The paths are collected anew for each edit, because the edit before may have removed
            // or replaced whole subtrees. The root's own path is always among them, so the list is
            // never empty, even when the root has become a plain value.
            std::vector<json::json_pointer> paths;
            collect(j, json::json_pointer(), &paths);
            const json::json_pointer &p = paths[below((unsigned)paths.size())];
            json &node = j[p];
            /* A text mostly stays a text, of the kinds above. */
            if (node.is_string() && below(2)) {
                node = texts[below(std::size(texts))];
                continue;
            }
            switch (below(4)) {
            case 0:
                // The root has no parent to be removed from, so it falls through to the next case
                // and gains a member or is replaced instead.
                if (!p.empty()) {
                    json &parent = j[p.parent_pointer()];
                    if (parent.is_object())
                        parent.erase(p.back());
                    else if (parent.is_array())
                        parent.erase(parent.begin() + (long)std::stoul(p.back()));
                    // The erase has destroyed the value that node refers to, or moved its
                    // neighbours into its place, so node must not be used after this point.
                    break;
                }
                [[fallthrough]];
            case 1:
                if (node.is_object()) {
                    node[random_text(8)] = random_value();
                    break;
                }
                // Only objects and arrays can gain a member. A plain value falls through and is
                // replaced, as it is for draws 2 and 3.
                if (node.is_array()) {
                    node.push_back(random_value());
                    break;
                }
                [[fallthrough]];
            default:
                node = random_value();
            }
        }
        return j;
    }

    // Walks depth first and lists a container before its members, so the first path is the
    // starting one. It is static because dotted_keys needs the same walk without a generator.
    static void collect(const json &j, const json::json_pointer &at,
                        std::vector<json::json_pointer> *out)
    {
        out->push_back(at);
        if (j.is_object())
            for (auto it = j.begin(); it != j.end(); ++it)
                collect(it.value(), at / it.key(), out);
        else if (j.is_array())
            for (size_t i = 0; i < j.size(); i++)
                collect(j[i], at / i, out);
    }

    std::string mutate_text(std::string s)
    {
        for (unsigned edits = 1 + below(3); edits > 0; edits--) {
            // The position may equal the length. An insertion then appends, while the other edits
            // leave the text as it is, so a round can end with undamaged text.
            size_t at = below((unsigned)s.size() + 1);
            switch (below(4)) {
            case 0:
                s.resize(at);
                break;
            case 1:
                // Any byte value can land here, so the result may be invalid UTF-8. Such text can
                // go to a parser, but must not be put in a JSON value that is dumped later.
                if (at < s.size()) s[at] = (char)rng();
                break;
            case 2:
                s.insert(at, below(2) ? "\"" : below(2) ? "{" : "-99999999999");
                break;
            default:
                // std::string::erase cuts the count down to what is left, so up to four characters
                // can be asked for even at the last one.
                if (at < s.size()) s.erase(at, 1 + below(4));
            }
        }
        return s;
    }
};

/* A refusal must be the code's own, not an escaped library exception. */
void own_message(const std::string &error, const json &input)
{
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error << "\n" << input.dump();
    EXPECT_FALSE(error.empty()) << input.dump();
}

/* The paths of a description as qs_description_get takes them. */
std::vector<std::string> dotted_keys(const json &j)
{
    std::vector<json::json_pointer> paths;
    fuzzer::collect(j, json::json_pointer(), &paths);
    std::vector<std::string> keys;
    for (const auto &p : paths) {
        std::string s = p.to_string();
        // The root's pointer is the empty string and names no key. For the others the leading
        // slash goes and the rest turn into dots: "/user/password" becomes "user.password".
        if (s.empty()) continue;
        s.erase(0, 1);
        for (char &c : s)
            if (c == '/') c = '.';
        keys.push_back(s);
    }
    return keys;
}

// Fills in features, a ROM token and a password on top of the stock description, so that mutate
// has values to damage there. json::array makes the features a list holding one object.
json sample_description()
{
    json d = qs_default_description();
    d["features"] = json::array({{{"creator", "psys"}, {"number", 2}, {"value", "0x10"}}});
    d["rom_tokens"] = {{"snum", "10E123456789"}};
    d["user"]["password"] = "a1b2c3";
    return d;
}

TEST(RandomInput, DeviceDescriptionsWithAnyValues)
{
    fuzzer fz(0x71de21);
    const json base = sample_description();
    {
        // The unmutated sample has to be accepted first. If it were refused, the refusals in the
        // loop would say nothing about the damage.
        qs_device dev;
        std::string error;
        ASSERT_EQ(qs_device_from_json(base, &dev, &error), 0) << error;
    }
    int accepted = 0;
    for (int i = 0; i < 1000; i++) {
        json desc = fz.mutate(base);
        qs_device dev;
        std::string error;
        int rc = -1;
        // An exception fails the test but does not end it, so a single run reports each
        // description that throws, along with its text.
        try {
            rc = qs_device_from_json(desc, &dev, &error);
            if (rc < 0) {
                own_message(error, desc);
                continue;
            }
            accepted++;
            // strnlen stops at the size of the array, so a result below that size proves that the
            // name has its terminator inside the field. The next two checks keep the stored
            // lengths within their arrays.
            EXPECT_LT(strnlen(dev.user.username, sizeof dev.user.username),
                      sizeof dev.user.username);
            EXPECT_LE(dev.user.password_length, (int)sizeof dev.user.password);
            EXPECT_LE(dev.sys.prod_id_length, sizeof dev.sys.prod_id);
            /* What was read writes back, and every key can be asked for. */
            json again = desc;
            qs_device_to_json(dev, &again);
            std::string text = qs_description_text(again);
            EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
            std::vector<std::string> keys = dotted_keys(desc);
            for (int k = 0; k < 4; k++) {
                std::string key = keys[fz.below((unsigned)keys.size())];
                // One key in three is damaged as well, to ask for paths that may not exist. The
                // result of qs_description_get is not checked: the call only has to return without
                // throwing.
                if (fz.below(3) == 0) key = fz.mutate_text(key);
                std::string value;
                qs_description_get(desc, key, &value);
            }
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception: " << e.what() << "\n" << desc.dump();
        }
    }
    EXPECT_GT(accepted, 50); /* the damage was not always fatal */
}

// Works on the text of the file instead of parsed values, so it also covers broken syntax and bad
// encoding, which mutate cannot produce.
TEST(RandomInput, DeviceJsonFilesDamagedByteByByte)
{
    fuzzer fz(0x71de22);
    const std::string valid = qs_description_text(sample_description());
    scratch_dir dir;
    for (int i = 0; i < 300; i++) {
        // Round 0 writes the text unchanged and must be accepted further down, which shows that
        // the path from file to device works before damage is judged.
        std::string text = i == 0 ? valid : fz.mutate_text(valid);
        // Opening the file for writing empties it, so a shorter text leaves no tail of the round
        // before.
        ASSERT_TRUE(write_file(dir.path + "/device.json", bytes(text.begin(), text.end())));
        try {
            json desc;
            std::string error;
            if (qs_load_description(dir.path, &desc, &error) < 0) {
                EXPECT_FALSE(error.empty());
                continue;
            }
            qs_device dev;
            int rc = qs_device_from_json(desc, &dev, &error);
            if (i == 0) {
                EXPECT_EQ(rc, 0) << error;
            }
            if (rc < 0) own_message(error, desc);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception: " << e.what() << "\n" << text;
        }
    }
}

// One spec for each kind of content the tests cover: dates, to-dos, expenses, memos, Hi-Note
// records and resources. Optional fields are filled in on purpose, since mutate damages values
// that are present far more often than it invents a matching key. Both users assert that each spec
// builds undamaged, so a new one must do so too.
std::vector<json> sample_specs()
{
    return {
        json::parse(R"({"name": "DatebookDB", "creator": "date", "attributes": "0x0008",
            "created": "2005-03-03 14:23:21", "modified": 1110000000,
            "categories": ["Unfiled", "Business"], "start_of_week": 1,
            "records": [
              {"id": 7, "category": 1, "dirty": true, "date": "2005-12-25", "begin": "10:00",
               "end": "11:30", "alarm": "15m", "repeat": "weekly", "every": 1,
               "days": ["Sun", "Tue"], "weekstart": 1, "exceptions": ["2006-01-01"],
               "description": "Meeting", "note": "Room 4"},
              {"archived": true, "date": "2005-10-05", "description": "Holiday"},
              {"date": "2006-01-20", "begin": "09:00", "repeat": "monthly-by-day", "day": 19,
               "until": "2006-06-30"}]})"),
        json::parse(R"({"name": "ToDoDB", "creator": "todo", "categories": ["Unfiled"],
            "sort_order": 1, "dirty": 1, "records": [
            {"due": "2005-12-25", "priority": 2, "complete": true, "description": "Buy milk",
             "note": "2%"},
            {"due": "none", "priority": 4, "description": "x"}]})"),
        json::parse(R"({"name": "ExpenseDB", "creator": "exps", "categories": ["Unfiled"],
            "records": [{"date": "2001-10-05", "type": "bus fare", "payment": "Cash",
            "currency": 3, "amount": "10.00", "vendor": "v", "city": "c", "attendees": "a",
            "note": "n"}]})"),
        json::parse(R"({"name": "MemoDB", "creator": "memo", "seed": 40, "version": 2,
            "modnum": 3, "sort_info": "0102", "records": [
            {"text": "a memo", "secret": true, "category": 3, "attr": "0x40"},
            {"hex": "ff 00"}]})"),
        json::parse(R"({"name": "Hi-NoteDB", "creator": "HiNt", "kind": "hinote", "records": [
            {"text": "n.txt\nhello", "flags": 64, "level": 1}, {"hex": "00"}]})"),
        json::parse(R"({"name": "LedX", "type": "appl", "creator": "LedX", "app_info": "00",
            "resources": [{"type": "MBAR", "id": 1000, "hex": "01 02"},
                          {"type": "tAIN", "id": 1, "hex": ""}]})"),
    };
}

TEST(RandomInput, BuildSpecsWithAnyValues)
{
    fuzzer fz(0x71de23);
    int accepted = 0;
    for (const json &spec : sample_specs()) {
        hh_db_image db;
        std::string error;
        ASSERT_EQ(qs_build_image(spec, &db, &error), 0) << error << "\n" << spec.dump();
        for (int i = 0; i < 700; i++) {
            json bad = fz.mutate(spec);
            // db is reused from round to round, so an accepted spec must not depend on a fresh
            // image. error is cleared so that own_message cannot pass on an earlier round's text.
            error.clear();
            if (qs_build_image(bad, &db, &error) < 0) {
                own_message(error, bad);
                continue;
            }
            accepted++;
            /* What was built is a file that reads back and lists. */
            bytes file;
            // Accepting a spec is a promise that the image can be written. A value that gets past
            // qs_build_image but does not fit the file format shows up here or in the parse below.
            ASSERT_EQ(hh_db_image_serialize(db, &file), 0) << bad.dump();
            hh_db_image back;
            ASSERT_EQ(hh_db_image_parse(file.data(), file.size(), &back), 0) << bad.dump();
            for (size_t e = 0; e < back.entries.size(); e++)
                EXPECT_FALSE(qs_entry_line(back, e).empty());
        }
    }
    // Out of 4200 tries, six specs with 700 each. Without a lower limit, a builder that refused
    // nearly everything would pass.
    EXPECT_GT(accepted, 300);
}

/* Found by the test above: a year or month at the end of int's range
 * overflowed when converted to a broken-down time. */
TEST(RandomInput, BuildRefusesDatesWithHugeFields)
{
    // In "2005--2147483648-01" the second dash is a minus sign: the year is 2005, the month
    // -2147483648 and the day 1. Messages about a record start with its place in the list, such as
    // records[0].date, while those about the database name just the field.
    struct {
        const char *spec, *message;
    } cases[] = {
        {R"({"name": "D", "creator": "date", "records": [{"date": "2005--2147483648-01"}]})",
         "records[0].date: not a date the handheld can hold (1904-2031)"},
        {R"({"name": "D", "creator": "date", "records": [{"date": "-2147483648-01-01"}]})",
         "records[0].date: not a date the handheld can hold (1904-2031)"},
        {R"({"name": "T", "creator": "todo", "records": [{"due": "2147483647-12-01"}]})",
         "records[0].due: not a date the handheld can hold (1904-2031)"},
        {R"({"name": "M", "creator": "memo", "created": "-2147483648-01-01 00:00:00"})",
         "created: expected \"YYYY-MM-DD HH:MM:SS\" or a number"},
        {R"({"name": "M", "creator": "memo", "modified": "2005--2147483648-01 00:00:00"})",
         "modified: expected \"YYYY-MM-DD HH:MM:SS\" or a number"},
    };
    for (const auto &c : cases) {
        hh_db_image db;
        std::string error;
        EXPECT_EQ(qs_build_image(json::parse(c.spec), &db, &error), -1) << c.spec;
        EXPECT_EQ(error, c.message) << c.spec;
    }
}

/* `quillsim dump` decodes records of every kind from any bytes. */
TEST(RandomInput, DumpDescribesAnyRecord)
{
    fuzzer fz(0x71de24);
    std::vector<std::pair<qs_db_kind, bytes>> valid;
    for (const json &spec : sample_specs()) {
        hh_db_image db;
        std::string error;
        ASSERT_EQ(qs_build_image(spec, &db, &error), 0) << error;
        // Resources are not records and have no record kind to decode by, so the LedX spec adds
        // nothing to the list.
        if (db.info.flags & DLP_DB_RESOURCE) continue;
        for (const auto &e : db.entries)
            valid.push_back({qs_db_kind_of(db.info), e.data});
    }
    for (int i = 0; i < 4000; i++) {
        // The pair is copied, so damage never builds up in the list of valid records. The kind
        // stays as it was, so the decoder for that kind sees the damaged bytes.
        auto [kind, data] = valid[fz.below((unsigned)valid.size())];
        bytes b = data;
        for (unsigned edits = 1 + fz.below(3); edits > 0; edits--) {
            size_t at = fz.below((unsigned)b.size() + 1);
            if (fz.below(3) == 0)
                b.resize(at);
            else if (at < b.size())
                b[at] = (unsigned char)fz.rng();
        }
        // A heap block of exactly the record's size lets a memory checker notice a read past the
        // end. The vector will not do: after a resize the old bytes still lie in its spare
        // capacity.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size()]);
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
        EXPECT_FALSE(qs_describe_record(kind, exact.get(), b.size()).empty());
    }
}

/* Requests the recorded desktops sent, damaged byte by byte, answered by
 * the simulated handheld: each gets an answer that decodes, or is dropped
 * by an injected fault (none here). The store changes as writes and
 * deletions get through, and is set up again now and then. */
TEST(RandomInput, DamagedRecordedRequestsAreAnswered)
{
    std::vector<bytes> requests;
    for (const char *file : {"pose-memo.net.json", "pose-npadwrite-1.net.json",
                             "pose-npadwrite-3.net.json", "pose-dblist.net.json",
                             "pose-netsync.net.json", "pose-owner.net.json", "pose-rpc.net.json",
                             "device-info-test.net.json", "list-db-test.net.json"})
        for (const recorded_pair &p : load_dlp_pairs(file))
            requests.push_back(p.request);
    // load_dlp_pairs returns an empty list for a recording it cannot parse, so this minimum
    // catches recordings that have dropped out.
    ASSERT_GT(requests.size(), 40u);

    // Gives requests something to hit: a memo database with three records, ids 0x100 to 0x102, and
    // a resource database with one resource. Index 1 sets the second apart from the first, whose
    // index stays 0.
    auto fresh_store = [] {
        qs_store st = memory_store();
        qs_database memo;
        memo.image = empty_image("MemoDB", "DATA", "memo");
        memo.image.has_app_info = true;
        memo.image.app_info = bytes(282, 0);
        for (uint32_t i = 0; i < 3; i++)
            memo.image.entries.push_back(
                hh_db_entry{0x100 + i, 0, (int)i, 0, {'m', (unsigned char)('0' + i), 0}});
        st.dbs.push_back(memo);
        qs_database prc;
        prc.image = empty_image("Rsrc", "appl", "RsRc");
        prc.image.info.flags = DLP_DB_RESOURCE;
        prc.image.info.index = 1;
        prc.image.entries.push_back(hh_db_entry{1000, 0, 0, makelong("tSTR"), {'x'}});
        st.dbs.push_back(prc);
        return st;
    };
    fuzzer fz(0x71de25);
    qs_store st;
    qs_session s;
    for (int round = 0; round < 15000; round++) {
        // Fifty fresh starts in 15000 rounds. The session is replaced along with the store, so
        // nothing it remembers about the old databases carries over to the new ones.
        if (round % 300 == 0) {
            st = fresh_store();
            s = qs_session{};
            qs_session_start(&s, &st);
        }
        bytes req = requests[fz.below((unsigned)requests.size())];
        for (unsigned edits = 1 + fz.below(3); edits > 0; edits--) {
            size_t at = fz.below((unsigned)req.size() + 1);
            switch (fz.below(5)) {
            case 0:
                req.resize(at);
                break;
            case 1:
                if (at < req.size()) req[at] = (unsigned char)fz.rng();
                break;
            case 2: /* an argument count or size byte */
                // Either 0xFF, a count or size far larger than the message, or 0 to 7, which is
                // small enough to be believed and so gets further into the decoder.
                if (at < req.size()) req[at] = (unsigned char)(fz.below(2) ? 0xFF : fz.below(8));
                break;
            case 3:
                req.insert(req.begin() + (long)at, (unsigned char)fz.rng());
                break;
            default: /* a handle the session may have open */
                if (at < req.size()) req[at] = (unsigned char)(1 + fz.below(3));
            }
        }
        std::unique_ptr<unsigned char[]> exact(new unsigned char[req.size()]);
        if (!req.empty()) std::memcpy(exact.get(), req.data(), req.size());
        std::vector<unsigned char> out;
        int rc = qs_handle_message(&s, exact.get(), req.size(), &out);
        // Truncation can leave no bytes at all. That is the one case without an answer, as there
        // is no function code to reply to.
        if (req.empty()) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        dlp_response res;
        ASSERT_EQ(dlp_decode_response(out.data(), out.size(), &res), 0);
        // The answer repeats the request's first byte without its top bit, so a damaged first byte
        // of 0x92 expects function 0x12.
        EXPECT_EQ(res.function, req[0] & 0x7F);
        // A request that ends the sync may get through. Clearing the flag keeps the session usable
        // for the rounds up to the next fresh start.
        s.ended = false;
    }
}

} // namespace
