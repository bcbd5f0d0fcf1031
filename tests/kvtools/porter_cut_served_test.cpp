// An import that stops part-way, against the real servers: an export cut
// short (plain or compressed) or holding a count beyond its 32 bits ends
// the run with where the document stopped and what the run made before,
// and what it says it made is what the server holds; so does one whose
// front end goes away, with the socket's words, and one cut in its head
// says where. Rows and objects that would cost others their place, and an
// object the server refuses to create, are refused with their lines, and
// the rest of the document is imported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "porter/xml_format.h"
#include "tests/kvtools/served_tools.h"
#include "tests/support/scratch.h"

namespace {

using namespace servedtools;

constexpr int32_t kStart = 1048551903;  // 2003-03-25 00:25:03 UTC
constexpr int kNodes = 6;
constexpr int kRows = 20;

// What an export document holds: its objects (time-series elements not
// counted) and the rows of the estate's years.
struct Held {
    std::size_t objects = 0;
    std::size_t rows = 0;
};

Held heldIn(const std::string& document) {
    return {countOf(document, "<Object id=") - countOf(document, "type=\"Data\""),
            countOf(document, "<Data start=\"2003-") + countOf(document, "<Data time=\"2003-")};
}

// A domain "Estate" of nodes, each with a continuous check of kRows rows
// and an incident; exported as a document whose outermost element is
// that domain.
class PorterCut : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (HasFatalFailure()) return;
        estate = create(session->domainId(), "Domain", {text("name", "Estate")});
        for (int n = 0; n < kNodes; ++n) {
            const std::string node =
                create(estate, "Node", {text("name", "node-" + std::to_string(n))});
            const std::string group =
                create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
            const std::string check = create(group, "Check", agentCheck("cont", 0));
            dataquery::PutData::Intervals list;
            for (int i = 0; i < kRows; ++i) {
                auto* interval = new protocol::DataInterval;
                const int32_t b = kStart + i * 300;
                dataquery::setContinuous(*interval, b, b + 300, 9, 5, 1, 3, 0);
                list.emplace_back(interval);
            }
            ASSERT_EQ(put(check, "tsdbIndex", 5, std::move(list)), 0);
            dataquery::PutData::Intervals log;
            log.emplace_back(new protocol::DataInterval);
            dataquery::setIncident(*log.front(), kStart + n, 2, "down");
            ASSERT_EQ(put(node, "tsdbIncident", 4, std::move(log)), 0);
        }
        const ProgramRun r = runProgram(d.dir(), "kelvun-exporter",
                                        with(login(), {"-e", "Estate", "-f", "estate.xml"}));
        ASSERT_EQ(r.status, 0) << r.errors;
        document = readFile(d.dir() + "/estate.xml");
    }

    static std::vector<std::string> with(const std::vector<std::string>& login,
                                         std::vector<std::string> words) {
        words.insert(words.begin(), login.begin(), login.end());
        return words;
    }

    std::string estate, document;
};

// The line of a place in a text, counted from 1.
int64_t lineAt(const std::string& text, std::size_t at) {
    return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
}

// A fresh server to import into; what it holds of the estate read back
// with the exporter.
class Target {
  public:
    explicit Target(const std::string& password) {
        failure = servedstack::startServers(server, port.port(), password);
    }
    std::vector<std::string> login(const std::string& password) const {
        return {"-s", "127.0.0.1", "-p", std::to_string(port.port()),
                "-l", "admin",     "-P", password};
    }
    std::string exported(const std::string& password) const {
        std::vector<std::string> words = login(password);
        for (const char* w : {"-e", "Estate", "-f", "back.xml"}) words.push_back(w);
        const ProgramRun r = runProgram(server.dir(), "kelvun-exporter", words);
        EXPECT_EQ(r.status, 0) << r.errors;
        return readFile(server.dir() + "/back.xml");
    }

