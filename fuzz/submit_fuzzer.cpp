// prepare_upload on arbitrary form fields and payloads (the server may be
// sent anything). Beyond not crashing: every answer is an upload of the
// payload as sent, or a refusal with 400 or 413 and a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "submit.h"
#include "submit_input.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vek::fuzz::SubmitInput input = vek::fuzz::decode_submit_input(data, size);
    const vek::league::SubmitForm form{input.duration_ms, input.randomseed, input.vek};
    const std::variant<vek::league::Upload, vek::league::Rejection> result =
        vek::league::prepare_upload(form, vek::league::MIN_SCORE);
    if (const auto* upload = std::get_if<vek::league::Upload>(&result)) {
        check(form.vek && upload->payload_gz == *form.vek);
        check(upload->game_key.size() == 64 && upload->content_sha256.size() == 64);
        check(upload->record_json.starts_with("{\"ok\":true,"));
        check(upload->record_json.find("\"raw_lines\"") == std::string::npos);
        check(upload->score.find(':') != std::string::npos);
    } else {
        const auto& rejection = std::get<vek::league::Rejection>(result);
        check(rejection.http_status == 400 || rejection.http_status == 413);
        check(!rejection.error.empty());
    }
    return 0;
}
