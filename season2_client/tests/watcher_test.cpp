/*
 * Drives the replay watcher against a loopback SubmitServer and checks what it sends, what it
 * keeps pending, state.json and the log. A Watcher takes the settings and two sets (uploaded,
 * skipped) that the tests read afterwards. baseline() records the files already present, and each
 * pass() notes changed .w3g files as pending, sending one only when a later pass finds it
 * unchanged. watch_loop repeats passes until its StopSignal is set and picks up a folder written
 * to config.json while it runs. scan_once offers every file at once and saves at the end. The
 * fixture resets the retry state and the test clock around each test, so a delay set in one test
 * cannot hold back the next.
 */
#include "watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.h"
#include "log.h"
#include "submission.h"
#include "submit_server.h"
#include "test_support.h"
#include "vek/digest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vek::client;
using vek::testing::eventually;
using vek::testing::read_file;
using vek::testing::replay;
using vek::testing::SubmitServer;
using vek::testing::write_file;

// Searching again from one past each hit also counts overlapping matches.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Writes a file; true, for a table of what a system can make.
bool written(const fs::path& path, const std::string& bytes) {
    write_file(path, bytes);
    return true;
}

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(open_log(app_dir(), error)) << error;
        // Reset both here and in TearDown, so no retry delay from an earlier test holds back this
        // one's sends.
        reset_retry_state();
        fs::create_directories(folder);
    }
    void TearDown() override {
        close_log();
        // An empty function returns the watcher to the real clock.
        set_clock_for_testing({});
        reset_retry_state();
    }

    std::string log_text() const {
        const auto path = home.app_folder() / "client.log";
        // The log may not have been written yet, so a missing file reads as empty.
        return fs::exists(path) ? read_file(path) : std::string();
    }
    nlohmann::json state_file() const {
        // Throws when state.json is missing, so tests that may have saved nothing check whether
        // the file exists instead.
        return nlohmann::json::parse(read_file(home.app_folder() / "state.json"));
    }
    void write_config(const std::string& server_url, const std::string& replay_dir) const {
        // An empty replay_dir, as in the loop test, leaves discovery to find the account folder
        // below.
        write_file(home.app_folder() / "config.json",
                   nlohmann::json{{"server_url", server_url}, {"replay_dir", replay_dir}}.dump());
    }
    // A replay folder that discovery finds by itself in this home.
    fs::path account_folder() const {
        // Created under the temporary home, where discovery looks without any configured folder.
        auto path = home.path() / "Documents" / "Warcraft III" / "BattleNet" / "1" / "Replays";
        fs::create_directories(path);
        return path;
    }

    vek::testing::TempHome home;
    SubmitServer server;
    fs::path folder = home.path() / "replays";
    // Passed by reference into every Watcher and scan; they hold what was sent and what was passed
    // over.
    std::set<std::string> uploaded, skipped;
};

// A file present at baseline is never sent while unchanged. Once its content changes, one pass
// notes the new signature, the next sees it unchanged and sends it, and state.json then lists the
// SHA-256 of the bytes sent.
TEST_F(WatcherTest, BaselineFileIsSentOnlyAfterItChanges) {
    write_file(folder / "old.w3g", replay(1000));
    Settings settings{server.url(), folder.string()};
    Watcher watcher(settings, uploaded, skipped);
    watcher.baseline();
    watcher.pass();
    watcher.pass();
    EXPECT_EQ(server.count(), 0u);

    write_file(folder / "old.w3g", replay(2000));
    watcher.pass();  // the new signature is noticed
    EXPECT_EQ(server.count(), 0u);
    watcher.pass();  // and seen again unchanged: sent
    watcher.pass();
    EXPECT_EQ(server.durations(), std::vector<long long>{2000});
    EXPECT_EQ(state_file()["uploaded"], nlohmann::json::array({vek::sha256_hex(replay(2000))}));
}

TEST_F(WatcherTest, GrowingFileIsSentOnceItStopsChanging) {
    Settings settings{server.url(), folder.string()};
    Watcher watcher(settings, uploaded, skipped);
    watcher.baseline();

    const std::string bytes = replay(3000);
    // Each write changes the size, so every pass sees a new signature and the file stays pending.
    for (std::size_t size : {bytes.size() / 3, 2 * bytes.size() / 3, bytes.size()}) {
        write_file(folder / "live.w3g", bytes.substr(0, size));
        watcher.pass();
        EXPECT_EQ(server.count(), 0u) << "sent while still growing at " << size << " bytes";
        EXPECT_TRUE(watcher.is_pending(folder / "live.w3g"));
    }
    watcher.pass();
    watcher.pass();
    EXPECT_EQ(server.durations(), std::vector<long long>{3000});
    EXPECT_FALSE(watcher.is_pending(folder / "live.w3g"));
}

