// parse_vek on arbitrary bytes (the server may be handed anything) with an
// arbitrary duration and seed. Beyond not crashing, the record's accepted
// lines must read back to the same lines, digest and game key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "line_boundary.h"
#include "line_text_input.h"
#include "vek/parse.h"
#include "vek/result.h"
#include "vek/utf8.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vek::fuzz::LineTextInput input = vek::fuzz::decode_line_text_input(data, size);
    const vek::GameResult record = vek::parse_vek(input.text, input.duration_ms, input.seed);
    (void)vek::to_json(record);

    check(record.file_sha256.has_value());
    check(!record.config_line.has_value());
    std::string again;
    for (const std::string_view line : record.raw_lines) {
        check(line.starts_with("VEK1|"));
        check(vek::utf8_valid(line));
        check(!vek::fuzz::holds_line_boundary(line));
        if (!again.empty()) again += '\n';
        again += line;
    }

    const vek::GameResult reread = vek::parse_vek(again, input.duration_ms, input.seed);
    check(reread.ok == record.ok);
    check(reread.raw_lines == record.raw_lines);
    check(reread.file_sha256 == record.file_sha256);
    check(reread.game_key == record.game_key);
    return 0;
}
