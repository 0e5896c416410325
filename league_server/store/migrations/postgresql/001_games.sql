-- The games: one row per game_key, holding the best upload seen so far.
-- The completeness triple orders uploads of one game; the players column is
-- the compact list the standings read (see store_support.h), so that the
-- standings load without parsing records; it comes before the large columns,
-- which a scan for the standings then never reads. snapshot_count and
-- duration_ms hold the unsigned 64-bit values bit for bit.
CREATE TABLE games (
    game_key TEXT PRIMARY KEY,
    is_valid BOOLEAN NOT NULL,
    registered_at_us BIGINT NOT NULL,
    updated_at_us BIGINT NOT NULL,
    winner_team BIGINT,
    score TEXT NOT NULL,
    is_complete INTEGER NOT NULL,
    snapshot_count BIGINT NOT NULL,
    duration_ms BIGINT NOT NULL,
    players BYTEA NOT NULL,
    record_json TEXT NOT NULL,
    payload_gz BYTEA NOT NULL
);
CREATE INDEX games_newest_first ON games (registered_at_us DESC, game_key);
CREATE INDEX valid_games_in_order ON games (registered_at_us, game_key) WHERE is_valid;

-- Every content digest seen, under the game it was judged against.
CREATE TABLE digests (
    content_sha256 TEXT PRIMARY KEY,
    game_key TEXT NOT NULL REFERENCES games (game_key)
);
CREATE INDEX digests_by_game ON digests (game_key);

-- Every write that changes a game adds one to a slot chosen by its game_key,
-- in the same transaction, so that any process sees that its cached
-- standings are stale: the generation is the sum of the slots. Writers of
-- different games rarely wait for one another's slot.
CREATE TABLE generation (
    slot INTEGER PRIMARY KEY CHECK (slot >= 0 AND slot < 64),
    value BIGINT NOT NULL
);
INSERT INTO generation (slot, value) SELECT s, 0 FROM generate_series(0, 63) AS s;
