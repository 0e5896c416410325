// The uploader's icon: a small RGB image, the tray's drawing of it, and its
// scaling to the sizes the systems ask for.
#pragma once

#include <cstdint>
#include <vector>

namespace vek::client {

inline constexpr int ICON_SIZE = 64;

// A small RGB image, rows top to bottom, 3 bytes a pixel.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// The 64 x 64 icon: a gold disc on the dark background with "VE" on it.
Image _make_image();

// `image` at `size` x `size` pixels: each pixel the average of the source
// pixels it covers (a larger size repeats them).
Image scaled(const Image& image, int size);

}  // namespace vek::client
