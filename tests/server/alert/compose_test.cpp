// Alert composition over trees in memory: navigation, status and time
// texts, lamps and the image map, subjects, values and thresholds, the SMS
// body under its budget, the pager decision and the script environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/numbers.h"
#include "common/resource.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "common/utf8.h"
#include "server/alert/check_values.h"
#include "server/alert/links.h"
#include "server/alert/pager_message.h"
#include "server/alert/script_environment.h"
#include "server/alert/sms_body.h"
#include "server/alert/status_text.h"
#include "server/alert/subjects.h"
#include "tests/server/alert/compose_fixture.h"
#include "tests/support/scratch.h"

namespace {

using namespace alerttest;
using alert::tree_t;

// Runs the alert composers on object trees built in memory and compares the whole text, map or
// link they return. The target tree goes from the root domain down to the alerting object, the
// recipient tree from the root down to the user. A ComposeWorld supplies what the composers look
// up besides: latest values, summary, downtimes and stored objects. Both chains here list the
// domains between root and user: kInCustomers puts the user one level down, while the empty
// kInRoot leaves the user directly in the root.
const std::vector<std::pair<tql::id_t, std::string>> kInCustomers = {{kCustomers, "Customers"}};
const std::vector<std::pair<tql::id_t, std::string>> kInRoot = {};

// ---- Trees

TEST(ComposeTrees, DomainPathsAndPlaces) {
    TargetShape shape;
    shape.groups = {{kOuter, "disk"}, {kInner, "usage"}};
    tql::select_result_t* check = nullptr;
    Tree root = checkTree(shape, check);
    // The target sits below two nested groups. The outer one must come back, not the group next to
    // the check, because the script variables take the check type from it.
    const alert::CheckPlace place = alert::findDomainAndNodeAndOuterGroup(*check, *root);
    EXPECT_EQ(place.domainPath, "Customers.Site1");
    EXPECT_EQ(place.domain->id, kSite);
    EXPECT_EQ(place.node->id, kNode);
    EXPECT_EQ(place.outerGroup->id, kOuter);
    // The path to a node ends at its innermost domain, while the path to a domain includes that
    // domain. So the node gives "Customers.Site1" and Customers itself gives "Customers".
    EXPECT_EQ(alert::domainPathTo(*alert::findById(kNode, *root), *root), "Customers.Site1");
    EXPECT_EQ(alert::domainPathTo(*alert::findById(kCustomers, *root), *root), "Customers");
    EXPECT_EQ(alert::findInnerDomain(*place.node, *root)->id, kSite);

    TargetShape flat;
    // With no domains between, the node hangs directly from the root. The path is then "." and the
    // innermost domain is the root itself, not null.
    flat.domains = {};
    tql::select_result_t* node = nullptr;
    Tree rootOnly = nodeTree(flat, node);
    EXPECT_EQ(alert::domainPathTo(*node, *rootOnly), ".");
    EXPECT_EQ(alert::findInnerDomain(*node, *rootOnly)->id, kRoot);

    Tree user = recipientTree(kInRoot);
    EXPECT_EQ(alert::find_domain_and_username(*user).first, ".");
    EXPECT_EQ(alert::find_domain_and_username(*user).second->id, kUser);
}

// Lookup by id returns null when the id does not occur in the tree, and returns the first match in
// depth-first order when it occurs twice.
TEST(ComposeTrees, FindByIdAndChildOfClass) {
    Tree user = recipientTree(kInCustomers);
    // The User has two children: the walk stops there and finds both.
    EXPECT_EQ(alert::findChildOfClass(*user, classid::AlertPath)->id, kPath);
    EXPECT_EQ(alert::findChildOfClass(*user, classid::UserProfile)->id, kProfile);
    EXPECT_EQ(alert::findById({9, 9}, *user), nullptr);

    // The same id stands once two levels down, under the first child, and once as the second child
    // of the root. A depth-first walk meets the deeper one first; a walk level by level would
    // return the other.
    Tree twice = object(classid::Domain, kRoot);
    tql::select_result_t& a = add(*twice, object(classid::Domain, {1, 2}));
    tql::select_result_t& first = add(a, object(classid::Node, {1, 7}));
    add(*twice, object(classid::Node, {1, 7}));
    EXPECT_EQ(alert::findById({1, 7}, *twice), &first);
}

// The offset comes from the recipient's profile, here 3600 seconds. A missing or null zone falls
// back to OWN_ZONE instead of failing the alert.
TEST(ComposeTrees, UserTimeZone) {
    EXPECT_EQ(alert::user_timezone(*recipientTree(kInCustomers)), 3600);
    EXPECT_EQ(alert::user_timezone(*recipientTree(kInCustomers, false)), TimeZone::OWN_ZONE);
    Tree nullZone = recipientTree(kInCustomers);
    tql::select_result_t* p =
        const_cast<tql::select_result_t*>(alert::findChildOfClass(*nullZone, classid::UserProfile));
    // The property holds a 0 but is marked null, so the stored number must not be taken as an
    // offset of zero. Code reading the zone has to test is_null before the value.
    auto z = tql::property_int_t::create(cp::timeZone, 0);
    z->is_null = true;
    set(*p, std::move(z));
    EXPECT_EQ(alert::user_timezone(*nullZone), TimeZone::OWN_ZONE);
}

// Neither "Root" nor the mount point's "mnt" may show in the path. The domain below the mount
// point names the user's place, so the result is "Remote".
TEST(ComposeTrees, MountedDomainUser) {
    // Users of a mounted domain come below the mount point.
    Tree root = object(classid::Domain, kRoot);
    text(*root, cp::name, "Root");
    tql::select_result_t& mount = add(*root, object(classid::MountPoint, {1, 70}));
    text(mount, cp::name, "mnt");
    tql::select_result_t& d = add(mount, object(classid::Domain, {1, 71}));
    text(d, cp::name, "Remote");
    tql::select_result_t& user = add(d, object(classid::User, kUser));
    text(user, cp::name, "anna");
    const auto [path, u] = alert::find_domain_and_username(*root);
    EXPECT_EQ(path, "Remote");
    EXPECT_EQ(u->id, kUser);
}

using ComposeTreesDeathTest = ::testing::Test;

// The tree walks rely on a single line of children and abort when the structure breaks that. Each
// pattern is a regular expression matched against the child process's error output, which is why
// the parentheses are escaped.
TEST_F(ComposeTreesDeathTest, StructureViolations) {
    Tree two = object(classid::Domain, kRoot);
    add(*two, object(classid::Domain, {1, 2}));
    add(*two, object(classid::Domain, {1, 3}));
    EXPECT_DEATH(alert::domainPathTo(*two, *two),
                 "Assertion failed: root->children.size\\(\\) == 1");
    EXPECT_DEATH(alert::find_domain_and_username(*two),
                 "Assertion failed: root->children.size\\(\\) != 1");
    // This chain does have one child per level, so it passes the count check and fails later, when
    // the walk ends at a node without having met a user.
    Tree noUser = object(classid::Domain, kRoot);
    add(*noUser, object(classid::Node, kNode));
    EXPECT_DEATH(alert::find_domain_and_username(*noUser),
                 "User not located in find_domain_and_username");
    // Both finders accept one class of starting object and abort on another. The domain passed
    // here is a wrong start for each of them.
    EXPECT_DEATH(alert::findInnerDomain(*two, *two), "findInnerDomain called with non-Node");
    EXPECT_DEATH(alert::findDomainAndNodeAndOuterGroup(*two, *two),
                 "findDomainAndNodeAndOuterGroup called with non-Check");
}

// Checks the select templates by position, so the indexes below follow the order in which the
// branches are added. Reordering a template's branches breaks this test even if the query still
// finds the same objects.
TEST(ComposeTrees, TemplateMarks) {
    // Nested levels repeat (1); the summaries of the target come whole (2).
    auto t = alert::select_target(kCheck);
    EXPECT_EQ(t->class_, classid::Domain);
    EXPECT_EQ(t->flags, 1);
    ASSERT_EQ(t->next.size(), 4u);
    // The third branch leads through one repeating level to the check itself. That level carries
    // mark 1, so the template matches checks at different nesting depths.
    const tql::select_node_t& check = *t->next[2]->next[0]->next[0];
    EXPECT_EQ(t->next[2]->next[0]->flags, 1);
    EXPECT_EQ(check.class_, classid::Check);
    EXPECT_TRUE(check.wanted_properties.count(cp::stateColors));
    EXPECT_TRUE(check.wanted_properties.count(cp::acknowledgeAlerts));
    ASSERT_EQ(check.next.size(), 3u);
    EXPECT_EQ(check.next[0]->flags, 2);
    // A level that is fetched whole lists no wanted properties; the mark 2 stands in for the list.
    EXPECT_TRUE(check.next[0]->wanted_properties.empty());
    // An accumulation lies one level deeper than a check, below the check it belongs to. It asks
    // for acknowledgeAlerts as the check does, but not for stateColors.
    const tql::select_node_t& acc = *t->next[3]->next[0]->next[0]->next[0];
    EXPECT_EQ(acc.class_, classid::CheckAccumulation);
    EXPECT_FALSE(acc.wanted_properties.count(cp::stateColors));
    EXPECT_TRUE(acc.wanted_properties.count(cp::acknowledgeAlerts));
    // The level above the accumulation has no condition, so an accumulation is reached whatever
    // its parent is.
    EXPECT_TRUE(t->next[3]->next[0]->next[0]->where.empty());

    // The two id lists are merged into one set and matched with a single IN condition. One id from
    // each list gives a set of two.
    auto s = alert::select_summary_checks({{1, 1}}, {{1, 2}});
    const tql::select_node_t& direct = *s->next[0]->next[0];
    ASSERT_EQ(direct.where.size(), 2u);
    EXPECT_EQ(direct.where[1].rel_op, tql::REL_IN);
    const auto& set = dynamic_cast<const tql::property_object_set_t&>(*direct.where[1].prop);
    EXPECT_EQ(set.value.size(), 2u);
    EXPECT_EQ(s->next[0]->next[1]->cond_next.size(), 3u);

    // The recipient is looked for along two branches. The first fetches the profile beside the
    // alert path; the second reaches a user two levels further down.
    auto r = alert::select_recipient(kPath);
    ASSERT_EQ(r->next.size(), 2u);
    EXPECT_EQ(r->next[0]->cond_next.front()->class_, classid::UserProfile);
    EXPECT_EQ(r->next[1]->next[0]->next[0]->class_, classid::User);
}

// ---- Status and time texts

TEST(ComposeTexts, StatusTexts) {
    const char* expected[] = {"Not available",
                              "OK",
                              "Scheduled Downtime (OK)",
                              "Dependent (OK)",
                              "Scheduled Downtime (Unknown)",
                              "Dependent (Unknown)",
                              "Scheduled Downtime (Warning)",
                              "Dependent (Warning)",
                              "Scheduled Downtime (Alert)",
                              "Dependent (Alert)",
                              "Yet unknown",
                              "Unknown",
                              "Warning",
                              "Alert"};
    for (int32_t s = 0; s < 14; ++s) EXPECT_EQ(alert::status_text(s), expected[s]) << s;
    // 14 is the first number past the table. statusText answers it with an empty string, while
    // status_text treats it as a broken invariant and aborts.
    EXPECT_EQ(alert::statusText(14), "");
    EXPECT_DEATH(alert::status_text(14), "Assertion failed: Unknown status in alert_gen.");
}

// Whole days, hours and minutes are named, zero parts are left out and leftover seconds are
// dropped. For example, 90061 is 86400 + 3600 + 60 + 1 and gives "1 day and 1 hour and 1 minute".
TEST(ComposeTexts, DurationSince) {
    struct Case {
        int64_t seconds;
        const char* normal;
        const char* compact;
    };
    const Case cases[] = {
        {60, "1 minute", "1m"},
        {3600, "1 hour", "1h"},
        {86400, "1 day", "1d"},
        {90061, "1 day and 1 hour and 1 minute", "1d1h1m"},
        {86460, "1 day and 1 minute", "1d1m"},
        {59, "less than one minute", "less than one minute"},
        {-30, "less than one minute", "less than one minute"},
        {2 * 86400 + 3600 + 300, "2 days and 1 hour and 5 minutes", "2d1h5m"},
        {7200 + 120, "2 hours and 2 minutes", "2h2m"},
    };
    // The present is passed in, so the results do not depend on the clock. A case of -30 therefore
    // means a start 30 seconds in the future, which reads the same as any time under a minute.
    const int64_t now = 1700000000;
    for (const Case& c : cases) {
        EXPECT_EQ(alert::duration_since(now - c.seconds, false, now), c.normal) << c.seconds;
        EXPECT_EQ(alert::duration_since(now - c.seconds, true, now), c.compact) << c.seconds;
    }
}

// Mode 0 cuts at the front, 1 in the middle and 2 at the end; the unlisted mode 7 leaves the text
// alone. The three dots count towards the limit, so a limit of 10 keeps 7 letters, and mode 1
// splits them 4 and 3 with the odd one in front. Limits of 3 or less leave nothing but dots. A
// text exactly as long as the limit is not cut.
TEST(ComposeTexts, Trim) {
    struct Case {
        std::string text;
        int mode, max;
        std::string expected;
    };
    const std::string twenty = "abcdefghijklmnopqrst";
    const Case cases[] = {
        {twenty, 0, 10, "...nopqrst"},
        {twenty, 1, 10, "abcd...rst"},
        {twenty, 2, 10, "abcdefg..."},
        {twenty, 0, 2, ".."},
        {twenty, 1, 3, "..."},
        {twenty, 2, 0, ""},
        {twenty, 7, 10, twenty},
        {twenty, 1, 20, twenty},
        {"short", 2, 3, "..."},
        // Code points, never a cut inside one.
        {"\xc3\xa9t\xc3\xa9 \xc3\xa0 Z\xc3\xbcrich", 2, 8, "\xc3\xa9t\xc3\xa9 \xc3\xa0..."},
        {"\xc3\xa9t\xc3\xa9 \xc3\xa0 Z\xc3\xbcrich", 1, 8, "\xc3\xa9t\xc3\xa9...ch"},
        {"\xc3\xa9t\xc3\xa9 \xc3\xa0 Z\xc3\xbcrich", 0, 8, "...\xc3\xbcrich"},
    };
    for (const Case& c : cases) {
        // trim works in place, so each case needs its own copy; the original stays available for
        // the failure message.
        std::string t = c.text;
        alert::trim(t, c.mode, c.max);
        EXPECT_EQ(t, c.expected) << c.text << " " << c.mode << " " << c.max;
    }
    std::string t = twenty;
    // Zero is a legal limit and gives an empty text. A negative one aborts, so callers that
    // subtract from a budget must clamp the result before they call.
    EXPECT_DEATH(alert::trim(t, 1, -1), "Assertion failed: Negative max_len in trim\\(\\)");
}

TEST(ComposeTexts, NumbersForScripts) {
    // glibc writes a NaN with the sign bit as "-nan"; scripts always see nan.
    EXPECT_EQ(double2str(-std::numeric_limits<double>::quiet_NaN(), -1, -1), "nan");
    EXPECT_EQ(double2str(std::numeric_limits<double>::quiet_NaN(), -1, -1), "nan");
    EXPECT_EQ(double2str(-std::numeric_limits<double>::infinity(), -1, -1), "-inf");
    EXPECT_EQ(double2str(95, -1, -1), "95.000000");
}

// Lamps are read through the process-wide resource cache. The fixture points that cache at a
// temporary directory in which each resource file holds "img" and its number, so a test can tell
// from the bytes which file was loaded.
class ComposeLamps : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = testsupport::temporaryDirectory() + "/alert-lamps-XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer it is given, so the template must be a
        // writable string and not a literal.
        dir = ::mkdtemp(templ.data());
        for (int i = 1; i <= 33; ++i)
            if (const char* f = resource::fileName(i)) std::ofstream(dir + "/" + f) << "img" << i;
        // The directory has to be read before the cache is replaced, because the old cache object
        // that holds it is gone afterwards.
        saved = resource::resources().directory();
        // Starting with an empty cache keeps images loaded by earlier tests from being served in
        // place of the files just written.
        resource::resources() = resource::cache();
        resource::resources().setDirectory(dir);
    }
    void TearDown() override {
        resource::resources() = resource::cache();
        resource::resources().setDirectory(saved);
        std::filesystem::remove_all(dir);
    }
    std::string dir, saved;
};

