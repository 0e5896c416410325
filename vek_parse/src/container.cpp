#include "vek/container.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "inflate_fast.h"
#include "pages.h"
#include "stream.h"
#include "vek/utf8.h"

namespace vek {

namespace detail {

void BufferFree::operator()(char* data) const {
    if (capacity >= PAGES_FROM) {
        free_pages(data, capacity);
    } else {
        delete[] data;
    }
}

std::unique_ptr<char[], BufferFree> ByteBuffer::allocate(std::size_t capacity) {
    char* data = capacity >= PAGES_FROM ? allocate_pages(capacity) : new char[capacity];
    return std::unique_ptr<char[], BufferFree>(data, BufferFree{capacity});
}

void ByteBuffer::reserve(std::size_t capacity, std::size_t pending) {
    if (capacity <= capacity_) return;
    std::unique_ptr<char[], BufferFree> grown = allocate(capacity);
    if (size_ + pending > 0) std::memcpy(grown.get(), data_.get(), size_ + pending);
    data_ = std::move(grown);
    capacity_ = capacity;
}

void ByteBuffer::reserve_more(std::size_t extra, std::size_t pending) {
    if (room() >= extra) return;
    reserve(std::max(size_ + extra, capacity_ * 2), pending);
}

void ByteBuffer::append(std::string_view bytes) {
    reserve_more(bytes.size());
    if (!bytes.empty()) std::memcpy(end(), bytes.data(), bytes.size());
    size_ += bytes.size();
}

void free_buffer(char* data, std::size_t capacity) {
    BufferFree{capacity}(data);
}

char* ByteBuffer::detach(std::size_t& capacity) {
    capacity = capacity_;
    size_ = 0;
    capacity_ = 0;
    return data_.release();
}

void ByteBuffer::release() {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace detail

namespace {

using detail::ByteBuffer;

constexpr std::array<int, 3> FRAMINGS = {15, -15, 47};  // zlib, raw deflate, zlib or gzip
constexpr std::size_t GROW_STEP = 64 * 1024;
// Inflation past the cap only finishes what the inflater already holds (the
// rest of one match and a few bits), so this covers the block that crosses
// the stream limit. It is reserved up front: only written pages cost memory.
constexpr std::size_t STREAM_RESERVE_MAX = MAX_DECOMPRESSED + MAX_BLOCK_OUT + GROW_STEP;
// Room for one block's output, reserved by each thread of a parallel walk.
constexpr std::size_t BLOCK_RESERVE = MAX_BLOCK_OUT + GROW_STEP;
// A thread's buffer that held a block larger than this is freed after it.
constexpr std::size_t SCRATCH_KEEP = 1 << 20;
// At most this many threads inflate at once: each may hold a block of up to
// MAX_BLOCK_OUT, and these stay within the memory bound of a crafted replay.
constexpr unsigned MAX_WALK_THREADS = 4;

enum class Attempt { inflated, failed, rejected };

// One inflater reused for every block and framing of a walk (reset, not
// re-created). A block's output is appended to the caller's buffer, written
// in place; a failed framing leaves the buffer's size as it was.
class Inflater {
  public:
    // `fast`: try the whole-block inflater first (false: zlib alone).
    explicit Inflater(bool fast = true) : use_fast_(fast) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (ready_) inflateEnd(&zs_);
    }

    // Appends the output of `block` to `out`; false when no framing yields bytes.
    bool inflate_block(std::string_view block, std::size_t max_out, ByteBuffer& out) {
        // A block that inflates completely under the first framing, within
        // the cap, is the common case: one call of the fast inflater.
        if (use_fast_) {
            if (const std::optional<std::size_t> n =
                    fast_.inflate(block, out.end(), std::min(out.room(), max_out))) {
                out.commit(*n);
                return true;
            }
        }
        for (const int bits : FRAMINGS) {
            switch (attempt(block, max_out, bits, out)) {
                case Attempt::inflated:
                    out.commit(produced_);
                    return true;
                case Attempt::rejected:
                    return false;
                case Attempt::failed:
                    break;
            }
        }
        return false;
    }

  private:
    bool reset(int bits) {
        if (!ready_) {
            zs_ = z_stream{};
            if (inflateInit2(&zs_, bits) != Z_OK) return false;
            ready_ = true;
            return true;
        }
        return inflateReset2(&zs_, bits) == Z_OK;
    }

    // Makes room after the output so far for at least one more byte, but
    // never beyond `limit` bytes of output; false when the limit is reached.
    bool make_room(ByteBuffer& out, std::size_t limit) {
        if (produced_ >= limit) return false;
        if (produced_ == out.room()) out.reserve_more(produced_ + GROW_STEP, produced_);
        const std::size_t room = std::min(out.room(), limit) - produced_;
        zs_.next_out = reinterpret_cast<Bytef*>(out.end() + produced_);
        zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
        return true;
    }

    // Runs inflate once and records how much it wrote.
    int step(int flush) {
        const uInt before = zs_.avail_out;
        const int rc = inflate(&zs_, flush);
        produced_ += before - zs_.avail_out;
        return rc;
    }

    static bool is_error(int rc) { return rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END; }

    Attempt attempt(std::string_view block, std::size_t max_out, int bits, ByteBuffer& out) {
        produced_ = 0;
        if (!reset(bits)) return Attempt::failed;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        zs_.avail_in = static_cast<uInt>(block.size());

        // Capped phase: inflate until the stream ends, the input is used up
        // (inflate leaves output room), or the output reaches max_out.
        int rc = Z_OK;
        bool capped = false;
        for (;;) {
            if (!make_room(out, max_out)) {
                capped = true;
                break;
            }
            rc = step(Z_NO_FLUSH);
            if (is_error(rc)) return Attempt::failed;
            if (rc == Z_STREAM_END || zs_.avail_out != 0) break;
        }
        if (rc == Z_STREAM_END) return Attempt::inflated;
        if (capped && zs_.avail_in > 0) return Attempt::rejected;

        // Remainder phase: whatever the inflater can still produce from the
        // bytes it has read, without the cap (only a little can come, so the
        // buffer grows by small steps). Finishing stops at an error, such as a
        // bad code met past the cap, and what came before it still counts.
        zs_.avail_in = 0;
        for (;;) {
            make_room(out, produced_ + GROW_STEP);
            rc = step(Z_FINISH);
            if (is_error(rc)) break;
            if (rc == Z_STREAM_END || zs_.avail_out != 0) break;
        }
        return Attempt::inflated;
    }

    bool use_fast_;
    detail::FastInflater fast_;
    z_stream zs_{};
    bool ready_ = false;
    std::size_t produced_ = 0;
};

std::uint16_t read_u16le(std::string_view data, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[offset]) |
                                      (static_cast<unsigned char>(data[offset + 1]) << 8));
}

// The compressed bytes of every block of one layout, in order. Where a walk
// goes next depends only on the size fields, never on what a block inflates to.
std::vector<std::string_view> list_blocks(std::string_view data, std::uint32_t first_block,
                                          bool reforged) {
    std::vector<std::string_view> blocks;
    const std::size_t n = data.size();
    const std::size_t header = reforged ? 12 : 8;
    std::size_t off = first_block;
    while (off + header <= n) {
        const std::size_t size = reforged ? read_u32le(data, off) : read_u16le(data, off);
        if (size == 0 || size > n) break;
        const std::size_t start = off + header;
        blocks.push_back(data.substr(start, std::min(size, n - start)));
        off += header + size;
    }
    return blocks;
}

void walk_serial(const std::vector<std::string_view>& blocks, ByteBuffer& out) {
    Inflater inflater;
    for (const std::string_view block : blocks) {
        inflater.inflate_block(block, MAX_BLOCK_OUT, out);
        if (out.size() > MAX_DECOMPRESSED) break;
    }
}

// Blocks are separate deflate streams: each thread takes the next block,
// inflates it into its own buffer, and appends it to the stream in block
// order. Appending stops at the stream limit exactly where the serial walk
// stops, so the stream is the same.
class ParallelWalk {
  public:
    ParallelWalk(const std::vector<std::string_view>& blocks, ByteBuffer& out)
        : blocks_(blocks), out_(out) {}

