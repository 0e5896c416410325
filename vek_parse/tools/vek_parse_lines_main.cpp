// vek_parse_lines: the record of uploaded line text, as the league server
// computes it. Reads the text from a file or standard input and prints the
// record as JSON, exactly as `vek_parse --json` prints a replay's record.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "system.h"
#include "tool_start.h"
#include "vek/parse.h"
#include "vek/result.h"
#include "vek/utf8.h"

namespace {

constexpr std::string_view USAGE = "usage: vek_parse_lines [--duration-ms N] [--seed S] [FILE]";
constexpr int EXIT_BAD_INPUT = 2;

struct Options {
    std::uint64_t duration_ms = 0;
    std::optional<std::uint32_t> seed;
    std::optional<std::string> file;  // absent or "-": standard input
};

// Decimal digits only (no sign, no spaces, no "_"), at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int fail(std::string_view message) {
    std::cerr << "vek_parse_lines: " << message << "\n" << USAGE << "\n";
    return EXIT_BAD_INPUT;
}

// Reads to the end; false on a read error (a directory, an I/O error).
bool read_all(std::FILE* in, std::string& out) {
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        out.append(chunk, n);
    return std::ferror(in) == 0;
}

int run(const std::vector<std::string>& args) {
    const int argc = static_cast<int>(args.size());
    Options options;
    bool have_duration = false;
    // Options take their value as the next argument only ("--seed 7"), and
    // each may be given once: a server that builds the command line gets a
    // clear refusal rather than a silently chosen value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = args[static_cast<std::size_t>(i)];
        if (arg == "--help") {
            std::cout << USAGE << "\n"
                      << "Reads status and configuration lines (UTF-8) from FILE, or from\n"
                      << "standard input when FILE is absent or \"-\", and prints the game\n"
                      << "result record as JSON.\n"
                      << "  --duration-ms N  game length in milliseconds (default 0)\n"
                      << "  --seed S         the game's random seed, 0 to 4294967295\n"
                      << "                   (default: no seed known)\n";
            return std::cout.flush() ? 0 : 1;
        }
        if (arg == "--duration-ms" || arg == "--seed") {
            if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
            const std::string_view value = args[static_cast<std::size_t>(++i)];
            if (arg == "--duration-ms") {
                if (have_duration) return fail("--duration-ms given twice");
                const auto n = parse_decimal(value, std::numeric_limits<std::uint64_t>::max());
                if (!n) return fail("--duration-ms wants a non-negative integer");
                options.duration_ms = *n;
                have_duration = true;
            } else {
                if (options.seed) return fail("--seed given twice");
                const auto n = parse_decimal(value, std::numeric_limits<std::uint32_t>::max());
                if (!n) return fail("--seed wants an integer from 0 to 4294967295");
                options.seed = static_cast<std::uint32_t>(*n);
            }
            continue;
        }
        if (arg.size() > 1 && arg.front() == '-') {
            return fail("unknown option " + std::string(arg));
        }
        if (options.file) return fail("only one FILE may be given");
        options.file = std::string(arg);
    }

    std::string text;
    if (!options.file || *options.file == "-") {
        if (!read_all(stdin, text)) return fail("cannot read standard input");
    } else {
        std::FILE* in = vek::detail::open_for_reading(vek::tools::path_of(*options.file));
        if (in == nullptr) {
            return fail("cannot read " + *options.file + ": " + std::strerror(errno));
        }
        // Room for the whole file at once, so a large text is not copied as it grows.
        std::error_code size_error;
        const std::uintmax_t size =
            std::filesystem::file_size(vek::tools::path_of(*options.file), size_error);
        if (!size_error && size < text.max_size()) text.reserve(static_cast<std::size_t>(size));
        const bool read_ok = read_all(in, text);
        const int read_errno = errno;
        std::fclose(in);
        if (!read_ok) {
            return fail("cannot read " + *options.file + ": " + std::strerror(read_errno));
        }
    }
    if (!vek::utf8_valid(text)) return fail("input is not valid UTF-8");

    const vek::GameResult record = vek::parse_vek(text, options.duration_ms, options.seed);
    std::cout << vek::to_json(record) << "\n";
    // A record that could not be written whole is a failure of the tool, not
    // of the input.
    return std::cout.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(vek::tools::start_tool(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "vek_parse_lines: " << e.what() << "\n";
        return 1;
    }
}
