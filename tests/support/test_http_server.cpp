/*
 * Runs a Python HTTP server as a child process and talks to it through files in a temporary
 * folder. The constructor starts it and waits until the port file holds a number; put and fault
 * then write below the root folder, and requests parses the log. Removing the port file asks the
 * server to stop, and the destructor waits for that before the folder itself is deleted. On
 * Windows builds the child is started through Wine, so its paths are translated to Unix names
 * first.
 */
#include "support/test_http_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the server
// inherits our environment.
extern char** environ;
#endif

namespace {

constexpr const char* kPython = "/usr/bin/python3";

#ifdef _WIN32
// Under Wine the server is a Linux process: it needs the Unix names of our
// folders, and Wine starts it when asked to run a Unix executable.
std::string unixPath(const std::filesystem::path& path) {
    using Convert = char*(CDECL*)(const wchar_t*);
    // Looked up at run time because Wine's kernel32 exports this function and Windows' does not;
    // linking to it directly would keep the program from loading there.
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (convert == nullptr) throw std::runtime_error("the test HTTP server needs Wine");
    char* name = convert(path.wstring().c_str());
    if (name == nullptr) throw std::runtime_error("no Unix name for " + path.string());
    std::string result = name;
    // Wine allocates the name on the process heap and leaves it to the caller, so it is freed here
    // once copied.
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}
#else
std::string unixPath(const std::filesystem::path& path) { return path.string(); }
#endif

}  // namespace

bool runningUnderWine() {
#ifdef _WIN32
    // Wine's own ntdll exports this name, which makes its presence the usual test for Wine.
    return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

namespace {

// Changes ASCII letters alone, whatever the locale, which is enough to compare header names
// without regard to case.
std::string asciiLowerNarrow(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (asciiLowerNarrow(key) == asciiLowerNarrow(name)) return value;
    return {};
}

bool LoggedRequest::hasHeader(const std::string& name) const {
    for (const auto& entry : headers)
        if (asciiLowerNarrow(entry.first) == asciiLowerNarrow(name)) return true;
    return false;
}

TestHttpServer::TestHttpServer(bool tls) : tls_(tls) {
    std::filesystem::create_directories(dir_.path / "root");
    portFile_ = dir_.path / "port";
    std::vector<std::string> args = {
        kPython, VORNELA_TEST_SERVERS_DIR "/http_test_server.py",
        "--root", unixPath(dir_.path / "root"),
        "--log", unixPath(dir_.path) + "/requests.log",
        "--port-file", unixPath(dir_.path) + "/port",
    };
    if (tls) {
        args.insert(args.end(), {"--tls", VORNELA_TEST_SERVERS_DIR "/../fixtures/untrusted_cert.pem",
                                 VORNELA_TEST_SERVERS_DIR "/../fixtures/untrusted_key.pem"});
    }
#ifdef _WIN32
    // The program by its Wine name (drive Z: is the Unix root); the arguments
    // reach Python as written.
    std::wstring command = L"\"Z:\\usr\\bin\\python3\"";
    // Starts at 1 because args[0], the Unix path of Python, is already replaced by the Wine name
    // above. The quotes keep a path with spaces in one argument.
    for (std::size_t i = 1; i < args.size(); ++i) command += L" \"" + fromUtf8(args[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command line, so it gets the string's own mutable buffer.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        throw std::runtime_error("cannot start the test HTTP server");
    // Wine gives no usable process handle for a Unix program.
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
#else
    std::vector<char*> argv;
    // These pointers refer into args, which must stay unchanged until the spawn call returns. The
    // list ends with a null pointer, as posix_spawn requires.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, kPython, nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start the test HTTP server");
    process_ = pid;
#endif
    // Polls every 10 ms for about 20 s of pauses. A port file that is missing or still empty fails
    // the extraction and simply leads to another try.
    for (int waited = 0; waited < 20000; waited += 10) {
        std::ifstream in(portFile_);
        int value = 0;
        if (in >> value && value > 0) {
            port = static_cast<std::uint16_t>(value);
            return;
        }
        platform::sleepMs(10);
    }
    throw std::runtime_error("the test HTTP server did not start");
}

TestHttpServer::~TestHttpServer() {
    std::error_code ignored;
    // The removal is the stop signal. The server's answer is a file named port.stopped, awaited
    // for about 5 s; this also works under Wine, where there is no process to wait for.
    std::filesystem::remove(portFile_, ignored);
    std::filesystem::path stopped = portFile_;
    stopped += ".stopped";
    for (int waited = 0; waited < 5000 && !std::filesystem::exists(stopped, ignored); waited += 10) platform::sleepMs(10);
#ifndef _WIN32
    if (process_ != -1) {
        int status = 0;
        // Reaps the child so that it does not stay a zombie. dir_ is destroyed after this body,
        // when the server has already exited.
        waitpid(static_cast<pid_t>(process_), &status, 0);
    }
#endif
}

std::string payloadPath(const std::wstring& virtualPath) { return "/element/" + toUtf8(payloadFileName(virtualPath)); }

void serveFolder(const TestHttpServer& server, const std::filesystem::path& folder) {
    for (const std::filesystem::directory_entry& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        std::string path;
        // Rebuilt component by component, so the URL has forward slashes on either platform:
        // sub\a.bin below the folder is served as /sub/a.bin.
        for (const std::filesystem::path& component : item.path().lexically_relative(folder))
            path += "/" + toUtf8(platform::widePath(component));
        server.put(path, readAllBytes(item.path()));
    }
}

std::wstring TestHttpServer::url(const std::string& path) const {
    return (tls_ ? L"https://127.0.0.1:" : L"http://127.0.0.1:") + std::to_wstring(port) + fromUtf8(path);
}

std::filesystem::path TestHttpServer::rootPath(const std::string& path) const {
    std::filesystem::path result = dir_.path / "root";
    std::stringstream parts(path);
    // Empty parts are dropped, so the leading slash cannot turn the result into an absolute path
    // that replaces the root. "/a//b" gives root/a/b, and "/" gives the root itself.
    for (std::string part; std::getline(parts, part, '/');)
        if (!part.empty()) result /= platform::fsPath(fromUtf8(part));
    return result;
}

void TestHttpServer::put(const std::string& path, const Bytes& body) const {
    const std::filesystem::path file = rootPath(path);
    std::filesystem::create_directories(file.parent_path());
    writeAllBytes(file, body);
}

void TestHttpServer::fault(const std::string& path, const std::string& directives) const {
    std::filesystem::path file = rootPath(path);
    std::filesystem::create_directories(file.parent_path());
    // Appends to the file name without a separator: the directives for /a.bin go to a.bin.fault
    // beside it. The folders are created first, so a path can be given a fault before or without
    // any put.
    file += ".fault";
    writeAllBytes(file, bytesOf(directives));
}

// Reads the log afresh at each call. A line holds method, target and client port, then one "Name:
// value" field per header, separated by tabs.
std::vector<LoggedRequest> TestHttpServer::requests() const {
    std::vector<LoggedRequest> result;
    std::ifstream in(dir_.path / "requests.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // A line without the three leading fields is no complete request and is passed over.
        if (fields.size() < 3) continue;
        LoggedRequest request{fields[0], fields[1], fields[2], {}};
        for (std::size_t i = 3; i < fields.size(); ++i) {
            const std::size_t colon = fields[i].find(": ");
            if (colon != std::string::npos)
                request.headers.emplace_back(fields[i].substr(0, colon), fields[i].substr(colon + 2));
        }
        result.push_back(std::move(request));
    }
    return result;
}
