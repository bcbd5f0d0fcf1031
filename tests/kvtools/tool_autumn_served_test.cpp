// kelvun-tool's select and insert across the night the clock is set back,
// against the real servers: a time the local clock shows twice is written
// with its offset and read back as the instant it was, one without its
// offset that no row above decides is refused. And what the data commands
// say of a check that is switched off or has never measured.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/kvtools/served_tools.h"

namespace {

using namespace servedtools;

// 2026-10-25 00:00 UTC: 02:00 CEST, the first pass of the hour that
// Europe/Berlin shows twice; at 01:00 UTC the clock shows 02:00 CET again.
constexpr int32_t kAutumn = 1792886400;
constexpr int32_t kSecondPass = kAutumn + 3600;
constexpr int32_t kFourUtc = kAutumn + 4 * 3600;
// 2026-03-29 00:00 UTC, 01:00 CET; at 01:00 UTC the clock skips to 03:00.
constexpr int32_t kSpring = 1774742400;
// 2026-07-01 10:00 UTC, 12:00 CEST.
constexpr int32_t kJuly = 1782900000;

class ToolAutumn : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (HasFatalFailure()) return;
        node = create(session->domainId(), "Node", {text("name", "n1")});
        group = create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
    }

    std::string check(const std::string& name, uint32_t type = 0) {
        return create(group, "Check", agentCheck(name, type));
    }

    // count continuous rows of length seconds from start, the i-th with
    // Min 1, Avg 2 and Max 3 + i.
    void putRows(const std::string& id, int32_t start, int32_t length, int count) {
        dataquery::PutData::Intervals list;
        for (int i = 0; i < count; ++i) {
            auto* interval = new protocol::DataInterval;
            dataquery::setContinuous(*interval, start + i * length, start + (i + 1) * length, 3 + i,
                                     2, 1, 1, 0);
            list.emplace_back(interval);
        }
        ASSERT_EQ(put(id, "tsdbIndex", 5, std::move(list)), 0);
    }

    ProgramRun tool(std::vector<std::string> words) {
        std::vector<std::string> all = login();
        all.insert(all.end(), words.begin(), words.end());
        return runProgram(d.dir(), "kelvun-tool", all);
    }

    ProgramRun select(const std::string& id, int32_t from, int32_t to, bool seconds = false) {
        std::vector<std::string> words{"select"};
        if (seconds) words.push_back("-u");
        words.insert(words.end(), {"-b", std::to_string(from), "-e", std::to_string(to), "-i", id});
        return tool(words);
    }

    std::string path(const std::string& name) const { return ".,n1,agentchecks^grp^" + name; }
    std::string file(const std::string& name) { return readFile(d.dir() + "/" + name); }

    std::string node, group;
};

constexpr char kHeader[] = "Begin,End,Min,Avg,Max,ngood,nbad\n";

