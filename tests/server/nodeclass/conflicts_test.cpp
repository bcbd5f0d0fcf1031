// The conflict recorder against the scripted database: loading, update of a
// conflict found again, creation, a second conflict in one pass, the
// tolerated codes, the end-of-pass deletes (also while a failure unwinds),
// the mandatory walk and the purges.
#include "server/nodeclass/conflicts.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

// Each test scripts what the database answers through db.onSelect, drives a ConflictRecorder and
// compares the recorded selects, writes and log lines. Updates and creates go out while record()
// runs, but stale conflicts are deleted by the recorder's destructor, so most tests keep the
// recorder in an inner block and check the writes after it closes. db.statuses hands its codes to
// the writes in the order they are sent, the destructor's deletes included. In the write list an
// update or delete shows the conflict's id, a create the domain it goes into.
const id_t node = ident(4, 1), domain = ident(2, 1);
const id_t checkA = ident(1, 1), checkB = ident(1, 2), checkC = ident(1, 3);
const id_t cfg1 = ident(70, 1), cfg2 = ident(70, 2);

Obj conflict(const id_t& id, const id_t& about) {
    return Obj{
        classid::NodeClassConflict, id, {ref(prop::object, about), ref(prop::node, node)}, {}};
}

// The conflicts must hang below a Domain object, because the recorder's select starts at the
// domain and looks at its children.
dbms::Return_Tql_Select_Data domainWith(std::vector<Obj> children) {
    dbms::Return_Tql_Select_Data r;
    r.res.emplace_back(Obj{classid::Domain, domain, {}, std::move(children)}.build());
    return r;
}

class ConflictsTest : public EngineTest {
  protected:
    // Stays in force for later selects until it is called again. The request is ignored, so a test
    // that cares about the conditions must look at db.selects itself.
    void existing(std::vector<Obj> conflicts) {
        db.onSelect = [conflicts](const auto&) { return domainWith(conflicts); };
    }
};

TEST_F(ConflictsTest, LoadsTheNodesConflictsBelowItsDomain) {
    // Of the three children one is loaded: 72.1. 72.2 is about the same checkA and 1.7 is not a
    // conflict at all.
    existing({conflict(ident(72, 1), checkA), conflict(ident(72, 2), checkA),
              Obj{classid::Check, ident(1, 7), {}, {}}});
    {
        ConflictRecorder recorder(engine, node, domain, nullptr);
        EXPECT_EQ(recorder.loadedCount(), 1u) << "a second conflict on one object stays unloaded";
        const dbms::Tql_Select_Data& q = db.selects.at(0);
        EXPECT_EQ(q.root_ids, (queues::id_list{domain}));
        EXPECT_EQ(q.pattern->class_, classid::Domain);
        EXPECT_EQ(q.pattern->flags, 0);
        ASSERT_EQ(q.pattern->next.size(), 1u);
        const tql::select_node_t& c = *q.pattern->next[0];
        EXPECT_EQ(c.class_, classid::NodeClassConflict);
        EXPECT_EQ(c.flags, 2);
        // The condition on the node leaves it to the database to pick this node's conflicts out of
        // all those in the domain.
        ASSERT_EQ(c.where.size(), 1u);
        EXPECT_EQ(c.where[0].rel_op, tql::REL_EQ);
        EXPECT_EQ(c.where[0].prop->name, prop::node);
        EXPECT_EQ(referenceOf(*c.where[0].prop), node);
    }
    // 72.2 was never loaded, so this recorder does not delete it either.
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 72.1"}))
        << "nothing recorded again: the old conflict goes";
}

