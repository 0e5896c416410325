// The schema of each database as numbered migrations (the files in
// migrations/<database>/, built into the program). A store applies, at
// start and in one transaction, every migration above the version the
// database records, and records the new version.
#pragma once

#include <span>
#include <string_view>

namespace vek::league {

struct Migration {
    int version = 0;  // 1, 2, ... without gaps
    std::string_view name;
    std::string_view sql;  // one or more statements
};

// In version order.
std::span<const Migration> sqlite_migrations();
std::span<const Migration> postgresql_migrations();

}  // namespace vek::league
