// Runs the built vornek_uploader in a temporary home.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.h"
#include "fake_desktop.h"
#include "log.h"
#include "platform/os.h"
#include "program.h"
#include "program_test.h"
#include "storage.h"
#include "submit_server.h"
#include "test_support.h"
#include "tray.h"
#include "update_check.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_testing::Program;
using program_testing::ProgramTest;

// The program writes its lines with the platform's line end.
std::string line_end() {
    // Wraps the platform's line end in a std::string so expected output can be built with +. The
    // tests compare whole stdout, so each expected line must end with exactly this.
    return std::string(vek::os::line_end());
}
using vek::testing::eventually;
using vek::testing::read_file;
using vek::testing::replay;
using vek::testing::write_file;

// Runs --where twice in the same home, first with no account folder and then after creating one.
// Each run must exit 0, print exactly one line, and leave client.log in the application folder
// even when nothing is found.
TEST_F(ProgramTest, WherePrintsTheReplayFolderAndCreatesTheLog) {
    struct Case {
        bool account;
        std::string expected;
    };
    const auto account = home.path() / "Documents" / "Warcraft III" / "BattleNet" / "7" / "Replays";
    // The cases run in order and the account folder is never removed, so the case without an
    // account must come first; swapped, both runs would find the folder.
    for (const auto& c : {Case{false, "리플 폴더 못 찾음"}, Case{true, account.string()}}) {
        if (c.account) fs::create_directories(account);
        Program* program = nullptr;
        // run keeps each Program alive in programs_, so the pointer stays valid for the out() read
        // on the next line.
        EXPECT_EQ(run({"--where"}, &program), 0);
        EXPECT_EQ(program->out(), c.expected + line_end());
        EXPECT_TRUE(fs::is_regular_file(app() / "client.log"));
    }
}

