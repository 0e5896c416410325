// The tray's menu and actions, driven through a scripted desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "fake_desktop.h"
#include "log.h"
#include "notify.h"
#include "path_text.h"
#include "platform/os.h"
#include "storage.h"
#include "test_support.h"
#include "tray.h"
#include "update_check.h"

namespace {

namespace fs = std::filesystem;
using vek::testing::FakeDesktop;
using vek::testing::FakeTrayView;
using namespace std::chrono_literals;
using vek::testing::eventually;
using vek::testing::read_file;
using namespace vek::client;

// A copy of this test program started by the tray as its setup window
// ("--setup") while VEK_TEST_SETUP_STAND_IN names a file: it adds a line to
// that file and runs until "<file>.release" appears.
void _stand_in_for_the_setup_window() {
    const auto file = vek::os::env("VEK_TEST_SETUP_STAND_IN");
    if (!file) return;
    const fs::path starts = path_of(*file);
    fs::path release = starts;
    release += ".release";
    std::string error;
    if (auto out = vek::os::AppendFile::open(starts, error)) out->append("started\n", error);
    for (int i = 0; i < 6000 && !fs::exists(release); ++i)
        std::this_thread::sleep_for(10ms);
    std::_Exit(0);
}
const bool _stood_in = (_stand_in_for_the_setup_window(), true);

TEST(TrayMenu, EntriesFollowTheSetupWindow) {
    for (bool open : {false, true}) {
        const auto menu = tray_menu(open);
        ASSERT_EQ(menu.size(), 8u);
        struct Row {
            bool separator;
            std::string text;
            bool enabled;
        };
        const std::vector<Row> expected = {
            {false, "VornEK 업로더 v1.3", false},
            {false, open ? "설정 창 열림 (닫은 뒤 이용)" : "자동 업로드 실행 중", false},
            {true, "", false},
            {false, "설정 열기", !open},
            {false, "버전 정보", true},
            {false, "로그 열기", true},
            {true, "", false},
            {false, "종료", true},
        };
        for (std::size_t i = 0; i < menu.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(menu[i].separator, expected[i].separator);
            if (menu[i].separator) continue;
            EXPECT_EQ(menu[i].text, expected[i].text);
            EXPECT_EQ(menu[i].enabled, expected[i].enabled);
        }
    }
}

TEST(TrayMenu, VersionMessage) {
    EXPECT_EQ(version_message("1.3", false), "현재 v1.3 / 최신 v1.3\n최신 버전을 사용 중입니다.");
    EXPECT_EQ(version_message("확인 실패", false), "현재 v1.3 / 최신 v확인 실패");
    EXPECT_EQ(version_message("2.0", true),
              "현재 v1.3 / 최신 v2.0\n업데이트가 필요합니다 (전송 중지 상태).\n" +
                  std::string(DEFAULT_SERVER) + "/uploader/ 에서 받으세요.");
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(open_log(app_dir(), error)) << error;
        fs::create_directories(folder);
        LATEST_INFO = nlohmann::ordered_json::object();
        OUTDATED = false;
    }
    void TearDown() override {
        close_log();
        LATEST_INFO = nlohmann::ordered_json::object();
        OUTDATED = false;
    }
    std::string log_text() const { return read_file(home.app_folder() / "client.log"); }

    vek::testing::TempHome home;
    fs::path folder = home.path() / "replays";
    Settings settings{"http://127.0.0.1:9", folder.string(), {}};
    FakeDesktop desktop;
};

TEST_F(TrayTest, NoTrayFailsBeforeTheWatcherStarts) {
    desktop.has_tray = false;
    EXPECT_THROW(run_tray(settings, desktop), TrayUnavailable);
    EXPECT_EQ(desktop.trays, 0);
    EXPECT_EQ(log_text().find("자동 업로드 시작"), std::string::npos);
}

// A tray that fails after the watcher started stops and joins it first, so
// the console fallback never runs a second watcher beside it.
TEST_F(TrayTest, FailedTrayStopsItsWatcherBeforeItReturns) {
    desktop.tray_fails = true;
    EXPECT_THROW(run_tray(settings, desktop), std::runtime_error);
    const auto log = log_text();
    EXPECT_NE(log.find("자동 업로드 시작"), std::string::npos);
    EXPECT_NE(log.find("자동 업로드 중지"), std::string::npos);
}

TEST_F(TrayTest, IconTooltipNotificationsAndQuit) {
    std::vector<MenuEntry> menu;
    desktop.tray_script = [&](TrayActions& actions, FakeTrayView& view) {
        _notify("게임 테스트");
        menu = actions.menu();
        actions.activate(ACTION_QUIT, view);
    };
    run_tray(settings, desktop);
    EXPECT_EQ(desktop.tooltip, "VornEK 업로더");
    EXPECT_EQ(desktop.icon.rgb, _make_image().rgb);
    ASSERT_TRUE(desktop.tray_view);
    EXPECT_TRUE(desktop.tray_view->quitted);
    EXPECT_EQ(desktop.tray_view->notes,
              (std::vector<std::pair<std::string, std::string>>{{"VornEK 업로더", "게임 테스트"}}));
    EXPECT_EQ(menu.size(), 8u);
    // Once the tray is gone, notifications are dropped again.
    _notify("after");
}

