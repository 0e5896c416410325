/*
 * Tests for replay discovery: which names count as replays, the newest replay time of one folder,
 * listing every account's replay folder, choosing the representative folder, and the folders to
 * watch. The newest time is 0 for a folder with no replay in it and -1 for a missing, non-folder
 * or unreadable one. The representative is the folder with the largest time, ties going to the one
 * discovered first. The configured folder is added to the watch list only when it exists and its
 * text is new. make_account builds an account's Replays folder under a base folder and returns its
 * path text.
 */
#include "discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "discovery_test.h"
#include "path_text.h"
#include "storage.h"
#include "test_support.h"

namespace vek::client {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::set_mtime;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// Writes the file first and sets its time after, so the write does not replace the chosen time;
// only name and time matter to these tests.
void write_replay(const fs::path& path, double mtime) {
    write_file(path, "replay");
    set_mtime(path, mtime);
}

TEST(ReplayName, EndsInW3gInAnyLetterCase) {
    struct Case {
        std::string name;
        bool replay;
    };
    // Only a final ".w3g" in any letter case counts, even with nothing before it; "w3g" without
    // the dot and names with more after it do not.
    const std::vector<Case> cases = {
        {"game.w3g", true}, {"GAME.W3G", true},  {"Game.W3g", true},      {".w3g", true},
        {"w3g", false},     {"game.w3m", false}, {"game.w3g.tmp", false}, {"game.w3gx", false},
        {"", false},        {"리플.w3g", true},  {"game_w3g", false},     {"LastReplay.w3G", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_replay_name(c.name), c.replay) << c.name;
}

TEST(NewestReplayTime, LargestTimeOfReplaysInTheFolderItself) {
    TempHome home;
    fs::path folder = home.path() / "Replays";
    fs::create_directories(folder);
    EXPECT_EQ(_latest_w3g_mtime(folder.string()), 0) << "empty folder";

    write_file(folder / "notes.txt", "x");
    set_mtime(folder / "notes.txt", 5000);
    write_replay(folder / "sub" / "deeper.w3g", 9000);
    // notes.txt is not a replay name and sub/deeper.w3g is not in the folder itself, so the folder
    // still reads as having no replay.
    EXPECT_EQ(_latest_w3g_mtime(folder.string()), 0) << "no replay in the folder itself";

    write_replay(folder / "a.w3g", 1000.5);
    write_replay(folder / "GAME.W3G", 3000.25);
    write_replay(folder / "b.w3g", 2000);
    // Fractions are kept: 3000.25 beats 2000 and 1000.5.
    EXPECT_DOUBLE_EQ(_latest_w3g_mtime(folder.string()), 3000.25);

    EXPECT_EQ(_latest_w3g_mtime((home.path() / "missing").string()), -1);
    EXPECT_EQ(_latest_w3g_mtime((folder / "a.w3g").string()), -1) << "a file, not a folder";

    // A replay whose time cannot be read makes the folder unreadable.
    if (testing::make_broken_link(folder / "broken.w3g")) {
        EXPECT_EQ(_latest_w3g_mtime(folder.string()), -1);
    }
}

TEST(NewestReplayTime, UnlistableFolder) {
    TempHome home;
    fs::path folder = home.path() / "Replays";
    write_replay(folder / "a.w3g", 1000);
    if (!testing::make_unreadable(folder))
        GTEST_SKIP() << "a folder without permissions can still be listed here";
    EXPECT_EQ(_latest_w3g_mtime(folder.string()), -1);
    // Permissions are given back so the temporary folder can be removed afterwards.
    fs::permissions(folder, fs::perms::owner_all);
}

TEST(ReplayFolders, EveryAccountWithReplaysAndTheNewestAsRepresentative) {
    TempHome home;
    EXPECT_TRUE(list_replay_dirs().empty());
    EXPECT_EQ(detect_replay_dir(), "");

    std::string first = make_account(home.path(), "Player#1111");
    std::string second = make_account(home.path(), "Other#2222");
    // A folder without Replays, a Replays that is a file, and a stray file are not accounts, so
    // only two folders are listed.
    fs::create_directories(home.path() / "Documents/Warcraft III/BattleNet/NoReplays#3333");
    write_file(home.path() / "Documents/Warcraft III/BattleNet/FileReplays#4444/Replays", "x");
    write_file(home.path() / "Documents/Warcraft III/BattleNet/stray.txt", "x");
    write_replay(fs::path(first) / "old.w3g", 1000);
    write_replay(fs::path(second) / "new.w3g", 2000);

    auto dirs = list_replay_dirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), first), dirs.end());
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), second), dirs.end());
    EXPECT_EQ(detect_replay_dir(), second);
    // Without settings, the folders to watch are exactly the listed ones.
    EXPECT_EQ(dirs_to_watch(nullptr), dirs);

    // An upper-case name at 3000 makes the first account the newest again.
    write_replay(fs::path(first) / "LATEST.W3G", 3000);
    EXPECT_EQ(detect_replay_dir(), first);

    // Accounts that appear later are found on the next call.
    std::string third = make_account(home.path(), "Late#5555", "OneDrive/문서");
    dirs = list_replay_dirs();
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs.back(), third);
}

