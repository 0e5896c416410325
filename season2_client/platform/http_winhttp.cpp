// The HTTP client on WinHTTP.
#include <windows.h>
// After windows.h, which defines the types it uses.
#include <winhttp.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "platform/error_text.h"
#include "platform/http.h"
#include "platform/wide.h"

namespace vek::http {

namespace {

using Clock = std::chrono::steady_clock;

// A reply body larger than this is cut off as a failure: the server's
// answers are a few hundred bytes, and a runaway one must not fill memory.

struct Internet {
    HINTERNET value = nullptr;
    explicit Internet(HINTERNET h) : value(h) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() {
        if (value) ::WinHttpCloseHandle(value);
    }
};

Response failure(std::string error) {
    Response response;
    response.error = std::move(error);
    return response;
}

// WinHTTP's own failures, which not every system has texts for.
std::string last_error() {
    const DWORD code = ::GetLastError();
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // Wine's WinHTTP passes on the socket's own code
            return "timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "could not resolve the host name";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "could not connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "the connection was reset or ended";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "the server's reply could not be read";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return "the server's certificate was not accepted (" + std::to_string(code) + ")";
        default:
            return os::win::error_text(code, L"winhttp.dll");
    }
}

// What remains of the deadline, at least 1 ms; WinHTTP takes it as an int.
int remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
}

constexpr const wchar_t* AGENT = L"vornek_uploader";

// The text WinHTTP handed over in GlobalAlloc'ed memory, freed; empty for none.
std::wstring take(wchar_t* text) {
    if (!text) return {};
    std::wstring copy(text);
    ::GlobalFree(text);
    return copy;
}

// The proxy of the user's Internet Settings.
struct UserProxy {
    bool auto_detect = false;  // find a proxy script on the network (WPAD)
    std::wstring script;       // the proxy script's address
    std::wstring proxy;        // the named proxy and its bypass list
    std::wstring bypass;
};

UserProxy user_proxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
    UserProxy user;
    user.auto_detect = config.fAutoDetect;
    user.script = take(config.lpszAutoConfigUrl);
    user.proxy = take(config.lpszProxy);
    user.bypass = take(config.lpszProxyBypass);
    return user;
}

// How one request reaches its server: directly, or through the named
// proxies (a list WinHTTP tries in order) unless the host is in `bypass`.
struct Route {
    bool named = false;
    std::wstring proxy;
    std::wstring bypass;
};

HINTERNET open_session(const Route& route) {
    if (!route.named)
        return ::WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    return ::WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.proxy.c_str(),
                         route.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : route.bypass.c_str(), 0);
}

// Whether WinHTTP follows the system's proxy by itself, proxy scripts and
// automatic detection included (Windows 8.1 and later). Older systems refuse
// the access type. Wine 8 takes it but then connects directly, so it counts
// as missing there.
bool automatic_proxy_available() {
    static const bool available = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (ntdll && ::GetProcAddress(ntdll, "wine_get_version")) return false;
        const HINTERNET probe = ::WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!probe) return false;
        ::WinHttpCloseHandle(probe);
        return true;
    }();
    return available;
}

// The route the user's proxy script gives for `url`, found by address or by
// automatic detection (DHCP, then DNS); none when no script can be had or
// run within the deadline.
std::optional<Route> ask_script(const UserProxy& user, const std::wstring& url,
                                Clock::time_point deadline) {
    Internet session(::WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    const int ms = remaining(deadline);
    if (!session.value || !::WinHttpSetTimeouts(session.value, ms, ms, ms, ms)) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (user.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!user.script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = user.script.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    bool found = ::WinHttpGetProxyForUrl(session.value, url.c_str(), &options, &info);
    // A script server that asks who we are gets the user's own sign-in,
    // as Windows programs give it: only when asked.
    if (!found && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        found = ::WinHttpGetProxyForUrl(session.value, url.c_str(), &options, &info);
    }
    if (!found) return std::nullopt;
    Route route;
    route.proxy = take(info.lpszProxy);
    route.bypass = take(info.lpszProxyBypass);
    route.named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !route.proxy.empty();
    return route;
}

// The script's answers, kept a while per address and settings: the watcher
// may send every few seconds, and each ask runs the script again (a second
// and more, the first time, under Wine) or, where automatic detection finds
// none, looks for one again on the network. Not finding one is kept for a
// shorter time, so that a script server that comes back is soon followed.
class ScriptRoutes {
  public:
    std::optional<Route> route(const UserProxy& user, const std::wstring& url,
                               Clock::time_point deadline) {
        const std::wstring key = (user.auto_detect ? L"1 " : L"0 ") + user.script + L" " + url;
        {
            std::lock_guard lock(mutex_);
            const auto kept = kept_.find(key);
            if (kept != kept_.end() && Clock::now() < kept->second.until) return kept->second.route;
        }
        std::optional<Route> found = ask_script(user, url, deadline);
        std::lock_guard lock(mutex_);
        if (kept_.size() >= MAX_KEPT) kept_.clear();
        kept_[key] = {found, Clock::now() + (found ? KEEP_FOUND : KEEP_MISSING)};
        return found;
    }

  private:
    static constexpr auto KEEP_FOUND = std::chrono::minutes(5);
    static constexpr auto KEEP_MISSING = std::chrono::minutes(1);
    static constexpr std::size_t MAX_KEPT = 32;
    struct Kept {
        std::optional<Route> route;
        Clock::time_point until;
    };
    std::mutex mutex_;
    std::map<std::wstring, Kept> kept_;
};

// The session for a request to `url` follows the system's proxy the way
// Windows programs do: WinHTTP's own automatic handling where the system has
// it; otherwise the user's proxy script (by address or found on the
// network), asked here; otherwise the named proxy with its bypass list, or a
// direct connection when none is set. Each request has a session of its
// own, so the script's answer is the session's proxy (a request's own
// WINHTTP_OPTION_PROXY would do the same on Windows, but Wine 8 ignores it).
HINTERNET open_session(const std::string& url, Clock::time_point deadline) {
    if (automatic_proxy_available())
        return ::WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    const UserProxy user = user_proxy();
    if (user.auto_detect || !user.script.empty()) {
        static ScriptRoutes scripts;
        if (const auto route = scripts.route(user, os::win::widen(url), deadline))
            return open_session(*route);
    }
    return open_session(Route{!user.proxy.empty(), user.proxy, user.bypass});
}

// Every blocking step is given what remains of the total deadline, so that
// a server that trickles its reply cannot keep a request past it.
bool limit_to(HINTERNET request, Clock::time_point deadline) {
    const int ms = remaining(deadline);
    DWORD value = static_cast<DWORD>(ms);
    return ::WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
           ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                              sizeof value);
}

bool past(Clock::time_point deadline) {
    return Clock::now() >= deadline;
}

struct Target {
    bool https = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
};

std::optional<Target> crack(const std::string& url, std::string& error) {
    const std::wstring wide = os::win::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        error = "invalid URL: " + url;
        return std::nullopt;
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        error = "not an http or https URL: " + url;
        return std::nullopt;
    }
    Target target;
    target.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    return target;
}

