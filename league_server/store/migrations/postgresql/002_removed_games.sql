-- The moderation record: each game an organiser removed, whole as it was
-- stored (so that a restore brings it back as it was), with when, by whom
-- and why. While a game is here, its key and every content digest it had
-- are blocked: an upload of either is refused.
CREATE TABLE removed_games (
    game_key TEXT PRIMARY KEY,
    removed_at_us BIGINT NOT NULL,
    removed_by TEXT NOT NULL,
    reason TEXT NOT NULL,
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

-- The content digests of the removed games.
CREATE TABLE removed_digests (
    content_sha256 TEXT PRIMARY KEY,
    game_key TEXT NOT NULL REFERENCES removed_games (game_key)
);
CREATE INDEX removed_digests_by_game ON removed_digests (game_key);
