#include "app/error_explanation.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

struct Range {
    std::uint32_t first = 0, last = 0;  // inclusive; {0, 0} is no range
};
constexpr Range is(std::uint32_t value) { return {value, value}; }

// One kind of failure: the error's kind, and where the sentence is for one
// step only, that step (ErrorDetail::operation exactly; empty for any).
// `values` are the Win32 codes the row covers, or for HttpStatus the
// statuses; none: any. The first row that matches explains the error, so a
// general row stands after the particular ones it would hide. In the text,
// {target} is the URL or path, {status} the HTTP status and {code} the
// Win32 code.
struct Row {
    ErrorKind kind;
    std::string_view operation;
    std::array<Range, 3> values;
    const wchar_t* text;
};

using K = ErrorKind;

constexpr Row kRows[] = {
    // A server address as launcher.ini gives it.
    {K::BadAddress, {}, {is(12006)},
     L"Адрес сервера без http:// или https://: {target}. Допишите http:// или https:// в начало адреса в "
     L"launcher.ini."},
    {K::BadAddress, {}, {},
     L"Адрес сервера записан неверно: {target}. Исправьте его в launcher.ini."},
    // The server on the way there.
    {K::Unreachable, {}, {is(12007)},
     L"Не удалось найти сервер по адресу {target}: его имя не разрешается (DNS). Проверьте адрес в launcher.ini "
     L"и подключение к интернету."},
    {K::Unreachable, {}, {is(12029)},
     L"Не удалось подключиться к {target}: соединение отклонено. Проверьте, что сервер работает и адрес с портом "
     L"верен, или выберите другой сервер (vornela-launcher servers --select N)."},
    {K::TimedOut, {}, {},
     L"Сервер {target} не ответил вовремя. Проверьте подключение к интернету, повторите позже или выберите "
     L"другой сервер."},
    {K::Insecure, {}, {},
     L"Не удалось установить защищённое соединение (TLS) с {target}: сертификат сервера не принят. Проверьте дату "
     L"и время на компьютере; если они верны, сообщите администраторам сервера."},
    {K::Cut, {}, {is(12030)},
     L"Соединение с {target} оборвалось. Повторите попытку; если это повторяется, выберите другой сервер."},
    {K::NotHttp, {}, {},
     L"По адресу {target} отвечает не HTTP-сервер. Проверьте адрес и порт сервера в launcher.ini."},
    {K::Connection, {}, {},
     L"Не удалось загрузить {target}: сбой соединения (код {code}). Повторите попытку или выберите другой сервер."},
    // What the server answered.
    {K::HttpStatus, {}, {is(404)},
     L"На сервере нет файла {target} (HTTP 404). Возможно, зеркало ещё не обновлено: повторите позже или выберите "
     L"другой сервер."},
    {K::HttpStatus, {}, {Range{401, 403}},
     L"Сервер не дал доступа к {target} (HTTP {status}). Сообщите администраторам сервера."},
    {K::HttpStatus, {}, {is(429), is(503)},
     L"Сервер {target} перегружен (HTTP {status}). Повторите позже или выберите другой сервер."},
    {K::HttpStatus, {}, {Range{500, 599}},
     L"На сервере {target} внутренняя ошибка (HTTP {status}). Повторите позже или выберите другой сервер."},
    {K::HttpStatus, {}, {},
     L"Сервер ответил на запрос {target} кодом HTTP {status}. Повторите позже или выберите другой сервер."},
    {K::Cut, {}, {},
     L"Сервер {target} оборвал передачу файла. Повторите попытку или выберите другой сервер."},
    {K::Slow, {}, {},
     L"Файл {target} загружался слишком медленно, загрузка прервана. Проверьте подключение или выберите другой "
     L"сервер."},
    // The launcher's folder and launcher.ini.
    {K::NotFound, "cannot create launcher.ini temporary file", {},
     L"Папка {target} не существует. Проверьте путь (--dir) или создайте папку."},
    {K::NoAccess, "cannot create launcher.ini temporary file", {},
     L"Папка {target} недоступна для записи. Разрешите запись в неё или держите лаунчер в папке, куда можно "
     L"писать."},
    {K::NoAccess, "cannot replace launcher.ini", {},
     L"Файл {target} нельзя перезаписать: он только для чтения или нет прав на запись. Снимите атрибут «только "
     L"чтение» или разрешите запись."},
    {K::NoAccess, "cannot read launcher.ini", {is(5)},
     L"Файл {target} не читается: нет прав на чтение или на его месте папка. Разрешите чтение или уберите папку с "
     L"этим именем."},
    // Any file of the client or beside the launcher.
    {K::DiskFull, {}, {},
     L"На диске закончилось место, нужное для {target}. Освободите место и повторите."},
    {K::InUse, {}, {},
     L"Файл {target} занят другой программой (например, игрой или антивирусом). Закройте её и повторите."},
    {K::NoAccess, "file", {},
     L"Нет доступа к {target}. Проверьте права на файл и атрибут «только чтение»."},
    // The game.
    {K::NotFound, "element\\x64\\elementclient_64.exe not found", {},
     L"Игра не найдена: {target}. Лаунчер должен лежать в папке игры, рядом с папкой element."},
    {K::NotFound, "cannot start game", {},
     L"Не удалось запустить {target}: не найдена программа запуска. На Linux игра запускается через wine: "
     L"установите его и проверьте, что он есть в PATH."},
    {K::Unknown, "cannot start game", {is(193), is(216), is(11)},
     L"Файл {target} не является программой Windows x64, он повреждён. Восстановите файлы игры: "
     L"vornela-launcher verify."},
    {K::NoAccess, "cannot start game", {is(5)},
     L"Нет прав на запуск {target}. Проверьте права на этот файл."},
};

bool valueMatches(const std::array<Range, 3>& values, std::uint32_t value) {
    bool any = true;
    for (const Range& range : values) {
        if (range.first == 0 && range.last == 0) continue;
        any = false;
        if (value >= range.first && value <= range.last) return true;
    }
    return any;
}

void replaceAll(std::wstring& text, std::wstring_view name, const std::wstring& value) {
    for (std::size_t at = text.find(name); at != std::wstring::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
}

}  // namespace

std::wstring explainError(const ErrorDetail& detail) {
    if (detail.target.empty()) return {};  // every sentence names what it concerns
    const std::uint32_t value = detail.kind == ErrorKind::HttpStatus ? detail.httpStatus : detail.code;
    for (const Row& row : kRows) {
        if (row.kind != detail.kind || (!row.operation.empty() && row.operation != detail.operation) ||
            !valueMatches(row.values, value))
            continue;
        std::wstring text = row.text;
        replaceAll(text, L"{status}", std::to_wstring(detail.httpStatus));
        replaceAll(text, L"{code}", std::to_wstring(detail.code));
        replaceAll(text, L"{target}", detail.target);  // last: a URL may hold braces
        return text;
    }
    return {};
}

std::wstring explainError(const std::exception& error) {
    const std::shared_ptr<const ErrorDetail> detail = errorDetailOf(error);
    return detail ? explainError(*detail) : std::wstring();
}
