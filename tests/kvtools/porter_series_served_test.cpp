// kelvun-importer given a series far past what one message may hold,
// against the real servers: an enum check of 800,000 rows ended the import
// at the front end's message bound, with the socket's words, losing the
// rest of the document, and the importer held the whole series. Now the
// series goes in puts the front end takes, every row is stored, the
// objects after it are made, and the importer's size stays far below the
// document's. A put the server refuses part-way through a series (its
// check switched off while the import runs) is said with the server's
// reason and what was made, and the rest of the document is imported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "porter/xml_format.h"
#include "tests/kvtools/served_tools.h"

namespace {

using namespace servedtools;

constexpr int32_t kStart = 1048551903;  // 2003-03-25 00:25:03 UTC

// The sum of the good-sample counts of the document's enum rows: the
// server merges older rows into coarser ones, adding their counts up.
uint64_t goodSamples(const std::string& document) {
    uint64_t sum = 0;
    static const std::regex good("mask=\"[0-9.]*\" ngood=\"([0-9]+)\"");
    for (std::sregex_iterator at(document.begin(), document.end(), good), end; at != end; ++at)
        sum += std::stoull((*at)[1]);
    return sum;
}

// A domain "Bulk" of two nodes, "n0" and "n1", each with an enum check
// "en" of one row; exported as a document whose outermost element is that
// domain. The series of the node the document holds first is the one
// filled; the other node comes after it.
class PorterSeries : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (HasFatalFailure()) return;
        const std::string bulk = create(session->domainId(), "Domain", {text("name", "Bulk")});
        for (const char* name : {"n0", "n1"}) {
            const std::string node = create(bulk, "Node", {text("name", name)});
            const std::string group =
                create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
            const std::string check = create(group, "Check", agentCheck("en", 2));
            dataquery::PutData::Intervals list;
            auto* interval = new protocol::DataInterval;
            dataquery::setEnum(*interval, kStart, kStart + 60, 0x29u, 1, 0);
            list.emplace_back(interval);
            ASSERT_EQ(put(check, "tsdbIndex", 3, std::move(list)), 0);
        }
        const ProgramRun r = runProgram(d.dir(), "kelvun-exporter",
                                        with({"-e", "Bulk", "-f", d.dir() + "/bulk.xml"}));
        ASSERT_EQ(r.status, 0) << r.errors;
        document = readFile(d.dir() + "/bulk.xml");
        // The first enum series' one row, and the node after it.
        const std::size_t series = document.find("datatype=\"enum\">\n");
        ASSERT_NE(series, std::string::npos) << document;
        rowAt = document.find('\n', series) + 1;
        rowEnd = document.find('\n', rowAt) + 1;
        ASSERT_NE(document.find("<Data start=", rowAt), std::string::npos);
        const std::size_t node = document.rfind("type=\"Node\"", series);
        const std::string named = "name=\"name\" value=\"";
        ASSERT_NE(node, std::string::npos) << document;
        first = document.substr(document.find(named, node) + named.size(), 2);
        after = first == "n0" ? "n1" : "n0";
        ASSERT_LT(rowEnd, document.find(named + after)) << document;
    }

    std::vector<std::string> with(std::vector<std::string> words) const {
        const std::vector<std::string> words0 = login();
        words.insert(words.begin(), words0.begin(), words0.end());
        return words;
    }

    // The document with the enum series' rows rows of a minute each, from
    // kStart on, as the exporter writes them.
    std::string withRows(int rows) const {
        const std::string pad = document.substr(rowAt, document.find('<', rowAt) - rowAt);
        std::string text = document.substr(0, rowAt);
        text.reserve(document.size() + static_cast<std::size_t>(rows) * 100);
        for (int i = 0; i < rows; ++i)
            text += pad + "<Data start=\"" + porter::iso_time2str(kStart + 60 * i) + "\" end=\"" +
                    porter::iso_time2str(kStart + 60 * i + 60) +
                    "\" mask=\"0.3.5\" ngood=\"1\" nbad=\"0\"/>\n";
        return text + document.substr(rowEnd);
    }

    // A fresh domain to import into, named name.
    void intoDomain(const std::string& name) {
        into = create(session->domainId(), "Domain", {text("name", name)});
    }

    // What the server holds of the imported domain, exported.
    std::string exported(const std::string& name) {
        const ProgramRun r = runProgram(d.dir(), "kelvun-exporter",
                                        with({"-e", name, "-f", d.dir() + "/" + name + ".xml"}));
        EXPECT_EQ(r.status, 0) << r.errors;
        return readFile(d.dir() + "/" + name + ".xml");
    }

    std::string document, into, first, after;
    std::size_t rowAt = 0, rowEnd = 0;
};

