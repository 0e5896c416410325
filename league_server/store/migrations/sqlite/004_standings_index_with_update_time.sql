-- The standings also show when a season's games were last updated: the
-- index they read holds that time too, so that it still covers their query
-- and a rebuild never reads the table's large columns.
DROP INDEX valid_games_in_order;
CREATE INDEX valid_games_in_order
    ON games (registered_at_us, game_key, winner_team, players, is_valid, updated_at_us)
    WHERE is_valid = 1;
