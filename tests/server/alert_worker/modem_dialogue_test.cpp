// The modem dialogue in process against a scripted modem on a
// pseudo-terminal, with the port's waits shortened: the exact bytes the
// dialogue writes, its outcome and its log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "server/alert_worker/modem.h"
#include "tests/server/alert_worker/worker_child.h"
#include "tests/support/fake_modem.h"
#include "tests/support/scratch.h"

namespace {

using testsupport::FakeModem;
using workertest::Line;
using Step = FakeModem::Step;

// Flush reads end 10 ms after the last byte, answers 300 ms after the
// command when nothing comes; writes get 300 ms.
const alertworker::ModemTimings kFast{{10, 0, 10, 0, 300}, {20, 0, 300, 0, 300}, utime(0, 0)};

// The modem ends its lines with CR LF, but the log lines expected below show such answers with LF
// alone.
const std::string kOk = "\r\nOK\r\n";

Step ok(const std::string& command) { return {command, kOk}; }
Step say(const std::string& command, const std::string& reply) { return {command, reply}; }
// An empty reply makes the dialogue run into its answer timeout, which kFast shortens to 300 ms.
Step silent(const std::string& command) { return {command, ""}; }

// Builds a job whose type decides the dialogue: 3 sends an SMS and 2 dials a number, with the
// options choosing between SMS variants. The PIN 1234 is written only when the modem asks for it.
alert::Pager_Page_Data page(const std::string& port, int32_t type, const std::string& dest,
                            const std::string& body = "", queues::string_set options = {}) {
    alert::Pager_Page_Data p;
    p.seq = 7;
    p.type = type;
    p.dest = dest;
    p.body = body;
    p.modem_port = port;
    p.modem_init = "ATZ";
    p.modem_sim_pin = "1234";
    p.modem_options = std::move(options);
    p.modem_baud_rate = 9600;
    p.modem_pager_timeout = 1;
    return p;
}

struct Outcome {
    int32_t status;
    std::vector<Line> lines;
};

// Runs one job to its end and keeps each log line with its category: 0 for an error, 64 for
// anything else. The callback writes into the local outcome, which works because it is used only
// during the call.
Outcome deliver(const alert::Pager_Page_Data& p) {
    Outcome o;
    const alertworker::ModemLog log = [&o](const std::string& line, bool error) {
        o.lines.push_back({line, error ? 0 : 64});
    };
    o.status = alertworker::deliverPage(p, log, kFast);
    return o;
}

// Joins the commands of a script, which is what the modem has received when a dialogue ran through
// every step and wrote nothing else.
std::string wire(const std::vector<Step>& steps) {
    std::string all;
    for (const Step& s : steps) all += s.command;
    return all;
}

// The last line of a successful dialogue. Tests also compare against it to decide which status to
// expect.
const Line kDelivered{"pager exiting successfully...", 64};
Line failed(const std::string& text) { return {text, 0}; }

// The SMS-SUBMIT octets for +49 171 1234567 and "hello", 18 of them.
const std::string kSubmit = "01000c91947111325476000005e8329bfd06";

// The job is made by a function because the path of the pseudo-terminal is known only once the
// fake modem exists. The lambdas capture nothing, so they convert to the plain function pointer.
struct Dialogue {
    const char* label;
    alert::Pager_Page_Data (*job)(const std::string& port);
    std::vector<Step> script;
    Line last;
    // The bytes written, when they are not the script's commands.
    std::string written = std::string();
};

// The indexes 1, 2 and 5 have a gap on purpose for the check: the deletes must use the index in
// each entry, as counting the entries would give 3 instead of 5.
const std::string kList =
    "\r\n+CMGL: 1,\"REC READ\",\"+491\",,\"26/12/27\"\r\nfirst\r\n"
    "+CMGL: 2,\"REC READ\",\"+491\",,\"26/12/27\"\r\nsecond\r\n"
    "+CMGL: 5,\"REC UNREAD\",\"+491\",,\"26/12/27\"\r\nthird\r\n\r\nOK\r\n";

// A trailing ; marks a voice call. Silence after dialling 12345; is still a delivery, followed by
// a hang-up with a leading CR, while silence after dialling 12345 is a failure.
TEST(ModemDialogue, SendsExactlyTheScriptedCommands) {
    const std::vector<Dialogue> dialogues{
        {"PDU SMS with a service centre after the PIN",
         [](const std::string& port) {
             // The length in at+cmgs=18 covers only the 36 hex digits of kSubmit, two to an octet.
             // The service centre is written in front of them but not counted.
             return page(port, 3, "+49 171 1234567", "hello", {"smsc=+49171"});
         },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: SIM PIN\r\n"), ok("at+cpin=1234\r"),
          ok("at+cmgf=0\r"), say("at+cmgs=18\r", "\r\n> "),
          say("04919471f1" + kSubmit + "\x1a", "\r\n+CMGS: 4\r\n\r\nOK\r\n"), ok("at+cmgl=4\r")},
         kDelivered},
        {"PDU SMS whose centre is set by command",
         [](const std::string& port) {
             // With no_prepend_smsc the centre goes out in its own at+cscd command and nothing
             // stands before kSubmit. Without any centre, as in the next case, a 00 takes that
             // place, and the length is 18 in all three.
             return page(port, 3, "+49 171 1234567", "hello", {"smsc=+49171", "no_prepend_smsc"});
         },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok("at+cmgf=0\r"),
          ok("at+cscd=\"+49171\"\r"), say("at+cmgs=18\r", "\r\n> "), ok(kSubmit + "\x1a"),
          ok("at+cmgl=4\r")},
         kDelivered},
        {"PDU SMS without a centre",
         [](const std::string& port) { return page(port, 3, "+49 171 1234567", "hello"); },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok("at+cmgf=0\r"),
          say("at+cmgs=18\r", "\r\n> "), ok("00" + kSubmit + "\x1a"), ok("at+cmgl=4\r")},
         kDelivered},
        {"text SMS, then three listed messages deleted",
         [](const std::string& port) {
             // Text mode writes the number in quotes instead of a length and the body as it is.
             // The centre is set by command here even without no_prepend_smsc.
             return page(port, 3, "+49 171 1234567", "hello", {"sms_ascii", "smsc=+49171"});
         },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok("at+cmgf=1\r"),
          ok("at+cscd=\"+49171\"\r"), say("at+cmgs=\"+49 171 1234567\"\r", "\r\n> "),
          ok("hello\x1a"), say("at+cmgl=\"ALL\"\r", kList), ok("at+cmgd=1\r"), ok("at+cmgd=2\r"),
          ok("at+cmgd=5\r")},
         kDelivered},
        {"no_cmgl deletes ten slots, empty ones answer ERROR",
         [](const std::string& port) {
             // Without a listing the dialogue cannot know which slots are filled, so it tries 1 to
             // 10. An ERROR for one slot must neither stop the loop nor change the outcome.
             return page(port, 3, "123", "hi", {"sms_ascii", "no_cmgl"});
         },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok("at+cmgf=1\r"),
          say("at+cmgs=\"123\"\r", "\r\n> "), ok("hi\x1a"), ok("at+cmgd=1\r"),
          say("at+cmgd=2\r", "\r\nERROR\r\n"), ok("at+cmgd=3\r"), ok("at+cmgd=4\r"),
          say("at+cmgd=5\r", "\r\nERROR\r\n"), ok("at+cmgd=6\r"), ok("at+cmgd=7\r"),
          ok("at+cmgd=8\r"), ok("at+cmgd=9\r"), say("at+cmgd=10\r", "\r\nERROR\r\n")},
         kDelivered},
        {"SIM asks for the PUK",
         [](const std::string& port) { return page(port, 3, "123", "hi"); },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: SIM PUK\r\n")},
         failed("Sim card requires PUK code")},
        {"SIM in an unknown state",
         [](const std::string& port) { return page(port, 3, "123", "hi"); },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: BLOCKED\r\n")},
         failed("GSM box returned unknown error: \n+CPIN: BLOCKED\n")},
        {"voice call nobody answers is hung up and delivered",
         [](const std::string& port) { return page(port, 2, "12345;"); },
         {ok("ATZ\r"), silent("atd 12345;\r"), ok("\rath\r")},
         kDelivered},
        {"voice call answered BUSY is not hung up",
         [](const std::string& port) { return page(port, 2, "12345;"); },
         {ok("ATZ\r"), say("atd 12345;\r", "\r\nBUSY\r\n")},
         kDelivered},
        {"voice call answered OK is hung up",
         [](const std::string& port) { return page(port, 2, "12345;"); },
         {ok("ATZ\r"), ok("atd 12345;\r"), ok("ath\r")},
         kDelivered},
        {"numeric pager",
         [](const std::string& port) { return page(port, 2, "12345"); },
         {ok("ATZ\r"), say("atd 12345\r", "\r\nNO CARRIER\r\n"), ok("ath\r")},
         kDelivered},
        {"numeric pager that never answers fails",
         [](const std::string& port) { return page(port, 2, "12345"); },
         {ok("ATZ\r"), silent("atd 12345\r")},
         failed("Sent \"atd 12345\\r\", response \"\" not what we expected")},
        {"a modem that does not answer its initialisation",
         [](const std::string& port) { return page(port, 2, "12345"); },
         {say("ATZ\r", "\r\nERROR\r\n")},
         failed("Sent \"ATZ\\r\", response \"\\nERROR\\n\" not what we expected")},
        {"another path type",
         [](const std::string& port) { return page(port, 5, "12345"); },
         {ok("ATZ\r")},
         failed("Unhandled path type")},
        {"a pager number of more than 1000 characters",
         [](const std::string& port) { return page(port, 2, std::string(1001, '1')); },
         {ok("ATZ\r")},
         failed("Pager number to long")},
        {"a PDU recipient that is no number",
         [](const std::string& port) { return page(port, 3, "0171-1234", "hi"); },
         {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok("at+cmgf=0\r")},
         failed("Illegal character: -")},
    };
    for (const Dialogue& d : dialogues) {
        FakeModem modem(d.script);
        ASSERT_FALSE(modem.path().empty());
        const Outcome o = deliver(d.job(modem.path()));
        // Compares all bytes in one string, so an extra, missing or reordered command fails the
        // case, including a hang-up where none belongs.
        EXPECT_EQ(modem.received(), d.written.empty() ? wire(d.script) : d.written) << d.label;
        // Shows that the dialogue got through every step of the script, the silent ones included.
        EXPECT_EQ(modem.answered(), d.script.size()) << d.label;
        EXPECT_EQ(o.status, d.last == kDelivered ? 0 : 1) << d.label;
        // Must stop the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(o.lines.empty()) << d.label;
        EXPECT_EQ(o.lines.back(), d.last) << d.label;
    }
}

