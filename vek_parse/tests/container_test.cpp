#include "vek/container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "replay_builder.h"

namespace vek {
namespace {

using fixture::Framing;
using fixture::ReplayBuilder;

constexpr std::uint32_t HEADER_END = 68;

// Writes a deflate bit stream: header fields least significant bit first,
// Huffman codes most significant bit first.
class BitWriter {
  public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1);
    }
    void code(std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    std::string bytes() const { return out_; }

  private:
    void bit(std::uint32_t b) {
        if (used_ % 8 == 0) out_.push_back('\0');
        out_.back() = static_cast<char>(out_.back() | (b << (used_ % 8)));
        ++used_;
    }
    std::string out_;
    int used_ = 0;
};

// A raw deflate block with dynamic codes: 'a' (code 0), end (10), length 3
// (11) and one distance code, distance 1 (0), whose unused pattern 1 is
// invalid. It holds four 'a's and two matches of length 3 back 1, the
// second match's distance bit being `last_distance_bit`; it ends on a
// byte boundary without an end code, so the inflater reads every byte
// before it writes the fifth byte of output.
std::string crafted_dynamic_block(int last_distance_bit) {
    BitWriter w;
    w.bits(1, 1);   // final block
    w.bits(2, 2);   // dynamic codes
    w.bits(1, 5);   // 258 literal/length codes
    w.bits(0, 5);   // 1 distance code
    w.bits(14, 4);  // 18 code length codes
    // Code length code lengths in their fixed order 16 17 18 0 8 7 9 6 10 5
    // 11 4 12 3 13 2 14 1: symbol 0 gets 1 bit, symbols 1 and 2 get 2 bits.
    const int order_lengths[18] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (const int len : order_lengths)
        w.bits(static_cast<std::uint32_t>(len), 3);
    auto length_of = [&w](int len) {  // code length code: 0 -> 0, 1 -> 10, 2 -> 11
        if (len == 0) w.code(0, 1);
        if (len == 1) w.code(2, 2);
        if (len == 2) w.code(3, 2);
    };
    for (int sym = 0; sym < 258; ++sym)
        length_of(sym == 'a' ? 1 : sym >= 256 ? 2 : 0);
    length_of(1);  // distance code 0
    for (int i = 0; i < 4; ++i)
        w.code(0, 1);  // 'a'
    w.code(3, 2);      // length 3
    w.code(0, 1);      // distance 1
    w.code(3, 2);      // length 3
    w.code(static_cast<std::uint32_t>(last_distance_bit), 1);
    return w.bytes();
}

// Canonical codes for the code lengths `lens`, one per symbol.
struct Code {
    std::vector<int> lens;
    std::vector<std::uint32_t> codes;

    explicit Code(std::vector<int> l) : lens(std::move(l)), codes(lens.size()) {
        std::uint32_t next = 0;
        for (int len = 1; len <= 15; ++len, next <<= 1)
            for (std::size_t sym = 0; sym < lens.size(); ++sym)
                if (lens[sym] == len) codes[sym] = next++;
    }
    void put(BitWriter& w, int sym) const {
        w.code(codes[static_cast<std::size_t>(sym)], lens[static_cast<std::size_t>(sym)]);
    }
};

// The fixed literal/length code.
void fixed_symbol(BitWriter& w, int sym) {
    if (sym < 144) return w.code(static_cast<std::uint32_t>(0x30 + sym), 8);
    if (sym < 256) return w.code(static_cast<std::uint32_t>(0x190 + sym - 144), 9);
    if (sym < 280) return w.code(static_cast<std::uint32_t>(sym - 256), 7);
    w.code(static_cast<std::uint32_t>(0xC0 + sym - 280), 8);
}

// Starts a last block with dynamic codes of `litlen` and `dist` lengths,
// each length sent alone, except that the zeros at the end go as one run of
// `zero_run` (11 to 138) when given. Returns the two codes.
std::pair<Code, Code> dynamic_header(BitWriter& w, const std::vector<int>& litlen,
                                     const std::vector<int>& dist, int zero_run = 0) {
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(static_cast<std::uint32_t>(litlen.size() - 257), 5);
    w.bits(static_cast<std::uint32_t>(dist.size() - 1), 5);
    w.bits(15, 4);  // all 19 code length code lengths
    // Lengths 0-14 take 4 bits each (codes 0-14); runs of zeros, 17 and 18,
    // take 5 bits (11110, 11111).
    for (const int sym : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15})
        w.bits(sym <= 14 ? 4 : sym == 17 || sym == 18 ? 5 : 0, 3);
    std::vector<int> all = litlen;
    all.insert(all.end(), dist.begin(), dist.end());
    std::size_t sent = all.size();
    if (zero_run > 0)
        while (sent > 0 && all[sent - 1] == 0)
            --sent;
    for (std::size_t i = 0; i < sent; ++i)
        w.code(static_cast<std::uint32_t>(all[i]), 4);
    if (zero_run > 0) {
        w.code(0x1F, 5);
        w.bits(static_cast<std::uint32_t>(zero_run - 11), 7);
    }
    return {Code(litlen), Code(dist)};
}

