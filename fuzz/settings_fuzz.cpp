// launcher.ini as found on a player's disk: any bytes must parse or fail with
// the decoding error, and the normalised form must be a fixed point: loading
// what was saved gives the same file again.

#include <cstdint>
#include <cstdlib>

#include "core/error.h"
#include "platform/text.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SettingsMap map;
    try {
        map = parseSettingsBytes(Bytes(data, data + size));
    } catch (const LauncherError&) {
        return 0;
    }
    const std::wstring saved = formatSettings(settingsFromMap(map));
    std::string utf8;
    if (!platform::wideToUtf8(saved, utf8)) std::abort();
    const std::wstring again = formatSettings(settingsFromMap(parseSettingsBytes(Bytes(utf8.begin(), utf8.end()))));
    if (again != saved) std::abort();
    return 0;
}
