#pragma once
// The one mutex of the code above the platform backends, annotated for
// Clang's thread-safety analysis (LevelDB's port/thread_annotations.h is the
// model): a field names the lock that guards it, GUARDED_BY(mutex_), and a
// function that expects the lock held says REQUIRES(mutex_). A clang build
// with -Wthread-safety (the native-threads preset) then refuses a read or a
// write of a guarded field without its lock. Other compilers see no-ops.
//
// std::mutex itself carries no annotations in libstdc++, so shared state is
// guarded by Mutex, held by MutexLock, and waited on with CondVar.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define VORNELA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORNELA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VORNELA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORNELA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VORNELA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORNELA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VORNELA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VORNELA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VORNELA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORNELA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORNELA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORNELA_THREAD_ANNOTATION(no_thread_safety_analysis)
#define ASSERT_CAPABILITY(x) VORNELA_THREAD_ANNOTATION(assert_capability(x))

namespace platform {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds `mutex` for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// A condition over the state one Mutex guards. Every wait names that mutex,
// held (so the analysis checks it), and gives it up only while it sleeps;
// one CondVar is always waited on with the same mutex.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void wait(Mutex& held) REQUIRES(held) {
        std::unique_lock<std::mutex> lock(held.mutex_, std::adopt_lock);
        condition_.wait(lock);
        lock.release();
    }
    // False when `timeout` passed without a notification (a spurious wake
    // counts as one: callers look at their state again either way).
    bool waitFor(Mutex& held, std::chrono::milliseconds timeout) REQUIRES(held) {
        std::unique_lock<std::mutex> lock(held.mutex_, std::adopt_lock);
        const bool woken = condition_.wait_for(lock, timeout) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }
    void notifyOne() { condition_.notify_one(); }
    void notifyAll() { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};

// The thread that made it, as a capability: state that one thread owns
// without a lock says GUARDED_BY(role), the functions only that thread
// calls say REQUIRES(role), and each way in from outside calls
// assertCurrent(), which tells the analysis (and, in a debug build, checks)
// that it runs there.
class CAPABILITY("role") ThreadRole {
public:
    ThreadRole() : owner_(std::this_thread::get_id()) {}
    void assertCurrent() const ASSERT_CAPABILITY(this) { assert(std::this_thread::get_id() == owner_); }

private:
    const std::thread::id owner_;
};

}  // namespace platform
