// The Qt views under Qt's offscreen platform: the setup window's grid and
// texts, its boxes and folder chooser through the view interface, the
// yes/no box, the tray's menu and notifications, and the choice of display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "desktop_qt.h"
#include "native_desktop.h"

namespace vek::client {
namespace {

// Every setup-window test opens with these texts. LayoutAndTexts compares each widget's text with
// its field after a round trip through QString. SaveShowsTheCoresBoxesAndCloses expects the entry
// to hold `entry` until the core changes it.
const SetupTexts TEXTS{"VornEK 리플 자동 업로더 v1.3 — 설정",
                       "리플레이 폴더",
                       "/home/플레이어/Warcraft III/BattleNet/12345/Replays",
                       "찾아보기…",
                       "배틀넷 아래 모든 계정 폴더의 리플을 자동으로 확인합니다.",
                       "저장"};

// The one desktop of this test process, on Qt's offscreen platform. It is
// never destroyed: Qt's application must not end among the static
// destructors at exit.
Desktop& desktop() {
    // The lambda runs only on the first call. If it throws, the static is not yet initialised, so
    // a later call tries again and does not return a null desktop.
    static Desktop* made = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // These are static because native_desktop keeps `argc` and `argv` for the toolkit's
        // lifetime; locals of the lambda would be gone once it returns.
        static int argc = 1;
        static char name[] = "desktop_qt_test";
        static char* argv[] = {name, nullptr};
        std::string error;
        // native_desktop gives a factory. Calling the factory either makes the desktop or gives
        // nothing and writes the reason into `error`, which becomes the exception's message.
        auto desktop = native_desktop(argc, argv)(error);
        if (!desktop) throw std::runtime_error(error);
        // release() leaves the desktop without an owner, so the static pointer holds it until the
        // process ends and no destructor ever runs.
        return desktop.release();
    }();
    return *made;
}

// Calls `step` every 10 ms on the GUI thread until it returns true. A step
// never blocks: it clicks through queued calls and answers boxes with done().
// After 10 s it gives up, closes every window and fails the test.
class Poll {
  public:
    // The timer starts in the constructor. A Poll must therefore be built before the blocking call
    // it drives, such as run_setup_window or ask_yes_no, so that its ticks run inside that call's
    // event loop.
    explicit Poll(std::function<bool()> step) : step_(std::move(step)) {
        desktop();  // timers need the application
        started_ = std::chrono::steady_clock::now();
        // The lambda captures `this`, and the timer is a member, so the connection goes away with
        // the Poll. A Poll must outlive the blocking call it drives.
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(10);
    }

  private:
    // Closing the active modal widget first and then every top-level window makes the blocked
    // run_* or ask_* call return, so a stuck test fails instead of hanging.
    void tick() {
        if (std::chrono::steady_clock::now() - started_ > std::chrono::seconds(10)) {
            timer_.stop();
            ADD_FAILURE() << "the views never reached the expected state";
            if (auto* modal = QApplication::activeModalWidget()) modal->close();
            for (auto* window : QApplication::topLevelWidgets())
                window->close();
            return;
        }
        // A step that returns false is called again on the next 10 ms tick; true ends the polling
        // for good.
        if (step_()) timer_.stop();
    }
    std::function<bool()> step_;
    QTimer timer_;
    std::chrono::steady_clock::time_point started_;
};

// A queued click runs from the event loop after the current step has returned. This matters
// because the click can open a modal box whose own loop would otherwise block inside the step.
void click_later(QAbstractButton* button) {
    QMetaObject::invokeMethod(
        button, [button] { button->click(); }, Qt::QueuedConnection);
}

// Only a visible window counts. The result is null both before the window is shown and after it
// has closed, and the save test's final check relies on the latter.
QWidget* setup_window() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "setup_window" && widget->isVisible()) return widget;
    return nullptr;
}

