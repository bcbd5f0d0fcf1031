// The synchronisation roads of one mount point against a master and a
// local database simulated in the test process: a full synchronisation
// (stage I's merge, the fetches, stage II), the propagation of local
// objects with their parents first, the master's and the database's
// refusals, obstacles inside and outside the mount point, time series in
// chunks and check-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/class_names.h"
#include "protocol/messages_grid.h"
#include "tests/server/grid/gridsat/fake_environment.h"
#include "tql/interval_codec.h"
#include "tql/property_helpers.h"

namespace gridsattest {
namespace {

// Two kinds of identifier run through these tests: kMount, 4.17, is the mount point in the local
// database, and kRoot, 5.7, is the mounted domain as the master numbers it. A mirror ties them
// together by holding the master's identifier in its masterId property.
constexpr uint32_t kMaster = 0x0a000002;
const tql::id_t kMount{4, 17};
const NodeId kRoot{5, 7};

using Call = queues::event_of<queues::RPC_CLIENTCALLREQUEST>;

// An object as the simulated master stores it; the key in the master map is its identifier. The
// parent stays null for the mounted root and is then sent as an empty parentId.
struct MasterObject {
    uint32_t classId = 0;
    tql::version_t version{1, 1};
    NodeId parent;
    tql::property_map properties;
};

tql::property_ptr text(uint32_t property, const std::string& value) {
    return tql::property_ptr(std::make_unique<tql::property_string_t>(property, value));
}
tql::property_ptr ref(uint32_t property, const tql::id_t& id) {
    tql::object_ref_t r;
    r.id = id;
    return tql::property_ptr(std::make_unique<tql::property_object_t>(property, r));
}
tql::property_ptr version(uint32_t property, const tql::version_t& v) {
    return tql::property_ptr(std::make_unique<tql::property_version_t>(property, v));
}
tql::id_t idOf(const NodeId& n) { return tql::id_t{n.first, n.second}; }
// Gives an empty identifier when the property is missing, is no object reference or is null, so
// callers can compare or test the size without asking first.
tql::id_t referenceOf(const tql::select_result_t& o, uint32_t property) {
    auto* r = dynamic_cast<const tql::property_object_t*>(o.findProperty(property));
    return r == nullptr || r->is_null ? tql::id_t{} : r->value.id;
}

// Plays both partners of the satellite in one process. What the satellite sends collects in
// env.sent; settle() takes it from there in order and answers from the master map or from
// env.objects, and each answer may make the satellite send more. Tests change the two stores or
// set a hook, call settle(), and then look at the stores and at the state of the Sync.
class Roads : public SatelliteFixture {
  protected:
    Roads() {
        env.stations.insert(kMaster);
        env.objectsMount = kMount;
        // Many checks look for lines of the synchronisation trace, so its debug output has to be
        // switched on before the satellite starts working.
        env.mask = gridsat::kSyncDebug;
        tql::select_result_t mp;
        mp.class_ = gridsat::cls::mountPoint;
        mp.id = kMount;
        mp.version = tql::version_t{1, 1};
        // Property 2 is the reference to the parent. The mount point hangs directly below 0.1, the
        // database root, which has no entry of its own in env.objects.
        mp.properties[2] = ref(2, tql::id_t{0, 1});
        env.objects[kMount] = mp;
        master[kRoot] = MasterObject{classid::Domain, {1, 1}, {}, {}};
        master[kRoot].properties[51] = text(51, "exported");
    }

    // The mount point, brought up to its Sync.
    gridsat::Sync& start() {
        // Publishing alone leaves the mount point waiting and the confirmation starts the lookup;
        // settle() then answers the lookup and runs the full synchronisation to its end. The
        // returned reference lasts as long as this Sync, so after a failure fetch the new one from
        // mount(kMount).sync().
        publish({MountObject{kMount, "mp", kMaster, "exported"}});
        epsec(kMaster, true);
        settle();
        gridsat::Sync* sync = mount(kMount).sync();
        EXPECT_NE(sync, nullptr);
        return *sync;
    }

    // Answers what the satellite sent, as master and as local database,
    // until it sends nothing new.
    void settle() {
        // The limit on rounds ends the test if satellite and simulation keep answering one
        // another. Events beyond it would stay unserved.
        for (int rounds = 0; rounds < 100000 && served < env.sent.size(); ++rounds) {
            // The event is copied because answering it makes the satellite append to env.sent
            // while the event is still being read. The index moves on before the answer, so no
            // event is served twice.
            std::unique_ptr<queues::event> e = env.sent[served++]->clone();
            if (e->type == queues::RPC_CLIENTCALLREQUEST)
                answerMaster(static_cast<const Call&>(*e));
            else
                answerDatabase(*e);
        }
    }

    // The local objects whose masterId is mid.
    std::vector<const tql::select_result_t*> mirrorsOf(const NodeId& mid) const {
        // The pointers lead into env.objects and end when the object is erased. More than one hit
        // for the same master identifier would mean a duplicate mirror, which mirror() reports.
        std::vector<const tql::select_result_t*> out;
        for (const auto& [id, o] : env.objects)
            if (referenceOf(o, gridsat::prop::masterId) == idOf(mid)) out.push_back(&o);
        return out;
    }
    const tql::select_result_t& mirror(const NodeId& mid) const {
        auto all = mirrorsOf(mid);
        EXPECT_EQ(all.size(), 1u) << gridsat::nodeText(mid);
        // Stands in when no mirror was found, so that the test can go on to its other checks after
        // the failed expectation.
        static const tql::select_result_t none;
        return all.empty() ? none : *all.front();
    }
    // A mirror as an earlier synchronisation left it.
    void addMirror(const tql::id_t& lid, const NodeId& mid, const tql::id_t& parent, uint32_t classId,
                   const tql::version_t& masterVersion) {
        // masterVersion is the master's version that this copy was made from, which is separate
        // from the object's own local version. The merge compares it with what the master lists
        // now.
        tql::select_result_t o;
        o.class_ = classId;
        o.id = lid;
        o.version = tql::version_t{1, 1};
        o.properties[2] = ref(2, parent);
        o.properties[gridsat::prop::masterId] = ref(gridsat::prop::masterId, idOf(mid));
        o.properties[gridsat::prop::masterVersion] =
            version(gridsat::prop::masterVersion, masterVersion);
        // The same build number that the simulated master returns for fullsyncStart.
        o.properties[gridsat::prop::slaveBuild] = tql::property_ptr(
            std::make_unique<tql::property_uint_t>(gridsat::prop::slaveBuild, 5153));
        env.objects[lid] = o;
    }
    bool traced(const std::string& line) const { return env.hasLog(line); }
    std::vector<const Call*> calls(uint16_t procedure) { return env.calls(procedure); }
    template <typename A>
    std::unique_ptr<A> args(const Call& c) {
        return FakeEnvironment::argumentsOf<A>(c);
    }

