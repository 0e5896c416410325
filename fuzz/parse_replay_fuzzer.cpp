// parse_replay on arbitrary bytes. When the replay parses, its upload payload
// read back by parse_vek must give the same analysis, except where a line of
// the replay holds a line boundary (the text entry splits it there) or where
// replacing ill-formed bytes made the configuration line longer than the 300
// bytes after its marker that the text entry reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line_boundary.h"
#include "vek/parse.h"
#include "vek/result.h"

namespace {

// The record without the keys the two entries set differently by design.
std::string analysis_json(vek::GameResult record) {
    record.file_sha256.reset();
    record.has_map_name = false;
    record.map_name.reset();
    record.config_line.reset();
    return vek::to_json(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const vek::GameResult client = vek::parse_replay(bytes);
    (void)vek::to_json(client);
    if (!client.ok) return 0;

    std::string payload;
    for (const std::string_view line : client.raw_lines) {
        if (vek::fuzz::holds_line_boundary(line)) return 0;
        if (!payload.empty()) payload += '\n';
        payload += line;
    }
    if (client.config_line && !client.config_line->empty()) {
        if (vek::fuzz::holds_line_boundary(*client.config_line)) return 0;
        if (client.config_line->size() > 305) return 0;
        payload += '\n';
        payload += *client.config_line;
    }
    const vek::GameResult server = vek::parse_vek(payload, client.duration_ms, client.randomseed);
    if (analysis_json(server) != analysis_json(client)) std::abort();
    return 0;
}
