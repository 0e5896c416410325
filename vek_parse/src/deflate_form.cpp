// Why the form is enough. libdeflate and zlib check the zlib header, the
// stored block, distances against the output so far and the Adler-32 alike;
// libdeflate goes further than zlib only in what a block's codes may be:
// more than 286 literal/length or 30 distance codes, a code length run past
// the declared codes, incomplete codes (each unused codeword taken as the
// one symbol or as symbol 0), and the symbols 286, 287 and distances 30, 31,
// which only the fixed codes hold once the counts are checked. A header
// that passes the checks below has none of these, and holds every other
// check zlib makes on a header, so both read it to the same complete codes,
// under which every codeword is a symbol zlib takes: both read the block's
// symbols alike. Where the block is not the last, finding the next header
// means reading every symbol; such streams (zlib's deflate writes a replay
// block of a few KiB as one block) are left to zlib.
#include "deflate_form.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vek::detail {

namespace {

constexpr int MAX_CODE_BITS = 15;
constexpr int MAX_LITLEN_CODES = 286;
constexpr int MAX_DIST_CODES = 30;
constexpr int END_OF_BLOCK = 256;
// The order in which a header sends the code length code lengths.
constexpr std::array<int, 19> LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bits least significant first; past the end it reads zeros and notes it.
class BitReader {
  public:
    explicit BitReader(std::string_view bytes) : bytes_(bytes) {}

    // The next `n` bits (at most 16) without taking them.
    std::uint32_t peek(int n) {
        while (held_ < n) {
            if (next_ < bytes_.size()) {
                buffer_ |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[next_]))
                           << held_;
            } else {
                past_end_ = true;
            }
            ++next_;
            held_ += 8;
        }
        return buffer_ & ((1u << n) - 1);
    }
    void take(int n) {
        buffer_ >>= n;
        held_ -= n;
    }
    std::uint32_t bits(int n) {
        const std::uint32_t value = peek(n);
        take(n);
        return value;
    }
    bool past_end() const { return past_end_; }

  private:
    std::string_view bytes_;
    std::size_t next_ = 0;
    std::uint32_t buffer_ = 0;
    int held_ = 0;
    bool past_end_ = false;
};

// Codeword space left over by `lens`: 0 for a complete code, below 0 for
// one that overflows.
int space_left(const int* lens, int n) {
    std::array<int, MAX_CODE_BITS + 1> count{};
    for (int i = 0; i < n; ++i)
        ++count[static_cast<std::size_t>(lens[i])];
    int left = 1;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) {
        left = 2 * left - count[static_cast<std::size_t>(len)];
        if (left < 0) return left;
    }
    return left;
}

// The code length code as a table indexed by its longest codeword's worth of
// bits (7), which a complete code fills.
class LengthCode {
  public:
    explicit LengthCode(const std::array<int, 19>& lens) {
        std::uint32_t next = 0;
        for (int len = 1; len <= 7; ++len, next <<= 1)
            for (int sym = 0; sym < 19; ++sym) {
                if (lens[static_cast<std::size_t>(sym)] != len) continue;
                std::uint32_t reversed = 0;  // the codeword as the stream sends it
                for (int i = 0; i < len; ++i)
                    reversed |= ((next >> i) & 1u) << (len - 1 - i);
                ++next;
                for (std::uint32_t fill = reversed; fill < 128; fill += 1u << len)
                    table_[fill] =
                        Entry{static_cast<std::uint8_t>(sym), static_cast<std::uint8_t>(len)};
            }
    }

    int decode(BitReader& in) const {
        const Entry e = table_[in.peek(7)];
        in.take(e.len);
        return e.sym;
    }

  private:
    struct Entry {
        std::uint8_t sym = 0;
        std::uint8_t len = 0;
    };
    std::array<Entry, 128> table_{};
};

}  // namespace

bool zlib_reads_alike(std::string_view block) {
    if (block.size() < 2) return false;
    BitReader in(block.substr(2));
    if (in.bits(1) != 1) return false;  // not the last block
    const std::uint32_t type = in.bits(2);
    if (type == 0) return true;   // stored
    if (type != 2) return false;  // fixed codes (or an invalid type)

    const int nlen = static_cast<int>(in.bits(5)) + 257;
    const int ndist = static_cast<int>(in.bits(5)) + 1;
    const int ncode = static_cast<int>(in.bits(4)) + 4;
    if (nlen > MAX_LITLEN_CODES || ndist > MAX_DIST_CODES) return false;
    std::array<int, 19> length_lens{};
    for (int i = 0; i < ncode; ++i)
        length_lens[static_cast<std::size_t>(LENGTH_ORDER[static_cast<std::size_t>(i)])] =
            static_cast<int>(in.bits(3));
    if (space_left(length_lens.data(), 19) != 0) return false;
    const LengthCode length_code(length_lens);

    std::array<int, MAX_LITLEN_CODES + MAX_DIST_CODES> lens{};
    const int total = nlen + ndist;
    int have = 0;
    while (have < total) {
        const int sym = length_code.decode(in);
        if (sym < 16) {
            lens[static_cast<std::size_t>(have++)] = sym;
            continue;
        }
        int len = 0;
        int copy = 0;
        if (sym == 16) {
            if (have == 0) return false;
            len = lens[static_cast<std::size_t>(have - 1)];
            copy = 3 + static_cast<int>(in.bits(2));
        } else if (sym == 17) {
            copy = 3 + static_cast<int>(in.bits(3));
        } else {
            copy = 11 + static_cast<int>(in.bits(7));
        }
        if (have + copy > total) return false;
        while (copy-- > 0)
            lens[static_cast<std::size_t>(have++)] = len;
    }
    return !in.past_end() && lens[END_OF_BLOCK] != 0 && space_left(lens.data(), nlen) == 0 &&
           space_left(lens.data() + nlen, ndist) == 0;
}

}  // namespace vek::detail