TEST_F(ComposeLamps, LampTable) {
    struct Row {
        int32_t status;
        const char* cid;
        int resource, alternative;
    };
    // The alternative image is the normal one's number plus 13 in each row, and its content id
    // gets a leading "w". Statuses 10 and 11 share images 12 and 25 but keep separate ids, "il"
    // and "ul".
    const Row rows[] = {{0, "bl", 13, 26},  {1, "ol", 1, 14},   {2, "dol", 4, 17},
                        {3, "pol", 8, 21},  {4, "dul", 7, 20},  {5, "pul", 11, 24},
                        {6, "dwl", 5, 18},  {7, "pwl", 9, 22},  {8, "del", 6, 19},
                        {9, "pel", 10, 23}, {10, "il", 12, 25}, {11, "ul", 12, 25},
                        {12, "wl", 2, 15},  {13, "el", 3, 16}};
    for (const Row& r : rows) {
        // A new map for each row, because an id already present is not loaded again and could hide
        // a wrong number in a later row.
        alert::ImageMap images;
        EXPECT_EQ(alert::lamp_image(r.status, images, "St", false),
                  std::string("<img src=\"cid:") + r.cid + "\" border='0' alt='St'>");
        EXPECT_EQ(images.at(r.cid), "img" + std::to_string(r.resource)) << r.status;
        EXPECT_EQ(alert::lamp_image(r.status, images, "St", true),
                  std::string("<img src=\"cid:w") + r.cid + "\" border='0' alt='St'>");
        EXPECT_EQ(images.at(std::string("w") + r.cid), "img" + std::to_string(r.alternative));
    }
    alert::ImageMap images;
    EXPECT_EQ(alert::lamp_with_text(12, images, "Warning", "W", false),
              "<table border=0 cellpadding='0' cellspacing='0' width='100%'><tr><td width='0%' "
              "valign='middle'><img src=\"cid:wl\" border='0' alt='W'></td><td width='100%' "
              "valign='middle' align='left'>Warning</td></tr></table>");
    // Without a text there is nothing to lay out, so the image comes back bare and no table is
    // wrapped around it.
    EXPECT_EQ(alert::image_text_table("<img>", ""), "<img>");
}

