// The agent's composite messages against the server's own message classes:
// a configuration answer the server encodes becomes the agent's device
// tree, a registration and a check-in the agent writes are what the server
// decodes; the refusals of the tree readers; the check-in's allowance, the
// downtime command and the time offset over a memory stream.
#include "client/agent_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "client/checkin.h"
#include "client/configuration.h"
#include "client/log_config.h"
#include "client/memory_stream.h"
#include "client/server_connection.h"
#include "tests/client/agent_fixture.h"
#include "tests/client/codec_fixture.h"

namespace {

using agent::error_text;
using agent::memory_stream;
using agenttest::hex;
using agenttest::hexOf;
using agenttest::serverDecode;
using agenttest::serverEncode;

// The value is narrowed to 32 bits whatever its type. The raw pointer belongs to the caller, who
// hands it to an owning member at once; the same holds for null() and real().
template <typename T>
protocol::BerValue* integer(T value) {
    return new protocol::BerIntegerTemplate<int32_t>(value, protocol::BE_INTEGER);
}
protocol::BerValue* null() { return new protocol::BerNull(protocol::BE_NULL, true); }
protocol::BerValue* real(double value) { return new protocol::BerReal(value, protocol::BE_REAL); }

// Takes ownership of conf. The frequency is stored as given, so a test can send 0 or -1 and see
// how the agent corrects it; an empty object stands for a check without an object id.
std::unique_ptr<protocol::CheckConf> checkConf(int32_t frequency, const char* id,
                                               protocol::BerValue* conf, const char* object) {
    auto c = std::make_unique<protocol::CheckConf>();
    c->frequency = frequency;
    c->id = id;
    c->conf.reset(conf);
    c->objectId = object;
    return c;
}

std::unique_ptr<protocol::ServerNamePort> server(const char* name, int32_t port) {
    auto s = std::make_unique<protocol::ServerNamePort>();
    s->name = name;
    s->port = port;
    return s;
}

// The answer of a server that configures five checks in "fs" and its child
// "sub".
protocol::ConfigureResp configuration() {
    // Returned by value, so that a test can change its copy before encoding it. The order of the
    // checks matters: tests reach them by position, such as the advanced log check at index 3.
    protocol::ConfigureResp resp;
    resp.id = "7.42";
    resp.checkinFrequency = 300;
    resp.servers.emplace_back(server("a", 3241));
    resp.servers.emplace_back(server("b", 4000));
    auto fs = std::make_unique<protocol::CheckConfGroup>();
    fs->id = "fs";
    auto continuous = new protocol::ContinuousConf;
    continuous->alertIfAbove.reset(integer(90));
    // A null in place of a number means that the threshold is not set; the agent turns it into -1.
    continuous->alertIfBelow.reset(null());
    continuous->warnIfAbove.reset(integer(80));
    continuous->warnIfBelow.reset(null());
    fs->checks.emplace_back(checkConf(0, "C:", continuous, "12.1.7"));
    auto enumeration = new protocol::EnumConf;
    // The position in the list is the state and the number its severity, 1 for a warning and 2 for
    // an alert. States 1 and 3 therefore set the warning bits 0b1010, and state 2 sets the alert
    // bits 0b0100.
    enumeration->statuses = {0, 1, 2, 1};
    fs->checks.emplace_back(checkConf(60, "svc", enumeration, ""));
    auto reals = new protocol::RealContinuousConf;
    reals->alertIfAbove.reset(real(2.5));
    // A real zero is a threshold like another and must stay distinct from the null below, which
    // becomes -1.0.
    reals->alertIfBelow.reset(real(0.0));
    reals->warnIfAbove.reset(null());
    reals->warnIfBelow.reset(real(-3.25));
    fs->checks.emplace_back(checkConf(-1, "temp", reals, ""));
    auto adv = new protocol::AdvLogConf;
    auto rule = std::make_unique<protocol::Rule>();
    rule->regex = "'error'";
    rule->status = 2;
    rule->decision = 1;
    rule->destination = "fwd";
    adv->rules.emplace_back(std::move(rule));
    fs->checks.emplace_back(checkConf(30, "adv", adv, ""));
    auto sub = std::make_unique<protocol::CheckConfGroup>();
    sub->id = "sub";
    sub->checks.emplace_back(checkConf(10, "syslog", new protocol::LogConf, ""));
    // Moved in as the last step for sub, and fs likewise into resp: after the move the local
    // pointer is empty and nothing more can be added through it.
    fs->groups.emplace_back(std::move(sub));
    resp.groups.emplace_back(std::move(fs));
    return resp;
}

// The agent's side of an exchange: a test puts the server's answers into a memory_stream in
// advance, runs the agent's function on it and decodes what the agent wrote from output().
class Exchange : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        // First, because it makes the registry directories that settings() writes into.
        AgentFixture::SetUp();
        // The agent's settings exist, so its variables can be stored.
        settings(false, {{"server_list", "srv"}, {"domain", "Top"}});
        conf.servers = {{"srv", 0}};
        conf.domain = "Top";
        conf.name = "host";
    }
    // Compares whole lines but at any position, so a test does not depend on what else was logged.
    bool loggedLine(const std::string& text) const {
        const auto lines = logged();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // The session works on these two objects and not on copies, which is why tests can read the
    // outcome in conf and vars. They must be declared before it, so that they exist when it is
    // built and outlive it.
    agent::agent_conf conf;
    // The store's clock stands still at 1000, which keeps it independent of the time of the run.
    agent::variable_store vars{[] { return int64_t(1000); }};
    agent::agent_session session{conf, vars};
};

TEST_F(Exchange, ARuleWhoseConditionCannotBeParsedFailsTheConfiguration) {
    protocol::ConfigureResp resp = configuration();
    auto& checks = resp.groups.front()->checks;
    // The cast gives null and stops the test if the order of the checks in configuration()
    // changes.
    auto* adv =
        dynamic_cast<protocol::AdvLogConf*>(std::next(checks.begin(), 3)->get()->conf.get());
    ASSERT_NE(adv, nullptr);
    // The word after the string begins at the ninth character: seven for 'error' with its quotes,
    // one space, then "an". The column counts from 1 and the line from 0.
    adv->rules.front()->regex = "'error' an";
    memory_stream io(serverEncode(resp));
    // One bad rule fails the whole answer; it is not left out while the other checks are taken
    // over.
    EXPECT_EQ(agent::configure(io, session, false), "line 0 column 9: and expected");
    EXPECT_TRUE(loggedLine("Parse error: line 0 column 9: and expected"));
    EXPECT_TRUE(loggedLine("Input was: \"'error' an\""));
}