    Daemon server{Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    std::string failure;
};

// An export cut at 30 % or 60 %, a compressed export cut short, and a
// count of 2^32: each stopped the document part-way and ended with the
// type number of a malformed tag or an end-of-object error, after one
// copy of a line per element still open, and said nothing of what it had
// stored. Now the run ends 1 naming the end of the document (or the
// value, with its line) once, and what it made before, which is what the
// server holds.
TEST_F(PorterCut, AnImportCutShortSaysWhatItStored) {
    const Held whole = heldIn(document);
    ASSERT_EQ(whole.rows, std::size_t{kNodes * (kRows + 1)});
    ProgramRun r = runProgram(d.dir(), "kelvun-exporter",
                              with(login(), {"-e", "Estate", "-z", "-f", d.dir() + "/estate.gz"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string compressed = readFile(d.dir() + "/estate.gz");
    // The count in a row about half-way through.
    std::string wide = document;
    const std::size_t row = wide.find("ngood=\"3\"", wide.size() / 2);
    ASSERT_NE(row, std::string::npos);
    wide.replace(row, 9, "ngood=\"4294967296\"");
    struct Case {
        std::string label;
        std::string file;
        std::string content;
        bool gzip;
        std::string error;  // its first part
        std::string more;   // found after it on the same line
    };
    const auto plainCut = [&](double share) {
        std::string cut = document.substr(0, static_cast<std::size_t>(document.size() * share));
        const int64_t last = lineAt(cut, cut.size()) - (cut.ends_with("\n") ? 1 : 0);
        return std::pair{
            cut, "the document ends inside <Object> at line " + std::to_string(last) + "\n"};
    };
    const auto [cut30, end30] = plainCut(0.3);
    const auto [cut60, end60] = plainCut(0.6);
    for (const Case& c : std::vector<Case>{
             {"cut at 30 %", "cut30.xml", cut30, false, end30, ""},
             {"cut at 60 %", "cut60.xml", cut60, false, end60, ""},
             {"compressed, cut short", "cut.gz", compressed.substr(0, compressed.size() * 6 / 10),
              true, "the document ends inside <Object> at line ", "unexpected end of file"},
             {"a count of 2^32", "wide.xml", wide, false,
              "Count 4294967296 of row attribute ngood does not fit the 32 bits it is sent in at "
              "line " +
                  std::to_string(lineAt(wide, row)) + "\n",
              ""},
         }) {
        Target target(kPassword);
        ASSERT_TRUE(target.failure.empty()) << target.failure;
        writeFile(target.server.dir() + "/" + c.file, c.content);
        std::vector<std::string> words = target.login(kPassword);
        for (const std::string& w : {std::string("-m"), std::string("-f"), c.file})
            words.push_back(w);
        if (c.gzip) words.push_back("-z");
        r = runProgram(target.server.dir(), "kelvun-importer", words);
        EXPECT_EQ(r.status, 1) << c.label << "\n" << r.errors;
        const std::size_t said = r.errors.find("\t\t\tError\n" + c.error);
        ASSERT_NE(said, std::string::npos) << c.label << "\n" << r.errors;
        if (!c.more.empty()) {
            const std::size_t lineEnd = r.errors.find('\n', said + 11);
            EXPECT_NE(r.errors.substr(said, lineEnd - said).find(c.more), std::string::npos)
                << c.label << "\n"
                << r.errors;
        }
        // Said once: no end-of-element error of each element still open.
        EXPECT_EQ(countOf(r.errors, "\t\t\tError"), 1u) << c.label << "\n" << r.errors;
        EXPECT_EQ(r.errors.find("Syntax error"), std::string::npos) << c.label << "\n" << r.errors;
        EXPECT_EQ(r.errors.find("During parsing"), std::string::npos) << c.label << "\n"
                                                                      << r.errors;
        EXPECT_EQ(r.errors.find("Malformed xml tag"), std::string::npos) << c.label << "\n"
                                                                         << r.errors;
        static const std::regex made(
            "\n([0-9]+) objects? \\(([0-9]+) created, ([0-9]+) updated\\) and ([0-9]+) rows? "
            "imported before the error: first Domain \"Estate\" \\([0-9.]+\\), last [A-Za-z]+ "
            "\"[^\"]*\" \\([0-9.]+\\)\n$");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.errors, m, made)) << c.label << "\n" << r.errors;
        const std::size_t objects = std::stoul(m[1]), created = std::stoul(m[2]),
                          updated = std::stoul(m[3]), rows = std::stoul(m[4]);
        EXPECT_EQ(objects, created + updated);
        // Part of the estate, not all of it and not nothing.
        EXPECT_GT(objects, 1u) << c.label;
        EXPECT_LT(objects, whole.objects) << c.label;
        EXPECT_GT(rows, 0u) << c.label;
        EXPECT_LT(rows, whole.rows) << c.label;
        // What the server holds: a node comes with its three check groups,
        // which the document's elements then update; every other object
        // was created.
        const std::string back = target.exported(kPassword);
        const Held held = heldIn(back);
        const std::size_t groups = countOf(back, "value=\"netchecks\"") +
                                   countOf(back, "value=\"agentchecks\"") +
                                   countOf(back, "value=\"snmpchecks\"");
        EXPECT_EQ(created, held.objects - groups) << c.label << "\n" << r.errors << back;
        EXPECT_LE(updated, groups) << c.label;
        EXPECT_EQ(rows, held.rows) << c.label << "\n" << r.errors << back;
    }
}

// The document's text from the place of a part on, of the row that
// begins there.
std::string rowAt(const std::string& text, std::size_t at) {
    const std::size_t begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) + 1 - begin);
}