// Resource images and custom images treat a repeated id differently. A resource image may be
// requested many times in one mail and keeps its first content; a custom image with a known id is
// an error.
TEST_F(ComposeLamps, ImageMapKeepsFirstAndRefusesTwins) {
    LogCapture log;
    alert::ImageMap images;
    ASSERT_TRUE(alert::add_resource_image(images, "x", 1));
    // Not loaded again, even from another file, even one that is gone.
    std::filesystem::remove(dir + "/" + resource::fileName(2));
    EXPECT_TRUE(alert::add_resource_image(images, "x", 2));
    EXPECT_EQ(images.at("x"), "img1");
    // A file that cannot be loaded: no lamp, a log line, the map unchanged.
    EXPECT_FALSE(alert::add_resource_image(images, "y", 2));
    EXPECT_EQ(images.count("y"), 0u);
    // Status 12 uses resource 2, as the lamp table shows, and that file was removed above. The
    // lamp is left out as an empty text, so the mail can still be composed.
    EXPECT_EQ(alert::lamp_image(12, images, "W", false), "");
    EXPECT_FALSE(log.lines.empty());

    // A second graph under the same id would leave two places in the mail showing one picture, so
    // the call throws. The first content must survive the failed call.
    alert::add_custom_image(images, "graph0", "png");
    try {
        alert::add_custom_image(images, "graph0", "other");
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Added two custom images with same cid: graph0");
    }
    EXPECT_EQ(images.at("graph0"), "png");
}

// Up to two periods are spelled out and further ones become "and more". A period that has already
// begun reads "from now".
TEST(ComposeTexts, DowntimeText) {
    ComposeWorld w;
    Tree owner = object(classid::User, kOwner);
    text(*owner, cp::name, "bob");
    w.db.put(std::move(owner));
    const int64_t now = 1700000000;
    std::vector<alert::DowntimeEntry> periods;
    // The callback captures periods by reference, so the assignment further down changes what the
    // composer sees without a new callback. It also checks that the node's id and the world's
    // present are what gets asked for.
    w.composer.downtimes = [&](const tql::id_t& id, int64_t at) {
        EXPECT_EQ(id, kNode);
        EXPECT_EQ(at, now);
        return periods;
    };
    Tree rcpt = recipientTree(kInCustomers);
    EXPECT_EQ(alert::downtime_text(kNode, *rcpt, w.composer), "");

    // The expected times are formatted with 3600, the offset in the recipient's profile, so a
    // downtime is shown in the reader's zone and not in the server's.
    const TimeZone zone(3600);
    // The first period started at 0, long before now. The second has an owner that is not in the
    // database and an empty comment, so both its name and its quotation are left out. The third
    // exists to trigger "and more".
    periods = {{0, now + 3600, kOwner, "disk swap"},
               {now + 86400, now + 90000, {9, 9}, ""},
               {now + 200000, now + 300000, kOwner, "third"}};
    EXPECT_EQ(alert::downtime_text(kNode, *rcpt, w.composer),
              "from now to " + future_time2str(now + 3600, now, zone) + " by bob: \"disk swap\"" +
                  " from " + future_time2str(now + 86400, now, zone) + " to " +
                  future_time2str(now + 90000, now, zone) + " and more");
}

// ---- Subjects

