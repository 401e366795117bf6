#include "app/error_explanation.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

struct Range {
    std::uint32_t first = 0, last = 0;  // inclusive; {0, 0} is no range
};
constexpr Range is(std::uint32_t value) { return {value, value}; }

// One kind of failure. `operation` is ErrorDetail::operation exactly, a
// prefix when it ends in '*', or "*" for any. `values` are the Win32 codes
// the row covers, or for "HTTP status" the statuses; none: any. The first
// row that matches explains the error, so a general row stands after the
// particular ones it would hide. In the text, {target} is the URL or path,
// {status} the HTTP status and {code} the Win32 code.
struct Row {
    std::string_view operation;
    std::array<Range, 3> values;
    const wchar_t* text;
};

constexpr Row kRows[] = {
    // A server address as launcher.ini gives it.
    {"WinHttpCrackUrl", {is(12006)},
     L"Адрес сервера без http:// или https://: {target}. Допишите http:// или https:// в начало адреса в "
     L"launcher.ini."},
    {"WinHttpCrackUrl", {},
     L"Адрес сервера записан неверно: {target}. Исправьте его в launcher.ini."},
    // The server on the way there.
    {"WinHttp*", {is(12007)},
     L"Не удалось найти сервер по адресу {target}: его имя не разрешается (DNS). Проверьте адрес в launcher.ini "
     L"и подключение к интернету."},
    {"WinHttp*", {is(12029)},
     L"Не удалось подключиться к {target}: соединение отклонено. Проверьте, что сервер работает и адрес с портом "
     L"верен, или выберите другой сервер (vornela-launcher servers --select N)."},
    {"WinHttp*", {is(12002), is(10060)},
     L"Сервер {target} не ответил вовремя. Проверьте подключение к интернету, повторите позже или выберите "
     L"другой сервер."},
    // 12157 is how Wine's WinHTTP refuses a certificate.
    {"WinHttp*", {is(12175), is(12157)},
     L"Не удалось установить защищённое соединение (TLS) с {target}: сертификат сервера не принят. Проверьте дату "
     L"и время на компьютере; если они верны, сообщите администраторам сервера."},
    {"WinHttp*", {is(12030)},
     L"Соединение с {target} оборвалось. Повторите попытку; если это повторяется, выберите другой сервер."},
    {"WinHttp*", {is(12152)},
     L"По адресу {target} отвечает не HTTP-сервер. Проверьте адрес и порт сервера в launcher.ini."},
    {"WinHttp*", {},
     L"Не удалось загрузить {target}: сбой соединения (код {code}). Повторите попытку или выберите другой сервер."},
    // What the server answered.
    {"HTTP status", {is(404)},
     L"На сервере нет файла {target} (HTTP 404). Возможно, зеркало ещё не обновлено: повторите позже или выберите "
     L"другой сервер."},
    {"HTTP status", {Range{401, 403}},
     L"Сервер не дал доступа к {target} (HTTP {status}). Сообщите администраторам сервера."},
    {"HTTP status", {is(429), is(503)},
     L"Сервер {target} перегружен (HTTP {status}). Повторите позже или выберите другой сервер."},
    {"HTTP status", {Range{500, 599}},
     L"На сервере {target} внутренняя ошибка (HTTP {status}). Повторите позже или выберите другой сервер."},
    {"HTTP status", {},
     L"Сервер ответил на запрос {target} кодом HTTP {status}. Повторите позже или выберите другой сервер."},
    {"HTTP response truncated", {},
     L"Сервер {target} оборвал передачу файла. Повторите попытку или выберите другой сервер."},
    {"HTTP transfer too slow", {},
     L"Файл {target} загружался слишком медленно, загрузка прервана. Проверьте подключение или выберите другой "
     L"сервер."},
    // The launcher's folder and launcher.ini.
    {"cannot create launcher.ini temporary file", {is(2), is(3), is(267)},
     L"Папка {target} не существует. Проверьте путь (--dir) или создайте папку."},
    {"cannot create launcher.ini temporary file", {is(5), is(19)},
     L"Папка {target} недоступна для записи. Разрешите запись в неё или держите лаунчер в папке, куда можно "
     L"писать."},
    {"cannot replace launcher.ini", {is(5), is(19)},
     L"Файл {target} нельзя перезаписать: он только для чтения или нет прав на запись. Снимите атрибут «только "
     L"чтение» или разрешите запись."},
    {"cannot read launcher.ini", {is(5)},
     L"Файл {target} не читается: нет прав на чтение или на его месте папка. Разрешите чтение или уберите папку с "
     L"этим именем."},
    // Any file of the client or beside the launcher.
    {"*", {is(112)},
     L"На диске закончилось место, нужное для {target}. Освободите место и повторите."},
    {"*", {is(32), is(33)},
     L"Файл {target} занят другой программой (например, игрой или антивирусом). Закройте её и повторите."},
    {"file", {is(5), is(19)},
     L"Нет доступа к {target}. Проверьте права на файл и атрибут «только чтение»."},
    // The game.
    {"element\\x64\\elementclient_64.exe not found", {},
     L"Игра не найдена: {target}. Лаунчер должен лежать в папке игры, рядом с папкой element."},
    {"cannot start game", {is(2), is(3)},
     L"Не удалось запустить {target}: не найдена программа запуска. На Linux игра запускается через wine: "
     L"установите его и проверьте, что он есть в PATH."},
    {"cannot start game", {is(193), is(216), is(11)},
     L"Файл {target} не является программой Windows x64, он повреждён. Восстановите файлы игры: "
     L"vornela-launcher verify."},
    {"cannot start game", {is(5)},
     L"Нет прав на запуск {target}. Проверьте права на этот файл."},
};

bool operationMatches(std::string_view pattern, std::string_view operation) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        return operation.substr(0, prefix.size()) == prefix;
    }
    return operation == pattern;
}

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
    const std::uint32_t value = detail.operation == "HTTP status" ? detail.httpStatus : detail.code;
    for (const Row& row : kRows) {
        if (!operationMatches(row.operation, detail.operation) || !valueMatches(row.values, value)) continue;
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
