// The tray's icon, menu and actions, driven through a scripted desktop.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app.h"
#include "fake_desktop.h"
#include "log.h"
#include "notify.h"
#include "platform/os.h"
#include "storage.h"
#include "test_support.h"
#include "tray.h"
#include "update_check.h"

namespace {

namespace fs = std::filesystem;
using vek::testing::FakeDesktop;
using vek::testing::FakeTrayView;
using vek::testing::read_file;
using namespace vek::client;

using Rgb = std::vector<int>;
Rgb pixel(const Image& image, int x, int y) {
    const auto at = static_cast<std::size_t>((y * image.width + x) * 3);
    return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

TEST(TrayIcon, DrawnAsTheBrandImage) {
    const Image image = _make_image();
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.rgb.size(), 64u * 64u * 3u);
    const Rgb background{24, 26, 32}, gold{212, 175, 55};
    struct Case {
        int x, y;
        Rgb colour;
    };
    const Case cases[] = {
        {0, 0, background}, {63, 63, background}, {7, 32, background},  {57, 32, background},
        {8, 32, gold},      {56, 32, gold},       {32, 8, gold},        {32, 56, gold},
        {9, 9, background}, {45, 45, gold},       {20, 22, background},  // "V" starts at (20, 22)
        {23, 22, gold},     {30, 22, background}, {30, 30, background},  // "E"
        {36, 28, gold},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixel(image, c.x, c.y), c.colour) << c.x << "," << c.y;
}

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
