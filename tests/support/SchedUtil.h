// What the kernel says about a thread's scheduling, and whether this process may
// raise priorities, for the priority tests of the managed thread and the queue.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

}  // namespace zoraudio::test
