// A desktop for the core's tests: plays the user from a script and records
// what the core showed, with no display.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop.h"

namespace vek::testing {

// FakeDesktop plays the user for the core's tests without a display. Each run_setup_window call
// builds a FakeSetupView from the texts' entry, passes it with the core's actions to setup_script,
// and keeps a copy in last_setup. run_tray records the icon and tooltip, throws when tray_fails is
// set, and otherwise hands a shared FakeTrayView to actions.started before tray_script runs. It
// copies that view into tray_view once the script returns. The views record boxes, chooser starts,
// notifications, close and quit. ask_yes_no records each question, runs on_question and returns
// answer.
struct Box {
    std::string kind;  // "error" or "info"
    std::string title;
    std::string text;
    bool operator==(const Box&) const = default;
};

// The setup window as the script sees it.
class FakeSetupView final : public client::SetupView {
  public:
    // The entry starts as the texts' entry, and set_entry_text overwrites it, so later entry_text
    // reads see what the core wrote.
    explicit FakeSetupView(std::string entry) : entry_(std::move(entry)) {}
    std::string entry_text() override { return entry_; }
    void set_entry_text(const std::string& text) override { entry_ = text; }
    // Every call records its start folder and returns the same chooser_answer, so an unset answer
    // yields an empty result each time.
    std::optional<std::string> choose_folder(const std::string& start) override {
        chooser_starts.push_back(start);
        return chooser_answer;
    }
    void show_error(const std::string& title, const std::string& text) override {
        boxes.push_back({"error", title, text});
    }
    void show_info(const std::string& title, const std::string& text) override {
        boxes.push_back({"info", title, text});
    }
    void close() override { closed = true; }

    std::optional<std::string> chooser_answer;
    std::vector<std::string> chooser_starts;
    std::vector<Box> boxes;
    bool closed = false;

  private:
    std::string entry_;
};

class FakeTrayView final : public client::TrayView {
  public:
    void notify(const std::string& title, const std::string& message) override {
        if (on_notify) on_notify();
        notes.emplace_back(title, message);
    }
    std::function<void()> on_notify;  // runs first in each notification
    void quit() override { quitted = true; }
    std::vector<std::pair<std::string, std::string>> notes;
    bool quitted = false;
};

class FakeDesktop final : public client::Desktop {
  public:
    using SetupScript = std::function<void(client::SetupActions&, FakeSetupView&)>;
    using TrayScript = std::function<void(client::TrayActions&, FakeTrayView&)>;

    void run_setup_window(const client::SetupTexts& texts, client::SetupActions& actions) override {
        setup_texts.push_back(texts);
        FakeSetupView view(texts.entry);
        // With no setup_script the window returns at once, having done nothing.
        if (setup_script) setup_script(actions, view);
        // The copy is taken after the script so that last_setup holds the final entry, boxes and
        // closed flag, since the view itself ends with this call.
        last_setup = view;
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        questions.emplace_back(title, text);
        if (on_question) on_question();
        return answer;
    }
    bool tray_available() override { return has_tray; }
    void run_tray(const client::Image& image, const std::string& tip,
                  client::TrayActions& actions) override {
        ++trays;
        icon = image;
        tooltip = tip;
        // The call count, icon and tooltip are already recorded, so a test can check them after
        // the throw; actions.started is never called in that case.
        if (tray_fails) throw std::runtime_error("no icon");
        auto view = std::make_shared<FakeTrayView>();
        // The weak pointer expires once the local view and every copy the core took are gone, so a
        // test can see whether the core kept the view after run_tray.
        shown_view = view;
        // The core receives the view before any scripted action runs.
        actions.started(view);
        if (tray_script) tray_script(actions, *view);
        tray_view = *view;
    }

    SetupScript setup_script;
    TrayScript tray_script;
    // Unscripted questions are answered no.
    bool answer = false;
    std::function<void()> on_question;  // runs once the question is recorded
    bool has_tray = true;
    bool tray_fails = false;

    std::vector<client::SetupTexts> setup_texts;
    std::optional<FakeSetupView> last_setup;
    std::vector<std::pair<std::string, std::string>> questions;
    int trays = 0;
    client::Image icon;
    std::string tooltip;
    std::optional<FakeTrayView> tray_view;  // a copy, as the tray ended
    std::weak_ptr<FakeTrayView> shown_view;
};

}  // namespace vek::testing