// make returns false where the system cannot create the entry, such as links, and those cases are
// dropped. "listed" means pending after the first pass. "UPPER.W3G" shows that the extension
// matches in any case. The text file named .w3g is neither sent nor put in skipped.
TEST_F(WatcherTest, SecondPassSettlesOrKeepsEachFilePending) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path&)> make;  // false: not on this system
        bool listed;
        bool pending_after;  // still pending once passes have offered it
        std::vector<long long> sent;
    };
    const std::vector<Case> cases = {
        {"replay.w3g",
         [](const fs::path& p) { return written(p, replay(4001)); },
         true,
         false,
         {4001}},
        {"UPPER.W3G",
         [](const fs::path& p) { return written(p, replay(4002)); },
         true,
         false,
         {4002}},
        {"notes.w3g",
         [](const fs::path& p) { return written(p, "not a replay at all, just text"); },
         true,
         false,
         {}},
        // A folder with a replay's name cannot be read: busy, tried on every pass.
        {"folder.w3g", [](const fs::path& p) { return fs::create_directories(p); }, true, true, {}},
        // Links are followed; one that leads nowhere cannot be examined and is passed over.
        {"link.w3g",
         [](const fs::path& p) {
             // The link target sits two levels up, outside the watched folder, so it is reached
             // only through the link.
             write_file(p.parent_path().parent_path() / "elsewhere.bin", replay(4004));
             return vek::testing::make_link(p.parent_path().parent_path() / "elsewhere.bin", p);
         },
         true,
         false,
         {4004}},
        {"dangling.w3g",
         [](const fs::path& p) { return vek::testing::make_broken_link(p); },
         false,
         false,
         {}},
        {"replay.w3g.txt",
         [](const fs::path& p) { return written(p, replay(4003)); },
         false,
         false,
         {}},
    };
    Settings settings{server.url(), folder.string()};
    Watcher watcher(settings, uploaded, skipped);
    watcher.baseline();
    std::vector<Case> made;
    std::size_t to_send = 0;
    for (const auto& c : cases) {
        // Only created entries count toward the total expected at the server.
        if (!c.make(folder / c.name)) continue;
        made.push_back(c);
        to_send += c.sent.size();
    }

    // One pass makes every listed file pending and sends nothing yet.
    watcher.pass();
    for (const auto& c : made)
        EXPECT_EQ(watcher.is_pending(folder / c.name), c.listed) << c.name;
    // Three more passes give each file its unchanged second look and its send.
    for (int i = 0; i < 3; ++i)
        watcher.pass();

    const auto sent = server.durations();
    for (const auto& c : made) {
        EXPECT_EQ(watcher.is_pending(folder / c.name), c.pending_after) << c.name;
        for (long long duration : c.sent)
            EXPECT_EQ(std::count(sent.begin(), sent.end(), duration), 1) << c.name;
    }
    EXPECT_EQ(sent.size(), to_send);
    EXPECT_TRUE(skipped.empty());
}

// Passes over an unchanged folder take a short way past settled files; after
// such passes every change is still noticed, however it shifts the listing.
TEST_F(WatcherTest, ChangesAfterQuietPassesAreNoticedWhereverTheListingShifts) {
    // All of one size and one time, so that only the path tells them apart.
    auto path = [this](int i) { return folder / (std::to_string(i) + ".w3g"); };
    // The folder's own time, truncated to whole seconds, is given to every file, so size and time
    // are equal across all twenty files and only the path tells them apart.
    const double today = std::floor(vek::os::file_info(folder)->mtime);
    auto write = [today](const fs::path& p, std::uint32_t duration_ms) {
        write_file(p, replay(duration_ms));
        vek::testing::set_mtime(p, today);
    };
    for (int i = 0; i < 20; ++i)
        write(path(i), 7000 + i);
    Settings settings{server.url(), folder.string()};
    Watcher watcher(settings, uploaded, skipped);
    watcher.baseline();
    auto quiet_passes = [&] {
        for (int i = 0; i < 3; ++i)
            watcher.pass();
    };
    // The twenty files belong to the baseline, so these passes send nothing and leave every file
    // settled.
    quiet_passes();

    // Changes that shift the listing: one file gone, one new in its place.
    fs::remove(path(3));
    // The removal and the new name shift the positions of the files in the sorted listing.
    write(folder / "new.w3g", 7200);
    watcher.pass();
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(watcher.is_pending(path(i))) << i;
    EXPECT_TRUE(watcher.is_pending(folder / "new.w3g"));
    quiet_passes();

    // Changes that leave it as it was: the time alone, the content.
    vek::testing::set_mtime(path(7), today + 2);
    // Same size and same time, but new content, so only the content tells this change apart.
    write_file(path(11), replay(7111));
    watcher.pass();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(watcher.is_pending(path(i)), i == 7 || i == 11) << i;
    quiet_passes();

    auto sent = server.durations();
    std::sort(sent.begin(), sent.end());
    // Touching only the time of path(7) resends its unchanged content, replay(7007).
    EXPECT_EQ(sent, (std::vector<long long>{7007, 7111, 7200}));
}

