// WinHTTP follows the proxy of the user's Internet Settings: the proxy
// script, the named proxy and its bypass list, set here in the registry
// (under Wine, the test's own prefix's). The loopback server serves the
// scripts and is the proxy they name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "platform/http.h"
#include "test_support.h"

namespace vek::http {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* CONNECTIONS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* DEFAULT_CONNECTION = L"DefaultConnectionSettings";

// What the user's Internet Settings turn on.
enum Flags : std::uint32_t {
    DIRECT = 0x1,
    NAMED_PROXY = 0x2,
    PROXY_SCRIPT = 0x4,
    AUTO_DETECT = 0x8,
};

// The user's proxy as Internet Settings keep it: a version head, flags,
// then the proxy, the bypass list and the proxy script's address, each as
// a length and its bytes.
std::string connection_settings(std::uint32_t flags, const std::string& proxy,
                                const std::string& bypass, const std::string& script = "") {
    std::string blob;
    auto put = [&blob](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            blob += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(0x46);  // the layout's version
    put(1);     // changes counter
    put(flags);
    for (const std::string* text : {&proxy, &bypass, &script}) {
        put(static_cast<std::uint32_t>(text->size()));
        blob += *text;
    }
    blob.append(32, '\0');
    return blob;
}

// Sets the user's proxy for its lifetime and puts the previous setting back.
class UserProxy {
  public:
    explicit UserProxy(const std::string& settings) : saved_(read()) { write(settings); }
    ~UserProxy() {
        if (saved_)
            write(*saved_);
        else
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, CONNECTIONS, DEFAULT_CONNECTION);
    }
    UserProxy(const UserProxy&) = delete;
    UserProxy& operator=(const UserProxy&) = delete;

  private:
    static std::optional<std::string> read() {
        DWORD size = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, CONNECTIONS, DEFAULT_CONNECTION, RRF_RT_REG_BINARY,
                           nullptr, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        std::string bytes(size, '\0');
        if (::RegGetValueW(HKEY_CURRENT_USER, CONNECTIONS, DEFAULT_CONNECTION, RRF_RT_REG_BINARY,
                           nullptr, bytes.data(), &size) != ERROR_SUCCESS)
            return std::nullopt;
        bytes.resize(size);
        return bytes;
    }
    static void write(const std::string& bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, DEFAULT_CONNECTION, 0, REG_BINARY,
                         reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()));
        ::RegCloseKey(key);
    }
    std::optional<std::string> saved_;
};

TEST(WindowsProxy, UserProxyAndItsBypassListAreFollowed) {
    testing::HttpTestServer server;
    server.start();
    const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
    {
        // A host that does not exist is reached through the proxy.
        UserProxy settings(connection_settings(DIRECT | NAMED_PROXY, proxy, ""));
        const Response r = get("http://proxied.invalid/ok", 5s);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "proxied");
    }
    {
        // Named in the bypass list, it is asked for directly, and cannot be found.
        UserProxy settings(connection_settings(DIRECT | NAMED_PROXY, proxy, "proxied.invalid"));
        const Response r = get("http://proxied.invalid/ok", 5s);
        EXPECT_FALSE(r.ok) << r.body;
    }
    server.stop();
}

TEST(WindowsProxy, ProxyScriptIsFollowedBeforeTheNamedProxy) {
    testing::HttpTestServer server;
    server.start();
    const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
    const std::string nowhere = "127.0.0.1:" + std::to_string(testing::closed_port());
    struct Case {
        std::string what;
        std::uint32_t flags;
        std::string named;  // the named proxy besides the script
        std::string script;
        bool proxied;  // proxied.invalid reached through the proxy
    };
    const std::vector<Case> cases = {
        {"the script names the proxy", DIRECT | PROXY_SCRIPT, "", server.url("/proxy.pac"), true},
        {"the script names the proxy, the named one is nowhere",
         DIRECT | NAMED_PROXY | PROXY_SCRIPT, nowhere, server.url("/proxy.pac"), true},
        {"the script says direct over the named proxy", DIRECT | NAMED_PROXY | PROXY_SCRIPT, proxy,
         server.url("/direct.pac"), false},
        {"no script at its address: the named proxy", DIRECT | NAMED_PROXY | PROXY_SCRIPT, proxy,
         server.url("/missing.pac"), true},
        {"no script server: the named proxy", DIRECT | NAMED_PROXY | PROXY_SCRIPT, proxy,
         "http://" + nowhere + "/proxy.pac", true},
        {"no script found on the network: the named proxy", DIRECT | NAMED_PROXY | AUTO_DETECT,
         proxy, "", true},
    };
    for (const auto& c : cases) {
        UserProxy settings(connection_settings(c.flags, c.named, "", c.script));
        const Response r = get("http://proxied.invalid/ok", 10s);
        EXPECT_EQ(r.ok, c.proxied) << c.what << ": " << r.error;
        if (c.proxied) {
            EXPECT_EQ(r.body, "proxied") << c.what;
        }
        if (c.named.empty()) {
            // The host the script sends directly is reached directly.
            const Response direct = get(server.url("/ok"), 10s);
            EXPECT_TRUE(direct.ok) << c.what << ": " << direct.error;
            EXPECT_EQ(direct.body, "hello") << c.what;
        }
    }
    server.stop();
}

}  // namespace
}  // namespace vek::http
