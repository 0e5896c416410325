// The replay parse entry: replay bytes (or a file) to the game result record.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "stream.h"
#include "system.h"
#include "tally.h"
#include "vek/container.h"
#include "vek/digest.h"
#include "vek/parse.h"

namespace vek {

namespace {

constexpr std::size_t GROW_STEP = 64 * 1024;

GameResult _failed(std::string_view error, std::optional<std::string> file_sha256 = {}) {
    GameResult result;
    result.error = std::string(error);
    result.file_sha256 = std::move(file_sha256);
    return result;
}

// The file digest, computed on a thread of its own while the blocks inflate
// when the parse may use more than one.
class Digest {
  public:
    Digest(std::string_view data, bool background) : data_(data) {
        if (!background) return;
        try {
            thread_ = std::thread([this] { compute(); });
        } catch (const std::system_error&) {
            // No thread to be had: get() computes it here.
        }
    }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() {
        if (thread_.joinable()) thread_.join();
    }

    std::string get() {
        if (thread_.joinable()) {
            thread_.join();
        } else {
            compute();
        }
        if (failure_) std::rethrow_exception(failure_);
        return std::move(hex_);
    }

  private:
    void compute() {
        try {
            hex_ = sha256_hex(data_);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    std::string_view data_;
    std::string hex_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// The record's lines: the stream itself when they fill at least half of it
// (no copy), otherwise a copy of just the lines, so that a large stream
// with few lines is not held for them.
LineList _keep_lines(detail::ByteBuffer stream, std::vector<std::size_t> ends) {
    const std::size_t kept = ends.empty() ? 0 : ends.back();
    if (kept * 2 < stream.size()) {
        LineList lines;
        lines.reserve(ends.size(), kept);
        std::size_t start = 0;
        for (const std::size_t end : ends) {
            lines.push_back(stream.view().substr(start, end - start));
            start = end;
        }
        return lines;
    }
    std::size_t capacity = 0;
    char* data = stream.detach(capacity);
    return LineList::adopt(data, capacity, detail::free_buffer, std::move(ends));
}

unsigned resolve_threads(unsigned threads) {
    if (threads != ALL_CORES) return threads;
    return std::max(1u, std::thread::hardware_concurrency());
}

GameResult _parse_data(std::string_view data, unsigned threads) {
    if (!has_magic(data)) return _failed(ERR_NOT_REPLAY);
    threads = resolve_threads(threads);
    // Data this short holds the signature but not the first block offset and
    // the game length, so there is nothing sound to read: fail, keeping the digest.
    if (data.size() < HEADER_MIN_SIZE) return _failed(ERR_SHORT_HEADER, sha256_hex(data));

    Digest digest(data, threads > 1);
    const std::uint32_t first_block = read_u32le(data, 28);
    const std::uint32_t duration_ms = read_u32le(data, 60);
    detail::ByteBuffer stream = detail::decode_stream(data, first_block, threads);
    std::string file_sha256 = digest.get();

    // Everything else is read from the stream before its status lines are
    // moved to its front.
    const std::optional<std::uint32_t> seed = extract_seed(stream.view());
    std::optional<std::string> config_line = find_config_line(stream.view());
    const ConfigMap config = config_line ? parse_config_line(*config_line) : ConfigMap{};
    std::optional<std::string> map_name = _find_map_name(stream.view());

    std::vector<std::size_t> ends;
    const detail::Tally tally =
        detail::tally_status_lines_in_place(stream.data(), stream.size(), ends);
    LineList lines = _keep_lines(std::move(stream), std::move(ends));
    GameResult result = detail::analyze_tally(tally, std::move(lines), duration_ms, seed, config);
    result.file_sha256 = std::move(file_sha256);
    if (result.ok) {
        result.has_map_name = true;
        result.map_name = std::move(map_name);
        result.config_line = std::move(config_line);
    }
    return result;
}

}  // namespace

GameResult parse_replay(std::string_view data, unsigned threads) {
    try {
        return _parse_data(data, threads);
    } catch (const std::exception&) {
        // Allocation is the only thing that can fail on the way.
        try {
            return _failed(ERR_OUT_OF_MEMORY);
        } catch (const std::exception&) {
            return GameResult{};
        }
    }
}

std::optional<GameResult> parse_replay_file(const std::filesystem::path& path,
                                            std::string& read_error, unsigned threads) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    try {
        errno = 0;
        std::unique_ptr<std::FILE, Closer> file(detail::open_for_reading(path));
        if (!file) {
            read_error = std::error_code(errno, std::generic_category()).message();
            return std::nullopt;
        }
        // Read at once into a buffer of the file's size (one more byte shows
        // whether the file grew meanwhile); anything beyond it follows in chunks.
        detail::ByteBuffer data;
        std::error_code size_error;
        const std::uintmax_t expected = std::filesystem::file_size(path, size_error);
        data.reserve(size_error ? GROW_STEP : static_cast<std::size_t>(expected) + 1);
        for (;;) {
            data.reserve_more(1);
            const std::size_t n = std::fread(data.end(), 1, data.room(), file.get());
            data.commit(n);
            if (n == 0 || data.room() != 0) break;
        }
        if (std::ferror(file.get())) {
            // A folder opens but cannot be read; errno names the reason.
            const int error = errno != 0 ? errno : EIO;
            read_error = std::error_code(error, std::generic_category()).message();
            return std::nullopt;
        }
        return parse_replay(data.view(), threads);
    } catch (const std::exception&) {
        // Holding the whole file failed (allocation is the only thing that throws here).
        try {
            read_error = "file too large to hold in memory";
        } catch (const std::exception&) {
            read_error.clear();
        }
        return std::nullopt;
    }
}

}  // namespace vek
