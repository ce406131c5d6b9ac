// What the kernel says about a thread's scheduling, and whether this process may
// raise priorities, for the priority tests of the managed thread and the queue.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace zoraudio::test {

struct ThreadSched {
    int nice = 0;         // field 19 of /proc/self/task/<tid>/stat
    int policy = -1;      // sched_getscheduler(tid), without SCHED_RESET_ON_FORK
    int rtPriority = -1;  // sched_getparam(tid): 1..99 under SCHED_FIFO, else 0
};

inline bool operator==(const ThreadSched& a, const ThreadSched& b) {
    return a.nice == b.nice && a.policy == b.policy && a.rtPriority == b.rtPriority;
}

inline const char* policyName(int policy) {
    switch (policy) {
        case SCHED_OTHER:
            return "SCHED_OTHER";
        case SCHED_FIFO:
            return "SCHED_FIFO";
        case SCHED_RR:
            return "SCHED_RR";
        default:
            return "other policy";
    }
}

inline std::ostream& operator<<(std::ostream& out, const ThreadSched& s) {
    return out << "{nice " << s.nice << ", " << policyName(s.policy) << ", priority "
               << s.rtPriority << "}";
}

inline ThreadSched normalAt(int nice) {
    return ThreadSched{nice, SCHED_OTHER, 0};
}

inline ThreadSched fifoAt(int priority, int nice) {
    return ThreadSched{nice, SCHED_FIFO, priority};
}

// Reads thread `tid` of this process as the kernel sees it; false (and `error` set)
// when it cannot be read.
inline bool readThreadSched(pid_t tid, ThreadSched& out, std::string& error) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        error = "cannot read /proc/self/task/" + std::to_string(tid) + "/stat";
        return false;
    }
    // Fields 3 onwards follow the name, which is in parentheses and may hold spaces.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        error = "unexpected stat line: " + stat;
        return false;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 19 && fields >> field; ++index) {
        if (index == 19) {
            out.nice = std::stoi(field);
        }
    }
    const int policy = sched_getscheduler(tid);
    sched_param param{};
    if (policy < 0 || sched_getparam(tid, &param) != 0) {
        error = std::string("sched_getscheduler/sched_getparam: ") + strerror(errno);
        return false;
    }
    out.policy = policy & ~SCHED_RESET_ON_FORK;
    out.rtPriority = param.sched_priority;
    return true;
}

// The state letter of thread `tid` of this process (field 3 of its stat line: 'R'
// running, 'S' sleeping, ...); '?' when it cannot be read.
inline char threadState(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return '?';
    }
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The kernel id of a thread of this process named `name`; 0 when none is.
inline pid_t threadIdNamed(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string taskName;
        if (std::getline(comm, taskName) && taskName == name) {
            found = static_cast<pid_t>(std::stoi(entry->d_name));
            break;
        }
    }
    closedir(dir);
    return found;
}

inline ThreadSched threadSched(pid_t tid) {
    ThreadSched sched;
    std::string error;
    if (!readThreadSched(tid, sched, error)) {
        sched.policy = -2;  // shows up in the comparison that follows
    }
    return sched;
}

// Whether this process may give a thread a lower nice value and SCHED_FIFO; tried on
// a thread of its own, which then ends. `why` says what was refused.
inline bool mayRaisePriority(std::string& why) {
    bool allowed = false;
    std::thread probe([&] {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) != 0) {
            why = std::string("setpriority(-1) refused: ") + strerror(errno);
            return;
        }
        sched_param param{};
        param.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            why = std::string("sched_setscheduler(SCHED_FIFO, 1) refused: ") + strerror(errno);
            return;
        }
        allowed = true;
    });
    probe.join();
    if (!allowed) {
        why =
            "this process may not raise thread priorities (no CAP_SYS_NICE, RLIMIT_NICE or "
            "RLIMIT_RTPRIO): " +
            why;
    }
    return allowed;
}

// Skips the calling test, saying why, when this process may not raise priorities.
// A macro: GTEST_SKIP() returns from the function it is written in, the test body.
#define ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE()                 \
    do {                                                      \
        std::string zorWhyNot;                                \
        if (!::zoraudio::test::mayRaisePriority(zorWhyNot)) { \
            GTEST_SKIP() << zorWhyNot;                        \
        }                                                     \
    } while (0)

// Takes the privilege to raise priorities away from this process: both limits to
// 0 and, for root, another user (which drops every capability). "" when done, else
// why not.
inline std::string dropPriorityPrivilege() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NICE, &none) != 0 || setrlimit(RLIMIT_RTPRIO, &none) != 0) {
        return std::string("cannot lower RLIMIT_NICE/RLIMIT_RTPRIO: ") + strerror(errno);
    }
    if (geteuid() == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            return std::string("cannot leave root: ") + strerror(errno);
        }
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // keep /proc/self readable
    }
    std::string why;
    if (mayRaisePriority(why)) {
        return "still allowed to raise priorities after dropping the privilege";
    }
    return "";
}

// Collects, in a child process, what did not hold, for the parent to report.
class ChildChecks {
  public:
    void expect(bool ok, int line, const std::string& what) {
        if (!ok) {
            mFailures << "line " << line << ": " << what << "\n";
        }
    }
    void expectSched(const ThreadSched& actual, const ThreadSched& expected, int line) {
        std::ostringstream text;
        text << "thread has " << actual << ", expected " << expected;
        expect(actual == expected, line, text.str());
    }
    std::string failures() const { return mFailures.str(); }

  private:
    std::ostringstream mFailures;
};

enum class ChildResult { kPassed, kFailed, kSkipped };

// Runs `scenario` in a child process that first gives up the privilege to raise
// priorities. `scenario` returns what failed ("" when all held); `report` gets that,
// or why the child could not give up the privilege (kSkipped). Call it while this
// process has no other thread (as every test of a binary run by ctest).
inline ChildResult runWithoutPriorityPrivilege(const std::function<std::string()>& scenario,
                                               std::string& report) {
    constexpr int kSkippedCode = 77;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        report = std::string("pipe: ") + strerror(errno);
        return ChildResult::kFailed;
    }
    const pid_t child = fork();
    if (child < 0) {
        report = std::string("fork: ") + strerror(errno);
        return ChildResult::kFailed;
    }
    if (child == 0) {
        close(pipeEnds[0]);
        std::string text = dropPriorityPrivilege();
        int code = kSkippedCode;
        if (text.empty()) {
            text = scenario();
            code = text.empty() ? 0 : 1;
        }
        const ssize_t written = write(pipeEnds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? code : 2);  // no exit handlers
    }
    close(pipeEnds[1]);
    report.clear();
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0) {
        report.append(buffer, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        report += "\nthe child ended abnormally (status " + std::to_string(status) + ")";
        return ChildResult::kFailed;
    }
    if (WEXITSTATUS(status) == kSkippedCode) {
        return ChildResult::kSkipped;
    }
    return WEXITSTATUS(status) == 0 && report.empty() ? ChildResult::kPassed : ChildResult::kFailed;
}

}  // namespace zoraudio::test
