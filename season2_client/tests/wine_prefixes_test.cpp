// Where a Linux player's Wine prefixes are, and Steam's library list read
// whatever it holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "path_text.h"
#include "test_support.h"
#include "wine_prefixes.h"

namespace vek::client {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(SteamLibraryList, PathValuesInFileOrder) {
    struct Case {
        std::string label;
        std::string vdf;
        Paths paths;
    };
    // Values follow any key spelled path in any letter case, in file order, with escapes undone. A
    // value must come straight after its key, so a brace between them drops the pair. Empty
    // values, a text cut off, and a value holding a zero byte give nothing. The explicit length 25
    // keeps that zero byte, where the const char* constructor would stop at it.
    const std::vector<Case> cases = {
        {"as Steam writes it",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/p/.local/share/Steam\"\n"
         "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n"
         "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/games/SteamLibrary\"\n\t}\n}\n",
         {"/home/p/.local/share/Steam", "/mnt/games/SteamLibrary"}},
        {"escapes", R"("0" { "path" "D:\\Games\\\"Steam\"" })", {R"(D:\Games\"Steam")"}},
        {"keys in any letter case", R"("0" { "PATH" "/a" "Path" "/b" })", {"/a", "/b"}},
        {"other keys and values named path", R"("path" { "label" "path" "x" "/no" })", {}},
        {"a key without a value before a section", R"("path" { "path" "/c" })", {"/c"}},
        {"comments", "// \"path\" \"/no\"\n\"path\" \"/d\" // \"path\" \"/no\"", {"/d"}},
        {"cut off inside a text", R"("path" "/e" "1" { "path" "/f)", {"/e"}},
        {"stray braces and words", R"(}}{ "path" "/g" xyz "path" }} "path")", {"/g"}},
        {"key and value kept apart by a section", R"("path" } "/h")", {}},
        {"empty value", R"("path" "")", {}},
        {"zero byte inside", std::string("\"path\" \"/i\0j\" \"path\" \"/k\"", 25), {"/k"}},
        {"lone quote", "\"", {}},
        {"lone backslash", "\"path\" \"\\", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(steam_library_paths(c.vdf), c.paths) << c.label;
}

// A fixed seed makes every run parse the same 200,000 bytes. The only check is that no empty path
// comes out, which also means the parser must get through any byte sequence.
TEST(SteamLibraryList, AnyBytesAtAll) {
    std::string bytes;
    std::uint32_t state = 12345;
    // sizeof minus one drops the literal's closing terminator but keeps the zero byte written
    // inside it, so that byte is among the choices.
    const char alphabet[] = "\"\\{}/ \n\tpath\0\xff";
    for (int i = 0; i < 200'000; ++i) {
        state = state * 1103515245u + 12345u;
        // The choice uses bits from the upper half of the state, since the low bits of this kind
        // of generator repeat after a short cycle.
        bytes += alphabet[(state >> 16) % (sizeof alphabet - 1)];
    }
    // Cutting at a third and at one byte ends the text at different points inside quotes, escapes
    // and sections.
    for (std::size_t cut : {bytes.size(), bytes.size() / 3, std::size_t{1}}) {
        const auto paths = steam_library_paths(std::string_view(bytes).substr(0, cut));
        for (const auto& path : paths)
            EXPECT_FALSE(path.empty());
    }
}

// Neither ~/.wine nor any compatdata "pfx" subfolder is created, yet both are expected, so those
// are listed without checking that they exist. Among Lutris games, only folders count, and
// notes.txt is left out. The expected order runs ~/.wine, Lutris, Bottles, Flatpak Bottles, then
// Steam's own folder, its listed libraries and Flatpak Steam.
TEST(WinePrefixes, EveryKnownPlaceInOrder) {
    testing::TempDir home, library, outside;
    auto folder = [](const fs::path& path) {
        fs::create_directories(path);
        return text_of(path);
    };
    const std::string lutris = folder(home.path() / "Games" / "warcraft-iii");
    testing::write_file(home.path() / "Games" / "notes.txt", "not a prefix");
    const std::string bottle = folder(home.path() / ".local/share/bottles/bottles/Gaming");
    const std::string flatpak_bottle =
        folder(home.path() / ".var/app/com.usebottles.bottles/data/bottles/bottles/Games");
    const fs::path steam = home.path() / ".local/share/Steam";
    folder(steam / "steamapps/compatdata/10");
    folder(library.path() / "steamapps/compatdata/20");
    folder(home.path() / ".var/app/com.valvesoftware.Steam/.local/share/Steam" /
           "steamapps/compatdata/30");
    // Steam's own folder is in its list too, a relative path means nothing,
    // and a library named twice is looked into once.
    auto quoted = [](const fs::path& path) {  // as Steam writes a path: backslashes doubled
        std::string text = "\"";
        for (char c : text_of(path))
            text += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return text + "\"";
    };
    testing::write_file(steam / "steamapps/libraryfolders.vdf",
                        "\"libraryfolders\" { \"0\" { \"path\" " + quoted(steam) +
                            " } \"1\" { \"path\" \"relative/lib\" } \"2\" { \"path\" " +
                            quoted(library.path()) + " } \"3\" { \"path\" " +
                            quoted(library.path()) + " } }");
    // This folder is never created, so a WINEPREFIX that is absolute is listed without an
    // existence check.
    const std::string named = text_of(outside.path() / "my prefix");

    // make_preferred on both sides makes paths joined with "/" compare equal to the separators the
    // function returns.
    auto texts = [](const std::vector<fs::path>& paths) {
        Paths out;
        for (const auto& path : paths)
            out.push_back(text_of(fs::path(path).make_preferred()));
        return out;
    };
    auto preferred = [](const fs::path& path) { return text_of(fs::path(path).make_preferred()); };
    const Paths expected = {
        preferred(home.path() / ".wine"),
        preferred(lutris),
        preferred(bottle),
        preferred(flatpak_bottle),
        preferred(steam / "steamapps/compatdata/10/pfx"),
        preferred(library.path() / "steamapps/compatdata/20/pfx"),
        preferred(home.path() / ".var/app/com.valvesoftware.Steam/.local/share/Steam" /
                  "steamapps/compatdata/30/pfx"),
    };
    EXPECT_EQ(texts(wine_prefixes(home.path(), std::nullopt)), expected);
    // An empty or relative WINEPREFIX is ignored, just as an unset one is.
    EXPECT_EQ(texts(wine_prefixes(home.path(), "")), expected);
    EXPECT_EQ(texts(wine_prefixes(home.path(), "relative/prefix")), expected);
    Paths with_named = {preferred(named)};
    with_named.insert(with_named.end(), expected.begin(), expected.end());
    // The named prefix comes before every searched place.
    EXPECT_EQ(texts(wine_prefixes(home.path(), named)), with_named);
    // WINEPREFIX naming ~/.wine: listed once.
    EXPECT_EQ(texts(wine_prefixes(home.path(), text_of(home.path() / ".wine"))), expected);
    // No home folder: only what WINEPREFIX names.
    EXPECT_EQ(texts(wine_prefixes({}, named)), Paths{preferred(named)});
}

}  // namespace
}  // namespace vek::client
