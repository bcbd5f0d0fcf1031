// An agent's configuration end to end: the scripted agent sends its
// configuration request to the real kelvun-socketio, whose merge the
// test's database records operation by operation, and reads the answer; a
// first registration, an unchanged configuration, a 2.2 agent, the rate
// guard's refusal and a merge whose first group cannot be created.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/units.h"
#include "tests/server/socketio/agent_harness.h"
#include "tests/server/socketio/program_harness.h"

namespace sockettest {
namespace {

// Runs the scripted agent against the real front end, with CheckStore in the database's place.
// Configures ties them together: its hooks pass selects, creates, updates and deletes to the
// store, which changes its tree and notes each check operation as a line. A test arranges the
// stored state, calls run with a request and a list of steps, and compares the agent's output with
// the recorded operations. Flag updates and log lines can arrive after the agent has finished, so
// they are waited for with runUntil. The ids in the expected lines depend on the order of all
// creates in a test.
constexpr uint32_t kAgentReconfig = 216;
constexpr uint32_t kAgentRescan = 217;

tql::property_ptr text(uint32_t id, const std::string& value) {
    return tql::property_ptr(tql::property_string_t::create(id, value));
}

// Gives null when the id is not among the properties. The pointer belongs to the vector and is
// valid only as long as that entry is.
const tql::property_t* find(const tql::property_vector& properties, uint32_t id) {
    for (const auto& p : properties)
        if (p->name == id) return p.get();
    return nullptr;
}

// The node's agent checks as the database keeps them, changed by the front
// end's creates, updates and deletes, each recorded as one line.
struct CheckStore {
    // The root of the stored tree. Its id 22.1 is the parent that top-level groups are created in.
    std::unique_ptr<tql::select_result_t> agentChecks = group({22, 1}, "", "");
    // When false, selects return the node without this group and lookups by id find nothing, so a
    // create below it is refused.
    bool hasAgentChecks = true;
    // Left empty, it is sent as a null property, and the agent then reads a frequency of -1.
    tql::property_ptr checkinFrequency;
    // One counter serves all classes, host information included. In the first test agent, System
    // and OS take 100 to 102, so group sys becomes 22.103 and disk 22.104.
    uint32_t nextId = 100;
    std::vector<std::string> operations;
    // The host-information creates: class, parent and tag.
    std::vector<std::string> information;
    // The properties of every check create, by agentId.
    std::map<std::string, tql::property_vector> created;

    static std::unique_ptr<tql::select_result_t> group(const tql::id_t& id, const std::string& key,
                                                       const std::string& name) {
        auto g = std::make_unique<tql::select_result_t>();
        g->class_ = classid::CheckGroup;
        g->id = id;
        g->properties[520] = text(520, key);
        g->properties[51] = text(51, name);
        return g;
    }

    // Searches depth first below the given object and never matches that object itself. The parent
    // is written only on a hit, so a caller must test the result before using it.
    tql::select_result_t* find(tql::select_result_t& in, const tql::id_t& id,
                               tql::select_result_t** parent = nullptr) {
        for (auto& child : in.children) {
            if (child->id == id) {
                if (parent != nullptr) *parent = &in;
                return child.get();
            }
            if (auto* found = find(*child, id, parent)) return found;
        }
        return nullptr;
    }
    tql::select_result_t* find(const tql::id_t& id) {
        // The root needs its own comparison, since the search below looks at children only.
        if (hasAgentChecks && id == agentChecks->id) return agentChecks.get();
        return hasAgentChecks ? find(*agentChecks, id) : nullptr;
    }

    std::string keyOf(const tql::property_vector& properties) {
        // The qualification is needed: inside the struct the member find hides the free function.
        const tql::property_t* p = sockettest::find(properties, 520);
        // An operation without a key still gets a readable line, with "?" in the key's place.
        return p == nullptr ? "?" : textOf(p);
    }

    // The reply type has to fit the request, hence the template. Status 4 and this text appear in
    // the front end's log as "No parent(4)".
    template <queues::event_t Reply>
    std::unique_ptr<queues::event> refuse(const queues::event& e) {
        auto reply = std::make_unique<queues::event_of<Reply>>(0, e.inresponse);
        reply->payload.status = 4;
        reply->payload.details.push_back({0, "No parent"});
        return reply;
    }