// The start times of the rows of the first continuous series after a
// place in a document.
std::vector<std::string> startsAfter(const std::string& text, std::size_t from) {
    std::vector<std::string> starts;
    std::size_t at = text.find("datatype=\"continuous\">", from);
    const std::size_t end = text.find("</Object>", at);
    static const std::regex start("<Data start=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin() + static_cast<std::ptrdiff_t>(at),
                                        text.begin() + static_cast<std::ptrdiff_t>(end), start);
         it != std::sregex_iterator(); ++it)
        starts.push_back((*it)[1]);
    return starts;
}

// One damaged row cost the good rows after it that lie earlier, two
// objects of one id sent the references to the last, and a series under
// a domain made the front end end the connection, losing the rest of the
// document. Each is refused with its line before anything is sent for
// it; the series' other rows are all stored, in order, and the rest of
// the document is imported.
TEST_F(PorterCut, RowsAndElementsThatCostOthersAreRefused) {
    std::string doc = document;
    // The first check's series: its rows in the order of time.
    const std::size_t series = doc.find("datatype=\"continuous\">");
    ASSERT_NE(series, std::string::npos);
    std::vector<std::size_t> rows;
    for (std::size_t at = doc.find("<Data start=", series), end = doc.find("</Object>", series);
         at < end; at = doc.find("<Data start=", at + 1))
        rows.push_back(doc.rfind('\n', at) + 1);
    ASSERT_EQ(rows.size(), std::size_t{kRows});
    const std::vector<std::string> starts = startsAfter(doc, series);
    const std::string r3 = rowAt(doc, rows[3]), r4 = rowAt(doc, rows[4]), r7 = rowAt(doc, rows[7]),
                      r10 = rowAt(doc, rows[10]);
    // Row 7 ends a minute before it starts.
    const auto startOf = [](const std::string& row) {
        const std::size_t at = row.find("start=\"") + 7;
        return row.substr(at, row.find('"', at) - at);
    };
    std::string backwards = r7;
    const std::size_t endAt = backwards.find("end=\"") + 5;
    backwards.replace(endAt, backwards.find('"', endAt) - endAt,
                      porter::iso_time2str(kStart + 7 * 300 - 60));
    // A row within row 10, after it.
    std::string inside = r10;
    inside.replace(inside.find("start=\"") + 7, startOf(r10).size(),
                   porter::iso_time2str(kStart + 10 * 300 + 100));
    // Rows 3 and 4 change places: row 3 then begins before the end of the
    // row kept before it. The rows are put back together from the end, so
    // that the places found stay valid.
    const std::size_t seriesEnd = rows[kRows - 1] + rowAt(doc, rows[kRows - 1]).size();
    std::string rebuilt;
    for (int i = 0; i < kRows; ++i) {
        if (i == 3)
            rebuilt += r4;
        else if (i == 4)
            rebuilt += r3;
        else if (i == 7)
            rebuilt += backwards;
        else
            rebuilt += rowAt(doc, rows[static_cast<std::size_t>(i)]);
        if (i == 10) rebuilt += inside;
    }
    doc.replace(rows[0], seriesEnd - rows[0], rebuilt);
    // Under the outermost domain: a series, an object of the id of a node
    // and one of the id of a check, after that node's element ends.
    const std::size_t firstNode = doc.find("type=\"Node\"");
    const std::string nodeId = doc.substr(
        doc.rfind("id=\"", firstNode) + 4,
        doc.find('"', doc.rfind("id=\"", firstNode) + 4) - doc.rfind("id=\"", firstNode) - 4);
    const std::size_t firstCheck = doc.find("type=\"Check\"");
    const std::size_t checkIdAt = doc.rfind("id=\"", firstCheck) + 4;
    const std::string checkId = doc.substr(checkIdAt, doc.find('"', checkIdAt) - checkIdAt);
    const std::string domainData =
        "  <Object id=\"tsdbIndex\" type=\"Data\" datatype=\"continuous\">\n"
        "    <Data start=\"2003-03-25-T00:25:03\" end=\"2003-03-25-T00:30:03\" max=\"1\" "
        "avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"0\"/>\n  </Object>\n";
    const std::size_t domainDataAt = doc.rfind('\n', firstNode) + 1;
    doc.insert(domainDataAt, domainData);
    const std::size_t secondNode = doc.find("type=\"Node\"", doc.find("type=\"Node\"") + 1);
    const std::size_t strangersAt = doc.rfind('\n', secondNode) + 1;
    const std::string strangers =
        "  <Object id=\"" + nodeId +
        "\" type=\"Node\">\n    <Property type=\"String\" name=\"name\" value=\"twin-node\"/>\n"
        "  </Object>\n  <Object id=\"" +
        checkId +
        "\" type=\"AlertGroup\">\n    <Property type=\"String\" name=\"name\" "
        "value=\"claimer\"/>\n  </Object>\n";
    doc.insert(strangersAt, strangers);
    writeFile(d.dir() + "/damaged.xml", doc);
    const int64_t dataLine = lineAt(doc, domainDataAt);
    const int64_t twinLine = lineAt(doc, strangersAt);
    const int64_t claimerLine = twinLine + 3;
    const int64_t nodeLine = lineAt(doc, doc.find("type=\"Node\""));
    const int64_t checkLine = lineAt(doc, doc.find("type=\"Check\""));
    const std::size_t seriesNow =
        doc.find("datatype=\"continuous\">", domainDataAt + domainData.size());
    const std::size_t r7Now = doc.find(backwards, seriesNow);
    const std::size_t r10Now = doc.find(r10, seriesNow);
    const std::size_t insideNow = doc.find(inside, seriesNow);
    const std::size_t r3Now = doc.find(r3, seriesNow), r4Now = doc.find(r4, seriesNow);
    ASSERT_LT(r4Now, r3Now);
    ASSERT_NE(r7Now, std::string::npos);
    ASSERT_NE(insideNow, std::string::npos);
    const std::string node = doc.substr(doc.find("value=\"node-", firstNode) + 7, 6);

    Target target(kPassword);
    ASSERT_TRUE(target.failure.empty()) << target.failure;
    std::vector<std::string> words = target.login(kPassword);
    for (const std::string& w : {std::string("-m"), std::string("-f"), d.dir() + "/damaged.xml"})
        words.push_back(w);
    const ProgramRun r = runProgram(target.server.dir(), "kelvun-importer", words);
    EXPECT_EQ(r.status, 1) << r.errors;
    for (const std::string& refusal : {
             "\nData element at line " + std::to_string(dataLine) + " refused: \"Estate\" (",
             "\nRow at line " + std::to_string(lineAt(doc, r7Now)) + " refused: End before Begin\n",
             "\nRow at line " + std::to_string(lineAt(doc, r3Now)) +
                 " refused: Begin before the End of line " + std::to_string(lineAt(doc, r4Now)) +
                 "\n",
             "\nRow at line " + std::to_string(lineAt(doc, insideNow)) +
                 " refused: Begin before the End of line " + std::to_string(lineAt(doc, r10Now)) +
                 "\n",
             "\nObject at line " + std::to_string(twinLine) + " refused: id " + nodeId +
                 " already used by Node \"" + node + "\" at line " + std::to_string(nodeLine) +
                 "\n",
             "\nObject at line " + std::to_string(claimerLine) + " refused: id " + checkId +
                 " already used by Check \"cont\" at line " + std::to_string(checkLine) + "\n",
         })
        EXPECT_NE(r.errors.find(refusal), std::string::npos) << refusal << "\n" << r.errors;
    EXPECT_NE(r.errors.find(") holds no series tsdbIndex\n"), std::string::npos) << r.errors;
    EXPECT_TRUE(r.errors.ends_with("\t\t\tDone\n")) << r.errors;

    // The rest of the document, and of the series all but the rows
    // refused, in order.
    const std::string back = target.exported(kPassword);
    const Held held = heldIn(back);
    EXPECT_EQ(held.rows, heldIn(document).rows - 2) << back;
    EXPECT_EQ(held.objects, heldIn(document).objects) << back;
    EXPECT_EQ(back.find("twin-node"), std::string::npos);
    EXPECT_EQ(back.find("claimer"), std::string::npos);
    std::vector<std::string> expected = starts;
    expected.erase(expected.begin() + 7);
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(startsAfter(back, back.find("value=\"" + node + "\"")), expected) << back;
}