TEST_F(PorterSeries, ASeriesPastOneMessageIsStoredWholeWithTheRestOfTheDocument) {
    constexpr int kRows = 800000;
    writeFile(d.dir() + "/long.xml", withRows(kRows));
    intoDomain("Long");
    const std::string err = d.dir() + "/long.err";
    const pid_t pid = servedstack::startProgram(
        d.dir(), "kelvun-importer", with({"-m", "-i", "Long", "-f", d.dir() + "/long.xml"}),
        d.dir() + "/long.out", err);
    ASSERT_GT(pid, 0);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    const std::string errors = readFile(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
    EXPECT_TRUE(errors.ends_with("\t\t\tDone\n")) << errors;
    EXPECT_EQ(errors.find("Error"), std::string::npos) << errors;
    // The document is some 80 MB; the importer holds one put's rows. The
    // address sanitizer keeps what is freed a while, and its shadow besides:
    // the size tells nothing there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "kilobytes";
#endif

    // Every row, and the node after the series with its own.
    const std::string back = exported("Long");
    EXPECT_EQ(goodSamples(back), uint64_t{kRows} + 1);
    EXPECT_NE(back.find("name=\"name\" value=\"" + after + "\""), std::string::npos);
    EXPECT_EQ(countOf(back, "datatype=\"enum\""), 2u);
}

// Whether the program waits in a read of the file: its document read up
// to what was written.
bool readingFile(pid_t pid, const std::string& file) {
    const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
    unsigned long number = 0, fd = 0;
    if (std::sscanf(call.c_str(), "%lu 0x%lx", &number, &fd) != 2 || number != 0) return false;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == file;
}

TEST_F(PorterSeries, APutRefusedPartWayIsSaidWithItsReasonAndWhatWasMade) {
    // Enough rows for three puts; the check is switched off once the first
    // has been stored.
    constexpr int kRows = 120000, kFirstPart = 50000;
    const std::string doc = withRows(kRows);
    std::size_t split = doc.find("<Data start=", rowAt);
    for (int i = 0; i < kFirstPart; ++i) split = doc.find('\n', split) + 1;
    intoDomain("Cut");
    const std::string dir = d.dir(), pipe = dir + "/cut.pipe", err = dir + "/cut.err";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const pid_t importer = servedstack::startProgram(
        dir, "kelvun-importer", with({"-m", "-i", "Cut", "-f", pipe}), dir + "/cut.out", err);
    FifoWriter writer(pipe);
    ASSERT_TRUE(writer.opened());
    writer.write(doc.substr(0, split));
    // The first put went out, and was read back: the importer waits for
    // more of the document.
    const bool waited = kelvund::daemontest::waitFor(
        [&] {
            return readFile(err).find(" Sending...") != std::string::npos &&
                   readingFile(importer, pipe);
        },
        120);
    EXPECT_TRUE(waited) << readFile(err);
    std::string check;
    if (waited) {
        // The document's domain is made below the one imported into.
        const std::string bulk = firstBelow(into, ". > Domain{name=\"Bulk\"}");
        const std::string node = firstBelow(bulk, ". > Node{name=\"" + first + "\"}");
        const std::string group = firstBelow(node + ".1", ". > CheckGroup");
        check = firstBelow(group, ". > Check");
        EXPECT_FALSE(check.empty()) << bulk << " " << node << " " << group;
        const ProgramRun off =
            runProgram(dir, "kelvun-tool", with({"update", "-i", check, "active=false"}));
        EXPECT_EQ(off.status, 0) << off.errors;
    }
    writer.write(doc.substr(split));
    writer.close();
    int status = 0;
    ASSERT_EQ(::waitpid(importer, &status, 0), importer);
    const std::string errors = readFile(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << errors;
    // The put after the switch-off: its lines, the server's words, and what
    // became of the rows before it and after it.
    static const std::regex refused(
        "\nThe server refused the put of lines ([0-9]+) to ([0-9]+) \\(([0-9]+) rows\\) to series "
        "tsdbIndex of \"en\" \\(" +
        check +
        "\\) \\(14\\)\\[Backend error\\]: Referenced unallocated check_id \\([0-9]+\\): it holds "
        "no series \\(a check switched off keeps none\\), and none of the ([0-9]+) rows sent "
        "before it was kept; ([0-9]+) rows after it not sent\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(errors, m, refused)) << errors;
    const int rows = std::stoi(m[3]), before = std::stoi(m[4]), left = std::stoi(m[5]);
    EXPECT_EQ(rows + before + left, kRows);
    EXPECT_GT(before, 0);
    EXPECT_GT(left, 0);
    EXPECT_EQ(std::stoi(m[2]) - std::stoi(m[1]) + 1, rows);
    // The rest of the document came in.
    EXPECT_TRUE(errors.ends_with("\t\t\tDone\n")) << errors;
    // The node after the series with its own; the switched-off check
    // keeps nothing.
    const std::string back = exported("Cut");
    EXPECT_NE(back.find("name=\"name\" value=\"" + after + "\""), std::string::npos) << back;
    EXPECT_EQ(countOf(back, "datatype=\"enum\""), 1u) << back;
    EXPECT_EQ(goodSamples(back), 1u) << back;
}

}  // namespace