template <typename W>
W* part(QWidget* window, const char* name) {
    // Throwing with the widget's name makes a missing or renamed widget fail with that name
    // instead of dereferencing null.
    auto* widget = window->findChild<W*>(name);
    if (!widget) throw std::runtime_error(std::string("no widget ") + name);
    return widget;
}

// The open setup window, whose `button` is clicked once (later, from the
// event loop); nothing while the window is not shown yet.
QWidget* setup_window_clicked(const char* button, bool& clicked) {
    QWidget* window = setup_window();
    // The step runs every 10 ms. Without the `clicked` flag the button would be clicked again on
    // each tick while the window stays open.
    if (window && !clicked) {
        click_later(part<QPushButton>(window, button));
        clicked = true;
    }
    return window;
}

// Counts each call and forwards it to an optional hook. LayoutAndTexts leaves both hooks empty and
// expects both counts to stay zero.
struct ScriptedSetup : SetupActions {
    std::function<void(SetupView&)> on_browse, on_save;
    int browsed = 0, saved = 0;
    void browse(SetupView& view) override {
        ++browsed;
        if (on_browse) on_browse(view);
    }
    void save(SetupView& view) override {
        ++saved;
        if (on_save) on_save(view);
    }
};

TEST(SetupWindow, LayoutAndTexts) {
    ScriptedSetup actions;
    bool checked = false;
    // The step returns false until the window is visible. Then it checks everything in one tick
    // and closes the window.
    Poll poll([&] {
        QWidget* window = setup_window();
        if (!window) return false;
        auto* label = part<QLabel>(window, "label");
        auto* entry = part<QLineEdit>(window, "entry");
        auto* browse = part<QPushButton>(window, "browse");
        auto* hint = part<QLabel>(window, "hint");
        auto* save = part<QPushButton>(window, "save");
        EXPECT_EQ(window->windowTitle().toStdString(), TEXTS.title);
        EXPECT_EQ(label->text().toStdString(), TEXTS.label);
        EXPECT_EQ(entry->text().toStdString(), TEXTS.entry);
        EXPECT_EQ(browse->text().toStdString(), TEXTS.browse);
        EXPECT_EQ(hint->text().toStdString(), TEXTS.hint);
        EXPECT_EQ(save->text().toStdString(), TEXTS.save);

        // A frame of 16 px; row 0 the label, left-aligned at its own width.
        const QRect inner = window->rect().adjusted(16, 16, -16, -16);
        EXPECT_EQ(label->geometry().topLeft(), inner.topLeft());
        EXPECT_EQ(label->width(), label->sizeHint().width());
        // Row 1: the entry over columns 0-1, 48 digits wide, then 8 px and the button.
        EXPECT_EQ(entry->x(), inner.left());
        // A lower bound, because the grid may stretch the entry past its minimum width to fill
        // columns 0 and 1.
        EXPECT_GE(entry->width(), 48 * entry->fontMetrics().horizontalAdvance(QLatin1Char('0')));
        // `right() + 1` is the first column after the entry. An entry ending at x=300 puts the
        // button at 301 + 8 = 309.
        EXPECT_EQ(browse->x(), entry->geometry().right() + 1 + 8);
        EXPECT_EQ(browse->geometry().right(), inner.right());
        // Row 2: the grey hint 6 px below row 1; row 3: the save button
        // 16 px below it, across the whole width, ending at the frame.
        const int row1_bottom = std::max(entry->geometry().bottom(), browse->geometry().bottom());
        // The bottom of row 1 is the lower of the two widgets' bottoms, since they can differ in
        // height.
        EXPECT_EQ(hint->geometry().topLeft(), QPoint(inner.left(), row1_bottom + 1 + 6));
        EXPECT_EQ(hint->palette().color(QPalette::WindowText), QColor("#888888"));
        EXPECT_EQ(save->y(), hint->geometry().bottom() + 1 + 16);
        EXPECT_EQ(save->x(), inner.left());
        EXPECT_EQ(save->width(), inner.width());
        EXPECT_EQ(save->geometry().bottom(), inner.bottom());

        // Fixed size, and every text fits its widget.
        EXPECT_EQ(window->minimumSize(), window->maximumSize());
        EXPECT_EQ(window->size(), window->minimumSize());
        for (QWidget* widget : std::initializer_list<QWidget*>{label, entry, browse, hint, save}) {
            EXPECT_GE(widget->width(), widget->sizeHint().width()) << widget->objectName().data();
            EXPECT_GE(widget->height(), widget->sizeHint().height()) << widget->objectName().data();
        }

        // The pixel ratio is part of the file name, so grabs at different scales do not overwrite
        // each other; a ratio of 1 gives setup_window_x1.png.
        const double scale = window->devicePixelRatioF();
        std::filesystem::create_directories("screenshots");
        window->grab().save(QString("screenshots/setup_window_x%1.png").arg(scale));
        checked = true;
        window->close();  // the close button: nothing is asked of the core
        return true;
    });
    // This blocks until the window closes. The poll above does its checks from within this call's
    // event loop.
    desktop().run_setup_window(TEXTS, actions);
    EXPECT_TRUE(checked);
    EXPECT_EQ(actions.browsed + actions.saved, 0);
}

