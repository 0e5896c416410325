/*
 * Platform-independent test helpers: scoped objects whose destructors undo what their constructors
 * did (a temporary folder, environment variables, a home built from both, a refused port), plus
 * whole-file reading and writing, log record splitting, a polling wait and a one-line replay.
 * TempHome combines the first two: its TempDir member is declared before its ScopedEnv, so the
 * folder exists before the variables point at it and is removed only after they are restored. The
 * parts that differ by platform, such as set_env and home_environment, come from
 * test_support_platform.h.
 */
#include "test_support.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "path_text.h"
#include "platform/os.h"
#include "replay_builder.h"
#include "test_support_platform.h"

namespace vek::testing {

namespace fs = std::filesystem;

// Tries up to 100 random names under the system temp folder; create_directory returns false for a
// name that already exists, so a clash just draws again, and construction throws only when every
// attempt fails.
TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("vek-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner back every permission on the folder itself so remove_all can enter it after
    // a test took them away; both calls take an error_code, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
        // Saves the prior value before overwriting; the destructor writes each saved value back
        // through set_env, where an empty optional unsets the variable.
        saved_[name] = os::env(name.c_str());
        set_env(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_)
        set_env(name, value);
}

TempHome::TempHome() : env_(home_environment(dir_.path())) {}

fs::path TempHome::app_folder() const {
    return path() / "VornEK_Uploader";
}

RefusedPort::RefusedPort(std::uint16_t port) {
    // The destructor passes 0 to the same hook in place of the port.
    os::PortLock::fail_binds_for_testing(port);
}

RefusedPort::~RefusedPort() {
    os::PortLock::fail_binds_for_testing(0);
}

void write_file(const fs::path& path, std::string_view bytes) {
    // Missing parent folders are created first; trunc replaces any earlier content, and the stream
    // state checked afterwards covers both a failed open and a failed write.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + client::text_of(path));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + client::text_of(path));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> log_messages(std::string_view text, std::size_t offset) {
    std::vector<std::string> records;
    std::size_t start = offset;
    // Splits from offset into lines; a final line without a newline still counts, and a trailing
    // CR is dropped so CRLF logs read the same. Everything after the second space is kept: "D T
    // INFO started\r" gives "INFO started", while a line with fewer than two spaces is kept whole.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        records.emplace_back(second == std::string_view::npos ? line : line.substr(second + 1));
        start = end + 1;
    }
    return records;
}

bool make_broken_link(const fs::path& link) {
    // Points the link at a name in its own folder that the test never creates, so the link
    // dangles.
    return make_link(link.parent_path() / "nothing here", link);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is checked only after a failed check, so done runs at least once even with
        // a zero limit; it is then polled every 10 ms.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string replay(std::uint32_t duration_ms) {
    fixture::Status status;
    status.team_score = 3;
    status.battletag = "p#" + std::to_string(duration_ms);
    return fixture::ReplayBuilder()
        .duration_ms(duration_ms)
        .block(fixture::stream_of({fixture::status_line(status)}))
        .build();
}

}  // namespace vek::testing