    // The order of the keys matters: getNext walks this map, and the satellite merges the list
    // with its own mirrors by ascending identifier.
    std::map<NodeId, MasterObject> master;
    // New objects get 5.500, 5.501 and so on from the master and 7.100, 7.101 and so on from the
    // local database. Identifiers that tests choose for themselves must keep clear of both ranges.
    uint32_t nextMaster = 500;
    uint32_t nextLocal = 100;
    // Index of the next event in env.sent to be answered. A test that clears env.sent must set
    // this back to 0, or settle() would skip the first events that follow.
    std::size_t served = 0;
    // Set: answers a grid call instead of the simulated master (true: done).
    std::function<bool(const Call&)> masterHook;
    // Set: answers a database request instead of the simulation.
    std::function<bool(const queues::event&)> databaseHook;
    // The decoded chunks that the simulated master accepted. A chunk that masterHook handles
    // itself is not recorded here.
    std::vector<std::unique_ptr<protocol::RPCARGS_tsdbAppend>> appends;

    template <typename R>
    void reply(const Call& c, const R& result) {
        handle(replyEvent(c.inresponse, result));
    }

    void answerMaster(const Call& c) {
        // A hook that returns true has dealt with the call, even if it sent no answer. That is how
        // tests hold calls back and leave them outstanding.
        if (masterHook && masterHook(c)) return;
        switch (c.payload.function_number) {
            case gridsat::kGetRoot:
                reply(c, getRootSuccess(gridsat::nodeText(kRoot)));
                return;
            case gridsat::kFullsyncStart: {
                protocol::RPCRET_fullsyncStart r;
                r.build = 5153;
                reply(c, r);
                return;
            }
            case gridsat::kInfoSatsyncState:
                reply(c, protocol::RPCRET_infoSatsyncState());
                return;
            case gridsat::kGetNext: {
                auto a = args<protocol::RPCARGS_getNext>(c);
                const tql::id_t after = parseDottedNumbers(a->after);
                auto list = std::make_unique<protocol::GetNextSuccessList>();
                for (const auto& [mid, o] : master) {
                    // The identifier in after is exclusive: after 5.8 the list begins with the
                    // next larger one, such as 5.9. An empty text means from the beginning, and an
                    // empty list tells the satellite that nothing is left.
                    if (!a->after.empty() && !(after < idOf(mid))) continue;
                    if (list->entries.size() >= a->count) break;
                    auto entry = std::make_unique<protocol::GetNextSuccess>();
                    entry->id = gridsat::nodeText(mid);
                    entry->version = tql::versionToString(o.version);
                    list->entries.emplace_back(entry.release());
                }
                protocol::RPCRET_getNext r;
                r.result.reset(list.release());
                reply(c, r);
                return;
            }
            case gridsat::kGet: {
                auto a = args<protocol::RPCARGS_get>(c);
                const NodeId mid = gridsat::toNodeId(parseDottedNumbers(a->id), true);
                protocol::RPCRET_get r;
                auto it = master.find(mid);
                if (it == master.end()) {
                    // How the master says that it has no such object. For an object that is
                    // mirrored here the satellite then removes the mirror, as the test of master
                    // notifications checks.
                    auto f = std::make_unique<protocol::GetFailure>();
                    f->type = 0;
                    f->code = 1;
                    f->error = 2;
                    r.result.reset(f.release());
                } else {
                    auto s = std::make_unique<protocol::GetSuccess>();
                    s->id = a->id;
                    s->className = tql::className(it->second.classId);
                    s->version = tql::versionToString(it->second.version);
                    s->parentId = it->second.parent.null() ? "" : gridsat::nodeText(it->second.parent);
                    s->properties = gridobj::encodeProperties(it->second.properties);
                    r.result.reset(s.release());
                }
                reply(c, r);
                return;
            }
            case gridsat::kPut: {
                auto a = args<protocol::RPCARGS_put>(c);
                auto s = std::make_unique<protocol::PutSuccess>();
                s->status = 0;
                if (auto* create = dynamic_cast<protocol::PutCreate*>(a->which.get())) {
                    const NodeId mid{5, nextMaster++};
                    MasterObject o;
                    // The class travels by name, so it is turned back into its number through the
                    // table. A name that is not in it leaves classId at 0.
                    for (const class_name_entry_t& cn : classNameTable)
                        if (create->className == cn.name) o.classId = cn.id;
                    o.parent = gridsat::toNodeId(parseDottedNumbers(create->parentId), true);
                    for (auto& p : gridobj::decodeProperties(a->properties)) o.properties[p->name] = p;
                    master[mid] = o;
                    s->id = gridsat::nodeText(mid);
                    s->version = "1.1.1";
                } else if (auto* update = dynamic_cast<protocol::PutUpdate*>(a->which.get())) {
                    const NodeId mid = gridsat::toNodeId(parseDottedNumbers(update->id), true);
                    // An update raises the second part of the version, and the answer carries the
                    // new one, so the satellite learns which master version its copy now matches.
                    master[mid].version.second += 1;
                    for (auto& p : gridobj::decodeProperties(a->properties))
                        master[mid].properties[p->name] = p;
                    s->id = update->id;
                    s->version = tql::versionToString(master[mid].version);
                } else if (auto* del = dynamic_cast<protocol::PutDelete*>(a->which.get())) {
                    master.erase(gridsat::toNodeId(parseDottedNumbers(del->id), true));
                    s->id = del->id;
                    s->version = "0.1.0";
                }
                protocol::RPCRET_put r;
                r.result.reset(s.release());
                reply(c, r);
                return;
            }
            case gridsat::kTsdbAppend: {
                appends.push_back(args<protocol::RPCARGS_tsdbAppend>(c));
                protocol::RPCRET_tsdbAppend r;
                r.result.reset(new protocol::TsdbAppendSuccess);
                reply(c, r);
                return;
            }
            case gridsat::kCheckinNotify:
                reply(c, protocol::RPCRET_checkinNotify());
                return;
            default:
                // Calls not known here stay without an answer and remain outstanding in the
                // satellite.
                return;
        }
    }

  private:
    // The path of a local object from the database root.
    std::vector<dbms::trace_entry_t> trace(const tql::id_t& id) const {
        // Climbs from the object to its parents and inserts in front, so the result runs from the
        // root down. For an object 7.100 directly below the mount point it gives 0.1, 4.17, 7.100.
        // The climb ends at an identifier without an entry, which 0.1 is, and 0.1 is then added by
        // hand; the depth limit stops a circle of parents.
        std::vector<dbms::trace_entry_t> out;
        tql::id_t at = id;
        for (int depth = 0; depth < 50 && !at.empty(); ++depth) {
            auto it = env.objects.find(at);
            if (it == env.objects.end()) break;
            out.insert(out.begin(), dbms::trace_entry_t{at, it->second.class_});
            at = referenceOf(it->second, 2);
        }
        out.insert(out.begin(), dbms::trace_entry_t{tql::id_t{0, 1}, 3});
        return out;
    }

