#include "submit.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "vek/parse.h"

namespace vek::league {

namespace {

constexpr std::string_view ERR_MISSING_VEK = "malformed form: missing vek";
constexpr std::string_view ERR_MISSING_DURATION = "malformed form: missing duration_ms";
constexpr std::string_view ERR_DURATION = "duration_ms is not a non-negative integer";
constexpr std::string_view ERR_DURATION_RANGE = "duration_ms outside u64";
constexpr std::string_view ERR_SEED = "randomseed is not a decimal integer";
constexpr std::string_view ERR_SEED_RANGE = "randomseed outside u32";
constexpr std::string_view ERR_GZIP = "bad gzip";
const std::string ERR_TEXT_LIMIT = "text over " + std::to_string(MAX_TEXT_BYTES) + " bytes";

constexpr std::size_t INFLATE_CHUNK = 64 * 1024;

Rejection _reject(std::string_view error, int http_status = 400) {
    return {http_status, std::string(error)};
}

enum class Digits { ok, not_digits, too_large };

// `text` as a decimal integer of digits only (leading zeros allowed) no
// greater than `max`.
Digits _read_decimal(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty()) return Digits::not_digits;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Digits::not_digits;
    value = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return Digits::too_large;
        value = value * 10 + digit;
    }
    return Digits::ok;
}

// Closes the inflater on every way out.
struct Inflater {
    z_stream zs{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&zs);
    }
};

// The size field of a payload's last member: its text's length modulo 2^32.
std::uint32_t _last_size_field(std::string_view gz) {
    std::uint32_t size = 0;
    for (std::size_t k = 0; k < 4; ++k)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(gz[gz.size() - 4 + k]))
                << (8 * k);
    return size;
}

// The common payload, one member and nothing after it, inflated in one call
// (libdeflate, about twice zlib's speed) into room for the length its size
// field gives; nothing for anything else, which zlib below reads and
// judges. A member whose header carries its own checksum is left to zlib
// too: libdeflate does not check that checksum, zlib refuses it when wrong.
// libdeflate also reads a few deflate streams that zlib refuses (a block
// declaring more codes than deflate uses, a fixed-code symbol deflate never
// assigns, a code of one symbol): no compressor writes them, and such a
// payload is read the same way every time, --reanalyse included, and by
// every server: the server builds only on Linux, always with libdeflate.
std::optional<std::vector<char>> _gunzip_whole(std::string_view gz) {
    constexpr unsigned char HEADER_CHECKSUM = 0x02;
    if (gz.size() < 18 || (static_cast<unsigned char>(gz[3]) & HEADER_CHECKSUM) != 0)
        return std::nullopt;
    const std::uint32_t size = _last_size_field(gz);
    if (size > MAX_TEXT_BYTES) return std::nullopt;
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local const std::unique_ptr<libdeflate_decompressor, Free> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) return std::nullopt;
    // Not zeroed: a size field that lies costs no more than its pages.
    const std::unique_ptr<char[]> room(new char[size]);
    std::size_t used = 0;
    std::size_t produced = 0;
    if (libdeflate_gzip_decompress_ex(decompressor.get(), gz.data(), gz.size(), room.get(), size,
                                      &used, &produced) != LIBDEFLATE_SUCCESS ||
        used != gz.size())
        return std::nullopt;
    return std::vector<char>(room.get(), room.get() + produced);
}

// The text of a gzip payload (RFC 1952, as zlib decodes it). Concatenated
// members are accepted, as gunzip reads them, and their texts joined; the
// cap counts them together. Bytes after a member that do not make a whole
// member (trailing garbage, padding) are bad gzip: the client sends exactly
// what it compressed. Inflation goes through one fixed buffer and stops at
// the first chunk that would take the text past MAX_TEXT_BYTES.
std::variant<std::vector<char>, Rejection> _gunzip(std::string_view gz) {
    if (gz.empty()) return _reject(ERR_GZIP);
    if (std::optional<std::vector<char>> text = _gunzip_whole(gz)) return std::move(*text);
    Inflater inflater;
    z_stream& zs = inflater.zs;
    const int init = inflateInit2(&zs, 15 + 16);  // gzip framing only
    if (init == Z_MEM_ERROR) throw std::bad_alloc();
    if (init != Z_OK) return _reject(ERR_GZIP);
    inflater.ready = true;

    std::vector<char> text;
    // The last member's size field (its length modulo 2^32) as a hint for
    // the room to take at once; a wrong hint only costs a later growth.
    if (gz.size() >= 18) text.reserve(std::min<std::size_t>(_last_size_field(gz), MAX_TEXT_BYTES));

    std::array<char, INFLATE_CHUNK> chunk;
    const char* next = gz.data();
    std::size_t left = gz.size();
    for (;;) {
        if (zs.avail_in == 0 && left > 0) {
            const auto take = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
            zs.avail_in = take;
            next += take;
            left -= take;
        }
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return _reject(ERR_GZIP);
        const std::size_t produced = chunk.size() - zs.avail_out;
        if (produced > MAX_TEXT_BYTES - text.size()) return _reject(ERR_TEXT_LIMIT, 413);
        if (text.size() + produced > text.capacity()) {
            // Grow by doubling, never past the cap.
            text.reserve(
                std::min(std::max(2 * text.capacity(), text.size() + produced), MAX_TEXT_BYTES));
        }
        text.insert(text.end(), chunk.data(), chunk.data() + produced);

        const bool input_done = zs.avail_in == 0 && left == 0;
        if (rc == Z_STREAM_END) {
            if (input_done) return text;
            if (inflateReset(&zs) != Z_OK) return _reject(ERR_GZIP);  // the next member
        } else if (rc == Z_BUF_ERROR && input_done) {
            return _reject(ERR_GZIP);  // the member is cut short
        }
    }
}

}  // namespace

std::variant<Upload, Rejection> prepare_upload(const SubmitForm& form, long long min_score) {
    if (!form.vek) return _reject(ERR_MISSING_VEK);
    if (!form.duration_ms) return _reject(ERR_MISSING_DURATION);

    std::uint64_t duration_ms = 0;
    switch (
        _read_decimal(*form.duration_ms, std::numeric_limits<std::uint64_t>::max(), duration_ms)) {
        case Digits::ok:
            break;
        case Digits::not_digits:
            return _reject(ERR_DURATION);
        case Digits::too_large:
            return _reject(ERR_DURATION_RANGE);
    }

    std::optional<std::uint32_t> seed;
    if (form.randomseed && !form.randomseed->empty()) {
        std::uint64_t value = 0;
        switch (_read_decimal(*form.randomseed, std::numeric_limits<std::uint32_t>::max(), value)) {
            case Digits::ok:
                seed = static_cast<std::uint32_t>(value);
                break;
            case Digits::not_digits:
                return _reject(ERR_SEED);
            case Digits::too_large:
                return _reject(ERR_SEED_RANGE);
        }
    }

    std::variant<std::vector<char>, Rejection> text = _gunzip(*form.vek);
    if (Rejection* rejection = std::get_if<Rejection>(&text)) return std::move(*rejection);
    const std::vector<char>& lines = std::get<std::vector<char>>(text);

    const GameResult record =
        parse_vek(std::string_view(lines.data(), lines.size()), duration_ms, seed);
    if (!record.ok) {
        if (record.error == ERR_OUT_OF_MEMORY) throw std::bad_alloc();
        return _reject(record.error);
    }
    return make_upload(record, std::string(*form.vek), min_score);
}

}  // namespace vek::league
