// The scripted agent's side of the front end's program tests: a database
// of one node ("host" in "Top", with its key state and agent status) that
// answers the front end's selects, updates and creates, a run of the
// scripted agent (scripted_agent.py) with its output lines, and the fixture
// that starts the front end with the real key service.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "tests/server/socketio/program_harness.h"

namespace sockettest {

// The 1024-bit group of RFC 2409 (generator 2).
const char kPrime[] =
    "17976931348623159077083915679378745319786029604875601170644442368419718021615851936894783379"
    "58649255415021805654859805036464405481992391000507928770033558166392295531362390765087357599"
    "14822574862575007425302077447712589550957937778424442426617334727629299387668709205606050270"
    "810842907692932019128194467627007";

// These numbers are property names in the database. 220 to 224 are the ones nodeResult fills in
// for the node; 223 and 224 exist on the agent status as well, with values of their own.
constexpr uint32_t kKeyPrime = 220;
constexpr uint32_t kKeyGenerator = 221;
constexpr uint32_t kKeySecret = 222;
constexpr uint32_t kKeySession = 223;
constexpr uint32_t kSessionKeyExpire = 224;
constexpr uint32_t kHasDownloaded = 256;
constexpr uint32_t kHasDownloadedDate = 257;

// Makes a property that is present and typed but has no value. P has to be the type the property
// would have with a value, since readers such as decimalOf cast to it.
template <typename P>
tql::property_ptr nullOf(uint32_t id) {
    auto p = P::create(id, {});
    p->is_null = true;
    return tql::property_ptr(std::move(p));
}

inline tql::property_ptr bignumOf(uint32_t id, const std::string& decimal) {
    security::BigNum n;
    n.assignDecimal(decimal);
    return tql::property_ptr(tql::property_bignum_t::create(id, n));
}

// Gives an empty string for a null pointer, for a property of another type and for a null value,
// so a caller can compare the result without checking first. The cast of a null pointer is itself
// null.
inline std::string decimalOf(const tql::property_t* p) {
    const auto* n = dynamic_cast<const tql::property_bignum_t*>(p);
    return n == nullptr || n->is_null ? std::string() : n->value.toString();
}

// An absent property and a null one both read as an empty string, so this cannot tell them from a
// text that is empty.
inline std::string textOf(const tql::property_t* p) {
    std::string s;
    if (p != nullptr && !p->is_null) p->getString(s);
    return s;
}

// Gives 0 for an absent or null date, which a test can tell from any present-day time.
inline int64_t dateOf(const tql::property_t* p) {
    int64_t t = 0;
    if (p != nullptr && !p->is_null) p->getDate(t);
    return t;
}

// The one node of the test's database ("host" in "Top"), its key state and
// its agent status, answering the front end's selects, updates and creates.
struct Station {
    tql::id_t domain{3, 10};
    tql::id_t node{7, 42};
    tql::id_t status{60, 5};
    // When false, the domain is still found but has no node below it, selects by the node's id
    // come back empty, and updates are not affected.
    bool exists = true;
    // Nodes whose name matches in the domain.
    int matches = 1;
    // An update must carry the current version or it is answered with status 3. Every applied
    // change raises the second number, so {1, 1} becomes {1, 2}.
    tql::version_t nodeVersion{1, 1};
    tql::version_t statusVersion{1, 1};
    tql::property_map nodeProperties;
    // Set by statusHallmark or by an accepted create. While it is false the status can be neither
    // selected nor updated, and once it is true a further create is refused.
    bool hasStatus = false;
    tql::property_map statusProperties;
    // Statuses the node's updates answer first, one each.
    std::vector<int32_t> nodeUpdateFailures;

    // One applied update or create. The id is that of the node or of the status, and the
    // properties are only those the change itself carried, not the whole state after it.
    struct Change {
        tql::id_t id;
        tql::property_map properties;
    };
    // The test's own answers, tried first: a select it answers (true), a
    // change it answers (an event).
    std::function<bool(const dbms::Tql_Select_Data&, dbms::Return_Tql_Select_Data&)> moreSelects;
    // A null event means the change is not the test's, and the database below answers it.
    std::function<std::unique_ptr<queues::event>(const queues::event&)> moreChanges;

    // Every update and create, in order (a create under its new id).
    std::vector<Change> changes;

