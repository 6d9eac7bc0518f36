// The sweep beyond one machine, on engines that exist: shards run unchanged by GNU parallel on
// two ssh logins (both to the loopback station the test starts) and merged, give the result of
// the same sweep run here; and a Slurm job array on a one-node cluster the test starts, when
// Slurm starts here in time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "alignmap_results.h"
#include "base_station.h"
#include "ports.h"
#include "sim_run.h"

namespace {

using sim_testing::json;
using sim_testing::read_file;
using sim_testing::without_wall_times;
using testing_support::free_port;
using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::TempDir;

constexpr const char *kParallel = "/usr/bin/parallel";

// `words` as one line for a shell: each single-quoted.
std::string shell_line(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &word : words) {
        std::string quoted = "'";
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (line.empty() ? "" : " ") + quoted + "'";
    }
    return line;
}

std::vector<std::string> grid_args() {
    return {"--scenario", std::string(BOTCORE_SOURCE_DIR) + "/scenarios/default.json",
            "--vary",     "robot.heading=70:110:10",
            "--vary",     "robot.y=200,280",
            "--dist",     "40:80:40"};
}

TEST(AlignmapRemote, ShardsUnderGnuParallelOverSshMergeIntoTheLocalResult) {
    if (access(kParallel, X_OK) != 0) GTEST_SKIP() << "GNU parallel is not installed";
    testing_support::BaseStation station;
    std::string why;
    if (!station.start(&why)) {
        if (why == "sshd is not installed") GTEST_SKIP() << why;
        FAIL() << why;
    }
    TempDir dir;
    const std::vector<std::string> alignmap =
        testing_support::command_for(testing_support::program_path("alignmap"));

    std::vector<std::string> local = alignmap;
    for (const std::string &arg : grid_args()) local.push_back(arg);
    local.insert(local.end(), {"-o", dir.file("local.jsonl"), "--map", dir.file("local.png")});
    ProcessOptions run_here;
    run_here.args.assign(local.begin() + 1, local.end());
    const auto here = testing_support::run_process(local[0], run_here);
    ASSERT_EQ(here.exit_status, 0) << here.err;

    // The command each login runs, the shard number put in by parallel: the same program, the
    // same arguments, as a shell line on the far side.
    std::vector<std::string> shard = alignmap;
    for (const std::string &arg : grid_args()) shard.push_back(arg);
    shard.insert(shard.end(), {"-j", "2", "--shard"});
    const std::string command =
        shell_line(shard) + " {}/4 -o " + shell_line({dir.file("shard-")}) + "{}.jsonl";
    ProcessOptions options;
    options.env = station.settings();
    options.env["HOME"] = dir.path();  // parallel keeps its own files under ~/.parallel
    options.timeout_s = 120;
    options.args = {"--will-cite",
                    "--sshlogin",
                    "1/basestation",
                    "--sshlogin",
                    "1/" + station.account() + "@basestation",
                    "--joblog",
                    dir.file("joblog"),
                    "--halt",
                    "now,fail=1",
                    command,
                    ":::",
                    "1",
                    "2",
                    "3",
                    "4"};
    const auto remote = testing_support::run_process(kParallel, options);
    ASSERT_EQ(remote.exit_status, 0) << remote.out << remote.err << station.sshd_log();

    // Both logins ran shards.
    std::set<std::string> hosts;
    const auto log = lines_of(read_file(dir.file("joblog")));
    ASSERT_EQ(log.size(), 5u) << read_file(dir.file("joblog"));
    for (size_t i = 1; i < log.size(); ++i) {
        std::istringstream fields(log[i]);
        std::string seq, host;
        fields >> seq >> host;
        hosts.insert(host);
    }
    EXPECT_EQ(hosts.size(), 2u) << read_file(dir.file("joblog"));

    std::vector<std::string> merge = alignmap;
    merge.insert(merge.end(),
                 {"merge", "-o", dir.file("merged.jsonl"), "--map", dir.file("merged.png")});
    for (int k = 1; k <= 4; ++k) merge.push_back(dir.file("shard-" + std::to_string(k) + ".jsonl"));
    ProcessOptions run_merge;
    run_merge.args.assign(merge.begin() + 1, merge.end());
    const auto merged = testing_support::run_process(merge[0], run_merge);
    ASSERT_EQ(merged.exit_status, 0) << merged.err;
    EXPECT_EQ(without_wall_times(dir.file("merged.jsonl")),
              without_wall_times(dir.file("local.jsonl")));
    EXPECT_EQ(read_file(dir.file("merged.png")), read_file(dir.file("local.png")));
}