// Code lengths for 'a' (0), the end code (10) and length 3 (11), in a
// literal/length code of `count` codes.
std::vector<int> a_end_length3(std::size_t count) {
    std::vector<int> lens(count, 0);
    lens['a'] = 1;
    lens[256] = 2;
    lens[257] = 2;
    return lens;
}

// 'a', length 3 back `distance_code` (with its bits), end: "aaaa".
void a_match_end(BitWriter& w, const std::pair<Code, Code>& codes,
                 const std::function<void()>& distance_code) {
    codes.first.put(w, 'a');
    codes.first.put(w, 257);
    distance_code();
    codes.first.put(w, 256);
}

// The raw deflate stream in zlib framing, with the check value of `plain`.
std::string zlib_framed(const std::string& deflate, const std::string& plain) {
    const uLong check =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(plain.data()),
                static_cast<uInt>(plain.size()));
    std::string out = "\x78\x01" + deflate;
    for (const int shift : {24, 16, 8, 0})
        out.push_back(static_cast<char>((check >> shift) & 0xFF));
    return out;
}

std::string text(std::size_t size, char seed) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26));
        if (i % 41 == 40) out.push_back(' ');
    }
    return out;
}

template <std::size_t N>
std::string lit(const char (&bytes)[N]) {  // keeps embedded 0x00 bytes
    return std::string(bytes, N - 1);
}

std::string with_corrupt_check(std::string compressed) {
    compressed.back() = static_cast<char>(compressed.back() ^ 0x5A);
    return compressed;
}

TEST(Container, HeaderFields) {
    std::string data = ReplayBuilder().first_block(1234).duration_ms(987654).build();
    EXPECT_TRUE(has_magic(data));
    EXPECT_EQ(read_u32le(data, 28), 1234u);
    EXPECT_EQ(read_u32le(data, 60), 987654u);
    EXPECT_EQ(read_u32le("\x01\x02\x03\x04", 0), 0x04030201u);
    EXPECT_EQ(read_u32le("\xff\xff\xff\xff", 0), 0xFFFFFFFFu);

    struct Case {
        std::string data;
        bool magic;
    };
    const std::vector<Case> cases = {
        {std::string(MAGIC) + "\xff\xff", true},  // bytes 26 and 27 are not compared
        {std::string(MAGIC), true},
        {std::string(MAGIC.substr(0, 25)), false},
        {"warcraft III recorded game\x1a", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(has_magic(c.data), c.magic);
    }
}

TEST(Container, InflatesEachFraming) {
    const std::string plain = text(20000, 3);
    for (const Framing framing : {Framing::zlib, Framing::raw, Framing::gzip}) {
        SCOPED_TRACE(static_cast<int>(framing));
        const std::string compressed = fixture::compress(plain, framing);
        EXPECT_EQ(_try_zlib(compressed), plain);
        // Bytes after the end marker are ignored.
        EXPECT_EQ(_try_zlib(compressed + "trailing junk"), plain);
    }
}

TEST(Container, DamagedBlocks) {
    const std::string plain = text(5000, 1);
    const std::string zlib = fixture::compress(plain, Framing::zlib);
    const std::string gzip = fixture::compress(plain, Framing::gzip);
    struct Case {
        const char* name;
        std::string block;
        std::optional<std::string> expected;  // nothing when no framing inflates it
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"one byte", "\x78", ""},
        {"one garbage byte", "\xff", ""},
        {"zlib with a bad Adler-32", with_corrupt_check(zlib), std::nullopt},
        {"gzip with a bad CRC-32", with_corrupt_check(gzip), std::nullopt},
        {"garbage", "\xff\xfe\xfd\xfc\xfb\xfa", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_try_zlib(c.block), c.expected);
    }

    // A stream that ends early is no error: what it produced counts.
    const std::optional<std::string> cut = _try_zlib(zlib.substr(0, zlib.size() / 2));
    ASSERT_TRUE(cut.has_value());
    EXPECT_FALSE(cut->empty());
    EXPECT_LT(cut->size(), plain.size());
    EXPECT_EQ(*cut, plain.substr(0, cut->size()));
}

