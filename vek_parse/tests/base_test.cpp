/*
 * Tests the vek base helpers: signed integers of any length built from decimal digits or long
 * long, UTF-8 checking, repair, counting and encoding, and SHA-256 hex digests made at once or fed
 * in pieces. Most tests walk a table of cases, each under SCOPED_TRACE so a failure names its
 * input. Results are cross-checked between functions: to_string against std::to_string, utf8_valid
 * against replacement decoding, and the piecewise digest against sha256_hex. The only state the
 * tests share is the FFFD constant and the DecodeCase type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "vek/bigint.h"
#include "vek/digest.h"
#include "vek/utf8.h"

namespace vek {
namespace {

// The optional is dereferenced without a check, so callers must pass only digit strings that
// from_digits accepts.
BigInt big(bool negative, std::string_view digits) {
    return *BigInt::from_digits(negative, digits);
}

// Leading zeros are dropped, and a negative zero becomes plain zero. Anything other than ASCII
// digits, including signs, spaces, separators and other scripts' digits, or no digits at all,
// gives nullopt.
TEST(BigInt, FromDigitsNormalises) {
    struct Case {
        bool negative;
        std::string digits;
        std::optional<std::string> text;  // nothing when rejected
    };
    const std::vector<Case> cases = {
        {false, "0", "0"},
        {true, "0", "0"},  // "-0" is zero, not negative
        {true, "000", "0"},
        {false, "007", "7"},
        {true, "0042", "-42"},
        {false, "123456789012345678901234567890", "123456789012345678901234567890"},
        {false, "", std::nullopt},
        {false, "1_0", std::nullopt},
        {false, "+1", std::nullopt},
        {true, "-1", std::nullopt},
        {false, " 1", std::nullopt},
        {false, "\xD9\xA1", std::nullopt},  // Arabic-Indic one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.negative ? "-" : "+") + c.digits);
        const std::optional<BigInt> v = BigInt::from_digits(c.negative, c.digits);
        ASSERT_EQ(v.has_value(), c.text.has_value());
        if (!v) continue;
        EXPECT_EQ(v->to_string(), *c.text);
        // Zero exactly when the text is "0", and negative exactly when it starts with '-', so
        // {true, "000"} must come out non-negative.
        EXPECT_EQ(v->is_zero(), *c.text == "0");
        EXPECT_EQ(v->negative(), c.text->front() == '-');
    }
    // Equality holds against values built other ways, so normalised zero equals the
    // default-constructed BigInt.
    EXPECT_EQ(big(true, "0"), BigInt());
    EXPECT_EQ(big(false, "007"), BigInt(7));
}

TEST(BigInt, FromLongLong) {
    // LLONG_MIN checks that a magnitude one larger than LLONG_MAX still prints and converts back.
    for (const long long v : {0LL, 1LL, -1LL, 1234567LL, LLONG_MAX, LLONG_MIN}) {
        const BigInt b(v);
        EXPECT_EQ(b.to_string(), std::to_string(v));
        EXPECT_EQ(b.to_int64(), v);
    }
}

TEST(BigInt, OrderingIsNumeric) {
    // Ascending; every pair is compared both ways.
    const std::vector<BigInt> ascending = {
        big(true, "100000000000000000000000"),
        big(true, "9223372036854775809"),
        BigInt(LLONG_MIN),
        big(true, "10"),
        big(true, "9"),
        BigInt(-1),
        BigInt(),
        BigInt(1),
        big(false, "9"),
        big(false, "0010"),
        BigInt(LLONG_MAX),
        big(false, "9223372036854775808"),
        big(false, "100000000000000000000000"),
    };
    // All 13 by 13 pairs are compared, and the result must match the index order, so <=> must
    // agree with numeric order across signs and digit counts. Because equality is expected only at
    // i == j, no two entries may be equal.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i].to_string() + " vs " + ascending[j].to_string());
            EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
        }
    }
}

// low32 is the value modulo 2^32 in two's complement. For example, -4294967295 is 2^32 - (2^32 -
// 1) = 1, and 10^30 = 2^30 * 5^30 leaves 2^30 because 5^30 mod 4 is 1.
TEST(BigInt, Low32IsTwosComplementModulo) {
    struct Case {
        bool negative;
        std::string digits;
        std::uint32_t low;
    };
    const std::vector<Case> cases = {
        {false, "0", 0},
        {false, "1211117616", 0x48303030},  // H000
        {false, "4294967295", 0xFFFFFFFF},
        {false, "4294967296", 0},
        {false, "4294967297", 1},
        {true, "1", 0xFFFFFFFF},
        {true, "4294967295", 1},
        {true, "4294967296", 0},
        {true, "4294967297", 0xFFFFFFFF},
        {true, "2147483648", 0x80000000},
        // Beyond 64 bits: 2^64 + 0x48303030, and 10^30.
        {false, "18446744074920669232", 0x48303030},
        {false, "1000000000000000000000000000000", 0x40000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.negative ? "-" : "") + c.digits);
        EXPECT_EQ(big(c.negative, c.digits).low32(), c.low);
    }
}

// The range is lopsided: 2^63 fits only when negative. Leading zeros add nothing to the size, so
// 29 digits can still give 12.
TEST(BigInt, ToInt64OnlyWhenItFits) {
    EXPECT_EQ(big(false, "9223372036854775807").to_int64(), LLONG_MAX);
    EXPECT_EQ(big(true, "9223372036854775808").to_int64(), LLONG_MIN);
    EXPECT_EQ(big(false, "9223372036854775808").to_int64(), std::nullopt);
    EXPECT_EQ(big(true, "9223372036854775809").to_int64(), std::nullopt);
    EXPECT_EQ(big(false, "00000000000000000000000000012").to_int64(), 12);
    EXPECT_EQ(big(false, "100000000000000000000").to_int64(), std::nullopt);
}

// Each case: input bytes, replacement decoding, drop-invalid decoding.
struct DecodeCase {
    std::string in;
    std::string replaced;
    std::string dropped;
};

// The three-byte UTF-8 form of U+FFFD, which utf8_append also writes for code points that have no
// UTF-8 form.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, DecodingPerMaximalSubsequence) {
    // Replacement writes one FFFD for each maximal invalid subsequence, and dropping removes those
    // bytes. In the last case, two bytes that start a three-byte character are cut off by a new
    // lead byte, so they become a single FFFD before the complete character.
    const std::vector<DecodeCase> cases = {
        {"", "", ""},
        {"plain ascii", "plain ascii", "plain ascii"},
        {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        // A truncated character is one maximal subsequence.
        {"\xE2\x82"
         "A",
         FFFD + "A", "A"},
        {"x\xE2\x82", "x" + FFFD, "x"},
        {"\xF0\x9F\x98", FFFD, ""},
        // A byte that can never continue the lead ends the subsequence at the lead.
        {"\xF0\x80", FFFD + FFFD, ""},
        {"\xE0\x80\x80", FFFD + FFFD + FFFD, ""},             // overlong
        {"\xC0\xAF", FFFD + FFFD, ""},                        // overlong
        {"\xED\xA0\x80", FFFD + FFFD + FFFD, ""},             // surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD, ""},  // above U+10FFFF
        {"\xF5\x80", FFFD + FFFD, ""},
        {"\x80\xBF", FFFD + FFFD, ""},  // stray continuation bytes
        {"\xFF"
         "a\xC3",
         FFFD + "a" + FFFD, "a"},
        {"\xE2\x82\xE2\x82\xAC", FFFD + "\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(utf8_replace_invalid(c.in), c.replaced);
        EXPECT_EQ(utf8_drop_invalid(c.in), c.dropped);
        // Strictly valid exactly when replacement decoding changes nothing.
        EXPECT_EQ(utf8_valid(c.in), c.replaced == c.in);
        // Whatever the input, the repaired output must itself be strictly valid.
        EXPECT_TRUE(utf8_valid(c.replaced));
    }
}

TEST(Utf8, LongAsciiRunsAroundAnInvalidByte) {
    // A 37-byte ASCII run on each side puts the bad byte inside a long ASCII stretch, and it must
    // still be found and replaced by exactly one FFFD.
    const std::string run(37, 'k');
    EXPECT_EQ(utf8_replace_invalid(run + "\xFE" + run), run + FFFD + run);
    EXPECT_FALSE(utf8_valid(run + "\xFE" + run));
    EXPECT_TRUE(utf8_valid(run + "\xC3\xA9" + run));
}

// Counts are in code points, not bytes. prefix(text, 4) is 1 + 2 + 3 + 4 = 10 bytes, and a count
// past the end gives back the whole text.
TEST(Utf8, LengthAndPrefixCountCodePoints) {
    const std::string text = "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80z";  // a é 한 😀 z
    EXPECT_EQ(utf8_length(text), 5u);
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_prefix(text, 0), "");
    EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8_prefix(text, 4), "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_prefix(text, 5), text);
    EXPECT_EQ(utf8_prefix(text, 99), text);
}

TEST(Utf8, AppendEncodesEachLength) {
    struct Case {
        char32_t cp;
        std::string bytes;
    };
    // The cases sit on each boundary between encoded lengths: 0x7F/0x80, 0x7FF/0x800 and
    // 0xFFFF/0x10000, plus the top value 0x10FFFF.
    const std::vector<Case> cases = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xFF, "\xC3\xBF"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, FFFD},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // No UTF-8 form: written as U+FFFD so the output stays well-formed.
        {0xD800, FFFD},
        {0x110000, FFFD},
    };
    for (const Case& c : cases) {
        // Starting from "x" checks that append only adds bytes and leaves the existing contents
        // alone.
        std::string out = "x";
        utf8_append(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

TEST(Digest, Sha256Hex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A NUL byte and a high byte must pass through; only the 64-character hex length is checked.
    EXPECT_EQ(sha256_hex(std::string("\0\xFF", 2)).size(), 64u);
}

// An empty Sha256Hex must finish with the digest of "". The 300000-byte input follows the i * 7 %
// 251 pattern, so it is the same on every run.
TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
    EXPECT_EQ(Sha256Hex().finish(), sha256_hex(""));
    std::string whole;
    for (std::size_t i = 0; i < 300'000; ++i)
        whole.push_back(static_cast<char>(i * 7 % 251));
    // Piece sizes, the last one repeated until the whole is given.
    const std::vector<std::vector<std::size_t>> cases = {
        {1, 2, 61, 3},      // tiny pieces, gathered across the gathering's end
        {5, 100'000},       // pieces larger than the gathering
        {65'536},           // exactly the gathering
        {0, 40'000, 0, 7},  // empty pieces between
    };
    for (const auto& sizes : cases) {
        Sha256Hex digest;
        std::size_t at = 0;
        for (std::size_t k = 0; at < whole.size(); ++k) {
            // Piece k uses sizes[k] while k is inside the list, then the last entry, and is
            // clipped to what is left. {1, 2, 61, 3} sends 1, 2 and 61 bytes, then 3 at a time.
            // The last size must be nonzero, or `at` never advances and the loop never ends.
            const std::size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], whole.size() - at);
            digest.add(std::string_view(whole).substr(at, n));
            at += n;
        }
        // The first piece size tells on failure which split went wrong.
        EXPECT_EQ(digest.finish(), sha256_hex(whole)) << sizes.front();
    }
}

}  // namespace
}  // namespace vek