TEST(ComposeSubjects, Shapes) {
    ComposeWorld w;
    TargetShape shape;
    tql::select_result_t* check = nullptr;
    Tree target = checkTree(shape, check);
    text(*check, cp::longLabel, "Disk usage");
    Tree rcptRoot = recipientTree(kInRoot);
    // The two lists hold four entries: the alerting check twice, the node once and 1.77 once.
    // After the check and the node are dropped, one remains, hence "+1".
    w.summary({kCheck, {1, 77}}, {kCheck, kNode});

    // With a prefix; the alerting check and the node are not counted.
    EXPECT_EQ(alert::generate_email_subject(0, *check, *target, *rcptRoot, true, w.composer),
              "Warning - Customers.Site1 - web01 front server - Disk usage (+1 other checks)");
    // The recipient in the check's own domain: no prefix.
    Tree rcptSite = recipientTree({{kCustomers, "Customers"}, {kSite, "Site1"}});
    EXPECT_EQ(alert::generate_email_subject(0, *check, *target, *rcptSite, true, w.composer),
              "Warning - web01 front server - Disk usage (+1 other checks)");
    EXPECT_EQ(alert::generate_sms_subject(0, *check), "Warning");
    EXPECT_EQ(alert::generate_sms_subject(2, *check), "Down");

    // A check in both lists counts twice; only the alerting check: nothing.
    w.summary({{1, 77}}, {{1, 77}});
    EXPECT_EQ(alert::generate_email_subject(0, *check, *target, *rcptRoot, false, w.composer),
              "Warning - web01 front server - Disk usage (+2 other checks)");
    // With the alerting check as the sole entry the count is zero, and the bracket disappears
    // instead of reading "+0".
    w.summary({kCheck}, {});
    EXPECT_EQ(alert::generate_email_subject(0, *check, *target, *rcptRoot, false, w.composer),
              "Warning - web01 front server - Disk usage");
    // A check's subject needs the node summary. When it cannot be fetched the function throws and
    // does not produce a subject without the count.
    w.nodeSummary.reset();
    try {
        alert::generate_email_subject(0, *check, *target, *rcptRoot, false, w.composer);
        ADD_FAILURE();
    } catch (const errors::object_not_found& e) {
        EXPECT_EQ(e.text(), "Could not retrieve summary node");
    }
}

// Nodes and exports have subjects of their own. For a node the count comes from the summary below
// it in the target tree, so the two ids set here give "+2".
TEST(ComposeSubjects, NodeExportAndSibling) {
    ComposeWorld w;
    TargetShape shape;
    tql::select_result_t* node = nullptr;
    Tree target = nodeTree(shape, node);
    ids(*const_cast<tql::select_result_t*>(alert::directChildOfClass(*node, classid::NodeSummary)),
        cp::badChecks, {{1, 80}, {1, 81}});
    Tree rcpt = recipientTree(kInCustomers);
    // The user sits in Customers and the node in Customers.Site1, so the prefix is shortened to
    // the part below the user, "Site1".
    EXPECT_EQ(alert::generate_email_subject(0, *node, *target, *rcpt, true, w.composer),
              "Warning - Site1 - web01 front server - late for checkin (+2 other checks)");
    // Kind 2 says "Down" whatever the status, and drops both the reason and the count of other
    // checks.
    EXPECT_EQ(alert::generate_email_subject(2, *node, *target, *rcpt, true, w.composer),
              "Down - Site1 - web01 front server");
    EXPECT_EQ(alert::generate_email_subject(2, *node, *target, *rcpt, false, w.composer),
              "Down - web01 front server");

    tql::select_result_t* exp = nullptr;
    shape.status = 13;
    Tree exportRoot = exportTree(shape, exp);
    EXPECT_EQ(alert::generate_email_subject(0, *exp, *exportRoot, *rcpt, false, w.composer),
              "Alert - 0a:00:01:ff sync problem");

    // A recipient in a sibling domain: no prefix, one log line.
    LogCapture log;
    // Elsewhere is neither the node's domain nor above it, so no relative path exists. The subject
    // is still sent without a prefix, and the log tells why.
    Tree sibling = recipientTree({{{1, 99}, "Elsewhere"}});
    EXPECT_EQ(alert::generate_email_subject(2, *node, *target, *sibling, true, w.composer),
              "Down - web01 front server");
    EXPECT_TRUE(log.has("Domain path for subject impossible; user in sibling domain"));

    // A user is none of the classes that can alert. The caller gets an EFatal that names the
    // class.
    Tree other = object(classid::User, {1, 5});
    addScore(*other, 1);
    try {
        alert::generate_email_subject(0, *other, *target, *rcpt, false, w.composer);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Cannot generate email subject for object with classUser");
    }
}

// ---- Values and thresholds

TEST(ComposeValues, LatestValue) {
    struct Case {
        int32_t status, type;
        uint32_t ngood;
        bool found;
    };
    // Types 5, 2 and 6 yield a value, 3 and 4 do not. The last two rows fail for other reasons, a
    // status of 1 and no good samples. 42.5 has an exact float form, so it can be compared for
    // equality after widening.
    const Case cases[] = {{0, 5, 1, true},  {0, 2, 3, true},  {0, 6, 1, true}, {0, 3, 1, false},
                          {0, 4, 1, false}, {1, 5, 1, false}, {0, 5, 0, false}};
    tql::select_result_t* check = nullptr;
    Tree t = checkTree(TargetShape(), check);
    for (const Case& c : cases) {
        ComposeWorld w;
        w.value(kCheck, 42.5f, c.ngood, c.type, c.status);
        const alert::LatestValue v = alert::latest_value(*check, w.composer);
        EXPECT_EQ(v.found, c.found) << c.status << " " << c.type << " " << c.ngood;
        if (c.found)
            EXPECT_EQ(v.value, 42.5);
        else
            EXPECT_TRUE(std::isnan(v.value));
    }
    // An enumeration interval is no value.
    ComposeWorld w;
    dbms::Return_TSDB_Get_Latest_Data_Record_Data r;
    // Type 5 passed in the table above, so here the kind of interval object alone decides. The
    // reader must check the object and not trust the type number.
    r.data_type = 5;
    r.data = tsdb::interval_ptr(std::make_unique<tsdb::data_interval_enum_t>());
    w.latest[kCheck] = r;
    EXPECT_FALSE(alert::latest_value(*check, w.composer).found);
    // A world without any stored value gives the same result as an unusable one, not an exception.
    ComposeWorld none;
    EXPECT_FALSE(alert::latest_value(*check, none.composer).found);
}

// An absolute limit takes precedence over a percentage, and a percentage is applied to the range
// from minimum to maximum. With neither set, the limit is NaN.
TEST(ComposeValues, Thresholds) {
    Tree c = object(classid::Check, kCheck);
    real(*c, cp::warnIfAbovePct, 80);
    // 80 percent of the range 0 to 50 is 40. Once the absolute 30 is set below, it wins and the
    // percentage is ignored.
    EXPECT_EQ(alert::threshold_value(*c, cp::warnIfAbove, cp::warnIfAbovePct, 0, 50), 40);
    real(*c, cp::warnIfAbove, 30);
    EXPECT_EQ(alert::threshold_value(*c, cp::warnIfAbove, cp::warnIfAbovePct, 0, 50), 30);
    EXPECT_TRUE(
        std::isnan(alert::threshold_value(*c, cp::alertIfAbove, cp::alertIfAbovePct, 0, 50)));
    // Limits may be stored as unsigned integers as well as reals, and both kinds must be read.
    setUint(*c, cp::alertIfBelow, 5);
    EXPECT_EQ(alert::threshold_value(*c, cp::alertIfBelow, cp::alertIfBelowPct, 0, 50), 5);

    const units::Unit unit("ms"), display("ms");
    struct Case {
        uint32_t abs, pct;
        bool above;
        double current;
        const char* text;
        bool crossed;
    };
    real(*c, cp::alertIfAbovePct, 90);
    // Crossing is strict in both directions: 31 crosses an upper limit of 30 and 30 does not, 4
    // crosses a lower limit of 5 and 5 does not. A NaN value crosses nothing. A percentage is
    // shown with the value it works out to, 90 percent of 50 being 45.0 ms. Without a limit the
    // text is empty.
    const Case cases[] = {
        {cp::warnIfAbove, cp::warnIfAbovePct, true, 31, "30.0 ms", true},
        {cp::warnIfAbove, cp::warnIfAbovePct, true, 30, "30.0 ms", false},
        {cp::warnIfAbove, cp::warnIfAbovePct, true, std::nan(""), "30.0 ms", false},
        {cp::alertIfAbove, cp::alertIfAbovePct, true, 46, "90.000000 % = 45.0 ms", true},
        {cp::alertIfBelow, cp::alertIfBelowPct, false, 4, "5.00 ms", true},
        {cp::alertIfBelow, cp::alertIfBelowPct, false, 5, "5.00 ms", false},
        {cp::warnIfBelow, cp::warnIfBelowPct, false, 1, "", false},
    };
    for (const Case& k : cases) {
        const alert::ThresholdText t =
            alert::threshold_text(*c, k.abs, k.pct, 0, 50, unit, display, k.above, k.current);
        EXPECT_EQ(t.text, k.text) << k.abs;
        EXPECT_EQ(t.crossed, k.crossed) << k.abs << " " << k.current;
    }
}

