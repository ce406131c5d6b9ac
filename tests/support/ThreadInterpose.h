// What tests need of the process's threads: whether one of a given kernel name runs, and a
// pthread_create() that can be made to refuse on demand.
//
// The interposer is defined here, in the one test source of a binary that includes this
// header with ZORAUDIO_TEST_REFUSABLE_THREADS defined before it: a binary has one
// pthread_create().
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

namespace zoraudio::test {

// Whether a thread of this process carries the kernel name `name`.
inline bool threadNamed(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string taskName;
        if (std::getline(comm, taskName) && taskName == name) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace zoraudio::test

#if defined(ZORAUDIO_TEST_REFUSABLE_THREADS)

namespace zoraudio::test {

// While set, pthread_create() of this binary refuses with EAGAIN.
inline std::atomic<bool> gRefuseThreads{false};

}  // namespace zoraudio::test

// Under a sanitizer its own pthread_create wrapper must still see every thread.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
    using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const CreateFn realCreate =
        __interceptor_pthread_create != nullptr
            ? &__interceptor_pthread_create
            : reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (zoraudio::test::gRefuseThreads.load()) {
        return EAGAIN;
    }
    return realCreate(thread, attr, start, arg);
}

#endif