TEST_F(WatcherTest, RetryKeepsFilePendingUntilTheServerAnswers) {
    int port = 0;
    {
        // The port belongs to a server that is destroyed at once, so nothing listens there until
        // `back` binds it again.
        SubmitServer gone;
        port = gone.port();
    }
    double offset = 0;
    // The test clock is real time plus offset, so a retry delay is passed by raising offset
    // instead of sleeping.
    set_clock_for_testing([&offset] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               offset;
    });
    Settings settings{"http://127.0.0.1:" + std::to_string(port), folder.string()};
    Watcher watcher(settings, uploaded, skipped);
    watcher.baseline();
    write_file(folder / "late.w3g", replay(5000));
    for (int i = 0; i < 4; ++i)
        watcher.pass();
    EXPECT_TRUE(watcher.is_pending(folder / "late.w3g"));
    EXPECT_TRUE(uploaded.empty());
    // No send succeeded, so nothing has been saved yet.
    EXPECT_FALSE(fs::exists(home.app_folder() / "state.json"));

    SubmitServer back(port);
    offset = 6;  // past the first retry delay
    watcher.pass();
    watcher.pass();
    EXPECT_EQ(back.durations(), std::vector<long long>{5000});
    EXPECT_FALSE(watcher.is_pending(folder / "late.w3g"));
    EXPECT_EQ(uploaded.size(), 1u);
    // Restored here as well as in TearDown, since the lambda refers to offset, a local of this
    // test.
    set_clock_for_testing({});
}

// When "state.json" cannot be written the watcher logs it and goes on; the
// sets in memory stay whole and the next save that works writes them all.
TEST_F(WatcherTest, FailedStateSaveIsLoggedAndLaterSaveWritesEverything) {
    const auto blocker = home.app_folder() / "state.json.tmp";
    // A directory at the temporary path makes each save fail while the sends themselves still
    // succeed.
    fs::create_directories(blocker);
    Settings settings{server.url(), folder.string()};
    // A duplicate answer still puts the file into uploaded, as the size check below shows.
    server.reply_for(6002, "duplicate_file");
    Watcher watcher(settings, uploaded, skipped);
    watcher.baseline();
    write_file(folder / "a.w3g", replay(6001));
    write_file(folder / "b.w3g", replay(6002));
    watcher.pass();
    watcher.pass();
    EXPECT_EQ(server.count(), 2u);
    EXPECT_EQ(uploaded.size(), 2u);
    EXPECT_FALSE(fs::exists(home.app_folder() / "state.json"));
    // Two error records for two sends show that a save is attempted after each upload.
    EXPECT_EQ(count_of(log_text(), "ERROR state.json 저장 실패"), 2u) << log_text();

    fs::remove_all(blocker);
    write_file(folder / "c.w3g", replay(6003));
    watcher.pass();
    watcher.pass();
    std::vector<std::string> expected;
    for (std::uint32_t d : {6001, 6002, 6003})
        expected.push_back(vek::sha256_hex(replay(d)));
    std::sort(expected.begin(), expected.end());
    // Once the blocker is gone, the next save writes all three hashes in sorted order, including
    // the two whose saves had failed.
    EXPECT_EQ(state_file()["uploaded"], nlohmann::json(expected));
}

