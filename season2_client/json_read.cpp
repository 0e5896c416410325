/*
 * Parses outside JSON through the library's event interface so that depth can be bounded and
 * oversized integers kept. parse_json_limited feeds the text to sax_parse with a LimitedReader,
 * which forwards each event to the library's tree builder writing into result, counts depth per
 * object or array and throws TooDeep past MAX_JSON_DEPTH, and records the byte of a syntax error.
 * Each failure path returns nothing with error set.
 */
#include "json_read.h"

#include <exception>

namespace vek::client {

using json = nlohmann::ordered_json;

namespace {

struct TooDeep {};

// Builds the value as the library's own reader does, refusing deep nesting
// and, when asked, keeping integers beyond 64 bits as their digits.
class LimitedReader {
  public:
    LimitedReader(json& result, bool exact_big_integers)
        : dom_(result, true), exact_(exact_big_integers) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& lexeme) {
        // Only a lexeme of bare digits becomes a string: "100000000000000000001" does, "1.5" and
        // "1e30" do not; integers that fit 64 bits arrive through number_integer or
        // number_unsigned instead.
        if (exact_ && is_integer(lexeme)) {
            json::string_t digits = lexeme;
            return dom_.string(digits);
        }
        return dom_.number_float(value, lexeme);
    }
    bool string(json::string_t& value) { return dom_.string(value); }
    bool binary(json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        enter();
        return dom_.start_object(size);
    }
    bool key(json::string_t& value) { return dom_.key(value); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        return dom_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    // Returning false makes sax_parse stop and return false; the message is dropped and only the
    // position is kept for the caller's error text.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        error_at = position;
        return false;
    }

    std::optional<std::size_t> error_at;

  private:
    void enter() {
        // Depth counts open containers: 256 nested arrays are accepted, the 257th start throws,
        // and the exception unwinds out of sax_parse to the TooDeep handler.
        if (++depth_ > MAX_JSON_DEPTH) throw TooDeep{};
    }
    // A number the reader made a float only because it had no room: an
    // optional minus and digits, no point, no exponent.
    static bool is_integer(const json::string_t& lexeme) {
        std::size_t i = lexeme.starts_with('-') ? 1 : 0;
        if (i == lexeme.size()) return false;
        for (; i < lexeme.size(); ++i)
            if (lexeme[i] < '0' || lexeme[i] > '9') return false;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    bool exact_;
    int depth_ = 0;
};

}  // namespace

std::optional<json> parse_json_limited(std::string_view text, std::string& error,
                                       bool exact_big_integers) {
    try {
        json result;
        LimitedReader reader(result, exact_big_integers);
        if (json::sax_parse(text, &reader)) return result;
        error = "not valid JSON (byte " + std::to_string(reader.error_at.value_or(0)) + ")";
    } catch (const TooDeep&) {
        error = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

}  // namespace vek::client
