// Signed integers of any length, as the map's decimal text can hold them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// An exact signed integer kept as its decimal magnitude. Status and
// configuration fields set no limit on their digits, so values are held
// whole: ordering, equality and printing never lose precision.
class BigInt {
  public:
    BigInt() = default;  // zero
    explicit BigInt(long long value);

    // `digits` must be one or more ASCII decimal digits (leading zeros allowed).
    // Returns nothing for anything else.
    static std::optional<BigInt> from_digits(bool negative, std::string_view digits);

    bool negative() const { return neg_; }
    bool is_zero() const { return mag_ == "0"; }
    // Decimal text with a leading "-" when negative.
    std::string to_string() const;
    // The value modulo 2^32 (two's complement for negative values).
    std::uint32_t low32() const;
    // The value when it fits a signed 64-bit integer.
    std::optional<long long> to_int64() const;

    friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);
    friend bool operator==(const BigInt& a, const BigInt& b) = default;

  private:
    bool neg_ = false;
    std::string mag_ = "0";
};

}  // namespace vek