TEST_F(Exchange, TheServersConfigurationBecomesTheDeviceTree) {
    // The answer can lie ready before the request is written, because the stream keeps its input
    // and its output apart.
    memory_stream io(serverEncode(configuration()));
    ASSERT_EQ(agent::configure(io, session, false), std::nullopt);
    // The reader must take the closing octets as well; anything left would be read as the start of
    // the next message.
    EXPECT_EQ(io.remaining(), 0u);

    EXPECT_EQ(conf.checkin_interval, 300);
    EXPECT_EQ(conf.host_id, "7.42");
    EXPECT_EQ(vars.get("host_id"), "7.42");
    // Each entry ends with a comma, the last one too, so this is the exact form and not a list
    // with separators.
    EXPECT_EQ(conf.server_list, "a:3241,b:4000,");
    // The list from the server is stored under a name of its own, apart from the server_list in
    // the settings file.
    EXPECT_EQ(vars.get("server_list_cluster"), "a:3241,b:4000,");
    ASSERT_EQ(conf.servers.size(), 2u);
    EXPECT_EQ(conf.servers[1].name, "b");
    EXPECT_EQ(conf.servers[1].port, 4000);
    EXPECT_TRUE(session.server_changed);

    ASSERT_EQ(session.device_tree.size(), 1u);
    // Refers into the session's tree and is valid until another configuration replaces that tree.
    const agent::devtree& fs = *session.device_tree[0];
    EXPECT_EQ(fs.name, "fs");
    ASSERT_EQ(fs.devnodes.size(), 4u);
    const agent::devnode& disk = *fs.devnodes[0];
    EXPECT_EQ(disk.id, "C:");
    // A devnode points back to its group without owning it, so the group must stay at its address
    // as long as the node lives.
    EXPECT_EQ(disk.group, &fs);
    // The server sent 0, which is forced to 1 and logged; the -1 of "temp" below goes the same
    // way.
    EXPECT_EQ(disk.frequency, 1);
    EXPECT_EQ(disk.type, agent::kIntegerContinuous);
    EXPECT_EQ(disk.thresholds[agent::kAlertAbove], 90);
    // The null thresholds arrive as -1, so -1 is how an integer threshold that is not set looks in
    // the tree.
    EXPECT_EQ(disk.thresholds[agent::kAlertBelow], -1);
    EXPECT_EQ(disk.thresholds[agent::kWarnAbove], 80);
    EXPECT_EQ(disk.thresholds[agent::kWarnBelow], -1);
    EXPECT_EQ(disk.server_id, "12.1.7");
    const agent::devnode& svc = *fs.devnodes[1];
    EXPECT_EQ(svc.type, agent::kProcessPresence);
    // One bit per state, counted from the lowest: the list 0, 1, 2, 1 has its warnings at bits 1
    // and 3 and its alert at bit 2.
    EXPECT_EQ(svc.thresholds[agent::kWarnBits], 0b1010);
    EXPECT_EQ(svc.thresholds[agent::kAlertBits], 0b0100);
    const agent::devnode& temp = *fs.devnodes[2];
    EXPECT_EQ(temp.type, agent::kRealContinuous);
    EXPECT_EQ(temp.frequency, 1);
    EXPECT_EQ(temp.real_thresholds[agent::kAlertAbove], 2.5);
    // Zero is kept as a real limit, whereas the null for the upper warning becomes -1.0. The lower
    // warning of -3.25 shows that negative limits pass unchanged.
    EXPECT_EQ(temp.real_thresholds[agent::kAlertBelow], 0.0);
    EXPECT_EQ(temp.real_thresholds[agent::kWarnAbove], -1.0);
    EXPECT_EQ(temp.real_thresholds[agent::kWarnBelow], -3.25);
    const agent::devnode& adv = *fs.devnodes[3];
    EXPECT_EQ(adv.type, agent::kAdvancedLog);
    ASSERT_NE(adv.log_config, nullptr);
    // The server's record left these fields unset: no separator, and -1 for both silence times.
    EXPECT_FALSE(adv.log_config->has_separator);
    EXPECT_EQ(adv.log_config->silence_warn, -1);
    EXPECT_EQ(adv.log_config->silence_alert, -1);
    ASSERT_EQ(adv.log_config->rules.size(), 1u);
    EXPECT_EQ(adv.log_config->rules[0].condition, "'error'");
    EXPECT_EQ(adv.log_config->rules[0].status, 2u);
    EXPECT_EQ(adv.log_config->rules[0].decision, 1u);
    EXPECT_EQ(adv.log_config->rules[0].destination, "fwd");
    ASSERT_EQ(fs.children.size(), 1u);
    EXPECT_EQ(fs.children[0]->parent, &fs);
    ASSERT_EQ(fs.children[0]->devnodes.size(), 1u);
    EXPECT_EQ(fs.children[0]->devnodes[0]->type, agent::kLog);

    EXPECT_TRUE(loggedLine("Error: Frequency for check set to 0. Forcing to 1."));
    EXPECT_TRUE(loggedLine("Error: Frequency for check set to -1. Forcing to 1."));
    EXPECT_TRUE(loggedLine("Server sent no LogCheck group"));
    // Counts through the child groups: four checks in "fs" and one in "sub".
    EXPECT_TRUE(loggedLine("Instructed by server to perform 5 checks"));

    // What went out is a registration the server reads: the version and
    // empty lists.
    auto sent = serverDecode(io.output());
    // Points into the message that sent owns, so sent has to outlive each use of request.
    auto* request = dynamic_cast<protocol::ConfigureReq*>(sent.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->packageId, 34);
    EXPECT_EQ(request->majorVersion, 3);
    EXPECT_EQ(request->minorVersion, 8);
    EXPECT_EQ(request->buildNumber, 5153);
    EXPECT_EQ(request->agentCaps, 0);
    EXPECT_TRUE(request->hostInfo.empty());
    EXPECT_TRUE(request->groups.empty());
    // Empty because configure was called with false; with true the agent describes its checks
    // here, as the hardware scan test shows.
    EXPECT_TRUE(request->descriptions.empty());
}

