-- The moderation record: each game an organiser removed, whole as it was
-- stored (so that a restore brings it back as it was), with when, by whom
-- and why. While a game is here, its key and every content digest it had
-- are blocked: an upload of either is refused.
CREATE TABLE removed_games (
    game_key TEXT PRIMARY KEY,
    removed_at_us INTEGER NOT NULL,
    removed_by TEXT NOT NULL,
    reason TEXT NOT NULL,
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

-- The content digests of the removed games.
CREATE TABLE removed_digests (
    content_sha256 TEXT PRIMARY KEY,
    game_key TEXT NOT NULL REFERENCES removed_games (game_key)
) WITHOUT ROWID;