TEST_F(ConflictsTest, FoundAgainIsUpdatedNewIsCreatedStaleIsDeleted) {
    existing({conflict(ident(72, 1), checkA), conflict(ident(72, 3), checkC)});
    // 72.1 is found again and 72.3 goes stale, and both have left the tracker by the end. 72.9 is
    // not among the loaded conflicts, so it stays for whoever owns the tracker.
    conflict_id_map tracker{{ident(72, 1), {}}, {ident(72, 3), {}}, {ident(72, 9), {}}};
    {
        ConflictRecorder recorder(engine, node, domain, &tracker);
        recorder.record(checkA, {cfg1, cfg2}, {}, "");
        recorder.record(checkB, {cfg1}, {cfg2}, "two classes");
        // The second conflict on checkA in one pass sends no write. It shows up in the log alone,
        // as the "Several conflicts" line.
        recorder.record(checkA, {cfg1, cfg2}, {}, "");
        EXPECT_EQ(tracker.count(ident(72, 1)), 0u);
    }
    EXPECT_EQ(db.writeKinds(),
              (std::vector<std::string>{"update 72.1", "create 2.1", "delete 72.3"}));
    ASSERT_EQ(tracker.size(), 1u);
    EXPECT_EQ(tracker.begin()->first, ident(72, 9));

    const Write& update = db.writes[0];
    // The version sent is that of the loaded object, not the empty one the tracker holds for 72.1.
    EXPECT_EQ(update.version.first, 1);
    // The checks below go by position, so the order object, node, explanation, configurations is
    // part of what is tested.
    ASSERT_EQ(update.properties.size(), 4u);
    EXPECT_EQ(referenceOf(*update.properties[0]), checkA);
    EXPECT_EQ(referenceOf(*update.properties[1]), node);
    EXPECT_TRUE(update.properties[2]->is_null) << "an empty explanation is null";
    EXPECT_EQ(update.properties[2]->name, prop::explanation);
    EXPECT_EQ(idSetOf(*update.properties[3]), (std::set<id_t>{cfg1, cfg2}));
    const Write& create = db.writes[1];
    EXPECT_EQ(create.class_, classid::NodeClassConflict);
    EXPECT_EQ(dynamic_cast<const tql::property_string_t&>(*create.find(prop::explanation)).value,
              "two classes");
    // record() got cfg1 and cfg2 in separate sets here; the conflict stores their union, just as
    // when both come in the first set.
    EXPECT_EQ(idSetOf(*create.find(prop::classConfigObjects)), (std::set<id_t>{cfg1, cfg2}));

    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Conflict: Node: 4.1, Object: 1.1",
                               "Conflict: Node: 4.1, Object: 1.2",
                               "  two classes",
                               "Conflict: Node: 4.1, Object: 1.1",
                               "Several conflicts on check 1.1: only the first will be reported "
                               "in web interface",
                           }));
}

TEST_F(ConflictsTest, ConcurrentChangesAreTracedAndPassedOver) {
    existing({conflict(ident(72, 1), checkA), conflict(ident(72, 2), checkB),
              conflict(ident(72, 3), checkC)});
    {
        ConflictRecorder recorder(engine, node, domain, nullptr);
        // Taken in order: 1 for the update of 72.1, 3 for the update of 72.2, 4 for the create.
        // None of them may throw, or the later calls would not run.
        db.statuses = {1, 3, 4};
        recorder.record(checkA, {cfg1, cfg2}, {}, "");
        recorder.record(checkB, {cfg1, cfg2}, {}, "");
        recorder.record(ident(1, 4), {cfg1, cfg2}, {}, "");
        // Set just before the block ends, because the next write is the destructor's delete of
        // 72.3, whose checkC was not recorded again.
        db.statuses = {1};  // the stale one vanished meanwhile
    }
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"update 72.1", "update 72.2", "create 2.1",
                                                         "delete 72.3"}));
    int traces = 0;
    for (const auto& l : log.texts()) {
        // rfind with position 0 matches at the start of the line only. All four writes meet a
        // tolerated code, yet just three lines may begin this way.
        if (l.rfind("Someone else has updated NodeClassConflict object ", 0) == 0) ++traces;
    }
    EXPECT_EQ(traces, 3);
    EXPECT_FALSE(log.has("Error deleting NodeClassConflict object 72.3: refused"));
}

TEST_F(ConflictsTest, OtherCodesReachTheCallerButTheEndOfPassStillDeletes) {
    existing({conflict(ident(72, 1), checkA), conflict(ident(72, 2), checkB)});
    try {
        // Declared inside the try block, so unwinding runs the destructor, and with it the
        // deletes, before the catch body. An exception leaving the destructor at that moment would
        // terminate the program.
        ConflictRecorder recorder(engine, node, domain, nullptr);
        // The first 5 refuses the create and makes record() throw, the next one refuses the delete
        // of 72.1. The delete of 72.2 must still follow.
        db.statuses = {5, 5};
        recorder.record(checkC, {cfg1, cfg2}, {}, "");
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 5);
    }
    // The second delete's status 5 is logged, never thrown out of the destructor.
    EXPECT_EQ(db.writeKinds(),
              (std::vector<std::string>{"create 2.1", "delete 72.1", "delete 72.2"}));
    EXPECT_TRUE(log.has("Error deleting NodeClassConflict object 72.1: refused"));
}

TEST_F(ConflictsTest, AGoneDomainGivesAnEmptyRecorder) {
    // A reply without any object, as opposed to a domain without children, counts as no conflicts
    // and not as an error.
    db.onSelect = [](const auto&) { return dbms::Return_Tql_Select_Data{}; };
    {
        ConflictRecorder recorder(engine, node, domain, nullptr);
        EXPECT_EQ(recorder.loadedCount(), 0u);
    }
    EXPECT_TRUE(db.writes.empty());
}

