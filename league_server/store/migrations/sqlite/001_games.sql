-- The games: one row per game_key, holding the best upload seen so far.
-- The completeness triple orders uploads of one game; the players column is
-- the compact list the standings read (see store_support.h), so that the
-- standings load without parsing records; it comes before the large columns,
-- which a scan for the standings then never reads. snapshot_count and
-- duration_ms hold the unsigned 64-bit values bit for bit.
CREATE TABLE games (
    game_key TEXT PRIMARY KEY,
    is_valid INTEGER NOT NULL,
    registered_at_us INTEGER NOT NULL,
    updated_at_us INTEGER NOT NULL,
    winner_team INTEGER,
    score TEXT NOT NULL,
    is_complete INTEGER NOT NULL,
    snapshot_count INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    players BLOB NOT NULL,
    record_json TEXT NOT NULL,
    payload_gz BLOB NOT NULL
);
CREATE INDEX games_newest_first ON games (registered_at_us DESC, game_key);
-- The standings read the valid games from this index alone (is_valid is one
-- of its columns so that SQLite sees it covers the query).
CREATE INDEX valid_games_in_order
    ON games (registered_at_us, game_key, winner_team, players, is_valid) WHERE is_valid = 1;

-- Every content digest seen, under the game it was judged against.
CREATE TABLE digests (
    content_sha256 TEXT PRIMARY KEY,
    game_key TEXT NOT NULL REFERENCES games (game_key)
) WITHOUT ROWID;
CREATE INDEX digests_by_game ON digests (game_key);

-- Bumped by every write that changes a game, in the same transaction, so
-- that any process sees that its cached standings are stale.
CREATE TABLE generation (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
);
INSERT INTO generation (id, value) VALUES (1, 0);