TEST(ReplayFolders, EmptyFoldersRankAboveUnreadableOnesInDiscoveryOrder) {
    TempHome home;
    for (const char* account : {"A#1", "B#2", "C#3"})
        make_account(home.path(), account);
    auto dirs = list_replay_dirs();
    ASSERT_EQ(dirs.size(), 3u);
    // All three times are 0; the tie goes to discovery order.
    EXPECT_EQ(detect_replay_dir(), dirs[0]) << "all empty: the first discovered";

    // The first discovered folder becomes unreadable: a replay in it has no time.
    if (testing::make_broken_link(fs::path(dirs[0]) / "broken.w3g")) {
        ASSERT_EQ(_latest_w3g_mtime(dirs[0]), -1);
        // An unreadable folder, at -1, ranks below the empty ones at 0.
        EXPECT_EQ(detect_replay_dir(), dirs[1]);
    }

    // The only folder with a replay wins over the empty and unreadable ones.
    write_replay(fs::path(dirs[2]) / "x.w3g", 10);
    EXPECT_EQ(detect_replay_dir(), dirs[2]);
}

TEST(FoldersToWatch, ConfiguredFolderIsAddedWhenItExistsAndIsNew) {
    TempHome home;
    std::string account = make_account(home.path(), "Player#1");
    std::string other = (home.path() / "Elsewhere").string();
    fs::create_directories(other);
    write_file(home.path() / "file.txt", "x");
    // A differently written name of a folder is another text: it is not
    // folded into the discovered one. (On a case-sensitive system the
    // lower-case name is made a folder of its own so that it exists.)
    std::string lower_case = account.substr(0, account.size() - 7) + "replays";
    fs::create_directories(lower_case);

    struct Case {
        std::string replay_dir;
        std::vector<std::string> watched;
    };
    // An empty setting or the discovered text itself adds nothing; a trailing slash makes a new
    // text; a missing folder or a file is never added.
    const std::vector<Case> cases = {
        {"", {account}},
        {account, {account}},
        {account + "/", {account, account + "/"}},
        {lower_case, {account, lower_case}},
        {other, {account, other}},
        {(home.path() / "missing").string(), {account}},
        {(home.path() / "file.txt").string(), {account}},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.replay_dir = c.replay_dir;
        EXPECT_EQ(dirs_to_watch(&settings), c.watched) << "replay_dir = " << c.replay_dir;
    }
    EXPECT_EQ(dirs_to_watch(nullptr), std::vector<std::string>{account});
}

}  // namespace
}  // namespace vek::client
