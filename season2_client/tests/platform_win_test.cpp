// The Windows platform layer against real files, sockets and processes.
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
// After windows.h, which defines the types it uses.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "path_text.h"
#include "platform/error_text.h"
#include "platform/os.h"
#include "platform/wide.h"
#include "storage.h"
#include "test_support.h"
#include "vek/digest.h"
#include "vek/parse.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vek::client::path_of;
using vek::client::text_of;
using vek::testing::eventually;
using vek::testing::TempDir;

// A copy of this test program started with VEK_TEST_HOLD="lock|append" and
// VEK_TEST_FILE: it takes the lock on (or opens for appending) that file,
// writes "<file>.held", and keeps it until "<file>.release" appears; an
// append holder then writes "child" through its handle before it ends.
void _hold_if_asked() {
    const auto mode = vek::os::env("VEK_TEST_HOLD");
    const auto file = vek::os::env("VEK_TEST_FILE");
    if (!mode || !file) return;
    const fs::path path = path_of(*file);
    fs::path held = path, release = path;
    held += ".held";
    release += ".release";
    std::string error;
    std::optional<vek::os::FileLock> lock;
    std::optional<vek::os::AppendFile> log;
    if (*mode == "lock")
        lock.emplace(path);
    else
        log = vek::os::AppendFile::open(path, error);
    vek::testing::write_file(held, "");
    while (!fs::exists(release))
        std::this_thread::sleep_for(10ms);
    if (log) log->append("child", error);
    std::_Exit(0);
}
const bool _held = (_hold_if_asked(), true);

// Starts the holder for `file` and waits until it holds it.
void start_holder(const std::string& mode, const fs::path& file) {
    vek::testing::ScopedEnv env({{"VEK_TEST_HOLD", mode}, {"VEK_TEST_FILE", text_of(file)}});
    std::string error;
    auto child = vek::os::ChildProcess::start_self({}, error);
    ASSERT_TRUE(child) << error;
    fs::path held = file;
    held += ".held";
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 30s));
}

void release_holder(const fs::path& file) {
    fs::path release = file;
    release += ".release";
    vek::testing::write_file(release, "");
}

TEST(WindowsFiles, HangulPathsReachTheSystemIntact) {
    TempDir dir;
    const fs::path folder = dir.path() / path_of("문서") / path_of("리플 폴더");
    fs::create_directories(folder);
    const fs::path replay = folder / path_of("게임 1.w3g");
    const std::string bytes = vek::testing::replay(6500);
    vek::testing::write_file(replay, bytes);

    EXPECT_EQ(vek::os::read_regular_file(replay), bytes);
    const auto info = vek::os::file_info(replay);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, bytes.size());
    const auto entries = vek::os::list_folder(folder);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "게임 1.w3g");
    EXPECT_TRUE((*entries)[0].has_info);

    // The parser's own file entry, too.
    std::string read_error;
    const auto result = vek::parse_replay_file(replay, read_error);
    ASSERT_TRUE(result) << read_error;
    EXPECT_TRUE(result->ok) << result->error;
    EXPECT_EQ(result->duration_ms, 6500u);

    std::string error;
    const fs::path target = folder / path_of("상태.json");
    ASSERT_TRUE(vek::os::atomic_replace(replay, target, error)) << error;
    EXPECT_EQ(vek::testing::read_file(target), bytes);
    EXPECT_FALSE(fs::exists(replay));
}

TEST(WindowsFiles, ReplaceWaitsOutABriefSharingViolation) {
    TempDir dir;
    const fs::path source = dir.path() / "state.json.tmp";
    const fs::path target = dir.path() / "state.json";
    vek::testing::write_file(source, "new");
    vek::testing::write_file(target, "old");
    // A scanner holding the target without delete sharing, for 300 ms.
    HANDLE scanner = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    std::thread release([scanner] {
        std::this_thread::sleep_for(300ms);
        ::CloseHandle(scanner);
    });
    std::string error;
    const bool replaced = vek::os::atomic_replace(source, target, error);
    release.join();
    EXPECT_TRUE(replaced) << error;
    EXPECT_EQ(vek::testing::read_file(target), "new");
}

