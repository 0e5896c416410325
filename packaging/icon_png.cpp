// Writes the tray's icon as a PNG file, scaled by whole pixels, or as a
// Windows icon file holding it at 16, 32, 64 and 256 pixels:
//   icon_png OUT.png SIZE     (SIZE a multiple of 64)
//   icon_png OUT.ico
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "icon.h"

namespace {

using vek::client::ICON_SIZE;

void _put_u32_be(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

void _put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void _chunk(std::string& png, const char* type, const std::string& data) {
    _put_u32_be(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    _put_u32_be(png,
                static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
}

std::string _png(const std::vector<std::uint8_t>& rgb, int size) {
    std::string raw;  // each row: filter type 0, then RGB
    for (int y = 0; y < size; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(&rgb[static_cast<std::size_t>(y * size * 3)]),
                   static_cast<std::size_t>(size * 3));
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.resize(packed_size);

    std::string header;
    _put_u32_be(header, static_cast<std::uint32_t>(size));
    _put_u32_be(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace

    std::string png = "\x89PNG\r\n\x1a\n";
    _chunk(png, "IHDR", header);
    _chunk(png, "IDAT", packed);
    _chunk(png, "IEND", "");
    return png;
}

// An icon image as Windows reads it below 256 pixels: a bitmap header of
// twice the height, opaque BGRA rows bottom to top, then an all-clear mask.
std::string _icon_bitmap(const std::vector<std::uint8_t>& rgb, int size) {
    const int mask_row = (size + 31) / 32 * 4;
    std::string bmp;
    _put_le(bmp, 40, 4);
    _put_le(bmp, static_cast<std::uint32_t>(size), 4);
    _put_le(bmp, static_cast<std::uint32_t>(size * 2), 4);
    _put_le(bmp, 1, 2);   // planes
    _put_le(bmp, 32, 2);  // bits a pixel
    _put_le(bmp, 0, 4);   // no compression
    _put_le(bmp, static_cast<std::uint32_t>(size * size * 4 + size * mask_row), 4);
    bmp.append(16, '\0');  // resolution and palette: unused
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x) {
            const auto at = static_cast<std::size_t>((y * size + x) * 3);
            bmp += static_cast<char>(rgb[at + 2]);
            bmp += static_cast<char>(rgb[at + 1]);
            bmp += static_cast<char>(rgb[at]);
            bmp += '\xFF';
        }
    bmp.append(static_cast<std::size_t>(size * mask_row), '\0');
    return bmp;
}

std::string _ico(const vek::client::Image& image) {
    std::vector<std::pair<int, std::string>> images;
    for (const int size : {16, 32, 64})
        images.emplace_back(size, _icon_bitmap(vek::client::scaled(image, size).rgb, size));
    images.emplace_back(
        256, _png(vek::client::scaled(image, 256).rgb, 256));  // PNG, as Windows keeps its largest
    if (images.back().second.empty()) return {};

    std::string ico;
    _put_le(ico, 0, 2);
    _put_le(ico, 1, 2);  // an icon, not a cursor
    _put_le(ico, static_cast<std::uint32_t>(images.size()), 2);
    std::size_t offset = 6 + 16 * images.size();
    for (const auto& [size, data] : images) {
        ico += static_cast<char>(size % 256);  // 0 stands for 256
        ico += static_cast<char>(size % 256);
        ico.append(2, '\0');  // no palette
        _put_le(ico, 1, 2);   // planes
        _put_le(ico, 32, 2);  // bits a pixel
        _put_le(ico, static_cast<std::uint32_t>(data.size()), 4);
        _put_le(ico, static_cast<std::uint32_t>(offset), 4);
        offset += data.size();
    }
    for (const auto& entry : images)
        ico += entry.second;
    return ico;
}

int _usage() {
    std::fprintf(stderr, "usage: icon_png OUT.png SIZE (a multiple of 64) | icon_png OUT.ico\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return _usage();
    const std::string_view out_name = argv[1];
    const vek::client::Image image = vek::client::_make_image();
    std::string data;
    if (out_name.ends_with(".ico") && argc == 2) {
        data = _ico(image);
    } else {
        const int size = argc == 3 ? std::atoi(argv[2]) : 0;
        if (size <= 0 || size % ICON_SIZE != 0) return _usage();
        data = _png(vek::client::scaled(image, size).rgb, size);
    }
    if (data.empty()) return 1;
    std::ofstream out(argv[1], std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out ? 0 : 1;
}
