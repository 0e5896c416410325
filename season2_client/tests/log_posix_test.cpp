// The log where POSIX systems differ: the time zone from TZ, other
// processes, a device that is full.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "log_test.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::client;
using namespace log_testing;
using vek::testing::read_file;
using vek::testing::TempDir;

// A fixed zone nine hours east of UTC, without summer time, for one test.
class FixedZone {
  public:
    // The C library keeps the zone it last read, so tzset must follow the change to TZ before
    // local times are formatted.
    FixedZone() {
        env_.emplace(std::map<std::string, std::optional<std::string>>{{"TZ", "KST-9"}});
        ::tzset();
    }
    // The environment is put back first and tzset is called after it, so the library rereads the
    // restored TZ rather than keeping the fixed zone.
    ~FixedZone() {
        env_.reset();
        ::tzset();
    }

  private:
    // An optional, so the destructor can restore the environment before calling tzset, instead of
    // only when the member itself is destroyed.
    std::optional<vek::testing::ScopedEnv> env_;
};

TEST(LogTest, RecordHasLocalTimeMillisecondsAndLevel) {
    FixedZone zone;
    TempDir dir;
    using namespace std::chrono;
    // A record carries only milliseconds, so its stamp is truncated; an unfloored `before` could
    // lie later than the logged stamp.
    auto before = floor<milliseconds>(system_clock::now());
    {
        OpenLog log(dir.path());
        log_info("시작");
        log_warning("느림");
        log_error("실패");
    }
    auto after = system_clock::now();

    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"INFO", "시작"}, {"WARNING", "느림"}, {"ERROR", "실패"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto match = fields_of(lines[i]);
        EXPECT_EQ(match[8], expected[i].first);
        EXPECT_EQ(match[9], expected[i].second);
        std::tm fields{};
        fields.tm_year = std::stoi(match[1]) - 1900;
        fields.tm_mon = std::stoi(match[2]) - 1;
        fields.tm_mday = std::stoi(match[3]);
        fields.tm_hour = std::stoi(match[4]);
        fields.tm_min = std::stoi(match[5]);
        fields.tm_sec = std::stoi(match[6]);
        // timegm reads the fields as UTC. Taking nine hours off turns the fixed zone's wall time
        // into UTC: 09:00:00 local gives 00:00:00 UTC.
        auto stamp = system_clock::from_time_t(::timegm(&fields) - 9 * 3600) +
                     milliseconds(std::stoi(match[7]));
        EXPECT_LE(before, stamp) << lines[i];
        EXPECT_LE(stamp, after) << lines[i];
    }
}

TEST(LogTest, ReopensInsteadOfRotatingAgainAfterAnotherProcessRotated) {
    TempDir dir;
    // Only 100 bytes are left, so the child's record (29 + 114 bytes plus the line end) makes the
    // child rotate.
    prefill(dir.path(), LOG_MAX_BYTES - 100);
    const std::string first_generation = read_file(dir.path() / "client.log");
    OpenLog log(dir.path());

    pid_t other = ::fork();
    if (other == 0) {
        std::string error;
        // _exit ends the child without running atexit handlers or static destructors, which belong
        // to the parent's test run.
        if (!open_log(dir.path(), error)) ::_exit(1);
        log_info("other process " + std::string(100, 'o'));
        close_log();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's rotation has moved the prefilled file aside as "client.log.1".
    ASSERT_EQ(read_file(dir.path() / "client.log.1"), first_generation);

    // This process's open file is now "client.log.1" and nearly full.
    log_info("this process");
    // This process must notice the rename and reopen "client.log". If it rotated its open file
    // again, the first generation would be replaced by a file with this record appended.
    EXPECT_EQ(read_file(dir.path() / "client.log.1"), first_generation);
    auto lines = lines_of(dir.path() / "client.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "other process " + std::string(100, 'o'));
    EXPECT_EQ(message_of(lines[1]), "this process");
}

TEST(LogTest, FailedWriteIsReportedAndTheClientGoesOn) {
    // Every write to /dev/full fails with "no space left", while opening it succeeds.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    fs::create_symlink("/dev/full", dir.path() / "client.log");
    OpenLog log(dir.path());
    ::testing::internal::CaptureStderr();
    log_error("disk full");
    log_error("still full");
    std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("cannot write"), std::string::npos) << reported;
    // The second search starts just after the first match, so each of the two failed writes must
    // be reported, not only the first.
    EXPECT_NE(reported.find("cannot write", reported.find("cannot write") + 1), std::string::npos);
}

TEST(LogTest, FourProcessesAppendingAcrossTheLimit) {
    constexpr int WRITERS = 4, RECORDS = 3000;  // about 1.3 MB in all: one rotation
    TempDir dir;
    // The pipe holds every child back until the parent closes its write end; each child's read
    // then returns end of file.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < WRITERS; ++writer) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)!::read(gate[0], &c, 1);  // all start together when the gate closes
            std::string error;
            if (!open_log(dir.path(), error)) ::_exit(1);
            for (int record = 0; record < RECORDS; ++record)
                log_info(record_text(writer, record));
            close_log();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Four writers with 3000 records each must leave exactly the two generations, every record
    // whole, once and in its writer's order.
    expect_generations(dir.path(), WRITERS, RECORDS);
}

}  // namespace