// Values are shown in the preferred unit if it can be read, otherwise in the check's own unit. The
// second half checks how stored intervals are copied into the record types.
TEST(ComposeValues, DisplayUnitAndRecords) {
    LogCapture log;
    Tree c = object(classid::Check, kCheck);
    unitOf(*c, cp::unit, "B");
    unitOf(*c, cp::preferredUnit, "kB");
    boolean(*c, cp::preferredBinary, true);
    const units::Unit unit = *alert::checkUnit(*c);
    // The binary flag is stored apart from the preferred unit and has to be carried into the
    // resulting unit as well.
    units::Unit d = alert::displayUnit(unit, *c);
    EXPECT_TRUE(d.sameAs(units::Unit("kB")));
    EXPECT_TRUE(d.binary());
    set(*c, tql::property_blob_t::create(cp::preferredUnit, tql::blob_t{0xff, 0x01}));
    d = alert::displayUnit(unit, *c);
    EXPECT_TRUE(d.sameAs(unit));
    // The expected log line is built by parsing the same two bytes directly and catching the
    // error. The test thus depends on the object id and prefix, but not on the parser's wording.
    EXPECT_TRUE(log.has("Error parsing unit from database object 1.40: " + [&] {
        try {
            units::Unit::fromBlob(std::string("\xff\x01", 2));
        } catch (const error::Exception& e) {
            return e.text();
        }
        return std::string();
    }()));
    // A unit that is no blob reads as the empty unit.
    text(*c, cp::unit, "B");
    EXPECT_TRUE(alert::checkUnit(*c)->empty());
    // No unit property at all gives no value, which callers can tell apart from the empty unit of
    // the line above.
    EXPECT_FALSE(alert::checkUnit(*object(classid::Check, kCheck)).has_value());

    tsdb::data_interval_continuous_t a;
    // The start lies just above the 32-bit range. The first record type keeps the low 32 bits, so
    // 4294967296 + 5 becomes 5, while the second keeps the full number.
    a.start = (int64_t{1} << 32) + 5;
    a.end = 9;
    a.min = 1.5f;
    a.avg = 2.5f;
    a.max = 3.5f;
    a.ngood = 4;
    a.nbad = 1;
    std::vector<alert::ContinuousRecordA> ra;
    alert::toContinuousRecords({&a}, ra);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(ra[0].start, 5);
    EXPECT_EQ(ra[0].max, 3.5);
    EXPECT_EQ(ra[0].min, 1.5);
    std::vector<alert::ContinuousRecordB> rb;
    alert::toContinuousSeries({&a, &a}, rb);
    EXPECT_EQ(rb.size(), 2u);
    EXPECT_EQ(rb[1].start, (int64_t{1} << 32) + 5);
    tsdb::data_interval_enum_t e;
    e.mask = 32;
    std::vector<alert::EnumRecord> re;
    alert::toEnumRecords({&e}, re);
    EXPECT_EQ(re[0].mask, 32u);
    // A continuous interval in a list of enumeration intervals throws std::bad_cast, so a list of
    // mixed kinds cannot be silently misread.
    EXPECT_THROW(alert::toEnumRecords({&a}, re), std::bad_cast);
}

// ---- SMS body

struct SmsWorld : ComposeWorld {
    tql::select_result_t* check = nullptr;
    Tree rcpt = recipientTree(kInCustomers);
    // The finder returns a pointer to const. Casting that away is legitimate here because the tree
    // is owned by this struct and was not created const.
    tql::select_result_t& path() {
        return *const_cast<tql::select_result_t*>(
            alert::findChildOfClass(*rcpt, classid::AlertPath));
    }
    std::string body(int32_t kind, const tree_t& t, int32_t budget, bool prefix = false) {
        // The output starts with old content, so a composer that appended instead of replacing
        // would fail every comparison.
        std::string out = "old";
        alert::generate_sms_body(out, kind, t, *target, *rcpt, budget, prefix, composer);
        return out;
    }
};

// The result line comes from the latest value if there is one, otherwise from the result text of
// the check's summary. Both need a unit on the check.
TEST(ComposeSms, CheckLayouts) {
    SmsWorld w;
    w.target = checkTree(TargetShape(), w.check);
    unitOf(*w.check, cp::unit, "%");
    real(*w.check, cp::warnIfAbove, 90);
    real(*w.check, cp::alertIfAbove, 99);
    // 95 lies above the warning limit of 90 and below the alert limit of 99, so the body gets a
    // "Warn at" line and no alert line.
    w.value(kCheck, 95);
    EXPECT_EQ(w.body(0, *w.check, 160),
              "Disk usage on web01 front server\nResult: 95.0 %\nWarn at: 90.0 %\n");
    EXPECT_EQ(w.body(0, *w.check, 160, true),
              "Disk usage on Site1 web01 front server\nResult: 95.0 %\nWarn at: 90.0 %\n");

    // Without a value: the summary's result.
    w.latest.clear();
    EXPECT_EQ(w.body(0, *w.check, 160), "Disk usage on web01 front server\nResult: 95 % used\n");
    // Without a unit: no result line at all; with the summary count.
    w.check->properties.erase(cp::unit);
    // Three failing checks are listed in the second list. Their count appears in the body once
    // includeSummarySms is set on the alert path, as the next line does.
    w.summary({}, {{1, 80}, {1, 81}, {1, 82}});
    boolean(w.path(), cp::includeSummarySms, true);
    EXPECT_EQ(w.body(0, *w.check, 160),
              "Disk usage on web01 front server\n3 failed checks in all\n");
    // A log check: only the count, not even with a unit and a value.
    unitOf(*w.check, cp::unit, "%");
    w.value(kCheck, 95);
    // Type 6 is a log check. The unit and value set just above are left in place on purpose, to
    // show that the type alone suppresses the result line.
    setUint(*w.check, cp::checkType, 6);
    EXPECT_EQ(w.body(0, *w.check, 160),
              "Disk usage on web01 front server\n3 failed checks in all\n");
    w.nodeSummary.reset();
    // The count was requested but there is no summary to take it from, so composing throws instead
    // of sending a body without it.
    EXPECT_THROW(w.body(0, *w.check, 160), errors::object_not_found);
}