    std::unique_ptr<queues::event> change(const queues::event& e) {
        if (e.type == queues::TQL_CREATE) {
            const auto& c = FrontEndDaemon::payload<queues::TQL_CREATE>(e);
            auto reply =
                std::make_unique<queues::event_of<queues::RETURN_TQL_CREATE>>(0, e.inresponse);
            // The number is used up before the class or the parent is looked at, so a refused
            // create also moves the ids of later ones on.
            reply->payload.new_id = {c.class_, nextId++};
            // Host information is noted but not put into the tree, and its parent is not looked
            // up. A tree search for 7.42 would find nothing, since the node is not part of the
            // store.
            if (c.class_ == classid::NodeInfoGroup || c.class_ == classid::NodeInfoLine) {
                const tql::property_t* tag = sockettest::find(c.properties, 1600);
                information.push_back(std::to_string(c.class_) + " " +
                                      tql::id_t::toString(c.parent_id) + " " + textOf(tag));
                return reply;
            }
            if (c.class_ != classid::CheckGroup && c.class_ != classid::Check) return nullptr;
            const std::string what = c.class_ == classid::Check ? "check " : "group ";
            // Recorded before the parent is looked up, so that a refused create shows in the list
            // too.
            operations.push_back("create " + what + keyOf(c.properties) + " in " +
                                 tql::id_t::toString(c.parent_id));
            tql::select_result_t* parent = find(c.parent_id);
            if (parent == nullptr) return refuse<queues::RETURN_TQL_CREATE>(e);
            auto object = std::make_unique<tql::select_result_t>();
            object->class_ = c.class_;
            object->id = reply->payload.new_id;
            // Storing the new object makes later creates find it as their parent, and the select
            // for the answer return it to the agent.
            for (const auto& p : c.properties) object->properties[p->name] = p;
            // Keeps the properties as they were sent at creation; an update changes the object in
            // the tree but not this copy. A second create with the same key replaces the entry.
            if (c.class_ == classid::Check) created[keyOf(c.properties)] = c.properties;
            parent->children.emplace_back(std::move(object));
            return reply;
        }
        if (e.type == queues::TQL_UPDATE) {
            const auto& u = FrontEndDaemon::payload<queues::TQL_UPDATE>(e);
            tql::select_result_t* object = find(u.id);
            // An object outside the tree is not the store's to change: null is returned and
            // nothing recorded.
            if (object == nullptr) return nullptr;
            operations.push_back("update " + keyOf(u.properties) + " " + tql::id_t::toString(u.id));
            // Only the properties named in the update are replaced; the others keep their stored
            // values.
            for (const auto& p : u.properties) object->properties[p->name] = p;
            return std::make_unique<queues::event_of<queues::RETURN_TQL_UPDATE>>(0, e.inresponse);
        }
        return nullptr;
    }

    std::unique_ptr<queues::event> remove(const queues::event& e) {
        const auto& d = FrontEndDaemon::payload<queues::TQL_DELETE>(e);
        // Recorded and answered whether or not the object exists. A delete carries only an id, so
        // the line has no key.
        operations.push_back("delete " + tql::id_t::toString(d.id));
        tql::select_result_t* parent = nullptr;
        // The object is removed from its parent's children and takes everything below it along,
        // which matches the single delete the merge sends for a whole group.
        if (find(*agentChecks, d.id, &parent) != nullptr)
            std::erase_if(parent->children, [&](const auto& c) { return c->id == d.id; });
        return std::make_unique<queues::event_of<queues::RETURN_TQL_DELETE>>(0, e.inresponse);
    }

    // The groups with only their active checks.
    static std::unique_ptr<tql::select_result_t> configured(const tql::select_result_t& g) {
        auto copy = std::make_unique<tql::select_result_t>();
        copy->class_ = g.class_;
        copy->id = g.id;
        copy->properties = g.properties;
        // Groups are kept even when no check in them is active, so the answer names them without
        // checks. A check whose property 502 is absent counts as inactive, as do those the merge
        // has just created.
        for (const auto& child : g.children) {
            if (child->class_ == classid::CheckGroup) {
                copy->children.emplace_back(configured(*child));
            } else if (const tql::property_t* a = child->findProperty(502); a != nullptr) {
                bool active = false;
                a->getBoolean(active);
                if (active)
                    copy->children.emplace_back(std::make_unique<tql::select_result_t>(*child));
            }
        }
        return copy;
    }