// Streams that libdeflate reads to their end, check value and all, and zlib
// refuses: every build refuses them, as zlib does. The sound twins of some
// show that the flaw alone makes the difference.
TEST(Container, OneReadingOfFlawedCodes) {
    const auto dynamic = [](std::vector<int> litlen, std::vector<int> dist,
                            std::function<void(BitWriter&, const std::pair<Code, Code>&)> data,
                            int zero_run = 0) {
        BitWriter w;
        data(w, dynamic_header(w, litlen, dist, zero_run));
        return w.bytes();
    };
    const auto match_back = [](std::uint32_t code, int length) {
        return [code, length](BitWriter& w, const std::pair<Code, Code>& codes) {
            a_match_end(w, codes, [&] { w.code(code, length); });
        };
    };
    // 'a', then length 258 (symbol `length_sym`) back 1 `matches` times,
    // then length 3 back distance code `distance_sym` (extra bits 0), end.
    const auto fixed = [](int length_sym, int matches, int distance_sym) {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_symbol(w, 'a');
        for (int i = 0; i < matches; ++i) {
            fixed_symbol(w, length_sym);
            w.code(0, 5);
        }
        fixed_symbol(w, 257);
        w.code(static_cast<std::uint32_t>(distance_sym), 5);
        w.bits(0, 14);
        fixed_symbol(w, 256);
        return w.bytes();
    };
    const std::string a4 = "aaaa";
    std::vector<int> thirty(30, 0);  // distance codes 0 and 1 of 30
    thirty[0] = thirty[1] = 1;
    std::vector<int> thirty_one = thirty;
    thirty_one.push_back(0);
    const std::string fixed_plain(1 + 130 * 258 + 3, 'a');
    const std::string single_end = [] {
        BitWriter w;
        std::vector<int> litlen(257, 0);
        litlen[256] = 1;
        dynamic_header(w, litlen, {0});
        w.code(1, 1);  // the end code's unused twin
        return w.bytes();
    }();

    struct Case {
        const char* name;
        std::string block;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"damaged replay block", fixture::damaged_zlib_block(), std::nullopt},
        {"dynamic codes", zlib_framed(dynamic(a_end_length3(258), {1, 1}, match_back(0, 1)), a4),
         a4},
        {"287 literal/length codes",
         zlib_framed(dynamic(a_end_length3(287), {1, 1}, match_back(0, 1)), a4), std::nullopt},
        {"31 distance codes",
         zlib_framed(dynamic(a_end_length3(258), thirty_one, match_back(0, 1)), a4), std::nullopt},
        {"run of zeros to the last code",
         zlib_framed(dynamic(a_end_length3(258), thirty, match_back(0, 1), 28), a4), a4},
        {"run of zeros past the last code",
         zlib_framed(dynamic(a_end_length3(258), thirty, match_back(0, 1), 138), a4), std::nullopt},
        {"one distance code, unused codeword",
         zlib_framed(dynamic(a_end_length3(258), {1}, match_back(1, 1)), a4), std::nullopt},
        {"no distance codes, a match",
         zlib_framed(dynamic(a_end_length3(258), {0}, match_back(0, 1)), a4), std::nullopt},
        {"end code alone, unused codeword", zlib_framed(single_end, ""), std::nullopt},
        {"fixed codes", zlib_framed(fixed(285, 130, 29), fixed_plain), fixed_plain},
        {"fixed codes, length code 286", zlib_framed(fixed(286, 130, 29), fixed_plain),
         std::nullopt},
        {"fixed codes, distance code 30", zlib_framed(fixed(285, 130, 30), fixed_plain),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_try_zlib(c.block), c.expected);
    }
}

TEST(Container, OutputCap) {
    const std::string plain = text(3000, 5);
    const std::string zlib = fixture::compress(plain, Framing::zlib);
    struct Case {
        const char* name;
        std::string block;
        std::size_t max_out;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"end marker exactly at the cap", zlib, plain.size(), plain},
        {"cap one byte short, bytes unread", zlib, plain.size() - 1, std::nullopt},
        {"bad check value found at the cap", with_corrupt_check(zlib), plain.size(), std::nullopt},
        // Every byte read when the cap is hit: the rest comes out uncapped.
        {"all read at the cap", crafted_dynamic_block(0), 5, std::string(10, 'a')},
        {"all read, uncapped", crafted_dynamic_block(0), MAX_BLOCK_OUT, std::string(10, 'a')},
        // The bad distance code is met only while finishing past the cap:
        // finishing stops there, and the seven bytes before it count.
        {"error after the cap", crafted_dynamic_block(1), 5, std::string(7, 'a')},
        {"error, uncapped", crafted_dynamic_block(1), MAX_BLOCK_OUT, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_try_zlib(c.block, c.max_out), c.expected);
    }
}

