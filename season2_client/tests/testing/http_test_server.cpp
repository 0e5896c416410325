// The loopback server of the HTTP contract tests, a program of its own so
// that both HTTP backends meet the same server: the curl one on this
// machine, and the WinHTTP one from a Windows test run under Wine, which
// starts this (a host program) as its child.
//
//   http_test_server PORT TLS_PORT CERT KEY
//
// Serves plain HTTP on 127.0.0.1:PORT and HTTPS with CERT (a certificate
// nobody trusts) on TLS_PORT. Ends on GET /quit, or by itself after two
// minutes, so a test that dies never leaves it behind.
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr std::size_t MAX_BODY = 8u << 20;  // the client's reply cap

void routes(httplib::Server& server) {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello", "text/plain");
    });
    server.Get("/status/418", [](const httplib::Request&, httplib::Response& res) {
        res.status = 418;
        res.set_content("teapot", "text/plain");
    });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/ok");
        res.set_content("moved", "text/plain");
    });
    // Exactly at the cap, and one byte over it.
    server.Get("/size/cap", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(MAX_BODY, 'x'), "application/octet-stream");
    });
    server.Get("/size/over", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(MAX_BODY + 1, 'x'), "application/octet-stream");
    });
    // One byte every 100 ms for 20 s: every read succeeds, the whole never ends in time.
    server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", [](std::size_t sent, httplib::DataSink& sink) {
                if (sent >= 200) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write("x", 1);
            });
    });
    // A request for another host that came through this server as its proxy.
    server.Get(R"(http://proxied\.invalid(:80)?/ok)",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("proxied", "text/plain");
               });
    // The form as the server read it: one line per field.
    server.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
        std::string text;
        for (const auto& [name, file] : req.files)
            text +=
                name + "|" + file.filename + "|" + file.content_type + "|" + file.content + "\n";
        res.set_content(text, "text/plain");
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    httplib::Server plain;
    httplib::SSLServer tls(argv[3], argv[4]);
    if (!tls.is_valid()) return 3;
    routes(plain);
    routes(tls);
    auto quit = [&](const httplib::Request&, httplib::Response&) {
        plain.stop();
        tls.stop();
    };
    plain.Get("/quit", quit);
    std::thread tls_thread([&] { tls.listen("127.0.0.1", std::atoi(argv[2])); });
    std::thread guard([] {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        std::_Exit(0);
    });
    guard.detach();
    plain.listen("127.0.0.1", std::atoi(argv[1]));
    tls.stop();
    tls_thread.join();
    return 0;
}