// A watcher's thread inside a notification while the tray ends and the
// desktop lets go of its view: the view lives until that call has returned.
TEST_F(TrayTest, NotificationInFlightKeepsTheViewAlive) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread watcher_like;
    desktop.tray_script = [&](TrayActions& actions, FakeTrayView& view) {
        view.on_notify = [&entered, released] {
            entered.set_value();
            released.wait();
        };
        watcher_like = std::thread([] { _notify("게임 등록됨: 12:8"); });
        entered.get_future().wait();
        actions.activate(ACTION_QUIT, view);
    };
    run_tray(settings, desktop);
    EXPECT_FALSE(desktop.shown_view.expired()) << "the view went while it was being called";
    release.set_value();
    watcher_like.join();
    EXPECT_TRUE(desktop.shown_view.expired());
    _notify("after");  // dropped: no target
}

// "설정 열기" twice: the second time the window started the first time
// still runs, so the tray says so and starts nothing; once it has closed, the
// entry starts a new one.
TEST_F(TrayTest, OpenSettingsWhileItsWindowRunsStartsNoSecondProcess) {
    const fs::path starts = home.path() / "setup_starts";
    fs::path release = starts;
    release += ".release";
    vek::testing::ScopedEnv env({{"VEK_TEST_SETUP_STAND_IN", text_of(starts)}});
    auto started = [&] {
        const std::string text = fs::exists(starts) ? read_file(starts) : std::string();
        return std::count(text.begin(), text.end(), '\n');
    };
    StopSignal stop;
    TrayController controller(stop);
    FakeTrayView view;
    controller.activate(ACTION_SETTINGS, view);
    ASSERT_TRUE(eventually([&] { return started() == 1; }, 30s));
    controller.activate(ACTION_SETTINGS, view);
    EXPECT_EQ(view.notes, (std::vector<std::pair<std::string, std::string>>{
                              {"VornEK 업로더", "설정 창이 이미 열려 있습니다."}}));
    EXPECT_EQ(started(), 1);

    vek::testing::write_file(release, "");
    EXPECT_TRUE(eventually(
        [&] {
            view.notes.clear();
            controller.activate(ACTION_SETTINGS, view);
            return view.notes.empty();
        },
        30s));
    EXPECT_TRUE(eventually([&] { return started() == 2; }, 30s));
}

TEST_F(TrayTest, MenuFollowsTheSetupPortProbe) {
    auto held = vek::os::PortLock::acquire(SETUP_PORT);
    if (!held) GTEST_SKIP() << "port 49722 is held by another program";
    StopSignal stop;
    TrayController controller(stop);
    EXPECT_EQ(controller.menu()[1].text, "설정 창 열림 (닫은 뒤 이용)");
    EXPECT_FALSE(controller.menu()[3].enabled);
    held.reset();
    EXPECT_EQ(controller.menu()[1].text, "자동 업로드 실행 중");
    EXPECT_TRUE(controller.menu()[3].enabled);
}

// Where the system refuses the setup port, the setup window holds the lock
// file instead, and the menu follows that file.
TEST_F(TrayTest, MenuFollowsTheSetupLockFileWhenThePortIsRefused) {
    vek::testing::RefusedPort refused(SETUP_PORT);
    StopSignal stop;
    TrayController controller(stop);
    EXPECT_EQ(controller.menu()[1].text, "자동 업로드 실행 중");
    {
        vek::os::FileLock setup_window(app_dir() / "setup.lock");
        ASSERT_TRUE(setup_window.locked());
        EXPECT_EQ(controller.menu()[1].text, "설정 창 열림 (닫은 뒤 이용)");
        EXPECT_FALSE(controller.menu()[3].enabled);
    }
    EXPECT_EQ(controller.menu()[1].text, "자동 업로드 실행 중");
    EXPECT_TRUE(controller.menu()[3].enabled);
}

TEST_F(TrayTest, VersionInformation) {
    StopSignal stop;
    TrayController controller(stop);
    struct Case {
        nlohmann::ordered_json stored;
        bool outdated;
        std::string first_line;
        std::size_t lines;
    };
    const Case cases[] = {
        // A stored manifest with a version: no new check.
        {{{"version", "1.3"}}, false, "현재 v1.3 / 최신 v1.3", 2},
        {{{"version", "2.0"}}, true, "현재 v1.3 / 최신 v2.0", 3},
        // No version stored: the check runs, and the build's server is out of reach here.
        {nlohmann::ordered_json::object(), false, "현재 v1.3 / 최신 v확인 실패", 1},
        {{{"version", nullptr}}, false, "현재 v1.3 / 최신 v확인 실패", 1},
    };
    for (const auto& c : cases) {
        LATEST_INFO = c.stored;
        OUTDATED = c.outdated;
        FakeTrayView view;
        controller.activate(ACTION_VERSION, view);
        ASSERT_EQ(view.notes.size(), 1u);
        EXPECT_EQ(view.notes[0].first, "VornEK 업로더 버전");
        const auto& text = view.notes[0].second;
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                  c.lines);
    }
}

}  // namespace