    void answerDatabase(const queues::event& e) {
        using namespace queues;
        // As with the master, a hook that returns true has taken the request over. Returning false
        // lets a test look at a request and still have it answered normally.
        if (databaseHook && databaseHook(e)) return;
        const int32_t serial = e.inresponse;
        switch (e.type) {
            case TQL_CREATE: {
                const auto& c = static_cast<const event_of<TQL_CREATE>&>(e).payload;
                tql::select_result_t o;
                o.class_ = c.class_;
                o.id = tql::id_t{7, nextLocal++};
                o.version = tql::version_t{1, 1};
                for (const auto& p : c.properties) o.properties[p->name] = p;
                // Set after the properties were copied, so the parent named in the request wins
                // over a parent reference among them.
                o.properties[2] = ref(2, c.parent_id);
                env.objects[o.id] = o;
                dbms::Return_Tql_Create_Data r;
                r.new_id = o.id;
                r.new_version = o.version;
                handle(event_of<RETURN_TQL_CREATE>(0, serial, r));
                return;
            }
            case TQL_UPDATE: {
                const auto& u = static_cast<const event_of<TQL_UPDATE>&>(e).payload;
                dbms::Return_Tql_Update_Data r;
                auto it = env.objects.find(u.id);
                if (it == env.objects.end()) {
                    // There is no object with this identifier to update.
                    r.status = 1;
                } else if (!tql::versionEqual(it->second.version, u.version)) {
                    // The writer names the version it has read. If the stored one has moved on
                    // since, nothing is changed and the status says so, which keeps a change made
                    // in between from being overwritten.
                    r.status = 3;
                } else {
                    for (const auto& p : u.properties) it->second.properties[p->name] = p;
                    it->second.version.second += 1;
                    r.new_version = it->second.version;
                }
                handle(event_of<RETURN_TQL_UPDATE>(0, serial, r));
                return;
            }
            case TQL_DELETE: {
                const auto& d = static_cast<const event_of<TQL_DELETE>&>(e).payload;
                dbms::Return_Tql_Delete_Data r;
                r.status = env.objects.erase(d.id) != 0 ? 0 : 1;
                handle(event_of<RETURN_TQL_DELETE>(0, serial, r));
                return;
            }
            case RETIRE_DELETED:
                handle(event_of<RETURN_TQL_DELETE>(0, serial));
                return;
            case GET_DELETED: {
                const auto& d = static_cast<const event_of<GET_DELETED>&>(e).payload;
                dbms::Return_Deleted_Data r;
                auto it = deletedObjects.find(d.id);
                // An identifier without an entry gets the reply as it was default-built, so the
                // request is answered either way.
                if (it != deletedObjects.end()) r = it->second;
                handle(event_of<RETURN_DELETED>(0, serial, r));
                return;
            }
            case TQL_SELECT: {
                const auto& s = static_cast<const event_of<TQL_SELECT>&>(e).payload;
                // Selections with this bit set stay unanswered here. The selection of the mount
                // points is one of them, since the program test sees it sent with flags 17, which
                // is 16 + 1; publish() supplies its result instead.
                if ((s.flags & 1) != 0) return;
                dbms::Return_Tql_Select_Data r;
                auto it = env.objects.find(s.root_ids.front());
                if (it != env.objects.end())
                    r.res.emplace_back(std::make_unique<tql::select_result_t>(it->second));
                handle(event_of<RETURN_TQL_SELECT>(0, serial, r));
                return;
            }
            case GET_FIRST_ID:
            case GET_NEXT_ID: {
                tql::id_t after;
                if (e.type == GET_NEXT_ID) after = static_cast<const event_of<GET_NEXT_ID>&>(e).payload.id;
                // The walk over the local database follows ascending identifiers. When no larger
                // one exists the trace stays empty, which marks the end of the walk.
                dbms::Return_ID_Data r;
                for (const auto& [id, o] : env.objects)
                    if (e.type == GET_FIRST_ID || after < id) {
                        r.id_trace = trace(id);
                        break;
                    }
                handle(event_of<RETURN_ID>(0, serial, r));
                return;
            }
            default:
                return;
        }
    }

