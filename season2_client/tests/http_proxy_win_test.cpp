// WinHTTP follows the proxy of the user's Internet Settings: the named proxy
// and its bypass list, set here in the registry (under Wine, the test's own
// prefix's).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http_test_server.h"
#include "platform/http.h"

namespace vek::http {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* CONNECTIONS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* DEFAULT_CONNECTION = L"DefaultConnectionSettings";

// The user's proxy as Internet Settings keep it: a version head, flags
// (direct and named proxy), then the proxy, the bypass list and the
// automatic configuration address, each as a length and its bytes.
std::string connection_settings(const std::string& proxy, const std::string& bypass) {
    std::string blob;
    auto put = [&blob](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            blob += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(0x46);  // the layout's version
    put(1);     // changes counter
    put(0x3);   // PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY
    put(static_cast<std::uint32_t>(proxy.size()));
    blob += proxy;
    put(static_cast<std::uint32_t>(bypass.size()));
    blob += bypass;
    put(0);  // no automatic configuration address
    blob.append(32, '\0');
    return blob;
}

// Sets the user's proxy for its lifetime and puts the previous setting back.
class UserProxy {
  public:
    UserProxy(const std::string& proxy, const std::string& bypass) : saved_(read()) {
        write(connection_settings(proxy, bypass));
    }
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
        UserProxy settings(proxy, "");
        const Response r = get("http://proxied.invalid/ok", 5s);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "proxied");
    }
    {
        // Named in the bypass list, it is asked for directly, and cannot be found.
        UserProxy settings(proxy, "proxied.invalid");
        const Response r = get("http://proxied.invalid/ok", 5s);
        EXPECT_FALSE(r.ok) << r.body;
    }
    server.stop();
}

}  // namespace
}  // namespace vek::http
