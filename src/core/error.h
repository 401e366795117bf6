#pragma once
// LauncherError, the one error type raised by the launcher's own code, is
// defined in the platform layer, whose backends raise it too.

#include "platform/error.h"
