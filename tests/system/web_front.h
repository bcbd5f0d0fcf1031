// A browser's requests to the suite's web server in front of the whole
// server's front end: one request on a connection of its own from a source
// address of the test's choosing, and the web server with the build's
// index.cgi and web files, logging in through the login page's form.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/login_clients.h"
#include "tests/websrv/webserver_harness.h"

namespace systemtest {

// One HTTP request from a browser at the source address, on a connection
// of its own; what came back before the server closed, or the deadline.
struct Page {
    std::string raw;
    bool whole = false;  // the server closed within the deadline
    std::string status() const { return raw.substr(0, raw.find("\r\n")); }
};
inline Page fetch(uint16_t port, const std::string& source, const std::string& target,
                  const std::string& form, int seconds) {
    Page page;
    const int fd = connectFrom(source, port);
    if (fd < 0) return page;
    const std::string request =
        (form.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        (form.empty() ? std::string()
                      : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n") +
        "Connection: close\r\n\r\n" + form;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        char buffer[16384];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                page.whole = n == 0;
                break;
            }
            page.raw.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return page;
}

// The suite's web server with the build's index.cgi and web files in front
// of the front end on the port, with more settings of its own.
class WebFront {
  public:
    WebFront(uint16_t server, const std::vector<std::string>& settings = {}) : server_(server) {
        for (const auto& entry :
             std::filesystem::directory_iterator(std::string(KELVUN_BIN_DIR) + "/../web"))
            if (entry.is_regular_file())
                std::filesystem::copy_file(entry.path(),
                                           site_.html + entry.path().filename().string());
        std::filesystem::copy_file(std::string(KELVUN_BIN_DIR) + "/index.cgi",
                                   site_.cgi + "index.cgi");
        const std::string registry = testsupport::scratchDirectory("web-front");
        std::filesystem::create_directories(registry + "/user");
        std::ofstream(registry + "/user/KVWeb.ini")
            << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:127.0.0.1:" << server << "\n";
        std::vector<std::string> all{"time_out = 120"};
        all.insert(all.end(), settings.begin(), settings.end());
        web_ = std::make_unique<webtest::Server>(
            site_, all, std::vector<std::string>{"KELVUN_REGISTRY_DIR=" + registry});
    }
    uint16_t port() const { return web_->port(); }
    std::string log() const { return web_->log(); }
    pid_t pid() const { return web_->pid(); }
    // The front end's port.
    uint16_t server() const { return server_; }

    // A login through the login page's form from the browser address:
    // the session cookie's id, "" when none came within the deadline.
    // What the web server answered goes to *answer when one is given.
    std::string login(const std::string& browser, const std::string& password, int seconds,
                      Page* answer = nullptr) {
        const Page r = fetch(port(), browser, "/index.cgi?path=1",
                             "kvtoken=&USERNAME=admin&PASSWD=" + password + "&TLD=", seconds);
        if (answer != nullptr) *answer = r;
        std::smatch m;
        const std::regex cookie("Set-Cookie: KelvunSession127\\.0\\.0\\.1:" +
                                std::to_string(server_) + "=([0-9a-fA-F]+)");
        return std::regex_search(r.raw, m, cookie) ? m[1].str() : "";
    }
    // The status overview of the root domain on the session.
    Page overview(const std::string& browser, const std::string& session, int seconds) {
        return fetch(port(), browser,
                     "/index.cgi?path=1.1&server=127.0.0.1:" + std::to_string(server_) +
                         "&session_id=" + session,
                     "", seconds);
    }
    static bool served(const Page& p) {
        return p.whole && p.status() == "HTTP/1.1 200 OK" &&
               p.raw.find("Root domain") != std::string::npos;
    }
    // A browser at the address gets the login page, logs in through its
    // form and gets its session's overview, each at its first try within
    // the seconds: what failed, "" when nothing did.
    std::string browserGetsIn(const std::string& browser, const std::string& password,
                              int seconds) {
        const Page form = fetch(port(), browser, "/index.cgi", "", seconds);
        if (!form.whole || form.status() != "HTTP/1.1 200 OK" ||
            form.raw.find("PASSWD") == std::string::npos)
            return "no login page: " + form.raw;
        Page answer;
        const std::string session = login(browser, password, seconds, &answer);
        if (session.empty())
            return "the login failed (" +
                   std::string(answer.whole ? "answered" : "no whole answer") +
                   "): " + answer.raw.substr(0, 4000);
        const Page page = overview(browser, session, seconds);
        if (!served(page)) return "no overview: " + page.raw;
        return "";
    }

  private:
    uint16_t server_;
    webtest::Site site_;
    std::unique_ptr<webtest::Server> web_;
};

}  // namespace systemtest