TEST_F(ConflictsTest, MandatoryConfigurationsThatCount) {
    existing({});
    // Two entries count: 70.1, where a missing hasConfiguration does no harm, and the multi check
    // 84.1. Left out are the root group itself despite its mustHave, 70.2 with hasConfiguration
    // false, 70.3 below the forAll group 69.2, and the Check 1.9, which is no configuration.
    Obj tree{classid::NodeClassCheckGroupConfig,
             ident(69, 1),
             {boolean(prop::mustHave, true)},
             {Obj{classid::NodeClassCheckConfig, ident(70, 1), {boolean(prop::mustHave, true)}, {}},
              Obj{classid::NodeClassCheckConfig,
                  ident(70, 2),
                  {boolean(prop::mustHave, true), boolean(prop::hasConfiguration, false)},
                  {}},
              Obj{classid::NodeClassCheckGroupConfig,
                  ident(69, 2),
                  {boolean(prop::forAll, true)},
                  {Obj{classid::NodeClassCheckConfig,
                       ident(70, 3),
                       {boolean(prop::mustHave, true)},
                       {}}}},
              Obj{classid::NodeClassMultiCheckConfig,
                  ident(84, 1),
                  {boolean(prop::mustHave, true), boolean(prop::hasConfiguration, true)},
                  {}},
              Obj{classid::Check, ident(1, 9), {boolean(prop::mustHave, true)}, {}}}};
    {
        ConflictRecorder recorder(engine, node, domain, nullptr);
        recorder.checkMandatory(*tree.build(), "No group named web");
    }
    ASSERT_EQ(db.writes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // There is no check to point at, so the configuration is both the conflict's object and
        // the sole member of its configuration set. The writes follow the order of the tree.
        const id_t config = i == 0 ? ident(70, 1) : ident(84, 1);
        EXPECT_EQ(referenceOf(*db.writes[i].find(prop::object)), config);
        EXPECT_EQ(idSetOf(*db.writes[i].find(prop::classConfigObjects)), (std::set<id_t>{config}));
        // The reason passed to checkMandatory does not end up in the conflict.
        EXPECT_TRUE(db.writes[i].find(prop::explanation)->is_null);
    }
}

TEST_F(ConflictsTest, PurgesDeleteAndLogFailuresAndGoOn) {
    existing({});
    ConflictRecorder recorder(engine, node, domain, nullptr);
    // Changed after the recorder has loaded nothing, so these two conflicts are seen by the purges
    // alone and its destructor has nothing to delete.
    existing({conflict(ident(72, 5), checkA), conflict(ident(72, 6), checkB)});
    // The 1 that record() tolerates is logged as an error by a purge, and 72.6 is deleted all the
    // same.
    db.statuses = {1, 0};
    recorder.purgeOldDomain(ident(2, 9));
    EXPECT_EQ(db.selects.back().root_ids, (queues::id_list{ident(2, 9)}));
    EXPECT_EQ(referenceOf(*db.selects.back().pattern->next[0]->where[0].prop), node);
    db.statuses = {0, 5};
    recorder.purgeDeletedNodes();
    EXPECT_EQ(db.selects.back().root_ids, (queues::id_list{domain}));
    // A null node in the condition selects the conflicts that no longer refer to any node; the
    // domain is the recorder's own.
    EXPECT_TRUE(db.selects.back().pattern->next[0]->where[0].prop->is_null);
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 72.5", "delete 72.6",
                                                         "delete 72.5", "delete 72.6"}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Error deleting NodeClassConflict object from old domain",
                               "Error deleting NodeClassConflict object for deleted node"}));
    // Now the select itself fails. That too ends in the log line and not in an exception.
    db.onSelect = [](const auto&) {
        dbms::Return_Tql_Select_Data r;
        r.status = 5;
        return r;
    };
    recorder.purgeDeletedNodes();
    EXPECT_EQ(log.texts().back(), "Error deleting NodeClassConflict object for deleted node");
}

TEST_F(ConflictsTest, CollectsEveryConflictOfATree) {
    Obj tree{classid::Domain,
             ident(0, 1),
             {},
             {conflict(ident(72, 1), checkA),
              Obj{classid::Domain, ident(2, 1), {}, {conflict(ident(72, 2), checkB)}}}};
    // 72.1 is entered beforehand with version 5, so the test can tell a kept entry from an
    // overwritten one. 72.2 lies one domain deeper and proves the descent.
    conflict_id_map ids{{ident(72, 1), tql::version_t{5, 5}}};
    collect_conflict_ids(ids, *tree.build());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.at(ident(72, 1)).first, 5) << "an entry already there stays";
    EXPECT_EQ(ids.at(ident(72, 2)).first, 2);
}

TEST_F(ConflictsTest, RecordingWithoutAConflictIsOurOwnFault) {
    existing({});
    ConflictRecorder recorder(engine, node, domain, nullptr);
    // One configuration, nothing against it and no explanation. EXPECT_DEATH runs the call in a
    // child process, so the recorder here is not touched.
    EXPECT_DEATH(recorder.record(checkA, {cfg1}, {}, ""), "No conflict at all");
}

}  // namespace
}  // namespace nodeclass::test