// Rows of ten minutes, and rows of ninety whose End lies in the second
// pass, selected from an instant of that hour, go into fresh checks and
// come back as the same instants; the file says which pass each time of
// the repeated hour belongs to, and only those times carry an offset.
TEST_F(ToolAutumn, TheRepeatedHourReadsBackAsItWasStored) {
    const ZoneOfRuns berlin("Europe/Berlin");
    std::string tenId;
    struct Case {
        std::string name;
        int32_t start, length;
        int count;
        int32_t selectFrom;
        std::vector<std::string> lines;  // found in the file select writes
    };
    for (const Case& c : std::vector<Case>{
             {"ten",
              kAutumn,
              600,
              24,
              kSecondPass,
              {"\n2026-10-25 02:00:00+01:00,2026-10-25 02:10:00+01:00,1,2,9,1,0\n",
               "\n2026-10-25 02:50:00+01:00,2026-10-25 03:00:00,1,2,14,1,0\n",
               "\n2026-10-25 03:00:00,2026-10-25 03:10:00,1,2,15,1,0\n"}},
             {"long",
              kAutumn - 5400,
              5400,
              4,
              kAutumn - 5400,
              {"\n2026-10-25 00:30:00,2026-10-25 02:00:00+02:00,1,2,3,1,0\n",
               "\n2026-10-25 02:00:00+02:00,2026-10-25 02:30:00+01:00,1,2,4,1,0\n",
               "\n2026-10-25 02:30:00+01:00,2026-10-25 04:00:00,1,2,5,1,0\n"}},
         }) {
        const std::string from = check(c.name), into = check(c.name + "2");
        if (c.name == "ten") tenId = from;
        ASSERT_NO_FATAL_FAILURE(putRows(from, c.start, c.length, c.count));
        ProgramRun r = select(from, c.selectFrom, kFourUtc);
        ASSERT_EQ(r.status, 0) << r.errors;
        const std::string csv = r.out;
        ASSERT_TRUE(csv.starts_with(kHeader)) << csv;
        for (const std::string& line : c.lines)
            EXPECT_NE(csv.find(line), std::string::npos) << c.name << ": " << line << csv;
        writeFile(d.dir() + "/" + c.name + ".csv", csv);
        // The fresh check has never measured: its kind is its data type.
        r = tool({"-f", c.name + ".csv", "insert", "-i", into});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.errors;
        EXPECT_EQ(r.out, "");
        const ProgramRun stored = select(from, c.selectFrom, kFourUtc, true);
        ASSERT_EQ(stored.status, 0) << stored.errors;
        EXPECT_EQ(select(into, c.selectFrom, kFourUtc, true).out, stored.out) << c.name;
        EXPECT_EQ(select(into, c.selectFrom, kFourUtc).out, csv) << c.name;
    }

    // The other nights are written as they always were: no offset.
    const std::string july = check("july"), spring = check("spring");
    ASSERT_NO_FATAL_FAILURE(putRows(july, kJuly, 600, 3));
    ASSERT_NO_FATAL_FAILURE(putRows(spring, kSpring, 1200, 6));
    EXPECT_EQ(select(july, kJuly, kJuly + 1800).out,
              std::string(kHeader) +
                  "2026-07-01 12:00:00,2026-07-01 12:10:00,1,2,3,1,0\n"
                  "2026-07-01 12:10:00,2026-07-01 12:20:00,1,2,4,1,0\n"
                  "2026-07-01 12:20:00,2026-07-01 12:30:00,1,2,5,1,0\n");
    EXPECT_EQ(select(spring, kSpring, kSpring + 7200).out,
              std::string(kHeader) +
                  "2026-03-29 01:00:00,2026-03-29 01:20:00,1,2,3,1,0\n"
                  "2026-03-29 01:20:00,2026-03-29 01:40:00,1,2,4,1,0\n"
                  "2026-03-29 01:40:00,2026-03-29 03:00:00,1,2,5,1,0\n"
                  "2026-03-29 03:00:00,2026-03-29 03:20:00,1,2,6,1,0\n"
                  "2026-03-29 03:20:00,2026-03-29 03:40:00,1,2,7,1,0\n"
                  "2026-03-29 03:40:00,2026-03-29 04:00:00,1,2,8,1,0\n");
    // A format of the user's own is written as asked, the default's text
    // given with -t too.
    const ProgramRun r =
        tool({"select", "-t", "%Y-%m-%d %H:%M:%S", "-b", std::to_string(kSecondPass), "-e",
              std::to_string(kSecondPass + 1200), "-i", tenId});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.out.find("\n2026-10-25 02:10:00,2026-10-25 02:20:00,1,2,10,1,0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('+'), std::string::npos) << r.out;
}

// Inside the repeated hour, rows out of order are refused as in July, and
// a time without its offset is read only where the row above decides it.
TEST_F(ToolAutumn, TheRepeatedHourIsRefusedWhereJulyIs) {
    const ZoneOfRuns berlin("Europe/Berlin");
    // One row of January gives the check its kind of rows.
    const std::string into = check("into");
    ASSERT_NO_FATAL_FAILURE(putRows(into, kJuly - 181 * 86400, 600, 1));
    const std::string row = ",1,2,3,1,0\n";
    const std::string caught = "Caught error: ";
    struct Case {
        std::string rows;
        std::string errors;
    };
    for (const Case& c : std::vector<Case>{
             {"2026-07-01 12:10:00,2026-07-01 12:20:00" + row +
                  "2026-07-01 12:05:00,2026-07-01 12:15:00" + row,
              caught + "In line 3: Begin before the End of line 2\n"},
             {"2026-10-25 02:10:00+01:00,2026-10-25 02:20:00+01:00" + row +
                  "2026-10-25 02:05:00+01:00,2026-10-25 02:15:00+01:00" + row,
              caught + "In line 3: Begin before the End of line 2\n"},
             // Both readings of 02:05 lie before the row above ends.
             {"2026-10-25 02:10:00+01:00,2026-10-25 02:20:00+01:00" + row +
                  "2026-10-25 02:05:00,2026-10-25 02:15:00" + row,
              caught + "In line 3: Begin before the End of line 2\n"},
             // What select wrote of the hour before: nothing tells the pass.
             {"2026-10-25 02:10:00,2026-10-25 02:20:00" + row +
                  "2026-10-25 02:05:00,2026-10-25 02:15:00" + row,
              caught +
                  "In line 2: ambiguous local time \"2026-10-25 02:10:00\"; give its offset or "
                  "use -u\n"},
             // A row before the hour leaves both readings of its End in order.
             {"2026-10-25 01:50:00,2026-10-25 02:30:00" + row,
              caught +
                  "In line 2: ambiguous local time \"2026-10-25 02:30:00\"; give its offset or "
                  "use -u\n"},
             {"2026-10-25 02:30:00+03:00,2026-10-25 03:30:00" + row,
              caught +
                  "In line 2: Not a local time of this zone: \"2026-10-25 02:30:00+03:00\" (its "
                  "offsets there are +02:00 and +01:00)\n"},
             {"2026-07-01 12:00:00+01:00,2026-07-01 12:30:00" + row,
              caught +
                  "In line 2: Not a local time of this zone: \"2026-07-01 12:00:00+01:00\" (its "
                  "offset there is +02:00)\n"},
             {"2026-10-25 02:30:00+1:00,2026-10-25 03:30:00" + row,
              caught + "In line 2: Error parsing: \"2026-10-25 02:30:00+1:00\"\n"},
         }) {
        writeFile(d.dir() + "/refused.csv", kHeader + c.rows);
        const ProgramRun r = tool({"-f", "refused.csv", "insert", "-i", into});
        EXPECT_EQ(r.status, 1) << c.rows;
        EXPECT_EQ(r.errors, c.errors) << c.rows;
    }
    // Nothing of them was stored.
    EXPECT_EQ(select(into, kAutumn - 86400, kJuly + 86400 * 120, true).out, "");

    // The row above decides a time without its offset when only one of
    // its readings keeps the file in order; the offset of the other pass
    // is the other instant.
    writeFile(d.dir() + "/decided.csv",
              kHeader + std::string("2026-10-25 02:00:00+01:00,2026-10-25 02:10:00+01:00") + row +
                  "2026-10-25 02:10:00,2026-10-25 02:20:00" + row +
                  "2026-10-25 02:20:00,2026-10-25 03:00:00" + row);
    ProgramRun r = tool({"-f", "decided.csv", "insert", "-i", into});
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string second = std::to_string(kSecondPass);
    EXPECT_EQ(select(into, kAutumn - 3600, kFourUtc, true).out,
              kHeader + second + "," + std::to_string(kSecondPass + 600) + row +
                  std::to_string(kSecondPass + 600) + "," + std::to_string(kSecondPass + 1200) +
                  row + std::to_string(kSecondPass + 1200) + "," +
                  std::to_string(kSecondPass + 3600) + row);
}

// A check switched off keeps no values: select and insert say so instead
// of the bare "Backend error", and the update that switched it off said
// that it deleted what it held. A check that is on but has never measured
// takes its rows by its data type.
TEST_F(ToolAutumn, WhatTheDataCommandsSayOfACheckWithoutValues) {
    const std::string measured = check("measured"), quiet = check("quiet"), states = check("st", 2);
    ASSERT_NO_FATAL_FAILURE(putRows(measured, kJuly, 600, 3));
    ProgramRun r = tool({"update", path("measured"), "active=false"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "Succesfully updated object.\nSwitching off " + path("measured") +
                         " deleted its stored values (its whole history).\n");
    // Nothing stored, nothing said beyond the success.
    r = tool({"update", "-i", quiet, "active=false"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "Succesfully updated object.\n");

    writeFile(d.dir() + "/rows.csv",
              std::string(kHeader) + "2026-07-01 12:00:00,2026-07-01 12:10:00,1,2,3,1,0\n");
    const std::string off =
        "Caught error: the check " + path("measured") + " is switched off: it keeps no values\n";
    struct Case {
        std::vector<std::string> words;
        std::string errors;
    };
    for (const Case& c : std::vector<Case>{
             {{"select", "-b", std::to_string(kJuly), path("measured")}, off},
             {{"select", "-m", "1", path("measured")}, off},
             {{"-f", "rows.csv", "insert", path("measured")}, off},
             {{"select", "-u", "-i", quiet},
              "Caught error: the check " + quiet + " is switched off: it keeps no values\n"},
         }) {
        r = tool(c.words);
        EXPECT_EQ(r.status, 1) << c.words.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.errors, c.errors);
    }
    // Switched on again it measures afresh: nothing of before came back.
    r = tool({"update", path("measured"), "active=true"});
    EXPECT_EQ(r.out, "Succesfully updated object.\n") << r.errors;
    r = select(measured, kJuly - 60, kJuly + 1800, true);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "");

    // Never measured: the state check reads enum rows, and refuses a file
    // of another kind by its header.
    writeFile(d.dir() + "/enum.csv", "Begin,End,Mask,ngood,nbad\n1782900000,1782900600,7,1,1\n");
    r = tool({"-f", "enum.csv", "insert", "-i", states});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(select(states, kJuly - 60, kJuly + 1800, true).out,
              "Begin,End,Mask,ngood,nbad\n1782900000,1782900600,7,1,1\n");
    const std::string fresh = check("fresh", 2);
    r = tool({"-f", "rows.csv", "insert", "-i", fresh});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.errors,
        "Caught error: In line 1: Not the header \"Begin,End,Mask,ngood,nbad\" of enum data\n");
}

}  // namespace
