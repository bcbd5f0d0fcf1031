/*
 * Drives the check subscriber through a harness that plays the database, the timer and the
 * receivers of results. Trees of domains, nodes, groups and checks are built by hand and delivered
 * as answers or patches; the subscriber turns them into its configured set and a queue of jobs,
 * which the tests make due one timer call at a time. The configured set and the queue are separate
 * state: a job can outlive its check and is dropped when it comes due. Messages must carry the
 * serial of the standing select to be accepted. Because sent messages and logs pile up in the
 * harness, tests drain or clear them before the step they look at.
 */
#include "server/remcheck/check_subscriber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/server/remcheck/subscriber_harness.h"

namespace remchecktest {
namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kStationLocale = 62;

// The select asks for the root domain by its fixed id, so the answer has to carry that id and not
// the number the helper gave it.
Tree root() {
    Tree r = object(classid::Domain, 1);
    r->id = tql::rootDomainId();
    return r;
}

// A node named name whose "netchecks" group holds the checks.
Tree node(uint32_t number, const std::string& name, std::vector<Tree> checks) {
    // The group takes the number after the node's, so checks must start two above it: node 10,
    // group 11, checks from 12. The group's sibling name is what the select looks for.
    Tree n = object(classid::Node, number);
    setProperty(*n, tql::property_string_t::create(kName, name));
    Tree group = object(classid::CheckGroup, number + 1);
    setProperty(*group, tql::property_string_t::create(kSiblingName, "netchecks"));
    for (Tree& c : checks) add(*group, std::move(c));
    add(*n, std::move(group));
    return n;
}

// The caller makes the property because its type differs: domains and mount points hold their
// station as a gid, checks as an unsigned integer.
Tree withStation(Tree o, std::unique_ptr<tql::property_t> station) {
    setProperty(*o, std::move(station));
    return o;
}

std::vector<Tree> one(Tree t) {
    // Elements of an initializer list can only be copied, so the tree is moved in by push_back.
    std::vector<Tree> v;
    v.push_back(std::move(t));
    return v;
}

std::vector<std::string> ids(const remcheck::CheckSet& set) {
    std::vector<std::string> out;
    for (const auto& [id, conf] : set) out.push_back(tql::id_t::toString(id) + " " + conf.host);
    return out;
}

// Domains, nodes and mount points of this station and of another.
Tree stationFixture() {
    Tree r = root();
    std::vector<Tree> alpha;
    // Check 12 names no station and neither does anything above it, and it is taken. Check 13
    // names the other station and is left out.
    alpha.push_back(netcheck(12, 6));
    alpha.push_back(
        withStation(netcheck(13, 6), tql::property_uint_t::create(kStationLocale, kOtherStation)));
    Tree thresholds = netcheck(14, 4);
    // The fraction is cut off, so 1500.7 becomes 1500. The null set below for 511 becomes -1, the
    // value for no threshold.
    setProperty(*thresholds, tql::property_real_t::create(510, 1500.7));
    auto nullAlert = std::make_unique<tql::property_real_t>();
    nullAlert->name = 511;
    nullAlert->is_null = true;
    setProperty(*thresholds, std::move(nullAlert));
    alpha.push_back(std::move(thresholds));
    Tree badPort = netcheck(15, 6);
    // A string where a number belongs. The mismatch must cost this check alone, and the others of
    // the node are still taken.
    setProperty(*badPort, tql::property_string_t::create(508, "twenty-five"));
    alpha.push_back(std::move(badPort));
    Tree inactive = netcheck(16, 6);
    // The select's where clause normally keeps inactive checks out. A hand-made answer gets past
    // it, which shows that the extraction looks once more.
    setProperty(*inactive, tql::property_boolean_t::create(502, false));
    alpha.push_back(std::move(inactive));
    add(*r, node(10, "alpha", std::move(alpha)));

    // A domain of another station, with one check that names this one.
    Tree foreign = withStation(object(classid::Domain, 20),
                               tql::property_gid_t::create(kStationLocale, kOtherStation));
    std::vector<Tree> beta;
    // Check 23 names no station and gets the domain's, so it is left out. Check 24 names this
    // station itself, and the nearer value wins over the domain's.
    beta.push_back(netcheck(23, 6));
    beta.push_back(
        withStation(netcheck(24, 7), tql::property_uint_t::create(kStationLocale, kStation)));
    add(*foreign, node(21, "beta", std::move(beta)));
    add(*r, std::move(foreign));

    // Mount points: the mounted checks belong to the mount point's station.
    for (auto [number, station, host] :
         {std::tuple<uint32_t, uint32_t, const char*>{30, kOtherStation, "gamma"},
          {40, kStation, "delta"}}) {
        // Numbers run up from the mount point: its domain is one above, the node two, the group
        // three, the check four. So 30 leads to check 34, left out for the other station, and 40
        // to check 44, which is taken.
        Tree mount = withStation(object(classid::MountPoint, number),
                                 tql::property_gid_t::create(3400, station));
        Tree mounted = object(classid::Domain, number + 1);
        add(*mounted, node(number + 2, host, one(netcheck(number + 4, 6))));
        add(*mount, std::move(mounted));
        add(*r, std::move(mount));
    }
    return r;
}

TEST(CheckSubscriberSelect, NamesTheNetchecksOfEveryDomainAndMountPoint) {
    SubscriberHarness h;
    const dbms::Tql_Select_Data s = remcheck::netchecksSelect();
    EXPECT_EQ(s.flags, 17);
    // Asks that changes be evaluated at most once per such interval, as far as the field tells;
    // the value is pinned here because the select is sent just once.
    EXPECT_EQ(s.min_eval_interval, 15);
    ASSERT_EQ(s.root_ids.size(), 1u);
    EXPECT_EQ(s.root_ids[0], tql::rootDomainId());
    const tql::select_node_t& domain = *s.pattern;
    EXPECT_EQ(domain.class_, uint32_t(classid::Domain));
    EXPECT_EQ(domain.flags, 1);
    ASSERT_EQ(domain.next.size(), 2u);
    const tql::select_node_t& node = *domain.next[0];
    EXPECT_EQ(node.class_, uint32_t(classid::Node));
    EXPECT_EQ(node.wanted_properties, (std::set<uint32_t>{kName, kStationLocale}));
    const tql::select_node_t& netchecks = *node.next.at(0);
    ASSERT_EQ(netchecks.where.size(), 1u);
    std::string text;
    netchecks.where[0].prop->getString(text);
    EXPECT_EQ(text, "netchecks");
    const tql::select_node_t& groups = *netchecks.next.at(0);
    EXPECT_EQ(groups.flags, 1);
    const tql::select_node_t& check = *groups.next.at(0);
    EXPECT_EQ(check.class_, uint32_t(classid::Check));
    EXPECT_EQ(check.wanted_properties.size(), 21u);
    ASSERT_EQ(check.where.size(), 1u);
    EXPECT_EQ(check.where[0].prop->name, 502u);
    const tql::select_node_t& mount = *domain.next[1];
    EXPECT_EQ(mount.class_, uint32_t(classid::MountPoint));
    EXPECT_EQ(mount.wanted_properties, std::set<uint32_t>{3400});
    // Below the mount point: the domain again with the whole node branch.
    ASSERT_EQ(mount.next.size(), 1u);
    EXPECT_EQ(mount.next[0]->class_, uint32_t(classid::Domain));
    // Compared by value with the branch directly below the domain, so a property or condition
    // added to one branch and not to the other fails here.
    EXPECT_EQ(*mount.next[0]->next.at(0), node);
    // It went to the database under its own serial, after the GID's.
    EXPECT_EQ(h.serial, 3);
}

// Stored thresholds beyond the record's signed 32 bits: clamped, never
// converted into INT_MIN, whose time-out would fail every run.
TEST(CheckSubscriberChecks, ThresholdsBeyond32BitsAreClamped) {
    struct Case {
        double stored;
        int32_t taken;
    };
    // Both ends of the signed range are taken as they are. Above it the value becomes INT32_MAX;
    // below it, and for a value that is not a number, it becomes -1, the same as no threshold. 0.5
    // is within range and is cut to 0.
    const Case cases[] = {
        {2147483647.0, INT32_MAX}, {2147483648.0, INT32_MAX},
        {1e300, INT32_MAX},        {-2147483648.0, INT32_MIN},
        {-2147483649.0, -1},       {-1e300, -1},
        {std::nan(""), -1},        {0.5, 0},
    };
    for (const Case& c : cases) {
        // A subscriber of its own for each row, so that a value left over from an earlier row
        // cannot satisfy the check.
        SubscriberHarness h;
        Tree r = root();
        Tree check = netcheck(14, 4);
        setProperty(*check, tql::property_real_t::create(510, c.stored));
        setProperty(*check, tql::property_real_t::create(511, c.stored));
        add(*r, node(10, "alpha", one(std::move(check))));
        h.answer(one(std::move(r)));
        // Must stop the test if the check was not taken, since at() below would throw without
        // saying which row it was.
        ASSERT_EQ(h.subscriber->configured().count(tql::id_t{1, 14}), 1u) << c.stored;
        const remcheck::remcheck_conf& conf = h.subscriber->configured().at(tql::id_t{1, 14});
        EXPECT_EQ(conf.warnIfAbove, c.taken) << c.stored;
        EXPECT_EQ(conf.alertIfAbove, c.taken) << c.stored;
    }
}

TEST(CheckSubscriberChecks, TakesThisStationsChecksOnly) {
    SubscriberHarness h;
    h.answer(one(stationFixture()));
    EXPECT_EQ(ids(h.subscriber->configured()),
              (std::vector<std::string>{"1.12 alpha", "1.14 alpha", "1.24 beta", "1.44 delta"}));
    const remcheck::remcheck_conf& c = h.subscriber->configured().at(tql::id_t{1, 14});
    EXPECT_EQ(c.warnIfAbove, 1500);
    EXPECT_EQ(c.alertIfAbove, -1);
    EXPECT_EQ(c.service, 4);
    EXPECT_EQ(c.port, 25u);
    EXPECT_EQ(c.frequency, 300u);
    EXPECT_EQ(c.libssl, "libssl.so.3");
    // No job has run yet and the host name is resolved when a check is executed, so the address is
    // still zero.
    EXPECT_EQ(c.addr.addr, 0u);
    EXPECT_EQ(c.properties.count(510), 1u);
    EXPECT_TRUE(h.logged("Got list of netchecks, total 4"));
    EXPECT_TRUE(h.logged("Check destined for another station: 0a:00:00:02"));
    EXPECT_TRUE(h.logged("Inactive check in extract_remchecks(), check your where clause"));
    // Exactly one, from check 15. The logs are printed on failure because the number alone does
    // not show which other check raised.
    EXPECT_EQ(h.count("Exception in extract_remchecks(): Type mismatch for property_int_t: port"),
              1)
        << ::testing::PrintToString(h.logs);
    EXPECT_TRUE(h.logged("Got new check (1.12)"));
    // Every new check is first due a frequency from now.
    EXPECT_EQ(h.subscriber->jobCount(), 4u);
    // The frequency is 300 seconds. A little time passes between the answer and this call, hence a
    // range instead of an equality.
    EXPECT_GT(h.subscriber->timeToNextJob(), 299);
    EXPECT_LE(h.subscriber->timeToNextJob(), 300);

    // The same answer again changes no job.
    h.clearLogs();
    // A check that is already known is updated in place. Were it entered again, the queue would
    // hold eight jobs instead of four.
    h.answer(one(stationFixture()));
    EXPECT_TRUE(h.logged("Updated check (1.12)"));
    EXPECT_EQ(h.subscriber->jobCount(), 4u);

    // No result object, or two: nothing is configured; the jobs stay.
    for (int roots : {0, 2}) {
        // Cleared in each round, or the line logged for no root would also satisfy the round with
        // two.
        h.clearLogs();
        std::vector<Tree> answer;
        for (int i = 0; i < roots; ++i) answer.push_back(root());
        h.answer(std::move(answer));
        EXPECT_TRUE(h.logged("Got list of netchecks, total 0")) << roots;
    }
    EXPECT_TRUE(h.subscriber->configured().empty());
    // The jobs are not searched when checks disappear; a job finds out that its check is gone when
    // it comes due.
    EXPECT_EQ(h.subscriber->jobCount(), 4u);
}

// The answer of one node with these checks.
void configure(SubscriberHarness& h, std::vector<Tree> checks,
               const std::string& host = "localhost") {
    // The node is 10 and its group 11, so the checks passed in need other numbers. The node's name
    // is the host to be checked.
    Tree r = root();
    add(*r, node(10, host, std::move(checks)));
    h.answer(one(std::move(r)));
}

TEST(CheckSubscriberJobs, DueJobsRunOneAtATimeInEntryOrder) {
    SubscriberHarness h;
    // Custom checks due at once that name no definition: each run ends in
    // code 3 and is entered again behind the other.
    std::vector<Tree> checks;
    // The last argument is the frequency: with 0 the check is due at once and due again as soon as
    // it has been entered anew.
    checks.push_back(netcheck(50, 15, 0));
    checks.push_back(netcheck(51, 15, 0));
    configure(h, std::move(checks));
    std::vector<std::string> order;
    // One job per timer call. 1.50 runs and goes behind 1.51, then 1.51 runs and goes behind 1.50,
    // so the third call runs 1.50 again.
    for (int i = 0; i < 3; ++i) {
        h.timerDue();
        for (const services::remcheck_stat& r : h.results()) {
            order.push_back(tql::id_t::toString(r.check_id));
            EXPECT_EQ(r.result, 3);
            // No reply was measured, so the time is -1; a zero would be a valid reply time.
            EXPECT_EQ(r.replytime, -1);
            EXPECT_EQ(r.attempts, 1u);
            EXPECT_NE(r.ctime, 0);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1.50", "1.51", "1.50"}));
    EXPECT_TRUE(h.logged("Cannot execute check 1.50: Property customType not found"));
    // Both jobs are queued again, as a failed run does not take a check out of the rotation.
    EXPECT_EQ(h.subscriber->jobCount(), 2u);
}

TEST(CheckSubscriberJobs, EveryOutcomeOfAnExecution) {
    SubscriberHarness h;
    // The name is resolved before the type is looked at.
    Tree r = root();
    // The top-level name "invalid" is reserved and does not resolve, so the failure does not hang
    // on the network the test runs in.
    add(*r, node(10, "no-such-host.invalid", one(netcheck(60, 6, 0))));
    std::vector<Tree> resolvable;
    resolvable.push_back(netcheck(61, 9, 0));
    resolvable.push_back(netcheck(62, 2, 0));
    add(*r, node(20, "localhost", std::move(resolvable)));
    h.answer(one(std::move(r)));
    // Takes out what was sent while configuring, so that the results below come from the three
    // runs alone.
    h.sent();
    h.clearLogs();
    // One call for each of the three jobs: the unresolvable host, the unsupported type and the
    // echo check.
    for (int i = 0; i < 3; ++i) h.timerDue();
    const std::vector<services::remcheck_stat> results = h.results();
    ASSERT_EQ(results.size(), 1u);
    // A name that does not resolve: code 8, due again a frequency later.
    EXPECT_EQ(results[0].check_id, (tql::id_t{1, 60}));
    EXPECT_EQ(results[0].result, 8);
    bool resolving = false;
    // Just the beginning is compared, because the reason after it is the resolver's own text and
    // differs between systems.
    for (const std::string& l : h.logs)
        resolving |=
            l.rfind("Could not initiate check 1.60: Error resolving no-such-host.invalid: ", 0) ==
            0;
    EXPECT_TRUE(resolving) << ::testing::PrintToString(h.logs);
    // A type nobody runs: no report and no further job.
    EXPECT_TRUE(h.logged("Unsupported check type"));
    // An echo check goes to the echo child: no result and no job until it
    // answers.
    EXPECT_TRUE(
        h.logged("Pushing ICMP check 1.62 (host localhost) to the sub process scheduling queue"));
    // The job left is the next run of 1.60. The echo check gets a new one when its answer comes,
    // the unsupported type none.
    EXPECT_EQ(h.subscriber->jobCount(), 1u);

    // A check gone when its job comes due is dropped without a word.
    h.answer({});
    h.clearLogs();
    h.timerDue();
    EXPECT_TRUE(h.results().empty());
    EXPECT_TRUE(h.logged("Check 1.60 no longer configured. Will not initiate"));
    EXPECT_EQ(h.subscriber->jobCount(), 0u);
    // With an empty queue 0 does not mean that something is due: the timer itself is set to never,
    // so it does not fire at once again and again.
    EXPECT_EQ(h.subscriber->timeToNextJob(), 0);
    EXPECT_EQ(h.subscriber->timer().deadline.sec, utime_never.sec);
}

TEST(CheckSubscriberResults, InvalidRecordsAreReportedAsTheyCame) {
    SubscriberHarness h;
    configure(h, one(netcheck(70, 6)));
    h.clearLogs();
    services::remcheck_stat s;
    s.ctime = 5;
    s.check_id = tql::id_t{1, 70};
    s.result = 3;
    // Result 3 with a reply time of 250 makes the record invalid, although its check id and time
    // are fine.
    s.replytime = 250;
    h.subscriber->check_returned(s);
    EXPECT_TRUE(h.logged("Stat is invalid, in check_returned"));
    EXPECT_TRUE(h.logged("service: 1.70 result 3 replytime 250 ctime 5"));
    const auto results = h.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], s);
    // One job from the configuration and one entered for the next run by the returned result. An
    // invalid record still keeps its check going.
    EXPECT_EQ(h.subscriber->jobCount(), 2u);

    // Each row is result, reply time, ctime and the verdict. Result 0 needs a reply time, so 0
    // with 0 is valid and 0 with -1 is not. Result 9 is valid with -1, but 10 is out of range, and
    // -2 is no reply time for result 3.
    for (auto [result, replytime, ctime, valid] :
         {std::tuple{0, 0, 1, true}, std::tuple{6, 10, 1, true}, std::tuple{9, -1, 1, true},
          std::tuple{0, -1, 1, false}, std::tuple{10, -1, 1, false}, std::tuple{2, 5, 0, false},
          std::tuple{3, -2, 1, false}}) {
        services::remcheck_stat r;
        r.result = result;
        r.replytime = replytime;
        r.ctime = ctime;
        EXPECT_EQ(remcheck::remcheckStatIsValid(r), valid) << result << " " << replytime;
    }
}

TEST(CheckSubscriberShutdown, ForgetsAndDropsWhatComesAfter) {
    SubscriberHarness h;
    configure(h, one(netcheck(80, 6)));
    // Removes the messages of the start-up, so that the size check below counts what the shutdown
    // sent.
    h.sent();
    h.deliver(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_TRUE(h.logged("Initiating shutdown"));
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]->type, queues::TQL_FORGET);
    EXPECT_EQ(sent[0]->dest, 2);
    // The standing select is cancelled by the serial it was sent under; the database would
    // otherwise go on sending patches.
    EXPECT_EQ(payloadOf<queues::TQL_FORGET>(*sent[0]).req_id_to_forget, h.serial);
    services::remcheck_stat s;
    s.ctime = 1;
    s.check_id = tql::id_t{1, 80};
    s.result = 0;
    h.subscriber->check_returned(s);
    h.subscriber->checkFailed(tql::id_t{1, 80}, 8);
    EXPECT_TRUE(h.results().empty());
    EXPECT_TRUE(h.logged("Ignoring check result from 1.80 due to shutdown"));
    EXPECT_TRUE(h.logged("Ignoring failed check 1.80 due to shutdown"));
    // Still the job from the configuration: neither the late result nor the late failure entered a
    // next run.
    EXPECT_EQ(h.subscriber->jobCount(), 1u);
}

