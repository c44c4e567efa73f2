/*
 * picture_probe: looks at picture files for the end-to-end cases.
 *
 *   picture_probe same A B          "same WxH", or what differs (status 1)
 *   picture_probe size FILE         "W H"
 *   picture_probe pixel FILE X Y... "R G B" for each pixel, one a line
 *
 * A file is a binary portable pixmap (P6, maximum 255, one comment line at
 * most) or a PNG file (read with libpng, as 8-bit RGB).
 */
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Pixels are packed row by row from the top, three bytes each with no row padding, so (x, y)
// starts at (y * width + x) * 3: in a picture 4 wide, (1, 2) starts at byte 27.
struct picture {
    long width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

bool read_ppm(const std::string &bytes, picture *p, std::string *why)
{
    std::istringstream in(bytes);
    std::string magic;
    std::getline(in, magic);
    if (magic != "P6") return *why = "not P6", false;
    // A comment is accepted only here, straight after the magic line; one further on makes the
    // number parsing below fail.
    if (in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
    }
    int maxval = 0;
    // Exactly one newline is taken after 255. Skipping whitespace instead would swallow leading
    // pixel bytes that happen to equal 0x0A or 0x20.
    if (!(in >> p->width >> p->height >> maxval) || maxval != 255 || in.get() != '\n')
        return *why = "bad P6 header", false;
    size_t size = (size_t)p->width * p->height * 3;
    p->rgb.resize(size);
    in.read((char *)p->rgb.data(), (std::streamsize)size);
    if ((size_t)in.gcount() != size) return *why = "short P6 pixels", false;
    if (in.peek() != EOF) return *why = "bytes after the P6 pixels", false;
    return true;
}

bool read_png(const std::string &bytes, picture *p, std::string *why)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return *why = image.message, false;
    // The format must be set between the two libpng calls, as it decides both the buffer size and
    // the conversion of grey, palette or 16-bit input.
    image.format = PNG_FORMAT_RGB;
    p->width = image.width;
    p->height = image.height;
    p->rgb.resize(PNG_IMAGE_SIZE(image));
    // Row stride 0 means tightly packed rows, matching read_ppm. With no background given,
    // transparent pixels are blended onto the buffer, which resize has zeroed, so onto black.
    if (!png_image_finish_read(&image, nullptr, p->rgb.data(), 0, nullptr))
        return *why = image.message, false;
    return true;
}

picture load(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        std::printf("cannot open %s\n", name);
        std::exit(2);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    picture p;
    std::string why;
    // A file shorter than four bytes compares unequal and ends up as "not P6".
    bool ok = bytes.compare(0, 4, "\x89PNG") == 0 ? read_png(bytes, &p, &why)
                                                  : read_ppm(bytes, &p, &why);
    if (!ok) {
        std::printf("%s: %s\n", name, why.c_str());
        // Status 2 keeps an unreadable file apart from status 1, pictures that differ.
        std::exit(2);
    }
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "same") == 0) {
        picture a = load(argv[2]), b = load(argv[3]);
        if (a.width != b.width || a.height != b.height) {
            std::printf("sizes differ: %ldx%ld and %ldx%ld\n", a.width, a.height, b.width,
                        b.height);
            return 1;
        }
        long differ = 0, first = -1;
        // Equal dimensions were established above, so the same index is valid in both buffers.
        for (size_t i = 0; i < a.rgb.size(); i += 3)
            if (std::memcmp(&a.rgb[i], &b.rgb[i], 3) != 0) {
                if (first < 0) first = (long)(i / 3);
                differ++;
            }
        if (differ) {
            // With width 4, a first difference at byte 27 is pixel 9, printed as 1,2.
            std::printf("%ld pixels differ, the first at %ld,%ld\n", differ, first % a.width,
                        first / a.width);
            return 1;
        }
        std::printf("same %ldx%ld\n", a.width, a.height);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "size") == 0) {
        picture p = load(argv[2]);
        std::printf("%ld %ld\n", p.width, p.height);
        return 0;
    }
    // Complete X Y pairs make argc odd (5 for one pair, 7 for two); a lone X falls through to the
    // usage text.
    if (argc >= 5 && argc % 2 == 1 && std::strcmp(argv[1], "pixel") == 0) {
        picture p = load(argv[2]);
        for (int i = 3; i + 1 < argc; i += 2) {
            long x = std::atol(argv[i]), y = std::atol(argv[i + 1]);
            // An outside pixel still prints a line, so output lines stay matched to the pairs
            // asked for.
            if (x < 0 || y < 0 || x >= p.width || y >= p.height) {
                std::printf("outside\n");
                continue;
            }
            const unsigned char *c = &p.rgb[(size_t)(y * p.width + x) * 3];
            std::printf("%d %d %d\n", c[0], c[1], c[2]);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: picture_probe same A B | size FILE | pixel FILE X Y...\n");
    return 2;
}
