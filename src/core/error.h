#pragma once
// The one error type raised by the launcher's own code: English UTF-8 text.

#include <stdexcept>
#include <string>

struct LauncherError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