// With no display, a start that needs the setup window (no usable settings,
// or --setup) says that no window can be shown, names the file to write, and
// fails.
TEST_F(ProgramTest, StartWithoutSettingsNamesTheFileAndFails) {
    // Each case pairs the arguments with whether a usable config.json is written first. --setup
    // with a config still needs the window, so it fails in the same way as a start with no
    // settings.
    struct Case {
        std::vector<std::string> args;
        bool config;
    };
    const std::vector<Case> cases = {
        {{"--scan"}, false},  {{"--console"}, false}, {{}, false},
        {{"--setup"}, false}, {{"--setup"}, true},
    };
    for (const auto& c : cases) {
        // Removing config.json at each step keeps a config written for one case from reaching the
        // next.
        fs::remove(app() / "config.json");
        if (c.config) write_config(folder.string());
        Program* program = nullptr;
        EXPECT_EQ(run(c.args, &program), 1) << (c.args.empty() ? "" : c.args[0]);
        const auto out = program->out();
        // The one output line must name the config path. Counting '\n' gives 1 whether the
        // platform ends lines with "\n" or "\r\n".
        EXPECT_NE(out.find((app() / "config.json").string()), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    // None of the failing starts may reach the loopback server.
    EXPECT_EQ(server.count(), 0u);
}

// Another setup window is open: a first start and --setup show nothing and
// end at once, without taking the instance lock.
TEST_F(ProgramTest, HeldSetupPortShowsNothing) {
    // Holding the setup port here plays the part of another open setup window. The lock is kept
    // until held goes out of scope at the end of the test.
    auto held = vek::os::PortLock::acquire(vek::client::SETUP_PORT);
    if (!held) GTEST_SKIP() << "port 49722 is held by another program";
    for (bool config : {false, true}) {
        fs::remove(app() / "config.json");
        if (config) write_config(folder.string());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--setup"}, std::vector<std::string>{}}) {
            // With a config and no argument the program goes into tray mode instead of the setup
            // window, so that one pair is skipped.
            if (config && args.empty()) continue;  // that is the tray mode
            Program* program = nullptr;
            EXPECT_EQ(run(args, &program), 0);
            EXPECT_EQ(program->out(), "");
        }
    }
    // No copy got as far as the instance lock check, and no config save was started.
    EXPECT_FALSE(logged("이미 실행 중"));
    EXPECT_FALSE(fs::exists(app() / "config.json.tmp"));
}

// Two replays keep the current modification time. old.w3g has its time moved away from now, so the
// scan leaves it out and only durations 1001 and 1002 reach the server.
TEST_F(ProgramTest, ScanUploadsTodaysReplaysExactlyOnce) {
    write_file(folder / "a.w3g", replay(1001));
    write_file(folder / "b.w3g", replay(1002));
    write_file(folder / "old.w3g", replay(1003));
    vek::testing::set_mtime(folder / "old.w3g", 1'000'000'000);
    write_config(folder.string());

    Program* program = nullptr;
    EXPECT_EQ(run({"--scan"}, &program), 0);
    EXPECT_EQ(program->out(), "스캔 완료: 신규 2건 업로드" + line_end());
    // The second scan reads the state saved by the first and finds nothing new. The durations list
    // below shows that each replay was sent exactly once across both scans.
    EXPECT_EQ(run({"--scan"}, &program), 0);
    EXPECT_EQ(program->out(), "스캔 완료: 신규 0건 업로드" + line_end());
    EXPECT_EQ(server.durations(), (std::vector<long long>{1001, 1002}));
    // The league server of the build is out of reach here: uploads proceed.
    EXPECT_TRUE(logged("WARNING 업데이트 확인 실패"));
}

// The scan takes no instance lock: beside a copy that holds it, it scans.
TEST_F(ProgramTest, ScanBesideACopyHoldingTheLockStillScans) {
    // Acquiring the instance port stands in for a running console or tray copy.
    auto held = vek::os::PortLock::acquire(vek::client::INSTANCE_PORT);
    if (!held) GTEST_SKIP() << "port 49721 is held by another program";
    write_file(folder / "a.w3g", replay(5001));
    write_config(folder.string());
    Program* program = nullptr;
    EXPECT_EQ(run({"--scan"}, &program), 0);
    EXPECT_EQ(program->out(), "스캔 완료: 신규 1건 업로드" + line_end());
    EXPECT_EQ(server.durations(), std::vector<long long>{5001});
    // The busy line is never logged because the scan does not check the lock at all.
    EXPECT_FALSE(logged("이미 실행 중"));
}

TEST_F(ProgramTest, ScanThatCannotWriteTheStateFails) {
    write_file(folder / "a.w3g", replay(2001));
    write_config(folder.string());
    // A directory at the temporary file's path makes the state save fail. The scan must then exit
    // 1, print nothing to stdout, report on stderr and leave no state.json behind.
    fs::create_directories(app() / "state.json.tmp");
    Program* program = nullptr;
    EXPECT_EQ(run({"--scan"}, &program), 1);
    EXPECT_EQ(program->out(), "");
    EXPECT_NE(program->err(), "");
    EXPECT_FALSE(fs::exists(app() / "state.json"));
}

TEST_F(ProgramTest, ConsoleUploadsOnceHoldsTheLockAndEndsOnCtrlC) {
    write_file(folder / "before.w3g", replay(3001));
    write_config(folder.string());
    // interruptible lets the test send Ctrl-C later through interrupt(). Until then the console
    // copy keeps running and holds the instance lock.
    Program first({"--console"}, out_dir.path(), "first", /*interruptible=*/true);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return logged("자동 업로드 시작 — 1개 폴더 확인 중"); }, 10s));
    // The one-second pause puts after.w3g's time past the watcher's starting point, so only
    // after.w3g counts as new. before.w3g is never sent, as the later check for 3002 alone shows.
    std::this_thread::sleep_for(1s);  // past the baseline
    write_file(folder / "after.w3g", replay(3002));

    // A second copy, console or tray, finds the lock taken and leaves.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--console"}, std::vector<std::string>{}}) {
        // run waits for each second copy to end; both must exit 0 once they find the lock taken.
        EXPECT_EQ(run(args), 0);
    }
    const auto log = log_text();
    const std::string busy = "INFO 이미 실행 중 — 종료";
    EXPECT_NE(log.find(busy), std::string::npos) << log;
    // find and rfind return different offsets only if the busy line appears at least twice, once
    // for each copy.
    EXPECT_NE(log.find(busy), log.rfind(busy)) << "once for each copy";
    // The server counts the upload before the client has saved its state.
    EXPECT_TRUE(
        eventually([&] { return server.count() == 1 && fs::exists(app() / "state.json"); }, 15s));

    // After Ctrl-C the process must end with status 0, without logging the stop line. The saved
    // state must list exactly one uploaded replay.
    first.interrupt();
    EXPECT_EQ(first.wait(5s), std::optional<int>(0));
    EXPECT_EQ(server.durations(), std::vector<long long>{3002});
    EXPECT_FALSE(logged("자동 업로드 중지"));
    EXPECT_EQ(nlohmann::json::parse(read_file(app() / "state.json"))["uploaded"].size(), 1u);
    // Whoever started the console mode sees the log as it is written.
    const auto err = first.err();
    EXPECT_NE(err.find("INFO 자동 업로드 시작 — 1개 폴더 확인 중"), std::string::npos) << err;
    EXPECT_NE(err.find("INFO 등록됨 "), std::string::npos) << err;
}

