// What discovery_test.cpp and discovery_posix_test.cpp share.
#pragma once

#include <filesystem>
#include <string>

#include "path_text.h"

namespace vek::client {

// The replay folder of one account under `base`'s documents folder.
inline std::string make_account(const std::filesystem::path& base, const std::string& account,
                                const std::string& documents = "Documents") {
    std::filesystem::path replays =
        base / path_of(documents) / "Warcraft III" / "BattleNet" / path_of(account) / "Replays";
    std::filesystem::create_directories(replays);
    return text_of(replays.make_preferred());
}

}  // namespace vek::client
