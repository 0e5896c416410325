-- The games: one row per game_key, holding the best upload seen so far.
-- The completeness triple orders uploads of one game; the players column is
-- the compact list the standings read (see store_support.h), so that the
-- standings load without parsing records. snapshot_count and duration_ms hold
-- the unsigned 64-bit values bit for bit.
CREATE TABLE games (
    game_key TEXT PRIMARY KEY,
    record_json TEXT NOT NULL,
    payload_gz BYTEA NOT NULL,
    is_valid BOOLEAN NOT NULL,
    score TEXT NOT NULL,
    is_complete INTEGER NOT NULL,
    snapshot_count BIGINT NOT NULL,
    duration_ms BIGINT NOT NULL,
    winner_team BIGINT,
    players BYTEA NOT NULL,
    registered_at_us BIGINT NOT NULL,
    updated_at_us BIGINT NOT NULL
);
CREATE INDEX games_newest_first ON games (registered_at_us DESC, game_key);
CREATE INDEX valid_games_in_order ON games (registered_at_us, game_key) WHERE is_valid;

-- Every content digest seen, under the game it was judged against.
CREATE TABLE digests (
    content_sha256 TEXT PRIMARY KEY,
    game_key TEXT NOT NULL REFERENCES games (game_key)
);
CREATE INDEX digests_by_game ON digests (game_key);

-- Bumped by every write that changes a game, in the same transaction, so
-- that any process sees that its cached standings are stale.
CREATE TABLE generation (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value BIGINT NOT NULL
);
INSERT INTO generation (id, value) VALUES (1, 0);
