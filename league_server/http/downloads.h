// The folder of files offered under /uploader/files/: its listing with
// sizes and SHA-256 digests (computed once per file version), and the
// lookup of one file by name that never leaves the folder.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages.h"

namespace vek::league {

class Downloads {
  public:
    explicit Downloads(std::filesystem::path folder);

    // The regular files directly in the folder, by name.
    std::vector<DownloadFile> list();

    // The file called `name` in the folder; nothing when the name is not a
    // plain file name, or the file (after links) lies outside the folder.
    std::optional<std::filesystem::path> find(std::string_view name) const;

  private:
    struct Hashed {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time;
        std::string sha256;
    };
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::string, Hashed> hashed_;
};

}  // namespace vek::league
