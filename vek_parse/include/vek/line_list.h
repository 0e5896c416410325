// A list of text lines held back to back in one buffer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

namespace detail {
struct FreeLineText {
    void (*free)(char* data, std::size_t capacity) = nullptr;
    std::size_t capacity = 0;
    void operator()(char* data) const { free(data, capacity); }
};
}  // namespace detail

// What a record keeps of the status lines it accepted: one buffer for all
// the text and one end offset per line, instead of an allocation per line.
// The lines read as string views that live as long as the list is unchanged.
class LineList {
  public:
    // Frees `capacity` bytes at `data` the way they were allocated.
    using FreeText = void (*)(char* data, std::size_t capacity);

    class iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        iterator(const LineList* list, std::size_t index) : list_(list), index_(index) {}

        std::string_view operator*() const { return (*list_)[index_]; }
        std::string_view operator[](difference_type n) const { return *(*this + n); }
        iterator& operator++() { return ++index_, *this; }
        iterator operator++(int) { return {list_, index_++}; }
        iterator& operator--() { return --index_, *this; }
        iterator operator--(int) { return {list_, index_--}; }
        iterator& operator+=(difference_type n) { return index_ += n, *this; }
        iterator& operator-=(difference_type n) { return index_ -= n, *this; }
        friend iterator operator+(iterator it, difference_type n) { return it += n; }
        friend iterator operator+(difference_type n, iterator it) { return it += n; }
        friend iterator operator-(iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.index_ == b.index_;
        }
        friend auto operator<=>(const iterator& a, const iterator& b) {
            return a.index_ <=> b.index_;
        }

      private:
        const LineList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using const_iterator = iterator;
    using value_type = std::string_view;
    using size_type = std::size_t;

    LineList() = default;
    LineList(std::initializer_list<std::string_view> lines);
    LineList(const std::vector<std::string>& lines);  // NOLINT: a list of lines is one
    LineList(const LineList& other);
    LineList& operator=(const LineList& other);
    LineList(LineList&& other) noexcept = default;
    LineList& operator=(LineList&& other) noexcept = default;
    ~LineList() = default;

    // Takes over `capacity` bytes at `data`, freed with `free`, whose first
    // bytes hold lines back to back: line i ends at ends[i].
    static LineList adopt(char* data, std::size_t capacity, FreeText free,
                          std::vector<std::size_t> ends);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The bytes of all lines together.
    std::size_t text_size() const { return ends_.empty() ? 0 : ends_.back(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return {text_.get() + start, ends_[i] - start};
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

    // Makes room for `lines` more lines of `bytes` bytes in all.
    void reserve(std::size_t lines, std::size_t bytes);
    void push_back(std::string_view line);

    friend bool operator==(const LineList& a, const LineList& b);
    friend bool operator==(const LineList& a, const std::vector<std::string>& b);

  private:
    using Free = detail::FreeLineText;

    std::size_t capacity() const { return text_.get_deleter().capacity; }
    // Makes room for `bytes` more bytes of text, at least doubling when it grows.
    void reserve_text(std::size_t bytes);

    std::unique_ptr<char[], Free> text_;
    std::vector<std::size_t> ends_;
};

// For test failure messages.
void PrintTo(const LineList& lines, std::ostream* out);

}  // namespace vek
