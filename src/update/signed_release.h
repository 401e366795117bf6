#pragma once
// Getting a mirror's signed release in a build with release keys, through
// the mirrors' one failover (the selected server first, then the other
// configured servers), until one serves a release that a built-in key
// signed, that has not expired and that does not offer an older client than
// the one installed; its signature comes from the same server.

#include <memory>

#include "core/cancel.h"
#include "core/release.h"
#include "core/update_server.h"

class LauncherService;

struct TrustedRelease {
    std::shared_ptr<const SignedRelease> release;
    UpdateServer server;  // the one that served it
};

// Each server that fails is one log line. When none serves an acceptable
// release, the refusal of the last server that answered ("обновление не
// подписано ключом сообщества", "подпись обновления просрочена", "сервер
// предлагает более старую версию") is a status line after "Ошибка: " and is
// raised as a LauncherError with that text; when no server answered at all,
// the last HTTP error is raised as it came. The service must check releases.
TrustedRelease fetchTrustedRelease(LauncherService& service, const UpdateServer& selected, const CancelFlag* cancel);

// Whether a release fetched earlier (a cached manifest's) still holds now.
bool releaseStillValid(const SignedRelease& release);
