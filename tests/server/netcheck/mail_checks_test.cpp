// The POP3 and IMAP checks of kelvun-netcheck against a scripted mail box
// server on loopback: good and refused logins, no user, replies in pieces,
// untagged lines, a peer that never greets or closes early, and user names
// and passwords that must not reach the dialogue as they are.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/server/netcheck/netcheck_child.h"
#include "tests/server/netcheck/services.h"

namespace netchecktest {
namespace {

constexpr int32_t kPop3 = 5;
constexpr int32_t kImap = 8;
constexpr uint32_t kUser = 517;
constexpr uint32_t kCheckPassword = 535;

void setString(remcheck::remcheck_conf& c, uint32_t id, const std::string& value) {
    c.properties[id] = tql::property_string_t::create(id, value);
}

std::function<void(remcheck::remcheck_conf&)> login(const std::string& user,
                                                    const std::string& password) {
    return [=](remcheck::remcheck_conf& r) {
        setString(r, kUser, user);
        setString(r, kCheckPassword, password);
    };
}

struct MailCase {
    const char* name;
    int32_t service;
    std::function<void(remcheck::remcheck_conf&)> configure;
    std::vector<Step> steps;
    int32_t code;
    std::vector<std::string> received;
    std::vector<std::string> strings;
};

class MailScripted : public ::testing::TestWithParam<MailCase> {};

TEST_P(MailScripted, EndsWithItsCode) {
    const MailCase& c = GetParam();
    ScriptedPeer peer(c.steps);
    ASSERT_NE(peer.port(), 0);
    NetcheckChild child;
    remcheck::remcheck_conf r = request(c.service, peer.port());
    r.alertIfAbove = -9500;  // a time-out of half a second
    if (c.configure) c.configure(r);
    child.send(r);
    const services::remcheck_stat result = child.result();
    std::string logs;
    for (const std::string& l : child.logs) logs += l + "\n";
    EXPECT_EQ(result.result, c.code) << logs;
    EXPECT_EQ(result.replytime >= 0, c.code == 0 || c.code == 6) << logs;
    EXPECT_EQ(result.result_strings, c.strings) << logs;
    if (!c.received.empty()) {
        EXPECT_EQ(peer.received(), c.received);
    }
    // No line of the log carries the password.
    EXPECT_EQ(logs.find("secret"), std::string::npos) << logs;
}

const std::string kGreeting = "+OK mail box ready\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MailScripted,
    ::testing::Values(
        MailCase{"Pop3Login",
                 kPop3,
                 login("u", "secret"),
                 {{"", kGreeting},
                  {"USER", "+OK\r\n"},
                  {"PASS", "+OK in\r\n"},
                  {"QUIT", "+OK bye\r\n", false, true}},
                 0,
                 {"USER u", "PASS secret", "QUIT"},
                 {kGreeting}},
        MailCase{"Pop3WithoutUser",
                 kPop3,
                 nullptr,
                 {{"", kGreeting}, {"QUIT", "+OK bye\r\n", false, true}},
                 0,
                 {"QUIT"},
                 {kGreeting}},
        MailCase{"Pop3RepliesByteByByte",
                 kPop3,
                 nullptr,
                 {{"", kGreeting, true}, {"QUIT", "+OK bye\r\n", true, true}},
                 0,
                 {"QUIT"},
                 {kGreeting}},
        MailCase{"Pop3BadPassword",
                 kPop3,
                 login("u", "secret"),
                 {{"", kGreeting}, {"USER", "+OK\r\n"}, {"PASS", "-ERR denied\r\n"}},
                 6,
                 {},
                 {kGreeting}},
        MailCase{
            "Pop3ErrBeforeItsLineEnd", kPop3, nullptr, {{"", "-ER"}, {"never", ""}}, 6, {}, {}},
        MailCase{"Pop3NotAMailServer", kPop3, nullptr, {{"", "SSH-2.0-x\r\n"}}, 6, {}, {}},
        MailCase{"Pop3NeverGreets", kPop3, nullptr, {{"never", ""}}, 9, {}, {}},
        MailCase{"Pop3ClosesBeforeTheGreeting", kPop3, nullptr, {{"", "", false, true}}, 5, {}, {}},
        MailCase{
            "Pop3PasswordWithALineBreak", kPop3, login("u", "secret\r\nDELE 1"), {}, 4, {}, {}},
        MailCase{"ImapLogin",
                 kImap,
                 login("u", "secret"),
                 {{"0 LOGIN", "* OK ready\r\n0 OK logged in\r\n"},
                  {"0 LOGOUT", "* BYE\r\n0 OK bye\r\n", false, true}},
                 0,
                 {"0 LOGIN \"u\" \"secret\"", "0 LOGOUT"},
                 {"* OK ready\r\n0 OK logged in\r\n", "* BYE\r\n0 OK bye\r\n"}},
        MailCase{"ImapQuotesItsArguments",
                 kImap,
                 login("a\"b c", "secret\\"),
                 {{"0 LOGIN", "0 OK\r\n"}, {"0 LOGOUT", "0 OK\r\n", false, true}},
                 0,
                 {"0 LOGIN \"a\\\"b c\" \"secret\\\\\"", "0 LOGOUT"},
                 {"0 OK\r\n", "0 OK\r\n"}},
        MailCase{"ImapWithoutUser",
                 kImap,
                 nullptr,
                 {{"0 LOGOUT", "* OK ready\r\n* BYE\r\n0 OK bye\r\n", false, true}},
                 0,
                 {"0 LOGOUT"},
                 {"* OK ready\r\n* BYE\r\n0 OK bye\r\n"}},
        MailCase{"ImapTaggedReplyInALaterRead",
                 kImap,
                 nullptr,
                 {{"0 LOGOUT", "* OK ready\r\n"}, {"", "* BYE\r\n0 OK", true}, {"", "\r\n"}},
                 0,
                 {"0 LOGOUT"},
                 {"* OK ready\r\n* BYE\r\n0 OK\r\n"}},
        MailCase{"ImapRefusedLogin",
                 kImap,
                 login("u", "secret"),
                 {{"0 LOGIN", "* OK ready\r\n0 NO [AUTHENTICATIONFAILED] denied\r\n"}},
                 6,
                 {},
                 {}},
        MailCase{"ImapUserWithALineBreak", kImap, login("u\n0 DELETE x", "secret"), {}, 4, {}, {}}),
    [](const ::testing::TestParamInfo<MailCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace netchecktest
