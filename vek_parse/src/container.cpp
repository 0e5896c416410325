#include "vek/container.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "vek/utf8.h"

namespace vek {

namespace {

constexpr std::array<int, 3> FRAMINGS = {15, -15, 47};  // zlib, raw deflate, zlib or gzip
constexpr std::size_t SCRATCH_START = 64 * 1024;
// Inflation past the cap only finishes what the inflater already holds (the
// rest of one match and a few bits), so this covers the block that crosses
// the stream limit.
constexpr std::size_t STREAM_RESERVE_MAX = MAX_DECOMPRESSED + MAX_BLOCK_OUT + 64 * 1024;

enum class Attempt { inflated, failed, rejected };

// One inflater reused for every block and framing of a walk (reset, not
// re-created), with a scratch buffer that holds the output of one block.
class Inflater {
  public:
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (ready_) inflateEnd(&zs_);
    }

    // Inflates `block` into output(); false when no framing yields bytes.
    bool inflate_block(std::string_view block, std::size_t max_out) {
        for (const int bits : FRAMINGS) {
            switch (attempt(block, max_out, bits)) {
                case Attempt::inflated:
                    return true;
                case Attempt::rejected:
                    return false;
                case Attempt::failed:
                    break;
            }
        }
        return false;
    }

    std::string_view output() const { return {scratch_.data(), produced_}; }

  private:
    bool reset(int bits) {
        if (!ready_) {
            zs_ = z_stream{};
            if (inflateInit2(&zs_, bits) != Z_OK) return false;
            ready_ = true;
            return true;
        }
        return inflateReset2(&zs_, bits) == Z_OK;
    }

    // Makes room in the scratch buffer for at least one more byte, but never
    // beyond `limit` bytes of output; false when the limit is reached.
    bool make_room(std::size_t limit) {
        if (produced_ >= limit) return false;
        if (produced_ == scratch_.size()) {
            scratch_.resize(std::min(std::max(SCRATCH_START, scratch_.size() * 2), limit));
        }
        const std::size_t room = std::min(scratch_.size(), limit) - produced_;
        zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data() + produced_);
        zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
        return true;
    }

    // Runs inflate once and records how much it wrote.
    int step(int flush) {
        const uInt before = zs_.avail_out;
        const int rc = inflate(&zs_, flush);
        produced_ += before - zs_.avail_out;
        return rc;
    }

    static bool is_error(int rc) { return rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END; }

    Attempt attempt(std::string_view block, std::size_t max_out, int bits) {
        produced_ = 0;
        if (!reset(bits)) return Attempt::failed;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        zs_.avail_in = static_cast<uInt>(block.size());

        // Capped phase: inflate until the stream ends, the input is used up
        // (inflate leaves output room), or the output reaches max_out.
        int rc = Z_OK;
        bool capped = false;
        for (;;) {
            if (!make_room(max_out)) {
                capped = true;
                break;
            }
            rc = step(Z_NO_FLUSH);
            if (is_error(rc)) return Attempt::failed;
            if (rc == Z_STREAM_END || zs_.avail_out != 0) break;
        }
        if (rc == Z_STREAM_END) return Attempt::inflated;
        if (capped && zs_.avail_in > 0) return Attempt::rejected;

        // Remainder phase: whatever the inflater can still produce from the
        // bytes it has read, without the cap (only a little can come, so the
        // buffer grows by small steps). Finishing stops at an error, such as a
        // bad code met past the cap, and what came before it still counts.
        zs_.avail_in = 0;
        for (;;) {
            make_room(produced_ + SCRATCH_START);
            rc = step(Z_FINISH);
            if (is_error(rc)) break;
            if (rc == Z_STREAM_END || zs_.avail_out != 0) break;
        }
        return Attempt::inflated;
    }

    z_stream zs_{};
    bool ready_ = false;
    std::vector<char> scratch_;
    std::size_t produced_ = 0;
};

