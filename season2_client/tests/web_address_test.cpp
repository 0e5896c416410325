// The addresses the program opens in the web browser.

#include <gtest/gtest.h>

#include <string>

#include "web_address.h"

namespace {

TEST(WebAddress, OnlyHttpAndHttpsWithoutBlanks) {
    struct Case {
        std::string url;
        bool web;
    };
    const Case cases[] = {
        {"https://dl.example/x", true},
        {"http://dl.example/", true},
        {"HTTPS://DL.EXAMPLE/X", true},
        {"hTtP://dl.example/", true},
        {"https://", true},
        {"https://dl.example/a b", false},
        {"https://dl.example/\n--help", false},
        {"https://dl.example/\tx", false},
        {" https://dl.example/", false},
        {"https:/dl.example/", false},
        {"http:", false},
        {"ftp://dl.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/usr/bin/xterm", false},
        {"--help", false},
        {"", false},
    };
    // The address is streamed after the check so a failure names its case.
    for (const auto& c : cases)
        EXPECT_EQ(vek::client::is_web_address(c.url), c.web) << c.url;
}

}  // namespace
