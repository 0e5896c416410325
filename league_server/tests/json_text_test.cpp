// JSON handled as text: a member kept byte for byte, long integers kept
// exact, members added to a stored object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_text.h"

namespace vek::league {
namespace {

TEST(JsonTextTest, MemberText) {
    const std::string text =
        R"({ "a\"}" : "x}",  "manifest" :{"version": 1.10, "n": [1, {"k": "}"}]} , "z": 2})";
    EXPECT_EQ(member_text(text, "manifest"), R"({"version": 1.10, "n": [1, {"k": "}"}]})");
    EXPECT_EQ(member_text(text, "z"), "2");
    EXPECT_EQ(member_text(text, "a\"}"), "\"x}\"");
    EXPECT_EQ(member_text(text, "missing"), std::nullopt);
    EXPECT_EQ(member_text(R"({"\u006danifest": {}})", "manifest"), "{}");
    EXPECT_EQ(member_text("[1]", "a"), std::nullopt);
}

// Integers of 19 or more digits become strings, with the sign inside the quotes, while 18 digits
// stay a number. Digits inside strings and numbers with a fraction are left alone.
TEST(JsonTextTest, LongIntegersQuoted) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"k":123456789012345678})", R"({"k":123456789012345678})"},  // 18 digits
        {R"({"k":1234567890123456789})", R"({"k":"1234567890123456789"})"},
        {R"({"k":-99999999999999999999999,"l":[1,2.5e300]})",
         R"({"k":"-99999999999999999999999","l":[1,2.5e300]})"},
        {R"({"s":"12345678901234567890 \"9999999999999999999\""})",
         R"({"s":"12345678901234567890 \"9999999999999999999\""})"},  // inside a string
        {R"({"f":1234567890123456789.5})", R"({"f":1234567890123456789.5})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quote_long_integers(c.in), c.out) << c.in;
    const auto parsed = nlohmann::json::parse(
        quote_long_integers(R"({"k":340282366920938463463374607431768211456})"));
    EXPECT_EQ(parsed["k"], "340282366920938463463374607431768211456");
}

// A comma is added only when the object already has a member. Whitespace before the closing brace
// is dropped, as the "{ }" case and the trailing newline show.
TEST(JsonTextTest, AppendMembers) {
    EXPECT_EQ(append_members(R"({"a":1})", R"("b":2)"), R"({"a":1,"b":2})");
    EXPECT_EQ(append_members("{}", R"("b":2)"), R"({"b":2})");
    EXPECT_EQ(append_members("{\n  \"a\": {\"x\": 1}\n}", R"("b":2)"),
              "{\n  \"a\": {\"x\": 1},\"b\":2}");
    EXPECT_EQ(append_members("{ }", R"("b":2)"), R"({"b":2})");
}

}  // namespace
}  // namespace vek::league