TEST_F(Exchange, AnEqualIdAndAnEmptyServerListChangeNothing) {
    // The same id as in the answer, so there is nothing to store and the variable stays absent,
    // which the check for nullopt relies on.
    conf.host_id = "7.42";
    conf.server_list = "srv";
    protocol::ConfigureResp resp = configuration();
    // An answer without servers means to keep the present list, not to clear it.
    resp.servers.clear();
    memory_stream io(serverEncode(resp));
    ASSERT_EQ(agent::configure(io, session, false), std::nullopt);
    EXPECT_EQ(vars.get("host_id"), std::nullopt);
    EXPECT_EQ(conf.server_list, "srv");
    EXPECT_FALSE(session.server_changed);

    // Another id replaces it; names the list cannot carry are left out.
    resp.id = "7.43";
    // The colon separates name and port in the stored list, so "a:b" could not be read back and is
    // skipped; "c" alone remains, as "c:2,".
    resp.servers.emplace_back(server("a:b", 1));
    resp.servers.emplace_back(server("c", 2));
    memory_stream again(serverEncode(resp));
    ASSERT_EQ(agent::configure(again, session, false), std::nullopt);
    EXPECT_EQ(vars.get("host_id"), "7.43");
    EXPECT_EQ(conf.server_list, "c:2,");
}

TEST_F(Exchange, ANackOrAnotherAnswerEndsTheExchange) {
    protocol::NegotiateNack nack;
    nack.reason = "not now";
    // A refusal is no protocol error: the server's reason becomes the error text unchanged.
    memory_stream io(serverEncode(nack));
    EXPECT_EQ(agent::configure(io, session, false), "not now");
    // A well-formed but different message. The text names the tag by the reader's own number, 19.
    memory_stream other(hex("62 80 00 00"));
    EXPECT_EQ(agent::configure(other, session, false), "Got unexpected tag 19 from server");
    // A stream without input acts as a peer that closed before it answered.
    memory_stream none;
    EXPECT_EQ(agent::configure(none, session, false), "Peer closed connection unexpectedly");
    EXPECT_TRUE(loggedLine("Error reading Configure response"));
}

TEST_F(Exchange, AnUnansweredHardwareScanRequestIsNotAskedAgain) {
    // No input, so the scan request goes out and its answer is missing.
    memory_stream io;
    // The calls below ask for a scan, so the checks are set to give simulated results.
    session.checks.simulation.active = agent::simulation_settings::mode::fake_results;
    EXPECT_EQ(agent::configure(io, session, true), "Peer closed connection unexpectedly");
    // The session remembers the failure, and the next configure on it skips the scan request even
    // though it is asked for one again.
    EXPECT_FALSE(session.hwscan_supported);
    // The scan request alone, an empty message of indefinite length: the agent stopped there and
    // sent no registration.
    EXPECT_EQ(hexOf(io.output()), "7F 20 80 00 00");
    memory_stream second(serverEncode(configuration()));
    EXPECT_EQ(agent::configure(second, session, true), std::nullopt);
    // The first message of the second exchange is already the registration, which shows that no
    // scan request came before it.
    auto sent = serverDecode(second.output());
    auto* request = dynamic_cast<protocol::ConfigureReq*>(sent.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->descriptions.size(), 30u);
}

TEST_F(Exchange, AHardwareScanNackGoesOn) {
    protocol::HWScanResp nack;
    nack.nack = true;
    // Both answers lie in one stream and are read in order: the refusal of the scan first, then
    // the configuration.
    memory_stream io(serverEncode(nack) + serverEncode(configuration()));
    session.checks.simulation.active = agent::simulation_settings::mode::fake_results;
    ASSERT_EQ(agent::configure(io, session, true), std::nullopt);
    EXPECT_TRUE(loggedLine("HWScan. Server returned NACK"));
    // A refusal is still an answer, so the support stays on, unlike after a connection that closed
    // without one.
    EXPECT_TRUE(session.hwscan_supported);
}

