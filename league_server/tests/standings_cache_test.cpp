// The standings cache over a real SQLite store: readers are answered from
// the last view while the next is due, rebuilds stay about once a second
// under a stream of submits, and a game shows within about a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "league_game.h"
#include "standings_cache.h"
#include "store.h"
#include "submit.h"
#include "test_support.h"

namespace vek::league {
namespace {

using namespace std::chrono_literals;

class StandingsCacheTest : public ::testing::Test {
  protected:
    // A valid game of four players of its own, `n`; the tag of its first.
    std::string submit(int n) {
        const std::string t = std::to_string(n);
        const std::string gz =
            testing::gzip(testing::game_text({"a#" + t, "b#" + t, "c#" + t, "d#" + t}));
        const auto upload = prepare_upload({"600000", t, gz}, 12);
        EXPECT_TRUE(std::holds_alternative<Upload>(upload));
        store_->submit(std::get<Upload>(upload), n);
        return "a#" + t;
    }
    static bool shows(const StandingsView& view, const std::string& tag) {
        return view.json.find("\"" + tag + "\"") != std::string::npos;
    }

    vek::testing::TempDir dir_;
    std::unique_ptr<Store> store_ = open_store("sqlite:" + (dir_.path() / "league.db").string());
};

TEST_F(StandingsCacheTest, ReadersGetThePreviousViewUntilTheNextLook) {
    StandingsCache cache(*store_, std::nullopt, 12, 1, 3s);
    const std::string first = submit(1);
    const auto built = cache.get();  // the first build: the one wait
    EXPECT_TRUE(shows(*built, first));
    EXPECT_EQ(cache.rebuilds(), 1u);

    const std::string second = submit(2);
    const auto again = cache.get();  // within 3 s of the last look
    EXPECT_EQ(again, built);
    EXPECT_FALSE(shows(*again, second));

    EXPECT_TRUE(vek::testing::eventually([&] { return shows(*cache.get(), second); }, 10s));
    EXPECT_EQ(cache.rebuilds(), 2u);
    EXPECT_EQ(cache.get()->generation, store_->generation());
}

TEST_F(StandingsCacheTest, RebuildsAboutOnceASecondUnderAStreamOfSubmits) {
    StandingsCache cache(*store_, std::nullopt, 12);
    submit(0);
    cache.get();
    const auto stream = 3s;
    std::atomic<bool> done{false};
    std::atomic<int> submitted{0};
    std::thread submitter([&] {
        const auto end = std::chrono::steady_clock::now() + stream;
        while (std::chrono::steady_clock::now() < end)
            submit(++submitted);
        done = true;
    });
    long reads = 0;
    while (!done) {
        cache.get();
        ++reads;
    }
    submitter.join();
    ASSERT_GT(submitted, 10);
    // One look a second over the stream, besides the first build.
    EXPECT_LE(cache.rebuilds(), 1u + 3u + 1u);
    EXPECT_GT(reads, static_cast<long>(cache.rebuilds()) * 10);

    const std::string last = "a#" + std::to_string(submitted.load());
    EXPECT_TRUE(vek::testing::eventually([&] { return shows(*cache.get(), last); }, 5s));
}

}  // namespace
}  // namespace vek::league
