// Date, time and downtime inputs and the reading of a posted selection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "cgi/runtime.h"
#include "tests/cgi/program_run.h"
#include "cgi/widgets/time_input.h"
#include "common/errors.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;

std::string fs_self() {
    char path[4096];
    // readlink() adds no terminating zero, so the returned length sets the end of the string. On
    // failure the result is empty.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}
using widgettest::renderPass;

TEST(TimeInputs, DateAndTimeEditsTieImageDivAndEdit) {
    // The ids tie the parts together: the image is startdate, the div startdatediv and the input
    // startdate::edit. The image and the div are written by a script, so a browser without scripts
    // shows just the input.
    const std::string date = body(new cgi::GenericDateEdit("start", "2026/01/02"));
    EXPECT_EQ(date,
              "<table border=\"0\"><tr><td valign=\"center\"><input type=\"text\" value=\"2026/01/02\" "
              "name=\"start\"  id=\"startdate::edit\" ncvalue=\"2026/01/02\" maxlength=\"10\" "
              "size=\"10\"></td><td valign=\"center\"><script language=\"JavaScript\">"
              "document.writeln('<img border=\\\"0\\\" id=\\\"startdate\\\" class=\\\"date\\\"  "
              "src=\"calendar.png\" height=\"16\" width=\"16\" border=\"0\" alt=\\\"Click to select "
              "date\\\"><div id=\\\"startdatediv\\\"  class=\\\"caldiv\\\"></div>');</script>"
              "</td></tr></table>");
    const std::string time = body(new cgi::GenericTimeOfDayEdit("at", "10:00"));
    EXPECT_NE(time.find("id=\"attime::edit\""), std::string::npos);
    EXPECT_NE(time.find("id=\\\"attime\\\" class=\\\"time\\\" src=\"time.png\""), std::string::npos);
    EXPECT_NE(time.find("<div id=\\\"attimediv\\\" class=\\\"caldiv\\\">"), std::string::npos);
    // In the hidden pass only the name and value remain, as one hidden input.
    EXPECT_EQ(renderPass(new cgi::GenericDateEdit("s", "v"), cgi::kHiddenPass),
              "<input type=\"hidden\" value=\"v\" name=\"s\" >");
}

TEST(TimeInputs, DowntimeSelectorByGivenTime) {
    // A display zone of 0 makes the expected clock text independent of the machine's own zone.
    cgi::setDisplayZone(TimeZone(0));
    struct Case {
        int64_t time;
        const char* selected;
        const char* date;
        const char* clock;
    };
    // 0 and -1 are special values and show placeholders instead of a date. The third is 2026/01/01
    // 00:00 UTC plus 13 hours and 5 minutes, so the inputs must show exactly that.
    const Case cases[] = {
        {0, "<option value=\"\" selected=\"selected\">Not down</option>", "yyyy/mm/dd", "hh:mm"},
        {-1, "<option value=\"various\" selected=\"selected\">Various times</option>", "yyyy/mm/dd",
         "hh:mm"},
        {1767225600 + 3600 * 13 + 60 * 5, "<option value=\"until\" selected=\"selected\">Until...</option>",
         "2026/01/01", "13:05"},
    };
    for (const Case& c : cases) {
        const std::string out = body(new cgi::DowntimeSelector("dt", c.time));
        EXPECT_NE(out.find(c.selected), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("value=\"") + c.date + "\" name=\"dtdate\"  id=\"dtcal::edit\" "
                           "class=\"autosel\""),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string("value=\"") + c.clock + "\" name=\"dttime\"  id=\"dttime::edit\""),
                  std::string::npos)
            << out;
    }
    // The original time is separate from the shown one: both selectors show 0, but ncvalue is 0 or
    // 1 depending on the original.
    EXPECT_NE(body((new cgi::DowntimeSelector("d", 0))->setOriginalTime(0)).find("ncvalue=\"0\""),
              std::string::npos);
    EXPECT_NE(body((new cgi::DowntimeSelector("d", 0))->setOriginalTime(1767225600))
                  .find("<select id=\"dsel\" name=\"dsel\" ncvalue=\"1\">"),
              std::string::npos);
    // The selection travels as three fields, the given name plus sel, date and time.
    // read_time_selection() is tested below with the same names.
    const std::string hidden = renderPass(new cgi::DowntimeSelector("d", 0), cgi::kHiddenPass);
    EXPECT_EQ(hidden, "<input type=\"hidden\" value=\"\" name=\"dsel\" >"
                      "<input type=\"hidden\" value=\"yyyy/mm/dd\" name=\"ddate\" >"
                      "<input type=\"hidden\" value=\"hh:mm\" name=\"dtime\" >");
}

