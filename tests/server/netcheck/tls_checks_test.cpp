// The HTTP, POP3 and IMAP checks of kelvun-netcheck against real servers on
// loopback, over plain TCP and TLS: nginx (200, 302, bodies above 4096
// bytes and 1 MiB, HTTPS with a self-signed certificate), dovecot (good and
// bad password, no user) and openssl s_server refusing the handshake, and
// peers that end the connection during the handshake.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/netcheck/netcheck_child.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

namespace netchecktest {
namespace {

constexpr int32_t kHttp = 1;
constexpr int32_t kPop3 = 5;
constexpr int32_t kImap = 8;
constexpr uint32_t kUser = 517;
constexpr uint32_t kHttpUrl = 534;
constexpr uint32_t kCheckPassword = 535;
constexpr uint32_t kHttpStatusRegex = 542;
constexpr uint32_t kHttpContentRegex = 543;
constexpr uint32_t kHttpVersion = 557;
constexpr uint32_t kUseSsl = 559;
constexpr uint32_t kHttpVersionType = 0x10020;

void setString(remcheck::remcheck_conf& c, uint32_t id, const std::string& value) {
    c.properties[id] = tql::property_string_t::create(id, value);
}
void setTls(remcheck::remcheck_conf& c, bool tls) {
    c.properties[kUseSsl] = tql::property_boolean_t::create(kUseSsl, tls);
}
void setVersion(remcheck::remcheck_conf& c, uint32_t value) {
    c.properties[kHttpVersion] =
        std::make_unique<tql::property_enum_t>(kHttpVersion, value, kHttpVersionType);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A directory the servers' unprivileged helpers can enter, removed with
// the suite.
std::string sharedDirectory(const char* prefix) {
    std::string pattern = testsupport::temporaryDirectory() + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return "";
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

// Every server of the suite shares one certificate.
class TlsServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = sharedDirectory("kelvun-tls-checks");
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(makeCertificate(dir_ + "/cert.pem", dir_ + "/key.pem"));
        ::chmod((dir_ + "/key.pem").c_str(), 0644);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    static std::string cert() { return dir_ + "/cert.pem"; }
    static std::string key() { return dir_ + "/key.pem"; }
    static std::string dir_;
};

std::string TlsServers::dir_;

// ---- nginx ----

class Nginx : public TlsServers {
  protected:
    static void SetUpTestSuite() {
        TlsServers::SetUpTestSuite();
        const std::string root = dir_ + "/nginx";
        std::filesystem::create_directories(root + "/www");
        std::filesystem::create_directories(root + "/tmp");
        writeFile(root + "/www/ok.html", "hello from nginx\n");
        // More than one plaintext buffer, and more than the 1 MiB a content
        // check reads.
        writeFile(root + "/www/big.txt", std::string(5000, 'b') + "tail-mark\n");
        writeFile(root + "/www/huge.txt", std::string(3 << 19, 'h') + "tail-mark\n");
        plain_ = new testsupport::LoopbackPort();
        tls_ = new testsupport::LoopbackPort();
        const std::string p = std::to_string(plain_->port());
        const std::string t = std::to_string(tls_->port());
        writeFile(root + "/nginx.conf",
                  "daemon off;\nmaster_process off;\nerror_log " + root + "/error.log;\n"
                  "pid " + root + "/nginx.pid;\nevents { worker_connections 64; }\n"
                  "http {\n access_log off;\n"
                  " client_body_temp_path " + root + "/tmp;\n proxy_temp_path " + root + "/tmp;\n"
                  " fastcgi_temp_path " + root + "/tmp;\n uwsgi_temp_path " + root + "/tmp;\n"
                  " scgi_temp_path " + root + "/tmp;\n"
                  " server {\n  listen 127.0.0.1:" + p + ";\n  listen 127.0.0.1:" + t + " ssl;\n"
                  "  ssl_certificate " + cert() + ";\n  ssl_certificate_key " + key() + ";\n"
                  "  root " + root + "/www;\n  location = /moved { return 302 /ok.html; }\n }\n}\n");
        server_ = new ServiceProcess({"/usr/sbin/nginx", "-p", root, "-c", root + "/nginx.conf"});
        ASSERT_TRUE(waitListening(plain_->port()) && waitListening(tls_->port()))
            << server_->waitForLine("\x01", 1) << server_->output();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete plain_;
        delete tls_;
        TlsServers::TearDownTestSuite();
    }
    static ServiceProcess* server_;
    static testsupport::LoopbackPort* plain_;
    static testsupport::LoopbackPort* tls_;
};

ServiceProcess* Nginx::server_ = nullptr;
testsupport::LoopbackPort* Nginx::plain_ = nullptr;
testsupport::LoopbackPort* Nginx::tls_ = nullptr;

TEST_F(Nginx, PagesOverPlainTcpAndTls) {
    struct Case {
        uint32_t version;
        std::string path;
        std::string status;
        std::string content;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {1, "/ok.html", "", "", 0},
        {1, "/ok.html", "", "hello from nginx", 0},
        {1, "/ok.html", "", "Server: nginx", 0},
        {0, "/ok.html", "", "^HTTP/1.1 200 .*hello from nginx", 0},
        {1, "/moved", "", "", 6},
        {1, "/moved", "^[23]..", "", 0},
        {1, "/missing", "^404$", "", 0},
        {1, "/big.txt", "", "btail-mark", 0},
        // Judged on the first MiB: the mark behind it is never seen.
        {1, "/huge.txt", "", "tail-mark", 6},
        {1, "/huge.txt", "", "^HTTP/1.1 200", 0},
    };
    NetcheckChild child;
    for (const bool tls : {false, true}) {
        const uint16_t port = tls ? tls_->port() : plain_->port();
        for (const Case& c : cases) {
            remcheck::remcheck_conf r = request(kHttp, port);
            setTls(r, tls);
            setVersion(r, c.version);
            setString(r, kHttpUrl,
                      c.version == 1 ? (tls ? "https" : "http") + std::string("://localhost:") +
                                           std::to_string(port) + c.path
                                     : c.path);
            if (!c.status.empty()) setString(r, kHttpStatusRegex, c.status);
            if (!c.content.empty()) setString(r, kHttpContentRegex, c.content);
            child.send(r);
            const services::remcheck_stat result = child.result();
            EXPECT_EQ(result.result, c.code)
                << tls << " " << c.path << " " << c.content << joined(child.logs);
            EXPECT_GE(result.replytime, 0) << c.path;
            ASSERT_FALSE(result.result_strings.empty()) << c.path;
            EXPECT_EQ(result.result_strings[0].rfind("HTTP/1.1 ", 0), 0u) << c.path;
        }
    }
}

TEST_F(Nginx, TlsToThePlainPortFailsTheSend) {
    NetcheckChild child;
    remcheck::remcheck_conf r = request(kHttp, plain_->port());
    setTls(r, true);
    child.send(r);
    const services::remcheck_stat result = child.result();
    EXPECT_EQ(result.result, 4) << joined(child.logs);
    EXPECT_TRUE(child.logged("HTTP: writeBegin fails")) << joined(child.logs);
}

// ---- dovecot ----

class Dovecot : public TlsServers {
  protected:
    static void SetUpTestSuite() {
        TlsServers::SetUpTestSuite();
        const std::string root = dir_ + "/dovecot";
        std::filesystem::create_directories(root + "/mail");
        ::chmod((root + "/mail").c_str(), 0777);
        writeFile(root + "/passwd", "probe:{PLAIN}s3cret\n");
        for (auto*& p : ports_) p = new testsupport::LoopbackPort();
        auto listener = [](const char* name, testsupport::LoopbackPort* port, bool tls) {
            return std::string("  inet_listener ") + name + " {\n    port = " +
                   std::to_string(port->port()) + "\n" + (tls ? "    ssl = yes\n" : "") + "  }\n";
        };
        // Run by another account than root, dovecot cannot chroot its
        // login processes.
        const std::string unprivileged = ::geteuid() == 0 ? "" : "  chroot =\n";
        writeFile(root + "/dovecot.conf",
                  "base_dir = " + root + "/run\nstate_dir = " + root + "/state\n"
                  "log_path = " + root + "/dovecot.log\nprotocols = pop3 imap\n"
                  "listen = 127.0.0.1\nssl = yes\nssl_cert = <" + cert() + "\n"
                  "ssl_key = <" + key() + "\ndisable_plaintext_auth = no\n"
                  "auth_mechanisms = plain\nauth_failure_delay = 0\nmail_location = maildir:" + root + "/mail/%u\n"
                  + accounts(root) +
                  "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + root + "/passwd\n}\n"
                  "service imap-login {\n" + unprivileged + listener("imap", ports_[0], false) +
                  listener("imaps", ports_[1], true) + "}\n"
                  "service pop3-login {\n" + unprivileged + listener("pop3", ports_[2], false) +
                  listener("pop3s", ports_[3], true) + "}\n");
        server_ = new ServiceProcess({"/usr/sbin/dovecot", "-F", "-c", root + "/dovecot.conf"});
        for (auto* p : ports_) {
            ASSERT_TRUE(waitListening(p->port())) << server_->waitForLine("\x01", 1)
                                                  << server_->output();
        }
    }
    // Root runs the logins, dovecot's own work and the mailboxes as the
    // accounts made for them; another account runs them all as itself,
    // since it can switch to no other, and gives its sockets to no group.
    static std::string accounts(const std::string& root) {
        std::string login = "dovenull", internal = "dovecot", user = "nobody", group = "nogroup";
        std::string rest;
        if (::geteuid() != 0) {
            const struct passwd* pw = ::getpwuid(::geteuid());
            const struct group* gr = ::getgrgid(::getegid());
            if (pw != nullptr && gr != nullptr) {
                login = internal = user = pw->pw_name;
                group = gr->gr_name;
            }
            rest = "service anvil {\n  chroot =\n}\n";
            for (const char* service : {"stats", "imap-hibernate", "dict", "dict-async"}) {
                const std::string socket =
                    std::string(service) == "stats" ? "stats-writer" : std::string(service);
                rest += std::string("service ") + service + " {\n  unix_listener " + socket +
                        " {\n    group =\n  }\n}\n";
            }
        }
        return "default_login_user = " + login + "\ndefault_internal_user = " + internal +
               "\nuserdb {\n  driver = static\n  args = uid=" + user + " gid=" + group +
               " home=" + root + "/mail/%u\n}\n" + rest;
    }
    static void TearDownTestSuite() {
        delete server_;
        for (auto*& p : ports_) delete p;
        TlsServers::TearDownTestSuite();
    }
    static uint16_t port(int32_t service, bool tls) {
        return ports_[(service == kPop3 ? 2 : 0) + (tls ? 1 : 0)]->port();
    }
    static ServiceProcess* server_;
    static testsupport::LoopbackPort* ports_[4];
};

ServiceProcess* Dovecot::server_ = nullptr;
testsupport::LoopbackPort* Dovecot::ports_[4] = {};

TEST_F(Dovecot, LoginsOverPlainTcpAndTls) {
    struct Case {
        int32_t service;
        std::string user;
        std::string password;
        int32_t code;
        // The start of the first result text.
        std::string first;
    };
    const std::vector<Case> cases = {
        {kPop3, "probe", "s3cret", 0, "+OK Dovecot"},
        {kPop3, "probe", "wrong", 6, "+OK Dovecot"},
        {kPop3, "", "", 0, "+OK Dovecot"},
        {kImap, "probe", "s3cret", 0, "* OK "},
        {kImap, "probe", "wrong", 6, ""},
        {kImap, "", "", 0, "* OK "},
    };
    NetcheckChild child;
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            remcheck::remcheck_conf r = request(c.service, port(c.service, tls));
            setTls(r, tls);
            if (!c.user.empty()) {
                setString(r, kUser, c.user);
                setString(r, kCheckPassword, c.password);
            }
            child.send(r);
            const services::remcheck_stat result = child.result();
            const std::string what = std::to_string(c.service) + (tls ? " tls " : " plain ") +
                                     c.user + "/" + c.password;
            EXPECT_EQ(result.result, c.code) << what << "\n" << joined(child.logs);
            EXPECT_GE(result.replytime, 0) << what;
            if (!c.first.empty()) {
                ASSERT_FALSE(result.result_strings.empty()) << what;
                EXPECT_EQ(result.result_strings[0].rfind(c.first, 0), 0u)
                    << what << ": " << result.result_strings[0];
            }
        }
    }
    EXPECT_FALSE(child.logged("s3cret")) << joined(child.logs);
}