// The lines of the document that hold none of the parts.
std::string withoutLines(const std::string& text, const std::vector<std::string>& parts) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        const std::string line = text.substr(at, end - at);
        if (std::none_of(parts.begin(), parts.end(),
                         [&](const std::string& p) { return line.find(p) != std::string::npos; }))
            kept += line;
        at = end;
    }
    return kept;
}

// The front end went away in the middle of an import: a series' put
// printed the socket's error, then that the document ended inside an
// element, or an end-of-object error, none of which was so. Now the run
// ends at once with the socket's own text, said once, and what was made
// before it; an object without a name is named by its id alone. The
// importer reads its document from a pipe, so the front end is gone
// before the series comes.
TEST_F(PorterCut, ALostConnectionEndsTheImportAtOnce) {
    // The outermost domain without a display name.
    const std::size_t firstNode = document.find("type=\"Node\"");
    const std::string head = document.substr(0, firstNode);
    const std::string doc =
        withoutLines(head, {"name=\"siblingName\""}) + document.substr(firstNode);
    ASSERT_NE(doc.size(), document.size());
    // Up to the last row of the first check's series: the importer has
    // made everything before it and waits for the series' end.
    const std::size_t series =
        doc.rfind('\n', doc.find("</Object>", doc.find("datatype=\"continuous\">"))) + 1;
    const std::string before = doc.substr(0, series), after = doc.substr(series);
    const std::size_t elements = countOf(before, "type=\"Data\"");

    Target target(kPassword);
    ASSERT_TRUE(target.failure.empty()) << target.failure;
    const std::string dir = target.server.dir();
    const std::string pipe = dir + "/document.pipe", err = dir + "/lost.err";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::vector<std::string> words = target.login(kPassword);
    words.push_back("-m");
    const pid_t importer =
        servedstack::startProgram(dir, "kelvun-importer", words, dir + "/lost.out", err, pipe);
    FifoWriter writer(pipe);
    ASSERT_TRUE(writer.opened());
    writer.write(before);
    EXPECT_TRUE(kelvund::daemontest::waitFor([&] {
        return countOf(readFile(err), "Importing statistics") == elements;
    })) << readFile(err);
    const pid_t front = target.server.spawnedPid("kelvun-socketio");
    ASSERT_GT(front, 0);
    ASSERT_EQ(::kill(front, SIGKILL), 0);
    EXPECT_TRUE(kelvund::daemontest::waitFor([&] {
        return ::kill(front, 0) != 0 ||
               readFile("/proc/" + std::to_string(front) + "/stat").find(" Z ") !=
                   std::string::npos;
    }));
    writer.write(after);
    writer.close();
    int status = 0;
    EXPECT_TRUE(kelvund::daemontest::waitFor(
        [&] { return ::waitpid(importer, &status, WNOHANG) == importer; }));
    const std::string errors = readFile(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << errors;
    static const std::regex lost(
        "\t\t\tError\nError (reading|writing)[^\n]*\n[0-9]+ objects \\([0-9]+ created, [0-9]+ "
        "updated\\) and [0-9]+ rows? imported before the error: first Domain \\([0-9.]+\\), last "
        "[A-Za-z]+ \"[^\"]*\" \\([0-9.]+\\)\n$");
    EXPECT_TRUE(std::regex_search(errors, lost)) << errors;
    EXPECT_EQ(countOf(errors, "\t\t\tError"), 1u) << errors;
    EXPECT_EQ(countOf(errors, "Error reading") + countOf(errors, "Error writing"), 1u) << errors;
    for (const char* never : {"document ends", "Syntax error", "During "})
        EXPECT_EQ(errors.find(never), std::string::npos) << never << "\n" << errors;
}

// A document cut short before its first object said only "Malformed xml
// tag" and the number of a tag's error, nothing of the document's end nor
// where. Now it says where the document ends, once.
TEST_F(PorterCut, ADocumentCutInItsHeadSaysWhere) {
    const std::size_t metaEnd = document.find('>', document.find("<Meta")) + 1;
    struct Case {
        std::string label;
        std::string content;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"an empty file", "", "the document is empty"},
             {"only blanks", "\n\n", "the document is empty"},
             {"cut inside the declaration", "<?xml vers",
              "the document ends inside its XML declaration at line 1"},
             {"cut after the declaration", document.substr(0, document.find('\n') + 1),
              "the document ends after its XML declaration at line 1"},
             {"cut inside the Meta tag", document.substr(0, document.find("description")),
              "the document ends inside <Meta> at line 2"},
             {"cut inside the Meta element", document.substr(0, metaEnd),
              "the document ends inside <Meta> at line 2"},
         }) {
        const std::string file = d.dir() + "/head.xml";
        writeFile(file, c.content);
        std::vector<std::string> words = login();
        for (const std::string& w : {std::string("-m"), std::string("-f"), file})
            words.push_back(w);
        const ProgramRun r = runProgram(d.dir(), "kelvun-importer", words);
        EXPECT_EQ(r.status, 1) << c.label << "\n" << r.errors;
        // What was made is said after the refusal, as of a fault further in.
        EXPECT_TRUE(r.errors.ends_with("\t\t\tError\n" + c.error +
                                       "\nnothing was imported before the error\n"))
            << c.label << "\n"
            << r.errors;
        EXPECT_EQ(r.errors.find("Malformed"), std::string::npos) << c.label << "\n" << r.errors;
    }
}

