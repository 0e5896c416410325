#include "vek/lines.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "pages.h"
#include "tally.h"
#include "vek/line_list.h"
#include "vek/utf8.h"

namespace vek {

namespace {

constexpr std::size_t STATUS_MAX_BODY = 400;  // bytes after "VEK1|"
constexpr std::size_t CONFIG_MAX_BODY = 300;  // bytes after "VEKC|"
constexpr std::size_t STATUS_FIELDS = 15;
// The shortest well-formed status line: the marker, 14 bars, 10 one-digit integers.
constexpr std::size_t STATUS_MIN_LINE = 29;

// The configuration keys whose values are read as integers.
constexpr std::array<std::string_view, 6> INTEGER_KEYS = {"noitem",     "target",   "gamemode",
                                                          "selectmode", "observer", "practice"};

// Only the six ASCII white space characters and ASCII digits 0-9 count: no
// U+00A0, U+3000 or digits of other scripts, so that a reader written in any
// language, whatever its own notion of white space and digits, reads the same
// integers from the same bytes.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Configuration keys and values also shed the separators U+001C to U+001F.
bool is_config_trim(char c) {
    return is_space(c) || (c >= '\x1C' && c <= '\x1F');
}

template <typename Pred>
std::string_view trim(std::string_view s, Pred pred) {
    while (!s.empty() && pred(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && pred(s.back()))
        s.remove_suffix(1);
    return s;
}

// The marker and up to `max_body` following bytes, ending before the first 0x00.
std::string_view line_at(std::string_view bytes, std::size_t pos, std::string_view marker,
                         std::size_t max_body) {
    const std::size_t body = pos + marker.size();
    const std::size_t limit = std::min(max_body, bytes.size() - body);
    const void* nul = std::memchr(bytes.data() + body, '\0', limit);
    const std::size_t end =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes.data()) : body + limit;
    return bytes.substr(pos, end - pos);
}

// 1 to 18 plain digits (always within 64 bits) read directly; nothing for
// any other text. Reading stops at the first byte that is no digit.
std::optional<long long> plain_digits(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

constexpr std::uint64_t NOT_DIGITS = ~0ull;

// The eight bytes at `p` as one number, the first byte lowest
// (little-endian machines only).
std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The value of the `n` (1 to 8) highest bytes of `w` when all of them are
// digits (the last digit highest), otherwise NOT_DIGITS; the other bytes
// are taken as '0'. (Marked inline: it runs for every integer field, and
// the call cost more than its work.)
inline std::uint64_t eight_digits(std::uint64_t w, std::size_t n) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    const std::uint64_t field = ~0ull << (8 * (8 - n));
    w = (w & field) | (ONES * '0' & ~field);
    // Every byte 0x30 to 0x39: its high half 3, and still 3 after adding 6.
    if (((w & ONES * 0xF0) | ((w + ONES * 0x06) & ONES * 0xF0) >> 4) != ONES * 0x33)
        return NOT_DIGITS;
    // Pairs of digits, then fours, then all eight, each step one multiplication.
    w = (w & ONES * 0x0F) * (1 + (10 << 8)) >> 8;
    w = (w & 0x00FF00FF00FF00FFull) * (1 + (100 << 16)) >> 16;
    return (w & 0x0000FFFF0000FFFFull) * (1 + (10000ull << 32)) >> 32;
}

// The high bit of each byte of the 8 at `p` that is '|', the first byte
// lowest (little-endian), and no other bit.
std::uint64_t bars_in(const char* p) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    const std::uint64_t w = load8(p) ^ ONES * '|';  // a bar is now a zero byte
    // Adding 0x7F to the low seven bits sets the high bit of every byte but
    // a zero one, with no carry into the next byte.
    return ~(((w & ONES * 0x7F) + ONES * 0x7F) | w | ONES * 0x7F);
}

// plain_digits, its value given back as plain_digits_in gives it.
bool plain_digits_slowly(std::string_view text, long long& value) {
    const std::optional<long long> plain = plain_digits(text);
    if (plain) value = *plain;
    return plain.has_value();
}

// plain_digits of the field [start, end) of `line`, eight digits at a time
// where the line holds the eight bytes that end with the field (or, for a
// short field, that begin with it). (The value comes back through a
// reference: an optional returned here went through memory in pieces and
// was read back whole, a stall per field.)
bool plain_digits_in(std::string_view line, std::size_t start, std::size_t end, long long& value) {
    const std::size_t n = end - start;
    if constexpr (std::endian::native == std::endian::little) {
        const char* first = line.data() + start;
        const char* last = line.data() + end;
        std::uint64_t v = NOT_DIGITS;
        if (n >= 1 && n <= 8 && end >= 8) {
            v = eight_digits(load8(last - 8), n);
        } else if (n >= 1 && n <= 8 && start + 8 <= line.size()) {
            v = eight_digits(load8(first) << (8 * (8 - n)), n);
        } else if (n > 8 && n <= 16 && end >= 16) {
            const std::uint64_t low = eight_digits(load8(last - 8), 8);
            const std::uint64_t high = eight_digits(load8(last - 16), n - 8);
            value = static_cast<long long>(high * 100'000'000 + low);
            return low != NOT_DIGITS && high != NOT_DIGITS;
        } else {
            return plain_digits_slowly(line.substr(start, n), value);
        }
        value = static_cast<long long>(v);
        return v != NOT_DIGITS;
    }
    return plain_digits_slowly(line.substr(start, n), value);
}

}  // namespace

