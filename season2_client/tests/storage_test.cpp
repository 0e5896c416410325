/*
 * Covers the two storage files: load_config overlays config.json on default_config, save_config
 * writes two indented keys, and load_state and save_state read and write state.json as two sorted
 * sets. Each case builds a fresh HomeWithAccount, writes raw bytes into the app folder, calls the
 * load or save under test, and compares the parsed values or the exact file bytes. Saves are
 * expected to leave no ".tmp" file and to keep the old target when they fail. Loads of FIFOs or
 * folders run on another thread with a timeout, so a blocked read fails the test instead of
 * hanging it.
 */
#include "storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app.h"
#include "discovery.h"
#include "log.h"
#include "platform/os.h"
#include "test_support.h"

namespace vek::client {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// A home with one account, so that the default replay folder is not empty.
struct HomeWithAccount {
    // TempHome supplies the temporary home. replays holds the Replays path that default_config is
    // expected to detect.
    TempHome home;
    std::string replays;
    HomeWithAccount() {
        // The "Player#1" account folder is what lets the default find a replay folder. Without it
        // the default is empty, as the first test shows.
        fs::path folder = home.path() / "Documents" / "Warcraft III" / "BattleNet" / "Player#1";
        fs::create_directories(folder / "Replays");
        replays = (folder / "Replays").string();
    }
    fs::path config() const { return home.app_folder() / "config.json"; }
    fs::path state() const { return home.app_folder() / "state.json"; }
};

TEST(Settings, DefaultsAreTheServerAndTheRepresentativeFolder) {
    HomeWithAccount h;
    Settings settings = default_config();
    EXPECT_EQ(settings.server_url, DEFAULT_SERVER);
    EXPECT_EQ(settings.replay_dir, h.replays);
    EXPECT_TRUE(settings.extra.empty());

    // Removing Documents leaves no account folder, so the default replay_dir is expected to become
    // the empty string.
    fs::remove_all(h.home.path() / "Documents");
    EXPECT_EQ(default_config().replay_dir, "");
}

TEST(Settings, LoadOverlaysTheFileOnTheDefaults) {
    struct Case {
        std::string label;
        std::optional<std::string> bytes;  // nothing: no file
        std::optional<Settings> expected;  // replay_dir "@" stands for the detected folder
    };
    // Builds an expected Settings. extra is parsed from JSON text into ordered_json, so the
    // expected key order is part of the comparison.
    auto settings = [](std::string url, std::string dir, const char* extra = "{}") {
        Settings s;
        s.server_url = std::move(url);
        s.replay_dir = std::move(dir);
        s.extra = nlohmann::ordered_json::parse(extra);
        return s;
    };
    const std::string server(DEFAULT_SERVER);
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt},
        {"empty object", "{}", settings(server, "@")},
        {"only replay_dir", R"({"replay_dir": "D:\\리플"})", settings(server, "D:\\리플")},
        {"both keys", "{\r\n  \"server_url\": \"http://a\",\r\n  \"replay_dir\": \"\"\r\n}",
         settings("http://a", "")},
        {"extra keys kept in order", R"({"zeta": [1], "server_url": "http://b", "alpha": 2})",
         settings("http://b", "@", R"({"zeta": [1], "alpha": 2})")},
        // Values that are not texts are ignored; the defaults stay.
        {"non-text values", R"({"server_url": 5, "replay_dir": null})", settings(server, "@")},
        {"non-text values 2", R"({"server_url": {"a": 1}, "replay_dir": ["x"]})",
         settings(server, "@")},
        // Of a repeated key the last one counts, for the default as for the overlay.
        {"repeated replay_dir, last a text", R"({"replay_dir": 5, "replay_dir": "E:\\r"})",
         settings(server, "E:\\r")},
        {"repeated replay_dir, last no text", R"({"replay_dir": "E:\\r", "replay_dir": 5})",
         settings(server, "@")},
        {"number", "42", std::nullopt},
        {"true", "true", std::nullopt},
        {"false", "false", std::nullopt},
        {"null", "null", std::nullopt},
        // The client only ever writes an object.
        {"text", R"("http://a")", std::nullopt},
        {"array", R"([{"server_url": "http://a"}])", std::nullopt},
        {"truncated object", R"({"server_url": "http://a")", std::nullopt},
        {"trailing garbage", R"({"server_url": "http://a"} x)", std::nullopt},
        {"comment", "{} // note", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"server_url\": \"http://a\"}", std::nullopt},
        {"invalid UTF-8 byte", "{\"replay_dir\": \"C:\\\\\xFF\"}", std::nullopt},
        {"overlong encoding", "{\"replay_dir\": \"\xC0\xAF\"}", std::nullopt},
        {"encoded surrogate", "{\"replay_dir\": \"\xED\xA0\x80\"}", std::nullopt},
        {"truncated sequence", "{\"replay_dir\": \"\xEB\xAC\"}", std::nullopt},
        {"lone escaped surrogate", R"({"replay_dir": "\ud800"})", std::nullopt},
        // Copying so deep an extra value would exhaust the stack.
        {"extra value nested too deep",
         R"({"server_url": "http://a", "x": )" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         std::nullopt},
    };
    // Each case gets its own home, so no file from one case reaches the next. An expected nullopt
    // means load_config reports no settings at all, not defaults.
    for (const auto& c : cases) {
        HomeWithAccount h;
        if (c.bytes) write_file(h.config(), *c.bytes);
        auto loaded = load_config();
        ASSERT_EQ(loaded.has_value(), c.expected.has_value()) << c.label;
        if (!loaded) continue;
        // "@" becomes h.replays, because the detected folder depends on the temporary home's path.
        std::string dir = c.expected->replay_dir == "@" ? h.replays : c.expected->replay_dir;
        EXPECT_EQ(loaded->server_url, c.expected->server_url) << c.label;
        EXPECT_EQ(loaded->replay_dir, dir) << c.label;
        EXPECT_EQ(loaded->extra, c.expected->extra) << c.label;
    }
}

TEST(Settings, SavedAsTwoIndentedMembersWithOnlyTheRequiredEscapes) {
    // The expected bytes use the platform's own line ending, both between the members and before
    // the closing brace.
    const std::string le(os::line_end());
    auto file = [&](const std::string& url, const std::string& dir) {
        return "{" + le + "  \"server_url\": \"" + url + "\"," + le + "  \"replay_dir\": \"" + dir +
               "\"" + le + "}";
    };
    struct Case {
        std::string server_url, replay_dir, expected;
    };
    // In the third case, the quote, backslash, tab, newline, 0x01 and 0x1f are escaped, while 0x7f
    // and non-ASCII text are written unchanged.
    const std::vector<Case> cases = {
        {"https://league.vornek.example", "/home/me/문서/Warcraft III/BattleNet/Replays",
         file("https://league.vornek.example", "/home/me/문서/Warcraft III/BattleNet/Replays")},
        {"http://a/b", R"(C:\Users\me\Documents)",
         file("http://a/b", R"(C:\\Users\\me\\Documents)")},
        {"", "say \"hi\"\t\n\x01\x1f\x7f", file("", "say \\\"hi\\\"\\t\\n\\u0001\\u001f\x7f")},
    };
    for (const auto& c : cases) {
        HomeWithAccount h;
        // The file starts with an extra "theme" key, so the loaded settings carry a non-empty
        // extra. After the save, extra is expected to be gone, because only the two keys are
        // written.
        write_file(h.config(), R"({"theme": "dark", "server_url": "old"})");
        Settings settings = *load_config();
        ASSERT_FALSE(settings.extra.empty());
        settings.server_url = c.server_url;
        settings.replay_dir = c.replay_dir;
        save_config(settings);
        EXPECT_EQ(read_file(h.config()), c.expected) << c.replay_dir;
        EXPECT_FALSE(fs::exists(h.home.app_folder() / "config.json.tmp"));

        auto loaded = load_config();
        ASSERT_TRUE(loaded) << c.replay_dir;
        EXPECT_EQ(loaded->server_url, c.server_url);
        EXPECT_EQ(loaded->replay_dir, c.replay_dir);
        EXPECT_TRUE(loaded->extra.empty()) << "a save holds the two keys alone";
    }
}

// The existing file is written first so the test can check that a failed save leaves it byte for
// byte as it was.
TEST(Settings, SaveOfTextThatIsNotUtf8Fails) {
    HomeWithAccount h;
    write_file(h.config(), R"({"replay_dir": "kept"})");
    Settings settings;
    settings.server_url = "http://a";
    settings.replay_dir = "\xFF";
    // "\xFF" is not valid UTF-8, so save_config is expected to throw before it replaces the file.
    EXPECT_THROW(save_config(settings), std::runtime_error);
    EXPECT_EQ(read_file(h.config()), R"({"replay_dir": "kept"})");
}

// A member that is present but is not an array clears both sets, not just that member. For
// example, in "member a number" the valid "uploaded" list is dropped too.
TEST(UploadState, LoadGivesTwoEmptySetsForAnyDamage) {
    struct Case {
        std::string label;
        std::optional<std::string> bytes;
        std::set<std::string> uploaded, skipped;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}, {}},
        {"whole", R"({"uploaded": ["b", "a"], "skipped": ["c"]})", {"a", "b"}, {"c"}},
        {"only uploaded", R"({"uploaded": ["a"]})", {"a"}, {}},
        {"only skipped", R"({"skipped": ["c"]})", {}, {"c"}},
        {"other keys", R"({"uploaded": ["a"], "note": 1})", {"a"}, {}},
        // Items that are not texts are dropped, the rest are kept.
        {"non-text items",
         R"({"uploaded": ["a", 1, null, ["b"], "c"], "skipped": [{}]})",
         {"a", "c"},
         {}},
        {"member a number", R"({"uploaded": ["a"], "skipped": 3})", {}, {}},
        {"member null", R"({"uploaded": null, "skipped": ["c"]})", {}, {}},
        {"member a text", R"({"uploaded": "a", "skipped": []})", {}, {}},
        {"member an object", R"({"uploaded": ["a"], "skipped": {"c": 1}})", {}, {}},
        {"array", R"([["a"], ["c"]])", {}, {}},
        {"number", "7", {}, {}},
        {"empty file", "", {}, {}},
        {"truncated", R"({"uploaded": ["a"], "skipped": [)", {}, {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"uploaded\": [\"a\"], \"skipped\": []}", {}, {}},
        {"invalid UTF-8", "{\"uploaded\": [\"\xFF\"], \"skipped\": []}", {}, {}},
        {"nested too deep",
         R"({"uploaded": ["a"], "skipped": )" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         {},
         {}},
    };
    // No file and every damaged file alike are expected to give two sets, never an exception.
    for (const auto& c : cases) {
        HomeWithAccount h;
        if (c.bytes) write_file(h.state(), *c.bytes);
        UploadState state = load_state();
        EXPECT_EQ(state.uploaded, c.uploaded) << c.label;
        EXPECT_EQ(state.skipped, c.skipped) << c.label;
    }
}

// A damaged file is ignored with one record naming it and the reason, not
// one per reload (the watcher reloads the settings every few seconds).
TEST(Loads, DamagedFileLeavesOneRecord) {
    HomeWithAccount h;
    std::string error;
    // The log is opened in the app folder, so the warnings are read back from client.log below.
    ASSERT_TRUE(open_log(app_dir(), error)) << error;
    write_file(h.config(), "{\"replay_dir\": ");
    write_file(h.state(), R"({"uploaded": 3})");
    // Three rounds of loads hit the same damaged files. The expected log still holds a single
    // warning per file.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(load_config());
        EXPECT_TRUE(load_state().uploaded.empty());
    }
    // A different damage to config.json, an array instead of an object, is expected to log once
    // more with its own reason.
    write_file(h.config(), "[]");
    EXPECT_FALSE(load_config());
    close_log();
    // The records must match exactly and in order: one per distinct damage, each naming the file
    // and the parser's reason.
    EXPECT_EQ(vek::testing::log_messages(read_file(h.home.app_folder() / "client.log")),
              (std::vector<std::string>{
                  "WARNING config.json 손상 — 설정 없음으로 처리: not valid JSON (byte 16)",
                  "WARNING state.json 손상 — 빈 업로드 상태로 시작: \"uploaded\" is not an array",
                  "WARNING config.json 손상 — 설정 없음으로 처리: not a JSON object",
              }));
}

TEST(UploadState, SavedSortedOnOneLine) {
    // n begins with digits, so it sorts before the letter strings. The expected arrays follow
    // std::set byte order, e.g. "B" < "a" < "x", since uppercase ASCII sorts first.
    const std::string a(64, 'a'), b(64, 'b'), f(64, 'f'), n = "0123" + std::string(60, '9');
    struct Case {
        std::set<std::string> uploaded, skipped;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, {}, R"({"uploaded": [], "skipped": []})"},
        {{f, a, n},
         {b},
         "{\"uploaded\": [\"" + n + "\", \"" + a + "\", \"" + f + "\"], \"skipped\": [\"" + b +
             "\"]}"},
        {{"é\"\\"}, {"x", "B", "a"}, R"({"uploaded": ["é\"\\"], "skipped": ["B", "a", "x"]})"},
    };
    for (const auto& c : cases) {
        HomeWithAccount h;
        save_state(c.uploaded, c.skipped);
        EXPECT_EQ(read_file(h.state()), c.expected);
        EXPECT_FALSE(fs::exists(h.home.app_folder() / "state.json.tmp"));
        UploadState loaded = load_state();
        EXPECT_EQ(loaded.uploaded, c.uploaded);
        EXPECT_EQ(loaded.skipped, c.skipped);
    }
}