// A check the server refuses to create (one without its unit) ended the
// whole import there: the nodes after it were never imported. Now the
// refusal is said with the check's line, the check and its series are
// left out, everything else is imported and the run ends 1.
TEST_F(PorterCut, ARefusedCreateLeavesTheRestImported) {
    const std::size_t check = document.find("type=\"Check\"");
    const std::size_t checkEnd = document.find("</Object>", document.find("</Object>", check) + 1);
    ASSERT_NE(checkEnd, std::string::npos);
    const std::size_t from = document.rfind('\n', check) + 1;
    const std::string element = document.substr(from, checkEnd - from);
    const std::string unitless = withoutLines(element, {"name=\"unit\""});
    ASSERT_NE(unitless, element) << element;
    std::string doc = document;
    doc.replace(from, element.size(), unitless);
    const int64_t checkLine = lineAt(doc, from);
    const Held whole = heldIn(document);

    Target target(kPassword);
    ASSERT_TRUE(target.failure.empty()) << target.failure;
    writeFile(target.server.dir() + "/unitless.xml", doc);
    std::vector<std::string> words = target.login(kPassword);
    for (const std::string& w : {std::string("-m"), std::string("-f"), std::string("unitless.xml")})
        words.push_back(w);
    const ProgramRun r = runProgram(target.server.dir(), "kelvun-importer", words);
    EXPECT_EQ(r.status, 1) << r.errors;
    const std::regex refused("\nObject at line " + std::to_string(checkLine) +
                             " refused: Error during create or update \\([0-9]+\\)\\[[^\n]+\\] "
                             "of Check \"cont\", left out with what it holds\n");
    EXPECT_TRUE(std::regex_search(r.errors, refused)) << r.errors;
    EXPECT_EQ(countOf(r.errors, " refused: "), 1u) << r.errors;
    EXPECT_EQ(r.errors.find("\t\t\tError"), std::string::npos) << r.errors;
    EXPECT_EQ(r.errors.find("During parsing"), std::string::npos) << r.errors;
    EXPECT_TRUE(r.errors.ends_with("\t\t\tDone\n")) << r.errors;
    const std::string back = target.exported(kPassword);
    const Held held = heldIn(back);
    EXPECT_EQ(held.objects, whole.objects - 1) << r.errors << back;
    EXPECT_EQ(held.rows, whole.rows - kRows) << r.errors << back;
    for (int n = 0; n < kNodes; ++n)
        EXPECT_NE(back.find("value=\"node-" + std::to_string(n) + "\""), std::string::npos) << n;
}

}  // namespace

