// Settings and state where POSIX systems differ: HOME, and other processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage.h"
#include "test_support.h"

namespace vek::client {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// HOME is set two levels below a fresh temporary folder, so app_dir has to create the missing
// parents as well. APPDATA is unset so that HOME alone decides the location. The second call
// expects the same path while the folder already exists.
TEST(AppFolder, CreatedWithItsParentsUnderTheHomeFolder) {
    TempDir top;
    fs::path home = top.path() / "users" / "me";
    ScopedEnv env({{"HOME", home.string()}, {"APPDATA", std::nullopt}});
    EXPECT_EQ(app_dir(), home / "VornEK_Uploader");
    EXPECT_TRUE(fs::is_directory(home / "VornEK_Uploader"));
    EXPECT_EQ(app_dir(), home / "VornEK_Uploader") << "an existing folder is kept";

    // A regular file is used as HOME here, so no folder can be made beneath it, and app_dir is
    // expected to throw std::runtime_error instead of returning a path.
    write_file(top.path() / "blocked", "x");
    ScopedEnv blocked({{"HOME", (top.path() / "blocked").string()}});
    EXPECT_THROW(app_dir(), std::runtime_error);
}

// Several processes saving at once always leave one whole save in place, and
// a reader at any moment sees one whole save.
TEST(Saves, ConcurrentSavesFromSeveralProcessesNeverLeaveAHalfFile) {
    TempHome home;
    const fs::path state = home.app_folder() / "state.json";
    constexpr int PROCESSES = 4;
    constexpr int SAVES = 25;
    // Large enough that one save takes several writes.
    std::vector<std::set<std::string>> contents(PROCESSES);
    // One reference save per process is recorded before any fork. A later read that matches none
    // of these whole files is counted as torn.
    std::vector<std::string> files;
    for (int p = 0; p < PROCESSES; ++p) {
        // Each process gets 3000 distinct 64-character entries. For example, p=1, i=7 gives "1-7"
        // padded with 61 'b' characters, so the four whole saves all differ.
        for (int i = 0; i < 3000; ++i) {
            std::string digest = std::to_string(p) + "-" + std::to_string(i);
            contents[p].insert(digest +
                               std::string(64 - digest.size(), static_cast<char>('a' + p)));
        }
        save_state(contents[p], {});
        files.push_back(read_file(state));
    }

    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        // Each child inherits its set and saves it SAVES times. It leaves through _exit, which
        // skips the atexit handlers and stdio flushing it copied from the parent. Status 1 reports
        // any exception.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                for (int i = 0; i < SAVES; ++i)
                    save_state(contents[p], {});
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }

    int reads = 0, torn = 0;
    // The file is read in a busy loop while the children run. waitpid with WNOHANG reaps at most
    // one finished child per pass without blocking, so the loop ends once all PROCESSES children
    // have exited.
    for (int remaining = PROCESSES; remaining > 0;) {
        std::string seen = read_file(state);
        ++reads;
        if (std::find(files.begin(), files.end(), seen) == files.end()) ++torn;
        int status = 0;
        pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            --remaining;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
        }
    }
    // Once every writer is done, the file must still be one whole save, no ".tmp" must remain, and
    // it must load with 3000 entries.
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    std::string last = read_file(state);
    EXPECT_NE(std::find(files.begin(), files.end(), last), files.end());
    EXPECT_FALSE(fs::exists(home.app_folder() / "state.json.tmp"));
    EXPECT_EQ(load_state().uploaded.size(), 3000u);
}

}  // namespace
}  // namespace vek::client
