// The setup window's decisions, driven through a scripted desktop.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app.h"
#include "fake_desktop.h"
#include "loopback_lock.h"
#include "platform/os.h"
#include "setup_window.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vek::testing::Box;
using vek::testing::FakeDesktop;
using vek::testing::FakeSetupView;
using vek::testing::read_file;
using vek::testing::write_file;
using namespace vek::client;

// The exact boxes the view must record. A refused folder shows the error box and leaves the window
// open; a successful save shows the info box and closes it.
const Box BAD_FOLDER{"error", "오류", "리플레이 폴더 경로가 올바르지 않습니다."};
const Box SAVED{"info", "저장됨", "설정을 저장했습니다."};

class SetupWindowTest : public ::testing::Test {
  protected:
    fs::path config() const { return home.app_folder() / "config.json"; }

    // Opens the window with `initial`; the script types `entry` and presses
    // "저장" (when `press_save`). Returns the record passed to the callback.
    std::optional<Settings> open(const std::optional<Settings>& initial, const std::string& entry,
                                 bool press_save = true) {
        // The script runs while open_setup is executing, so the references to entry and press_save
        // still point at live arguments when it runs.
        desktop.setup_script = [&](SetupActions& actions, FakeSetupView& view) {
            view.set_entry_text(entry);
            if (press_save) actions.save(view);
        };
        std::optional<Settings> saved;
        // open_setup receives the initial settings, a callback that records the saved record, and
        // a factory for the desktop. saved stays empty unless the callback runs.
        open_setup(
            initial, [&](const Settings& s) { saved = s; },
            [this]() -> Desktop& { return desktop; });
        return saved;
    }

    vek::testing::TempHome home;
    FakeDesktop desktop;
    fs::path folder = home.path() / "my replays";
};

// Opening without pressing save is enough to record the texts; the entry starts with the initial
// folder.
TEST_F(SetupWindowTest, WindowTexts) {
    fs::create_directories(folder);
    Settings initial{"https://x.example", folder.string(), {}};
    open(initial, "", false);
    ASSERT_EQ(desktop.setup_texts.size(), 1u);
    const auto& texts = desktop.setup_texts[0];
    EXPECT_EQ(texts.title, "VornEK 리플 자동 업로더 v1.3 — 설정");
    EXPECT_EQ(texts.label, "리플레이 폴더");
    EXPECT_EQ(texts.entry, folder.string());
    EXPECT_EQ(texts.browse, "찾아보기…");
    EXPECT_EQ(texts.hint, "배틀넷 아래 모든 계정 폴더의 리플을 자동으로 확인합니다.");
    EXPECT_EQ(texts.save, "저장");
}

// With an empty folder setting, the entry is prefilled with the account folder found under the
// home's Documents/Warcraft III/BattleNet tree.
TEST_F(SetupWindowTest, EmptyFolderSettingStartsWithTheRepresentativeFolder) {
    const auto account = home.path() / "Documents" / "Warcraft III" / "BattleNet" / "1" / "Replays";
    fs::create_directories(account);
    open(Settings{"https://x.example", "", {}}, "", false);
    EXPECT_EQ(desktop.setup_texts.at(0).entry, account.string());
}

TEST_F(SetupWindowTest, SaveChecksTheTrimmedFolder) {
    fs::create_directories(folder);
    write_file(home.path() / "a file", "x");
    struct Case {
        std::string entry;
        bool saves;
    };
    // Empty, blank, missing and regular-file paths are refused. Surrounding spaces, tabs, newlines
    // and U+3000 are trimmed before the folder check, and replay_dir is saved as the trimmed path.
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {(home.path() / "missing").string(), false},
        {(home.path() / "a file").string(), false},
        {" \t" + folder.string() + "  \n", true},
        // The ideographic space a Korean input method types.
        {"\u3000" + folder.string() + "\u3000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Removing the config in each case keeps the previous case's save from affecting this one.
        fs::remove(config());
        auto saved = open(Settings{"https://x.example", "", {}}, c.entry);
        // last_setup is the view of the most recently opened window, the one this case drove.
        const auto& view = *desktop.last_setup;
        if (!c.saves) {
            EXPECT_EQ(view.boxes, std::vector<Box>{BAD_FOLDER});
            EXPECT_FALSE(view.closed);
            EXPECT_FALSE(saved);
            EXPECT_FALSE(fs::exists(config()));
            continue;
        }
        EXPECT_EQ(view.boxes, std::vector<Box>{SAVED});
        EXPECT_TRUE(view.closed);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->replay_dir, folder.string());
    }
}

// Exactly two keys in order; a hand-edited server address survives, other
// keys are dropped; with none, the build's server.
TEST_F(SetupWindowTest, SaveWritesServerAndFolderOnly) {
    fs::create_directories(folder);
    write_file(config(),
               R"({"replay_dir": "/old", "extra": 1, "server_url": "https://mine.example"})");
    auto saved = open(std::nullopt, folder.string());
    ASSERT_TRUE(saved);
    auto doc = nlohmann::ordered_json::parse(read_file(config()));
    // Comparing dumps of ordered_json checks the key order too: server_url first, then replay_dir.
    // The file's server_url is kept, replay_dir is replaced and extra is dropped.
    EXPECT_EQ(doc.dump(), nlohmann::ordered_json({{"server_url", "https://mine.example"},
                                                  {"replay_dir", folder.string()}})
                              .dump());
    EXPECT_EQ(saved->server_url, "https://mine.example");

    fs::remove(config());
    // With no file to take a server from, the saved record falls back to DEFAULT_SERVER.
    saved = open(std::nullopt, folder.string());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->server_url, DEFAULT_SERVER);
}