// A stale ".tmp" left by an interrupted save must not be read by load_state. The next save is
// expected to replace the target and remove the ".tmp".
TEST(UploadState, SaveInterruptedBeforeItsRenameLeavesTheOldFile) {
    HomeWithAccount h;
    save_state({"old"}, {});
    const std::string old_file = read_file(h.state());
    // What a save that stopped half-way leaves behind.
    write_file(h.home.app_folder() / "state.json.tmp", R"({"uploaded": ["new", "ha)");

    EXPECT_EQ(read_file(h.state()), old_file);
    EXPECT_EQ(load_state().uploaded, std::set<std::string>{"old"});

    save_state({"new"}, {"other"});
    EXPECT_EQ(read_file(h.state()), R"({"uploaded": ["new"], "skipped": ["other"]})");
    EXPECT_FALSE(fs::exists(h.home.app_folder() / "state.json.tmp"));
}

// The settings are reloaded on every watcher pass: a FIFO or a folder put in
// a file's place reads as no file content and never blocks the caller.
TEST(Loads, WhatIsNotARegularFileReadsAsDamagedWithoutWaiting) {
    for (const char* kind : {"fifo", "folder"}) {
        SCOPED_TRACE(kind);
        HomeWithAccount h;
        fs::create_directories(h.home.app_folder());
        // Both config.json and state.json are replaced by the same kind of non-regular file.
        for (const fs::path& path : {h.config(), h.state()}) {
            // Where there are no FIFOs, a folder again.
            if (std::string(kind) == "folder" || !testing::make_fifo(path))
                fs::create_directories(path);
        }
        // The loads run through std::async, so a blocking open on a FIFO can be timed out instead
        // of stopping the test.
        auto loads = std::async(std::launch::async, [] {
            return std::pair{load_config().has_value(), load_state().uploaded.size()};
        });
        // The future's destructor would wait for a stuck thread. So once the timeout has been
        // reported, the FIFO readers are released repeatedly until the thread finishes.
        if (loads.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "a load blocked";
            // Release the readers stuck on the FIFOs, one after the other.
            while (loads.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
                for (const fs::path& path : {h.config(), h.state()})
                    testing::release_fifo_readers(path);
            }
        }
        // Each kind is expected to read as damaged: no settings and an empty uploaded set.
        EXPECT_EQ(loads.get(), (std::pair{false, std::size_t{0}}));
    }
}

TEST(Saves, FailureToWriteThrowsAndKeepsTheTarget) {
    // A folder in the place of the ".tmp" file, or of the target itself.
    for (const char* blocker : {"config.json.tmp", "state.json.tmp", "config.json", "state.json"}) {
        HomeWithAccount h;
        // The "inside" entry keeps the folder non-empty, so neither a rename nor an open for
        // writing can replace it.
        fs::create_directories(h.home.app_folder() / blocker / "inside");
        Settings settings = default_config();
        if (std::string(blocker).starts_with("config"))
            EXPECT_THROW(save_config(settings), std::runtime_error) << blocker;
        else
            EXPECT_THROW(save_state({"a"}, {}), std::runtime_error) << blocker;
        // After the throw, the blocking folder is still in place, so the failed save removed
        // nothing.
        EXPECT_TRUE(fs::is_directory(h.home.app_folder() / blocker / "inside")) << blocker;
    }
}

}  // namespace
}  // namespace vek::client