TEST(ModemDialogue, AListEntryThatIsNoNumberIsLoggedWithTheList) {
    // This is the answer scripted below with its CRs gone, the form in which the dialogue logs it.
    const std::string list = "\n+CMGL: x,1\n+CMGL: 3,1\nhi\n\nOK\n";
    FakeModem modem({ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok("at+cmgf=1\r"),
                     say("at+cmgs=\"123\"\r", "\r\n> "), ok("hi\x1a"),
                     say("at+cmgl=\"ALL\"\r", "\r\n+CMGL: x,1\r\n+CMGL: 3,1\r\nhi\r\n\r\nOK\r\n"),
                     ok("at+cmgd=3\r")});
    const Outcome o = deliver(page(modem.path(), 3, "123", "hi", {"sms_ascii"}));
    // The bad entry x costs one line of category 64, not the delivery. Entry 3 after it is still
    // read and deleted.
    EXPECT_EQ(o.lines,
              (std::vector<Line>{{"Error parsing message from modem: " + list, 64}, kDelivered}));
}

// A PDU takes 7 octets of fixed fields, one octet for two digits of the number, and the text at 7
// bits a character. For +49171 and 160 characters that is 7 + 3 + 140 = 150; for kSubmit it is 7 +
// 6 + 5 = 18.
TEST(ModemDialogue, PduTextsStopAt160CodePointsTextModeHasNoLimit) {
    struct Case {
        std::string body;
        bool textMode;
        std::string count;  // the at+cmgs argument, empty: refused
    };
    // Two bytes in UTF-8 but one code point, so 160 of them make 320 bytes and must still be
    // accepted. A limit on bytes would refuse them.
    const std::string umlaut = "\xc3\xa4";
    std::string umlauts;
    for (int i = 0; i < 160; ++i) umlauts += umlaut;
    for (const Case& c : std::vector<Case>{
             {std::string(160, 'x'), false, "150"},
             {umlauts, false, "150"},
             {std::string(161, 'x'), false, ""},
             {umlauts + "x", false, ""},
             {std::string(161, 'x'), true, "\"123\""},
         }) {
        const std::string mode = c.textMode ? "at+cmgf=1\r" : "at+cmgf=0\r";
        // The step for the text names only its closing Ctrl-Z, since the body differs from case to
        // case. The script therefore does not spell out all bytes written, and the check below
        // searches for the length command.
        FakeModem modem({ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok(mode),
                         say("at+cmgs=" + c.count + "\r", "\r\n> "), ok("\x1a"),
                         ok(c.textMode ? "at+cmgl=\"ALL\"\r" : "at+cmgl=4\r")});
        queues::string_set options;
        if (c.textMode) options.insert("sms_ascii");
        const Outcome o =
            deliver(page(modem.path(), 3, c.textMode ? "123" : "+49171", c.body, options));
        if (c.count.empty()) {
            EXPECT_EQ(o.status, 1) << c.body.size();
            EXPECT_EQ(o.lines.back(), failed("SMS text may not exceed 160 characters"));
            // The refusal comes after the mode command and before at+cmgs, so the modem is never
            // left waiting for a text.
            EXPECT_EQ(modem.received(), "ATZ\rat+cpin?\r" + mode);
        } else {
            EXPECT_EQ(o.status, 0) << c.body.size();
            EXPECT_NE(modem.received().find("at+cmgs=" + c.count + "\r"), std::string::npos);
        }
    }
}

