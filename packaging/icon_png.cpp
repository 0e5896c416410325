// Writes the tray's icon as a PNG file, scaled by whole pixels:
//   icon_png OUT.png SIZE     (SIZE a multiple of 64)
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tray.h"

namespace {

void _put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

void _chunk(std::string& png, const char* type, const std::string& data) {
    _put_u32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    _put_u32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
}

}  // namespace

int main(int argc, char** argv) {
    const int size = argc == 3 ? std::atoi(argv[2]) : 0;
    if (size <= 0 || size % vek::client::ICON_SIZE != 0) {
        std::fprintf(stderr, "usage: icon_png OUT.png SIZE (a multiple of 64)\n");
        return 2;
    }
    const vek::client::Image image = vek::client::_make_image();
    const int scale = size / image.width;

    std::string raw;  // each row: filter type 0, then RGB
    for (int y = 0; y < size; ++y) {
        raw += '\0';
        for (int x = 0; x < size; ++x) {
            const auto at = static_cast<std::size_t>(((y / scale) * image.width + x / scale) * 3);
            raw.append(reinterpret_cast<const char*>(&image.rgb[at]), 3);
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return 1;
    packed.resize(packed_size);

    std::string header;
    _put_u32(header, static_cast<std::uint32_t>(size));
    _put_u32(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace

    std::string png = "\x89PNG\r\n\x1a\n";
    _chunk(png, "IHDR", header);
    _chunk(png, "IDAT", packed);
    _chunk(png, "IEND", "");
    std::ofstream out(argv[1], std::ios::binary);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return out ? 0 : 1;
}