// The start-up flow in this process, with a scripted desktop.
class ProgramFlowTest : public ::testing::Test {
  protected:
    // Opens the log in the application folder before each flow test, so that run_program's records
    // land in client.log. It also creates the replay folder that the scripted setup types in.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(vek::client::open_log(vek::client::app_dir(), error)) << error;
        fs::create_directories(folder);
    }
    // Closes the log after each test so that the next test opens it afresh.
    void TearDown() override { vek::client::close_log(); }

    // Calls run_program in this process with a factory that wraps the fixture's FakeDesktop in a
    // Borrowed. The program owns and destroys the wrapper, while desktop keeps the recorded texts,
    // questions and tray count for the checks.
    vek::client::RunResult start(std::string_view arg, const vek::client::Reach& reach = {}) {
        return vek::client::run_program(
            arg,
            [this](std::string&) {
                return std::unique_ptr<vek::client::Desktop>(new Borrowed(desktop));
            },
            reach);
    }
    // The script presses "저장" with the test's folder typed in (or closes).
    void user_saves(bool saves) {
        // The script types the folder and then, only when saves is true, presses save. With saves
        // false the window just returns, which the program treats as closed without saving.
        desktop.setup_script = [this, saves](vek::client::SetupActions& actions,
                                             vek::testing::FakeSetupView& view) {
            view.set_entry_text(folder.string());
            if (saves) actions.save(view);
        };
    }

    // Lends the test's desktop to the program, which owns what it opens.
    struct Borrowed final : vek::client::Desktop {
        // Forwards each Desktop call to the referenced desktop. It holds only a reference, so
        // destroying it leaves the fixture's desktop and its records intact.
        explicit Borrowed(vek::client::Desktop& d) : d(d) {}
        void run_setup_window(const vek::client::SetupTexts& t,
                              vek::client::SetupActions& a) override {
            d.run_setup_window(t, a);
        }
        bool ask_yes_no(const std::string& t, const std::string& x) override {
            return d.ask_yes_no(t, x);
        }
        bool tray_available() override { return d.tray_available(); }
        void run_tray(const vek::client::Image& i, const std::string& t,
                      vek::client::TrayActions& a) override {
            d.run_tray(i, t, a);
        }
        // Must not outlive the fixture's desktop; each start() returns before the fixture is torn
        // down.
        vek::client::Desktop& d;
    };

    vek::testing::TempHome home;
    // Declared after home, because members are initialized in declaration order and this path
    // reads home.path().
    fs::path folder = home.path() / "replays";
    vek::testing::FakeDesktop desktop;
};

TEST_F(ProgramFlowTest, FirstStartSavesThenGoesOnIntoTheTray) {
    // Tray mode takes the instance lock, so the test is skipped when another program already holds
    // that port.
    if (!vek::os::PortLock::probe_free(vek::client::INSTANCE_PORT))
        GTEST_SKIP() << "port 49721 is held by another program";
    user_saves(true);
    // The tray script quits at once, so run_program returns after a single tray run.
    desktop.tray_script = [](vek::client::TrayActions& actions, vek::testing::FakeTrayView& view) {
        actions.activate(vek::client::ACTION_QUIT, view);
    };
    // With no config, the empty argument first shows the setup window once and then, after the
    // save, goes straight into the tray. end_now is set on this path.
    const auto result = start("");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.end_now);
    EXPECT_EQ(desktop.setup_texts.size(), 1u);
    EXPECT_EQ(desktop.trays, 1);
    // load_config reads back the file that the setup window's save wrote.
    const auto saved = vek::client::load_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->replay_dir, folder.string());
}

// Closed without saving: the program ends, takes no lock, starts nothing.
TEST_F(ProgramFlowTest, FirstStartClosedWithoutSavingEnds) {
    user_saves(false);
    // With no config every mode needs the window. Closing it returns status 0 without end_now for
    // each mode, so the fake records four windows and no tray.
    for (std::string_view arg : {"", "--console", "--scan", "--setup"}) {
        const auto result = start(arg);
        EXPECT_EQ(result.status, 0) << arg;
        EXPECT_FALSE(result.end_now);
    }
    EXPECT_EQ(desktop.setup_texts.size(), 4u);
    EXPECT_EQ(desktop.trays, 0);
    // Neither the config nor the state file is created.
    EXPECT_FALSE(fs::exists(home.app_folder() / "config.json"));
    EXPECT_FALSE(fs::exists(home.app_folder() / "state.json"));
}

