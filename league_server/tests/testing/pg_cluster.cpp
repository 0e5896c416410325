#include "pg_cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace vek::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* SUPERUSER = "postgres";
constexpr const char* RUNUSER = "/usr/sbin/runuser";
constexpr int SOCKET_PORT = 5432;  // names the Unix socket when there is no TCP port

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a PostgreSQL program in `folder` (as the postgres user when this
// process is root), its output into `folder`/command.log. Returns "" on
// success, else what went wrong with the program's output.
std::string run_pg(const fs::path& folder, const std::string& program,
                   const std::vector<std::string>& args) {
    std::vector<std::string> words;
    // PostgreSQL will not run as root, so under root each program is started through runuser as
    // the postgres user.
    if (::geteuid() == 0) words = {RUNUSER, "-u", SUPERUSER, "--"};
    words.push_back((pg_bin_folder() / program).string());
    words.insert(words.end(), args.begin(), args.end());
    // argv points into `words`, which lives until execv, so the pointers stay valid.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const fs::path log = folder / "command.log";
    const std::string log_name = log.string();
    const std::string dir = folder.string();
    const pid_t pid = ::fork();
    if (pid < 0) return "cannot start " + program;
    if (pid == 0) {
        // In the child, stdin comes from /dev/null and stdout and stderr go to the log; any
        // failure ends it with _exit(127), so the child never runs on into the test's code.
        const int fd = ::open(log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // waitpid is retried until it succeeds, as when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // Anything but a normal exit with status 0, including a signal or an exec failure (127),
    // counts as failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::string output = read_all(log);
    // The log is folded onto one line so the reason fits a single error message.
    std::replace(output.begin(), output.end(), '\n', ' ');
    return program + " failed: " + output;
}

// A TCP port on 127.0.0.1 that was free when asked; 0 when none.
int free_port() {
    try {
        return vek::testing::closed_port();
    } catch (const std::runtime_error&) {
        return 0;
    }
}

}  // namespace

fs::path pg_bin_folder() {
    // A non-empty VEK_PG_BIN wins; otherwise the highest numbered version folder holding
    // bin/initdb. atoi gives 0 for names that are not numbers, so they never win, and a missing
    // /usr/lib/postgresql only sets ec, leaving the path empty, which start reports as not
    // installed.
    if (const char* bin = std::getenv("VEK_PG_BIN"); bin != nullptr && *bin != '\0') return bin;
    fs::path newest;
    int newest_version = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > newest_version && fs::exists(entry.path() / "bin" / "initdb")) {
            newest_version = version;
            newest = entry.path() / "bin";
        }
    }
    return newest;
}

std::unique_ptr<PgCluster> PgCluster::start(std::string& why, bool tcp) {
    if (pg_bin_folder().empty()) {
        why = "PostgreSQL is not installed (no initdb under /usr/lib/postgresql)";
        return nullptr;
    }
    const struct passwd* user = nullptr;
    if (::geteuid() == 0) {
        user = ::getpwnam(SUPERUSER);
        if (user == nullptr || !fs::exists(RUNUSER)) {
            why = "running as root without a postgres user to run PostgreSQL as";
            return nullptr;
        }
    }
    // mkdtemp replaces the six X's in place with a unique name and creates the folder.
    std::string pattern = (fs::temp_directory_path() / "vek-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        why = "cannot create a temporary folder";
        return nullptr;
    }
    // The cluster owns the folder from here, so each early return below deletes it through the
    // destructor.
    std::unique_ptr<PgCluster> cluster(new PgCluster(pattern));
    // Under root the folder goes to the postgres user, as initdb and the server run as that user
    // and write into it.
    if (user != nullptr && ::chown(pattern.c_str(), user->pw_uid, user->pw_gid) != 0) {
        why = "cannot give the temporary folder to the postgres user";
        return nullptr;
    }
    const fs::path data = cluster->folder_ / "data";
    // trust authentication lets tests connect as postgres without a password; --no-sync skips
    // flushing the new files to disk.
    why = run_pg(cluster->folder_, "initdb",
                 {"-D", data.string(), "-U", SUPERUSER, "-A", "trust", "-E", "UTF8", "--no-locale",
                  "--no-sync"});
    if (!why.empty()) return nullptr;
    // A port the system found free a moment ago; another process may take
    // it meanwhile, so a failed start tries another.
    for (int attempt = 1; attempt <= (tcp ? 3 : 1); ++attempt) {
        if (tcp) cluster->port_ = free_port();
        // Settings are appended on every attempt; PostgreSQL takes the last value of a repeated
        // setting, so a retry's new port replaces the old one.
        std::ofstream conf(data / "postgresql.conf", std::ios::app);
        // An empty listen_addresses turns TCP off; the port then only names the socket file in
        // folder_.
        conf << "\nlisten_addresses = '" << (tcp ? "127.0.0.1" : "") << "'\n"
             << "port = " << (tcp ? cluster->port_ : SOCKET_PORT) << "\n"
             << "unix_socket_directories = '" << cluster->folder_.string() << "'\n"
             << "shared_buffers = '16MB'\n"
             << "max_connections = 100\n";
        conf.close();
        // free_port reports no free port as 0.
        if (!conf || (tcp && cluster->port_ == 0)) {
            why = "cannot write postgresql.conf or find a free port";
            return nullptr;
        }
        try {
            cluster->start_again();
            return cluster;
        } catch (const std::exception& e) {
            // The error stays in why; after the last failed attempt the cluster is destroyed and
            // nullptr returned with that error.
            why = e.what();
        }
    }
    return nullptr;
}

