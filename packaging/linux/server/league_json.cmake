# Writes the package's example settings (cmake -P, on every build): a season
# from the build's date (UTC, at midnight in Korea, so it has begun by then)
# with no end, and the built uploader's version in the manifest. The file is
# rewritten only when its text changes.
string(TIMESTAMP day "%Y-%m-%d" UTC)
set(START "${day}T00:00:00+09:00")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