// --setup opens the window with the saved settings and ends after it,
// saved or not; no tray, no lock.
TEST_F(ProgramFlowTest, SetupOnlyOpensTheWindow) {
    // The settings are saved first so that the window's entry starts with the folder. The later
    // check shows that server_url survives even after the second run saves.
    vek::client::save_config({"https://mine.example", folder.string(), {}});
    for (bool saves : {false, true}) {
        user_saves(saves);
        const auto result = start("--setup");
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.end_now);
    }
    ASSERT_EQ(desktop.setup_texts.size(), 2u);
    EXPECT_EQ(desktop.setup_texts[0].entry, folder.string());
    EXPECT_EQ(desktop.trays, 0);
    EXPECT_EQ(vek::client::load_config()->server_url, "https://mine.example");
}

// The update check against the test's league server, reached through the
// program's seam, and the pages the prompt opens recorded instead of shown.
class UpdateFlowTest : public ProgramFlowTest {
  protected:
    // The base SetUp runs first to open the log and create the folder. reset then clears the
    // global update results a previous test may have left, and save_config points the client at
    // this test's server.
    void SetUp() override {
        ProgramFlowTest::SetUp();
        reset();
        vek::client::save_config({server.url(), folder.string(), {}});
        // update_base and open_url are the program's seams. The update check goes to the local
        // server, and each page the prompt opens is recorded in opened; when opens is false,
        // opening fails with an error.
        reach.update_base = server.url();
        reach.open_url = [this](const std::string& url, std::string& error) {
            opened.push_back(url);
            if (!opens) error = "no browser";
            return opens;
        };
        // The tray quits at once, so each start ends right after the update prompt and one tray
        // run.
        desktop.tray_script = [](vek::client::TrayActions& actions,
                                 vek::testing::FakeTrayView& view) {
            actions.activate(vek::client::ACTION_QUIT, view);
        };
    }
    // Clears the globals before the base teardown closes the log, so they do not carry over into
    // later tests.
    void TearDown() override {
        reset();
        ProgramFlowTest::TearDown();
    }
    // OUTDATED and LATEST_INFO are process-wide, so each case and each test must start with them
    // cleared.
    static void reset() {
        vek::client::OUTDATED = false;
        vek::client::LATEST_INFO = nlohmann::ordered_json::object();
    }
    // Reads client.log in the home's application folder. log_messages below takes a size offset
    // into it so that only the current case's records are counted.
    std::string log_text() const { return read_file(home.app_folder() / "client.log"); }

    vek::testing::SubmitServer server;
    vek::client::Reach reach;
    std::vector<std::string> opened;
    bool opens = true;
};

// A manifest newer than the build, with a download url and notes. Its version 9.9 appears in the
// warning line the test counts.
const nlohmann::ordered_json NEWER = {
    {"version", "9.9"}, {"url", "https://dl.example/new"}, {"notes", "고침"}};

// Each case sets the yes/no answer and whether opening the page succeeds. Yes opens the manifest
// url, no opens nothing, and yes with a failed open records the url and logs the warning once.
TEST_F(UpdateFlowTest, PromptOpensThePageOnYesOnly) {
    if (!vek::os::PortLock::probe_free(vek::client::INSTANCE_PORT))
        GTEST_SKIP() << "port 49721 is held by another program";
    server.manifest(200, NEWER.dump(), "application/json");
    struct Case {
        bool answer;
        bool opens;
        std::vector<std::string> opened;
        bool warning;  // the page could not be opened
    };
    const Case cases[] = {
        {true, true, {"https://dl.example/new"}, false},
        {false, true, {}, false},
        {true, false, {"https://dl.example/new"}, true},
    };
    const std::string warning = "WARNING 새 버전 9.9 있음 — 업데이트 필요";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        reset();
        desktop.answer = c.answer;
        desktop.questions.clear();
        opens = c.opens;
        opened.clear();
        // Taking the log size before the start lets the count below ignore records from earlier
        // cases.
        const std::size_t offset = log_text().size();
        const auto result = start("", reach);
        EXPECT_TRUE(result.end_now) << "the tray ran after the answer";
        EXPECT_EQ(desktop.questions,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"업데이트 필요", vek::client::update_prompt_text(NEWER)}}));
        EXPECT_EQ(opened, c.opened);
        const auto records = vek::testing::log_messages(log_text(), offset);
        EXPECT_EQ(std::count(records.begin(), records.end(), warning), c.warning ? 1 : 0);
        // The flag stays set in every case, including after a "no", because the outdated state
        // does not depend on the answer.
        EXPECT_TRUE(vek::client::OUTDATED) << "uploads are held back whatever the answer";
    }
}

