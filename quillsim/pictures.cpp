/*
 * Camera pictures for the simulated handheld. The images are either
 * generated (so the demo and the tests need no picture files) or read
 * from P6 pixmaps; the hhcomm encoders turn them into the records a Veo
 * Traveler or a PalmPix camera keeps.
 */
#include "pictures.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hhcomm/camera.h"
#include "hhcomm/util.h"

using nlohmann::json;

namespace
{

// The caller keeps x and y inside the image and sizes rgb beforehand, as nothing is checked here.
// In an image 320 wide, pixel (5, 2) starts at byte (2 * 320 + 5) * 3 = 1935.
void put(qs_image *img, int x, int y, int r, int g, int b)
{
    unsigned char *p = &img->rgb[((size_t)y * img->width + x) * 3];
    p[0] = (unsigned char)r;
    p[1] = (unsigned char)g;
    p[2] = (unsigned char)b;
}

// Each pixel is settled in layers, later ones winning: bars or ramp first, then the ring, then the
// cross, and only the final colour is stored.
void testcard(qs_image *img)
{
    static const int bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                   {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                   {16, 16, 235},   {16, 16, 16}};
    const int w = img->width, h = img->height;
    const double cx = w / 2.0, cy = h / 2.0, radius = (w < h ? w : h) * 0.3;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int r, g, b;
            if (y < h * 2 / 3) {
                // Multiplying before dividing keeps the index in 0..7 for any width: at 640 wide,
                // x = 79 gives 0, x = 80 gives 1 and x = 639 gives 7.
                const int *c = bars[x * 8 / w];
                r = c[0];
                g = c[1];
                b = c[2];
            } else {
                // Dividing by w - 1 makes the last column exactly 255; an image one pixel wide
                // divides by 1 instead of 0.
                r = g = b = x * 255 / (w > 1 ? w - 1 : 1);
            }
            // The half pixel measures from the pixel's centre, which keeps the ring symmetric for
            // even and odd sizes.
            double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            // The ring thickens with its radius. At 640 x 480 the radius is 144 and the tolerance
            // 13, so distances between 131 and 157 are painted.
            if (std::fabs(d - radius) < (radius / 12 + 1)) r = g = b = 250;
            // The cross is two pixels wide for an even size and three for an odd one. It stops at
            // the ring's middle line, so it covers the ring's inner half where they meet.
            if (std::fabs(x + 0.5 - cx) < 1.5 || std::fabs(y + 0.5 - cy) < 1.5)
                if (d < radius) r = g = b = 128;
            put(img, x, y, r, g, b);
        }
}

// Each channel reaches 255 at its far edge, blue only in the bottom right corner. The conditions
// avoid a zero divisor when a side, or the whole image, is one pixel.
void gradient(qs_image *img)
{
    const int w = img->width, h = img->height;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            put(img, x, y, x * 255 / (w > 1 ? w - 1 : 1), y * 255 / (h > 1 ? h - 1 : 1),
                (x + y) * 255 / (w + h > 2 ? w + h - 2 : 1));
}

void grain(qs_image *img)
{
    // The fixed start value gives the same grain for the same image on every run; the unsigned
    // arithmetic wraps by design.
    uint32_t state = 12345;
    for (unsigned char &v : img->rgb) {
        state = state * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat quickly. The
        // remainder 0..12 becomes -6..6.
        int n = (int)((state >> 16) % 13) - 6;
        // The sum is held in an int so that it can leave the byte range before clamping: 255 + 6
        // becomes 255, not 5.
        int t = v + n;
        v = (unsigned char)(t < 0 ? 0 : t > 255 ? 255 : t);
    }
}

bool fail(std::string *error, const std::string &where, const std::string &what)
{
    *error = where + ": " + what;
    // Returned so that callers can report and leave in one statement.
    return false;
}

bool small_number(const json &obj, const char *key, long lo, long hi, long dflt, long *out,
                  const std::string &where, std::string *error)
{
    *out = dflt;
    // This test must come before the lookup, since indexing a const object by an absent key is
    // undefined. The default is passed on without a range check.
    if (!obj.contains(key)) return true;
    const json &v = obj[key];
    if (!v.is_number_integer()) return fail(error, where + "." + key, "expected a number");
    // The value is compared at full width before it is narrowed to long.
    long long n = v.get<long long>();
    if (n < lo || n > hi)
        return fail(error, where + "." + key,
                    "expected " + std::to_string(lo) + " to " + std::to_string(hi));
    *out = (long)n;
    return true;
}

