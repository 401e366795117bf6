#pragma once
// One mirror of the client files. launcher.ini configures them; the server
// manifest carries a list of them too.

#include <cstdint>
#include <string>

struct UpdateServer {
    std::int32_t number = 0;  // the N of its keys, as read; never renumbered
    std::wstring name;
    std::wstring baseUrl;
};