    // The stored checks (marks "$" on the agent-check group), the parasites
    // (none), the configured checks (the node marked "$"); the fired actions
    // are left to the station.
    bool select(const dbms::Tql_Select_Data& s, dbms::Return_Tql_Select_Data& answer,
                const tql::id_t& nodeId) {
        const tql::select_node_t& p = *s.pattern;
        // The emptiness test has to come before next[0] is read. Returning false says that the
        // select is not one for the store.
        if (p.class_ != classid::Node || p.next.empty() || p.next[0]->class_ != classid::CheckGroup)
            return false;
        const tql::select_node_t& second = *p.next[0];
        const bool stored = second.flags == 4;
        const bool answerSelect = p.flags == 4;
        // The flag alone does not tell this select apart, since the select for the answer may have
        // a third level too; hence the exclusion.
        const bool parasites = !second.next.empty() && second.next[0]->flags == 3 && !answerSelect;
        if (!stored && !answerSelect && !parasites) return false;
        auto node = std::make_unique<tql::select_result_t>();
        node->class_ = classid::Node;
        node->id = nodeId;
        // Only the select for the answer reads the check-in frequency, and an unset one must be
        // there as a null property.
        if (answerSelect) {
            if (checkinFrequency)
                node->properties[200] = checkinFrequency;
            else
                node->properties[200] = nullOf<tql::property_uint_t>(200);
        }
        // The stored tree goes out whole, for the merge has to see inactive checks as well; the
        // answer gets the active ones only. The parasite select receives the bare node.
        if (hasAgentChecks && !parasites)
            node->children.emplace_back(stored
                                            ? std::make_unique<tql::select_result_t>(*agentChecks)
                                            : configured(*agentChecks));
        answer.res.emplace_back(std::move(node));
        return true;
    }
};

// Sets no unit, descriptions or range. A fixture that wants the merge to find no difference has to
// add those itself.
std::unique_ptr<tql::select_result_t> storedCheck(const tql::id_t& id, const std::string& key,
                                                  const std::string& name, uint32_t type,
                                                  bool active) {
    auto c = std::make_unique<tql::select_result_t>();
    c->class_ = classid::Check;
    c->id = id;
    c->properties[520] = text(520, key);
    c->properties[51] = text(51, name);
    c->properties[513] =
        tql::property_ptr(std::make_unique<tql::property_enum_t>(513, type, 65554));
    c->properties[502] = tql::property_boolean_t::create(502, active);
    return c;
}

// The hallmark 5f is the one arrange puts into the agent status, and the name and domain return in
// the log lines that the tests look for.
const std::vector<std::string> kAgent = {"name=host",      "domain=Top",    "id=7.42",
                                         "hasMasterKey=1", "hasHallmark=1", "hallmark=5f"};

// The request of the tests: a heading and a line, the group sys with an
// integer check (range 0 to 200) and an uptime check and the sub-group disk
// with a real check.
const char kRequest[] = R"({"version": [1, 3, 8, 5153, 4],
  "hostInfo": [["System", ""], ["OS", "Linux"]],
  "groups": [{"id": "sys", "name": "System", "checks": [
      {"id": "load", "name": "Load", "type": 0, "unit": "%", "min": 0.0, "max": 200.0,
       "description": 1},
      {"id": "up", "name": "Up", "type": 4, "unit": "s", "description": 1}],
    "groups": [{"id": "disk", "name": "Disk", "checks": [
      {"id": "free", "name": "Free", "type": 7, "min": 0.0, "max": 100.0, "description": 1}]}]}],
  "descriptions": [[1, "ok", "warn", "bad"]]})";

struct Configures : AgentAuth {
    CheckStore store;

