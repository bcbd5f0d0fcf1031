// The worker's conversions in process: header names, phone numbers and SMS
// octets, the modem's answer matching, the service centre option and the
// scan of a message list.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "server/alert_worker/modem.h"
#include "server/alert_worker/sms_pdu.h"
#include "server/alert_worker/worker.h"

namespace {

using alertworker::Octets;
using alertworker::PhoneNumber;

std::string hex(const Octets& octets) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t o : octets) {
        if (!out.empty()) out += ' ';
        out += digits[o >> 4];
        out += digits[o & 15];
    }
    return out;
}

std::string address(const std::string& number) {
    Octets out;
    PhoneNumber(number).encode(out);
    return hex(out);
}

TEST(HeaderName, RewritesKeys) {
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {"alert_id", "Alert-Id"},
             {"NODE_NAME", "Node-Name"},
             {"node_name", "Node-Name"},
             {"x", "X"},
             {"_lead", "-Lead"},
             {"a__b", "A--B"},
             {"", ""},
             {"CHECK2_STATE", "Check2-State"},
         }) {
        EXPECT_EQ(alertworker::headerName(key), name) << key;
    }
}

TEST(HeaderName, TheLaterKeyOfOneNameWins) {
    alert::Mailer_Mail_Data job;
    job.dest = "a@example.org";
    job.reply_mail_to = "b@example.org";
    job.x_headers = {{"NODE_NAME", "first"}, {"node_name", "second"}};
    std::ostringstream out;
    alertworker::composeMail(job)->write(out);
    EXPECT_NE(out.str().find("\r\nX-Node-Name: second\r\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("first"), std::string::npos);
}

TEST(PhoneNumber, EncodesAddressFields) {
    struct Case {
        std::string text;
        std::string octets;
    };
    for (const Case& c : std::vector<Case>{
             {"+49 171 1234567", "0C 91 94 71 11 32 54 76"},
             {"123", "03 A1 21 F3"},
             {"+49171", "05 91 94 71 F1"},
             {"  + 4 9 ", "02 91 94"},
             {"*#abcABC", "08 A1 BA DC CE ED"},
             {"", "00 A1"},
             {std::string(20, '1'), "14 A1 11 11 11 11 11 11 11 11 11 11"},
         }) {
        EXPECT_EQ(address(c.text), c.octets) << c.text;
    }
    EXPECT_EQ(PhoneNumber("+49 171").typeOfAddress(), 0x91);
    EXPECT_EQ(PhoneNumber("0171").typeOfAddress(), 0xA1);
    EXPECT_EQ(hex(PhoneNumber("+49171").serviceCentre()), "04 91 94 71 F1");
}

TEST(PhoneNumber, RefusesWhatIsNoNumber) {
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"0171-1234", "Illegal character: -"},
             {"49+171", "Illegal character: +"},
             {"++49", "Illegal character: +"},
             {"(0)171", "Illegal character: ("},
             {"0171.1", "Illegal character: ."},
             // Line ends are white space; "a" is a digit.
             {"123\r\nat", "Illegal character: t"},
             {"d", "Illegal character: d"},
             {std::string(21, '1'), "Phone numbers must not exceed 20 digits"},
         }) {
        try {
            PhoneNumber n(text);
            ADD_FAILURE() << text;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.text(), message) << text;
        }
    }
}

TEST(PhoneNumberDeathTest, EncodingAnUnparsedNumberIsAnAssertion) {
    EXPECT_DEATH(
        {
            Octets out;
            PhoneNumber().encode(out);
        },
        "Assertion failed: encode\\(\\) called on uninitialized PhoneNumber");
}

TEST(SmsSubmit, PacksTheTextInSeptets) {
    struct Case {
        std::string text;
        std::string octets;  // after the recipient +49171
    };
    for (const Case& c : std::vector<Case>{
             {"hello", "00 00 05 E8 32 9B FD 06"},
             {"hellohello", "00 00 0A E8 32 9B FD 46 97 D9 EC 37"},
             {"", "00 00 00"},
             // Brackets borrow the round ones; "{", "^" and an accented
             // letter (one code point, two bytes) are blanks.
             {"[]", "00 00 02 A8 14"},
             {"()", "00 00 02 A8 14"},
             {"{^\xc3\xa4", "00 00 03 20 10 08"},
             {"   ", "00 00 03 20 10 08"},
             {"@$_", "00 00 03 00 41 04"},
         }) {
        Octets out;
        alertworker::SmsSubmit(PhoneNumber("+49171"), c.text).encode(out);
        EXPECT_EQ(hex(out), "01 00 05 91 94 71 F1 " + c.octets) << c.text;
    }
}

