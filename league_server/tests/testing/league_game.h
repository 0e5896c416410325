// Games for the server's tests: the line text of one game of four as the
// uploader sends it, gzipped, and the form that carries it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "replay_builder.h"

namespace vek::testing {

// Snapshots 1 to `last_seq` of a game of four (team 1 scores 4 a snapshot,
// team 2 two plus two; kills, deaths, assists and levels grow with the
// snapshot), the last one its end when `finished`; three snapshots end it
// 12:8 for team 1. Then the configuration line.
inline std::string game_text(const std::array<std::string, 4>& tags, long long last_seq = 3,
                             bool finished = true) {
    static const char* const SERVANTS[] = {"세이버", "랜서", "아처", "버서커"};
    std::string text;
    for (long long seq = 1; seq <= last_seq; ++seq)
        for (long long pid = 1; pid <= 4; ++pid) {
            const bool end = finished && seq == last_seq;
            fixture::Status s =
                fixture::status(seq, pid, pid <= 2 ? 1 : 2, pid <= 2 ? seq * 4 : seq * 2 + 2,
                                tags[pid - 1], end ? "E" : "P", end ? 1 : 0);
            s.kills = seq + pid;
            s.deaths = seq;
            s.assists = pid - 1;
            s.level = 5 * seq + pid;
            s.servant_name = SERVANTS[pid - 1];
            text += fixture::status_line(s);
            text += '\n';
        }
    return text + "VEKC|target=12|version=2.1";
}

inline std::string gzip(const std::string& text) {
    return fixture::compress(text, fixture::Framing::gzip);
}

// The submit form; a seed of nothing leaves the part out.
inline std::vector<http::FormPart> submit_form(const std::string& payload_gz,
                                               const std::string& duration_ms = "600000",
                                               std::optional<std::string> randomseed = "7") {
    std::vector<http::FormPart> parts{{"duration_ms", duration_ms, std::nullopt, ""}};
    if (randomseed) parts.push_back({"randomseed", *randomseed, std::nullopt, ""});
    parts.push_back({"vek", payload_gz, "vek.gz", "application/gzip"});
    return parts;
}

}  // namespace vek::testing