Response read_reply(HINTERNET request, Clock::time_point deadline) {
    if (!limit_to(request, deadline) || !::WinHttpReceiveResponse(request, nullptr))
        return failure(last_error());
    Response response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX))
        return failure(last_error());
    response.status = static_cast<long>(status);
    char chunk[16384];
    for (;;) {
        if (past(deadline)) return failure("timed out");
        // Asked first how much has arrived, so that a read never waits for a
        // full buffer of a reply that trickles in.
        DWORD available = 0;
        if (!limit_to(request, deadline) || !::WinHttpQueryDataAvailable(request, &available))
            return failure(last_error());
        if (available == 0) break;
        DWORD got = 0;
        if (!::WinHttpReadData(request, chunk, std::min<DWORD>(available, sizeof chunk), &got))
            return failure(last_error());
        if (got == 0) break;
        if (response.body.size() + got > MAX_REPLY_BYTES)
            return failure("reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes");
        response.body.append(chunk, got);
    }
    response.ok = true;
    return response;
}

// One request with `method`, extra `headers` and `body`. Nothing escapes as
// an exception.
Response exchange(const wchar_t* method, const std::string& url, const std::wstring& headers,
                  const std::string& body, std::chrono::milliseconds timeout) {
    try {
        const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(1));
        std::string error;
        const auto target = crack(url, error);
        if (!target) return failure(error);
        Internet session(open_session(url, deadline));
        if (!session.value) return failure(last_error());
        Internet connection(::WinHttpConnect(session.value, target->host.c_str(), target->port, 0));
        if (!connection.value) return failure(last_error());
        Internet request(::WinHttpOpenRequest(
            connection.value, method, target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, target->https ? WINHTTP_FLAG_SECURE : 0));
        if (!request.value) return failure(last_error());
        // Redirects are answers like any other, never followed.
        DWORD never = WINHTTP_DISABLE_REDIRECTS;
        if (!::WinHttpSetOption(request.value, WINHTTP_OPTION_DISABLE_FEATURE, &never,
                                sizeof never) ||
            !limit_to(request.value, deadline))
            return failure(last_error());
        const DWORD header_length = static_cast<DWORD>(headers.size());
        if (!::WinHttpSendRequest(
                request.value, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                header_length, const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                static_cast<DWORD>(body.size()), 0))
            return failure(last_error());
        return read_reply(request.value, deadline);
    } catch (const std::exception& e) {
        return failure(e.what());
    } catch (...) {
        return failure("unknown failure");
    }
}

// A form field's name or file name inside its quotes: quotes and line
// breaks percent-encoded, as browsers send them.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out + "\"";
}

std::string make_boundary() {
    std::random_device random;
    std::string boundary = "------------------------";
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (int i = 0; i < 24; ++i)
        boundary += DIGITS[random() % 16];
    return boundary;
}

}  // namespace

Response get(const std::string& url, std::chrono::milliseconds timeout) {
    return exchange(L"GET", url, {}, {}, timeout);
}

Response post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                        std::chrono::milliseconds timeout) {
    std::string boundary;
    std::string body;
    try {
        boundary = make_boundary();
        for (const FormPart& part : parts) {
            body +=
                "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(part.name);
            if (part.filename) body += "; filename=" + quoted(*part.filename);
            body += "\r\n";
            if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
            body += "\r\n" + part.value + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    const std::wstring headers =
        L"Content-Type: multipart/form-data; boundary=" + os::win::widen(boundary);
    return exchange(L"POST", url, headers, body, timeout);
}

}  // namespace vek::http