// A scanned tree, written as a registration the server reads.
TEST_F(Exchange, TheScannedTreeIsTheRegistrationTheServerReads) {
    agent::devtree_list tree;
    auto fs = std::make_unique<agent::devtree>();
    fs->name = "fs";
    fs->label = "Disk";
    fs->name_template = "%s";
    // Arrives at the server as discovered set to true.
    fs->flags = 1;
    auto c = agent::alloc_devnode();
    c->id = "C:";
    c->name = "Drive C";
    c->unit = "%";
    // The NaN is the value, between a minimum of 0 and a maximum of 100. It stands for a value
    // that is not known and is sent as null, while the two limits are sent as reals.
    c->range = {true, 0.0, std::nan(""), 100.0};
    c->description = 1;
    // The pointer stays right after fs is moved into the tree, since the move hands over ownership
    // and leaves the group where it is.
    c->group = fs.get();
    fs->devnodes.push_back(std::move(c));
    auto d = agent::alloc_devnode();
    d->id = "D:";
    // One past the 30 descriptions there are. The writer logs it but still sends the check with
    // the number 31, as the decoded message shows.
    d->description = 31;
    d->group = fs.get();
    fs->devnodes.push_back(std::move(d));
    auto sub = std::make_unique<agent::devtree>();
    sub->name = "sub";
    sub->parent = fs.get();
    fs->children.push_back(std::move(sub));
    tree.push_back(std::move(fs));
    auto long_name = std::make_unique<agent::devtree>();
    // Too long for the writer, which logs the name and leaves the whole group out, so the server
    // sees one group and not two.
    long_name->name = std::string(129, 'n');
    tree.push_back(std::move(long_name));

    memory_stream io;
    // Opens the message and leaves it open. The host information, the groups and the descriptions
    // have to follow in this order, because the server reads them by position.
    ASSERT_EQ(agent::write_configure_req_incomplete(io, agent::agent_version{}), std::nullopt);
    agent::clinfo line{"OS", "Linux"};
    // The host information is written line by line, so its list is opened and closed here; the two
    // list writers below frame their own lists.
    ASSERT_EQ(agent::write_seq_begin(io), std::nullopt);
    ASSERT_EQ(agent::write_host_info_line(io, line), std::nullopt);
    ASSERT_EQ(agent::write_end_of_contents(io), std::nullopt);
    ASSERT_EQ(agent::write_check_group_list(io, tree), std::nullopt);
    ASSERT_EQ(agent::write_check_description_list(io, agent::check_descriptions()), std::nullopt);
    // Ends the message that write_configure_req_incomplete began; without it the server would
    // still wait for more.
    ASSERT_EQ(agent::write_end_of_contents(io), std::nullopt);

    auto sent = serverDecode(io.output());
    auto* request = dynamic_cast<protocol::ConfigureReq*>(sent.get());
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->hostInfo.size(), 1u);
    EXPECT_EQ(request->hostInfo.front()->value, "Linux");
    ASSERT_EQ(request->groups.size(), 1u);
    const protocol::CheckGroup& group = *request->groups.front();
    EXPECT_EQ(group.id, "fs");
    EXPECT_EQ(group.name, "Disk");
    EXPECT_EQ(group.nameFormat, "%s");
    EXPECT_TRUE(group.discovered);
    ASSERT_EQ(group.groups.size(), 1u);
    ASSERT_EQ(group.checks.size(), 2u);
    const protocol::Check& drive = *group.checks.front();
    EXPECT_EQ(drive.name, "Drive C");
    EXPECT_EQ(drive.unit, "%");
    EXPECT_NE(dynamic_cast<protocol::BerNull*>(drive.value.get()), nullptr);
    ASSERT_NE(dynamic_cast<protocol::BerReal*>(drive.max.get()), nullptr);
    // A cast to a reference throws when the type is wrong, while the pointer form above fails the
    // assertion first.
    EXPECT_EQ(dynamic_cast<protocol::BerReal&>(*drive.max).value(), 100.0);
    EXPECT_EQ(dynamic_cast<protocol::BerReal&>(*drive.min).value(), 0.0);
    const protocol::Check& other = *group.checks.back();
    // "D:" was given no range, so its minimum goes out as null and not as 0.
    EXPECT_NE(dynamic_cast<protocol::BerNull*>(other.min.get()), nullptr);
    EXPECT_EQ(other.description, 31);
    ASSERT_EQ(request->descriptions.size(), 30u);
    // Index 13 holds the description with id 14: the position runs one behind the id.
    const protocol::CheckDescription& raid = **std::next(request->descriptions.begin(), 13);
    EXPECT_EQ(raid.id, 14);
    EXPECT_EQ(raid.descriptionWarn, "RAID is in a suspicious state");
    EXPECT_TRUE(loggedLine("item->description out of bounds for item with name D:"));
    EXPECT_TRUE(loggedLine("Check group name too long: " + std::string(129, 'n')));
}

// A tree reader's refusal of a broken configuration.
struct TreeCase {
    const char* label;
    const char* octets;  // the configured tree's list
    // Compared as a whole, since the text tells which step of the reader refused and not just that
    // one did.
    const char* error;
};

class TreeRefusals : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeRefusals, LeaveTheListEmpty) {
    memory_stream io(hex(GetParam().octets));
    agent::devtree_list tree;
    // The list starts with an entry, so that finding it empty shows the reader cleared it and did
    // not merely add nothing.
    tree.push_back(std::make_unique<agent::devtree>());
    const error_text e = agent::read_devtree_list(io, tree, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, GetParam().error);
    EXPECT_TRUE(tree.empty());
}

// Group "g" with one CheckConf (frequency 5, id "x") whose configuration
// and postlude follow.
#define CHECK_IN_G(conf) "30 80 30 80 04 01 67 30 80 30 80 02 01 05 04 01 78 " conf

// Apart from the first few, the cases share a valid beginning that CHECK_IN_G joins to their own
// octets as adjacent string literals. That way the reader has accepted the group and the check
// before it meets the fault, and an error can name them, as in "g.x".
const TreeCase kTreeRefusals[] = {
    {"NotASequence", "31 80", "Wrong tag in read_devtree_list"},
    {"DefiniteList", "30 00", "Not indefinite length in read_devtree_list"},
    {"BadListEnd", "30 80 00 01 00", "List not terminated correctly in read_devtree_list"},
    {"DefiniteGroup", "30 80 30 03 04 01 67",
     "Definite length read in read_check_conf_group_incomplete"},
    {"UnknownConfiguration", CHECK_IN_G("A5 80 00 00"), "Got unknown type 45 in read_devnode(g.x)"},
    {"EnumListDefinite", CHECK_IN_G("A1 80 30 00"),
     "List not started correctly in read_devnode_list"},
    {"EnumNotAList", CHECK_IN_G("A1 80 02 00"), "Expected BE_SEQ"},
    {"EnumListBadEnd", CHECK_IN_G("A1 80 30 80 0A 01 01 00 01 00"),
     "List not terminated correctly in read_devnode_list"},
    {"ContinuousWithReal", CHECK_IN_G("A0 80 09 00"),
     "Got real when expected int in read_check_value_int"},
    {"PostludeBadEnd", CHECK_IN_G("A2 80 00 00 00 01 00"),
     "List not terminated correctly - checkconf postlude"},
    {"AdvLogBadEnd", CHECK_IN_G("A4 80 04 00 0A 00 30 80 00 00 00 01"),
     "Record not terminated correctly in AdvLogConf"},
    {"AdvLogBadSilence", CHECK_IN_G("A4 80 04 00 0A 00 30 80 00 00 09 00"),
     "Unexpected tag in read_check_value_time"},
    {"AdvLogBadSeparator", CHECK_IN_G("A4 80 04 01 28 0A 00"), "Unmatched ( or \\("},
    {"FrequencyOutOfRange", "30 80 30 80 04 01 67 30 80 30 80 02 03 01 51 81",
     "check_conf.frequency: data out of range in read_signed_int"},
};