struct ShownBox {
    QMessageBox::Icon icon;
    std::string title, text;
    bool child_of_window;
};

// The save button reaches the core, whose boxes open as children of the
// window; closing through the view ends the window's run.
TEST(SetupWindow, SaveShowsTheCoresBoxesAndCloses) {
    // The hook calls the view in a fixed order. The poll reads the entry at each box: it holds
    // TEXTS.entry at the first box and "/tmp" at the second, which shows that the calls take
    // effect in sequence.
    ScriptedSetup actions;
    std::string entry_seen;
    actions.on_save = [&](SetupView& view) {
        entry_seen = view.entry_text();
        view.show_error("오류", "리플레이 폴더 경로가 올바르지 않습니다.");
        view.set_entry_text("/tmp");
        view.show_info("저장됨", "설정을 저장했습니다.");
        view.close();
    };
    std::vector<ShownBox> boxes;
    bool clicked = false;
    Poll poll([&] {
        QWidget* window = setup_window_clicked("save", clicked);
        if (!window) return false;
        // While a box's own modal loop runs, it is the active modal widget. done(Ok) ends that
        // loop, so on_save goes on to its next call.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back({box->icon(), box->windowTitle().toStdString(),
                             box->text().toStdString(), box->parentWidget() == window});
            EXPECT_EQ(part<QLineEdit>(window, "entry")->text().toStdString(),
                      boxes.size() == 1 ? TEXTS.entry : "/tmp");
            box->done(QMessageBox::Ok);
        }
        // Polling ends after the second box. The view's close() then ends run_setup_window, which
        // proves the window closes without the poll's help.
        return boxes.size() == 2;
    });
    desktop().run_setup_window(TEXTS, actions);
    EXPECT_EQ(actions.saved, 1);
    EXPECT_EQ(entry_seen, TEXTS.entry);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes[0].title, "오류");
    EXPECT_EQ(boxes[0].text, "리플레이 폴더 경로가 올바르지 않습니다.");
    EXPECT_EQ(boxes[1].icon, QMessageBox::Information);
    EXPECT_EQ(boxes[1].title, "저장됨");
    EXPECT_EQ(boxes[1].text, "설정을 저장했습니다.");
    EXPECT_TRUE(boxes[0].child_of_window && boxes[1].child_of_window);
    EXPECT_EQ(setup_window(), nullptr);
}

