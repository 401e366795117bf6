#pragma once
// How a run or an operation ended, handed back by value: nothing of it is
// left in a field for the caller to pick up.

#include <memory>
#include <string>
#include <utility>

#include "core/error.h"

enum class OperationResult { Ok, Failed, Cancelled };

struct Outcome {
    OperationResult result = OperationResult::Ok;
    std::wstring error;    // why it failed; empty when ok or stopped
    std::wstring summary;  // a run's closing line of counts, when it has one
    // What the error that ended it concerned (its URL or path, its code),
    // when that error said; null otherwise.
    std::shared_ptr<const ErrorDetail> cause;

    bool ok() const { return result == OperationResult::Ok; }
    // Stopped by the player: said so, or ended by the error a stop raises.
    bool stopped() const {
        return result == OperationResult::Cancelled || (cause && cause->kind == ErrorKind::Cancelled);
    }
    static Outcome failed(std::wstring why, std::shared_ptr<const ErrorDetail> cause = nullptr) {
        return {OperationResult::Failed, std::move(why), {}, std::move(cause)};
    }
    static Outcome cancelled() { return {OperationResult::Cancelled, {}, {}, {}}; }
};