INSTANTIATE_TEST_SUITE_P(Codec, TreeRefusals, ::testing::ValuesIn(kTreeRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TreeReader, GroupsNestAtMost64Deep) {
    auto nested = [](int depth) {
        std::string octets;
        // One turn opens a list and a group in it, gives the group its name and an empty list of
        // checks, and stops where the group's own list of children must begin. The next turn
        // supplies that list, or the empty one after the loop at the innermost level.
        for (int i = 0; i < depth; ++i) octets += "30 80 30 80 04 01 67 30 80 00 00 ";
        octets += "30 80 00 00";
        // Each level owes two ends, one for its group and one for the list around it.
        for (int i = 0; i < depth; ++i) octets += " 00 00 00 00";
        return hex(octets);
    };
    memory_stream deep(nested(64));
    agent::devtree_list tree;
    EXPECT_EQ(agent::read_devtree_list(deep, tree, nullptr), std::nullopt);
    EXPECT_EQ(deep.remaining(), 0u);
    // The tree still holds the 64 levels read before; the refusal of the 65th must empty it and
    // not leave the earlier result.
    memory_stream deeper(nested(65));
    EXPECT_EQ(agent::read_devtree_list(deeper, tree, nullptr),
              "data out of range in read_devtree_list");
    EXPECT_TRUE(tree.empty());
}

TEST(TreeReader, ActionsOfACheckinAnswerBecomeActionDevnodes) {
    // The answer is read in pieces, in the order of its fields: the leading flags, the action
    // groups, the rescan flag and the end. Each call starts where the one before stopped, so none
    // can be left out or moved.
    protocol::CheckinResp resp;
    resp.checkinAck = true;
    resp.upgradeAvailable = true;
    auto group = std::make_unique<protocol::ActionConfGroup>();
    group->id = "action";
    auto sub = std::make_unique<protocol::ActionConfGroup>();
    sub->id = "restart";
    auto conf = std::make_unique<protocol::ActionConf>();
    conf->id = "web";
    sub->actions.emplace_back(std::move(conf));
    group->groups.emplace_back(std::move(sub));
    resp.actionGroups.emplace_back(std::move(group));
    resp.rescan = true;
    memory_stream io(serverEncode(resp));
    agent::checkin_answer answer;
    ASSERT_EQ(agent::read_checkin_resp_incomplete(io, answer, 0), std::nullopt);
    EXPECT_TRUE(answer.checkin_ack);
    EXPECT_FALSE(answer.conf_changed);
    EXPECT_TRUE(answer.upgrade_available);
    agent::devtree_list actions;
    ASSERT_EQ(agent::read_action_conf_list(io, actions, nullptr), std::nullopt);
    // Starts as false, so the true checked below must have come from the stream.
    bool scan = false;
    ASSERT_EQ(agent::read_bool(io, scan, 0), std::nullopt);
    EXPECT_TRUE(scan);
    ASSERT_EQ(agent::skip_to_eol(io), std::nullopt);
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_EQ(actions[0]->children.size(), 1u);
    const agent::devtree& restart = *actions[0]->children[0];
    EXPECT_EQ(restart.parent, actions[0].get());
    ASSERT_EQ(restart.devnodes.size(), 1u);
    EXPECT_EQ(restart.devnodes[0]->id, "web");
    EXPECT_EQ(restart.devnodes[0]->type, agent::kAgentAction);
    // The value an action has in place of an interval. Unlike the frequency of a configured check
    // it is not forced to 1.
    EXPECT_EQ(restart.devnodes[0]->frequency, -1);
    EXPECT_EQ(restart.devnodes[0]->group, &restart);
}

// A device tree with queued results, for the check-in writer.
struct Results {
    agent::devtree_list tree;

    // Uses the group of that name when there is one and makes it otherwise. The reference returned
    // stays valid while more nodes are added, because the list holds pointers and its growth does
    // not move the nodes.
    agent::devnode& add(const char* group, const char* id, int32_t type) {
        agent::devtree* g = agent::find_top(tree, group);
        if (g == nullptr) {
            tree.push_back(std::make_unique<agent::devtree>());
            // Fetched again from the list, which owns the new group from here on.
            g = tree.back().get();
            g->name = group;
        }
        auto node = agent::alloc_devnode();
        node->id = id;
        node->type = type;
        node->group = g;
        g->devnodes.push_back(std::move(node));
        return *g->devnodes.back();
    }
    // Results are written in the order they are queued here. The time is the agent's local one,
    // and a null comment leaves the result without one.
    static void queue(agent::devnode& node, int64_t time, const char* comment, int32_t value = 0) {
        agent::resnode r = agent::alloc_resnode();
        r.time = time;
        if (comment != nullptr) r.comment = comment;
        r.value = value;
        node.results.push_back(r);
    }
};

std::list<protocol::Owned<protocol::CheckResult>> decodeResults(const std::string& body) {
    // checkin_write_devtree writes bare results, which are no message yet. These octets put the
    // start of a check-in request and of its result list before them and close both behind them.
    auto message = serverDecode(hex("6A 80 30 80") + body + hex("00 00 00 00"));
    auto* request = dynamic_cast<protocol::CheckinReq*>(message.get());
    // An EXPECT, because ASSERT returns without a value and cannot stand in a function that
    // returns one; hence the separate test for null after it.
    EXPECT_NE(request, nullptr);
    if (request == nullptr) return {};
    // Moved out, since message owns the request and is destroyed on return.
    return std::move(request->results);
}

TEST(CheckinWriter, EveryTypeSendsItsValueAsTheServerReadsIt) {
    Results r;
    agent::devnode& disk = r.add("fs", "C:", agent::kIntegerContinuous);
    disk.server_id = "12.1.7";
    Results::queue(disk, 1000, "first", 1);
    Results::queue(disk, 1010, "second", 2);
    Results::queue(disk, 1020, "third", 3);
    agent::devnode& proc = r.add("proc", "init", agent::kProcessPresence);
    Results::queue(proc, 1000, nullptr, 5);
    agent::devnode& log = r.add("log", "syslog", agent::kLog);
    Results::queue(log, 1000, nullptr);
    // Longer than the 65536 characters a log text may have when sent, so the decoded value below
    // is cut to that length.
    log.results.back().log_text = std::string(70000, 'l');
    agent::devnode& temp = r.add("perf", "t", agent::kRealContinuous);
    // A failed reading has a comment but no value; it goes out as 0.0 with the comment and not as
    // null.
    Results::queue(temp, 1000, "sensor failed");
    agent::devnode& act = r.add("action", "web", agent::kAgentAction);
    // The temporary string lives until the call ends, which is long enough because queue copies
    // the text into the result.
    Results::queue(act, 1000, std::string(200, 'c').c_str());
    // A type the writer has no value form for. The result is still sent, with a null value, and is
    // not dropped.
    agent::devnode& odd = r.add("odd", "x", 14);
    Results::queue(odd, 1000, nullptr);

    memory_stream io;
    uint32_t allowance = 100;
    uint32_t past = allowance;
    ASSERT_EQ(agent::checkin_write_devtree(io, r.tree, allowance, past, 5), std::nullopt);
    // One is taken off for each result: three of the disk and one each of the other five nodes
    // make 8, and 100 - 8 leaves 92.
    EXPECT_EQ(allowance, 92u);
    auto results = decodeResults(io.output());
    ASSERT_EQ(results.size(), 8u);
    auto at = [&](int i) -> const protocol::CheckResult& {
        return **std::next(results.begin(), i);
    };
    // The offset of 5 is subtracted from the local time, so 1000 becomes 995 on the server's
    // clock.
    EXPECT_EQ(at(0).checkTime, 995);
    // Of several results of one node the last written carries its comment; "first" and "second"
    // are left out and "third" is sent.
    EXPECT_EQ(at(0).comment, "");
    EXPECT_EQ(at(0).objectId, "12.1.7");
    EXPECT_EQ(at(0).path, (std::list<std::string>{"fs", "C:"}));
    EXPECT_EQ(dynamic_cast<protocol::BerIntegerTemplate<int32_t>&>(*at(0).value).value(), 1);
    EXPECT_EQ(at(1).comment, "");
    // The object id goes with the first result of a node and is not repeated for those that
    // follow.
    EXPECT_EQ(at(1).objectId, "");
    EXPECT_EQ(at(2).comment, "third");
    EXPECT_EQ(at(2).checkTime, 1015);
    // The positions follow the order of the nodes: 0 to 2 are the disk, then come the process, the
    // log, the real value, the action and the unknown type.
    EXPECT_EQ(dynamic_cast<protocol::BerIntegerTemplate<int32_t>&>(*at(3).value).value(), 5);
    EXPECT_EQ(dynamic_cast<protocol::BerString&>(*at(4).value).value().size(), 65536u);
    EXPECT_EQ(dynamic_cast<protocol::BerReal&>(*at(5).value).value(), 0.0);
    EXPECT_EQ(at(5).comment, "sensor failed");
    EXPECT_NE(dynamic_cast<protocol::BerNull*>(at(6).value.get()), nullptr);
    // Comments are cut to 128 characters; 200 were queued.
    EXPECT_EQ(at(6).comment, std::string(128, 'c'));
    EXPECT_NE(dynamic_cast<protocol::BerNull*>(at(7).value.get()), nullptr);
}

TEST(CheckinWriter, TheAllowanceStopsTheWalkAndTheRemovalFollowsIt) {
    Results r;
    agent::devnode& a = r.add("fs", "a", agent::kIntegerContinuous);
    agent::devnode& b = r.add("fs", "b", agent::kIntegerContinuous);
    // Each result has its own second, so the allowance can stop between any two of them and
    // nothing has to follow past it.
    for (int i = 0; i < 60; ++i) Results::queue(a, i, "a");
    for (int i = 0; i < 60; ++i) Results::queue(b, i, "b");
    EXPECT_EQ(agent::count_results(r.tree), 120u);

    memory_stream first;
    uint32_t allowance = 50;
    uint32_t past = allowance;
    ASSERT_EQ(agent::checkin_write_devtree(first, r.tree, allowance, past, 0), std::nullopt);
    EXPECT_EQ(allowance, 0u);
    auto sent = decodeResults(first.output());
    ASSERT_EQ(sent.size(), 50u);
    // Only the last one sent carries its comment: one was left in the
    // allowance.
    EXPECT_EQ(sent.front()->comment, "");
    EXPECT_EQ(sent.back()->comment, "a");
    // Takes away what the writer marked as written, 50 of the 60 in a, and leaves b alone as the
    // walk did not reach it.
    agent::remove_sent_results(r.tree);
    EXPECT_EQ(a.results.size(), 10u);
    EXPECT_EQ(b.results.size(), 60u);

    memory_stream second;
    allowance = 100;
    past = allowance;
    ASSERT_EQ(agent::checkin_write_devtree(second, r.tree, allowance, past, 0), std::nullopt);
    // The 10 left in a and all 60 of b, within an allowance of 100.
    EXPECT_EQ(decodeResults(second.output()).size(), 70u);
    agent::remove_sent_results(r.tree);
    EXPECT_EQ(agent::count_results(r.tree), 0u);
}

// The allowance running out inside a queue, among results of one second:
// the rest of that second follows, past the allowance as far as `past`
// goes, and only the last result written carries the comment. The removal
// takes exactly what was written; the next devnode waits for the next
// check-in, and what lay beyond `past` goes out at the next second.
TEST(CheckinWriter, TheRestOfASecondFollowsPastTheAllowanceAndLeavesWithIt) {
    Results r;
    agent::devnode& a = r.add("log", "a", agent::kIntegerContinuous);
    agent::devnode& b = r.add("log", "b", agent::kIntegerContinuous);
    // All in the second 1000 and with the same value, so the server could not tell a late one from
    // one that was sent again.
    for (int i = 0; i < 120; ++i) Results::queue(a, 1000, "a", 7);
    Results::queue(b, 1000, "b");

    memory_stream first;
    uint32_t allowance = 40;
    // Given smaller than the rest of the second on purpose: 40 results use up the allowance, 30
    // more follow through past, and 50 of the 120 have to stay behind.
    uint32_t past = 30;
    ASSERT_EQ(agent::checkin_write_devtree(first, r.tree, allowance, past, 0), std::nullopt);
    EXPECT_EQ(allowance, 0u);
    // Both budgets are counted down in place, so a caller can see how much of each was used.
    EXPECT_EQ(past, 0u);
    auto sent = decodeResults(first.output());
    ASSERT_EQ(sent.size(), 70u);
    for (const auto& result : sent) EXPECT_EQ(result->checkTime, 1000);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const auto& result) { return !result->comment.empty(); }),
              1);
    EXPECT_EQ(sent.back()->comment, "a");
    agent::remove_sent_results(r.tree);
    EXPECT_EQ(a.results.size(), 50u);
    // Although b has a single result, it gets nothing from past, which serves the second already
    // begun in a.
    EXPECT_EQ(b.results.size(), 1u);

    memory_stream second;
    allowance = 100;
    past = allowance;
    ASSERT_EQ(agent::checkin_write_devtree(second, r.tree, allowance, past, 0), std::nullopt);
    sent = decodeResults(second.output());
    ASSERT_EQ(sent.size(), 51u);
    // The server has 1000 from the first check-in, so the remaining 50 move to 1001. The one of b
    // keeps 1000, since each node counts what was brought for itself.
    EXPECT_EQ(sent.front()->checkTime, 1001);
    EXPECT_EQ(std::next(sent.begin(), 49)->get()->checkTime, 1001);
    EXPECT_EQ(sent.back()->checkTime, 1000);
    agent::remove_sent_results(r.tree);
    EXPECT_EQ(agent::count_results(r.tree), 0u);
}

