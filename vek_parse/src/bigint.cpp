#include "vek/bigint.h"

#include <functional>

namespace vek {

namespace {

// Magnitude of the largest negative 64-bit value; the positive limit is one less.
constexpr std::string_view INT64_MIN_MAGNITUDE = "9223372036854775808";

// Compares two magnitudes without leading zeros.
std::strong_ordering compare_magnitude(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::unique_ptr<BigInt::Big> BigInt::copy(const Big& big) {
    return std::make_unique<Big>(big);
}

std::optional<BigInt> BigInt::from_digits(bool negative, std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const std::size_t first = digits.find_first_not_of('0');
    BigInt out;
    if (first == std::string_view::npos) return out;  // all zeros, "-0" included
    const std::string_view magnitude = digits.substr(first);
    // Up to the magnitude of the most negative value (for a negative number)
    // or one less (for a positive one), the value fits inline.
    const std::strong_ordering fit = compare_magnitude(magnitude, INT64_MIN_MAGNITUDE);
    if (fit == std::strong_ordering::less || (fit == 0 && negative)) {
        unsigned long long m = 0;
        for (const char c : magnitude)
            m = m * 10 + static_cast<unsigned long long>(c - '0');
        out.small_ = negative ? static_cast<long long>(0ULL - m) : static_cast<long long>(m);
        return out;
    }
    out.big_ = std::make_unique<Big>(Big{negative, std::string(magnitude)});
    return out;
}

std::string BigInt::to_string() const {
    if (big_) return big_->negative ? "-" + big_->magnitude : big_->magnitude;
    return std::to_string(small_);
}

std::uint32_t BigInt::low32() const {
    if (!big_) return static_cast<std::uint32_t>(static_cast<unsigned long long>(small_));
    std::uint64_t r = 0;
    for (const char c : big_->magnitude)
        r = (r * 10 + static_cast<std::uint64_t>(c - '0')) & 0xFFFFFFFFu;
    const auto low = static_cast<std::uint32_t>(r);
    return big_->negative ? static_cast<std::uint32_t>(0u - low) : low;
}

std::size_t BigInt::hash() const {
    if (!big_) return std::hash<long long>{}(small_);
    return std::hash<std::string_view>{}(big_->magnitude) ^ (big_->negative ? 1 : 0);
}

std::strong_ordering BigInt::compare_big(const BigInt& a, const BigInt& b) {
    // A value held as a magnitude lies beyond every inline value on its side of zero.
    if (!b.big_)
        return a.big_->negative ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a.big_)
        return b.big_->negative ? std::strong_ordering::greater : std::strong_ordering::less;
    if (a.big_->negative != b.big_->negative)
        return a.big_->negative ? std::strong_ordering::less : std::strong_ordering::greater;
    const std::strong_ordering m = compare_magnitude(a.big_->magnitude, b.big_->magnitude);
    return a.big_->negative ? 0 <=> m : m;
}

}  // namespace vek
