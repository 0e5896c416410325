/*
 * Turns Windows error codes into UTF-8 text. error_text asks FormatMessageW for a message, trims
 * its trailing line ends and spaces, and falls back to a bare number. shell_error_text sends codes
 * that share numbers with system errors to error_text and looks up the rest in its own table.
 */
#include "platform/error_text.h"

#include <windows.h>
// After windows.h, which defines the types it uses.
#include <shellapi.h>

#include <array>
#include <string_view>
#include <utility>

#include "platform/wide.h"

namespace vek::os::win {

std::string error_text(unsigned long code, const wchar_t* module) {
    wchar_t* buffer = nullptr;
    DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // GetModuleHandleW finds only a DLL already loaded in this process. When the DLL is not
    // loaded, the source stays null and only the system's messages are searched.
    HMODULE source = module ? ::GetModuleHandleW(module) : nullptr;
    if (source) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    const DWORD length =
        ::FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // On failure FormatMessageW returns 0 and leaves the buffer null, so the text comes out empty.
    std::wstring text(buffer ? buffer : L"", length);
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    std::string out = narrow(text);
    // For example, code 12345 with no message gives "error 12345".
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

std::string shell_error_text(std::intptr_t result) {
    // These share their numbers and meanings with the system's errors.
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND ||
        result == ERROR_ACCESS_DENIED || result == ERROR_NOT_ENOUGH_MEMORY ||
        result == ERROR_BAD_FORMAT)
        return error_text(static_cast<unsigned long>(result));
    // ShellExecute's own, which the system's table reads as other errors.
    static constexpr std::array<std::pair<std::intptr_t, std::string_view>, 8> OWN{{
        {0, "메모리 또는 자원 부족"},
        {SE_ERR_SHARE, "다른 프로그램이 파일을 쓰는 중 (공유 위반)"},
        {SE_ERR_ASSOCINCOMPLETE, "파일 형식의 연결 정보가 불완전함"},
        {SE_ERR_DDETIMEOUT, "DDE 요청 시간 초과"},
        {SE_ERR_DDEFAIL, "DDE 요청 실패"},
        {SE_ERR_DDEBUSY, "다른 DDE 요청을 처리하는 중"},
        {SE_ERR_NOASSOC, "이 형식의 파일에 연결된 프로그램이 없음"},
        {SE_ERR_DLLNOTFOUND, "필요한 DLL을 찾을 수 없음"},
    }};
    for (const auto& [code, text] : OWN)
        if (code == result) return std::string(text);
    // Any unmatched value, such as 99, gives "ShellExecute 오류 99".
    return "ShellExecute 오류 " + std::to_string(result);
}

}  // namespace vek::os::win