// A second written whole by a check-in that failed (nothing removed) goes
// again whole with the next one, however small its budget has become and
// however little is left of `past`: the rest of it in a later check-in
// would be taken for results the server took before, had it taken the
// first part of the second from the one that failed.
TEST(CheckinWriter, ASecondSentBeforeGoesAgainWholeWhateverTheBudget) {
    Results r;
    agent::devnode& a = r.add("log", "a", agent::kIntegerContinuous);
    // The second 1000 takes the allowance of 100 and 50 of past in the first check-in; the single
    // result at 1001 belongs to a new second and waits.
    for (int i = 0; i < 150; ++i) Results::queue(a, 1000, "a", 7);
    Results::queue(a, 1001, "a", 7);

    memory_stream failed;
    uint32_t allowance = 100;
    uint32_t past = allowance;
    ASSERT_EQ(agent::checkin_write_devtree(failed, r.tree, allowance, past, 0), std::nullopt);
    ASSERT_EQ(decodeResults(failed.output()).size(), 150u);

    memory_stream again;
    // Far less than the 150 results already written once. No removal took place in between, which
    // is how the writer knows them as sent before.
    allowance = 50;
    past = allowance;
    ASSERT_EQ(agent::checkin_write_devtree(again, r.tree, allowance, past, 0), std::nullopt);
    const auto sent = decodeResults(again.output());
    ASSERT_EQ(sent.size(), 150u);
    for (const auto& result : sent) EXPECT_EQ(result->checkTime, 1000);
    // What went again took nothing of what new results may follow with.
    EXPECT_EQ(past, 50u);
    agent::remove_sent_results(r.tree);
    // The repeat covered the old second and went no further, so the result at 1001 is still
    // queued.
    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results.front().time, 1001);
}