    void master(const std::string& k) { nodeProperties[kKeySecret] = bignumOf(kKeySecret, k); }
    // Puts the status in place as if it had been there from the start: the version is not raised
    // and nothing is added to changes, so tests see only what the front end wrote.
    void statusHallmark(const std::string& hallmark, int64_t expiry) {
        hasStatus = true;
        statusProperties[kKeySession] = tql::property_string_t::create(kKeySession, hallmark);
        statusProperties[kSessionKeyExpire] =
            tql::property_date_t::create(kSessionKeyExpire, expiry);
    }
    // The last value a change gave the property, or null.
    const tql::property_t* changed(uint32_t property) const {
        // Goes from the newest change to the oldest and looks at node and status alike. For 223,
        // which both can have, the later of the two wins. A property changed to null still gives a
        // pointer; nullptr means it was never changed.
        for (auto c = changes.rbegin(); c != changes.rend(); ++c)
            if (auto it = c->properties.find(property); it != c->properties.end())
                return it->second.get();
        return nullptr;
    }

    // Without the key state the result holds only class, id and version. With it, the five key
    // properties are always present, and the agent status hangs below the node if there is one.
    std::unique_ptr<tql::select_result_t> nodeResult(bool keyState) const {
        auto n = std::make_unique<tql::select_result_t>();
        n->class_ = classid::Node;
        n->id = node;
        n->version = nodeVersion;
        if (!keyState) return n;
        // The nulls go in first and the stored values over them. In the other order the nulls
        // would wipe the values the test had set.
        for (uint32_t p : {kKeyPrime, kKeyGenerator, kKeySecret})
            n->properties[p] = nullOf<tql::property_bignum_t>(p);
        n->properties[kKeySession] = nullOf<tql::property_string_t>(kKeySession);
        n->properties[kSessionKeyExpire] = nullOf<tql::property_date_t>(kSessionKeyExpire);
        for (const auto& [p, v] : nodeProperties) n->properties[p] = v;
        if (hasStatus) n->children.emplace_back(statusResult());
        return n;
    }
    // Used both as the child of the node and as the answer to a select of the status itself, so
    // the two views always agree on values and version.
    std::unique_ptr<tql::select_result_t> statusResult() const {
        auto s = std::make_unique<tql::select_result_t>();
        s->class_ = classid::NodeAgentStatus;
        s->id = status;
        s->version = statusVersion;
        s->properties[kKeySession] = nullOf<tql::property_string_t>(kKeySession);
        s->properties[kSessionKeyExpire] = nullOf<tql::property_date_t>(kSessionKeyExpire);
        for (const auto& [p, v] : statusProperties) s->properties[p] = v;
        return s;
    }

    // Tries the test's own answer first, then goes by the class of the pattern's root. True means
    // that the answer is complete, possibly with no rows; false means that this database does not
    // handle the select.
    bool select(const queues::event& e, queues::event_of<queues::RETURN_TQL_SELECT>& answer) {
        const auto& select = FrontEndDaemon::payload<queues::TQL_SELECT>(e);
        if (moreSelects && moreSelects(select, answer.payload)) return true;
        const tql::select_node_t& pattern = *select.pattern;
        // The node must be the only root: a select that names it together with other ids does not
        // count.
        const bool atNode = exists && select.root_ids == queues::id_list{node};
        if (pattern.class_ == classid::Domain && !pattern.next.empty()) {
            auto d = domainNode(domain, "Top");
            for (int i = 0; exists && i < matches; ++i) {
                // Several matches get consecutive ids. With matches at 2 the domain holds 7.42 and
                // 7.43, both called host, and only the first is the node the database really
                // keeps.
                auto n = resultNode(classid::Node, {node[0], node[1] + uint32_t(i)}, "host");
                d->children.emplace_back(std::move(n));
            }
            answer.payload.res.emplace_back(std::move(d));
        } else if (pattern.class_ == classid::Node && atNode) {
            // Only a pattern with flags of exactly 4 gets the key properties and the status; any
            // other gets the bare node.
            answer.payload.res.emplace_back(nodeResult(pattern.flags == 4));
        } else if (pattern.class_ == classid::NodeAgentStatus && hasStatus &&
                   select.root_ids == queues::id_list{status}) {
            answer.payload.res.emplace_back(statusResult());
        } else {
            // A node or status that is not there is an answer without rows, not an unhandled
            // select. Other classes, and a domain pattern without children, are left unhandled.
            return pattern.class_ == classid::Node || pattern.class_ == classid::NodeAgentStatus;
        }
        return true;
    }

