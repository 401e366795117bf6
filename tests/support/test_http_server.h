#pragma once
// The fault-injecting Python file server (tests/servers), started for one
// test and gone with it. Works natively and from a test running under Wine.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "support/temp_dir.h"

struct LoggedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string clientPort;  // equal for requests over one connection
    std::vector<std::pair<std::string, std::string>> headers;

    // Value of the first header of that name (any case); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// Wine's WinHTTP differs from Windows' in a few failure details; tests that
// meet them say so.
bool runningUnderWine();

// Where a server keeps the payload of a client file: "/element/" + the
// file's server path as a static web server finds it on disk (escapes decoded).
std::string payloadPath(const std::wstring& virtualPath);

class TestHttpServer {
public:
    // With `tls` it speaks HTTPS with a self-signed certificate that no
    // system trusts.
    explicit TestHttpServer(bool tls = false);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // "http://127.0.0.1:<port>" + path (https with TLS); path starts with "/".
    std::wstring url(const std::string& path) const;
    std::wstring baseUrl() const { return url("/"); }
    // Serves `body` at `path`.
    void put(const std::string& path, const Bytes& body) const;
    // Makes requests for `path` misbehave (directives of the server script).
    void fault(const std::string& path, const std::string& directives) const;
    // Every request so far, in order of arrival.
    std::vector<LoggedRequest> requests() const;

    std::uint16_t port = 0;

private:
    std::filesystem::path rootPath(const std::string& path) const;

    TempDir dir_;
    std::filesystem::path portFile_;  // removing it stops the server
    bool tls_ = false;
    std::intptr_t process_ = -1;
};

// Every file below `folder` served at its path below it, as a static web
// server serves a mirror folder.
void serveFolder(const TestHttpServer& server, const std::filesystem::path& folder);