// ---- refused and broken handshakes ----

class BrokenTls : public TlsServers {};

TEST_F(BrokenTls, AlertFailsTheStepThatMeetsIt) {
    // The output stream waits for the handshake: HTTP and IMAP write first
    // and meet the alert there, POP3 waits for the greeting and meets it
    // when it reads.
    struct Case {
        int32_t service;
        int32_t code;
        const char* log;
    } cases[] = {{kHttp, 4, "HTTP: writeBegin fails"},
                 {kImap, 4, "IMAP: writeBegin fails"},
                 {kPop3, 5, "POP3: readBegin: SSL_Socket_IStream: "}};
    for (const Case& c : cases) {
        // A cipher suite the client does not offer: the server answers
        // the hello with an alert.
        ServiceProcess server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                               cert(), "-key", key(), "-naccept", "1", "-rev", "-tls1_3",
                               "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"});
        const uint16_t port = trailingPort(server.waitForLine("ACCEPT"));
        ASSERT_NE(port, 0) << server.output();
        NetcheckChild child;
        remcheck::remcheck_conf r = request(c.service, port);
        setTls(r, true);
        child.send(r);
        const services::remcheck_stat result = child.result();
        EXPECT_EQ(result.result, c.code) << joined(child.logs);
        EXPECT_TRUE(child.logged(c.log)) << joined(child.logs);
        EXPECT_TRUE(child.logged("alert handshake failure")) << joined(child.logs);
    }
}

TEST_F(BrokenTls, RefusedConnectionIsCode3) {
    // Held and not listening: connections to the port are refused.
    testsupport::LoopbackPort unused;
    ASSERT_NE(unused.port(), 0);
    NetcheckChild child;
    for (const int32_t service : {kHttp, kImap, kPop3}) {
        remcheck::remcheck_conf r = request(service, unused.port());
        setTls(r, true);
        child.send(r);
        EXPECT_EQ(child.result().result, 3) << service << joined(child.logs);
    }
}

TEST_F(BrokenTls, PeerClosingDuringHandshakeFailsTheCheck) {
    for (const int32_t service : {kHttp, kImap, kPop3}) {
        ScriptedPeer peer({{"", "", false, true}});
        ASSERT_NE(peer.port(), 0);
        NetcheckChild child;
        remcheck::remcheck_conf r = request(service, peer.port());
        setTls(r, true);
        child.send(r);
        const services::remcheck_stat result = child.result();
        EXPECT_EQ(result.result, service == kPop3 ? 5 : 4) << joined(child.logs);
        EXPECT_TRUE(child.logged(service == kPop3 ? "readBegin: " : "writeBegin fails"))
            << joined(child.logs);
    }
}

}  // namespace
}  // namespace netchecktest