    // Anything that is not a create is read as an update below, so events of other types must be
    // answered by moreChanges. Refusals leave properties and the list of changes as they were.
    std::unique_ptr<queues::event> change(const queues::event& e) {
        if (moreChanges)
            if (std::unique_ptr<queues::event> answer = moreChanges(e)) return answer;
        if (e.type == queues::TQL_CREATE) {
            const auto& create = FrontEndDaemon::payload<queues::TQL_CREATE>(e);
            auto reply =
                std::make_unique<queues::event_of<queues::RETURN_TQL_CREATE>>(0, e.inresponse);
            // Only the status can be created, only below the node and only once. Any other create
            // gets status 4, which includes a second status for the same node.
            if (create.parent_id != node || create.class_ != classid::NodeAgentStatus ||
                hasStatus) {
                reply->payload.status = 4;
                return reply;
            }
            hasStatus = true;
            statusProperties.clear();
            // Must run before the reply is filled, since it raises the version: a status created
            // at {1, 1} is reported as {1, 2}, which the next update has to carry.
            apply(status, statusProperties, statusVersion, create.properties);
            reply->payload.new_id = status;
            reply->payload.new_version = statusVersion;
            return reply;
        }
        const auto& update = FrontEndDaemon::payload<queues::TQL_UPDATE>(e);
        auto reply = std::make_unique<queues::event_of<queues::RETURN_TQL_UPDATE>>(0, e.inresponse);
        const bool atNode = update.id == node;
        // The status counts as a target only while it exists, so an update sent before its
        // creation gets 4, like one for an unknown id.
        if (!atNode && !(hasStatus && update.id == status)) {
            reply->payload.status = 4;
            return reply;
        }
        tql::version_t& version = atNode ? nodeVersion : statusVersion;
        // Comes before the version check, so a planned status is used up by the next node update
        // whatever version it carries, and that update is not applied. Updates of the status leave
        // the list alone.
        if (atNode && !nodeUpdateFailures.empty()) {
            reply->payload.status = nodeUpdateFailures.front();
            nodeUpdateFailures.erase(nodeUpdateFailures.begin());
            // The concurrent change that a status 3 reports.
            if (reply->payload.status == 3) ++version.second;
            return reply;
        }
        if (!tql::versionEqual(version, update.version)) {
            reply->payload.status = 3;
            return reply;
        }
        apply(update.id, atNode ? nodeProperties : statusProperties, version, update.properties);
        reply->payload.new_version = version;
        return reply;
    }