std::optional<BigInt> parse_int(std::string_view text) {
    // Plain digits, as the map writes them: the common case, read at once.
    if (const std::optional<long long> plain = plain_digits(text)) return BigInt(*plain);
    text = trim(text, is_space);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;
    if (const std::optional<long long> plain = plain_digits(text))
        return BigInt(negative ? -*plain : *plain);
    if (text.find('_') == std::string_view::npos) return BigInt::from_digits(negative, text);
    // "_" only singly and between two digits: ends are digits (checked above),
    // so it suffices that no "_" follows another "_".
    std::string digits;
    digits.reserve(text.size());
    char prev = '0';
    for (const char c : text) {
        if (c == '_') {
            if (prev == '_') return std::nullopt;
        } else if (is_digit(c)) {
            digits += c;
        } else {
            return std::nullopt;
        }
        prev = c;
    }
    return BigInt::from_digits(negative, digits);
}

namespace {

// Calls `take` with every well-formed status line of `stream`, in order.
template <typename Take>
void scan_status_lines(std::string_view stream, Take take) {
    std::size_t pos = 0;
    while ((pos = stream.find(STATUS_MARKER, pos)) != std::string_view::npos) {
        const std::string_view line = line_at(stream, pos, STATUS_MARKER, STATUS_MAX_BODY);
        if (utf8_valid(line)) take(line);
        // Occurrences never overlap: a dropped one is skipped whole as well.
        pos += line.size();
    }
}

}  // namespace