TEST(WindowsFiles, LockHeldByAnotherProcessBlocksUntilReleased) {
    TempDir dir;
    const fs::path lock_file = dir.path() / "state.json.lock";
    start_holder("lock", lock_file);
    std::atomic<bool> locked = false;
    std::thread waiter([&] {
        vek::os::FileLock lock(lock_file);
        locked = lock.locked();
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(locked) << "the lock was had while another process held it";
    release_holder(lock_file);
    waiter.join();
    EXPECT_TRUE(locked);
}

TEST(WindowsFiles, LogHeldOpenByAnotherProcessCanBeRotated) {
    TempDir dir;
    const fs::path log = dir.path() / "client.log";
    const fs::path old = dir.path() / "client.log.1";
    start_holder("append", log);
    std::string error;
    ASSERT_TRUE(vek::os::atomic_replace(log, old, error)) << error;
    auto fresh = vek::os::AppendFile::open(log, error);
    ASSERT_TRUE(fresh) << error;
    ASSERT_TRUE(fresh->append("parent", error)) << error;
    release_holder(log);
    // The other process's handle followed its file to the old generation.
    EXPECT_TRUE(eventually([&] { return vek::testing::read_file(old) == "child"; }, 10s));
    EXPECT_EQ(vek::testing::read_file(log), "parent");
}

// A virus scanner or the indexer opens a new file for a moment, without
// sharing it: a save waits that out for the ".tmp" file and the lock file
// alike, and when the file stays held, fails naming it and the reason.
TEST(WindowsFiles, SaveWaitsOutAFileHeldForAMomentAndNamesAFileHeldForGood) {
    for (const char* held_name : {"state.json.tmp", "state.json.lock"}) {
        SCOPED_TRACE(held_name);
        vek::testing::TempHome home;
        const fs::path held = vek::client::app_dir() / held_name;
        vek::testing::write_file(held, "");
        auto hold = [&] {
            return ::CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        };

        HANDLE scanner = hold();
        ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
        std::thread release([scanner] {
            std::this_thread::sleep_for(200ms);
            ::CloseHandle(scanner);
        });
        EXPECT_NO_THROW(vek::client::save_state({"a"}, {}));
        release.join();
        EXPECT_EQ(vek::testing::read_file(home.app_folder() / "state.json"),
                  R"({"uploaded": ["a"], "skipped": []})");

        vek::testing::write_file(held, "");
        scanner = hold();
        ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
        std::string failure;
        try {
            vek::client::save_state({"b"}, {});
        } catch (const std::exception& e) {
            failure = e.what();
        }
        ::CloseHandle(scanner);
        EXPECT_TRUE(failure.starts_with(text_of(held) + ": ")) << failure;
        const std::string reason = vek::os::win::error_text(ERROR_SHARING_VIOLATION);
        EXPECT_NE(failure.find(reason), std::string::npos) << failure;
        EXPECT_EQ(vek::testing::read_file(home.app_folder() / "state.json"),
                  R"({"uploaded": ["a"], "skipped": []})");
    }
}

TEST(WindowsPorts, PortLockIsExclusive) {
    const auto port = static_cast<std::uint16_t>(vek::testing::closed_port());
    auto held = vek::os::PortLock::acquire(port);
    ASSERT_TRUE(held);
    EXPECT_FALSE(vek::os::PortLock::acquire(port));
    EXPECT_FALSE(vek::os::PortLock::probe_free(port));

    // Not even a socket that asks to share the address may bind beside it.
    SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(other, INVALID_SOCKET);
    BOOL reuse = TRUE;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                 sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::closesocket(other);

    held.reset();
    EXPECT_TRUE(vek::os::PortLock::probe_free(port));
    EXPECT_TRUE(vek::os::PortLock::acquire(port));
}

TEST(WindowsProcesses, ChildOfTheProgramRunsAndEnds) {
    std::string error;
    // A copy of this program that only lists its tests, and ends.
    auto child = vek::os::ChildProcess::start_self({"--gtest_list_tests"}, error);
    ASSERT_TRUE(child) << error;
    EXPECT_TRUE(eventually([&] { return !child->running(); }, 30s));
}

TEST(WindowsSystem, DigestWithBcrypt) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vek::sha256_hex(c.input), c.digest) << c.input.size();
}

// ShellExecute's own codes read as what they mean, not as the system's
// errors of the same number (31 is not "a device is not functioning").
TEST(WindowsSystem, ShellErrorsReadAsTheirOwn) {
    using vek::os::win::error_text;
    using vek::os::win::shell_error_text;
    struct Case {
        std::intptr_t result;
        std::string text;
    };
    const Case cases[] = {
        {SE_ERR_NOASSOC, "이 형식의 파일에 연결된 프로그램이 없음"},
        {SE_ERR_ASSOCINCOMPLETE, "파일 형식의 연결 정보가 불완전함"},
        {SE_ERR_SHARE, "다른 프로그램이 파일을 쓰는 중 (공유 위반)"},
        {SE_ERR_DDEBUSY, "다른 DDE 요청을 처리하는 중"},
        {SE_ERR_DLLNOTFOUND, "필요한 DLL을 찾을 수 없음"},
        {0, "메모리 또는 자원 부족"},
        {SE_ERR_FNF, error_text(ERROR_FILE_NOT_FOUND)},
        {SE_ERR_ACCESSDENIED, error_text(ERROR_ACCESS_DENIED)},
        {17, "ShellExecute 오류 17"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_error_text(c.result), c.text) << c.result;

    // A file of a type no program opens.
    TempDir dir;
    const fs::path file = dir.path() / "client.vek-unknown";
    vek::testing::write_file(file, "x");
    std::string error;
    EXPECT_FALSE(vek::os::open_with_default_app(file, error));
    EXPECT_EQ(error, "이 형식의 파일에 연결된 프로그램이 없음");
}

TEST(WindowsSystem, EnvironmentAndFoldersAreUtf8) {
    TempDir dir;
    const std::string profile = text_of(dir.path() / path_of("사용자"));
    vek::testing::ScopedEnv env(
        {{"USERPROFILE", profile}, {"APPDATA", std::string()}, {"VEK_TEST_TEXT", "한글"}});
    EXPECT_EQ(vek::os::env("VEK_TEST_TEXT"), "한글");
    EXPECT_EQ(text_of(vek::os::home_dir()), profile);
    // An empty APPDATA counts as unset.
    EXPECT_FALSE(vek::os::app_data_base());
    EXPECT_EQ(vek::os::line_end(), "\r\n");
}

}  // namespace
