/*
 * The handheld's ROM version, from feature 1 of 'psys'. The value packs the
 * version as binary-coded decimal nibbles: major in the top byte, then minor,
 * fix and the release stage, and a three-digit build number at the bottom.
 */
#include "support/conduit.h"

#include <cstdio>
#include <cstring>

void rom_version_from_value(uint32_t value, struct rom_version *version)
{
    auto nibble = [value](int n) { return (int)((value >> (4 * n)) & 0xF); };
    version->major = nibble(7) * 10 + nibble(6);
    version->minor = nibble(5);
    version->fix = nibble(4);
    version->stage = nibble(3);
    version->build = nibble(2) * 100 + nibble(1) * 10 + nibble(0);

    std::memset(version->name, 0, sizeof version->name);
    std::snprintf(version->name, sizeof version->name, "%d.%d.%d", version->major, version->minor,
                  version->fix);
    if (version->stage == 3) /* release */
        return;
    static const char *const stages[] = {"d", "a", "b"};
    const char *stage = version->stage < 3 ? stages[version->stage] : "u";
    size_t used = std::strlen(version->name);
    std::snprintf(version->name + used, sizeof version->name - used, "-%s%d", stage,
                  version->build);
}

int read_rom_version(int sd, struct rom_version *version)
{
    if (sd < 0 || !version) return -1;
    uint32_t value = 0;
    if (dlp_ReadFeature(sd, makelong("psys"), 1, &value) < 0) return -1;
    rom_version_from_value(value, version);
    return 0;
}
