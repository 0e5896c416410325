#include "vek/bigint.h"

#include <limits>

namespace vek {

namespace {

// Magnitude of the largest negative 64-bit value; the positive limit is one less.
constexpr std::string_view INT64_MIN_MAGNITUDE = "9223372036854775808";

// Compares two magnitudes without leading zeros.
std::strong_ordering compare_magnitude(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

BigInt::BigInt(long long value) {
    neg_ = value < 0;
    // Work in unsigned arithmetic so the most negative value has a magnitude too.
    unsigned long long mag = neg_ ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    mag_.assign(p, end);
}

std::optional<BigInt> BigInt::from_digits(bool negative, std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const std::size_t first = digits.find_first_not_of('0');
    BigInt out;
    if (first == std::string_view::npos) return out;  // all zeros, "-0" included
    out.mag_.assign(digits.substr(first));
    out.neg_ = negative;
    return out;
}

std::string BigInt::to_string() const {
    return neg_ ? "-" + mag_ : mag_;
}

std::uint32_t BigInt::low32() const {
    std::uint64_t r = 0;
    for (const char c : mag_)
        r = (r * 10 + static_cast<std::uint64_t>(c - '0')) & 0xFFFFFFFFu;
    const auto low = static_cast<std::uint32_t>(r);
    return neg_ ? static_cast<std::uint32_t>(0u - low) : low;
}

std::optional<long long> BigInt::to_int64() const {
    const int c = mag_.size() == INT64_MIN_MAGNITUDE.size()
                      ? std::string_view(mag_).compare(INT64_MIN_MAGNITUDE)
                      : (mag_.size() < INT64_MIN_MAGNITUDE.size() ? -1 : 1);
    if (c > 0 || (c == 0 && !neg_)) return std::nullopt;
    if (c == 0) return std::numeric_limits<long long>::min();
    long long v = 0;
    for (const char c2 : mag_)
        v = v * 10 + (c2 - '0');
    return neg_ ? -v : v;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    if (a.neg_ != b.neg_)
        return a.neg_ ? std::strong_ordering::less : std::strong_ordering::greater;
    const std::strong_ordering m = compare_magnitude(a.mag_, b.mag_);
    return a.neg_ ? 0 <=> m : m;
}

}  // namespace vek