TEST(SmsSubmit, GsmMapKeepsAsciiPositions) {
    EXPECT_EQ(alertworker::gsmCode('@'), 0);
    EXPECT_EQ(alertworker::gsmCode('\n'), 10);
    EXPECT_EQ(alertworker::gsmCode('A'), 65);
    EXPECT_EQ(alertworker::gsmCode('%'), 37);
    for (unsigned char c : std::string("^`{}\\|~\x1a\x1b\x7f\xe4"))
        EXPECT_EQ(alertworker::gsmCode(c), 32) << int(c);
    EXPECT_EQ(alertworker::septetCount("a\xc3\xa4"
                                       "b"),
              3u);
}

TEST(MatchesExpected, TakesTheFirstAnswerThatFits) {
    using alertworker::Expected;
    struct Case {
        Expected expected;
        std::string response;
        bool matches;
    };
    for (const Case& c : std::vector<Case>{
             {{}, "", true},
             {{"OK"}, "at\nOK\n", true},
             {{"OK"}, "O", false},
             {{""}, "", true},
             {{"ERROR", "OK"}, "\nOK\n", true},
             {{"CPIN:*\n"}, "+CPIN: READY", false},
             {{"CPIN:*\n"}, "+CPIN: READY\n", true},
             {{"CPIN:*\n"}, "\n+CPIN: SIM PIN\n", true},
             // The tail counts only after the head's first occurrence.
             {{"A*B"}, "B A", false},
             {{"A*B"}, "AB", true},
             {{"A*"}, "xA", true},
             {{"*B"}, "B", true},
         }) {
        EXPECT_EQ(alertworker::matchesExpected(c.expected, c.response), c.matches) << c.response;
    }
}

TEST(ServiceCentreOption, TakesTheFirstNumberAfterTheBareOption) {
    struct Case {
        queues::string_set options;
        std::string number;
    };
    for (const Case& c : std::vector<Case>{
             {{}, ""},
             {{"smsc="}, ""},
             {{"smsc=", "smsc=+49171"}, "+49171"},
             {{"sms_ascii", "smsc=+1", "smsc=+2"}, "+1"},
             {{"smsc", "smscx=1"}, ""},
             {{"no_cmgl", "zzz"}, ""},
         }) {
        EXPECT_EQ(alertworker::serviceCentreOption(c.options), c.number);
    }
}

TEST(ListedMessages, ScansUpToTenBeforeTheEnd) {
    struct Case {
        std::string list;
        std::vector<int32_t> slots;
        int bad;
    };
    const std::string tail = "\n\nOK\n";  // what ends every list
    for (const Case& c : std::vector<Case>{
             {"+CMGL: 3,1,,24\nhex" + tail, {3}, 0},
             {"+CMGL: 1,1,,5\nA\n+CMGL: 2,0,,5\nB\n+CMGL:12,1,,5\nC" + tail, {1, 2, 12}, 0},
             {"+CMGL: x,1\n" + tail, {}, 1},
             {"+CMGL: 4" + tail + "          ", {}, 0},  // no "," after it
             {"\nOK\n", {}, 0},                          // too short to scan
             // A "CMGL:" that begins within the last ten positions is not read.
             {"+CMGL: 5,1", {}, 0},
             {"01+CMGL: 5,1x", {}, 0},
             {"0+CMGL: 5,1xx", {5}, 0},
         }) {
        int bad = 0;
        EXPECT_EQ(alertworker::listedMessages(c.list, bad), c.slots) << c.list;
        EXPECT_EQ(bad, c.bad) << c.list;
    }
}

TEST(DialString, AllowsPhoneCharactersOnly) {
    for (const char* ok : {"+49 171 1234567", "*#123", "12;", "", " + 1"})
        EXPECT_NO_THROW(alertworker::checkDialString(ok, true)) << ok;
    struct Case {
        std::string number;
        bool voice;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"12;", false, "Illegal character: ;"},
             {"1;2", true, "Illegal character: ;"},
             {"12\r\nat+cmgd=1", false, "Illegal character: \r"},
             {"12\"", false, "Illegal character: \""},
             {"1+2", false, "Illegal character: +"},
             {"1,,2", false, "Illegal character: ,"},
         }) {
        try {
            alertworker::checkDialString(c.number, c.voice);
            ADD_FAILURE() << c.number;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.text(), c.message) << c.number;
        }
    }
}

}  // namespace