    void run(unsigned threads) {
        std::vector<std::thread> helpers;
        try {
            for (unsigned t = 1; t < threads; ++t)
                helpers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones there finish the walk.
        }
        work();
        for (std::thread& helper : helpers)
            helper.join();
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    void work() {
        try {
            Inflater inflater;
            ByteBuffer scratch;
            for (;;) {
                const std::size_t i = next_.fetch_add(1);
                if (i >= blocks_.size() || stop_.load()) return;
                scratch.clear();
                scratch.reserve(BLOCK_RESERVE);
                const bool ok = inflater.inflate_block(blocks_[i], MAX_BLOCK_OUT, scratch);
                if (!commit(i, ok ? scratch.view() : std::string_view())) return;
                if (scratch.size() > SCRATCH_KEEP) scratch.release();
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stop_.store(true);
            turn_.notify_all();
        }
    }

    // Appends block `i`'s output once every earlier block is in; false when
    // the walk has ended.
    bool commit(std::size_t i, std::string_view piece) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return committed_ == i || stop_.load(); });
        if (stop_.load()) return false;
        out_.append(piece);
        ++committed_;
        if (out_.size() > MAX_DECOMPRESSED) stop_.store(true);
        turn_.notify_all();
        return !stop_.load();
    }

    const std::vector<std::string_view>& blocks_;
    ByteBuffer& out_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t committed_ = 0;
    std::exception_ptr failure_;
};

