/*
 * Converts text between UTF-8 and UTF-16, turns a system error code into readable text, and quotes
 * one argument for a Windows command line. widen and narrow each call the converter twice, first
 * to measure the output and then to fill it. error_text relies on narrow for its result.
 */
#include "platform/wide.h"

#include <windows.h>

namespace vek::os::win {

std::wstring widen(std::string_view utf8) {
    // The converter reports failure for zero-length input, so an empty view returns here.
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::string error_text(unsigned long code, const wchar_t* module) {
    wchar_t* buffer = nullptr;
    DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE source = module ? ::GetModuleHandleW(module) : nullptr;
    if (source) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    const DWORD length =
        ::FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A failed lookup leaves buffer null and length 0, so the text is empty and falls back to
    // "error N" below.
    std::wstring text(buffer ? buffer : L"", length);
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    std::string out = narrow(text);
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument is still quoted, so it becomes "" and keeps its place on the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');  // before the closing quote
    line += L'"';
}

}  // namespace vek::os::win