// A number with a control character or a quote is refused, while a text is sent with Ctrl-Z and
// ESC turned into spaces. The CR in the text may stay: at the text prompt Ctrl-Z ends the input
// and ESC cancels it, but CR is just a line break.
TEST(ModemDialogue, NumbersAndTextsCannotSmuggleCommands) {
    struct Case {
        const char* label;
        alert::Pager_Page_Data job;
        std::vector<Step> script;
        std::string written;
        Line last;
    };
    // A text-mode number is checked before at+cmgf=1 goes out, so the refused cases end after the
    // PIN query.
    const std::vector<Step> upToText{ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n")};
    // Each case is copied, not bound by reference to const, because its port is filled in below
    // once the modem exists.
    for (Case c : std::vector<Case>{
             {"CR LF in a text-mode number", page("", 3, "123\r\nat+cmgd=1", "hi", {"sms_ascii"}),
              upToText, "ATZ\rat+cpin?\r", failed("Illegal character: \r")},
             {"a quote in a text-mode number", page("", 3, "123\"", "hi", {"sms_ascii"}), upToText,
              "ATZ\rat+cpin?\r", failed("Illegal character: \"")},
             {"CR in a pager number",
              page("", 2, "1\rath"),
              {ok("ATZ\r")},
              "ATZ\r",
              failed("Illegal character: \r")},
             {"CR before the ; of a voice number",
              page("", 2, "1\r;"),
              {ok("ATZ\r")},
              "ATZ\r",
              failed("Illegal character: \r")},
             {"Ctrl-Z and ESC in a text-mode body",
              page("", 3, "123",
                   "a\x1a"
                   "at+cmgd=1\r\x1b",
                   {"sms_ascii"}),
              {ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: READY\r\n"), ok("at+cmgf=1\r"),
               say("at+cmgs=\"123\"\r", "\r\n> "), ok("a at+cmgd=1\r \x1a"),
               ok("at+cmgl=\"ALL\"\r")},
              "",
              kDelivered},
         }) {
        FakeModem modem(c.script);
        c.job.modem_port = modem.path();
        const Outcome o = deliver(c.job);
        if (c.written.empty()) {
            // rfind() with position 0 matches only at the start, so this asks whether the received
            // bytes begin with the whole script.
            EXPECT_EQ(modem.received().rfind(wire(c.script), 0), 0u) << c.label;
        } else {
            // An exact match proves that no part of the refused number was written.
            EXPECT_EQ(modem.received(), c.written) << c.label;
        }
        EXPECT_EQ(o.lines.back(), c.last) << c.label;
    }
}

TEST(ModemDialogue, ThePinNeverReachesALogLine) {
    // An echoing modem that refuses the PIN.
    FakeModem modem({ok("ATZ\r"), say("at+cpin?\r", "\r\n+CPIN: SIM PIN\r\n"),
                     say("at+cpin=1234\r", "at+cpin=1234\r\r\nERROR\r\n")});
    // The recipient 123 and the text do not contain 1234, so finding that string can only mean the
    // PIN.
    alert::Pager_Page_Data job = page(modem.path(), 3, "123", "hi");
    const Outcome o = deliver(job);
    EXPECT_EQ(o.status, 1);
    // The PIN is kept out twice: the command is shown only up to its equals sign, and the echo in
    // the response has *** in its place.
    EXPECT_EQ(
        o.lines.back(),
        failed("Sent \"at+cpin=\", response \"at+cpin=***\\nERROR\\n\" not what we expected"));
    for (const Line& l : o.lines) EXPECT_EQ(l.text.find("1234"), std::string::npos) << l;
    std::ostringstream printed;
    // The printed form of the event carries the whole job, so it has to hide the PIN as well.
    queues::dump(printed, queues::event_of<queues::PAGER_PAGE>(6, 1, job), 0);
    EXPECT_EQ(printed.str().find("1234"), std::string::npos) << printed.str();
}

TEST(ModemDialogue, PortsThatAreNoModem) {
    const std::string dir = testsupport::scratchDirectory("modem-port");
    ASSERT_FALSE(dir.empty());
    const std::string fifo = dir + "/fifo", file = dir + "/file", link = dir + "/link";
    // Nothing has the other end of this FIFO open. An open for reading or writing alone would
    // block here, so the case also shows that opening a port does not wait for a peer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "x";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // The system's text for ENOTTY: these paths can be opened, and only setting the line
    // parameters shows that no terminal is behind them.
    const std::string notTty = "Error calling SetCommState: Inappropriate ioctl for device";
    struct Case {
        std::string port;
        std::string line;
    };
    // Names such as COM0 or COM1x are not mapped to a device but tried as they are, and the error
    // repeats them unchanged. Each port must give exactly one line.
    for (const Case& c : std::vector<Case>{
             {dir + "/missing", "Error opening " + dir + "/missing: No such file or directory"},
             {"COM0", "Error opening COM0: No such file or directory"},
             {"COM1x", "Error opening COM1x: No such file or directory"},
             {"modem", "Error opening modem: No such file or directory"},
             {"", "Error opening : No such file or directory"},
             {fifo, notTty},
             {file, notTty},
             {link, notTty},
         }) {
        const Outcome o = deliver(page(c.port, 2, "1"));
        EXPECT_EQ(o.status, 1) << c.port;
        EXPECT_EQ(o.lines, (std::vector<Line>{failed(c.line)})) << c.port;
    }
    // A speed the line does not know.
    FakeModem modem({ok("ATZ\r")});
    alert::Pager_Page_Data odd = page(modem.path(), 2, "1");
    odd.modem_baud_rate = 12345;
    EXPECT_EQ(deliver(odd).lines.back(), failed("Error calling SetCommState: Invalid argument"));
    // The speed is set before the initialisation string, so a refused speed means the modem gets
    // no byte.
    EXPECT_EQ(modem.received(), "");
}

// The counterpart to the link above that led to a plain file: what counts is the target of the
// link, not the kind of path.
TEST(ModemDialogue, AModemBehindASymlinkIsUsed) {
    const std::string dir = testsupport::scratchDirectory("modem-link");
    FakeModem modem({ok("ATZ\r"), ok("atd 12345;\r"), ok("ath\r")});
    const std::string link = dir + "/usb-modem";
    ASSERT_EQ(::symlink(modem.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(deliver(page(link, 2, "12345;")).status, 0);
}

TEST(ModemDialogue, AModemThatNeverStopsTalkingFails) {
    FakeModem modem = FakeModem::babbling();
    const Outcome o = deliver(page(modem.path(), 2, "12345"));
    EXPECT_EQ(o.status, 1);
    // The babble is cut off at the bound either while the port is emptied
    // before the command (nothing of a response read yet) or while the
    // answer is read (the response up to the bound): which of the two
    // depends on when the babbling modem gets the processor.
    ASSERT_EQ(o.lines.size(), 1u) << ::testing::PrintToString(o.lines);
    const std::string& text = o.lines[0].text;
    EXPECT_EQ(o.lines[0].category, 0);
    // Only the two ends of the line are fixed, because the amount of babble between them varies
    // from run to run.
    EXPECT_TRUE(text.starts_with("Sent \"ATZ\\r\", response \"")) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with("\" not what we expected")) << text.substr(text.size() - 80);
    // The log writes a line feed as the two characters \n, so a response can double in length. The
    // 256 leaves room for the words around it.
    EXPECT_LE(text.size(), 2 * alertworker::kMaxModemResponse + 256);
}

TEST(ModemDialogue, AModemThatStopsReadingFailsTheWrite) {
    // It reads the command for the text, then nothing more.
    FakeModem answering({ok("ATZ\r"),
                         say("at+cpin?\r", "\r\n+CPIN: READY\r\n"),
                         ok("at+cmgf=1\r"),
                         {"at+cmgs=\"123\"\r", "\r\n> ", true}});
    // The text has 4 << 20, or 4194304, characters, far more than a pseudo-terminal buffers. The
    // write therefore stalls once the modem stops reading and runs into the 300 ms limit for
    // writes.
    const Outcome o =
        deliver(page(answering.path(), 3, "123", std::string(4 << 20, 'x'), {"sms_ascii"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.lines, (std::vector<Line>{failed("Error writing to port: Connection timed out")}));
}

}  // namespace
