// The icon's drawing and its scaling.

#include <gtest/gtest.h>

#include <vector>

#include "icon.h"

namespace {

using namespace vek::client;

using Rgb = std::vector<int>;
Rgb pixel(const Image& image, int x, int y) {
    const auto at = static_cast<std::size_t>((y * image.width + x) * 3);
    return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

TEST(TrayIcon, DrawnAsTheBrandImage) {
    const Image image = _make_image();
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.rgb.size(), 64u * 64u * 3u);
    const Rgb background{24, 26, 32}, gold{212, 175, 55};
    struct Case {
        int x, y;
        Rgb colour;
    };
    const Case cases[] = {
        {0, 0, background}, {63, 63, background}, {7, 32, background},  {57, 32, background},
        {8, 32, gold},      {56, 32, gold},       {32, 8, gold},        {32, 56, gold},
        {9, 9, background}, {45, 45, gold},       {20, 22, background},  // "V" starts at (20, 22)
        {23, 22, gold},     {30, 22, background}, {30, 30, background},  // "E"
        {36, 28, gold},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixel(image, c.x, c.y), c.colour) << c.x << "," << c.y;
}

// Each pixel of the scaled image averages the block it covers; a larger
// size repeats pixels.
TEST(TrayIcon, ScaledAveragesTheBlocks) {
    // 4 x 4: each 2 x 2 block one grey level, but the top left one mixed.
    Image image{4, 4, std::vector<std::uint8_t>(4 * 4 * 3)};
    const int levels[4][4] = {
        {0, 100, 10, 10}, {40, 60, 10, 10}, {20, 20, 30, 30}, {20, 20, 30, 30}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                image.rgb[static_cast<std::size_t>((y * 4 + x) * 3 + c)] =
                    static_cast<std::uint8_t>(levels[y][x]);
    struct Case {
        int size;
        std::vector<int> greys;  // row by row
    };
    const Case cases[] = {
        {4, {0, 100, 10, 10, 40, 60, 10, 10, 20, 20, 30, 30, 20, 20, 30, 30}},
        {2, {50, 10, 20, 30}},
        {1, {27}},  // (0 + 100 + 40 + 60 + 4 x 10 + 4 x 20 + 4 x 30) / 16, rounded down
        {8, {0, 0, 100, 100, 10, 10, 10, 10}},  // the first row only
    };
    for (const auto& c : cases) {
        const Image out = scaled(image, c.size);
        ASSERT_EQ(out.width, c.size);
        ASSERT_EQ(out.height, c.size);
        ASSERT_EQ(out.rgb.size(), static_cast<std::size_t>(c.size * c.size * 3));
        for (std::size_t i = 0; i < c.greys.size(); ++i) {
            EXPECT_EQ(out.rgb[i * 3], c.greys[i]) << c.size << " at " << i;
            EXPECT_EQ(out.rgb[i * 3 + 2], c.greys[i]) << c.size << " at " << i;
        }
    }
}

}  // namespace
