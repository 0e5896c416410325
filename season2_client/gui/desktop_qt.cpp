// The desktop in Qt 6 Widgets: the setup window, the yes/no box and the
// tray. Every text, every decision and the icon's pixels come from the core;
// these views draw them and forward clicks.
#include "desktop_qt.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "native_desktop.h"

namespace vek::client {
namespace qt {
namespace {

std::optional<std::string> _env(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, the same as a missing one.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> _split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts are dropped. For "a::b": "a" is taken at 0..1, the empty part at 2 is skipped,
    // "b" is taken at 3..4, and start then becomes 5 and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool _x_display_opens() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // The error flag, and not only the pointer, tells whether the display opened; the connection
    // is closed either way because only reachability matters.
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return ok;
}

// The compositor's socket: WAYLAND_DISPLAY, relative to XDG_RUNTIME_DIR
// unless it is a full path.
bool _wayland_socket_opens() {
    auto name = _env("WAYLAND_DISPLAY");
    if (!name) return false;
    std::string path = *name;
    // front() is valid here because _env never returns an empty string.
    if (path.front() != '/') {
        auto runtime = _env("XDG_RUNTIME_DIR");
        if (!runtime) return false;
        path = *runtime + "/" + path;
    }
    sockaddr_un address{};
    // The path must leave room for a terminating zero; address was zero-filled, so copying without
    // it still leaves the path terminated.
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting proves a compositor is listening; the socket is closed at once because only
    // reachability is tested.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// A platform plugin is found in Qt's plugin folder or in one named by
// QT_PLUGIN_PATH or QT_QPA_PLATFORM_PLUGIN_PATH ("wayland" is the file
// libqwayland-generic.so).
bool _plugin_present(const std::string& name) {
    // The search order is Qt's own plugin folder, then each QT_PLUGIN_PATH entry with "platforms"
    // appended, then QT_QPA_PLATFORM_PLUGIN_PATH as written, since that one already names the
    // platforms folder.
    std::vector<std::filesystem::path> folders{
        std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) /
        "platforms"};
    if (auto paths = _env("QT_PLUGIN_PATH"))
        for (const auto& folder : _split(*paths, ':'))
            folders.push_back(std::filesystem::path(folder) / "platforms");
    if (auto folder = _env("QT_QPA_PLATFORM_PLUGIN_PATH")) folders.emplace_back(*folder);
    // The error_code overload makes an unreadable folder count as absent instead of throwing.
    std::error_code ec;
    for (const auto& folder : folders)
        for (const auto* suffix : {".so", "-generic.so"})
            if (std::filesystem::exists(folder / ("libq" + name + suffix), ec)) return true;
    return false;
}

std::string _join(const std::vector<std::string>& parts, const char* separator) {
    std::string joined;
    for (const auto& part : parts)
        joined += (joined.empty() ? "" : separator) + part;
    return joined;
}

}  // namespace

// The environment and the three probes are bundled so reachable_platforms can be tested with fake
// ones.
Session this_session() {
    return Session{_env("QT_QPA_PLATFORM"), _env("WAYLAND_DISPLAY"), _env("DISPLAY"),
                   _plugin_present,         _wayland_socket_opens,   _x_display_opens};
}

// QT_QPA_PLATFORM, when set, decides which platforms are tried; otherwise Wayland is listed before
// X. Each platform needs its plugin and a display that opens. For example, with
// WAYLAND_DISPLAY=wayland-0, DISPLAY=:0 and no Wayland plugin, the result is "xcb". The reasons
// are reported only when no platform is left.
std::optional<std::string> reachable_platforms(const Session& session, std::string& error) {
    std::vector<std::string> wanted;
    if (session.qpa_platform) {
        wanted = _split(*session.qpa_platform, ';');
    } else {
        if (session.wayland_display) wanted.push_back("wayland");
        if (session.x_display) wanted.push_back("xcb");
    }
    if (wanted.empty()) {
        error = "화면 없음: WAYLAND_DISPLAY와 DISPLAY가 모두 비어 있음";
        return std::nullopt;
    }
    std::vector<std::string> reachable, reasons;
    for (const auto& entry : wanted) {
        // Options after ':' are cut for the checks but kept in the entry passed to Qt.
        const std::string name = entry.substr(0, entry.find(':'));  // "vnc:size=…"
        if (!session.plugin_present(name)) {
            reasons.push_back(name + " 플러그인 없음");
        } else if (name == "xcb" && !session.x_opens()) {
            reasons.push_back("X 디스플레이 " + session.x_display.value_or("(DISPLAY 없음)") +
                              " 연결 실패");
        } else if (name.starts_with("wayland") && !session.wayland_opens()) {
            reasons.push_back("Wayland 디스플레이 " +
                              session.wayland_display.value_or("(WAYLAND_DISPLAY 없음)") +
                              " 연결 실패");
        } else {
            reachable.push_back(entry);
        }
    }
    if (reachable.empty()) {
        error = "화면 없음: " + _join(reasons, ", ");
        return std::nullopt;
    }
    return _join(reachable, ";");
}

QImage to_qimage(const Image& image) {
    // QImage only wraps the buffer with rows of width*3 bytes; copy() gives the result its own
    // pixels so it outlives `image`.
    return QImage(image.rgb.data(), image.width, image.height, image.width * 3,
                  QImage::Format_RGB888)
        .copy();
}

void fill_menu(QMenu& menu, const std::vector<MenuEntry>& entries,
               const std::function<void(int)>& activate) {
    // The menu is refilled each time it shows, so the old actions, which the menu owns, are
    // removed first.
    menu.clear();
    for (const auto& entry : entries) {
        if (entry.separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(entry.text));
        action->setEnabled(entry.enabled);
        // The menu is the connection's context, so the connection ends with it; `activate` and the
        // id are captured by value because `entries` is temporary.
        QObject::connect(action, &QAction::triggered, &menu,
                         [activate, id = entry.action] { activate(id); });
    }
}

QueuedTrayView::QueuedTrayView(QObject& context, Show show, std::function<void()> quit)
    : context_(&context), show_(std::move(show)), quit_(std::move(quit)) {}

void QueuedTrayView::notify(const std::string& title, const std::string& message) {
    // The mutex orders this call against detach: once detach has returned, nothing new is queued.
    std::lock_guard lock(mutex_);
    if (!context_) return;
    // The call is bound to the context: when the context is gone before the
    // queued call runs, Qt drops it.
    QMetaObject::invokeMethod(
        context_.data(),
        [show = show_, title = QString::fromStdString(title),
         message = QString::fromStdString(message)] { show(title, message); },
        Qt::QueuedConnection);
}

void QueuedTrayView::quit() {
    std::lock_guard lock(mutex_);
    // The quit is queued too, so a call from another thread, or from inside a menu handler, ends
    // the loop on the tray's thread after the current event.
    if (context_) QMetaObject::invokeMethod(context_.data(), quit_, Qt::QueuedConnection);
}

void QueuedTrayView::detach() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
}

namespace {

// Runs a call of the core inside Qt's event loop, where an exception must
// not pass: it is kept, the loop ends, and the caller rethrows it.
class Guard {
  public:
    explicit Guard(QEventLoop& loop) : loop_(loop) {}
    template <typename F>
    void operator()(F&& call) {
        try {
            call();
        } catch (...) {
            // Only the first exception is kept; any later ones are dropped while the loop ends.
            if (!error_) error_ = std::current_exception();
            loop_.quit();
        }
    }
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

