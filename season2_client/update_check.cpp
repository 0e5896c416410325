// The update check: fetch the version manifest and raise the outdated flag.
#include "update_check.h"

#include "json_read.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "log.h"
#include "platform/http.h"
#include "text.h"
#include "vek/lines.h"

namespace vek::client {

// Atomic so that one thread can raise the flag while another reads it, as show_version does on the
// tray's thread.
std::atomic<bool> OUTDATED{false};
// Only a successful fetch replaces this; every failure path returns it unchanged.
nlohmann::ordered_json LATEST_INFO = nlohmann::ordered_json::object();

namespace {

using json = nlohmann::ordered_json;

// Shortest round-trip digits, in fixed notation for exponents -4 to 15 and
// in exponent notation (at least two exponent digits) outside, with ".0" on
// a whole number: 1.1, 2.0, 1000000000000000.0, 1e+16, 0.0001, 1e-05.
std::string float_text(double value) {
    char buf[64];
    // The magnitude goes through to_chars, and the sign is added from signbit, so -0.0 still
    // prints as "-0.0".
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    if (ec != std::errc()) return "nan";
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // d[.ddd]e±XX
    const auto e = sci.find('e');
    std::string digits(sci.substr(0, e));
    // "1.1" becomes the digits "11" with exponent 0. The point always sits after the first digit
    // in scientific form.
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());

    std::string out = std::signbit(value) ? "-" : "";
    if (exp10 >= -4 && exp10 < 16) {
        if (exp10 >= 0) {
            // For 2.0, "2e+00" gives whole = 1 and digits "2", so the result is "2.0". For 1.1 the
            // digits split as "1" and "1", giving "1.1".
            const auto whole = static_cast<std::size_t>(exp10) + 1;
            if (digits.size() <= whole) {
                out += digits + std::string(whole - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, whole) + "." + digits.substr(whole);
            }
        } else {
            // For 0.0001 ("1e-04"), three zeros go between "0." and the digits.
            out += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = std::abs(exp10);
    out += exp10 < 0 ? "e-" : "e+";
    // Pads the exponent to two digits: 1e-05, not 1e-5.
    if (mag < 10) out += "0";
    out += std::to_string(mag);
    return out;
}

}  // namespace

std::string _value_text(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return value.get_ref<const std::string&>();
        case json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case json::value_t::number_float:
            return float_text(value.get<double>());
        case json::value_t::boolean:
            // Booleans and null are written as Python spells them.
            return value.get<bool>() ? "True" : "False";
        case json::value_t::null:
        case json::value_t::discarded:
            return "None";
        default:
            // Arrays and objects print compactly with no indent. Invalid UTF-8 is replaced rather
            // than thrown on.
            return value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

std::string _latest_text(const json& manifest) {
    // A present null version gives "None" through _value_text, not "0".
    if (!manifest.is_object() || !manifest.contains("version")) return "0";
    return _value_text(manifest["version"]);
}

std::vector<BigInt> _ver_tuple(const json& version) {
    const std::vector<BigInt> zero{BigInt(0)};
    if (!version.is_string() && !version.is_number()) return zero;
    const std::string text = _value_text(version);
    std::string_view rest = strip_blanks(text);
    std::vector<BigInt> parts;
    while (true) {
        const auto dot = rest.find('.');
        // npos as the length takes the rest of the text. For example, " 1.10 " trims to "1.10" and
        // gives (1, 10).
        const std::optional<BigInt> part = parse_int(rest.substr(0, dot));
        // One part that parse_int rejects makes the whole version (0).
        if (!part) return zero;
        parts.push_back(*part);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

std::pair<bool, json> check_update(const std::string& base_url) {
    try {
        const http::Response response =
            http::get(base_url + std::string(MANIFEST_PATH), UPDATE_TIMEOUT);
        std::string error;
        json manifest;
        // The error comes from the transport, the JSON parse, or a parsed value that is not an
        // object.
        if (!response.ok) {
            error = response.error;
        } else if (auto parsed = parse_json_limited(response.body, error, true)) {
            manifest = std::move(*parsed);
            if (!manifest.is_object()) error = "not a JSON object";
        }
        if (!error.empty()) {
            log_warning("업데이트 확인 실패: " + error);
            // On failure OUTDATED is left as it was, and the caller gets the last good manifest.
            return {false, LATEST_INFO};
        }

        // The manifest is stored before the comparison, so show_version can reuse it without
        // fetching again.
        LATEST_INFO = manifest;
        const json latest = manifest.contains("version") ? manifest["version"] : json("0");
        // The vectors compare element by element: (1, 10) > (1, 9), and (1, 0) > (1) because a
        // longer vector wins over its equal prefix. A missing version counts as "0".
        if (_ver_tuple(latest) > _ver_tuple(json(std::string(VERSION)))) {
            // Only ever raised here, never cleared.
            OUTDATED.store(true);
            log_info("새 버전 있음: " + std::string(VERSION) + " → " + _latest_text(manifest));
            return {true, manifest};
        }
        log_info("최신 버전 사용 중 (" + std::string(VERSION) + ")");
        return {false, manifest};
    } catch (const std::exception& e) {
        log_warning(std::string("업데이트 확인 실패: ") + e.what());
        return {false, LATEST_INFO};
    } catch (...) {
        log_warning("업데이트 확인 실패: unknown failure");
        return {false, LATEST_INFO};
    }
}

}  // namespace vek::client
