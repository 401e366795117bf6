#pragma once
// Errors in plain words. The texts the launcher raises name the failed call
// and its code ("WinHttpSendRequest (Win32=12029)"), which tells a developer
// everything and a player nothing. The console adds one sentence that says
// what happened to which URL, file or folder, and what to try. The sentence
// comes from what the error carries (ErrorDetail), never from its text, so
// an error that did not say what it concerned gets none.

#include <exception>
#include <string>

#include "core/error.h"

// The sentence for this failure, with its URL or path; empty when no row of
// the table covers it.
std::wstring explainError(const ErrorDetail& detail);
// The same for a raised error; empty when it carries no detail.
std::wstring explainError(const std::exception& error);
