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

}  // namespace
}  // namespace vek::client