TEST_F(WatcherTest, LoopSendsNewFilesAndFollowsTheSettingsFolders) {
    const auto account = account_folder();
    write_file(account / "before.w3g", replay(7000));
    write_config(server.url(), "");
    // The empty folder in config.json leaves load_config to rely on discovery.
    auto settings = load_config();
    ASSERT_TRUE(settings);

    StopSignal stop;
    std::thread loop([&] { watch_loop(*settings, uploaded, skipped, stop, 50ms); });
    ASSERT_TRUE(
        eventually([&] { return log_text().find("자동 업로드 시작") != std::string::npos; }));
    std::this_thread::sleep_for(200ms);  // past the baseline

    write_file(account / "after.w3g", replay(7001));
    EXPECT_TRUE(eventually([&] { return server.count() == 1; }));

    // A folder chosen while the loop runs: its existing files count as new.
    write_file(folder / "chosen.w3g", replay(7002));
    write_config(server.url(), folder.string());
    // Files already in a folder chosen after the baseline are sent as new, but before.w3g never
    // is.
    EXPECT_TRUE(eventually([&] { return server.count() == 2; }));
    std::this_thread::sleep_for(300ms);  // several more passes
    stop.set();
    loop.join();

    EXPECT_EQ(server.durations(), (std::vector<long long>{7001, 7002}));
    const auto log = log_text();
    // The start record gives the folder count, and each folder follows on its own indented record.
    EXPECT_NE(log.find("INFO 자동 업로드 시작 — 1개 폴더 확인 중"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO   · " + account.string()), std::string::npos) << log;
    EXPECT_NE(log.find("INFO 자동 업로드 중지"), std::string::npos) << log;
    EXPECT_EQ(state_file()["uploaded"].size(), 2u);
}

TEST_F(WatcherTest, StopDuringAWaitEndsTheLoopAtOnce) {
    Settings settings{server.url(), folder.string()};
    StopSignal stop;
    // With an hour between passes, only a stop that interrupts the wait can end the loop within
    // the ten seconds allowed below.
    auto done =
        std::async(std::launch::async, [&] { watch_loop(settings, uploaded, skipped, stop, 1h); });
    ASSERT_TRUE(
        eventually([&] { return log_text().find("자동 업로드 시작") != std::string::npos; }));
    std::this_thread::sleep_for(100ms);  // into the hour-long wait
    stop.set();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the wait did not end";
    EXPECT_NE(log_text().find("INFO 자동 업로드 중지"), std::string::npos);
}

// Folders are scanned in settings order, the discovered account folder first, then the configured
// one. Within each folder names go in byte order. A.w3g is dated long ago and is not sent, and
// 0.w3g is not a replay. Five replays are sent but 4 is returned, because 8002's duplicate_game
// answer is not counted, while state.json still lists all five.
TEST_F(WatcherTest, ScanGoesFolderByFolderInByteOrderAndSavesAtTheEnd) {
    const auto account = account_folder();
    // Byte order: upper case before lower case, Korean after both.
    write_file(account / "b.w3g", replay(8003));
    write_file(account / "가.w3g", replay(8004));
    write_file(account / "Z.w3g", replay(8001));
    write_file(account / "a.w3g", replay(8002));
    write_file(folder / "A.w3g", replay(8005));
    write_file(folder / "0.w3g", "not a replay");
    vek::testing::set_mtime(folder / "A.w3g", 86400.0 * 365 * 30);  // long ago: not sent
    write_file(folder / "c.w3g", replay(8006));
    server.reply_for(8002, "duplicate_game");

    Settings settings{server.url(), folder.string()};
    EXPECT_EQ(scan_once(settings, uploaded, skipped), 4);
    EXPECT_EQ(server.durations(), (std::vector<long long>{8001, 8002, 8003, 8004, 8006}));
    EXPECT_EQ(state_file()["uploaded"].size(), 5u);

    // A second scan offers the same files and sends nothing new.
    EXPECT_EQ(scan_once(settings, uploaded, skipped), 0);
    EXPECT_EQ(server.count(), 5u);
}

TEST_F(WatcherTest, ScanWithoutFoldersLogsAndSavesNothing) {
    Settings settings{server.url(), (home.path() / "missing").string()};
    EXPECT_EQ(scan_once(settings, uploaded, skipped), 0);
    // With no folder to scan, the error is logged and the scan returns 0 before any save.
    EXPECT_NE(log_text().find("ERROR 리플 폴더를 찾을 수 없습니다."), std::string::npos);
    EXPECT_FALSE(fs::exists(home.app_folder() / "state.json"));
}

TEST_F(WatcherTest, ScanThatCannotSaveThrowsAfterSending) {
    write_file(folder / "a.w3g", replay(9000));
    fs::create_directories(home.app_folder() / "state.json.tmp");
    Settings settings{server.url(), folder.string()};
    // The send happens first; the failed save at the end then throws and leaves no state.json.
    EXPECT_ANY_THROW(scan_once(settings, uploaded, skipped));
    EXPECT_EQ(server.count(), 1u);
    EXPECT_FALSE(fs::exists(home.app_folder() / "state.json"));
}

}  // namespace
