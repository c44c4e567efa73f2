/*
 * The camera decoders and encoders. Input: a selector byte, then
 *   selector % 5 == 0: two bytes of width (big-endian, taken modulo 700),
 *     then one Veo band record: decoded, the band re-encoded and decoded
 *     again must give the same samples (the code is lossless); record 0's
 *     header is unpacked from the same bytes;
 *   selector % 5 == 1: PalmPix records, each with a 2-byte length, scanned
 *     as camroll scans them; every header decoded with the flags and bias
 *     taken from the selector, and a decode that succeeds holds pixels;
 *   selector % 5 == 2: a P6 pixmap, whose pixels must lie inside it;
 *   selector % 5 == 3: a whole Veo picture (a byte of width / 2, a byte of
 *     height, then its pixels, repeated to fill it) encoded as quillsim
 *     builds one: every row's sensor samples stand in its band where the
 *     decoder takes them (the last row from row 3 of its band);
 *   selector % 5 == 4: a whole PalmPix picture made the same way: its header
 *     reads back, and one flat colour decodes to itself.
 */
#include <cstdio>
#include <cstring>

#include "fuzz_common.h"
#include "hhcomm/camera.h"
#include "veo_decoder.h"

namespace
{

std::vector<bytes> *records = nullptr;

int getter(PalmPix *, int index, const unsigned char **data, size_t *len)
{
    if (index < 0 || index >= (int)records->size()) return 1;
    *data = (*records)[(size_t)index].data();
    *len = (*records)[(size_t)index].size();
    return 0;
}

/* A w x h RGB picture whose bytes repeat `fill` (at least one byte). */
bytes picture_from(const unsigned char *fill, size_t n, int w, int h)
{
    bytes rgb((size_t)w * h * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = n ? fill[i % n] : 0;
    return rgb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const unsigned selector = data[0];
    data++;
    size--;
    switch (selector % 5) {
    case 0: {
        if (size < 2) return 0;
        int width = ((int)data[0] << 8 | data[1]) % 700;
        bytes record(data + 2, data + size);
        unsigned char band[VEO_BAND_SIZE];
        veo_unpack_band(record.empty() ? nullptr : record.data(), record.size(), band, width);
        if (veo_size_ok(width, 1)) {
            bytes code;
            FUZZ_CHECK(veo_pack_band(band, width, &code) == 0);
            unsigned char again[VEO_BAND_SIZE];
            veo_unpack_band(code.data(), code.size(), again, width);
            FUZZ_CHECK(std::memcmp(band, again, (size_t)width * 4) == 0);
        }
        Veo v;
        unpack_Veo(&v, record.empty() ? nullptr : record.data(), record.size());
        break;
    }
    case 1: {
        std::vector<bytes> list = split_messages(data, size);
        records = &list;
        PalmPix pic{};
        pic.getrecord = getter;
        pic.output_type = PALMPIX_OUTPUT_PIXMAP;
        pic.red_pos = 0;
        pic.green_pos = 1;
        pic.blue_pos = 2;
        pic.flags = (int)(selector >> 2) & 3;
        pic.bias = (int)(selector >> 4) * 7;
        for (int i = 0; i < (int)list.size(); i++) {
            PalmPixHeader h;
            if (!unpack_PalmPixHeader(&h, list[(size_t)i].data(), list[(size_t)i].size()))
                continue;
            if (unpack_PalmPix(&pic, &h, i, 5)) {
                FUZZ_CHECK(pic.pixels != nullptr);
                FUZZ_CHECK(pic.last_record > i);
                free_PalmPix_data(&pic);
                i = pic.last_record;
            }
        }
        records = nullptr;
        break;
    }
    case 2: {
        int w, h;
        const unsigned char *pixels;
        if (camera_parse_ppm(data, size, &w, &h, &pixels) == 0) {
            FUZZ_CHECK(pixels >= data && pixels <= data + size);
            FUZZ_CHECK((size_t)(data + size - pixels) >= (size_t)w * h * 3);
        }
        break;
    }
    case 3: {
        if (size < 3) return 0;
        int w = 2 * (2 + data[0] % 63), h = 1 + data[1] % 40;
        bytes rgb = picture_from(data + 2, size - 2, w, h);
        Veo v{};
        std::vector<bytes> records;
        FUZZ_CHECK(veo_encode_picture(&v, rgb.data(), w, h, &records) == 0);
        FUZZ_CHECK(records.size() == 1 + (size_t)(h + 3) / 4);
        bytes samples;
        veo_mosaic_from_rgb(rgb.data(), w, h, &samples);
        unsigned char band[VEO_BAND_SIZE];
        for (int y = 0; y < h; y++) {
            const bytes &r = records[(size_t)y / 4 + 1];
            veo_unpack_band(r.data(), r.size(), band, w);
            int row = y == h - 1 ? 3 : y % 4;
            FUZZ_CHECK(std::memcmp(band + row * w, samples.data() + (size_t)y * w, (size_t)w) == 0);
        }
        break;
    }
    default: {
        if (size < 5) return 0;
        int w = 2 * (1 + data[0] % 40), h = 2 * (1 + data[1] % 40);
        PalmPixHeader head{};
        head.width = w;
        head.height = h;
        head.year = 2002;
        head.month = 1 + data[2] % 12;
        head.day = 1 + data[3] % 28;
        std::snprintf(head.name, sizeof head.name, "Fuzz %d", data[4]);
        const bool flat = selector & 0x80;
        bytes rgb = flat ? picture_from(data + 2, 3, w, h) : picture_from(data + 2, size - 2, w, h);
        std::vector<bytes> list;
        if (pack_PalmPix(&head, rgb.data(), &list) != 0) return 0;
        FUZZ_CHECK(!list.empty());
        PalmPixHeader back;
        FUZZ_CHECK(unpack_PalmPixHeader(&back, list[0].data(), list[0].size()));
        FUZZ_CHECK(back.width == w && back.height == h && back.month == head.month &&
                   back.day == head.day && std::strcmp(back.name, head.name) == 0);
        records = &list;
        PalmPix pic{};
        pic.getrecord = getter;
        pic.output_type = PALMPIX_OUTPUT_PIXMAP;
        pic.bias = 50;
        pic.red_pos = 0;
        pic.green_pos = 1;
        pic.blue_pos = 2;
        FUZZ_CHECK(unpack_PalmPix(&pic, &back, 0, 5));
        FUZZ_CHECK(pic.pixels != nullptr);
        if (flat) FUZZ_CHECK(std::memcmp(pic.pixels, rgb.data(), rgb.size()) == 0);
        free_PalmPix_data(&pic);
        records = nullptr;
        break;
    }
    }
    return 0;
}
