#pragma once

#include <exception>
#include <functional>
#include <string>

#include "core/error.h"

// The text of what `action` raised, or "no error".
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// What the error `action` raised said it concerned; an empty detail when it
// raised none or said nothing.
inline ErrorDetail detailRaisedBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        if (const auto detail = errorDetailOf(e)) return *detail;
    }
    return {};
}