// Shortening goes in steps: first the node's long label gives way to its short label, then the two
// labels are cut to share what is left. The information lines are kept whole here.
TEST(ComposeSms, LongLabelsFitTheBudget) {
    SmsWorld w;
    w.target = checkTree(TargetShape(), w.check);
    const std::string longCheck(60, 'c');
    text(*w.check, cp::longLabel, longCheck);
    tql::select_result_t& node =
        *const_cast<tql::select_result_t*>(alert::findById(kNode, *w.target));
    text(node, cp::longLabel, std::string(60, 'n'));
    // 138 and 139 less a subject: the node's label replaces its long label.
    const std::string info = "\nResult: 95 % used\n";
    unitOf(*w.check, cp::unit, "%");
    EXPECT_EQ(w.body(0, *w.check, 160), longCheck + " on " + std::string(60, 'n') + info);
    // With the long label the text would need 60 + 4 + 60 + 19 = 143 characters, which fits 160
    // but not 90. With "web01" it needs 60 + 4 + 5 + 19 = 88 and no cut.
    EXPECT_EQ(w.body(0, *w.check, 90), longCheck + " on web01" + info);
    // Both cut: the check in the middle, the node at its end, halves.
    text(node, cp::label, std::string(40, 'l'));
    std::string out = w.body(0, *w.check, 139 - 40);
    // The joining " on " takes 4 and the information 19, so 99 leaves 76 for the labels, 38 each.
    // The check keeps 18 + 3 + 17 and the node 35 + 3.
    const int room = 99 - 4 - static_cast<int>(info.size());
    EXPECT_EQ(out, longCheck.substr(0, 18) + "..." + longCheck.substr(0, 17) + " on " +
                       std::string(35, 'l') + "..." + info);
    EXPECT_EQ(static_cast<int>(out.size()), room + 4 + static_cast<int>(info.size()));
    // The longer one alone is cut when the shorter fits in half.
    text(node, cp::label, "lab");
    // With a null label the node falls back to its name, "web". That leaves the check 60 - 19 - 4
    // - 3 = 34 characters, more than half of the room, because the node does not use its share.
    nullText(node, cp::label);
    text(node, cp::name, "web");
    out = w.body(0, *w.check, 60);
    EXPECT_EQ(out, std::string(16, 'c') + "..." + std::string(15, 'c') + " on web" + info);
    EXPECT_EQ(utf8::length(out), 60u);
    // A UTF-8 label is counted and cut in code points.
    std::string utf;
    for (int i = 0; i < 58; ++i) utf += "\xc3\xa9";
    text(*w.check, cp::longLabel, utf);
    out = w.body(0, *w.check, 60);
    EXPECT_EQ(utf8::length(out), 60u);
    // The check again has 34 code points: 16 letters, three dots and 15 letters. Each letter takes
    // two bytes, so the first 16 fill 32 bytes and the dots end at byte 35.
    EXPECT_EQ(out.substr(0, 35), utf.substr(0, 32) + "...");
}

// When the information itself is too long, it is cut at its end and the closing line break goes
// with it.
TEST(ComposeSms, InfoCutAndNegativeBudget) {
    SmsWorld w;
    w.target = checkTree(TargetShape(), w.check);
    tql::select_result_t* s = const_cast<tql::select_result_t*>(
        alert::directChildOfClass(*w.check, classid::CheckSummary));
    text(*s, cp::result, std::string(200, 'r'));
    unitOf(*w.check, cp::unit, "%");
    const std::string out = w.body(0, *w.check, 138);
    EXPECT_NE(out.find("\nResult: rrr"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 3), "...");
    // The node's long label has already given way to "web01". The text is 19 characters of
    // subject, 9 of "Result" with its line break, 96 letters and 3 dots, 127 in all.
    EXPECT_EQ(out, "Disk usage on web01\nResult: " + std::string(96, 'r') + "...");
    // A subject longer than the budget leaves no room: dots, no abort.
    EXPECT_EQ(w.body(0, *w.check, 10), "... on ...");
    EXPECT_EQ(w.body(0, *w.check, -20), " on ");
}

// A node's body leads with how late the check-in is, and an export's with its domain and sync
// state.
TEST(ComposeSms, NodeAndExportLayouts) {
    SmsWorld w;
    tql::select_result_t* node = nullptr;
    w.target = nodeTree(TargetShape(), node);
    // The summary has no last check-in yet, so no delay can be worked out. The body says so and
    // gives the expected interval instead.
    EXPECT_EQ(w.body(0, *node, 160), "Never checked in\nweb01 front server\nInterval: 60s\n");
    tql::select_result_t& summary =
        *const_cast<tql::select_result_t*>(alert::directChildOfClass(*node, classid::NodeSummary));
    set(summary, tql::property_date_t::create(cp::lastCheckin, 1700000000 - 3900));
    // The last check-in above lies 3900 seconds back, which is 65 minutes and reads "1h5m". One
    // bad check on the node's own summary supplies the count line.
    ids(summary, cp::badChecks, {{1, 80}});
    boolean(w.path(), cp::includeSummarySms, true);
    EXPECT_EQ(w.body(0, *node, 160),
              "Checkin late by 1h5m\nweb01 front server\n1 failed checks in all\n");
    // The long label would make 69 characters, too many for 60, so the short label is used and the
    // body comes to 56.
    EXPECT_EQ(w.body(0, *node, 60, true),
              "Checkin late by 1h5m\nSite1 web01\n1 failed checks in all\n");
    // One character too many is left at 55, so the label becomes "w...", which fills the budget
    // exactly. The domain prefix is kept whole while the label is cut.
    EXPECT_EQ(w.body(0, *node, 55, true),
              "Checkin late by 1h5m\nSite1 w...\n1 failed checks in all\n");
    // At 50 the label is already down to its dots, and the count line is cut as well. The result
    // is 20 + 1 + 9 + 1 + 19 = 50 characters.
    EXPECT_EQ(w.body(0, *node, 50, true), "Checkin late by 1h5m\nSite1 ...\n1 failed checks ...");

    tql::select_result_t* exp = nullptr;
    w.target = exportTree(TargetShape(), exp);
    EXPECT_EQ(w.body(0, *exp, 160), "Domain: Customers.Site1\nExport name: Satellite export");
    dbms::Return_TSDB_Get_Latest_Data_Record_Data r;
    r.data_type = 3;
    auto e = std::make_unique<tsdb::data_interval_enum_t>();
    // Two states are set at once. The higher bit, 32, decides, so the body reads "In Sync" and not
    // the text for 4.
    e->mask = 32 | 4;
    r.data = tsdb::interval_ptr(std::move(e));
    w.latest[kExport] = r;
    EXPECT_EQ(w.body(0, *exp, 20),
              "Domain: Customers.Site1\nIn Sync\nExport name: Satellite export");
    // For kind 2 the state line is left out although a value is stored, and the text is cut to 30:
    // 23 for the domain line, a line break, "Exp" and the dots. The kind 0 text above passes a
    // smaller budget uncut.
    EXPECT_EQ(w.body(2, *exp, 30), "Domain: Customers.Site1\nExp...");
}

// The highest set bit chooses the text, so 16 with 1 still reads as stage 2. A mask of zero reads
// like bit 0, and a bit without a text is reported by its number, 64 being bit 6.
TEST(ComposeSms, SyncStates) {
    const std::pair<uint32_t, const char*> cases[] = {{0, "Master not synchronizing"},
                                                      {1, "Master not synchronizing"},
                                                      {2, "Satellite not synchronizing"},
                                                      {4, "Satellite beginning sync"},
                                                      {8, "Full sync started"},
                                                      {16 | 1, "Full sync in stage 2"},
                                                      {32, "In Sync"},
                                                      {64, "Unknown (6)"},
                                                      {0x80000000u, "Unknown (31)"}};
    for (const auto& [mask, text] : cases) EXPECT_EQ(alert::syncStateText(mask), text) << mask;
}