TEST(TimeInputsDeathTest, TimeBelowMinusOneIsAnAssertion) {
    // -1 is the lowest value allowed; the constructor itself aborts on anything less.
    EXPECT_DEATH(cgi::DowntimeSelector("d", -2), "Assertion failed: DowntimeSelector got negative time");
}

// Posted selections, each request a process of its own (the form is read
// once per process).
std::string readPosted(const std::string& body, int64_t now, bool collect, const char* tz = "UTC",
                       int32_t zone = 0) {
    // The environment, standard input and clock offset are changed inside the child, so one
    // request leaves nothing behind for the next.
    return widgettest::inChild([&](std::ostream& out) {
        ::setenv("TZ", tz, 1);
        ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
        ::setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
        // The form body becomes standard input by way of a pipe. Nothing reads while it is being
        // written, so it must fit into the pipe's buffer. The write end is closed so that a reader
        // gets an end of file after the last byte.
        int fds[2];
        if (::pipe(fds) != 0) return;
        (void)!::write(fds[1], body.data(), body.size());
        ::close(fds[1]);
        ::dup2(fds[0], 0);
        // The offset is the difference to the real time, so the server clock starts at the value
        // of now.
        cgi::setServerClockOffset(now - static_cast<int64_t>(std::time(nullptr)));
        cgi::setDisplayZone(TimeZone(zone));
        std::vector<cgi::content*> fields;
        try {
            // Without collect a null pointer is passed and the count printed below stays 0.
            out << cgi::read_time_selection("d", collect ? &fields : nullptr);
        } catch (const error::Exception& e) {
            out << "error " << e.message();
        }
        out << " hidden " << fields.size();
    });
}

TEST(TimeInputs, ReadTimeSelection) {
    EXPECT_EQ(readPosted("dsel=15", 1000, true), "1920 hidden 1");
    EXPECT_EQ(readPosted("dsel=15", 1200, false), "2100 hidden 0");
    EXPECT_EQ(readPosted("other=1", 1000, true), "0 hidden 0");
    // With "various" the date and time are not parsed, so x and y do no harm, yet all three fields
    // are collected.
    EXPECT_EQ(readPosted("dsel=various&ddate=x&dtime=y", 1000, true), "-1 hidden 3");
    EXPECT_EQ(readPosted("dsel=until&ddate=2026/01/01&dtime=13:05", 0, true), "1767272700 hidden 3");
    EXPECT_EQ(readPosted("dsel=x1", 0, false).rfind("error Error parsing: ", 0), 0u);
    // Placeholders left in the inputs are an error once "until" is chosen.
    EXPECT_EQ(readPosted("dsel=until&ddate=yyyy/mm/dd&dtime=hh:mm", 0, false).rfind("error ", 0), 0u);
}

// The server's own zone under Berlin rules, either side of the change to
// summer time. The own zone's rules are taken from TZ once per process, so
// the checks run in a fresh copy of this program started with TZ set.
TEST(TimeInputs, ReadTimeSelectionInTheOwnZone) {
    // The variable marks the copy started below. Without it the copy would take this branch again
    // and start further copies without end.
    if (std::getenv("KELVUN_OWN_ZONE_CHILD") == nullptr) {
        const std::string self = fs_self();
        const auto run = cgitest::runProgram(
            {self, "--gtest_filter=TimeInputs.ReadTimeSelectionInTheOwnZone"},
            {"TZ=Europe/Berlin", "KELVUN_OWN_ZONE_CHILD=1", "PATH=/usr/bin:/bin"}, "", 120);
        // The copy's exit status stands for its checks, and its output is shown on failure.
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return;
    }
    const char* tz = "Europe/Berlin";
    const int32_t own = TimeZone::OWN_ZONE;
    // 2026/03/29 01:30 is winter time (UTC+1), 03:30 summer time (UTC+2).
    EXPECT_EQ(readPosted("dsel=until&ddate=2026/03/29&dtime=01:30", 0, false, tz, own),
              "1774744200 hidden 0");
    // Two hours later on the clock is only 3600 seconds later, since the hour from 02:00 to 03:00
    // is skipped.
    EXPECT_EQ(readPosted("dsel=until&ddate=2026/03/29&dtime=03:30", 0, false, tz, own),
              "1774747800 hidden 0");
    // Noon in summer time is 10:00 UTC.
    EXPECT_EQ(readPosted("dsel=until&ddate=2026/07/01&dtime=12:00", 0, false, tz, own),
              "1782900000 hidden 0");
}

}  // namespace
