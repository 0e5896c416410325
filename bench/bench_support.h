// Shared by the benchmarks: game-stream-like bytes, this process's
// resident-set figures, and a process's processor time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace vek::bench {

inline std::uint64_t next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Game-stream-like binary records: runs of small values with some bytes of
// any value, and runs of zeros, so that blocks deflate about as a replay's do.
// One byte in `any_every` takes any value, the others `small_mask`; after one
// record in `zeros_every`, `zeros` zero bytes follow.
struct GameBytesShape {
    std::uint64_t any_every;
    std::uint64_t small_mask;
    std::uint64_t zeros_every;
    std::size_t zeros;
};

inline std::string game_bytes(std::size_t size, std::uint64_t& state, const GameBytesShape& shape) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        const std::uint64_t r = next(state);
        const std::size_t len = std::min<std::size_t>(4 + r % 24, size - out.size());
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint64_t v = next(state);
            out.push_back(static_cast<char>(
                v % shape.any_every == 0 ? (v >> 8) & 0xFF : (v >> 8) & shape.small_mask));
        }
        if (r % shape.zeros_every == 0)
            out.append(std::min<std::size_t>(shape.zeros, size - out.size()), '\0');
    }
    return out;
}

// Resident-set figures of the process `pid` ("self": this one) in KiB
// ("VmRSS", "VmHWM"); -1 when they cannot be read.
inline long status_kib(const char* key, const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// The q-quantile of sorted values (0 when there are none).
inline double quantile(const std::vector<double>& sorted, double q) {
    return sorted.empty()
               ? 0.0
               : sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Processor time (user and system) the process `pid` ("self": this one) has
// used, in seconds.
inline double cpu_seconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vek::bench
