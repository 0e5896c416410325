// Signed integers of any length, as the map's decimal text can hold them.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// An exact signed integer. Status and configuration fields set no limit on
// their digits, so values are held whole: ordering, equality and printing
// never lose precision. A value that fits a signed 64-bit integer is held
// inline; only one beyond that range keeps its decimal magnitude.
class BigInt {
  public:
    BigInt() = default;  // zero
    explicit BigInt(long long value) : small_(value) {}
    BigInt(const BigInt& other) : small_(other.small_) {
        if (other.big_) big_ = copy(*other.big_);
    }
    BigInt& operator=(const BigInt& other) {
        small_ = other.small_;
        if (other.big_ || big_) big_ = other.big_ ? copy(*other.big_) : nullptr;
        return *this;
    }
    BigInt(BigInt&&) noexcept = default;
    BigInt& operator=(BigInt&&) noexcept = default;
    ~BigInt() = default;

    // `digits` must be one or more ASCII decimal digits (leading zeros allowed).
    // Returns nothing for anything else.
    static std::optional<BigInt> from_digits(bool negative, std::string_view digits);

    bool negative() const { return big_ ? big_->negative : small_ < 0; }
    bool is_zero() const { return !big_ && small_ == 0; }
    // Decimal text with a leading "-" when negative.
    std::string to_string() const;
    // The value modulo 2^32 (two's complement for negative values).
    std::uint32_t low32() const;
    // The value when it fits a signed 64-bit integer.
    std::optional<long long> to_int64() const {
        if (big_) return std::nullopt;
        return small_;
    }
    // A hash consistent with ==.
    std::size_t hash() const;

    // Two values held inline (nearly all of them) compare as plain integers.
    friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
        if (!a.big_ && !b.big_) return a.small_ <=> b.small_;
        return compare_big(a, b);
    }
    friend bool operator==(const BigInt& a, const BigInt& b) {
        if (!a.big_ && !b.big_) return a.small_ == b.small_;
        return compare_big(a, b) == 0;
    }

  private:
    // A value outside the signed 64-bit range: sign and decimal magnitude
    // without leading zeros.
    struct Big {
        bool negative;
        std::string magnitude;
    };

    static std::unique_ptr<Big> copy(const Big& big);
    // The ordering when at least one of the values is held as a magnitude.
    static std::strong_ordering compare_big(const BigInt& a, const BigInt& b);

    long long small_ = 0;
    std::unique_ptr<Big> big_;  // set exactly when the value does not fit small_
};

}  // namespace vek