// The console mode shows the box too when a desktop is there. It runs until
// the process ends: the script ends this run from inside the box, with what
// the program does not catch.
TEST_F(UpdateFlowTest, ConsoleModeAsksToo) {
    if (!vek::os::PortLock::probe_free(vek::client::INSTANCE_PORT))
        GTEST_SKIP() << "port 49721 is held by another program";
    server.manifest(200, NEWER.dump(), "application/json");
    // A local type that no program code can catch. Throwing it from the question hook unwinds
    // run_program, which would otherwise keep watching in console mode.
    struct EndOfRun {};
    desktop.on_question = [] { throw EndOfRun{}; };
    EXPECT_THROW(start("--console", reach), EndOfRun);
    ASSERT_EQ(desktop.questions.size(), 1u);
    EXPECT_EQ(desktop.questions[0].first, "업데이트 필요");
}

// An old version's scan prints the download page and sends nothing; a
// current one scans.
TEST_F(UpdateFlowTest, ScanOfAnOldVersionSaysSoAndSendsNothing) {
    write_file(folder / "a.w3g", replay(4001));
    struct Case {
        nlohmann::ordered_json manifest;
        std::string line;
    };
    // The start of the line an outdated scan prints, followed by the download page.
    const std::string old =
        "구버전(" + std::string(vek::client::VERSION) + ") — 업데이트 후 사용하세요: ";
    // A manifest with a url prints that url. One without a url prints DEFAULT_SERVER instead. One
    // whose version matches VERSION scans normally and uploads a.w3g.
    const Case cases[] = {
        {NEWER, old + "https://dl.example/new"},
        {{{"version", "9.9"}}, old + std::string(vek::client::DEFAULT_SERVER)},
        {{{"version", std::string(vek::client::VERSION)}}, "스캔 완료: 신규 1건 업로드"},
    };
    for (const auto& c : cases) {
        reset();
        server.manifest(200, c.manifest.dump(), "application/json");
        ::testing::internal::CaptureStdout();
        const auto result = start("--scan", reach);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.status, 0);
        // Strips the trailing line end, whichever one the platform writes, before comparing.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        EXPECT_EQ(out, c.line);
        // The server count is cumulative across cases: it stays 0 through both outdated cases and
        // becomes 1 only with the current version.
        EXPECT_EQ(server.count(), c.line.starts_with(old) ? 0u : 1u);
    }
    EXPECT_TRUE(desktop.questions.empty()) << "the scan asks nothing";
}

// update_prompt_text combines the manifest's version and notes with the running version. With no
// notes the surrounding blank lines remain, leaving four line breaks in a row.
TEST(UpdatePrompt, TextAndPage) {
    nlohmann::ordered_json manifest = {
        {"version", "1.4"}, {"url", "https://dl.example/x"}, {"notes", "고침"}};
    EXPECT_EQ(vek::client::update_prompt_text(manifest),
              "새 버전 1.4 이 있습니다. (현재 1.3)\n업데이트 전까지 리플레이 전송이 "
              "중지됩니다.\n\n고침\n\n다운로드 페이지를 여시겠습니까?");
    manifest.erase("notes");
    EXPECT_EQ(vek::client::update_prompt_text(manifest),
              "새 버전 1.4 이 있습니다. (현재 1.3)\n업데이트 전까지 리플레이 전송이 "
              "중지됩니다.\n\n\n\n다운로드 페이지를 여시겠습니까?");

    // The page used whenever the manifest's url is not accepted.
    const std::string fallback = std::string(vek::client::DEFAULT_SERVER) + "/uploader/";
    struct Case {
        nlohmann::ordered_json url;
        std::string page;
    };
    // https and upper-case HTTP urls pass through unchanged. Other schemes, bare paths,
    // option-like text, an empty string, a null value and, below, a missing key all give the
    // fallback.
    const Case cases[] = {
        {"https://dl.example/x", "https://dl.example/x"},
        {"HTTP://dl.example/x", "HTTP://dl.example/x"},
        {"file:///etc/passwd", fallback},
        {"javascript:alert(1)", fallback},
        {"/usr/bin/xterm", fallback},
        {"--help", fallback},
        {"", fallback},
        {nullptr, fallback},
    };
    for (const auto& c : cases) {
        nlohmann::ordered_json m = {{"version", "1.4"}, {"url", c.url}};
        EXPECT_EQ(vek::client::update_page(m), c.page) << c.url.dump();
    }
    EXPECT_EQ(vek::client::update_page({{"version", "1.4"}}), fallback);
}

}  // namespace