// Two exports joined, an end tag of another element, an attribute given
// twice and a row directly under a check were taken, or refused with a
// dump of the lines after and no line of their own, and the run said
// "Done". Now each ends the run 1 with its line, and nothing after it is
// read as if it were in its place.
TEST_F(PorterCut, ADocumentIsReadWholeOrRefusedWithItsLine) {
    const std::size_t firstEnd = document.find("</Object>");
    const std::size_t firstRow = document.find("<Data ");
    const std::size_t ngood = document.find("ngood=\"3\"", firstRow);
    // Past the check's properties, where its series element begins.
    const std::size_t checkLine =
        document.rfind('\n', document.find("<Object", document.find("type=\"Check\""))) + 1;
    ASSERT_NE(firstEnd, std::string::npos);
    ASSERT_NE(ngood, std::string::npos);
    const std::string row =
        "<Data start=\"2010-03-01-T13:05:09\" end=\"2010-03-01-T13:06:09\" "
        "max=\"1\" avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"0\"/>\n";
    struct Case {
        std::string label;
        std::string content;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"two roots", document + document,
              "content after the outermost element at line " +
                  std::to_string(lineAt(document, document.size()))},
             {"a close tag of another element",
              document.substr(0, firstEnd) + "</Meta>" + document.substr(firstEnd + 9),
              "</Meta> at line " + std::to_string(lineAt(document, firstEnd)) +
                  " does not close <Object>"},
             {"an attribute twice",
              document.substr(0, ngood) + "ngood=\"3\" ngood=\"4\"" + document.substr(ngood + 9),
              "<Data> at line " + std::to_string(lineAt(document, ngood)) + " gives ngood twice"},
             {"a row under a check",
              document.substr(0, checkLine) + row + document.substr(checkLine),
              "<Data> at line " + std::to_string(lineAt(document, checkLine)) +
                  " is no child of a Check"},
         }) {
        const std::string file = d.dir() + "/whole.xml";
        writeFile(file, c.content);
        const ProgramRun r =
            runProgram(d.dir(), "kelvun-importer", with(login(), {"-m", "-f", file}));
        EXPECT_EQ(r.status, 1) << c.label << "\n" << r.errors;
        EXPECT_NE(r.errors.find("Error\n" + c.error + "\n"), std::string::npos) << c.label << "\n"
                                                                                << r.errors;
        EXPECT_EQ(r.errors.find("Done"), std::string::npos) << c.label << "\n" << r.errors;
        EXPECT_EQ(r.errors.find("next 20 lines"), std::string::npos) << c.label << "\n" << r.errors;
    }
}

