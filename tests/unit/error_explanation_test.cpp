// The plain sentence the console adds to an error: which row of the table
// explains which failure, with its URL or path, and that the errors the
// launcher really raises carry what the sentence needs.

#include "app/error_explanation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "game/game_launch.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "settings/settings.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"

namespace {

using K = ErrorKind;

// These strings only travel inside ErrorDetail values: no test connects to the address or opens
// the two paths.
const std::wstring kUrl = L"http://127.0.0.1:9/version.ini";
const std::wstring kFolder = L"/games/Vornela PW";
const std::wstring kIni = L"/games/Vornela PW/launcher.ini";

// Rows can share an operation and differ only in code or status, so a failure message needs all
// three to point at one row.
std::string trace(const ErrorDetail& d) {
    return d.operation + " code=" + std::to_string(d.code) + " status=" + std::to_string(d.httpStatus);
}

// One sentence on one line that names what the error concerned.
void expectSentenceAbout(const std::wstring& sentence, const std::wstring& target) {
    // An empty target would be found at position 0 of any text, so this check means something only
    // for a detail that has a target, as each row of the table below does. Wide text goes through
    // toUtf8 to be printed.
    EXPECT_NE(sentence.find(target), std::wstring::npos) << toUtf8(sentence);
    EXPECT_EQ(sentence.find(L'\n'), std::wstring::npos) << toUtf8(sentence);
    // Has to come before back(), which is undefined on an empty string. The assertion leaves only
    // this helper; the calling test goes on.
    ASSERT_FALSE(sentence.empty());
    EXPECT_EQ(sentence.back(), L'.') << toUtf8(sentence);
}

// Kind alone does not choose the sentence. BadAddress with 12006 says the scheme is missing, with
// 12005 that the address is malformed. The operation counts too: the missing executable and
// "cannot start game" share kind, code and target, yet the second must mention wine. In the other
// direction, codes that mean the same to the user, such as 12175 and 12157 or 193 and 11, share
// their words.
TEST(ErrorExplanation, EachFailureGetsItsOwnSentence) {
    const struct {
        ErrorDetail detail;
        std::wstring says;  // the words that tell this row from the others
    } cases[] = {
        // The server address and the way to the server.
        {{K::BadAddress, "WinHttpCrackUrl", 12006, 0, L"127.0.0.1:9/version.ini"},
         L"Адрес сервера без http:// или https://: 127.0.0.1:9/version.ini."},
        {{K::BadAddress, "WinHttpCrackUrl", 12005, 0, L"http://host:99999/"}, L"Адрес сервера записан неверно: http://host:99999/."},
        {{K::Unreachable, "WinHttpSendRequest", 12029, 0, kUrl}, L"Не удалось подключиться к " + kUrl + L": соединение отклонено."},
        {{K::Unreachable, "WinHttpConnect", 12029, 0, kUrl}, L"соединение отклонено"},
        {{K::Unreachable, "WinHttpSendRequest", 12007, 0, kUrl}, L"имя не разрешается (DNS)"},
        {{K::TimedOut, "WinHttpReceiveResponse", 12002, 0, kUrl}, L"не ответил вовремя"},
        {{K::TimedOut, "WinHttpReadData", 10060, 0, kUrl}, L"не ответил вовремя"},
        {{K::Insecure, "WinHttpSendRequest", 12175, 0, kUrl}, L"защищённое соединение (TLS)"},
        {{K::Insecure, "WinHttpSendRequest", 12157, 0, kUrl}, L"защищённое соединение (TLS)"},
        {{K::Cut, "WinHttpReadData", 12030, 0, kUrl}, L"оборвалось"},
        {{K::NotHttp, "WinHttpReceiveResponse", 12152, 0, kUrl}, L"не HTTP-сервер"},
        {{K::Connection, "WinHttpOpenRequest", 12004, 0, kUrl}, L"сбой соединения (код 12004)"},
        // What the server answered.
        {{K::HttpStatus, "HTTP status", 0, 404, kUrl}, L"На сервере нет файла " + kUrl + L" (HTTP 404)."},
        {{K::HttpStatus, "HTTP status", 0, 403, kUrl}, L"не дал доступа к " + kUrl + L" (HTTP 403)"},
        {{K::HttpStatus, "HTTP status", 0, 503, kUrl}, L"перегружен (HTTP 503)"},
        {{K::HttpStatus, "HTTP status", 0, 429, kUrl}, L"перегружен (HTTP 429)"},
        {{K::HttpStatus, "HTTP status", 0, 502, kUrl}, L"внутренняя ошибка (HTTP 502)"},
        {{K::HttpStatus, "HTTP status", 0, 410, kUrl}, L"кодом HTTP 410"},
        {{K::Cut, "HTTP response truncated", 0, 200, kUrl}, L"оборвал передачу"},
        {{K::Slow, "HTTP transfer too slow", 0, 200, kUrl}, L"слишком медленно"},
        // The launcher's folder and launcher.ini.
        {{K::NotFound, "cannot create launcher.ini temporary file", 3, 0, kFolder}, L"Папка " + kFolder + L" не существует."},
        {{K::NotFound, "cannot create launcher.ini temporary file", 2, 0, kFolder}, L"не существует"},
        {{K::NoAccess, "cannot create launcher.ini temporary file", 5, 0, kFolder},
         L"Папка " + kFolder + L" недоступна для записи."},
        {{K::NoAccess, "cannot create launcher.ini temporary file", 19, 0, kFolder}, L"недоступна для записи"},
        {{K::DiskFull, "cannot create launcher.ini temporary file", 112, 0, kFolder}, L"закончилось место"},
        {{K::NoAccess, "cannot replace launcher.ini", 5, 0, kIni}, L"нельзя перезаписать"},
        {{K::InUse, "cannot replace launcher.ini", 32, 0, kIni}, L"занят другой программой"},
        {{K::DiskFull, "cannot replace launcher.ini", 112, 0, kIni}, L"закончилось место"},
        {{K::NoAccess, "cannot read launcher.ini", 5, 0, kIni}, L"не читается"},
        {{K::InUse, "cannot read launcher.ini", 33, 0, kIni}, L"занят другой программой"},
        // Client files.
        {{K::InUse, "file", 32, 0, L"/games/element/configs.pck"}, L"Файл /games/element/configs.pck занят другой программой"},
        {{K::DiskFull, "file", 112, 0, L"/games/element/configs.pck"}, L"закончилось место"},
        {{K::NoAccess, "file", 5, 0, L"/games/element/configs.pck"}, L"Нет доступа к"},
        // The game.
        {{K::NotFound, "element\\x64\\elementclient_64.exe not found", 2, 0, L"/games/element/x64/elementclient_64.exe"},
         L"Игра не найдена: /games/element/x64/elementclient_64.exe."},
        {{K::NotFound, "cannot start game", 2, 0, L"/games/element/x64/elementclient_64.exe"}, L"wine"},
        {{K::Unknown, "cannot start game", 193, 0, L"/games/element/x64/elementclient_64.exe"}, L"не является программой Windows"},
        {{K::Unknown, "cannot start game", 11, 0, L"/games/element/x64/elementclient_64.exe"}, L"не является программой Windows"},
        {{K::NoAccess, "cannot start game", 5, 0, L"/games/element/x64/elementclient_64.exe"}, L"Нет прав на запуск"},
    };
    for (const auto& c : cases) {
        // Lasts for one pass of the loop, so failures inside expectSentenceAbout name their row
        // too.
        SCOPED_TRACE(trace(c.detail));
        const std::wstring sentence = explainError(c.detail);
        expectSentenceAbout(sentence, c.detail.target);
        // A substring is enough here, which leaves the rest of the wording free to change without
        // touching the table.
        EXPECT_NE(sentence.find(c.says), std::wstring::npos) << toUtf8(sentence);
    }
}

// No explanation is an empty string, not a generic phrase. Several rows are near misses of
// explained ones: "cannot start game" with 1450 instead of 193, launcher.ini not found on reading
// instead of locked, and a refused connection that differs from its explained twin only in having
// no target.
TEST(ErrorExplanation, WhatTheTableDoesNotKnowGetsNoSentence) {
    const ErrorDetail unknown[] = {
        {K::Unknown, "cannot start game", 1450, 0, L"/games/element/x64/elementclient_64.exe"},
        {K::Unknown, "file", 87, 0, L"/games/element/configs.pck"},
        {K::Unknown, "cannot decode launcher.ini", 0, 0, kIni},
        {K::Refused, "HTTP response too large", 0, 200, kUrl},
        {K::NotFound, "cannot read launcher.ini", 2, 0, kIni},
        // A sentence must name what it concerns.
        {K::Unreachable, "WinHttpSendRequest", 12029, 0, L""},
    };
    for (const ErrorDetail& detail : unknown) EXPECT_EQ(explainError(detail), L"") << trace(detail);
    // This operation and code earn a sentence when they come as an ErrorDetail with a URL. As the
    // bare text of an exception they must not, so the explanation may not be parsed out of what().
    EXPECT_EQ(explainError(std::runtime_error("WinHttpSendRequest (Win32=12029)")), L"");
}

// A file-system error says its path and code; a code in errno's terms is
// read as the Win32 code of the same failure.
TEST(ErrorExplanation, FileSystemErrorsAreExplainedByTheirPathAndCode) {
    // The same spelling goes into both errors and is then looked for in both sentences.
    const std::wstring file = platform::Path(L"/games/element/data/a.txt").native();
    const platform::FileSystemError win32("create_directories", file,
                                          platform::win32ErrorCode(platform::kErrorDiskFull));
    // The generic category numbers a full disk as ENOSPC, 28, where Win32 uses 112. The failure
    // has to be translated by its meaning; the raw 28 would be looked up as another Win32 error.
    const platform::FileSystemError posix("create_directories", file,
                                          std::make_error_code(std::errc::no_space_on_device));
    for (const platform::FileSystemError* e : {&win32, &posix}) {
        const std::wstring sentence = explainError(*e);
        expectSentenceAbout(sentence, file);
        EXPECT_NE(sentence.find(L"закончилось место"), std::wstring::npos) << toUtf8(sentence);
    }
}

// launcher.ini and the game name the folder or file they failed on.
TEST(ErrorExplanation, LauncherIniAndTheGameNameWhatTheyFailedOn) {
    TempDir dir;
    const std::wstring missing = platform::widePath(dir.path / "missing");
    // Stays empty if loadSettings raises nothing, and the comparison after the try block then
    // fails, so no separate check for a missing exception is needed.
    std::wstring sentence;
    try {
        loadSettings(missing);
    } catch (const std::exception& e) {
        // The text holds neither the folder nor the code. Both have to reach explainError through
        // the exception itself.
        EXPECT_EQ(std::string(e.what()), "cannot create launcher.ini temporary file");
        sentence = explainError(e);
    }
    EXPECT_EQ(sentence, L"Папка " + missing + L" не существует. Проверьте путь (--dir) или создайте папку.");

    // Loaded before any fault is installed: loading creates a temporary file too, as the failure
    // above shows, and would fail with it.
    LauncherSettings settings = loadSettings(platform::widePath(dir.path));
    // The step that fails decides which path is named. The temporary file is opened in the folder,
    // so a refused Open blames baseDir; a refused Move or a full disk during Write blames iniPath.
    const struct {
        platform::FileOp op;
        std::uint32_t code;
        std::wstring says;
    } failures[] = {
        {platform::FileOp::Open, platform::kErrorAccessDenied,
         L"Папка " + settings.baseDir + L" недоступна для записи."},
        {platform::FileOp::Move, platform::kErrorWriteProtect, L"Файл " + settings.iniPath + L" нельзя перезаписать"},
        {platform::FileOp::Write, platform::kErrorDiskFull,
         L"На диске закончилось место, нужное для " + settings.iniPath},
    };
    for (const auto& [op, code, says] : failures) {
        // Built anew in each pass, so one fault is gone before the next is installed.
        FaultGuard fault(failEvery(op, code));
        try {
            saveClientVersion(settings, 42);
            ADD_FAILURE() << "saved";
        } catch (const std::exception& e) {
            // rfind from position 0 can match only at the start, so this tests a prefix: the
            // result is 0 or npos.
            EXPECT_EQ(explainError(e).rfind(says, 0), 0u) << toUtf8(explainError(e));
        }
    }

    // The temporary folder has no element directory, so the executable is missing and launchGame
    // has nothing to start.
    const ErrorDetail game = detailRaisedBy([&] { launchGame(settings); });
    EXPECT_EQ(game.operation, "element\\x64\\elementclient_64.exe not found");
    // Compared as paths and not as strings, so on Windows either kind of slash will do.
    EXPECT_EQ(platform::fsPath(game.target), dir.path / "element" / "x64" / "elementclient_64.exe");
}

}  // namespace