TEST(CheckSubscriberPatches, RebuildAfterEveryPatchThatChangedSomething) {
    SubscriberHarness h;
    configure(h, one(netcheck(90, 6)));
    h.clearLogs();
    // A second check arrives by patch: the chain from the root, marked.
    Tree chain = root();
    // Each level of the chain down to the check carries this tag; without it a level would not
    // count as part of the patch.
    chain->tags = {static_cast<uint32_t>(-1)};
    // The node appears with 1.91 alone. The patch is merged into the stored tree, so 1.90 is kept
    // and two checks are configured.
    Tree n = node(10, "localhost", one(netcheck(91, 6)));
    n->tags = {static_cast<uint32_t>(-1)};
    n->children[0]->tags = {static_cast<uint32_t>(-1)};
    n->children[0]->children[0]->tags = {static_cast<uint32_t>(-1)};
    add(*chain, std::move(n));
    // The serial must be that of the standing select, or the patch is refused as unsolicited.
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> patch(2, h.serial);
    patch.payload.id = tql::id_t{1, 91};
    patch.payload.patch = deep_ptr<tql::select_result_t>(std::move(chain));
    h.deliver(patch);
    EXPECT_TRUE(h.logged("Got new check (1.91)"));
    EXPECT_EQ(h.subscriber->configured().size(), 2u);

    // A delete patch that removes nothing rebuilds nothing.
    h.clearLogs();
    // 1.99 is not in the stored tree. The log was cleared just before, so a rebuild would show up
    // as a new list line.
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> nothing(2, h.serial);
    nothing.payload.id = tql::id_t{1, 99};
    h.deliver(nothing);
    EXPECT_EQ(h.count("Got list of netchecks, total 2"), 0);
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> gone(2, h.serial);
    // The id names the object to cut out of the stored tree. 1.91 remains, and the list is built
    // again with one check.
    gone.payload.id = tql::id_t{1, 90};
    h.deliver(gone);
    EXPECT_TRUE(h.logged("Got list of netchecks, total 1"));
    EXPECT_TRUE(h.logged("Deleted check (1.90)"));
    // The root named: the stored tree is gone.
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> all(2, h.serial);
    all.payload.id = tql::rootDomainId();
    h.deliver(all);
    EXPECT_TRUE(h.logged("Got list of netchecks, total 0"));
}

