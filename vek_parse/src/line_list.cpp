/*
 * Keeps lines as one contiguous text buffer plus a vector of end offsets, so line k runs from the
 * end before it to ends_[k]. The buffer's deleter records a free function and a capacity: adopt
 * takes over memory released through the given FreeText, while buffers grown here use delete_text.
 * The constructors count all text first and reserve it once, so push_back does not regrow.
 */
#include "vek/line_list.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace vek {

namespace {

void delete_text(char* data, std::size_t) {
    delete[] data;
}

}  // namespace

LineList::LineList(std::initializer_list<std::string_view> lines) {
    std::size_t bytes = 0;
    for (const std::string_view line : lines)
        bytes += line.size();
    reserve(lines.size(), bytes);
    for (const std::string_view line : lines)
        push_back(line);
}

LineList::LineList(const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    for (const std::string& line : lines)
        bytes += line.size();
    reserve(lines.size(), bytes);
    for (const std::string& line : lines)
        push_back(line);
}

LineList::LineList(const LineList& other) {
    reserve(other.size(), other.text_size());
    // Only the used text is copied, not the whole capacity.
    if (other.text_size() > 0) std::memcpy(text_.get(), other.text_.get(), other.text_size());
    ends_ = other.ends_;
}

LineList& LineList::operator=(const LineList& other) {
    // Building the copy before assigning leaves *this unchanged if the copy throws.
    if (this != &other) *this = LineList(other);
    return *this;
}

LineList LineList::adopt(char* data, std::size_t capacity, FreeText free,
                         std::vector<std::size_t> ends) {
    LineList list;
    list.text_ = std::unique_ptr<char[], Free>(data, Free{free, capacity});
    list.ends_ = std::move(ends);
    return list;
}

void LineList::reserve(std::size_t lines, std::size_t bytes) {
    ends_.reserve(ends_.size() + lines);
    reserve_text(bytes);
}

void LineList::reserve_text(std::size_t bytes) {
    const std::size_t used = text_size();
    // A list with no buffer always allocates, even for zero bytes, so text_ is never null after
    // this call.
    if (text_ && capacity() - used >= bytes) return;
    // Growth at least doubles. For example, with capacity 100, 90 used and 30 requested, the new
    // size is max(120, 200) = 200.
    const std::size_t grown = std::max(used + bytes, text_ ? capacity() * 2 : 0);
    std::unique_ptr<char[], Free> bigger(new char[grown], Free{delete_text, grown});
    if (used > 0) std::memcpy(bigger.get(), text_.get(), used);
    text_ = std::move(bigger);
}

void LineList::push_back(std::string_view line) {
    reserve_text(line.size());
    const std::size_t start = text_size();
    // The copy is skipped for an empty line, whose data may be null.
    if (!line.empty()) std::memcpy(text_.get() + start, line.data(), line.size());
    ends_.push_back(start + line.size());
}

bool operator==(const LineList& a, const LineList& b) {
    // Equal ends mean equal text sizes, so std::equal reads no further into b than its used text.
    return a.ends_ == b.ends_ &&
           std::equal(a.text_.get(), a.text_.get() + a.text_size(), b.text_.get());
}

bool operator==(const LineList& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void PrintTo(const LineList& lines, std::ostream* out) {
    *out << '{';
    for (std::size_t i = 0; i < lines.size(); ++i)
        *out << (i == 0 ? " \"" : ", \"") << lines[i] << '"';
    *out << " }";
}

}  // namespace vek
