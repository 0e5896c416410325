// The season's standings as the pages and their JSON twin serve them,
// recomputed only when the store's generation has changed: a write by this
// process or by any other on the same database shows at the next request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "store.h"

namespace vek::league {

struct StandingsView {
    std::uint64_t generation = 0;
    std::size_t players = 0;  // ranked
    std::string json;         // standings.json
    std::string html;         // the standings page
    // The same, gzip-compressed once, for the clients that take gzip.
    std::string json_gz;
    std::string html_gz;
};

class StandingsCache {
  public:
    StandingsCache(Store& store, std::optional<Season> season);

    // The current standings; throws what the store throws.
    std::shared_ptr<const StandingsView> get();

  private:
    std::shared_ptr<const StandingsView> _build(std::uint64_t generation);

    Store& store_;
    std::optional<Season> season_;
    std::mutex build_mutex_;  // one recompute at a time
    std::mutex view_mutex_;
    std::shared_ptr<const StandingsView> view_;
};

// The number of recent games the standings page lists.
inline constexpr int RECENT_ON_PAGE = 20;

}  // namespace vek::league
