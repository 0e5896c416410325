// What the program asks of a desktop toolkit: the setup window, a yes/no
// box, and the tray. A toolkit's views (gui/) only draw and forward clicks
// through these interfaces; every decision, every text and the icon's
// pixels come from the core (setup_window.h, tray.h, icon.h, program.h). Nothing
// here names a toolkit type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "icon.h"

namespace vek::client {

// The setup window's texts, all from the core.
struct SetupTexts {
    std::string title;
    std::string label;   // row 0
    std::string entry;   // row 1, the entry's starting text
    std::string browse;  // row 1, the button beside the entry
    std::string hint;    // row 2, grey
    std::string save;    // row 3
};

// The open setup window, as the core drives it. Called on the window's thread.
class SetupView {
  public:
    virtual ~SetupView() = default;
    virtual std::string entry_text() = 0;
    virtual void set_entry_text(const std::string& text) = 0;
    // The system's folder chooser, starting in `start`; nothing when cancelled.
    virtual std::optional<std::string> choose_folder(const std::string& start) = 0;
    // Modal boxes, children of the window.
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    // Closes the window; the view's run call then returns.
    virtual void close() = 0;
};

// What the setup window's two buttons do.
class SetupActions {
  public:
    virtual ~SetupActions() = default;
    virtual void browse(SetupView& view) = 0;
    virtual void save(SetupView& view) = 0;
};

// One entry of the tray menu.
struct MenuEntry {
    bool separator = false;
    std::string text;
    bool enabled = false;
    int action = 0;  // passed back to TrayActions::activate
};

// The running tray, as the core drives it.
class TrayView {
  public:
    virtual ~TrayView() = default;
    // A notification of the icon with a title. Safe from any thread: a call
    // from another thread is queued to the tray's thread. Failures are ignored.
    virtual void notify(const std::string& title, const std::string& message) = 0;
    // Ends the tray loop; the view's run call then returns.
    virtual void quit() = 0;
};

// What the tray asks of the core. Called on the tray's thread.
class TrayActions {
  public:
    virtual ~TrayActions() = default;
    // The icon and its menu exist and the loop is about to run. Whoever
    // keeps `view` keeps it alive: it may be called (and it drops the call)
    // after the loop has ended and the desktop is gone.
    virtual void started(std::shared_ptr<TrayView> view) = 0;
    // The menu's entries, asked afresh each time the menu is about to show.
    virtual std::vector<MenuEntry> menu() = 0;
    virtual void activate(int action, TrayView& view) = 0;
};

// One desktop session. Every call runs on the thread that made the desktop.
class Desktop {
  public:
    virtual ~Desktop() = default;
    // Shows the setup window and runs until it closes. Throws
    // std::runtime_error when the window cannot be created.
    virtual void run_setup_window(const SetupTexts& texts, SetupActions& actions) = 0;
    // A yes/no box on a hidden parent window; true for yes. Throws
    // std::runtime_error when it cannot be shown.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    // Whether the desktop has a system tray to put an icon in.
    virtual bool tray_available() = 0;
    // Shows the icon with its tooltip and runs the tray loop until
    // TrayView::quit. No menu entry is the icon's default action. Throws
    // std::runtime_error when the icon, the menu or the loop cannot be made.
    virtual void run_tray(const Image& icon, const std::string& tooltip, TrayActions& actions) = 0;
};

// Opens the desktop when one can be reached; otherwise nothing, with the
// reason in `error`. Never aborts the process.
using DesktopFactory = std::function<std::unique_ptr<Desktop>(std::string& error)>;

}  // namespace vek::client