TEST(Container, PerBlockCapOnLargeBlocks) {
    std::string exact_zlib, over_zlib;
    for (const Framing framing : {Framing::zlib, Framing::gzip}) {
        SCOPED_TRACE(static_cast<int>(framing));
        const std::string exact = fixture::compress(std::string(MAX_BLOCK_OUT, '\0'), framing);
        const std::string over = fixture::compress(std::string(MAX_BLOCK_OUT + 1, '\0'), framing);
        const std::optional<std::string> kept = _try_zlib(exact);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->size(), MAX_BLOCK_OUT);
        EXPECT_EQ(_try_zlib(over), std::nullopt);
        if (framing == Framing::zlib) {
            exact_zlib = exact;
            over_zlib = over;
        }
    }

    const std::string data =
        ReplayBuilder().raw_block(over_zlib).raw_block(exact_zlib).block("end").build();
    const std::string stream = _decompress(data, HEADER_END, true);
    EXPECT_EQ(stream.size(), MAX_BLOCK_OUT + 3);
    EXPECT_EQ(stream.substr(MAX_BLOCK_OUT), "end");
    EXPECT_EQ(decompress_stream(data, HEADER_END, 2), stream);
}

TEST(Container, BlockWalk) {
    const std::string a = text(3000, 0), b = text(4000, 1), c = text(5000, 2);
    const std::string b_raw = fixture::compress(b, Framing::raw, 0);  // stored: cut anywhere
    struct Case {
        const char* name;
        std::function<void(ReplayBuilder&)> build;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one block of each framing",
         [&](ReplayBuilder& r) { r.block(a).block(b, Framing::raw).block(c, Framing::gzip); },
         a + b + c},
        {"no blocks", [](ReplayBuilder&) {}, ""},
        {"first block past the end", [&](ReplayBuilder& r) { r.block(a).first_block(100000); }, ""},
        {"zero size ends the walk",
         [&](ReplayBuilder& r) { r.block(a).raw_block(fixture::compress(b), 0).block(c); }, a},
        {"size past the whole file ends the walk",
         [&](ReplayBuilder& r) { r.block(a).raw_block(fixture::compress(b), 60000).block(c); }, a},
        {"corrupt block is skipped",
         [&](ReplayBuilder& r) { r.block(a).raw_block("\xff\xfe\xfd\xfc\xfb").block(c); }, a + c},
        {"one-byte block adds nothing",
         [&](ReplayBuilder& r) { r.block(a).raw_block("\x78").block(c); }, a + c},
        {"last header ends the data", [&](ReplayBuilder& r) { r.block(a).raw_block("", 40); }, a},
        {"bytes too few for a header", [&](ReplayBuilder& r) { r.block(a).trailing("xyz"); }, a},
        {"last block cut short",
         [&](ReplayBuilder& r) {
             // Declared 150 bytes, 105 present; the file is longer than 150.
             r.block(a).raw_block(b_raw.substr(0, 5 + 100), 150);
         },
         a + b.substr(0, 100)},
    };
    for (const bool reforged : {true, false}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (reforged ? " (12-byte)" : " (8-byte)"));
            ReplayBuilder builder;
            builder.reforged(reforged);
            k.build(builder);
            const std::string data = builder.build();
            const std::uint32_t first = read_u32le(data, 28);
            EXPECT_EQ(_decompress(data, first, reforged), k.expected);
            EXPECT_EQ(decompress_stream(data, first), k.expected);
            EXPECT_EQ(decompress_stream(data, first, 3), k.expected) << "on three threads";
        }
    }
}

TEST(Container, StreamLimitStopsAfterCrossingBlock) {
    const std::string big = fixture::compress(std::string(MAX_BLOCK_OUT, '\0'));
    for (const bool reforged : {true, false}) {
        SCOPED_TRACE(reforged);
        ReplayBuilder builder;
        builder.reforged(reforged);
        for (int i = 0; i < 4; ++i)
            builder.raw_block(big);  // exactly the limit: go on
        builder.block("tail1").block("tail2");
        const std::string data = builder.build();
        const std::string stream = _decompress(data, HEADER_END, reforged);
        EXPECT_EQ(stream.size(), MAX_DECOMPRESSED + 5);
        EXPECT_EQ(stream.substr(MAX_DECOMPRESSED), "tail1");
        // Threads that inflate blocks ahead stop at the same block.
        EXPECT_EQ(decompress_stream(data, HEADER_END, 4), stream);
    }
}

