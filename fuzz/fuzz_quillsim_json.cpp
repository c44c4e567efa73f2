/*
 * quillsim's JSON inputs: a device description (device.json) when the first
 * byte is even, a database build description otherwise. Any text is taken
 * or refused with a message; a description that is taken round-trips, and a
 * built database written as a file reads back as the same file.
 */
#include <nlohmann/json.hpp>

#include "hhcomm/file.h"

#include "dbtools.h"
#include "fuzz_common.h"
#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    nlohmann::json doc =
        nlohmann::json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return 0;
    std::string error;
    if (data[0] % 2 == 0) {
        nlohmann::json desc = qs_default_description();
        if (!doc.is_object()) return 0;
        desc.merge_patch(doc);
        qs_device dev;
        if (qs_device_from_json(desc, &dev, &error) != 0) {
            FUZZ_CHECK(!error.empty());
            return 0;
        }
        nlohmann::json back = qs_default_description();
        qs_device_to_json(dev, &back);
        qs_device again;
        FUZZ_CHECK(qs_device_from_json(back, &again, &error) == 0);
    } else {
        hh_db_image img;
        if (qs_build_image(doc, &img, &error) != 0) {
            FUZZ_CHECK(!error.empty());
            return 0;
        }
        bytes file, again;
        if (hh_db_image_serialize(img, &file) != 0) return 0;
        hh_db_image back;
        FUZZ_CHECK(hh_db_image_parse(file.data(), file.size(), &back) == 0);
        FUZZ_CHECK(hh_db_image_serialize(back, &again) == 0);
        FUZZ_CHECK(again == file);
    }
    return 0;
}
