-- Every submit adds a digest, and this index cost each one a write to a
-- page at a random place (the game keys are hashes) for the benefit of
-- deleting a game, an organiser's rare command, which now reads the table
-- through instead.
DROP INDEX digests_by_game;