TEST(Container, LayoutChoice) {
    // One file that both layouts can walk: the 8-byte walk reads a 4-byte raw
    // deflate stream (and ignores what follows it), the 12-byte walk reads the
    // zlib block 4 bytes later.
    const std::string narrow_plain = "AB";
    const std::string narrow = fixture::compress(narrow_plain, Framing::raw);
    ASSERT_EQ(narrow.size(), 4u);
    struct Case {
        std::string wide_plain;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"x", "AB"},     // 8-byte stream longer
        {"xy", "xy"},    // equal length: the 12-byte layout wins
        {"xyz", "xyz"},  // 12-byte stream longer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wide_plain);
        const std::string wide = fixture::compress(c.wide_plain);
        const std::string data =
            ReplayBuilder()
                .reforged(false)
                .raw_block(narrow + wide, static_cast<std::uint32_t>(wide.size()))
                .build();
        ASSERT_EQ(_decompress(data, HEADER_END, true), c.wide_plain);
        ASSERT_EQ(_decompress(data, HEADER_END, false), narrow_plain);
        EXPECT_EQ(decompress_stream(data, HEADER_END), c.expected);
    }
}

std::string u16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

TEST(Container, Seed) {
    using fixture::game_start_record;
    const std::string misfit = "\x19" + u16(50) + std::string(1, '\x08') + std::string(50, 'z');
    struct Case {
        const char* name;
        std::string stream;
        std::optional<std::uint32_t> seed;
    };
    const std::vector<Case> cases = {
        {"8 slots of 9 bytes (length 79)", "ab" + game_start_record(0xDEADBEEF, 8, 9) + "cd",
         0xDEADBEEF},
        {"8 slots of 8 bytes (length 71)", game_start_record(123456, 8, 8), 123456},
        {"3 slots of 7 bytes", "\x19" + game_start_record(77, 3, 7), 77},
        {"24 slots", game_start_record(5, 24, 9), 5},
        {"seed 0", game_start_record(0, 2, 9), 0},
        {"first record wins", game_start_record(1, 2, 9) + game_start_record(2, 2, 9), 1},
        {"misfit length passed over", misfit + game_start_record(42, 4, 8), 42},
        {"25 slots passed over", game_start_record(9, 25, 7), std::nullopt},
        {"record cut short", game_start_record(9, 8, 9).substr(0, 60), std::nullopt},
        {"0x19 in the last three bytes", "abc\x19\x4f", std::nullopt},
        {"0x19 exactly three bytes from the end", lit("abc\x19\x0a\x00"), std::nullopt},
        {"impossible length passed over", "\x19\x01" + game_start_record(3, 2, 9), 3},
        {"no 0x19", "no record here", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_seed(c.stream), c.seed);
    }
    // With blocklen 79 and 8 slots the seed is the u32 at i + 76.
    std::string record = game_start_record(0, 8, 9);
    ASSERT_EQ(record.size(), 82u);
    record.replace(76, 4, "\x04\x03\x02\x01");
    EXPECT_EQ(extract_seed(record), 0x01020304u);
}

TEST(Container, MapName) {
    const std::string far_gap = std::string("\x01\x00\xff\xc3\xa9", 5) + std::string(200, 'q');
    struct Case {
        const char* name;
        std::string stream;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"full path", lit("\x05\x00Maps\\VornEK 2.1.w3x\x00rest"), "Maps\\VornEK 2.1.w3x"},
        {"VornEK beats an earlier Vorn", "\x01Vorn\x02 x\x03Maps\\VornEK.w3x", "Maps\\VornEK.w3x"},
        {"Vorn without .w3x runs 80 bytes",
         "\x02"
         "abc Vorn" +
             std::string(100, 'z'),
         "abc Vorn" + std::string(76, 'z')},
        {"Vorn near the end", "\x02Vorn map", "Vorn map"},
        {"far .w3x, control bytes kept, bad UTF-8 dropped",
         "\x7f"
         "Vorn" +
             far_gap + ".w3x tail",
         "Vorn" + std::string("\x01\x00\xc3\xa9", 4) + std::string(200, 'q') + ".w3x"},
        {"only .w3x", lit("\x00\x01my map.w3x and more"), "my map.w3x"},
        {"a found needle wins however poor", lit("\x03Maps\\x.w3x\x00VornEK"), "VornEK"},
        {"no needle", "nothing to see", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_find_map_name(c.stream), c.expected);
    }
}

}  // namespace
}  // namespace vek