    void arrange() override {
        keyService = false;
        // Shows how the server list for the agent is formed: "a" has no port and gets the front
        // end's own, "b" keeps 4000, and localhost is left out. servers() builds the same list.
        d.config.cluster_members = "a,b:4000,localhost";
        db.master("777");
        db.statusHallmark("5f", utime_now().sec + 1000);
        // Both flags start as set, so a test can tell an update that clears them from no update at
        // all.
        db.statusProperties[kAgentReconfig] = tql::property_boolean_t::create(kAgentReconfig, true);
        db.statusProperties[kAgentRescan] = tql::property_boolean_t::create(kAgentRescan, true);
        // Property 254 holds 5153, the same number as in the version of kRequest, which keeps that
        // request from causing a version update.
        for (auto [id, value] : std::vector<std::pair<uint32_t, uint32_t>>{
                 {250, 5}, {251, 3}, {252, 8}, {254, 5153}, {255, 4}})
            db.statusProperties[id] = tql::property_uint_t::create(id, value);
        db.moreSelects = [this](const dbms::Tql_Select_Data& s, dbms::Return_Tql_Select_Data& a) {
            return store.select(s, a, db.node);
        };
        db.moreChanges = [this](const queues::event& e) { return store.change(e); };
        // Deletes and completed check-ins arrive through this hook and not through moreChanges.
        // Null is returned for all other events.
        d.other = [this](const queues::event& e) -> std::unique_ptr<queues::event> {
            if (e.type == queues::TQL_DELETE) return store.remove(e);
            if (e.type == queues::CHECKIN_COMPLETE)
                return std::make_unique<queues::event_of<queues::RETURN_CHECKIN_COMPLETE>>(
                    0, e.inresponse, 0);
            return nullptr;
        };
        // Called last, so a derived fixture can add to the store and also replace the hooks set
        // above.
        more();
    }
    virtual void more() {}

    // The arguments are taken by value, so the two appended here do not pile up in kAgent. A
    // failure is only noted and the lines returned all the same, since gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    std::vector<std::string> run(const std::string& request, const std::string& requests,
                                 std::vector<std::string> args = kAgent) {
        const std::string file = d.directory() + "/conf.json";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the agent starts.
        std::ofstream(file) << request;
        args.push_back("conf=" + file);
        args.push_back("requests=" + requests);
        ScriptedAgent agent(d, args);
        EXPECT_TRUE(agent.finish()) << d.helperErrors();
        return agent.lines();
    }
    std::string servers() const {
        return "a:" + std::to_string(d.config.socketio_bind_port) + ",b:4000";
    }
    // Waits for the update that clears the reconfiguration flag.
    bool configured() {
        return d.runUntil([&] {
            const tql::property_t* p = db.changed(kAgentReconfig);
            // Starting from true makes "no update yet" count as still set, and the wait goes on
            // until an update with false is seen.
            bool set = true;
            if (p != nullptr) p->getBoolean(set);
            return !set;
        });
    }
};

TEST_F(Configures, AFirstRegistrationCreatesTheTreeAndAnswersWithItsGroups) {
    // There is no check-in before the request, which is why the rescan flag must still be
    // untouched at the end.
    const auto lines = run(kRequest, "configure");
    ASSERT_TRUE(
        linesStartWith(lines, {"offer 1 1", "authenticated", "configured 7.42 -1 " + servers(),
                               "confgroup sys", "confgroup sys/disk"}));
    // Groups come first, so that checks have a parent, and then the deepest checks: free in disk
    // (22.104) before load and up in sys (22.103). Host information was created earlier and took
    // 100 to 102.
    EXPECT_EQ(store.operations, (std::vector<std::string>{
                                    "create group sys in 22.1", "create group disk in 22.103",
                                    "create check free in 22.104", "create check load in 22.103",
                                    "create check up in 22.103"}));
    // An entry with an empty text, System, becomes a group of class 0, and the one after it a line
    // of class 21 inside that group.
    EXPECT_EQ(store.information,
              (std::vector<std::string>{"0 7.42 agent", "0 0.100 System", "21 0.101 OS"}));
    const tql::property_vector& load = store.created.at("load");
    EXPECT_EQ(textOf(find(load, 521)), "ok");
    // The search returns the base type, and only the blob type gives access to the bytes. The
    // units are compared by meaning through sameAs, not byte by byte.
    const auto* unit = dynamic_cast<const tql::property_blob_t*>(find(load, 2300));
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(units::Unit::fromBlob(std::string(unit->value.begin(), unit->value.end()))
                    .sameAs(units::Unit("%")));
    // A lower bound of 0.0 is a real bound and must not be sent as null.
    EXPECT_FALSE(find(load, 548)->is_null);
    double max = 0;
    find(store.created.at("free"), 549)->getScalar(max);
    EXPECT_EQ(max, 100.0);
    // For the uptime check, type 4, the range is left out altogether instead of being sent as
    // null.
    EXPECT_EQ(find(store.created.at("up"), 548), nullptr);
    // Waiting comes before the checks for absent changes below; without it, "not changed" could
    // just mean "not yet".
    ASSERT_TRUE(configured());
    EXPECT_TRUE(d.hasLog("Top: Instructed host to perform 0 checks"));
    // The check-in did not ask for a rescan, so its flag stays.
    EXPECT_EQ(db.changed(kAgentRescan), nullptr);
    // The build is the stored one: no version update.
    EXPECT_EQ(db.changed(254), nullptr);
}