// A failed write shows no box, keeps the window open and never calls the callback.
TEST_F(SetupWindowTest, FailedWriteKeepsTheWindowOpenWithoutABox) {
    fs::create_directories(folder);
    fs::create_directories(home.app_folder() / "config.json.tmp");  // the write cannot happen
    auto saved = open(std::nullopt, folder.string());
    EXPECT_FALSE(saved);
    EXPECT_TRUE(desktop.last_setup->boxes.empty());
    EXPECT_FALSE(desktop.last_setup->closed);
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(SetupWindowTest, ClosingWithoutSavingLeavesTheFileAndCallsNothing) {
    write_file(config(), "{\"replay_dir\": \"/x\"}");
    // Without a save the file stays byte-for-byte as written, and the callback is not called.
    auto saved = open(std::nullopt, "/somewhere", false);
    EXPECT_FALSE(saved);
    EXPECT_EQ(read_file(config()), "{\"replay_dir\": \"/x\"}");
}

TEST_F(SetupWindowTest, BrowseStartsInTheEntryOrHome) {
    struct Case {
        std::string entry;
        std::optional<std::string> answer;
        std::string start;
        std::string after;
    };
    // The chooser starts in the entry's text, or in the home when the entry is empty. A cancelled
    // chooser (nullopt) leaves the entry unchanged; a chosen folder replaces it.
    const Case cases[] = {
        {"", std::nullopt, home.path().string(), ""},
        {"/a/b", std::nullopt, "/a/b", "/a/b"},
        {"/a/b", "/c/d", "/a/b", "/c/d"},
    };
    for (const auto& c : cases) {
        FakeSetupView view(c.entry);
        view.chooser_answer = c.answer;
        // A default-constructed Settings is enough here, since browse works on the view it is
        // given.
        SetupController(Settings{}).browse(view);
        EXPECT_EQ(view.chooser_starts, std::vector<std::string>{c.start});
        EXPECT_EQ(view.entry_text(), c.after);
    }
}

// Only one setup window on the machine: with the port held, nothing is
// shown and no desktop is even opened.
TEST_F(SetupWindowTest, HeldSetupPortShowsNothing) {
    // Holding the setup port stands in for another window already open on the machine.
    auto held = vek::os::PortLock::acquire(SETUP_PORT);
    if (!held) GTEST_SKIP() << "port 49722 is held by another program";
    bool opened = false;
    open_setup(std::nullopt, nullptr, [&]() -> Desktop& {
        opened = true;
        return desktop;
    });
    EXPECT_FALSE(opened);
}

// The window holds the setup port while it is open and frees it after.
TEST_F(SetupWindowTest, HoldsTheSetupPortWhileOpen) {
    if (!vek::os::PortLock::probe_free(SETUP_PORT)) GTEST_SKIP() << "port 49722 is held";
    bool free_inside = true;
    // Probing from inside the script checks the port while the window is open; the check after
    // open_setup confirms it is free again.
    desktop.setup_script = [&](SetupActions&, FakeSetupView&) {
        free_inside = vek::os::PortLock::probe_free(SETUP_PORT);
    };
    open_setup(std::nullopt, nullptr, [this]() -> Desktop& { return desktop; });
    EXPECT_FALSE(free_inside);
    EXPECT_TRUE(vek::os::PortLock::probe_free(SETUP_PORT));
}

// Where the system refuses the setup port, the lock file in the
// application folder stands in: the window opens and holds it, and while
// another holds it no window opens.
TEST_F(SetupWindowTest, ARefusedSetupPortFallsBackToTheLockFile) {
    // RefusedPort makes the system refuse the setup port for as long as refused is in scope.
    vek::testing::RefusedPort refused(SETUP_PORT);
    bool held_inside = false;
    desktop.setup_script = [&](SetupActions&, FakeSetupView&) {
        held_inside = LoopbackLock::held_elsewhere(SETUP_LOCK);
    };
    open_setup(std::nullopt, nullptr, [this]() -> Desktop& { return desktop; });
    EXPECT_TRUE(held_inside);
    EXPECT_FALSE(LoopbackLock::held_elsewhere(SETUP_LOCK));

    // A file lock on setup.lock stands in for another window holding the fallback. open_setup must
    // then return without calling the desktop factory.
    vek::os::FileLock other_window(home.app_folder() / "setup.lock");
    ASSERT_TRUE(other_window.locked());
    bool opened = false;
    open_setup(std::nullopt, nullptr, [&]() -> Desktop& {
        opened = true;
        return desktop;
    });
    EXPECT_FALSE(opened);
}

}  // namespace