std::vector<std::string> find_status_lines(std::string_view stream) {
    std::vector<std::string> lines;
    scan_status_lines(stream, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::optional<std::string> find_config_line(std::string_view bytes) {
    const std::size_t pos = bytes.find(CONFIG_MARKER);
    if (pos == std::string_view::npos) return std::nullopt;
    return utf8_replace_invalid(line_at(bytes, pos, CONFIG_MARKER, CONFIG_MAX_BODY));
}

ConfigMap parse_config(std::string_view bytes) {
    const std::optional<std::string> line = find_config_line(bytes);
    return line ? parse_config_line(*line) : ConfigMap{};
}

ConfigMap parse_config_line(std::string_view line) {
    ConfigMap config;
    if (!line.starts_with(CONFIG_MARKER)) return config;
    std::string_view rest = line.substr(CONFIG_MARKER.size());
    while (true) {
        const std::size_t bar = rest.find('|');
        const std::string_view item = rest.substr(0, bar);
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view key = trim(item.substr(0, eq), is_config_trim);
            const std::string_view value = trim(item.substr(eq + 1), is_config_trim);
            config.insert_or_assign(std::string(key), std::string(value));
        }
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    for (const std::string_view key : INTEGER_KEYS) {
        const auto it = config.find(std::string(key));
        if (it == config.end()) continue;
        if (std::optional<BigInt> v = parse_int(std::get<std::string>(it->second))) {
            it->second = std::move(*v);
        }
    }
    return config;
}

namespace {

std::size_t mix(std::uint64_t a, std::uint64_t b) {
    std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// An open-addressed set of keys stored as `Slot`s (never full, a power of
// two in size). Keys are stored xor-ed with constants, so that an empty slot
// is all zero bits and a fresh table needs no filling; the caller keeps the
// one key that would read as empty elsewhere.
template <typename Slot>
class SlotSet {
  public:
    SlotSet() = default;
    SlotSet(const SlotSet&) = delete;
    SlotSet& operator=(const SlotSet&) = delete;
    ~SlotSet() { free_table(slots_, size_); }

    // True when the slot was not yet in the set.
    bool insert(const Slot& slot) {
        if ((count_ + 1) * 2 > size_) grow();
        if (!place(slots_, size_, slot)) return false;
        ++count_;
        return true;
    }

  private:
    // A table of `size` empty slots; a large one comes zeroed from the system.
    static Slot* new_table(std::size_t size) {
        const std::size_t bytes = size * sizeof(Slot);
        if (bytes < detail::PAGES_FROM) return new Slot[size]();
        return reinterpret_cast<Slot*>(detail::allocate_pages(bytes));
    }
    static void free_table(Slot* table, std::size_t size) {
        if (table == nullptr) return;
        const std::size_t bytes = size * sizeof(Slot);
        if (bytes < detail::PAGES_FROM) {
            delete[] table;
        } else {
            detail::free_pages(reinterpret_cast<char*>(table), bytes);
        }
    }

    static bool place(Slot* table, std::size_t size, const Slot& slot) {
        const std::size_t mask = size - 1;
        std::size_t i = slot.home() & mask;
        while (!table[i].empty()) {
            if (table[i] == slot) return false;
            i = (i + 1) & mask;
        }
        table[i] = slot;
        return true;
    }

    void grow() {
        const std::size_t bigger_size = std::max<std::size_t>(64, size_ * 2);
        Slot* bigger = new_table(bigger_size);
        for (std::size_t i = 0; i < size_; ++i) {
            if (!slots_[i].empty()) place(bigger, bigger_size, slots_[i]);
        }
        free_table(slots_, size_);
        slots_ = bigger;
        size_ = bigger_size;
    }

    Slot* slots_ = nullptr;
    std::size_t size_ = 0;
    std::size_t count_ = 0;
};

// The slots' home places (below) put the players of one snapshot side by
// side, so that the lines of a snapshot, which mostly come together, share
// cache lines.
//
// A pair of 32-bit values in 8 bytes: the common case, in half the memory.
struct NarrowSlot {
    static constexpr std::uint64_t MASK = 0x5851F42D4C957F2Dull;
    std::uint64_t bits;

    bool empty() const { return bits == 0; }
    std::size_t home() const {
        const std::uint64_t plain = bits ^ MASK;
        return mix(plain >> 32, 0) + static_cast<std::size_t>(plain & 0xFFFFFFFFu);
    }
    friend bool operator==(const NarrowSlot&, const NarrowSlot&) = default;
};

// A pair of 64-bit values.
struct WideSlot {
    static constexpr std::uint64_t SEQ_MASK = 0x5851F42D4C957F2Dull;
    static constexpr std::uint64_t PID_MASK = 0x14057B7EF767814Full;
    std::uint64_t seq;
    std::uint64_t pid;

    bool empty() const { return seq == 0 && pid == 0; }
    std::size_t home() const { return mix(seq, 0) + static_cast<std::size_t>(pid ^ PID_MASK); }
    friend bool operator==(const WideSlot&, const WideSlot&) = default;
};

// The set of (seq, pid) keys seen: pairs of 32-bit values in a table of 8-byte
// slots, pairs of 64-bit values in one of 16-byte slots, and the rare pair with
// a value beyond 64 bits (or the one pair that would read as an empty slot) in
// a hashed set.
class SeenKeys {
  public:
    // True when the pair was not yet in the set.
    bool insert(const BigInt& seq, const BigInt& pid) {
        const std::optional<long long> s = seq.to_int64();
        const std::optional<long long> p = pid.to_int64();
        if (s && p) {
            if (fits_32(*s) && fits_32(*p)) {
                const NarrowSlot slot{
                    (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*s)) << 32 |
                     static_cast<std::uint32_t>(*p)) ^
                    NarrowSlot::MASK};
                if (!slot.empty()) return narrow_.insert(slot);
            } else {
                const WideSlot slot{static_cast<std::uint64_t>(*s) ^ WideSlot::SEQ_MASK,
                                    static_cast<std::uint64_t>(*p) ^ WideSlot::PID_MASK};
                if (!slot.empty()) return wide_.insert(slot);
            }
        }
        return big_.emplace(seq, pid).second;
    }

  private:
    static bool fits_32(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

    using Key = std::pair<BigInt, BigInt>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return mix(k.first.hash(), k.second.hash()); }
    };

    SlotSet<NarrowSlot> narrow_;
    SlotSet<WideSlot> wide_;
    std::unordered_set<Key, KeyHash> big_;
};

// The fields of a status line and its integers, in the order of INT_FIELDS.
struct StatusFields {
    static constexpr std::array<std::size_t, 10> INT_FIELDS = {1, 4, 3, 5, 6, 7, 8, 9, 10, 11};
    enum Int { SEQ, PID, LEFTSLOT, TEAM, TEAM_SCORE, KILLS, DEATHS, ASSISTS, LEVEL, HERO };

    std::array<std::string_view, STATUS_FIELDS> text;
    std::array<BigInt, INT_FIELDS.size()> ints;

    // False when the line is not a well-formed status line.
    bool read(std::string_view line) {
        // Fields past the fifteenth are ignored; they stay in the raw text.
        // (Fields are short: bars found eight bytes at a time beat a search
        // call per field.)
        std::size_t n = 0;
        std::size_t start = 0;
        const auto split_at = [&](std::size_t bar) {
            text[n++] = line.substr(start, bar - start);
            start = bar + 1;
        };
        std::size_t i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + 8 <= line.size() && n < STATUS_FIELDS - 1; i += 8) {
                for (std::uint64_t bars = bars_in(line.data() + i);
                     bars != 0 && n < STATUS_FIELDS - 1; bars &= bars - 1)
                    split_at(i + static_cast<std::size_t>(std::countr_zero(bars)) / 8);
            }
        }
        for (; i < line.size() && n < STATUS_FIELDS - 1; ++i) {
            if (line[i] == '|') split_at(i);
        }
        if (n < STATUS_FIELDS - 1) return false;
        text[n] = line.substr(start, line.find('|', start) - start);
        for (std::size_t i = 0; i < INT_FIELDS.size(); ++i) {
            const std::string_view field = text[INT_FIELDS[i]];
            const auto start = static_cast<std::size_t>(field.data() - line.data());
            long long plain = 0;
            if (plain_digits_in(line, start, start + field.size(), plain)) {
                ints[i] = BigInt(plain);
                continue;
            }
            std::optional<BigInt> v = parse_int(field);
            if (!v) return false;
            ints[i] = std::move(*v);
        }
        return true;
    }

    StatusRecord record() && {
        StatusRecord r;
        r.seq = std::move(ints[SEQ]);
        r.pid = std::move(ints[PID]);
        r.leftslot = std::move(ints[LEFTSLOT]);
        r.team = std::move(ints[TEAM]);
        r.team_score = std::move(ints[TEAM_SCORE]);
        r.kills = std::move(ints[KILLS]);
        r.deaths = std::move(ints[DEATHS]);
        r.assists = std::move(ints[ASSISTS]);
        r.level = std::move(ints[LEVEL]);
        r.hero_code = _to_rawcode(ints[HERO]);
        r.reason = text[2];
        r.servant_name = text[12];
        r.hero_class = text[13];
        r.battletag = text[14];
        return r;
    }
};