struct ConfiguredNode : Configures {
    // Stores exactly what kRequest reports, down to units, texts and ranges, because a single
    // difference would lead to an update.
    void more() override {
        store.checkinFrequency = tql::property_uint_t::create(200, 60);
        auto sys = CheckStore::group({22, 2}, "sys", "System");
        auto load = storedCheck({1, 10}, "load", "Load", 0, true);
        // Kept in a variable because both iterators must come from the same string; two calls of
        // toBlob would give two.
        const std::string blob = units::Unit("%").toBlob();
        load->properties[2300] =
            tql::property_blob_t::create(2300, tql::blob_t(blob.begin(), blob.end()));
        for (auto [id, t] : std::vector<std::pair<uint32_t, std::string>>{
                 {521, "ok"}, {522, "warn"}, {523, "bad"}})
            load->properties[id] = text(id, t);
        load->properties[548] = tql::property_real_t::create(548, 0);
        load->properties[549] = tql::property_real_t::create(549, 200);
        // With the range 0 to 200 this 75 reaches the agent as i150, which is 75 percent of the
        // way from 0 to 200.
        load->properties[550] = tql::property_real_t::create(550, 75);
        sys->children.emplace_back(std::move(load));
        // Inactive, so it is part of the merge but not of the answer.
        auto up = storedCheck({1, 11}, "up", "Up", 4, false);
        const std::string seconds = units::Unit("s").toBlob();
        up->properties[2300] =
            tql::property_blob_t::create(2300, tql::blob_t(seconds.begin(), seconds.end()));
        for (auto [id, t] : std::vector<std::pair<uint32_t, std::string>>{
                 {521, "ok"}, {522, "warn"}, {523, "bad"}})
            up->properties[id] = text(id, t);
        sys->children.emplace_back(std::move(up));
        auto disk = CheckStore::group({22, 3}, "disk", "Disk");
        auto free = storedCheck({1, 12}, "free", "Free", 7, false);
        // The request names no unit for this check; an empty blob has to count as the same.
        free->properties[2300] = tql::property_blob_t::create(2300, {});
        for (auto [id, t] : std::vector<std::pair<uint32_t, std::string>>{
                 {521, "ok"}, {522, "warn"}, {523, "bad"}})
            free->properties[id] = text(id, t);
        free->properties[548] = tql::property_real_t::create(548, 0);
        free->properties[549] = tql::property_real_t::create(549, 100);
        disk->children.emplace_back(std::move(free));
        sys->children.emplace_back(std::move(disk));
        store.agentChecks->children.emplace_back(std::move(sys));
    }
};

TEST_F(ConfiguredNode, AnUnchangedConfigurationChangesNoCheckAndClearsBothFlags) {
    // The check-in comes first and tells the agent to send its configuration, so here the rescan
    // flag is cleared together with the other.
    const auto lines = run(kRequest, "checkin:,configure");
    ASSERT_TRUE(linesStartWith(
        lines,
        {"offer 1 1", "authenticated", "checkin 1 1 0 1 ", "configured 7.42 60 " + servers(),
         "confgroup sys", "confcheck sys load 60 1.10 cont:n,n,i150,n", "confgroup sys/disk"}));
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(store.operations.empty()) << store.operations.front();

    ASSERT_TRUE(configured());
    EXPECT_TRUE(d.hasLog("Top: Instructed host to perform 1 checks"));
    const tql::property_t* rescan = db.changed(kAgentRescan);
    // An assertion, as the next lines read through the pointer.
    ASSERT_NE(rescan, nullptr);
    bool set = true;
    rescan->getBoolean(set);
    EXPECT_FALSE(set);
}

