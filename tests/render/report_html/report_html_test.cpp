// The report page of a fake report tree against a stored page, which a
// person can open in a browser; Python's html.parser checks that every
// element the page opens it also closes, in order.
#include "render/report_html/report_html.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scratch.h"

namespace {

using namespace report;

// Set at build time, so the stored page and the script are found from any working directory.
const std::string kSource = KELVUN_SOURCE_DIR;
using Items = std::vector<std::unique_ptr<ReportFolderContent>>;

// A report row that returns the strings it was built with. name() repeats the title and text() the
// value, so the page reads the same whichever pair it asks for.
struct Row : ReportRow {
    Row(std::string t, std::string v, std::string link = "", std::string c = "")
        : t_(std::move(t)), v_(std::move(v)), link_(std::move(link)), c_(std::move(c)) {}
    std::string comment() const override { return c_; }
    std::string title() const override { return t_; }
    std::string value() const override { return v_; }
    std::string anchorLink() const override { return link_; }
    std::string name() const override { return t_; }
    std::string text() const override { return v_; }
    std::string t_, v_, link_, c_;
};

// A graph without data: its comment is its whole state, which is why clone() needs nothing else.
// The picture comes from Images, which does not look at the graph.
struct Graph : ReportGraph {
    explicit Graph(std::string c) : c_(std::move(c)) {}
    std::string comment() const override { return c_; }
    std::unique_ptr<ReportGraph> clone() const override { return std::make_unique<Graph>(c_); }
    std::string title() const override { return ""; }
    std::string idText() const override { return ""; }
    bool showMinMax() const override { return false; }
    bool showNoResponse() const override { return false; }
    bool tabularUptime() const override { return false; }
    void addDatasetTo(grapher::Graph&) override {}
    std::string c_;
};

struct Text : ReportText {
    explicit Text(std::string kvml) : kvml_(std::move(kvml)) {}
    std::string comment() const override { return kvml_; }
    std::string kvml_;
};

// A log read through a cursor that starts before the first entry: next() must return true before
// severity(), entryTime() or the texts are asked for. Nothing rewinds it, so a log can be walked
// once. With no entries the first next() already gives false.
struct Log : ReportLog {
    struct Entry {
        int severity;
        int64_t time;
        std::string text;
    };
    Log(std::string title, std::vector<Entry> entries, std::string c = "")
        : title_(std::move(title)), entries_(std::move(entries)), c_(std::move(c)) {}
    std::string comment() const override { return c_; }
    std::string title() const override { return title_; }
    bool next() override { return ++at_ < static_cast<int>(entries_.size()); }
    int severity() const override { return entries_[at_].severity; }
    int64_t entryTime() const override { return entries_[at_].time; }
    std::string entryText() const override { return entries_[at_].text; }
    std::string message() const override { return entries_[at_].text; }
    std::string title_;
    std::vector<Entry> entries_;
    std::string c_;
    int at_ = -1;
};

// Hands out its contents and sub-folders once, as the real tree does.
struct Folder : ReportFolder {
    Folder(int kind, std::string title, std::string anchor = "", std::string c = "")
        : kind_(kind), title_(std::move(title)), anchor_(std::move(anchor)), c_(std::move(c)) {}
    std::string comment() const override { return c_; }
    int folderKind() const override { return kind_; }
    std::string title() const override { return title_; }
    std::string anchor() const override { return anchor_; }
    // Assigns and does not append: whatever the caller's vector held before is destroyed.
    void contents(Items& items) override { items = std::move(items_); }
    void subfolders(std::vector<std::unique_ptr<ReportFolder>>& f) override {
        f = std::move(subfolders_);
    }
    // Builds a T from the arguments and returns the folder, so that calls can be chained. A braced
    // list has no type to deduce, which is why callers spell out std::vector<Log::Entry>.
    template <class T, class... A>
    Folder& add(A... a) {
        // The arguments are copied into the new item, so move-only ones such as a unique_ptr
        // cannot pass through here; sub() takes over finished folders instead.
        items_.push_back(std::make_unique<T>(a...));
        return *this;
    }
    Folder& sub(std::unique_ptr<Folder> f) {
        subfolders_.push_back(std::move(f));
        return *this;
    }
    int kind_;
    std::string title_, anchor_, c_;
    Items items_;
    std::vector<std::unique_ptr<ReportFolder>> subfolders_;
};

// The report itself. Its times and items are public so that a test can fill them in after
// construction. The name and the author contain angle brackets, so the stored page fixes how each
// of them is written.
struct Instance : ReportInstance {
    std::string getName() const override { return "Weekly <servers>"; }
    int64_t periodStart() const override { return start; }
    int64_t periodLength() const override { return length; }
    int64_t generatedAt() const override { return generated; }
    std::string generatedBy() const override { return "<b>scheduler</b>"; }
    void contents(Items& out) override { out = std::move(items); }
    int64_t start = 0, length = 0, generated = 0;
    Items items;
};

// Image tags that depend on nothing but the arguments and a counter, which keeps the page the same
// from run to run. Charts are numbered from 1 in the order in which they are asked for.
struct Images : html::ImageGenerator {
    std::string picture(int n) override {
        return "<img src='cid:picture" + std::to_string(n) + "'>";
    }
    std::string spacer(int w, int h) override {
        return "<img src='cid:spacer' width='" + std::to_string(w) + "' height='" +
               std::to_string(h) + "'>";
    }
    std::string graphImage(ReportGraph&) override {
        return "<img src='cid:chart" + std::to_string(++charts) + "'>";
    }
    int charts = 0;
};

// Writes the page with a fresh Images, so chart numbers begin again at 1, and with a zone of
// offset 0, so the times do not depend on the machine.
std::string page(Instance& report, bool newWindow = true) {
    std::ostringstream out;
    Images images;
    html::writeReport(out, report, "<style>.report{}</style>", images, TimeZone(0), newWindow);
    return out.str();
}

// A missing file reads as an empty string, so a lost stored page shows up as a difference.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReportHtml, WritesTheStoredPage) {
    Instance report;
    report.length = 7 * 86400;  // from the start of monitoring
    report.items.push_back(std::make_unique<Text>("<b>Summary</b>\r\nof the week"));
    auto domain = std::make_unique<Folder>(Folder::Domain, "Office", "d1", "All hosts\nof the office");
    // The link "n1" is the anchor of the web1 folder added below, so this row points to a place
    // within the page.
    domain->add<Row>("Uptime", "99.9%", "n1")
        .add<Row>("Checks", "12")
        .add<Row>("", "<i>full width</i>", "", "row comment")
        .add<Row>("Alerts", "3")
        .add<Graph>("graph comment")
        .add<Log>("Incidents & notes", std::vector<Log::Entry>{
                      {1, 86400 + 3661, "good again"}, {2, 2 * 86400, "warning"},
                      {4, 3 * 86400, "<b>alert</b>"}, {3, 4 * 86400, "odd"}});
    auto node = std::make_unique<Folder>(Folder::Node, "web1", "n1");
    // No entries but a comment: this fixes what the page shows for a log whose first next() is
    // false.
    node->add<Log>("Empty log", std::vector<Log::Entry>{}, "nothing happened");
    node->sub(std::make_unique<Folder>(Folder::Check, "HTTP", "c1"));
    node->sub(std::make_unique<Folder>(Folder::Grouping, "Disks", "ignored"));
    // Ownership moves to the domain and node is null afterwards, so its own log and folders have
    // to be added before this line. The same goes for domain and inner when they move into the
    // report.
    domain->sub(std::move(node));
    auto inner = std::make_unique<Folder>(Folder::Top, "Inner");
    inner->add<Folder>(7, "odd kind");
    domain->add<Folder>(Folder::Grouping, "nested");
    report.items.push_back(std::move(domain));
    // The kvml parser rejects a bare ampersand. The page must still be written to its end,
    // including the folder and the link that follow.
    report.items.push_back(std::make_unique<Text>("a & b"));
    report.items.push_back(std::move(inner));
    report.items.push_back(std::make_unique<Text>("<link url='http://h/'>"));

