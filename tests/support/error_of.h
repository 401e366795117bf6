#pragma once

#include <exception>
#include <functional>
#include <string>

// The text of what `action` raised, or "no error".
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}