PgCluster::~PgCluster() {
    // Resume comes first, since a stopped postmaster could not answer pg_ctl stop.
    resume();
    if (running_) {
        try {
            // A failed stop is swallowed so the destructor never throws; the folder is removed
            // either way.
            stop();
        } catch (const std::exception&) {
        }
    }
    std::error_code ec;
    // The error_code form keeps remove_all from throwing.
    fs::remove_all(folder_, ec);
}

void PgCluster::start_again() {
    // -w waits up to 60 seconds for the server to take connections; running_ is set only once
    // pg_ctl reports success.
    const std::string error =
        run_pg(folder_, "pg_ctl",
               {"-D", (folder_ / "data").string(), "-l", (folder_ / "server.log").string(), "-w",
                "-t", "60", "start"});
    if (!error.empty()) throw std::runtime_error(error);
    running_ = true;
}

void PgCluster::stop() {
    const std::string error =
        run_pg(folder_, "pg_ctl", {"-D", (folder_ / "data").string(), "-m", "fast", "-w", "stop"});
    if (!error.empty()) throw std::runtime_error(error);
    running_ = false;
}

void PgCluster::pause() {
    // The first line of postmaster.pid is the postmaster's pid; atoi stops at its newline.
    const int postmaster = std::atoi(read_all(folder_ / "data" / "postmaster.pid").c_str());
    // The postmaster first, so that it starts no child meanwhile.
    if (postmaster <= 0 || ::kill(postmaster, SIGSTOP) != 0)
        throw std::runtime_error("cannot stop the postmaster");
    paused_.push_back(postmaster);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        // "PID (COMMAND) STATE PPID ...": the command may hold spaces.
        const std::string stat = read_all(entry.path() / "stat");
        // rfind takes the last ')', so a ')' inside the command name cannot cut it short.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        // Only direct children of the postmaster are stopped, and only those signalled
        // successfully are recorded for resume.
        if (rest >> state >> parent && parent == postmaster && ::kill(pid, SIGSTOP) == 0)
            paused_.push_back(pid);
    }
}

void PgCluster::resume() {
    // kill errors are ignored, so a process that has exited since does not keep the others from
    // resuming.
    for (const int pid : paused_)
        ::kill(pid, SIGCONT);
    paused_.clear();
}

std::string PgCluster::create_database(const std::string& name) {
    const std::string error =
        run_pg(folder_, "createdb",
               {"-h", folder_.string(), "-p", std::to_string(port_ ? port_ : SOCKET_PORT), "-U",
                SUPERUSER, name});
    if (!error.empty()) throw std::runtime_error(error);
    return url(name);
}

std::string PgCluster::url(const std::string& name) const {
    // A TCP cluster gets a host:port URL; a socket-only cluster passes the socket folder as the
    // host parameter instead.
    if (port_ != 0)
        return std::string("postgresql://") + SUPERUSER + "@127.0.0.1:" + std::to_string(port_) +
               "/" + name;
    return "postgresql:///" + name + "?host=" + folder_.string() + "&user=" + SUPERUSER;
}

}  // namespace vek::testing