// A refused select (a tree the database cannot send) is logged and the
// checks it had stay.
TEST(CheckSubscriberEvents, ARefusedSelectIsLoggedAndTheLastChecksStay) {
    SubscriberHarness h;
    queues::event_of<queues::RETURN_TQL_SELECT> refused(2, h.serial);
    // A status other than success comes with its text in details, and both appear in the log line.
    // The reply must not raise, because a refused select is no reason to end the process.
    refused.payload.status = 14;
    refused.payload.details.push_back(tql::message_t{1, "Select result nested deeper than 64"});
    EXPECT_NO_THROW(h.deliver(refused));
    EXPECT_TRUE(
        h.logged("Remcheck: error in select (14, Select result nested deeper than 64): "
                 "keeping the last checks"));
}

TEST(CheckSubscriberEvents, RefusesWhatItDidNotAskFor) {
    SubscriberHarness h;
    // A message of a kind the subscriber does not handle is logged by its number and dropped,
    // while the two cases below raise a fatal error.
    h.deliver(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(0, 0, "x"));
    EXPECT_TRUE(h.logged("Got unsolicited message: 14"));
    struct Case {
        const char* name;
        // The serial is known when the harness runs, not when the table is written, so each case
        // makes its event from it. The base pointer lets both kinds of event share one table.
        std::function<std::unique_ptr<queues::event>(int32_t)> make;
        const char* text;
    };
    for (const Case& c :
         {Case{"another serial",
               [](int32_t serial) {
                   return std::make_unique<queues::event_of<queues::RETURN_TQL_SELECT>>(2,
                                                                                        serial + 5);
               },
               "Remcheck got unsolicited select reply"},
          Case{
              "a patch of another serial",
              [](int32_t serial) {
                  return std::make_unique<queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH>>(
                      2, serial + 5);
              },
              "Remcheck got unsolicited select patch"}}) {
        try {
            // The event is a temporary that lives until deliver has returned or thrown.
            h.deliver(*c.make(h.serial));
            ADD_FAILURE() << c.name;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), c.text) << c.name;
        }
    }
}

}  // namespace
}  // namespace remchecktest
