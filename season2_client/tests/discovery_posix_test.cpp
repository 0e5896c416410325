// Discovery where HOME and USERPROFILE are two folders, as only a POSIX
// system has them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "discovery.h"
#include "discovery_test.h"
#include "test_support.h"

namespace vek::client {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;

TEST(GameFolders, UserProfileFirstThenHomeWithoutDuplicates) {
    TempHome home;
    TempDir profile;
    const std::string h = home.path().string();
    const std::string p = profile.path().string();
    auto roots_under = [](const std::string& base) {
        return std::vector<std::string>{
            base + "/Documents/Warcraft III",
            base + "/문서/Warcraft III",
            base + "/OneDrive/Documents/Warcraft III",
            base + "/OneDrive/문서/Warcraft III",
        };
    };
    std::vector<std::string> both = roots_under(p);
    for (const auto& root : roots_under(h))
        both.push_back(root);

    struct Case {
        std::string label;
        std::optional<std::string> userprofile;
        std::vector<std::string> roots;
    };
    const std::vector<Case> cases = {
        {"unset", std::nullopt, roots_under(h)},
        {"same as home", h, roots_under(h)},
        // An empty value would give folders relative to the working folder.
        {"empty", "", roots_under(h)},
        {"another folder", p, both},
    };
    for (const auto& c : cases) {
        ScopedEnv env({{"USERPROFILE", c.userprofile}});
        EXPECT_EQ(_wc3_roots(), c.roots) << c.label;
    }
}

TEST(ReplayFolders, UserProfileAccountsComeFirstAndEachFolderOnce) {
    TempHome home;
    TempDir profile;
    std::string in_home = make_account(home.path(), "Home#1");
    std::string in_profile = make_account(profile.path(), "Profile#2", "문서");

    {
        ScopedEnv env({{"USERPROFILE", profile.path().string()}});
        EXPECT_EQ(list_replay_dirs(), (std::vector<std::string>{in_profile, in_home}));
        // Equal times keep the discovery order.
        EXPECT_EQ(detect_replay_dir(), in_profile);
    }
    {
        ScopedEnv env({{"USERPROFILE", home.path().string()}});
        EXPECT_EQ(list_replay_dirs(), std::vector<std::string>{in_home});
    }
}

// A Linux player runs the game under Wine: every kind of prefix is looked
// into, after the home's own folders, and inside a prefix every user and
// every Documents name counts.
TEST(ReplayFolders, WinePrefixesComeAfterTheHomesOwnFolders) {
    TempHome home;
    TempDir outside;
    const fs::path h = home.path();
    const std::string own = make_account(h, "Home#1");
    const std::string named = make_account(outside.path() / "drive_c/users/p", "Named#2");
    const std::string wine = make_account(h / ".wine/drive_c/users/player", "Wine#3", "문서");
    const std::string lutris =
        make_account(h / "Games/warcraft-iii/drive_c/users/bob", "Lutris#4", "OneDrive/Documents");
    const std::string bottle =
        make_account(h / ".local/share/bottles/bottles/Gaming/drive_c/users/p", "Bottle#5");
    const std::string steam = make_account(
        h / ".local/share/Steam/steamapps/compatdata/7/pfx/drive_c/users/steamuser", "Steam#6");
    // A file where a user's folder would be is passed over.
    testing::write_file(h / ".wine/drive_c/users/notes.txt", "");

    ScopedEnv env({{"WINEPREFIX", outside.path().string()}});
    EXPECT_EQ(list_replay_dirs(),
              (std::vector<std::string>{own, named, wine, lutris, bottle, steam}));
}

// Wine links a prefix's Documents to the home's own, and ~/.steam/steam
// leads to Steam's folder: a folder reached twice is listed once, under the
// name found first.
TEST(ReplayFolders, AFolderReachedAgainThroughALinkIsListedOnce) {
    TempHome home;
    const fs::path h = home.path();
    const std::string own = make_account(h, "Home#1");
    fs::create_directories(h / ".wine/drive_c/users/player");
    ASSERT_TRUE(testing::make_link(h / "Documents", h / ".wine/drive_c/users/player/Documents"));
    make_account(h / ".local/share/Steam/steamapps/compatdata/7/pfx/drive_c/users/steamuser",
                 "Steam#2");
    fs::create_directories(h / ".steam");
    ASSERT_TRUE(testing::make_link(h / ".local/share/Steam", h / ".steam/steam"));
    const std::string through_link =
        (h / ".steam/steam/steamapps/compatdata/7/pfx/drive_c/users/steamuser/Documents" /
         "Warcraft III/BattleNet/Steam#2/Replays")
            .string();

    EXPECT_EQ(list_replay_dirs(), (std::vector<std::string>{own, through_link}));
    EXPECT_EQ(detect_replay_dir(), own);
}

}  // namespace
}  // namespace vek::client
