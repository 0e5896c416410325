// The replay parse entry: replay bytes (or a file) to the game result record.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "system.h"
#include "vek/container.h"
#include "vek/digest.h"
#include "vek/parse.h"

namespace vek {

namespace {

GameResult _failed(std::string_view error, std::optional<std::string> file_sha256 = {}) {
    GameResult result;
    result.error = std::string(error);
    result.file_sha256 = std::move(file_sha256);
    return result;
}

GameResult _parse_data(std::string_view data) {
    if (!has_magic(data)) return _failed(ERR_NOT_REPLAY);
    std::string file_sha256 = sha256_hex(data);
    // Data this short holds the signature but not the first block offset and
    // the game length, so there is nothing sound to read: fail, keeping the digest.
    if (data.size() < HEADER_MIN_SIZE) return _failed(ERR_SHORT_HEADER, std::move(file_sha256));

    const std::uint32_t first_block = read_u32le(data, 28);
    const std::uint32_t duration_ms = read_u32le(data, 60);
    const std::string stream = decompress_stream(data, first_block);

    ParsedLines parsed = parse_status_lines(stream);
    const std::optional<std::uint32_t> seed = extract_seed(stream);
    std::optional<std::string> config_line = find_config_line(stream);
    const ConfigMap config = config_line ? parse_config_line(*config_line) : ConfigMap{};

    GameResult result =
        _analyze(parsed.snaps, std::move(parsed.raw_lines), duration_ms, seed, config);
    result.file_sha256 = std::move(file_sha256);
    if (result.ok) {
        result.has_map_name = true;
        result.map_name = _find_map_name(stream);
        result.config_line = std::move(config_line);
    }
    return result;
}

}  // namespace

GameResult parse_replay(std::string_view data) {
    try {
        return _parse_data(data);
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
                                            std::string& read_error) {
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
        std::string data;
        char buffer[65536];
        for (;;) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
            data.append(buffer, n);
            if (n < sizeof buffer) break;
        }
        if (std::ferror(file.get())) {
            // A folder opens but cannot be read; errno names the reason.
            const int error = errno != 0 ? errno : EIO;
            read_error = std::error_code(error, std::generic_category()).message();
            return std::nullopt;
        }
        return parse_replay(data);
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
