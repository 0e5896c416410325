/*
 * Draws the uploader's icon into a flat RGB buffer and resamples it by box averaging. _make_image
 * fills every pixel with the background, paints the gold disc over it, then stamps both glyphs in
 * the background colour, so the letters appear cut out of the disc; every write goes through _put.
 * scaled reads only width, height and rgb, so it accepts any Image whose buffer holds width *
 * height * 3 bytes.
 */
#include "icon.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vek::client {

namespace {

constexpr std::array<std::uint8_t, 3> BACKGROUND{24, 26, 32};
constexpr std::array<std::uint8_t, 3> GOLD{212, 175, 55};

// The built-in font's two letters, 8 x 12 pixels each, with a 2-pixel gap.
constexpr int GLYPH_WIDTH = 8;
constexpr int GLYPH_ADVANCE = 10;
constexpr std::array<std::string_view, 12> GLYPH_V{
    "##....##", "##....##", "##....##", "##....##", ".##..##.", ".##..##.",
    ".##..##.", "..####..", "..####..", "..####..", "...##...", "...##...",
};
constexpr std::array<std::string_view, 12> GLYPH_E{
    "#######.", "#######.", "##......", "##......", "##......", "######..",
    "######..", "##......", "##......", "##......", "#######.", "#######.",
};
constexpr int TEXT_X = 20;
constexpr int TEXT_Y = 22;

// Callers keep x in [0, width) and y in [0, height); nothing checks, so the index must already fit
// rgb. Example: (2, 1) in a 64-wide image starts at byte 198.
void _put(Image& image, int x, int y, const std::array<std::uint8_t, 3>& colour) {
    const auto at = static_cast<std::size_t>((y * image.width + x) * 3);
    image.rgb[at] = colour[0];
    image.rgb[at + 1] = colour[1];
    image.rgb[at + 2] = colour[2];
}

}  // namespace

Image _make_image() {
    Image image{ICON_SIZE, ICON_SIZE, {}};
    image.rgb.resize(static_cast<std::size_t>(ICON_SIZE * ICON_SIZE * 3));
    for (int y = 0; y < ICON_SIZE; ++y)
        for (int x = 0; x < ICON_SIZE; ++x)
            _put(image, x, y, BACKGROUND);
    // The disc inside the box from (8, 8) to (56, 56), both corners included:
    // centre (32, 32), radius 24.5 pixel centres.
    for (int y = 8; y <= 56; ++y)
        for (int x = 8; x <= 56; ++x)
            if ((x - 32) * (x - 32) + (y - 32) * (y - 32) <= 600) _put(image, x, y, GOLD);
    // The glyphs start at (20, 22): V fills x 20 to 27 and E x 30 to 37, rows 22 to 33, all inside
    // the disc, since the corner (20, 22) lies 12 and 10 from the centre, 144 + 100 = 244, within
    // 600.
    int left = TEXT_X;
    for (const auto* glyph : {&GLYPH_V, &GLYPH_E}) {
        for (int row = 0; row < static_cast<int>(glyph->size()); ++row)
            for (int col = 0; col < GLYPH_WIDTH; ++col)
                if ((*glyph)[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] == '#')
                    _put(image, left + col, TEXT_Y + row, BACKGROUND);
        left += GLYPH_ADVANCE;
    }
    return image;
}

Image scaled(const Image& image, int size) {
    Image out{size, size, {}};
    out.rgb.reserve(static_cast<std::size_t>(size) * size * 3);
    for (int y = 0; y < size; ++y) {
        const int y0 = y * image.height / size;
        // max keeps at least one source row per output row when enlarging, so count is never zero.
        // Example 64 to 16: output row 3 reads source rows 12 to 15; 64 to 128: output rows 0 and
        // 1 both read source row 0.
        const int y1 = std::max(y0 + 1, (y + 1) * image.height / size);
        for (int x = 0; x < size; ++x) {
            const int x0 = x * image.width / size;
            const int x1 = std::max(x0 + 1, (x + 1) * image.width / size);
            unsigned sum[3] = {0, 0, 0};
            unsigned count = 0;
            for (int sy = y0; sy < y1; ++sy) {
                for (int sx = x0; sx < x1; ++sx) {
                    const std::size_t at = (static_cast<std::size_t>(sy) * image.width + sx) * 3;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += image.rgb[at + c];
                    ++count;
                }
            }
            for (const unsigned channel : sum)
                out.rgb.push_back(static_cast<std::uint8_t>(channel / count));
        }
    }
    return out;
}

}  // namespace vek::client
