#include "log.h"

#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app.h"
#include "path_text.h"
#include "platform/os.h"

namespace vek::client {

namespace fs = std::filesystem;

namespace {

// Beside the log; held while a record is checked, rotated and written, so that
// processes sharing the log never both rotate it and never size it wrongly.
constexpr std::string_view LOCK_SUFFIX = ".lock";
constexpr std::string_view OLD_SUFFIX = ".1";

std::string_view _level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "INFO";
    }
}

// The length of the well-formed UTF-8 character at the start of `text` and
// its code point, or nothing when the first byte does not begin one.
std::optional<std::pair<std::size_t, char32_t>> _utf8_char(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(0);
    std::size_t length;
    char32_t cp;
    unsigned char low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        cp = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        cp = first & 0x0F;
        if (first == 0xE0) low = 0xA0;   // overlong
        if (first == 0xED) high = 0x9F;  // surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        cp = first & 0x07;
        if (first == 0xF0) low = 0x90;   // overlong
        if (first == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    return std::pair{length, cp};
}

// Keeps every record on one line of valid UTF-8: line breaks and other
// control characters become "\n", "\r", "\t" or "\xNN", bytes that are not
// UTF-8 become "\xNN", and the Unicode line breaks (C1 controls, U+2028,
// U+2029) become "\uNNNN". Backslashes stay as they are, so Windows paths
// read naturally; a literal "\n" in a value cannot break a line either way.
std::string _escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        unsigned char c = static_cast<unsigned char>(text.front());
        if (c < 0x80) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7F)
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            else
                out += static_cast<char>(c);
            text.remove_prefix(1);
            continue;
        }
        auto decoded = _utf8_char(text);
        if (!decoded) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            text.remove_prefix(1);
            continue;
        }
        auto [length, cp] = *decoded;
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        else
            out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string _format_record(const spdlog::details::log_msg& msg) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(msg.time);
    auto millis = duration_cast<milliseconds>(msg.time - seconds).count();
    std::tm local = spdlog::details::os::localtime(system_clock::to_time_t(seconds));
    std::string record = fmt::format(
        "{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {} ", local.tm_year + 1900, local.tm_mon + 1,
        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, _level_name(msg.level));
    record += _escape(std::string_view(msg.payload.data(), msg.payload.size()));
    record += os::line_end();
    return record;
}

// A failure of the log itself can only go to the error stream (when there is one).
void _report(const std::string& text) noexcept {
    std::fputs("VornEK log: ", stderr);
    std::fputs(text.c_str(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

std::atomic<bool> _echo{false};

// Writes records to "client.log", rotating it to "client.log.1" when the
// size on disk plus the record would reach LOG_MAX_BYTES. Several processes
// may append to the same log.
class LogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LogSink(const fs::path& folder)
        : path_(folder / LOG_FILE),
          old_path_(folder / (std::string(LOG_FILE) + std::string(OLD_SUFFIX))),
          lock_path_(folder / (std::string(LOG_FILE) + std::string(LOCK_SUFFIX))) {}

    bool open(std::string& error) {
        std::lock_guard lock(mutex_);
        file_ = os::AppendFile::open(path_, error);
        return file_.has_value();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string record = _format_record(msg);
        write_record(record);
        if (_echo.load()) {
            std::fwrite(record.data(), 1, record.size(), stderr);
            std::fflush(stderr);
        }
    }
    void flush_() override {}

  private:
    void write_record(const std::string& record) {
        // Without the lock file (a folder we may not write to) the record is
        // still written; only the guard against a second rotation is lost.
        os::FileLock lock(lock_path_);
        std::string error;
        if (!open_current(error)) {
            _report("cannot open " + text_of(path_) + ": " + error);
            return;
        }
        auto size = file_->size();
        if (!size) {
            _report("cannot examine " + text_of(path_));
            return;
        }
        // An empty log is never rotated, so one oversized record cannot push
        // the older generation out with nothing to show for it.
        if (*size > 0 && *size + record.size() >= LOG_MAX_BYTES) {
            if (!os::atomic_replace(path_, old_path_, error)) {
                _report("cannot rotate " + text_of(path_) + ": " + error);
                return;
            }
            file_.reset();
            if (!open_current(error)) {
                _report("cannot open " + text_of(path_) + ": " + error);
                return;
            }
        }
        if (!file_->append(record, error)) _report("cannot write " + text_of(path_) + ": " + error);
    }

    // Makes the open file the one at the log's path: when another process
    // has rotated the log, the new file is opened instead of rotating again.
    bool open_current(std::string& error) {
        if (file_) {
            auto open_id = file_->id();
            auto path_id = os::file_id(path_);
            if (open_id && path_id && *open_id == *path_id) return true;
            file_.reset();
        }
        file_ = os::AppendFile::open(path_, error);
        return file_.has_value();
    }

    fs::path path_;
    fs::path old_path_;
    fs::path lock_path_;
    std::optional<os::AppendFile> file_;
};

std::mutex _logger_mutex;
// Records logged while there is no logger (before the log is opened, after
// it is closed) are dropped: the program opens the log first thing.
std::shared_ptr<spdlog::logger> _logger;

void _log(spdlog::level::level_enum level, std::string_view message) noexcept {
    try {
        std::shared_ptr<spdlog::logger> logger;
        {
            std::lock_guard lock(_logger_mutex);
            logger = _logger;
        }
        if (logger)
            logger->log(spdlog::source_loc{}, level,
                        spdlog::string_view_t(message.data(), message.size()));
    } catch (...) {
    }
}

}  // namespace

bool open_log(const fs::path& folder, std::string& error) {
    try {
        auto sink = std::make_shared<LogSink>(folder);
        if (!sink->open(error)) return false;
        auto logger = std::make_shared<spdlog::logger>(std::string(APP_NAME), std::move(sink));
        logger->set_level(spdlog::level::info);
        logger->set_error_handler([](const std::string& text) { _report(text); });
        std::lock_guard lock(_logger_mutex);
        _logger = std::move(logger);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

void close_log() {
    std::shared_ptr<spdlog::logger> logger;
    std::lock_guard lock(_logger_mutex);
    logger = std::exchange(_logger, nullptr);
}

void set_log_echo(bool on) {
    _echo.store(on);
}

void log_info(std::string_view message) {
    _log(spdlog::level::info, message);
}
void log_warning(std::string_view message) {
    _log(spdlog::level::warn, message);
}
void log_error(std::string_view message) {
    _log(spdlog::level::err, message);
}

}  // namespace vek::client
