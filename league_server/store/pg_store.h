// The store in PostgreSQL, for a league whose servers share one database.
//
// A small pool of connections per process. Each verdict is one transaction
// that locks the game's row; when another writer wins the game's or the
// digest's unique key first (or the database reports a serialization
// failure or deadlock), the whole transaction runs again. A database that
// cannot be reached gives StoreUnavailable; the pool connects again on the
// next call. Each call ends within 5 s (ping() within 2 s), also when the
// database stalls: past that it gives StoreUnavailable.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace vek::league {

// Opens a "postgresql://..." or "postgres://..." address (libpq's URI form)
// and migrates the schema forward. Throws std::runtime_error with one line
// when it cannot.
std::unique_ptr<Store> open_pg_store(const std::string& url);

}  // namespace vek::league
