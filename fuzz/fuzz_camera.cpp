/*
 * The camera decoders. Input: a selector byte, then
 *   selector % 3 == 0: two bytes of width (big-endian, taken modulo 700),
 *     then one Veo band record: decoded, the band re-encoded and decoded
 *     again must give the same samples (the code is lossless); record 0's
 *     header is unpacked from the same bytes;
 *   selector % 3 == 1: PalmPix records, each with a 2-byte length, scanned
 *     as camroll scans them; every header decoded with the flags and bias
 *     taken from the selector, and a decode that succeeds holds pixels;
 *   selector % 3 == 2: a P6 pixmap, whose pixels must lie inside it.
 */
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const unsigned selector = data[0];
    data++;
    size--;
    switch (selector % 3) {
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
    default: {
        int w, h;
        const unsigned char *pixels;
        if (camera_parse_ppm(data, size, &w, &h, &pixels) == 0) {
            FUZZ_CHECK(pixels >= data && pixels <= data + size);
            FUZZ_CHECK((size_t)(data + size - pixels) >= (size_t)w * h * 3);
        }
    }
    }
    return 0;
}
