#pragma once
// The stop button's flag: every long operation polls it; null means the
// operation cannot be stopped. A stop ends what polled it by raising the one
// error of kind Cancelled; whoever decides on a stop asks the kind.

#include <atomic>
#include <exception>

#include "core/error.h"

using CancelFlag = std::atomic<bool>;

inline bool isCancelled(const CancelFlag* cancel) { return cancel != nullptr && cancel->load(); }

[[noreturn]] inline void throwCancelled() {
    throw LauncherError("operation cancelled", ErrorDetail{ErrorKind::Cancelled, "operation cancelled", 0, 0, {}});
}

inline void throwIfCancelled(const CancelFlag* cancel) {
    if (isCancelled(cancel)) throwCancelled();
}

inline bool isStop(const std::exception& error) { return errorKindOf(error) == ErrorKind::Cancelled; }
inline bool isStop(const std::exception_ptr& error) { return errorKindOf(error) == ErrorKind::Cancelled; }