// ---- Pager

TEST(ComposePager, StalenessDecision) {
    ComposeWorld w;
    TargetShape shape;
    shape.status = 12;
    tql::select_result_t* check = nullptr;
    w.target = checkTree(shape, check);
    alert::NotificationEntry e;
    e.object = kCheck;
    e.kind = 1;
    EXPECT_TRUE(alert::pager_alert_gen(e, w.composer));
    // A test page has no object state to compare, so it must be accepted without a single database
    // query.
    EXPECT_EQ(w.db.selects, 0);
    e.kind = 0;
    e.status = 12;
    EXPECT_TRUE(alert::pager_alert_gen(e, w.composer));
    // The check in the tree still has status 12, so an entry made for 13 no longer matches.
    e.status = 13;
    EXPECT_FALSE(alert::pager_alert_gen(e, w.composer));
    LogCapture log;
    // An object that has disappeared also stops the page. The function returns false and logs the
    // reason, and no exception reaches the caller.
    w.target.reset();
    EXPECT_FALSE(alert::pager_alert_gen(e, w.composer));
    EXPECT_TRUE(log.has("Error generating alert: Could not find id to alert for"));
}

// ---- Script environment

alert::NotificationEntry entryFor(int32_t kind, const tql::id_t& object, int32_t status = 12) {
    alert::NotificationEntry e;
    e.kind = kind;
    e.object = object;
    e.node = kNode;
    e.path = kPath;
    e.status = status;
    e.destination = "/usr/local/bin/page-me";
    return e;
}

// The variables that a recipient in Customers yields for any kind of entry. The tests add their
// own to these and compare the whole map, so an unexpected extra variable fails as surely as a
// missing one.
const alert::Environment kUserVariables = {
    {"KV_VERSION", "v.3.8.0 build 5153 on Linux 6.1.0 (x86-64)"},
    {"KV_DESTINATION", "/usr/local/bin/page-me"},
    {"KV_ALERTPATH_ID", "1.51"},
    {"KV_USER_ID", "1.50"},
    {"KV_USER_NAME", "anna"},
    {"KV_USER_DOMAIN", "Customers"},
};

// Entries in more replace those in base. This is the opposite of custom_alert_gen, which leaves a
// name alone if the environment already holds it.
alert::Environment with(alert::Environment base, const alert::Environment& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

// KV_TYPE follows the entry's status for kind 0 and the kind itself otherwise. Kinds 1 and 4 are
// composed without any target object, which is why an empty id is enough.
TEST(ComposeScript, TestGenericAndTypes) {
    ComposeWorld w;
    w.recipient = recipientTree(kInCustomers);
    alert::Environment env;
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(1, {}), w.composer));
    EXPECT_EQ(env, with(kUserVariables, {{"KV_TYPE", "test"}}));
    env.clear();
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(4, {}), w.composer));
    EXPECT_EQ(env, with(kUserVariables, {{"KV_TYPE", "other"}}));

    tql::select_result_t* check = nullptr;
    w.target = checkTree(TargetShape(), check);
    // Statuses 10 and 11 share one word, and a status outside the plain states, such as the
    // downtime status 3, becomes "other".
    const std::pair<int32_t, const char*> types[] = {{1, "ok"},    {10, "unknown"}, {11, "unknown"},
                                                     {12, "warn"}, {13, "alert"},   {3, "other"}};
    for (const auto& [st, type] : types) {
        env.clear();
        ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kCheck, st), w.composer));
        EXPECT_EQ(env.at("KV_TYPE"), type) << st;
    }
    for (const auto& [kind, type] : std::vector<std::pair<int32_t, std::string>>{
             {2, "unexpected_downtime"}, {3, "forecast"}}) {
        env.clear();
        ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(kind, kCheck), w.composer));
        EXPECT_EQ(env.at("KV_TYPE"), type);
    }
}

// Composes the full set of variables for a check, then removes inputs one by one to show which
// variables disappear and which turn into "nan".
TEST(ComposeScript, CheckVariables) {
    ComposeWorld w;
    w.recipient = recipientTree(kInCustomers);
    TargetShape shape;
    shape.groups = {{kOuter, "disk"}};
    tql::select_result_t* check = nullptr;
    w.target = checkTree(shape, check);
    unitOf(*check, cp::unit, "B");
    unitOf(*check, cp::preferredUnit, "kB");
    real(*check, cp::warnIfAbove, 900);
    setUint(*check, cp::alertIfBelow, 2);
    // A percentage is set beside the absolute 900. The script must see 900.000000, since the
    // absolute limit wins here too.
    real(*check, cp::warnIfAbovePct, 50);
    text(*check, cp::infoUrl, "http://wiki/disk");
    w.value(kCheck, 2048);
    w.composer.webinterfaceUrl = "http://kv/index.cgi";

    alert::Environment env;
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kCheck), w.composer));
    // The raw value stays in the check's unit at 2048, and the preferred value is 2048 / 1024 =
    // 2.000000 KiB. Limits that are not set have no variable at all. The outer group "disk"
    // becomes the type and is therefore not repeated in the name "c".
    EXPECT_EQ(env, with(kUserVariables,
                        {{"KV_TYPE", "warn"},
                         {"KV_NODE_ID", "1.20"},
                         {"KV_CHECK_ID", "1.40"},
                         {"KV_NODE_LABEL", "web01 front server"},
                         {"KV_NODE_DNS", "web01.example.com"},
                         {"KV_NODE_DOMAIN", "Customers.Site1"},
                         {"KV_CHECK_TYPE", "disk"},
                         {"KV_CHECK_ACCUMULATION", "no"},
                         {"KV_CHECK_LABEL", "Disk usage"},
                         {"KV_CHECK_NAME", "c"},
                         {"KV_EXPLANATION", "too full"},
                         {"KV_RESULT_STR", "95 % used"},
                         {"KV_RESULT_UNIT", "B"},
                         {"KV_RESULT_PREF_UNIT", "KiB"},
                         {"KV_RESULT_PREF_VALUE", "2.000000"},
                         {"KV_RESULT_VALUE", "2048.000000"},
                         {"KV_WARN_IF_ABOVE", "900.000000"},
                         {"KV_ALERT_IF_BELOW", "2.000000"},
                         {"KV_CHECK_URL",
                          "http://kv/index.cgi?path=1.1.1.1&domain=1.11&node=1.20&check=1.40"
                          "&username=anna&tld=Customers"},
                         {"KV_CHECK_INFO_URL", "http://wiki/disk"}}));

    // One group more: the name below the outer group; no value: nan; a log
    // check: no values at all; no base address: no link.
    shape.groups = {{kOuter, "disk"}, {kInner, "usage"}};
    // The new tree replaces the old one, and check now points into it. The units, limits and
    // address set earlier are gone with the old tree, which is why KV_RESULT_UNIT is absent below.
    w.target = checkTree(shape, check);
    w.latest.clear();
    w.composer.webinterfaceUrl.clear();
    env.clear();
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kCheck), w.composer));
    EXPECT_EQ(env.at("KV_CHECK_NAME"), "usage.c");
    EXPECT_EQ(env.at("KV_CHECK_TYPE"), "disk");
    // A missing value is passed as "nan" so that a script finds the variable defined. A log check
    // has no number by nature, so there the variable is left out.
    EXPECT_EQ(env.at("KV_RESULT_VALUE"), "nan");
    EXPECT_EQ(env.count("KV_RESULT_UNIT"), 0u);
    EXPECT_EQ(env.count("KV_CHECK_URL"), 0u);
    setUint(*check, cp::checkType, 9);
    env.clear();
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kCheck), w.composer));
    EXPECT_EQ(env.count("KV_RESULT_VALUE"), 0u);
    EXPECT_EQ(env.count("KV_RESULT_STR"), 1u);

    // The first value of a name stays.
    env = {{"KV_TYPE", "mine"}};
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kCheck), w.composer));
    EXPECT_EQ(env.at("KV_TYPE"), "mine");
}

