#pragma once
// How a run or an operation ended, handed back by value: nothing of it is
// left in a field for the caller to pick up.

#include <string>
#include <utility>

enum class OperationResult { Ok, Failed, Cancelled };

struct Outcome {
    OperationResult result = OperationResult::Ok;
    std::wstring error;    // why it failed; empty when ok or stopped
    std::wstring summary;  // a run's closing line of counts, when it has one

    bool ok() const { return result == OperationResult::Ok; }
    bool stopped() const { return result == OperationResult::Cancelled; }
    static Outcome failed(std::wstring why) { return {OperationResult::Failed, std::move(why), {}}; }
    static Outcome cancelled() { return {OperationResult::Cancelled, {}, {}}; }
};