// A compressed export missing the end of its trailer was imported as
// whole, "Done", while its file was cut. The stream is read to its end:
// a cut trailer ends the run 1 with the decompressor's text.
TEST_F(PorterCut, ACompressedDocumentCutInItsTrailerIsRefused) {
    const std::string whole = d.dir() + "/whole.xml.gz";
    gzFile out = ::gzopen(whole.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(::gzwrite(out, document.data(), static_cast<unsigned>(document.size())),
              static_cast<int>(document.size()));
    ASSERT_EQ(::gzclose(out), Z_OK);
    const std::string packed = readFile(whole);
    for (const std::size_t cut : {1u, 4u, 8u}) {
        const std::string file = d.dir() + "/cut.xml.gz";
        writeFile(file, packed.substr(0, packed.size() - cut));
        const ProgramRun r =
            runProgram(d.dir(), "kelvun-importer", with(login(), {"-m", "-z", "-f", file}));
        EXPECT_EQ(r.status, 1) << cut << "\n" << r.errors;
        EXPECT_NE(r.errors.find("\t\t\tError\nthe document's file ends damaged after line " +
                                std::to_string(lineAt(document, document.size()) - 1) + " (" +
                                file + ": unexpected end of file)\n"),
                  std::string::npos)
            << cut << "\n"
            << r.errors;
        EXPECT_EQ(r.errors.find("Done"), std::string::npos) << cut << "\n" << r.errors;
    }
    // A byte of the trailer's check or length changed: the file is whole
    // and its check fails. A small document, its data all in the block
    // whose check fails, yields none of them and was said to be empty.
    const std::string tiny = create(session->domainId(), "Domain", {text("name", "Tiny")});
    create(tiny, "Node", {text("name", "tiny-node")});
    const ProgramRun exported =
        runProgram(d.dir(), "kelvun-exporter",
                   with(login(), {"-e", "Tiny", "-z", "-f", d.dir() + "/tiny.gz"}));
    ASSERT_EQ(exported.status, 0) << exported.errors;
    const std::string small = readFile(d.dir() + "/tiny.gz");
    struct Damage {
        const std::string* packed;
        std::size_t fromEnd;
        std::string text;
    };
    for (const auto& [from, fromEnd, text] : std::vector<Damage>{
             {&packed, 8, "incorrect data check"},
             {&packed, 2, "incorrect length check"},
             {&small, 8, "incorrect data check"},
             {&small, 2, "incorrect length check"},
         }) {
        const std::string file = d.dir() + "/damaged.xml.gz";
        std::string damaged = *from;
        const std::size_t at = damaged.size() - fromEnd;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
        writeFile(file, damaged);
        const ProgramRun r =
            runProgram(d.dir(), "kelvun-importer", with(login(), {"-m", "-z", "-f", file}));
        EXPECT_EQ(r.status, 1) << text << "\n" << r.errors;
        EXPECT_NE(r.errors.find("\t\t\tError\nthe document"), std::string::npos) << text << "\n"
                                                                                 << r.errors;
        EXPECT_NE(r.errors.find("(" + file + ": " + text + ")\n"), std::string::npos)
            << text << "\n"
            << r.errors;
        EXPECT_NE(r.errors.find(" imported before the error"), std::string::npos) << text << "\n"
                                                                                  << r.errors;
        EXPECT_EQ(r.errors.find("Done"), std::string::npos) << text << "\n" << r.errors;
    }
}