// Covers targets other than a plain check, and then the order in which variables are added, as
// seen from what is left after a failure.
TEST(ComposeScript, AccumulationNodeExportAndFailures) {
    ComposeWorld w;
    w.recipient = recipientTree(kInCustomers);
    tql::select_result_t* check = nullptr;
    w.target = checkTree(TargetShape(), check);
    // The accumulation under its check takes the check's place as target.
    Tree acc = object(classid::CheckAccumulation, kAccumulation);
    text(*acc, cp::longLabel, "Disk usage sum");
    text(*acc, cp::siblingName, "sum");
    addScore(*acc, 13);
    add(*acc, object(classid::CheckSummary, {1, 1041}));
    text(*const_cast<tql::select_result_t*>(acc->children.back().get()), cp::result, "r");
    nullText(*const_cast<tql::select_result_t*>(acc->children.back().get()), cp::explanation);
    // The check loses its own children so that the accumulation is the one thing below it. The
    // status, result and explanation must then come from the accumulation's own score and summary.
    check->children.clear();
    check->children.emplace_back(std::move(acc));
    alert::Environment env;
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kAccumulation, 13), w.composer));
    EXPECT_EQ(env.at("KV_CHECK_ACCUMULATION"), "yes");
    // The name is the check's name followed by the accumulation's, while the id is the
    // accumulation's own. Its null explanation yields no variable, not an empty one.
    EXPECT_EQ(env.at("KV_CHECK_NAME"), "c.sum");
    EXPECT_EQ(env.at("KV_CHECK_ID"), "1.41");
    EXPECT_EQ(env.count("KV_EXPLANATION"), 0u);

    tql::select_result_t* node = nullptr;
    w.target = nodeTree(TargetShape(), node);
    env.clear();
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kNode), w.composer));
    // A late node has no check behind it, so the type is "checkin" and no variables for a check
    // id, name or result are set.
    EXPECT_EQ(env, with(kUserVariables, {{"KV_TYPE", "warn"},
                                         {"KV_NODE_ID", "1.20"},
                                         {"KV_NODE_LABEL", "web01 front server"},
                                         {"KV_NODE_DNS", "web01.example.com"},
                                         {"KV_NODE_DOMAIN", "Customers.Site1"},
                                         {"KV_CHECK_TYPE", "checkin"}}));

    tql::select_result_t* exp = nullptr;
    w.target = exportTree(TargetShape(), exp);
    env.clear();
    ASSERT_TRUE(alert::custom_alert_gen(env, entryFor(0, kExport), w.composer));
    EXPECT_EQ(env.at("KV_MOUNTER_GID"), "0a:00:01:ff");
    EXPECT_EQ(env.at("KV_CHECK_TYPE"), "export");
    // An export is identified by the mounter's id. Node texts are left out although the entry
    // carries a node id.
    EXPECT_EQ(env.count("KV_NODE_LABEL"), 0u);

    // Gone objects: false, logged, what was added stays.
    LogCapture log;
    w.target.reset();
    env.clear();
    EXPECT_FALSE(alert::custom_alert_gen(env, entryFor(0, kCheck), w.composer));
    EXPECT_TRUE(log.has("Error generating custom alert: Could not find object to alert for"));
    // The type and ids come from the entry and are added before the object is looked up, so they
    // remain after the failure. A caller has to go by the return value, not by whether the map is
    // empty.
    EXPECT_EQ(env.at("KV_TYPE"), "warn");
    EXPECT_EQ(env.at("KV_NODE_ID"), "1.20");
    w.recipient.reset();
    env.clear();
    EXPECT_FALSE(alert::custom_alert_gen(env, entryFor(0, kCheck), w.composer));
    EXPECT_TRUE(log.has("Error generating custom alert: Could not find the user or alert path"));
    // The recipient is looked up earlier than the target, so the call stops after three variables
    // and the target is not reached.
    EXPECT_EQ(env.size(), 3u);
}

// ---- Links

TEST(ComposeLinks, Urls) {
    Tree rcpt = recipientTree(kInRoot);
    tql::select_result_t* check = nullptr;
    Tree t = checkTree(TargetShape(), check);
    const tree_t& node = *alert::findById(kNode, *t);
    const tree_t& domain = *alert::findById(kSite, *t);
    const std::string keys = "&username=anna&tld=.";
    EXPECT_EQ(alert::link_domain("http://h/i.cgi", domain, *rcpt),
              "http://h/i.cgi?path=1.1&domain=1.11" + keys);
    // The base already has a query, so the parameters are joined with "&" where the first link
    // used "?".
    EXPECT_EQ(alert::link_node("http://h/i.cgi?x=1", node, domain, *rcpt),
              "http://h/i.cgi?x=1&path=1.1.1&domain=1.11&node=1.20" + keys);
    EXPECT_EQ(alert::link_acknowledge("b", *check, node, domain, *rcpt),
              "b?path=1.1.1.2&id=1.40&domain=1.11&node=1.20&func=ack" + keys);
    EXPECT_EQ(alert::link_check_actions("b", domain, node, *check, nullptr, *rcpt),
              "b?path=1.1.1.20&domain=1.11&node=1.20&check=1.40" + keys);
    // With an action given, the page path gets a further ".1" and the action's id is put in front.
    // The null in the call before leaves both out.
    EXPECT_EQ(alert::link_check_actions("b", domain, node, *check, &node, *rcpt),
              "b?path=1.1.1.20.1&action=1.20&domain=1.11&node=1.20&check=1.40" + keys);
    // This one returns a finished HTML anchor and not a bare address, so the separators are
    // written as "&amp;". The check's id is passed as the action.
    EXPECT_EQ(alert::link_execute_action("b", node, domain, *check, *rcpt, true),
              "<a href=\"b?path=1.1.10.1&amp;action=1.40&amp;domain=1.11&amp;node=1.20&amp;"
              "username=anna&amp;tld=.\">[Execute action]</a>");
    // An empty base address means there is no web interface to point to, so no link is made.
    EXPECT_EQ(alert::link_object_comment("", node, *rcpt), "");
    EXPECT_EQ(alert::link_object_comment("b", node, *rcpt), "b?path=1.1.9&obj=1.20" + keys);
    // Names are the users' own: encoded, so they cannot add keys.
    Tree odd = recipientTree({{kCustomers, "A&B C"}});
    text(*const_cast<tql::select_result_t*>(alert::find_domain_and_username(*odd).second), cp::name,
         "an&na=x");
    // In the user name "&" becomes %26 and "=" becomes %3D, and the space in the domain becomes
    // %20. The query therefore still holds exactly the four parameters written by the code.
    EXPECT_EQ(alert::link_domain("b", domain, *odd),
              "b?path=1.1&domain=1.11&username=an%26na%3Dx&tld=A%26B%20C");
}

}  // namespace