// Someone else changed the agent status meanwhile: the front end reads its
// version again and repeats the update.
struct ConcurrentStatusChange : Configures {
    // The version each attempt at clearing the flags was sent with, in order.
    std::vector<tql::version_t> flagUpdates;
    void more() override {
        db.moreSelects = [this](const dbms::Tql_Select_Data& s, dbms::Return_Tql_Select_Data& a) {
            // Catches only the select that reads the status object by its id and answers it with
            // version 1.7; the rest goes to the store as usual.
            if (s.pattern->class_ == classid::Dot && s.root_ids == queues::id_list{db.status}) {
                auto status = db.statusResult();
                status->version = {1, 7};
                a.res.emplace_back(std::move(status));
                return true;
            }
            return store.select(s, a, db.node);
        };
        db.moreChanges = [this](const queues::event& e) -> std::unique_ptr<queues::event> {
            if (e.type == queues::TQL_UPDATE) {
                const auto& u = FrontEndDaemon::payload<queues::TQL_UPDATE>(e);
                // Both the object and the flag are tested, so other updates of the status are not
                // counted as attempts.
                if (u.id == db.status && find(u.properties, kAgentReconfig) != nullptr) {
                    flagUpdates.push_back(u.version);
                    auto reply = std::make_unique<queues::event_of<queues::RETURN_TQL_UPDATE>>(
                        0, e.inresponse);
                    // The size is read after the push: the first attempt sees 1 and gets status 3,
                    // the second sees 2 and succeeds.
                    reply->payload.status = flagUpdates.size() == 1 ? 3 : 0;
                    return reply;
                }
            }
            return store.change(e);
        };
    }
};

TEST_F(ConcurrentStatusChange, IsReadAgainAndTheFlagsClearedOnIt) {
    // The time request after the configuration shows that the connection still answers once the
    // repeat is under way.
    const auto lines = run(R"({"hostInfo": []})", "configure,time");
    ASSERT_TRUE(linesStartWith(
        lines, {"offer 1 1", "authenticated", "configured 7.42 -1 " + servers(), "servertime "}));
    ASSERT_EQ(flagUpdates.size(), 2u);
    // The second attempt has to carry the version just read, 1.7, and not the one of the first.
    EXPECT_EQ(flagUpdates[1].second, 7);
}

// An agent that reports host information without end: the first thousand
// lines are made, the rest are skipped with one line, and the dialogue goes
// on.
TEST_F(Configures, HostInformationPastTheBoundIsCutAndTheDialogueGoesOn) {
    std::string request = R"({"hostInfo": [)";
    // The entries hold fewer than 5000 characters of names and values in the first thousand lines,
    // so the bound on lines is reached long before the 131072 bytes.
    for (int i = 0; i < 30000; ++i)
        request += std::string(i == 0 ? "" : ",") + "[\"L" + std::to_string(i) + "\", \"v\"]";
    request += "]}";
    const auto lines = run(request, "configure,time");
    ASSERT_TRUE(linesStartWith(
        lines, {"offer 1 1", "authenticated", "configured 7.42 -1 " + servers(), "servertime "}));
    // The group "agent" plus lines L0 to L999 make 1001 creates, and 30000 - 1000 leaves the 29000
    // named in the log.
    ASSERT_EQ(store.information.size(), 1001u);
    EXPECT_EQ(store.information.front(), "0 7.42 agent");
    EXPECT_EQ(store.information.back(), "21 0.100 L999");
    EXPECT_TRUE(d.runUntil([&] {
        return d.hasLog(
            "Host information of node 7.42 cut after 1000 lines (at most 1000 lines and 131072 "
            "bytes of text); 29000 lines skipped");
    }));
}

struct OldAgentNode : Configures {
    void more() override {
        // Active and not in the request: the check survives the merge and so keeps its group,
        // which the new check "load" is then created in.
        auto system = CheckStore::group({22, 2}, "system", "System Information");
        system->children.emplace_back(storedCheck({1, 10}, "cswitch", "Switches", 0, true));
        store.agentChecks->children.emplace_back(std::move(system));
    }
};

