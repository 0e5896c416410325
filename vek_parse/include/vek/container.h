// Replay container reading: header fields, the block walk, seed and map path scans.
// Nothing here fails outright: damaged input yields a shorter (possibly empty) stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

inline constexpr std::string_view MAGIC = "Warcraft III recorded game";
inline constexpr std::size_t HEADER_MIN_SIZE = 64;           // holds both header fields
inline constexpr std::size_t MAX_BLOCK_OUT = 16'777'216;     // per-block output cap
inline constexpr std::size_t MAX_DECOMPRESSED = 67'108'864;  // stream limit of the block walk

// True when `data` begins with MAGIC.
bool has_magic(std::string_view data);

// Little-endian u32 at `offset`; the caller guarantees offset + 4 <= data.size().
std::uint32_t read_u32le(std::string_view data, std::size_t offset);

// Walks the data blocks of one layout (`reforged`: 12-byte block headers,
// else 8-byte ones) from `first_block` and returns the inflated stream.
std::string _decompress(std::string_view data, std::uint32_t first_block, bool reforged);

// Inflates one block, trying zlib, raw deflate, then zlib-or-gzip framing.
// Returns nothing when no framing can inflate it, or when it overruns `max_out`.
std::optional<std::string> _try_zlib(std::string_view block, std::size_t max_out = MAX_BLOCK_OUT);

// Decodes with both layouts and keeps the longer stream; the 12-byte layout wins ties.
// `threads` above 1 inflates the blocks on that many threads (the stream is the same).
std::string decompress_stream(std::string_view data, std::uint32_t first_block,
                              unsigned threads = 1);

// The game's random seed from the game start record, or nothing.
std::optional<std::uint32_t> extract_seed(std::string_view stream);

// A best-effort map path fragment, or nothing.
std::optional<std::string> _find_map_name(std::string_view stream);

}  // namespace vek