    const std::string written = page(report);
    const std::string stored = kSource + "/tests/render/report_html/report.html";
    const std::string dir = testsupport::scratchDirectory("report-html");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script reads it. It is written before the comparison to have the page at hand when that
    // fails.
    std::ofstream(dir + "/report.html", std::ios::binary) << written;
    // A difference does not end the test, so the balance of the elements is checked as well.
    EXPECT_EQ(written, readFile(stored)) << "written to " << dir << "/report.html";

    const std::string check = "/usr/bin/python3 " + kSource +
                              "/tests/render/report_html/balanced.py " + dir + "/report.html";
    // Zero means that the script ran and exited with 0; a missing interpreter fails the test too.
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST(ReportHtml, PeriodLines) {
    struct Case {
        int64_t start, length, generated;
        std::string line;
    };
    // A length above zero gives a period, even when a generation time is set, as in the second
    // row: 86400 is 1970-01-02 00:00:00 and 3600 more is 01:00:00. A start of 0 is put into words
    // instead of 1970. Without a length the generation time is shown, and without either the line
    // says N/A.
    for (const Case& c : std::vector<Case>{
             {0, 3600, 0, "Period:</span></td><td>From start of monitoring - 1970-01-01 01:00:00"},
             {86400, 3600, 5, "Period:</span></td><td>1970-01-02 00:00:00 - 1970-01-02 01:00:00"},
             {0, 0, 7200, "Generated:</span></td><td>1970-01-01 02:00:00"},
             {0, 0, 0, "Period:</span></td><td>N/A"},
         }) {
        Instance report;
        report.start = c.start;
        report.length = c.length;
        report.generated = c.generated;
        EXPECT_NE(page(report).find(c.line), std::string::npos) << c.line;
    }
}

TEST(ReportHtml, RulesAroundTexts) {
    // A later text with no folder before it gets no rule.
    Instance report;
    report.items.push_back(std::make_unique<Text>("first"));
    report.items.push_back(std::make_unique<Text>("second"));
    const std::string p = page(report, false);
    // One unbroken string is searched for, so nothing may stand between the two texts or before
    // the closing body tag. Each text has its own rule in front and a CR LF behind it.
    EXPECT_NE(p.find("<hr class='report'><div class='reporttext'>first</div>\r\n"
                     "<hr class='report'><div class='reporttext'>second</div>\r\n</body>"),
              std::string::npos)
        << p;
}

}  // namespace