std::uint16_t read_u16le(std::string_view data, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[offset]) |
                                      (static_cast<unsigned char>(data[offset + 1]) << 8));
}

std::string walk(std::string_view data, std::uint32_t first_block, bool reforged) {
    std::string out;
    const std::size_t n = data.size();
    const std::size_t header = reforged ? 12 : 8;
    Inflater inflater;
    bool sized = false;
    std::size_t off = first_block;
    while (off + header <= n) {
        const std::size_t size = reforged ? read_u32le(data, off) : read_u16le(data, off);
        if (size == 0 || size > n) break;
        const std::size_t start = off + header;
        const std::string_view block = data.substr(start, std::min(size, n - start));
        if (inflater.inflate_block(block, MAX_BLOCK_OUT)) {
            const std::string_view piece = inflater.output();
            if (!sized && !piece.empty()) {
                sized = true;
                // Size the stream once from the first block's ratio, so that a
                // replay of uniform blocks never moves its stream.
                const double ratio = static_cast<double>(piece.size()) /
                                     static_cast<double>(start + block.size() - first_block);
                const double projected = ratio * static_cast<double>(n - first_block) * 1.0625;
                out.reserve(static_cast<std::size_t>(
                    std::min(projected, static_cast<double>(STREAM_RESERVE_MAX))));
            }
            out.append(piece);
        }
        if (out.size() > MAX_DECOMPRESSED) break;
        off += header + size;
    }
    return out;
}

}  // namespace

bool has_magic(std::string_view data) {
    return data.size() >= MAGIC.size() && data.substr(0, MAGIC.size()) == MAGIC;
}

std::uint32_t read_u32le(std::string_view data, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    }
    return value;
}

std::string _decompress(std::string_view data, std::uint32_t first_block, bool reforged) {
    try {
        return walk(data, first_block, reforged);
    } catch (...) {
        return {};
    }
}

std::optional<std::string> _try_zlib(std::string_view block, std::size_t max_out) {
    try {
        Inflater inflater;
        if (!inflater.inflate_block(block, max_out)) return std::nullopt;
        return std::string(inflater.output());
    } catch (...) {
        return std::nullopt;
    }
}

std::string decompress_stream(std::string_view data, std::uint32_t first_block) {
    std::string wide = _decompress(data, first_block, true);
    std::string narrow = _decompress(data, first_block, false);
    if (narrow.size() > wide.size()) return narrow;
    return wide;
}

std::optional<std::uint32_t> extract_seed(std::string_view stream) {
    const std::size_t len = stream.size();
    std::size_t i = 0;
    for (;;) {
        i = stream.find('\x19', i);
        if (i == std::string_view::npos || i + 3 >= len) return std::nullopt;
        const std::size_t blocklen = read_u16le(stream, i + 1);
        if (blocklen >= 10 && blocklen <= 600 && i + 3 + blocklen <= len) {
            const std::size_t slotcount = static_cast<unsigned char>(stream[i + 3]);
            for (const std::size_t slot_size : {9, 8, 7}) {
                if (slotcount >= 1 && slotcount <= 24 && slotcount * slot_size + 7 == blocklen) {
                    return read_u32le(stream, i + 3 + blocklen - 6);
                }
            }
        }
        ++i;
    }
}

std::optional<std::string> _find_map_name(std::string_view stream) {
    for (const std::string_view needle : {"VornEK", "Vorn", ".w3x"}) {
        const std::size_t i = stream.find(needle);
        if (i == std::string_view::npos) continue;
        std::size_t start = i;
        while (start > 0) {
            const auto c = static_cast<unsigned char>(stream[start - 1]);
            if (c < 0x20 || c > 0x7E) break;
            --start;
        }
        std::size_t end = stream.find(".w3x", i);
        end = end == std::string_view::npos ? std::min(i + 80, stream.size()) : end + 4;
        try {
            return utf8_drop_invalid(stream.substr(start, end - start));
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace vek