/* "image": a pixmap file, or "pattern" with "width" and "height". */
bool picture_image(const json &spec, const std::string &where, long dw, long dh, qs_image *img,
                   std::string *error)
{
    // A pixmap takes precedence: "pattern", "width" and "height" are then not looked at, and the
    // size comes from the file.
    if (spec.contains("image")) {
        if (!spec["image"].is_string()) return fail(error, where + ".image", "expected a path");
        return qs_load_ppm(spec["image"].get<std::string>(), img, error);
    }
    std::string pattern = "testcard";
    if (spec.contains("pattern")) {
        if (!spec["pattern"].is_string())
            return fail(error, where + ".pattern", "expected testcard, gradient or texture");
        pattern = spec["pattern"].get<std::string>();
    }
    long w, h;
    if (!small_number(spec, "width", 1, 1024, dw, &w, where, error) ||
        !small_number(spec, "height", 1, 1024, dh, &h, where, error))
        return false;
    if (!qs_pattern_image(pattern, (int)w, (int)h, img))
        return fail(error, where + ".pattern", "expected testcard, gradient or texture");
    return true;
}

// Absent keys leave f as the caller filled it. All six fields are range checked even for a date
// alone, so the caller must preset valid time fields. On failure f may be partly overwritten.
bool parse_moment(const json &spec, const char *key, const std::string &where, int f[6],
                  bool with_time, std::string *error)
{
    if (!spec.contains(key)) return true;
    const json &v = spec[key];
    char extra;
    int n = v.is_string() ? std::sscanf(v.get_ref<const std::string &>().c_str(),
                                        "%d-%d-%d %d:%d:%d%c", &f[0], &f[1], &f[2], &f[3], &f[4],
                                        &f[5], &extra)
                          : 0;
    // The final %c counts as a seventh conversion when text follows the seconds, so a full moment
    // with a tail gives 7 and is refused.
    bool ok = with_time ? n == 6 : n == 3;
    const char *form = with_time ? "expected \"YYYY-MM-DD HH:MM:SS\"" : "expected YYYY-MM-DD";
    if (!ok || f[0] < 0 || f[0] > 65535 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 ||
        f[3] < 0 || f[3] > 23 || f[4] < 0 || f[4] > 59 || f[5] < 0 || f[5] > 59)
        return fail(error, where + "." + key, form);
    return true;
}

void add_entry(hh_db_image *db, std::vector<unsigned char> data)
{
    hh_db_entry e;
    // Taken before the push, so the first entry gets 1 and later calls continue the numbering,
    // across pictures too.
    e.id = (uint32_t)db->entries.size() + 1;
    e.attr = 0;
    e.category = 0;
    e.type = 0;
    e.data = std::move(data);
    db->entries.push_back(std::move(e));
}

} // namespace

bool qs_pattern_image(const std::string &pattern, int width, int height, qs_image *out)
{
    // Checked before the buffer is allocated; the painters rely on both sides being at least 1.
    if (width < 1 || height < 1 || width > 1024 || height > 1024) return false;
    out->width = width;
    out->height = height;
    out->rgb.assign((size_t)width * height * 3, 0);
    if (pattern == "testcard") {
        testcard(out);
    } else if (pattern == "gradient") {
        gradient(out);
    } else if (pattern == "texture") {
        // The grain alters the values already in the buffer, so the card has to be painted first.
        testcard(out);
        grain(out);
    } else {
        // By now the image has been resized and zeroed, so a caller must not use it after false.
        return false;
    }
    return true;
}

bool qs_load_ppm(const std::string &path, qs_image *out, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, path, std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();
    int w, h;
    const unsigned char *pixels;
    if (camera_parse_ppm((const unsigned char *)bytes.data(), bytes.size(), &w, &h, &pixels) < 0)
        return fail(error, path, "not a binary pixmap (P6, maximum value 255)");
    // The output is changed only once parsing has succeeded, and takes its own copy of the pixels,
    // as the file's bytes are gone on return.
    out->width = w;
    out->height = h;
    out->rgb.assign(pixels, pixels + (size_t)w * h * 3);
    return true;
}

bool qs_build_veo(const json &spec, hh_db_image *db, std::string *error)
{
    if (!spec.is_object()) return fail(error, "veo", "expected an object");
    qs_image img;
    if (!picture_image(spec, "veo", 640, 480, &img, error)) return false;
    // The zero hours, minutes and seconds are there to pass the range checks in parse_moment; only
    // the date goes into the record.
    int date[6] = {2003, 7, 4, 0, 0, 0};
    long quality;
    if (!parse_moment(spec, "date", "veo", date, false, error) ||
        !small_number(spec, "quality", 0, 65535, 0, &quality, "veo", error))
        return false;
    Veo v{};
    // The casts lose nothing: parse_moment limits the year to 0..65535, and small_number does the
    // same for the quality.
    v.year = (uint16_t)date[0];
    v.month = (uint16_t)date[1];
    v.day = (uint16_t)date[2];
    v.quality = (uint16_t)quality;
    // Records are collected apart and added only after encoding succeeds, so a failure leaves the
    // database as it was.
    std::vector<std::vector<unsigned char>> records;
    if (veo_encode_picture(&v, img.rgb.data(), img.width, img.height, &records) < 0)
        return fail(error, "veo", "a Veo picture is 4 to 640 pixels wide (even) and 1 to "
                                  "65535 high");
    for (auto &r : records) add_entry(db, std::move(r));
    return true;
}