  private:
    QEventLoop& loop_;
    std::exception_ptr error_;
};

// The folder entry: as wide as 48 digits of its font besides its frame.
class FolderEntry final : public QLineEdit {
  public:
    using QLineEdit::QLineEdit;
    QSize sizeHint() const override {
        // Qt sizes an entry for 17 "x"; widen it to 48 digits.
        QSize size = QLineEdit::sizeHint();
        const QFontMetrics metrics = fontMetrics();
        size.rwidth() +=
            48 * metrics.horizontalAdvance(QLatin1Char('0')) - 17 * metrics.horizontalAdvance('x');
        return size;
    }
};

// A cell of the grid with space on its left and above.
QLayout* _padded(QWidget* widget, int left, int top, Qt::Alignment alignment = {}) {
    auto* box = new QVBoxLayout;
    box->setContentsMargins(left, top, 0, 0);
    box->setSpacing(0);
    box->addWidget(widget, 0, alignment);
    return box;
}

QString _q(const std::string& text) {
    return QString::fromStdString(text);
}

class SetupWindow final : public QWidget, public SetupView {
  public:
    SetupWindow(const SetupTexts& texts, SetupActions& actions, QEventLoop& loop, Guard& guard)
        : loop_(loop), chooser_title_(_q(texts.label)) {
        setObjectName("setup_window");
        setWindowTitle(_q(texts.title));
        auto* label = new QLabel(_q(texts.label));
        entry_ = new FolderEntry(_q(texts.entry));
        auto* browse = new QPushButton(_q(texts.browse));
        auto* hint = new QLabel(_q(texts.hint));
        auto* save = new QPushButton(_q(texts.save));
        label->setObjectName("label");
        entry_->setObjectName("entry");
        browse->setObjectName("browse");
        hint->setObjectName("hint");
        save->setObjectName("save");
        QPalette grey = hint->palette();
        grey.setColor(QPalette::WindowText, QColor(136, 136, 136));
        hint->setPalette(grey);
        label->setBuddy(entry_);  // the entry's name for screen readers

        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(16, 16, 16, 16);
        grid->setSpacing(0);
        grid->setSizeConstraint(QLayout::SetFixedSize);  // no resizing
        grid->addWidget(label, 0, 0, Qt::AlignLeft);
        // The entry spans columns 0 and 1 with Browse in column 2; the hint and Save each span all
        // three columns.
        grid->addWidget(entry_, 1, 0, 1, 2);
        grid->addLayout(_padded(browse, 8, 0), 1, 2);
        grid->addLayout(_padded(hint, 0, 6, Qt::AlignLeft), 2, 0, 1, 3);
        grid->addLayout(_padded(save, 0, 16), 3, 0, 1, 3);

        connect(browse, &QPushButton::clicked, this,
                [this, &actions, &guard] { guard([&] { actions.browse(*this); }); });
        auto on_save = [this, &actions, &guard] { guard([&] { actions.save(*this); }); };
        connect(save, &QPushButton::clicked, this, on_save);
        // Pressing Enter in the entry does the same as Save.
        connect(entry_, &QLineEdit::returnPressed, this, on_save);
        entry_->setFocus();
    }

