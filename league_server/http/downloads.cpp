/*
 * Lists the regular files directly in a folder, with their sizes and SHA-256 digests, and resolves
 * one name to a path inside it. list() walks the folder and sends each name through find(), so
 * only plain names of regular files whose resolved path lies directly in the resolved folder
 * count. A digest is reused while the file's size and write time both match its cached entry. Each
 * listing replaces the cache under the mutex, and hashing runs outside the lock.
 */
#include "downloads.h"

#include <fstream>

#include "vek/digest.h"

namespace vek::league {

namespace fs = std::filesystem;

namespace {

// Reads 64 KiB blocks; the final short read still adds its gcount bytes before the stream tests
// false.
std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256Hex hash;
    std::string buffer(1 << 16, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.add(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash.finish();
}

// The explicit length 3 keeps the NUL byte in the set, so a name can join the folder only as one
// path component.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Downloads::Downloads(fs::path folder) : folder_(std::move(folder)) {}

std::vector<DownloadFile> Downloads::list() {
    std::vector<DownloadFile> out;
    std::error_code error;
    std::map<std::string, Hashed> seen;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        const auto path = find(name);
        if (!path) continue;
        const auto size = fs::file_size(*path, error);
        if (error) continue;
        const auto time = fs::last_write_time(*path, error);
        if (error) continue;
        Hashed hashed;
        {
            std::lock_guard lock(mutex_);
            const auto found = hashed_.find(name);
            // On any mismatch `hashed` keeps an empty digest and the next step hashes the file
            // again.
            if (found != hashed_.end() && found->second.size == size && found->second.time == time)
                hashed = found->second;
        }
        if (hashed.sha256.empty()) hashed = {size, time, file_sha256(*path)};
        seen[name] = hashed;
        out.push_back({name, size, hashed.sha256});
    }
    {
        std::lock_guard lock(mutex_);
        // Replacing the cache rather than merging it drops the entries of files gone from the
        // folder.
        hashed_ = std::move(seen);
    }
    std::sort(out.begin(), out.end(),
              [](const DownloadFile& a, const DownloadFile& b) { return a.name < b.name; });
    return out;
}

std::optional<fs::path> Downloads::find(std::string_view name) const {
    if (!plain_name(name)) return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(folder_, error);
    if (error) return std::nullopt;
    const fs::path file = fs::canonical(root / fs::path(std::string(name)), error);
    // canonical resolves links, so a link in the folder to a file elsewhere has another parent and
    // is refused.
    if (error || file.parent_path() != root || !fs::is_regular_file(file, error))
        return std::nullopt;
    return file;
}

}  // namespace vek::league
