// Which downloads the launcher takes for a new launcher of itself.

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "selfupdate/self_update.h"
#include "support/pe_image.h"
#include "support/temp_dir.h"

namespace {

// Feeds validateLauncherImage small PE images, each damaged in one chosen place, and checks both
// the verdict and the reason text. The cases follow the order of the checks: size, MZ mark and PE
// offset, room for the headers, signature, machine, magic. Where an image has several faults, the
// reason expected is that of the earliest check.
TEST(LauncherImage, ChecksTheHeadersInOrder) {
    const std::wstring small = L"Файл обновления слишком маленький";
    const std::wstring notExe = L"Файл обновления не является Windows EXE";
    const std::wstring broken = L"Повреждён PE-заголовок файла обновления";
    const std::wstring signature = L"Неверная PE-сигнатура файла обновления";
    const std::wstring machine = L"Обновление лаунчера должно быть x64";
    const std::wstring magic = L"Обновление лаунчера не является 64-битным PE32+";
    // At 100 bytes the page is longer than the 64-byte minimum, so it is turned down for its
    // missing MZ mark and not for its size.
    const std::string html =
        "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>";
    struct Case {
        const char* name;
        Bytes image;
        std::wstring reason;  // empty: accepted
    };
    // Takes the image by value, so each case changes its own copy and good stays intact.
    const auto with = [](Bytes b, std::size_t at, std::uint32_t value, int bytes) {
        putLe(b, at, value, bytes);
        return b;
    };
    const auto shortened = [](Bytes b, std::size_t by) {
        b.resize(b.size() - by);
        return b;
    };
    const Bytes good = peImage();
    // After the PE offset 26 bytes are needed: 4 of signature, 20 of file header and 2 of magic.
    // With the offset at 0x40, 90 bytes pass and 89 do not. The offset counts as signed, so
    // 0x80000000 is refused as negative, while 0x7FFFFFFF is merely past the end. The x86 image
    // has a wrong magic too, yet the machine is reported.
    const Case cases[] = {
        {"an x64 executable", good, L""},
        {"a DLL of the right machine and magic", peImage({.characteristics = 0x2022}), L""},
        {"headers right at the end", peImage({.peOffset = 0x40, .size = 0x40 + 26}), L""},
        {"63 bytes", shortened(peImage({.peOffset = 0x20, .size = 64}), 1), small},
        {"nothing", {}, small},
        {"no MZ", with(good, 0, 'Z' | ('M' << 8), 2), notExe},
        {"PE offset 0", with(good, 60, 0, 4), notExe},
        {"negative PE offset", with(good, 60, 0x80000000u, 4), notExe},
        {"PE offset -1", with(good, 60, 0xFFFFFFFFu, 4), notExe},
        {"an HTML error page", bytesOf(html), notExe},
        {"PE offset at the end", with(good, 60, 0x200, 4), broken},
        {"PE offset past the end", with(good, 60, 0x7FFFFFFF, 4), broken},
        {"25 bytes after the PE offset", shortened(peImage({.peOffset = 0x40, .size = 0x40 + 26}), 1), broken},
        {"signature PE 0 1", with(good, 0x80 + 3, 1, 1), signature},
        {"signature NE", with(good, 0x80, 'N', 1), signature},
        {"x86 machine", peImage({.machine = 0x14C, .magic = 0x10B}), machine},
        {"ARM64 machine", peImage({.machine = 0xAA64}), machine},
        {"PE32 magic on x64", peImage({.magic = 0x10B}), magic},
    };
    for (const Case& c : cases) {
        // A marker value shows that an accepted image leaves the caller's reason untouched.
        std::wstring reason = L"unchanged";
        EXPECT_EQ(validateLauncherImage(c.image, &reason), c.reason.empty()) << c.name;
        EXPECT_EQ(reason, c.reason.empty() ? L"unchanged" : c.reason) << c.name;
        EXPECT_EQ(validateLauncherImage(c.image), c.reason.empty()) << c.name;  // no place for the reason
    }
}

TEST(LauncherImage, AcceptsAnExecutableOfTheWindowsBuild) {
    // The Windows build's own launcher; natively a program built by the same
    // MinGW compiler.
    const Bytes image = readAllBytes(VORNELA_WINDOWS_EXECUTABLE);
    std::wstring reason;
    EXPECT_TRUE(validateLauncherImage(image, &reason)) << toUtf8(reason);
}

}  // namespace