// The folder chooser starts where the core says; a chosen folder comes
// back as it is, a cancelled chooser as nothing.
TEST(SetupWindow, FolderChooser) {
    namespace fs = std::filesystem;
    // The chooser starts in the temporary directory, and the test picks the current directory. The
    // start is compared after fs::canonical, because the dialog reports its directory in absolute
    // form.
    const fs::path start = fs::temp_directory_path();
    const fs::path chosen = fs::current_path();
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "chosen" : "cancelled");
        ScriptedSetup actions;
        // The outer optional stays empty if browse never ran. The inner one is empty when the
        // chooser was cancelled.
        std::optional<std::optional<std::string>> result;
        actions.on_browse = [&](SetupView& view) {
            result = view.choose_folder(start.string());
            view.close();
        };
        bool clicked = false;
        std::string opened_in;
        Poll poll([&] {
            if (!setup_window_clicked("browse", clicked)) return false;
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // The chooser appears only after the queued click has run browse, so earlier ticks
            // just poll again.
            if (!chooser) return false;
            opened_in = chooser->directory().absolutePath().toStdString();
            if (accept) {
                chooser->setDirectory(QString::fromStdString(chosen.string()));
                static_cast<QDialog*>(chooser)->accept();  // public there
            } else {
                chooser->reject();
            }
            return true;
        });
        desktop().run_setup_window(TEXTS, actions);
        EXPECT_EQ(fs::path(opened_in), fs::canonical(start));
        ASSERT_TRUE(result.has_value());
        if (accept)
            EXPECT_EQ(result->value_or("(nothing)"), chosen.string());
        else
            EXPECT_FALSE(result->has_value());
    }
}

// Each case answers the same box in its own way. Escape must count as no, like the No button.
TEST(YesNoBox, AnswersAndItsParent) {
    struct Case {
        const char* answer;
        std::function<void(QMessageBox*)> act;
        bool expected;
    };
    const std::vector<Case> cases{
        {"yes", [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); }, true},
        {"no", [](QMessageBox* box) { box->button(QMessageBox::No)->click(); }, false},
        {"escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
    };
    const std::string text =
        "새 버전 1.4 이 있습니다. (현재 1.3)\n업데이트 전까지 리플레이 전송이 중지됩니다.\n\n"
        "버그 수정\n\n다운로드 페이지를 여시겠습니까?";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        bool parent_hidden = false;
        std::string title, shown, yes_text;
        Poll poll([&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return false;
            title = box->windowTitle().toStdString();
            shown = box->text().toStdString();
            yes_text = box->button(QMessageBox::Yes)->text().toStdString();
            // The test expects the box to have a parent and that parent to be hidden, rather than
            // having no parent at all.
            parent_hidden = box->parentWidget() && !box->parentWidget()->isVisible();
            c.act(box);
            return true;
        });
        // ask_yes_no blocks in the box's modal loop, and the poll answers the box from inside that
        // loop.
        EXPECT_EQ(desktop().ask_yes_no("업데이트 필요", text), c.expected);
        EXPECT_EQ(title, "업데이트 필요");
        EXPECT_EQ(shown, text);
        EXPECT_TRUE(parent_hidden);
        EXPECT_NE(yes_text.find("예"), std::string::npos) << yes_text;  // Qt's words in Korean
    }
}

// MenuEntry fields are taken here as separator, text, enabled and action id. Entries that are
// separators or disabled carry the id 0 or an id that never fires.
TEST(TrayMenu, BuiltFromTheEntriesAfresh) {
    const std::vector<MenuEntry> entries{
        {false, "VornEK 업로더 v1.3", false, 0},
        {false, "설정 창 열림 (닫은 뒤 이용)", false, 0},
        {true, "", false, 0},
        {false, "설정 열기", false, 1},
        {false, "버전 정보", true, 2},
        {false, "로그 열기", true, 3},
        {true, "", false, 0},
        {false, "종료", true, 4},
    };
    desktop();
    QMenu menu;
    std::vector<int> activated;
    // The first fill leaves one stale action. The size check below proves that the second fill
    // replaces the menu rather than adding to it.
    qt::fill_menu(menu, {{false, "old", true, 9}},
                  [&](int action) { activated.push_back(action); });
    qt::fill_menu(menu, entries, [&](int action) { activated.push_back(action); });
    const auto actions = menu.actions();
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actions[i]->isSeparator(), entries[i].separator);
        if (entries[i].separator) continue;
        EXPECT_EQ(actions[i]->text().toStdString(), entries[i].text);
        EXPECT_EQ(actions[i]->isEnabled(), entries[i].enabled);
    }
    // Index 4 carries id 2 and index 7 carries id 4. Index 3 (id 1) is disabled, so trigger() does
    // nothing and the list ends as {2, 4}.
    actions[4]->trigger();
    actions[7]->trigger();
    actions[3]->trigger();  // disabled: nothing happens
    EXPECT_EQ(activated, (std::vector<int>{2, 4}));
}