    // Stores the properties and records the change as one step. Properties the change does not
    // name keep their values, and the version rises once per change, however many properties it
    // has.
    void apply(const tql::id_t& id, tql::property_map& into, tql::version_t& version,
               const tql::property_vector& properties) {
        Change c{id, {}};
        for (const auto& p : properties) {
            into[p->name] = p;
            c.properties[p->name] = p;
        }
        changes.push_back(std::move(c));
        ++version.second;
    }
};

// One run of the scripted agent; its lines once it has ended.
class ScriptedAgent {
  public:
    // Starts the agent at once. It gets the port first and then the caller's arguments, each as
    // name=value. The daemon is kept by reference and must outlive this object.
    ScriptedAgent(FrontEndDaemon& d, const std::vector<std::string>& args) : d_(d) {
        // Counts over all runs in the process, so two agents of one test write to agent.1 and
        // agent.2 and not into the same file.
        static int runs = 0;
        output_ = d.directory() + "/agent." + std::to_string(++runs);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         KELVUN_SOCKETIO_TEST_DIR "/scripted_agent.py",
                                         "port=" + std::to_string(d.config.socketio_bind_port)};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = &d.spawnHelper(argv, output_);
    }
    // Runs the daemon's side until the agent has ended.
    bool finish() {
        const bool ended = d_.runUntil([&] { return FrontEndDaemon::finished(*child_); });
        // Starts at a failure value, so a child whose exit code cannot be read does not pass as a
        // success.
        int code = -1;
        child_->exitCode(code);
        return ended && code == 0;
    }
    // Runs the daemon's side until the agent has written the line.
    bool reach(const std::string& line) {
        // Reads the output file again at each check and wants the whole line to be equal, not just
        // its beginning.
        return d_.runUntil([&] {
            for (const std::string& l : lines())
                if (l == line) return true;
            return false;
        });
    }
    // Can be called while the agent is running and then gives what has been written so far. A file
    // that cannot be opened gives no lines.
    std::vector<std::string> lines() const {
        std::ifstream in(output_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The words after the first line that starts with the word.
    std::string after(const std::string& word) const {
        // The space is part of the comparison, so a longer word with the same beginning does not
        // match. For the line "offer 1 1", the word offer gives "1 1".
        for (const std::string& l : lines())
            if (l.compare(0, word.size() + 1, word + " ") == 0) return l.substr(word.size() + 1);
        return "";
    }

  private:
    FrontEndDaemon& d_;
    std::string output_;
    platform::ChildProcess* child_ = nullptr;
};

// The agent's lines against the expected ones, each expected line a prefix.
inline ::testing::AssertionResult linesStartWith(const std::vector<std::string>& got,
                                                 const std::vector<std::string>& expected) {
    // The lengths are compared first, which keeps the index valid for both lists and makes a
    // missing or surplus line a failure. On a mismatch the whole of both lists is printed.
    bool same = got.size() == expected.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
        same = got[i].compare(0, expected[i].size(), expected[i]) == 0;
    if (same) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "got:";
    for (const std::string& l : got) text << "\n  " << l;
    text << "\nexpected:";
    for (const std::string& l : expected) text << "\n  " << l << "...";
    return ::testing::AssertionFailure() << text.str();
}

// Joins the daemon harness to the test database. The daemon's callbacks reach db through this, so
// a test may change db in the middle of a run and the next answer shows it.
struct AgentAuth : ::testing::Test {
    FrontEndDaemon d;
    Station db;
    // Agents that agree a key need the key service; those that hold a
    // hallmark do not.
    bool keyService = true;

    void SetUp() override {
        d.config.allowed_candidate_nodes = 5;
        d.variables = {{"keypool_p1", kPrime}, {"keypool_g1", "2"}, {"keypool_uses_left1", "5"}};
        d.select = [this](const queues::event& e, auto& answer) { return db.select(e, answer); };
        d.change = [this](const queues::event& e) { return db.change(e); };
        // Has to come after the defaults, which it may override, and before startUp, which uses
        // them. It is also the last chance to switch keyService off.
        arrange();
        // A failed assertion in SetUp makes GoogleTest skip the test's body, so no agent is
        // started against a front end that is not running.
        ASSERT_TRUE(d.startUp()) << d.errors();
        if (keyService) {
            ASSERT_TRUE(d.startKeyService()) << d.helperErrors();
        }
    }
    // Does nothing by default, so a fixture without special needs gets the plain node with neither
    // key nor status.
    virtual void arrange() {}

    // Finds the part anywhere in a log line and ignores the line's other fields, such as its
    // level.
    bool logContains(const std::string& part) const {
        for (const LogLine& l : d.logs)
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<dbms::Put_IncidentLog_Data> incidents() const {
        std::vector<dbms::Put_IncidentLog_Data> out;
        for (const queues::event* e : d.sentTo(kDbms, queues::PUT_INCIDENTLOG))
            out.push_back(FrontEndDaemon::payload<queues::PUT_INCIDENTLOG>(*e));
        return out;
    }
    // The text must match in full, unlike in logContains, and the incident must belong to the
    // database's node with the given level.
    bool hasIncident(const std::string& text, int32_t level) const {
        for (const auto& i : incidents())
            if (i.text == text && i.level == level && i.host_id == db.node) return true;
        return false;
    }
    // These requests are sent to queue 0 and not to the database. The values keep the order of
    // sending, and repeated requests appear repeatedly, so a test can count them.
    std::vector<queues::queue_t> spawnRequests() const {
        std::vector<queues::queue_t> out;
        for (const queues::event* e : d.sentTo(0, queues::REQUEST_SPAWN_PROCESS))
            out.push_back(FrontEndDaemon::payload<queues::REQUEST_SPAWN_PROCESS>(*e).value);
        return out;
    }
};

}  // namespace sockettest