// Pictures are appended one at a time, so when a later one fails, the records of those before it
// stay in db and the caller should drop it.
bool qs_build_palmpix(const json &spec, hh_db_image *db, std::string *error)
{
    if (!spec.is_array() || spec.size() > 1000)
        return fail(error, "palmpix", "expected a list of pictures");
    for (size_t i = 0; i < spec.size(); i++) {
        std::string where = "palmpix[" + std::to_string(i) + "]";
        const json &p = spec[i];
        if (!p.is_object()) return fail(error, where, "expected an object");
        qs_image img;
        if (!picture_image(p, where, 320, 240, &img, error)) return false;
        PalmPixHeader h{};
        // Default names count from 1 while error positions count from 0: the picture at palmpix[0]
        // is "Picture 1".
        std::string name = "Picture " + std::to_string(i + 1);
        if (p.contains("name")) {
            if (!p["name"].is_string()) return fail(error, where + ".name", "expected a text");
            name = p["name"].get<std::string>();
        }
        if (name.empty() || name.size() > PALMPIX_NAME_SIZE || name.find('\0') != name.npos)
            return fail(error, where + ".name", "1 to 32 bytes");
        // No terminator is copied. Shorter names end in the zeros h was initialised with, while
        // one of PALMPIX_NAME_SIZE bytes fills its limit with none after it.
        std::memcpy(h.name, name.data(), name.size());
        int t[6] = {2002, 11, 5, 9, 4, 30};
        if (!parse_moment(p, "taken", where, t, true, error)) return false;
        h.year = t[0];
        h.month = t[1];
        h.day = t[2];
        h.hour = t[3];
        h.minute = t[4];
        h.second = t[5];
        h.width = img.width;
        h.height = img.height;
        std::vector<std::vector<unsigned char>> records;
        if (pack_PalmPix(&h, img.rgb.data(), &records) < 0)
            return fail(error, where, "a PalmPix picture is 2 to 1024 pixels each way");
        for (auto &r : records) add_entry(db, std::move(r));
    }
    return true;
}

// The pictures go through the same builders as a user's description, as JSON made here. On failure
// the message is dropped, and databases already appended stay in files.
bool qs_demo_pictures(std::vector<std::pair<std::string, hh_db_image>> *files)
{
    struct veo_demo {
        const char *name, *pattern;
        int width, height, day;
    } veos[] = {{"Photo 1", "testcard", 640, 480, 1}, {"Photo 2", "gradient", 320, 240, 2}};
    for (const veo_demo &d : veos) {
        hh_db_image db{};
        std::snprintf(db.info.name, sizeof db.info.name, "%s", d.name);
        db.info.type = VEO_TYPE;
        db.info.creator = VEO_CREATOR;
        db.info.flags = DLP_DB_BACKUP;
        db.info.misc_flags = 0x40;
        db.info.modnum = 1;
        // A constant instead of the clock keeps the demo files the same from run to run.
        db.info.create_date = db.info.modify_date = 1796115600;
        std::string error;
        // The day is glued to a leading zero, so it must stay a single digit: 2 gives
        // "2026-12-02".
        json spec = {{"pattern", d.pattern},
                     {"width", d.width},
                     {"height", d.height},
                     {"date", "2026-12-0" + std::to_string(d.day)}};
        if (!qs_build_veo(spec, &db, &error)) return false;
        // Must follow the build: the database started empty, so the entry count equals the last ID
        // handed out.
        db.unique_id_seed = (uint32_t)db.entries.size();
        files->push_back({std::string(d.name) + ".pdb", std::move(db)});
    }
    hh_db_image arch{};
    std::snprintf(arch.info.name, sizeof arch.info.name, "%s", "ArchImage");
    arch.info.type = makelong("Imag");
    arch.info.creator = makelong("PPix");
    arch.info.flags = DLP_DB_BACKUP;
    arch.info.misc_flags = 0x40;
    arch.info.modnum = 1;
    arch.info.create_date = arch.info.modify_date = 1796115600;
    // The explicit array call keeps the outer level a list, as qs_build_palmpix demands; the inner
    // lists of key and value pairs become objects.
    json pictures = json::array(
        {{{"name", "Testcard"}, {"pattern", "testcard"}, {"width", 320}, {"height", 240},
          {"taken", "2026-12-03 10:15:00"}},
         {{"name", "Gradient"}, {"pattern", "gradient"}, {"width", 160}, {"height", 120},
          {"taken", "2026-12-04 16:45:30"}}});
    std::string error;
    if (!qs_build_palmpix(pictures, &arch, &error)) return false;
    // Read before the move below, which hands the entries over to files.
    arch.unique_id_seed = (uint32_t)arch.entries.size();
    files->push_back({"ArchImage.pdb", std::move(arch)});
    return true;
}