    std::string entry_text() override { return entry_->text().toStdString(); }
    void set_entry_text(const std::string& text) override { entry_->setText(_q(text)); }

    std::optional<std::string> choose_folder(const std::string& start) override {
        const QString folder = QFileDialog::getExistingDirectory(this, chooser_title_, _q(start));
        if (folder.isEmpty()) return std::nullopt;
        // Qt returns '/' separators; the core gets the platform's own separators.
        return QDir::toNativeSeparators(folder).toStdString();
    }

    void show_error(const std::string& title, const std::string& text) override {
        // exec() is modal to the window, so the core's call returns only after the box is
        // dismissed.
        QMessageBox(QMessageBox::Critical, _q(title), _q(text), QMessageBox::Ok, this).exec();
    }
    void show_info(const std::string& title, const std::string& text) override {
        QMessageBox(QMessageBox::Information, _q(title), _q(text), QMessageBox::Ok, this).exec();
    }
    void close() override { QWidget::close(); }

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Every close, whether by close() or by the window manager, ends the nested loop, so
        // run_setup_window returns.
        event->accept();
        loop_.quit();
    }

  private:
    QEventLoop& loop_;
    QString chooser_title_;
    FolderEntry* entry_ = nullptr;
};

// Qt keeps a reference to its arguments for the application's lifetime:
// the program's own name and the chosen platform, nothing else of the
// command line (the program's options are not Qt's).
struct Arguments {
    Arguments(std::string program_name, std::string platforms)
        : program(std::move(program_name)), platform(std::move(platforms)) {}
    Arguments(const Arguments&) = delete;  // argv points into the strings
    Arguments& operator=(const Arguments&) = delete;