TEST_F(OldAgentNode, AVersionTwoTwoAgentGoesThroughTheTable) {
    std::vector<std::string> args = kAgent;
    args.push_back("version=256");
    // The names are translated in both directions: the reported group load is merged into the
    // stored system, check page becomes swap, and the stored system is sent back to the agent as
    // event.
    const auto lines = run(R"({"groups": [
        {"id": "load", "name": "Load", "checks": [{"id": "load", "type": 0}]},
        {"id": "mem", "name": "Memory", "checks": [{"id": "page", "type": 0, "unit": "B"}]}]})",
                           "configure", args);
    ASSERT_TRUE(linesStartWith(
        lines, {"offer 1 1", "authenticated", "configured 7.42 -1 " + servers(), "confgroup event",
                "confcheck event cswitch 3600 1.10 cont:n,n,n,n", "confgroup mem"}));
    // The new mem group is 22.101 because an earlier create took number 100. No update of system
    // is listed, so its stored name already equals the one the merge works with, although the
    // request calls the group "Load".
    EXPECT_EQ(store.operations,
              (std::vector<std::string>{"create group mem in 22.1", "create check swap in 22.101",
                                        "create check load in 22.2"}));
    // The request has no descriptions at all, so these texts are supplied by the front end.
    EXPECT_EQ(textOf(find(store.created.at("load"), 521)), "Load is OK");
    EXPECT_EQ(textOf(find(store.created.at("swap"), 523)), "Free memory in alert area");
    ASSERT_TRUE(configured());
}

struct GuardedNode : Configures {
    // A burst of 1 allows one configuration request; a second one straight after it is over the
    // limit.
    void more() override { d.config.socketio_agentconf_burst = 1; }
};

TEST_F(GuardedNode, TheRequestAfterTheBurstIsRefused) {
    // The refused request is answered with a nack and the connection then closed, so "closed" has
    // to be the last line.
    const auto lines = run(R"({"hostInfo": [["OS", "Linux"]]})", "configure,configure");
    ASSERT_TRUE(linesStartWith(
        lines, {"offer 1 1", "authenticated", "configured 7.42 -1 " + servers(),
                "nack Excessive configuration requests. This may indicate that the agent is "
                "repeatedly crashing.",
                "closed"}));
    EXPECT_TRUE(d.runUntil(
        [&] { return d.hasLogStartingWith("Ditching agent \"host\" in domain \"Top\" from ["); }));
    // A request without groups leaves the checks alone.
    EXPECT_TRUE(store.operations.empty());
    // One pair of creates shows that only the first request was carried out. OS has no heading
    // before it and so goes directly into the agent group, 0.100.
    EXPECT_EQ(store.information, (std::vector<std::string>{"0 7.42 agent", "21 0.100 OS"}));
}

// The check-in answers that the configuration changed (the rescan flag is
// still set), which gives the request back.
TEST_F(GuardedNode, ACheckinThatAsksForTheConfigurationGivesARequestBack) {
    // With the same burst of 1 as above, the second configure can be answered only because of the
    // check-in between the two.
    const auto lines = run(R"({"hostInfo": [["OS", "Linux"]]})", "configure,checkin:,configure");
    ASSERT_TRUE(
        linesStartWith(lines, {"offer 1 1", "authenticated", "configured 7.42 -1 " + servers(),
                               "checkin 1 1 0 1 ", "configured 7.42 -1 " + servers()}));
    EXPECT_FALSE(d.hasLogStartingWith("Ditching agent"));
}

struct NodeWithoutAgentChecks : Configures {
    // The node exists but has no agent-check group to create anything in.
    void more() override { store.hasAgentChecks = false; }
};

TEST_F(NodeWithoutAgentChecks, EndsTheDialogueAtTheFirstGroup) {
    const auto lines = run(kRequest, "configure");
    // No "configured" line appears: the agent sees the connection close instead of an answer.
    EXPECT_TRUE(linesStartWith(lines, {"offer 1 1", "authenticated", "closed"}));
    EXPECT_TRUE(
        d.runUntil([&] { return d.hasLog("Couldn't create group with id sys: No parent(4)"); }));
    // The parent's id prints as nothing, since the select returned no group to take it from. The
    // list ends after this create: neither disk nor a check is tried once the first group has
    // failed.
    EXPECT_EQ(store.operations, (std::vector<std::string>{"create group sys in "}));
    // The reconfiguration flag is left set, as the configuration was not completed.
    EXPECT_EQ(db.changed(kAgentReconfig), nullptr);
}

}  // namespace
}  // namespace sockettest