// ---- Slurm
// ----------------------------------------------------------------------------------------

// A one-node cluster in a folder of its own: munged with a key made for it, slurmctld and
// slurmd on free loopback ports, all in the foreground and ended with the object.
class OneNodeSlurm {
  public:
    ~OneNodeSlurm() {
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
            kill(*it, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(*it, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(*it, SIGKILL);
                    waitpid(*it, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    // Starts the three and waits up to `within_s` for the node to be idle; false with `why`.
    bool start(double within_s, std::string *why) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        std::string node = host;
        node = node.substr(0, node.find('.'));
        for (const char *folder : {"state", "spool"}) mkdir(dir_.file(folder).c_str(), 0700);
        const std::string key = dir_.file("munge.key");
        if (run("/usr/sbin/mungekey", {"--create", "--keyfile", key}) != 0) {
            *why = "mungekey could not make a key";
            return false;
        }
        const std::string socket = dir_.file("munge.socket");
        daemon("/usr/sbin/munged",
               {"--foreground", "--force", "--key-file", key, "--socket", socket, "--pid-file",
                dir_.file("munged.pid"), "--log-file", dir_.file("munged.log"), "--seed-file",
                dir_.file("munge.seed")},
               "munged.out");
        std::ostringstream config;
        config << "ClusterName=botcoretest\n"
               << "SlurmctldHost=" << node << "(127.0.0.1)\n"
               << "SlurmUser=root\n"
               << "SlurmctldPort=" << free_port() << "\n"
               << "SlurmdPort=" << free_port() << "\n"
               << "AuthType=auth/munge\nCredType=cred/munge\n"
               << "AuthInfo=socket=" << socket << "\n"
               << "StateSaveLocation=" << dir_.file("state") << "\n"
               << "SlurmdSpoolDir=" << dir_.file("spool") << "\n"
               << "SlurmctldPidFile=" << dir_.file("slurmctld.pid") << "\n"
               << "SlurmdPidFile=" << dir_.file("slurmd.pid") << "\n"
               << "SlurmctldLogFile=" << dir_.file("slurmctld.log") << "\n"
               << "SlurmdLogFile=" << dir_.file("slurmd.log")
               << "\n"
               // No cgroups: the test's machine may be a container that gives none.
               << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
               << "JobAcctGatherType=jobacct_gather/none\nMpiDefault=none\n"
               << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\n"
               << "SelectTypeParameters=CR_Core\nReturnToService=2\n"
               << "NodeName=" << node << " NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN\n"
               << "PartitionName=sweeps Nodes=" << node << " Default=YES State=UP\n";
        sim_testing::write_file(conf(), config.str());
        // Slurm 23.02 and later start a cgroup plugin in slurmd even with the plugins above; a
        // machine without a cgroup file system (a root made for the tests, with no /sys) then
        // stops slurmd unless it is told to leave cgroups alone. Older releases do not know the
        // setting, and their machines have the file system.
        if (access("/sys/fs/cgroup", F_OK) != 0)
            sim_testing::write_file(dir_.file("cgroup.conf"), "CgroupPlugin=disabled\n");
        setenv("SLURM_CONF", conf().c_str(), 1);
        // The socket first: the daemons ask munged for their credentials from the start.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<int>(within_s * 1000));
        while (access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        daemon("/usr/sbin/slurmctld", {"-D", "-i"}, "slurmctld.out");
        daemon("/usr/sbin/slurmd", {"-D"}, "slurmd.out");
        while (std::chrono::steady_clock::now() < deadline) {
            ProcessOptions options;
            options.args = {"-h", "-o", "%T"};
            options.timeout_s = 10;
            const auto state = testing_support::run_process("/usr/bin/sinfo", options);
            if (state.out.find("idle") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        *why = "the node was not idle within the bound; slurmctld: " +
               read_file(dir_.file("slurmctld.log")) + read_file(dir_.file("slurmctld.out")) +
               "slurmd: " + read_file(dir_.file("slurmd.log")) + read_file(dir_.file("slurmd.out"));
        return false;
    }

    std::string conf() const { return dir_.file("slurm.conf"); }

  private:
    int run(const std::string &program, const std::vector<std::string> &args) {
        ProcessOptions options;
        options.args = args;
        options.timeout_s = 30;
        return testing_support::run_process(program, options).exit_status;
    }

    void daemon(const std::string &program, const std::vector<std::string> &args,
                const std::string &output) {
        const std::string path = dir_.file(output);
        const std::string config = conf();
        const pid_t pid = fork();
        if (pid != 0) {
            if (pid > 0) daemons_.push_back(pid);
            return;
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("SLURM_CONF", config.c_str(), 1);
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }

    TempDir dir_;
    std::vector<pid_t> daemons_;
};

// The shipped job script, as an array of three tasks on a one-node cluster: the merged shards
// are the sweep run here.
TEST(AlignmapRemote, AsASlurmJobArrayMergeIntoTheLocalResult) {
    for (const char *program : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged",
                                "/usr/sbin/mungekey", "/usr/bin/sbatch"}) {
        if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    }
    // slurmd starts every job as its user, which takes root.
    if (geteuid() != 0) GTEST_SKIP() << "a Slurm node (slurmd) runs as root";
    if (std::getenv("BOTCORE_EMULATOR") != nullptr) {
        GTEST_SKIP() << "the job script runs alignmap directly, not under the emulator";
    }
    OneNodeSlurm slurm;
    std::string why;
    // Slurm starts in about a second here; 30 s is the bound a one-node cluster gets.
    ASSERT_TRUE(slurm.start(30, &why)) << why;

    TempDir dir;
    const std::string alignmap = testing_support::program_path("alignmap");
    ProcessOptions here;
    here.args = grid_args();
    here.args.insert(here.args.end(), {"-o", dir.file("local.jsonl")});
    ASSERT_EQ(testing_support::run_process(alignmap, here).exit_status, 0);

    ProcessOptions job;
    job.env = {{"SLURM_CONF", slurm.conf()}, {"ALIGNMAP", alignmap}};
    job.timeout_s = 120;
    job.args = {"--wait",
                "--array=1-3",
                "--cpus-per-task=1",
                "--chdir=" + dir.path(),
                "--output=" + dir.file("task-%a.out"),
                std::string(BOTCORE_SOURCE_DIR) + "/tools/alignmap/alignmap.sbatch",
                dir.file("shards")};
    for (const std::string &arg : grid_args()) job.args.push_back(arg);
    const auto submitted = testing_support::run_process("/usr/bin/sbatch", job);
    ASSERT_EQ(submitted.exit_status, 0)
        << submitted.out << submitted.err << read_file(dir.file("task-1.out"));

    ProcessOptions merge;
    merge.args = {"merge", "-o", dir.file("merged.jsonl")};
    for (int k = 1; k <= 3; ++k) {
        merge.args.push_back(dir.file("shards/shard-" + std::to_string(k) + ".jsonl"));
    }
    const auto merged = testing_support::run_process(alignmap, merge);
    ASSERT_EQ(merged.exit_status, 0) << merged.err;
    EXPECT_EQ(without_wall_times(dir.file("merged.jsonl")),
              without_wall_times(dir.file("local.jsonl")));
}

}  // namespace