    // The three strings are declared before argv, so they exist when argv is built from pointers
    // into their buffers; this is also why copying is deleted.
    std::string program, option = "-platform", platform;
    std::vector<char*> argv{program.data(), option.data(), platform.data(), nullptr};
    // The three arguments are the program name, "-platform" and the platform list; the null
    // pointer ends argv.
    int argc = 3;
};

class QtDesktop final : public Desktop {
  public:
    // arguments_ is declared before app_, so it is built first and destroyed after QApplication,
    // which keeps argc and argv.
    explicit QtDesktop(std::unique_ptr<Arguments> arguments)
        : arguments_(std::move(arguments)), app_(arguments_->argc, arguments_->argv.data()) {
        // Otherwise, closing the setup window or a yes/no box would quit the application before
        // the tray runs.
        QApplication::setQuitOnLastWindowClosed(false);
        // Qt's own words (Yes, No, Cancel, the folder chooser) in Korean, like the rest.
        if (translator_.load("qtbase_ko", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QApplication::installTranslator(&translator_);
    }

    void run_setup_window(const SetupTexts& texts, SetupActions& actions) override {
        QEventLoop loop;
        Guard guard(loop);
        // The loop and the guard are declared before the window, whose handlers refer to them, so
        // both outlive it.
        SetupWindow window(texts, actions, loop, guard);
        window.show();
        // A window that did not become visible could not be shown anywhere, and waiting on a loop
        // that nothing can end would hang.
        if (!window.isVisible()) throw std::runtime_error("설정 창을 만들 수 없음");
        loop.exec();
        // The exception is rethrown only after the loop has ended, outside Qt's event dispatch.
        guard.rethrow();
    }

    bool ask_yes_no(const std::string& title, const std::string& text) override {
        // The hidden parent covers the screen, so the box opens in its middle.
        QWidget parent;
        if (QScreen* screen = QApplication::primaryScreen())
            parent.setGeometry(screen->availableGeometry());
        QMessageBox box(QMessageBox::Question, _q(title), _q(text),
                        QMessageBox::Yes | QMessageBox::No, &parent);
        // Enter answers yes; Escape answers no.
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }

    bool tray_available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    void run_tray(const Image& image, const std::string& tooltip, TrayActions& actions) override {
        if (!tray_available()) throw std::runtime_error("시스템 트레이 없음");
        QEventLoop loop;
        Guard guard(loop);
        QSystemTrayIcon icon(QIcon(QPixmap::fromImage(to_qimage(image))));
        if (icon.icon().isNull()) throw std::runtime_error("트레이 아이콘을 그릴 수 없음");
        icon.setToolTip(_q(tooltip));
        // The view outlives this call, detached, for as long as the core's
        // notification hook keeps it: the watcher's thread may still be
        // calling it while the tray ends.
        auto shared_view = std::make_shared<QueuedTrayView>(
            icon,
            [&icon](const QString& title, const QString& message) {
                // The tray icon's own image is used for the notification.
                icon.showMessage(title, message, icon.icon());
            },
            [&loop] { loop.quit(); });
        QueuedTrayView& view = *shared_view;
        struct DetachOnExit {
            QueuedTrayView& view;
            ~DetachOnExit() { view.detach(); }  // before the icon goes, on every path
        } detach_on_exit{view};
        QMenu menu;
        // `view` is passed by reference; shared_view keeps it alive for this whole call.
        auto activate = [&](int action) { guard([&] { actions.activate(action, view); }); };
        auto refill = [&] { guard([&] { fill_menu(menu, actions.menu(), activate); }); };
        refill();
        // The first refill runs before the icon shows; refilling on aboutToShow makes each opening
        // reflect the core's current state.
        QObject::connect(&menu, &QMenu::aboutToShow, &menu, refill);
        icon.setContextMenu(&menu);  // a click on the icon itself does nothing
        icon.show();
        if (!icon.isVisible()) throw std::runtime_error("트레이 아이콘을 표시할 수 없음");
        // The core receives the view only once the icon is visible; from then on other threads may
        // call notify.
        actions.started(shared_view);
        loop.exec();
        guard.rethrow();
    }

  private:
    std::unique_ptr<Arguments> arguments_;
    QApplication app_;
    QTranslator translator_;
};

}  // namespace
}  // namespace qt

DesktopFactory native_desktop(int& argc, char** argv) {
    // The program name is copied into the factory so the factory no longer needs argv;
    // "vornek_uploader" is used when argv[0] is missing.
    std::string program = argc > 0 && argv[0] ? argv[0] : "vornek_uploader";
    return [program](std::string& error) -> std::unique_ptr<Desktop> {
        // A process holds one application object, so a second desktop is refused instead of
        // building another.
        if (QCoreApplication::instance()) {
            error = "화면이 이미 열려 있음";
            return nullptr;
        }
        auto platforms = qt::reachable_platforms(qt::this_session(), error);
        // reachable_platforms has already written the reason into `error`.
        if (!platforms) return nullptr;
        return std::make_unique<qt::QtDesktop>(
            std::make_unique<qt::Arguments>(program, *platforms));
    };
}

}  // namespace vek::client