// Accepts status lines one at a time and hands the fields of each accepted
// line, with the line, to `sink`.
template <typename Sink>
class LineParser {
  public:
    template <typename... Args>
    explicit LineParser(Args&&... args) : sink_(std::forward<Args>(args)...) {}

    void add(std::string_view line) {
        if (!f_.read(line)) return;
        // The first line per (seq, pid) wins.
        if (!seen_.insert(f_.ints[StatusFields::SEQ], f_.ints[StatusFields::PID])) return;
        sink_.take(f_, line);
    }

    Sink& sink() { return sink_; }

  private:
    Sink sink_;
    SeenKeys seen_;  // (seq, pid) of accepted lines
    StatusFields f_;
};

// Keeps every record in the snapshot table.
class TableSink {
  public:
    void take(StatusFields& f, std::string_view line) {
        StatusRecord r = std::move(f).record();
        if (last_ == nullptr || last_seq_ != r.seq) {
            // Lines of one snapshot mostly come together: look the seq up once
            // for them, and expect as many players as the snapshot before.
            const std::size_t expected = last_ == nullptr ? 0 : last_->size();
            last_ = &out_.snaps[r.seq];
            last_seq_ = r.seq;
            if (last_->empty()) last_->reserve(expected);
        }
        last_->push_back(std::move(r));
        out_.raw_lines.emplace_back(line);
    }

    ParsedLines take_all() { return std::move(out_); }

  private:
    ParsedLines out_;
    std::vector<StatusRecord>* last_ = nullptr;  // the records of last_seq_
    BigInt last_seq_;
};

// Keeps accepted lines in a list of their own.
class CopiedLines {
  public:
    explicit CopiedLines(std::size_t text_bytes) {
        lines_.reserve(text_bytes / STATUS_MIN_LINE + 1, text_bytes);
    }
    std::size_t count() const { return lines_.size(); }
    void keep(std::string_view line) { lines_.push_back(line); }
    LineList take() { return std::move(lines_); }

  private:
    LineList lines_;
};

