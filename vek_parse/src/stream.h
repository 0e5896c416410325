// The decompressed stream as the parser holds it internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vek::detail {

// Frees a buffer's storage of `capacity` bytes the way it was allocated.
struct BufferFree {
    std::size_t capacity = 0;
    void operator()(char* data) const;
};

// Frees storage that ByteBuffer::detach handed over.
void free_buffer(char* data, std::size_t capacity);

// A byte buffer whose spare capacity is left uninitialised, so that an
// inflater can write straight into it and a large reservation costs only
// the pages that are written.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }

    std::size_t size() const { return size_; }
    std::size_t room() const { return capacity_ - size_; }
    char* end() { return data_.get() + size_; }
    std::string_view view() const { return {data_.get(), size_}; }
    char* data() { return data_.get(); }

    // Makes room() at least `extra`, moving the bytes when it must grow,
    // with the first `pending` bytes written at end() but not yet committed.
    void reserve_more(std::size_t extra, std::size_t pending = 0);
    void reserve(std::size_t capacity, std::size_t pending = 0);
    // Counts `n` bytes written at end() as part of the buffer.
    void commit(std::size_t n) { size_ += n; }
    void append(std::string_view bytes);
    void clear() { size_ = 0; }
    // Frees the storage (the resident pages go with it).
    void release();
    // Hands the storage over, to be freed with free_buffer(data, capacity).
    char* detach(std::size_t& capacity);

  private:
    static std::unique_ptr<char[], BufferFree> allocate(std::size_t capacity);

    std::unique_ptr<char[], BufferFree> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Both layouts decoded and the longer stream kept (the 12-byte layout wins
// ties). `threads` above 1 inflates the blocks of each layout on that many
// threads; the stream is the same.
ByteBuffer decode_stream(std::string_view data, std::uint32_t first_block, unsigned threads);

// _try_zlib without the whole-block fast path: zlib's output, the reference
// the fast path must match.
std::optional<std::string> inflate_with_zlib(std::string_view block, std::size_t max_out);

}  // namespace vek::detail