// The server times one check's results go out with over check-ins: the
// local times queued before each, the offset measured then, whether the
// server acknowledged it (the results written then leave the queue), and
// the server times written. The server takes a result at a second an
// earlier check-in brought of the check, saying the same, for that one
// sent again, and drops one older than the newest it took.
struct TimesStep {
    std::vector<int64_t> queued;
    // Local time minus server time: 5 makes a local 1000 into 995, and -100 makes it into 1100.
    int64_t offset;
    // When false the results stay queued and are written again by the next step, in front of that
    // step's own.
    bool acknowledged;
    std::vector<int32_t> sent;
};
struct TimesCase {
    const char* what;
    std::vector<TimesStep> steps;
};

TEST(CheckinWriter, ANewResultGoesOutAfterEverySecondAnEarlierCheckInBrought) {
    // The server time is the local time less the offset, raised to one past the newest second an
    // earlier check-in brought when it would not be later. With 1000 brought, a local 1001 at
    // offset 1 gives 1000 and is raised to 1001; 1001 and 1002 at offset 5 give 996 and 997 and
    // both become 1001. Results written before keep their times whatever the offset is now: 1000
    // and 1001 go again as they were, and the new one follows at 1002.
    const TimesCase cases[] = {
        {"its own time on the server's clock",
         {{{1000, 1001}, 5, true, {995, 996}}, {{1010}, 5, true, {1005}}}},
        {"the same local second after a check-in",
         {{{1000, 1000}, 0, true, {1000, 1000}}, {{1000, 1000}, 0, true, {1001, 1001}}}},
        {"a later second the offset moved onto the check-in before's",
         {{{1000}, 0, true, {1000}}, {{1001}, 1, true, {1001}}}},
        {"a later second that the offset moved back",
         {{{1000}, 0, true, {1000}}, {{1001, 1002}, 5, true, {1001, 1001}}}},
        {"sent again with their times, then a new one after them",
         {{{1000, 1001}, 0, false, {1000, 1001}}, {{1001}, 3, true, {1000, 1001, 1002}}}},
        {"taken before and after the clock stepped back, in one check-in",
         {{{1000, 905}, -100, true, {1100, 1100}}, {{910}, -100, true, {1101}}}},
    };
    // Within one check-in times must not fall but may repeat. At offset -100 the last case turns
    // 1000 into 1100 and 905 into 1005, which is raised to 1100 as well; the next check-in, with
    // 910 giving 1010, has to go past that to 1101.
    for (const TimesCase& c : cases) {
        SCOPED_TRACE(c.what);
        Results r;
        // Kept for all steps of a case, because the node carries what earlier check-ins brought
        // from one step to the next.
        agent::devnode& node = r.add("fs", "C:", agent::kIntegerContinuous);
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE("check-in " + std::to_string(k + 1));
            const TimesStep& step = c.steps[k];
            for (const int64_t t : step.queued) Results::queue(node, t, nullptr);
            memory_stream io;
            uint32_t allowance = 50;
            uint32_t past = allowance;
            ASSERT_EQ(agent::checkin_write_devtree(io, r.tree, allowance, past, step.offset),
                      std::nullopt);
            std::vector<int32_t> times;
            for (const auto& result : decodeResults(io.output()))
                times.push_back(result->checkTime);
            EXPECT_EQ(times, step.sent);
            // This stands for the server's acknowledgement; without it the node keeps its results
            // and the times they went out with.
            if (step.acknowledged) agent::remove_sent_results(r.tree);
        }
    }
}