  public:
    std::map<tql::id_t, dbms::Return_Deleted_Data> deletedObjects;
};

TEST_F(Roads, FullSyncMirrorsTheMasterWithReferencesTranslated) {
    // The node and the check refer to each other through property 3803, so neither can be stored
    // complete before the other has a local identifier. An implementation that simply waited for
    // references would never finish this test.
    master[{5, 8}] = MasterObject{classid::Node, {1, 1}, kRoot, {}};
    master[{5, 8}].properties[51] = text(51, "node");
    // The check names its node; the node its check: each waits for the
    // other, and both end up mirrored with their references.
    master[{5, 9}] = MasterObject{1, {1, 1}, {5, 8}, {}};
    master[{5, 9}].properties[3803] = ref(3803, {5, 8});
    master[{5, 8}].properties[3803] = ref(3803, {5, 9});
    gridsat::Sync& sync = start();

    // These are the values a Sync shows once its full synchronisation is through; the other tests
    // check sync_mode for the same purpose. The empty get queue shows that no fetch was left
    // waiting.
    EXPECT_EQ(sync.sync_mode, 2);
    EXPECT_EQ(sync.stage, 3);
    EXPECT_TRUE(sync.get_queue_handles.empty());
    const tql::select_result_t& root = mirror(kRoot);
    const tql::select_result_t& node = mirror({5, 8});
    const tql::select_result_t& check = mirror({5, 9});
    EXPECT_EQ(referenceOf(root, 2), kMount);
    EXPECT_EQ(referenceOf(node, 2), root.id);
    EXPECT_EQ(referenceOf(check, 2), node.id);
    // The stored reference must be the local identifier of the node's mirror. The master's 5.8
    // here would point to a wrong or missing object in the local database.
    EXPECT_EQ(referenceOf(check, 3803), node.id);
    EXPECT_EQ(referenceOf(node, 3803), check.id);
    EXPECT_EQ(node.getProperty(51).valueText(), "\"node\"");
    // The mounted domain is recorded on the mount point object.
    EXPECT_EQ(referenceOf(env.objects.at(kMount), gridsat::prop::mountedDomain), root.id);
    EXPECT_TRUE(traced("Object created on master, unknown to satellite"));
    EXPECT_TRUE(traced("Master has no more objects - no more GetNext"));
    bool stageTwoEnded = false;
    // Compared by its beginning, because the number of inspected objects follows.
    for (const std::string& l : env.logs)
        stageTwoEnded |= l.rfind("Stage II of full sync complete (inspected ", 0) == 0;
    EXPECT_TRUE(stageTwoEnded);
    const auto lines = env.incidents();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Full synchronization complete"), lines.end());
    EXPECT_TRUE(env.hasLog("Initiating synchronization of mount \"mp\""));

    // A second full synchronisation finds identical copies and creates
    // nothing.
    const std::size_t objects = env.objects.size();
    // Forces a restart against unchanged data. From processDeadSyncs() on, a new Sync works in
    // place of the one that sync refers to, and the same number of objects afterwards shows that
    // it recognised the existing mirrors.
    sync.fail("again");
    satellite->processDeadSyncs();
    settle();
    EXPECT_EQ(env.objects.size(), objects);
    EXPECT_TRUE(traced("Master and satellite has identical copies"));
}

TEST_F(Roads, MergeWalkTable) {
    const tql::id_t localRoot{7, 7};
    // The root is mirrored beforehand so that the mirrors in the table have a parent. Its version
    // equals the master's, so the walk finds nothing to do for it.
    addMirror(localRoot, kRoot, kMount, classid::Domain, {1, 1});
    // Two questions choose the row: on which side the object exists, and how the master's version
    // compares with the version the mirror was copied from. The modified flag matters where the
    // versions are equal.
    struct Case {
        NodeId mid;
        bool onMaster;
        tql::version_t masterVersion;  // on the master
        bool mirrored;
        tql::version_t copied;  // the mirror's masterVersion
        bool modified;
        const char* line;
    };
    // 5.10 exists on the master alone and is created here, 5.20 exists here alone and is deleted.
    // 5.30 is at 1.2 on the master against a copy of 1.1, so it is fetched; 5.40 is at 1.3 against
    // 1.5, so the master went back and its state is fetched as well. 5.50 and 5.60 have equal
    // versions, and the local change decides between a put and nothing.
    const Case cases[] = {
        {{5, 10}, true, {1, 1}, false, {}, false, "Object created on master, unknown to satellite"},
        {{5, 20}, false, {}, true, {1, 1}, false, "Object deleted on master"},
        {{5, 30}, true, {1, 2}, true, {1, 1}, false, "Object updated on master"},
        {{5, 40}, true, {1, 3}, true, {1, 5}, false,
         "Master lost the update, on which satellites copy was based"},
        {{5, 50}, true, {1, 1}, true, {1, 1}, true, "Object updated on satellite"},
        {{5, 60}, true, {1, 1}, true, {1, 1}, false, "Master and satellite has identical copies"},
    };
    uint32_t next = 20;
    std::map<NodeId, tql::id_t> local;
    for (const Case& c : cases) {
        if (c.onMaster) {
            master[c.mid] = MasterObject{classid::Node, c.masterVersion, kRoot, {}};
            master[c.mid].properties[51] = text(51, "n" + gridsat::nodeText(c.mid));
        }
        if (c.mirrored) {
            local[c.mid] = tql::id_t{7, next++};
            addMirror(local[c.mid], c.mid, localRoot, classid::Node, c.copied);
            if (c.modified) env.locallyModified.insert(local[c.mid]);
        }
    }
    // A synthetic identifier in the batch is counted and dropped.
    const uint64_t counted = gridsat::getNextObjs.value;
    masterHook = [&](const Call& c) {
        if (c.payload.function_number != gridsat::kGetNext) return false;
        // Answers the first batch alone, the one with an empty after. Later requests go to the
        // simulated master, which has nothing beyond the last identifier listed.
        if (!args<protocol::RPCARGS_getNext>(c)->after.empty()) return false;
        auto list = std::make_unique<protocol::GetNextSuccessList>();
        auto add = [&](const std::string& id, const tql::version_t& v) {
            auto entry = std::make_unique<protocol::GetNextSuccess>();
            entry->id = id;
            entry->version = tql::versionToString(v);
            list->entries.emplace_back(entry.release());
        };
        add("5.7", {1, 1});
        add("5.7.3", {1, 1});
        for (const auto& [mid, o] : master)
            if (mid != kRoot) add(gridsat::nodeText(mid), o.version);
        protocol::RPCRET_getNext r;
        r.result.reset(list.release());
        reply(c, r);
        return true;
    };
    start();
    for (const Case& c : cases) EXPECT_TRUE(traced(c.line)) << c.line;
    EXPECT_TRUE(traced("Got synthetic GetNext object MID:5.7.3 from master; ignoring."));
    // Seven entries arrived: the root 5.7, the synthetic 5.7.3, and the five table objects the
    // master has, 5.10, 5.30, 5.40, 5.50 and 5.60. The synthetic one is counted although it is
    // then ignored.
    EXPECT_EQ(gridsat::getNextObjs.value - counted, 7u + 0u);

    EXPECT_EQ(mirrorsOf({5, 10}).size(), 1u);                   // created
    EXPECT_EQ(env.objects.count(local[{5, 20}]), 0u);           // deleted
    EXPECT_EQ(mirror({5, 30}).getProperty(51).valueText(), "\"n5.30\"");  // re-fetched
    EXPECT_EQ(mirror({5, 40}).getProperty(51).valueText(), "\"n5.40\"");
    // The master started at 1.1, and the accepted put raised it to 1.2.
    EXPECT_EQ(master.at({5, 50}).version.second, 2);            // put to the master
    bool putUpdate = false;
    for (const Call* c : calls(gridsat::kPut)) {
        auto put = args<protocol::RPCARGS_put>(*c);
        if (auto* u = dynamic_cast<protocol::PutUpdate*>(put->which.get())) putUpdate |= u->id == "5.50";
    }
    EXPECT_TRUE(putUpdate);
    EXPECT_EQ(env.objects.at(local[{5, 60}]).version.second, 1);  // untouched
}

TEST_F(Roads, GetNextPacesOnTheReadyQueues) {
    // With the root there are 301 objects. At 128 for each getNext that takes at least three
    // batches, 128 + 128 + 45, so the walk cannot be over after the first one.
    for (uint32_t i = 0; i < 300; ++i)
        master[{5, 1000 + i}] = MasterObject{classid::Node, {1, 1}, kRoot, {}};
    // Hold every get: the ready queue fills and the walk stops asking.
    masterHook = [&](const Call& c) { return c.payload.function_number == gridsat::kGet; };
    gridsat::Sync& sync = start();
    // At most 40 fetches are in flight at once; the others wait in get_ready. The non-empty
    // getnext_after together with an inactive call shows that the walk has paused in the middle
    // and has not ended.
    EXPECT_EQ(sync.get_rpcs.size(), 40u);
    EXPECT_GE(sync.get_ready.size(), 40u);
    const std::size_t asked = calls(gridsat::kGetNext).size();
    EXPECT_FALSE(sync.getnext_after.empty());
    EXPECT_FALSE(sync.getnext_rpc_active);
    // Let the fetches through: the walk goes on to the end.
    masterHook = nullptr;
    // settle() has already passed the held calls and will not return to them, so they are answered
    // by hand. Each answer frees a slot and may send further fetches, which the settle() after the
    // loop serves.
    for (const Call* c : calls(gridsat::kGet)) {
        if (sync.get_rpcs.count(c->inresponse) == 0) continue;
        answerMaster(*c);
    }
    settle();
    EXPECT_GT(calls(gridsat::kGetNext).size(), asked);
    EXPECT_EQ(sync.sync_mode, 2);
    // 5.1299 is the last object of the master, so its mirror shows that the walk got to the end.
    EXPECT_EQ(mirrorsOf({5, 1299}).size(), 1u);
    for (const Call* c : calls(gridsat::kGetNext))
        EXPECT_EQ(args<protocol::RPCARGS_getNext>(*c)->count, 128u);
}

TEST_F(Roads, LocalObjectsGoToTheMasterParentsFirst) {
    gridsat::Sync& sync = start();
    const tql::id_t localRoot = mirror(kRoot).id;
    // A new parent and a new child below the mirrored domain.
    auto local = [&](const tql::id_t& id, uint32_t classId, const tql::id_t& parent,
                     const std::string& name) {
        // The object has no masterId, which is what makes it new to the master: the put has to be
        // a create and not an update.
        tql::select_result_t o;
        o.class_ = classId;
        o.id = id;
        o.version = tql::version_t{1, 1};
        o.properties[2] = ref(2, parent);
        o.properties[51] = text(51, name);
        env.objects[id] = o;
    };
    local({7, 900}, classid::Node, localRoot, "parent");
    local({7, 901}, 1, {7, 900}, "child");
    // The child is reported first; its parent still goes first.
    auto changed = [&](const tql::id_t& id) {
        queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE> n(0, satellite->objectChangeSerial());
        n.payload.operation = 1;
        // As the database reports it: the object first, then its parents up
        // to the root.
        n.payload.obj_path = {tql::path_entry_t{id, 4}, tql::path_entry_t{localRoot, 3},
                              tql::path_entry_t{kMount, 74}, tql::path_entry_t{{0, 1}, 3}};
        handle(n);
    };
    changed({7, 901});
    settle();
    auto puts = calls(gridsat::kPut);
    // One report, two puts. Only the child was reported, so the Sync found by itself that the
    // parent 7.900 was unknown to the master and had to go first; the child's create needs the
    // identifier that the parent receives.
    ASSERT_EQ(puts.size(), 2u);
    auto first = args<protocol::RPCARGS_put>(*puts[0]);
    auto second = args<protocol::RPCARGS_put>(*puts[1]);
    auto* parentCreate = dynamic_cast<protocol::PutCreate*>(first->which.get());
    auto* childCreate = dynamic_cast<protocol::PutCreate*>(second->which.get());
    ASSERT_NE(parentCreate, nullptr);
    ASSERT_NE(childCreate, nullptr);
    EXPECT_EQ(parentCreate->parentId, "5.7");
    EXPECT_EQ(parentCreate->className, "Node");
    // The child below the parent's new master identifier, written back.
    const tql::id_t parentMid = referenceOf(env.objects.at({7, 900}), gridsat::prop::masterId);
    ASSERT_EQ(parentMid.size(), 2u);
    EXPECT_EQ(childCreate->parentId, tql::id_t::toString(parentMid));
    const tql::id_t childMid = referenceOf(env.objects.at({7, 901}), gridsat::prop::masterId);
    ASSERT_EQ(childMid.size(), 2u);
    EXPECT_EQ(master.count(gridsat::toNodeId(childMid)), 1u);
    EXPECT_EQ(master.size(), 3u);
    EXPECT_TRUE(sync.put_queue_handles.empty());
    // A change of the mount point object itself, and one under no mount,
    // reach no Sync.
    queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE> own(0, satellite->objectChangeSerial());
    // The path starts with the mount point itself. That object belongs to the local station and is
    // not a mirror, so the number of puts must stay at 2.
    own.payload.obj_path = {tql::path_entry_t{kMount, 74}, tql::path_entry_t{{0, 1}, 3}};
    handle(own);
    settle();
    EXPECT_EQ(calls(gridsat::kPut).size(), 2u);
    // 777 is not the serial of the satellite's subscription to changes, so the report is logged
    // and dropped.
    queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE> stray(0, 777);
    handle(stray);
    EXPECT_TRUE(env.hasLog("Got unsolicited simple subscription"));
}

TEST_F(Roads, PutRefusalsTable) {
    struct Case {
        const char* what;
        int32_t error;
        uint32_t code;
        bool given_up;
        bool failed;
    };
    // An error of kind 2 concerns the one object, which is given up while the Sync goes on. Kind 1
    // says that the master no longer has the synchronisation, so the Sync as a whole has to fail.
    const Case cases[] = {
        {"duplicate without conflict id", 2, 4, true, false},
        {"other database error", 2, 10, true, false},
        {"synchronisation lost", 1, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        satellite.reset();
        io::clearTimedCallbacks();
        grpc::continuationTable().clear();
        env.sent.clear();
        served = 0;
        env.logs.clear();
        // Removes every local object but the mount point, which start() needs. The master map is
        // left as it is, so a later row also mirrors what an earlier row has put there.
        for (auto it = env.objects.begin(); it != env.objects.end();)
            it = it->first == kMount ? std::next(it) : env.objects.erase(it);
        satellite = std::make_unique<gridsat::Satellite>(env, config);
        satellite->start({});
        // A pointer, because in the last row the Sync is replaced and the variable has to be set
        // to the new one.
        gridsat::Sync* sync = &start();
        const tql::id_t localRoot = mirror(kRoot).id;
        tql::select_result_t o;
        o.class_ = classid::Node;
        o.id = tql::id_t{7, 950};
        o.properties[2] = ref(2, localRoot);
        env.objects[o.id] = o;
        bool refused = false;
        masterHook = [&](const Call& call) {
            // Refuses the first put and lets the next ones through, so that the second attempt of
            // each row can succeed.
            if (call.payload.function_number != gridsat::kPut || refused) return false;
            refused = true;
            auto f = std::make_unique<protocol::PutFailure>();
            f->error = c.error;
            f->code = c.code;
            protocol::RPCRET_put r;
            r.result.reset(f.release());
            reply(call, r);
            return true;
        };
        sync->markForPropagation(NodeId{7, 950});
        settle();
        masterHook = nullptr;
        EXPECT_EQ(env.hasLog("During sync: \"Synchronization lost during object propagation\""),
                  c.failed);
        if (c.failed) {
            // Replaced at once; the new Sync finds the object in stage II
            // and puts it.
            EXPECT_TRUE(env.hasLog("Explicitly re-starting synchronization of mountpoint "
                                   "\"exported\" because we believe to still have EPSEC to the "
                                   "master"));
            sync = mount(kMount).sync();
            ASSERT_NE(sync, nullptr);
            // An identifier of two numbers shows that the put went through and its answer was
            // written back; without a masterId the size would be 0.
            EXPECT_EQ(referenceOf(env.objects.at({7, 950}), gridsat::prop::masterId).size(), 2u);
            continue;
        }
        EXPECT_EQ(sync->noput_ids.count(NodeId{7, 950}) != 0, c.given_up);
        EXPECT_TRUE(env.hasLog("Regular put of Node LID:7.950 to master 0a:00:00:02 FAILED with error " +
                               std::to_string(c.error) + ", " +
                               tql::errorText(static_cast<int32_t>(c.code))));
        // A given-up object is tried again when it changes.
        if (c.given_up) {
            // Marking the object again takes it out of noput_ids. The hook is gone by now, so the
            // put succeeds and the object receives its master identifier.
            sync->markForPropagation(NodeId{7, 950});
            settle();
            EXPECT_EQ(sync->noput_ids.count(NodeId{7, 950}), 0u);
            EXPECT_EQ(referenceOf(env.objects.at({7, 950}), gridsat::prop::masterId).size(), 2u);
        }
    }
}

TEST_F(Roads, ObstaclesAreRemovedOnlyBelowTheMountPoint) {
    master[{5, 8}] = MasterObject{classid::Node, {1, 1}, kRoot, {}};
    master[{5, 9}] = MasterObject{classid::Node, {1, 1}, kRoot, {}};
    // The first create of each is refused for a duplicate: 7.60 inside the
    // mount point, 9.60 elsewhere in the database.
    tql::select_result_t inside;
    inside.class_ = classid::Node;
    inside.id = tql::id_t{7, 60};
    inside.properties[2] = ref(2, kMount);
    env.objects[inside.id] = inside;
    // The path decides what may be removed. 4.17 stands in the path of 7.60, so that object lies
    // inside the mount point and belongs to the mirrored area. The path of 9.60 leads through 9.1
    // instead, and this object must be left alone.
    env.traces[{7, 60}] = {tql::id_t{0, 1}, kMount, tql::id_t{7, 60}};
    env.traces[{9, 60}] = {tql::id_t{0, 1}, tql::id_t{9, 1}, tql::id_t{9, 60}};
    std::set<std::string> refused;
    databaseHook = [&](const queues::event& e) {
        if (e.type != queues::TQL_CREATE) return false;
        const auto& c = static_cast<const queues::event_of<queues::TQL_CREATE>&>(e).payload;
        // The request carries a list of properties and referenceOf() reads an object, so a
        // temporary object is filled from the list to find out which master object is being
        // stored.
        const std::string mid = tql::id_t::toString(referenceOf(
            [&] {
                tql::select_result_t o;
                for (const auto& p : c.properties) o.properties[p->name] = p;
                return o;
            }(),
            gridsat::prop::masterId));
        // The root passes, and each other object is refused once. The create of 5.8 that follows
        // the removal of 7.60 therefore succeeds.
        if (mid == "5.7" || refused.count(mid) != 0) return false;
        refused.insert(mid);
        dbms::Return_Tql_Create_Data r;
        // Status 4 reports the duplicate, and the text names the object in the way between the
        // braces. The satellite takes the identifier from there.
        r.status = 4;
        r.details.push_back(tql::message_t{0, mid == "5.8" ? "unique name EXISTS{7.60}"
                                                           : "unique name EXISTS{9.60}"});
        handle(queues::event_of<queues::RETURN_TQL_CREATE>(0, e.inresponse, r));
        return true;
    };
    gridsat::Sync& sync = start();
    EXPECT_TRUE(env.hasLog("Removing object 7.60 because it is in the way of an object received "
                           "from the master"));
    EXPECT_EQ(env.objects.count({7, 60}), 0u);
    EXPECT_EQ(mirrorsOf({5, 8}).size(), 1u);
    EXPECT_TRUE(mirrorsOf({5, 9}).empty());
    EXPECT_EQ(sync.cannot_get_ids.count({5, 9}), 1u);
    const auto lines = env.incidents();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Cannot store the mirror of MID:5.9 (Obstacle outside mount point: 9.60)"),
              lines.end());
}

TEST_F(Roads, FetchOutcomesTable) {
    // Gone on the master before it was fetched, a class this station does
    // not know, and a master that no longer serves the synchronisation.
    master[{5, 8}] = MasterObject{95, {1, 1}, kRoot, {}};
    masterHook = [&](const Call& c) {
        if (c.payload.function_number != gridsat::kGetNext ||
            !args<protocol::RPCARGS_getNext>(c)->after.empty())
            return false;
        auto list = std::make_unique<protocol::GetNextSuccessList>();
        // 5.9 is listed but does not exist in the master map, so its fetch fails as if it had been
        // deleted in between. 5.8 exists with class 95, which this station does not know.
        for (const char* id : {"5.7", "5.8", "5.9"}) {
            auto entry = std::make_unique<protocol::GetNextSuccess>();
            entry->id = id;
            entry->version = "1.1.1";
            list->entries.emplace_back(entry.release());
        }
        protocol::RPCRET_getNext r;
        r.result.reset(list.release());
        reply(c, r);
        return true;
    };
    gridsat::Sync& sync = start();
    EXPECT_EQ(sync.cannot_get_ids.count({5, 9}), 1u);
    EXPECT_TRUE(env.hasLog("Got unsupported object (bad class) from master, upgrade this station"));
    EXPECT_EQ(sync.cannot_get_ids.count({5, 8}), 1u);
    // Two objects that could not be fetched do not keep the full synchronisation from completing.
    EXPECT_EQ(sync.sync_mode, 2);

    // value 1: the master has dropped this synchronisation.
    bool dropped = false;
    masterHook = [&](const Call& c) {
        if (c.payload.function_number != gridsat::kGet || dropped) return false;
        dropped = true;
        auto f = std::make_unique<protocol::GetFailure>();
        f->type = 1;
        f->code = 0;
        f->error = 1;
        protocol::RPCRET_get r;
        r.result.reset(f.release());
        reply(c, r);
        return true;
    };
    // A notification makes the Sync fetch 5.9 again although it was given up before. That gives
    // the hook a fetch to refuse, and this kind of refusal fails the Sync and not just the object.
    sync.masterNotify(tql::id_t{5, 9});
    settle();
    EXPECT_TRUE(env.hasLog("During sync: \"Error fetching objects from master\""));
}

TEST_F(Roads, TimeSeriesGoInChunksAndStartAgainAfterADrop) {
    master[{5, 8}] = MasterObject{1, {1, 1}, kRoot, {}};
    master[{5, 8}].properties[2600] =
        tql::property_ptr(std::make_unique<tql::property_index_t>(2600, 4));
    // Index properties stay on their station.
    databaseHook = [&](const queues::event& e) {
        if (e.type != queues::TQL_CREATE) return false;
        const auto& c = static_cast<const queues::event_of<queues::TQL_CREATE>&>(e).payload;
        // Looks at each create and lets it pass. Property 2600 refers to a time series store of
        // its own station, so the master's number 4 would mean nothing here.
        for (const auto& p : c.properties) EXPECT_NE(p->name, 2600u);
        return false;
    };
    gridsat::Sync* sync = &start();
    const tql::id_t id = mirror({5, 8}).id;
    // About 41 KiB of records.
    dbms::Return_TSDB_Get_Data_Data data;
    data.data_type = 5;
    // Record i covers the 60 seconds from 1000 + 60 * i. The last one, i = 999, runs from 60940 to
    // 61000.
    for (int i = 0; i < 1000; ++i) {
        auto r = std::make_unique<tsdb::data_interval_continuous_t>();
        r->start = 1000 + i * 60;
        r->end = r->start + 60;
        r->avg = static_cast<float>(i);
        data.data.emplace_back(std::move(r));
    }
    // The create came without the index, so the local object gets one of its own before there can
    // be a series to send.
    env.objects[id].properties[2600] =
        tql::property_ptr(std::make_unique<tql::property_index_t>(2600, 4));
    env.series[id] = data;
    protocol::GridDataIntervalList expected;
    tql::convert_out_data_intervals(expected.intervals, data.data, 5);
    const std::string encoding = protocol::encodeGridMessage(expected);
    // More than 32768 and at most 49152 octets make exactly three chunks of up to 16384. The
    // counts below depend on that, so change the number of records with care.
    ASSERT_GT(encoding.size(), 2 * 16384u);
    ASSERT_LE(encoding.size(), 3 * 16384u);

    // The link drops under the second chunk: the Sync fails, a new one
    // synchronises and sends the series again from the start.
    int chunk = 0;
    masterHook = [&](const Call& c) {
        // The counter moves for append calls alone, since the first condition ends the test for
        // all others. The second append gets the error; the first and those from the third on
        // reach the simulated master.
        if (c.payload.function_number != gridsat::kTsdbAppend || ++chunk != 2) return false;
        socketio::RPC_ClientCallError_Data error;
        error.error = 0;
        handle(queues::event_of<queues::RPC_CLIENTCALLERROR>(0, c.inresponse, error));
        return true;
    };
    sync->inspectLocalObject(id);
    sync->timeSeriesUpdated(id);
    settle();
    EXPECT_TRUE(env.hasLog("TSDB append call issue failed completely: Timeout"));
    EXPECT_TRUE(env.hasLog("During sync: \"Time series migration to master failed.\""));
    sync = mount(kMount).sync();
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->sync_mode, 2);
    // One chunk before the drop, then three from sequence 0.
    ASSERT_EQ(appends.size(), 4u);
    std::string joined;
    for (std::size_t i = 1; i < appends.size(); ++i) {
        // Fragments count from 0, so the chunks at index 1 to 3 carry 0, 1 and 2, and last is set
        // on the third alone.
        EXPECT_EQ(appends[i]->fragment, i - 1);
        EXPECT_EQ(appends[i]->last, i + 1 == appends.size());
        EXPECT_LE(appends[i]->data.size(), 16384u);
        EXPECT_EQ(appends[i]->id, "5.8");
        EXPECT_EQ(appends[i]->propertyName, "tsdbIndex");
        EXPECT_EQ(appends[i]->mountId, "5.7");
        joined += appends[i]->data;
    }
    // The chunks are plain slices of one encoding: joined they must give the same octets, with
    // nothing repeated or lost at the borders.
    EXPECT_EQ(joined, encoding);
    // The local series is cut before the last record sent, which stays.
    ASSERT_EQ(env.truncations.size(), 1u);
    EXPECT_EQ(env.truncations[0].id, id);
    EXPECT_EQ(env.truncations[0].index_property, 2600u);
    // 1000 + 999 * 60 - 1 is 60939, one second before the last record starts at 60940. That record
    // may still grow, so it has to stay in the local series.
    EXPECT_EQ(env.truncations[0].time, 1000 + 999 * 60 - 1);
}

TEST_F(Roads, CheckinsWaitForTheirSlotOldestFirst) {
    // One slot for calls in flight makes the order visible. The satellite is built anew after the
    // change so that it works with this value from the start.
    config.satellite_tsdb_async = 1;
    satellite.reset();
    grpc::continuationTable().clear();
    env.sent.clear();
    served = 0;
    satellite = std::make_unique<gridsat::Satellite>(env, config);
    satellite->start({});
    gridsat::Sync& sync = start();
    for (uint32_t n : {1u, 2u, 3u}) {
        tql::select_result_t node;
        node.class_ = classid::Node;
        node.id = tql::id_t{7, 800 + n};
        // A check-in is sent under the master's identifier, so the local 7.801 becomes 5.801 in
        // the call.
        node.properties[gridsat::prop::masterId] = ref(gridsat::prop::masterId, {5, 800 + n});
        tql::select_result_t summary;
        summary.class_ = 2;
        summary.id = tql::id_t{7, 810 + n};
        summary.properties[1500] =
            tql::property_ptr(std::make_unique<tql::property_date_t>(1500, 1700000000 + n));
        node.children.emplace_back(std::make_unique<tql::select_result_t>(summary));
        env.objects[node.id] = node;
    }
    // Hold the calls to see the queue.
    masterHook = [&](const Call& c) { return c.payload.function_number == gridsat::kCheckinNotify; };
    // The first call takes the slot, and 7.802 and 7.803 wait. The second 7.802 is already waiting
    // and is not queued twice. The second 7.801 comes while its own call is in flight, so it is
    // noted in checkins_again to be sent once more.
    sync.propagateCheckin({7, 801});
    sync.propagateCheckin({7, 802});
    sync.propagateCheckin({7, 803});
    sync.propagateCheckin({7, 802});
    sync.propagateCheckin({7, 801});
    settle();
    EXPECT_EQ(sync.checkins_waiting, (std::list<tql::id_t>{{7, 802}, {7, 803}}));
    EXPECT_EQ(sync.checkins_again.count({7, 801}), 1u);
    masterHook = nullptr;
    for (int round = 0; round < 10 && !sync.checkins_active.empty(); ++round) {
        // With a single slot the newest call is the one in flight. Its answer frees the slot and
        // sends the next one; the limit of 10 rounds ends the loop if the queue does not drain.
        const Call* c = calls(gridsat::kCheckinNotify).back();
        reply(*c, protocol::RPCRET_checkinNotify());
    }
    std::vector<std::string> order;
    for (const Call* c : calls(gridsat::kCheckinNotify)) order.push_back(args<protocol::RPCARGS_checkinNotify>(*c)->id);
    // 5.801 goes out twice in a row, because the repeat noted during its call comes before the
    // waiting nodes. These then follow in the order in which they were first reported.
    EXPECT_EQ(order, (std::vector<std::string>{"5.801", "5.801", "5.802", "5.803"}));
    // A node without masterId sends nothing.
    env.objects[{7, 801}].properties.erase(gridsat::prop::masterId);
    sync.propagateCheckin({7, 801});
    EXPECT_TRUE(env.hasLog("Property masterId is NULL for7.801 in Sync::propagateCheckin()"));
}

TEST_F(Roads, MasterNotifyRefetchesTheChangedObject) {
    master[{5, 8}] = MasterObject{classid::Node, {1, 1}, kRoot, {}};
    master[{5, 8}].properties[51] = text(51, "before");
    start();
    master[{5, 8}].version = tql::version_t{1, 2};
    master[{5, 8}].properties[51] = text(51, "after");
    master[{5, 9}] = MasterObject{classid::Node, {1, 1}, kRoot, {}};
    auto notify = [&](uint32_t from, const std::string& id) {
        protocol::RPCARGS_notify a;
        a.mountId = "5.7";
        a.id = id;
        socketio::RPC_ProcedureCall_Data call;
        call.function = gridsat::kNotify;
        call.caller_gid = from;
        call.args = grpc::encode(a);
        // Remembers where the new events begin, so that the search below finds the answer to this
        // call and not an earlier one. It also goes into the serial, which therefore differs
        // between the calls.
        const std::size_t before = env.sent.size();
        handle(queues::event_of<queues::RPC_PROCEDURECALL>(0, 4000 + static_cast<int32_t>(before),
                                                           call));
        for (std::size_t i = before; i < env.sent.size(); ++i)
            if (env.sent[i]->type == queues::RPC_PROCEDURECALLREPLY) {
                auto v = grpc::parseRpcValue(
                    static_cast<queues::event_of<queues::RPC_PROCEDURECALLREPLY>&>(*env.sent[i])
                        .payload.retval);
                auto* r = dynamic_cast<protocol::RPCRET_notify*>(v.get());
                // The result is the error field of the answer, 0 for accepted; -1 stands for a
                // reply of another type and -2 for no reply at all.
                return r == nullptr ? -1 : r->error;
            }
        return -2;
    };
    EXPECT_EQ(notify(kMaster, "5.8"), 0);
    EXPECT_EQ(notify(kMaster, "5.9"), 0);
    // Another station naming the same root reaches no Sync.
    EXPECT_EQ(notify(0x0b000001, "5.8"), 1);
    settle();
    EXPECT_EQ(mirror({5, 8}).getProperty(51).valueText(), "\"after\"");
    EXPECT_EQ(mirrorsOf({5, 9}).size(), 1u);
    // Gone on the master: the mirror goes too.
    master.erase({5, 9});
    // The notification does not say what happened. The satellite fetches 5.9, learns that it no
    // longer exists and then deletes the mirror.
    EXPECT_EQ(notify(kMaster, "5.9"), 0);
    settle();
    EXPECT_TRUE(mirrorsOf({5, 9}).empty());
}

TEST_F(Roads, AnObjectTooLargeForAPutIsGivenUpNotFatal) {
    gridsat::Sync& sync = start();
    tql::select_result_t o;
    o.class_ = classid::Node;
    o.id = tql::id_t{7, 970};
    o.properties[2] = ref(2, mirror(kRoot).id);
    // A name of 40000 characters makes the encoded object too large for one call.
    o.properties[51] = text(51, std::string(40000, 'x'));
    env.objects[o.id] = o;
    const std::size_t puts = calls(gridsat::kPut).size();
    sync.markForPropagation(NodeId{7, 970});
    settle();
    // The number of puts is unchanged, so the size is noticed before anything is sent. The object
    // is then given up like one the master refused, and it must not stay in the put queue, where
    // it would be tried without end.
    EXPECT_EQ(calls(gridsat::kPut).size(), puts);
    EXPECT_EQ(sync.noput_ids.count(NodeId{7, 970}), 1u);
    EXPECT_TRUE(sync.put_queue_handles.empty());
    bool logged = false;
    for (const std::string& l : env.logs) logged |= l.rfind("Cannot put LID:7.970 to master: ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(Roads, PutAnswersThatRefetchOrFailTheSync) {
    master[{5, 8}] = MasterObject{classid::Node, {1, 1}, kRoot, {}};
    master[{5, 8}].properties[51] = text(51, "master copy");
    gridsat::Sync* sync = &start();
    const tql::id_t lid = mirror({5, 8}).id;
    // Changed here while the master's copy moved on: the master refuses
    // with a concurrent update and the mirror is fetched again.
    env.objects[lid].properties[51] = text(51, "local change");
    // The mirror was copied from version 1.1 and the master is now at 1.5, so a put based on the
    // old version has to be refused.
    master[{5, 8}].version = tql::version_t{1, 5};
    master[{5, 8}].properties[51] = text(51, "newer master copy");
    bool refused = false;
    masterHook = [&](const Call& c) {
        if (c.payload.function_number != gridsat::kPut || refused) return false;
        refused = true;
        auto f = std::make_unique<protocol::PutFailure>();
        f->error = 2;
        f->code = 3;
        protocol::RPCRET_put r;
        r.result.reset(f.release());
        reply(c, r);
        return true;
    };
    sync->markForPropagation(gridsat::toNodeId(lid));
    settle();
    // The master's state wins the conflict: the fetch overwrites the local change, and the object
    // leaves the put queue and is not sent again.
    EXPECT_EQ(mirror({5, 8}).getProperty(51).valueText(), "\"newer master copy\"");
    EXPECT_TRUE(sync->put_queue_handles.empty());

    // A success naming a synthetic object fails the Sync, not the program.
    bool answered = false;
    masterHook = [&](const Call& c) {
        if (c.payload.function_number != gridsat::kPut || answered) return false;
        answered = true;
        auto ok = std::make_unique<protocol::PutSuccess>();
        // Three numbers make 5.8.1 synthetic, and such an identifier cannot be the masterId of a
        // mirror. The answer counts as an error of the master, so the Sync is failed and a new one
        // takes its place.
        ok->id = "5.8.1";
        ok->version = "1.1.1";
        protocol::RPCRET_put r;
        r.result.reset(ok.release());
        reply(c, r);
        return true;
    };
    sync->markForPropagation(gridsat::toNodeId(lid));
    settle();
    EXPECT_TRUE(env.hasLog("During sync: \"Notify Success got synthetic ID: 5.8.1\""));
    EXPECT_NE(mount(kMount).sync(), nullptr);
}

}  // namespace
}  // namespace gridsattest