// Moves accepted lines to the front of the stream they were found in, each
// right after the one before. Lines are found in stream order and never
// overlap, so a line is only ever written over bytes already read.
class CompactedLines {
  public:
    // Room for as many lines as the stream can hold, so the ends are never
    // copied as they grow; only the entries written cost memory.
    CompactedLines(char* stream, std::size_t size) : stream_(stream) {
        ends_.reserve(size / STATUS_MIN_LINE + 1);
    }
    std::size_t count() const { return ends_.size(); }
    void keep(std::string_view line) {
        std::memmove(stream_ + written_, line.data(), line.size());
        written_ += line.size();
        ends_.push_back(written_);
    }
    std::vector<std::size_t> take() { return std::move(ends_); }

  private:
    char* stream_;
    std::size_t written_ = 0;
    std::vector<std::size_t> ends_;
};

// Keeps only what the analysis reads, and the accepted lines.
template <typename Lines>
class TallySink {
  public:
    template <typename... Args>
    explicit TallySink(Args&&... args) : lines_(std::forward<Args>(args)...) {}

    void take(const StatusFields& f, std::string_view line) {
        detail::Tally& t = tally_;
        const BigInt& seq = f.ints[StatusFields::SEQ];
        // The lines of one snapshot mostly come together: a seq like the
        // line before's is known already.
        const bool known = t.snapshot_count > 0 && seq == last_seq_;
        if (!known && seqs_.insert(seq, BigInt())) {
            if (t.snapshot_count == 0 || seq > t.max_seq) t.max_seq = seq;
            ++t.snapshot_count;
        }
        t.add(seq, f.ints[StatusFields::PID], f.ints[StatusFields::TEAM],
              f.ints[StatusFields::TEAM_SCORE], f.text[2] == "E", lines_.count());
        lines_.keep(line);
        if (!known) last_seq_ = seq;
    }

    detail::Tally& tally() { return tally_; }
    Lines& lines() { return lines_; }

  private:
    detail::Tally tally_;
    Lines lines_;
    SeenKeys seqs_;    // (seq, 0) of every seq seen
    BigInt last_seq_;  // of the line before
};

template <typename Parser>
void parse_stream(std::string_view stream, Parser& parser) {
    scan_status_lines(stream, [&parser](std::string_view line) { parser.add(line); });
}

}  // namespace

ParsedLines _parse_lines(std::span<const std::string> lines) {
    LineParser<TableSink> parser;
    for (const std::string& line : lines)
        parser.add(line);
    return parser.sink().take_all();
}

ParsedLines parse_status_lines(std::string_view stream) {
    LineParser<TableSink> parser;
    parse_stream(stream, parser);
    return parser.sink().take_all();
}

namespace detail {

void Tally::add(const BigInt& seq, const BigInt& pid, const BigInt& team, const BigInt& team_score,
                bool is_end, std::size_t line) {
    if (team == BigInt(1) && team_score > t1) t1 = team_score;
    if (team == BigInt(2) && team_score > t2) t2 = team_score;
    // Within one seq, the record accepted later decides the end.
    if (is_end && (!end || seq >= end->seq)) end = KeptRecord{seq, line};
    const auto it = finals.find(pid);
    if (it == finals.end()) {
        finals.emplace(pid, KeptRecord{seq, line});
    } else if (seq >= it->second.seq) {
        it->second = KeptRecord{seq, line};
    }
}

void Tally::add(const StatusRecord& r, std::size_t line) {
    add(r.seq, r.pid, r.team, r.team_score, r.reason == "E", line);
}

StatusRecord read_status_record(std::string_view line) {
    StatusFields f;
    f.read(line);
    return std::move(f).record();
}

struct LineTally::Parser : LineParser<TallySink<CopiedLines>> {
    explicit Parser(std::size_t text_bytes) : LineParser(text_bytes) {}
};

LineTally::LineTally(std::size_t text_bytes) : parser_(std::make_unique<Parser>(text_bytes)) {}
LineTally::~LineTally() = default;

void LineTally::add(std::string_view line) {
    parser_->add(line);
}

TalliedLines LineTally::take() {
    return {std::move(parser_->sink().tally()), parser_->sink().lines().take()};
}

Tally tally_status_lines_in_place(char* stream, std::size_t size, std::vector<std::size_t>& ends) {
    LineParser<TallySink<CompactedLines>> parser(stream, size);
    parse_stream(std::string_view(stream, size), parser);
    ends = parser.sink().lines().take();
    return std::move(parser.sink().tally());
}

}  // namespace detail

std::string _to_rawcode(const BigInt& value) {
    const std::uint32_t low = value.low32();
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        utf8_append(out, static_cast<char32_t>((low >> shift) & 0xFFu));
    }
    return out;
}

}  // namespace vek
