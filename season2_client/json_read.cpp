#include "json_read.h"

#include <exception>

namespace vek::client {

using json = nlohmann::ordered_json;

std::optional<json> parse_json_limited(std::string_view text, std::string& error) {
    struct TooDeep {};
    try {
        // At the start of an object or array, `depth` counts the ones around it.
        return json::parse(text, [](int depth, json::parse_event_t event, json&) {
            const bool opens = event == json::parse_event_t::object_start ||
                               event == json::parse_event_t::array_start;
            if (opens && depth + 1 > MAX_JSON_DEPTH) throw TooDeep{};
            return true;
        });
    } catch (const json::parse_error& e) {
        error = "not valid JSON (byte " + std::to_string(e.byte) + ")";
    } catch (const TooDeep&) {
        error = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

}  // namespace vek::client