TEST(CheckinWriter, RunActionsAndEmptyGroupsArePruned) {
    Results r;
    agent::devnode& ran = r.add("action", "ran", agent::kAgentAction);
    // A next_run that is set marks an action as having run. With no results left to send it can be
    // removed.
    ran.next_run = 5;
    agent::devnode& waiting = r.add("action", "waiting", agent::kAgentAction);
    (void)waiting;
    agent::devnode& queued = r.add("other", "queued", agent::kAgentAction);
    queued.next_run = 5;
    // This action ran as well, but its result has not been sent, so the node and its group must
    // stay.
    Results::queue(queued, 1, nullptr);
    agent::devnode& gone = r.add("gone", "x", agent::kAgentAction);
    gone.next_run = 1;
    // Afterwards ran and gone refer to destroyed nodes and must not be used; the checks below go
    // through the tree.
    agent::prune_action_tree(r.tree);
    // The group "gone" lost its one node and went with it, while "action" still has the one that
    // waits.
    ASSERT_EQ(r.tree.size(), 2u);
    ASSERT_EQ(r.tree[0]->devnodes.size(), 1u);
    EXPECT_EQ(r.tree[0]->devnodes[0]->id, "waiting");
    EXPECT_EQ(r.tree[1]->name, "other");
}

// The command pipe's downtime command over a memory stream.
struct CommandCase {
    const char* label;
    const char* command;
    std::string answer_octets;  // the server's answer
    // Null where the expected text has to be built at run time; the instantiation below fills it
    // in before a test sees it.
    const char* reply;
    int32_t minutes;  // asked for; 0: nothing sent
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

// Called while the static table of cases is initialised, so it runs before main and may not rely
// on anything a fixture sets up.
std::string downtimeAnswer(bool success, const std::string& message) {
    protocol::DowntimeResp resp;
    resp.success = success;
    resp.message = message;
    return serverEncode(resp);
}

TEST_P(Commands, AnswerInTheBuffer) {
    memory_stream io(GetParam().answer_octets);
    char buffer[1024] = {};
    // The command goes in and the reply comes out through the same buffer, so the reply replaces
    // the command.
    std::snprintf(buffer, sizeof buffer, "%s", GetParam().command);
    agent::handle_command(io, buffer);
    EXPECT_STREQ(buffer, GetParam().reply);
    // A refused command must fail before the connection is used; asking the server for 0 minutes
    // would be as wrong as asking for none.
    if (GetParam().minutes == 0) {
        EXPECT_TRUE(io.output().empty());
        return;
    }
    auto sent = serverDecode(io.output());
    auto* request = dynamic_cast<protocol::DowntimeReq*>(sent.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->downtimeInMinutes, GetParam().minutes);
}

// The number may carry a base prefix, so 0x1e is 30, and 0 is treated like a word that is no
// number. The size cases lie on both sides of the limit for a buffer of 1024: a message of 1014
// characters is passed on, one of 1015 is refused although the request had already been sent.
const CommandCase kCommands[] = {
    {"Fifteen", "DOWN 15", downtimeAnswer(true, "until 12:00"), "OK until 12:00", 15},
    {"BasePrefix", "DOWN 0x1e", downtimeAnswer(false, "no rights"), "FAILURE no rights", 30},
    {"Zero", "DOWN 0", "", "FAILED Not a number in DOWN command.", 0},
    {"NoNumber", "DOWN soon", "", "FAILED Not a number in DOWN command.", 0},
    {"Unknown", "STATUS", "", "FAILED unknown command.", 0},
    {"AnswerTooBig", "DOWN 5", downtimeAnswer(true, std::string(1024 - 9, 'm')),
     "FAILED request_downtime: message too big", 5},
    {"AnswerJustFits", "DOWN 5", downtimeAnswer(true, std::string(1024 - 10, 'm')), nullptr, 5},
    {"NoAnswer", "DOWN 5", "", "FAILED request_downtime: Peer closed connection unexpectedly", 5},
};

INSTANTIATE_TEST_SUITE_P(Downtime, Commands, ::testing::ValuesIn([] {
                             // A copy, because the table is constant and one reply must still be
                             // filled in.
                             std::vector<CommandCase> cases(std::begin(kCommands),
                                                            std::end(kCommands));
                             // Static, since the cases keep just a pointer to the text and the
                             // tests run long after this lambda has returned. "OK " and 1014
                             // letters make 1017 characters.
                             static const std::string fits = "OK " + std::string(1014, 'm');
                             for (CommandCase& c : cases)
                                 if (c.reply == nullptr) c.reply = fits.c_str();
                             return cases;
                         }()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Exchange, TheTimeOffsetIsTakenAtTheMiddleOfTheRoundTrip) {
    protocol::ServerTimeResp resp;
    resp.serverTimeSec = 995;
    // The microseconds do not enter the result; the offset is in whole seconds.
    resp.serverTimeUSec = 5;
    // The agent's clock when the request is sent and when the answer has come, a round trip of 3
    // seconds.
    std::deque<int64_t> times = {1000, 1003};
    // Each reading uses up one entry, so the list must hold as many times as synchronise_time asks
    // for.
    session.clock = [&] {
        const int64_t t = times.front();
        times.pop_front();
        return t;
    };
    agent::ber_io_ptr io = std::make_unique<memory_stream>(serverEncode(resp));
    ASSERT_EQ(agent::synchronise_time(io, session), std::nullopt);
    // 1003 - 3 / 2 - 995 with integer division.
    EXPECT_EQ(session.time_offset, 7);
    // The cast is valid because success leaves the connection in place; on failure io would be
    // null here.
    auto sent = serverDecode(static_cast<memory_stream&>(*io).output());
    auto* request = dynamic_cast<protocol::ServerTimeReq*>(sent.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->agentTimeSec, 1000);
    EXPECT_EQ(request->agentTimeUSec, 0);
    EXPECT_TRUE(loggedLine("Time offset is 7"));

    // A failure closes the connection.
    times = {1000};
    // One time is enough: the wrong tag ends the attempt before the second reading of the clock.
    agent::ber_io_ptr broken = std::make_unique<memory_stream>(hex("62 80 00 00"));
    EXPECT_EQ(agent::synchronise_time(broken, session),
              "Wrong tag (19) encountered in read_server_time_resp");
    // The pointer is passed by reference, so the function can destroy the stream and leave null,
    // by which the caller sees that the connection is gone.
    EXPECT_EQ(broken, nullptr);
}

}  // namespace