ByteBuffer walk(std::string_view data, std::uint32_t first_block, bool reforged, unsigned threads) {
    const std::vector<std::string_view> blocks = list_blocks(data, first_block, reforged);
    ByteBuffer out(blocks.empty() ? 0 : STREAM_RESERVE_MAX);
    const std::size_t workers = std::min<std::size_t>({threads, MAX_WALK_THREADS, blocks.size()});
    if (workers > 1) {
        ParallelWalk(blocks, out).run(static_cast<unsigned>(workers));
    } else {
        walk_serial(blocks, out);
    }
    return out;
}

ByteBuffer walk_or_empty(std::string_view data, std::uint32_t first_block, bool reforged,
                         unsigned threads) {
    try {
        return walk(data, first_block, reforged, threads);
    } catch (...) {
        return {};
    }
}

}  // namespace

bool has_magic(std::string_view data) {
    return data.size() >= MAGIC.size() && data.substr(0, MAGIC.size()) == MAGIC;
}

std::uint32_t read_u32le(std::string_view data, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    }
    return value;
}

std::string _decompress(std::string_view data, std::uint32_t first_block, bool reforged) {
    try {
        return std::string(walk(data, first_block, reforged, 1).view());
    } catch (...) {
        return {};
    }
}

namespace {

std::optional<std::string> inflate_one(std::string_view block, std::size_t max_out, bool fast) {
    try {
        Inflater inflater(fast);
        ByteBuffer out(std::min(max_out, BLOCK_RESERVE));
        if (!inflater.inflate_block(block, max_out, out)) return std::nullopt;
        return std::string(out.view());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> _try_zlib(std::string_view block, std::size_t max_out) {
    return inflate_one(block, max_out, true);
}

std::optional<std::string> detail::inflate_with_zlib(std::string_view block, std::size_t max_out) {
    return inflate_one(block, max_out, false);
}

namespace detail {

ByteBuffer decode_stream(std::string_view data, std::uint32_t first_block, unsigned threads) {
    ByteBuffer wide = walk_or_empty(data, first_block, true, threads);
    ByteBuffer narrow = walk_or_empty(data, first_block, false, threads);
    if (narrow.size() > wide.size()) return narrow;
    return wide;
}

}  // namespace detail

std::string decompress_stream(std::string_view data, std::uint32_t first_block, unsigned threads) {
    return std::string(detail::decode_stream(data, first_block, threads).view());
}

std::optional<std::uint32_t> extract_seed(std::string_view stream) {
    const std::size_t len = stream.size();
    std::size_t i = 0;
    for (;;) {
        i = stream.find('\x19', i);
        if (i == std::string_view::npos || i + 3 >= len) return std::nullopt;
        const std::size_t blocklen = read_u16le(stream, i + 1);
        if (blocklen >= 10 && blocklen <= 600 && i + 3 + blocklen <= len) {
            const std::size_t slotcount = static_cast<unsigned char>(stream[i + 3]);
            for (const std::size_t slot_size : {9, 8, 7}) {
                if (slotcount >= 1 && slotcount <= 24 && slotcount * slot_size + 7 == blocklen) {
                    return read_u32le(stream, i + 3 + blocklen - 6);
                }
            }
        }
        ++i;
    }
}

std::optional<std::string> _find_map_name(std::string_view stream) {
    for (const std::string_view needle : {"VornEK", "Vorn", ".w3x"}) {
        const std::size_t i = stream.find(needle);
        if (i == std::string_view::npos) continue;
        std::size_t start = i;
        while (start > 0) {
            const auto c = static_cast<unsigned char>(stream[start - 1]);
            if (c < 0x20 || c > 0x7E) break;
            --start;
        }
        std::size_t end = stream.find(".w3x", i);
        end = end == std::string_view::npos ? std::min(i + 80, stream.size()) : end + 4;
        try {
            return utf8_drop_invalid(stream.substr(start, end - start));
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace vek