// Pumps the GUI thread's events until `done` holds (at most 5 s).
bool pump_until(const std::function<bool()>& done) {
    // 500 rounds of 10 ms bound the wait at about 5 s. The final call re-checks the condition, so
    // a condition met on the last round still counts.
    for (int i = 0; i < 500 && !done(); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(TrayView, NotifyFromAnotherThreadRunsOnTheGuiThread) {
    desktop();
    auto context = std::make_unique<QObject>();
    struct Shown {
        QString title, message;
        QThread* thread;
    };
    std::vector<Shown> shown;
    qt::QueuedTrayView view(
        *context,
        [&](const QString& title, const QString& message) {
            shown.push_back({title, message, QThread::currentThread()});
        },
        [] {});
    // The thread is joined before any events are processed, so a direct call would already have
    // filled `shown`. It stays empty only if notify queues the call.
    std::thread watcher([&] { view.notify("VornEK 업로더", "게임 등록됨 12:7"); });
    watcher.join();
    EXPECT_TRUE(shown.empty());  // queued, not shown on the calling thread
    ASSERT_TRUE(pump_until([&] { return !shown.empty(); }));
    EXPECT_EQ(shown[0].title, "VornEK 업로더");
    EXPECT_EQ(shown[0].message, "게임 등록됨 12:7");
    EXPECT_EQ(shown[0].thread, QCoreApplication::instance()->thread());

    // Queued before the tray is gone, run after: dropped. Detached: dropped.
    view.notify("VornEK 업로더", "늦은 알림");
    context.reset();
    view.notify("VornEK 업로더", "떼어진 뒤");
    // A single processEvents would run anything still queued. A count of 1 therefore shows that
    // neither later notification was delivered.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.size(), 1u);
}

TEST(TrayView, QuitBeforeTheLoopRunsStillEndsIt) {
    desktop();
    QObject context;
    QEventLoop loop;
    qt::QueuedTrayView view(
        context, [](const QString&, const QString&) {}, [&] { loop.quit(); });
    // The loop is not running yet. To reach it, the quit callback has to be delivered through the
    // event queue once exec starts, and not called directly now.
    view.quit();  // e.g. from the core's started()
    // This bounds the test at 10 s if quit never arrives.
    QTimer::singleShot(10000, &loop, [&] {
        ADD_FAILURE() << "quit never reached the loop";
        loop.quit();
    });
    loop.exec();
}

TEST(Tray, RunFailsWithoutATray) {
    if (desktop().tray_available()) GTEST_SKIP() << "this session has a system tray";
    struct Never : TrayActions {
        bool started_called = false;
        void started(std::shared_ptr<TrayView>) override { started_called = true; }
        std::vector<MenuEntry> menu() override { return {}; }
        void activate(int, TrayView&) override {}
    } actions;
    // A 2×2 image takes 12 bytes, three per pixel.
    Image icon{2, 2, std::vector<std::uint8_t>(12, 200)};
    EXPECT_THROW(desktop().run_tray(icon, "VornEK 업로더", actions), std::runtime_error);
    EXPECT_FALSE(actions.started_called);
}

TEST(TrayIcon, ImageFromTheCoresBytes) {
    // The bytes are packed RGB by rows. Two pixels in one row make 6 bytes, the first three for
    // (0,0) and the next three for (1,0).
    Image image{2, 1, {24, 26, 32, 212, 175, 55}};
    const QImage converted = qt::to_qimage(image);
    EXPECT_EQ(converted.size(), QSize(2, 1));
    EXPECT_EQ(converted.pixelColor(0, 0), QColor(24, 26, 32));
    EXPECT_EQ(converted.pixelColor(1, 0), QColor(212, 175, 55));
}

TEST(Display, ChoiceOfPlatform) {
    struct Case {
        const char* name;
        std::optional<std::string> qpa, wayland, x;
        bool wayland_opens, x_opens;
        std::vector<std::string> plugins;
        std::optional<std::string> expected;
        const char* reason_part;  // when nothing can be reached
    };
    // Every plugin the cases may ask for is present, unless a case gives its own shorter list.
    const std::vector<std::string> all{"xcb", "wayland", "offscreen", "vnc"};
    const std::vector<Case> cases{
        {"both sessions", {}, "wayland-0", ":0", true, true, all, "wayland;xcb", ""},
        {"Wayland socket gone", {}, "wayland-0", ":0", false, true, all, "xcb", ""},
        {"no Wayland plugin", {}, "wayland-0", ":0", true, true, {"xcb"}, "xcb", ""},
        {"X only", {}, {}, ":0", true, true, all, "xcb", ""},
        {"X does not open", {}, {}, ":7", true, false, all, {}, "X 디스플레이 :7"},
        {"no session at all", {}, {}, {}, true, true, all, {}, "WAYLAND_DISPLAY와 DISPLAY"},
        {"asked for offscreen", "offscreen", {}, {}, false, false, all, "offscreen", ""},
        {"asked for xcb without X", "xcb", "wayland-0", {}, true, false, all, {}, "DISPLAY 없음"},
        {"asked for a list", "wayland;xcb", {}, ":0", false, true, all, "xcb", ""},
        {"plugin with options",
         "vnc:size=800x600",
         {},
         {},
         false,
         false,
         all,
         "vnc:size=800x600",
         ""},
        {"unknown plugin", "nothing", {}, ":0", true, true, all, {}, "nothing 플러그인 없음"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session is built entirely from the case: environment values, plugin lookup in the
        // case's list, and whether each display answers. No real display is touched.
        qt::Session session{c.qpa,
                            c.wayland,
                            c.x,
                            [&](const std::string& name) {
                                return std::find(c.plugins.begin(), c.plugins.end(), name) !=
                                       c.plugins.end();
                            },
                            [&] { return c.wayland_opens; },
                            [&] { return c.x_opens; }};
        std::string error;
        const auto chosen = qt::reachable_platforms(session, error);
        EXPECT_EQ(chosen, c.expected);
        // When nothing can be reached, the error must name the cause. Matching only a part of it
        // keeps the test free of the message's exact wording.
        if (!c.expected) {
            EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
        }
    }
}

// With no display to reach, the factory gives nothing and a reason, and
// the process goes on: Qt is never asked to open a platform it would abort on.
// Run in a child process, which has no application yet.
void open_without_display() {
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":93", 1);  // no X server answers there
    // These are static for the same reason as in desktop(): the factory keeps `argc` and `argv`.
    static int argc = 1;
    static char name[] = "desktop_qt_test";
    static char* argv[] = {name, nullptr};
    std::string error;
    auto desktop = native_desktop(argc, argv)(error);
    // A null QCoreApplication instance shows the factory decided before Qt's application was ever
    // created.
    const bool ok = !desktop && !QCoreApplication::instance() &&
                    error.find("X 디스플레이 :93") != std::string::npos;
    // _Exit skips static destructors and atexit handlers. The exit code alone carries the result
    // to the parent.
    std::_Exit(ok ? 0 : 1);
}

TEST(Display, NoDisplayGivesNothingAndNoAbort) {
    // The threadsafe style runs the test binary afresh for the child. The child therefore starts
    // with no Qt application from desktop() and can check that none gets made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(open_without_display(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vek::client
