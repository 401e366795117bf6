#pragma once
// The stop button's flag: every long operation polls it; null means the
// operation cannot be stopped.

#include <atomic>

#include "core/error.h"

using CancelFlag = std::atomic<bool>;

inline bool isCancelled(const CancelFlag* cancel) { return cancel != nullptr && cancel->load(); }

inline void throwIfCancelled(const CancelFlag* cancel) {
    if (isCancelled(cancel)) throw LauncherError("operation cancelled");
}
