// The mark index: lists after random marks, unmarks, moves and deletions,
// checked after every step by the verification and against the tree they
// stand for; the cases of single changes; traversals and damaged lists.
#include "server/database/dbcache/mark_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::kActiveMarkProperty;
using dbcache::kRootId;
using dbcache::ObjectHandler;
using mdb::PropertyMarkIndex;
using tqlengine::TqlObjectHandlerRef;

// Builds small object trees in a test database, changes their marks through the same calls an
// update uses, and compares the stored lists with a plain account of the tree. MarkTree keeps that
// account in parents_ and marked_; its check() works out from them which objects each stretch must
// hold and compares this with the traversal and the stored values. The damage tests go the other
// way: writeMark stores broken pointers directly, and then the verification, a traversal or an
// update has to fail with a given text. The verification reports damage as error::EFatal, a
// request as mdb::error_need_repair.
constexpr uint32_t kMark = kActiveMarkProperty;

// An asynchronous transaction around one change.
struct Transaction {
    // The destructor ends the transaction on every way out of the scope, also when the change
    // throws, so the next change starts with none left open by this one.
    Transaction() { mdb::beginTransaction(); }
    ~Transaction() { mdb::endTransaction(true); }
    // A copy would end the same transaction a second time.
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
};

// A tree of stored objects below a fresh domain under the root, the test's
// own account of which are marked, and the changes made as an update would
// make them.
class MarkTree {
  public:
    // The root is only ever a parent here, never a key of parents_, so check() compares the domain
    // and what lies below it, not the root itself.
    MarkTree() : top_(add(kRootId, kDomainType)) {}

    NodeId top() const { return top_; }

    NodeId add(NodeId parent, node_type_t type) {
        NodeId id = freshId();
        // A new object is stored without a mark and leaves marked_ alone, so adding one needs no
        // relinking.
        Record(id, parent, type).text(kName, mdb::toString(id)).store();
        parents_[id] = parent;
        return id;
    }

    TqlObjectHandlerRef handler(NodeId id) { return resolver().getHandler(id); }
    // Empty for a white object, that is, one neither marked nor above a marked one. The call goes
    // through object() and so replaces held_.
    std::optional<PropertyMarkIndex> mark(NodeId id) {
        return dbcache::storedMark(object(id), kMark);
    }

    // marked_ has to change first, because change() asks isMarked(id) for the state to establish.
    // Passing the present parent as the new one leaves the tree as it is.
    void setMarked(NodeId id, bool on) {
        if (on)
            marked_.insert(id);
        else
            marked_.erase(id);
        change(id, parents_[id]);
    }

    // The subtree of id moves below to.
    void move(NodeId id, NodeId to) {
        // parents_ is updated only after change(), which reads the old parent from it. The target
        // must not lie in the subtree of id: the parent entries would then form a ring and
        // subtree() would never finish.
        NodeId from = parents_[id];
        change(id, to);
        parents_[id] = to;
        (void)from;
    }

    // The subtree of id goes: unlinked, then its records deleted.
    void remove(NodeId id) {
        Transaction transaction;
        // Called once, for the top of the subtree, while its records and its entry in parents_
        // still exist. The objects below are not unlinked one by one.
        dbcache::removeMarkOnDelete(parents_[id], object(id));
        std::vector<NodeId> doomed = subtree(id);
        // subtree() gives parents first; reversed, each child is deleted before its parent.
        std::reverse(doomed.begin(), doomed.end());
        for (NodeId d : doomed) {
            mdb::ObjectRef ref = object(d).storageRef();
            // object(d) has just put the handler into held_. It is let go here so that this class
            // no longer holds it when the cache entry and the record go; only the storage
            // reference is still needed.
            held_.reset();
            dbcache::cacheRemove(ref, true);
            mdb::deleteObject(ref, true);
            parents_.erase(d);
            marked_.erase(d);
        }
    }

    // id and everything below it, parents first.
    std::vector<NodeId> subtree(NodeId id) const {
        // The result doubles as the work list: the loop runs on over children appended during it.
        // For n with children a and b, and a1 below a, it grows from n to n, a, b and then n, a,
        // b, a1. An index is used because push_back may move the elements.
        std::vector<NodeId> out{id};
        for (size_t i = 0; i < out.size(); ++i)
            for (const auto& [child, parent] : parents_)
                if (parent == out[i]) out.push_back(child);
        return out;
    }
    // The domain is left out so that the random steps never pick it for a move or a removal.
    std::vector<NodeId> objects() const {
        std::vector<NodeId> out;
        for (const auto& [id, parent] : parents_)
            if (id != top_) out.push_back(id);
        return out;
    }
    bool isMarked(NodeId id) const { return marked_.count(id) != 0; }

    // The lists verify from the root, and the stretch of every object is
    // what the tree says: its marked descendants, and members exactly where
    // something below is marked.
    void check() {
        {
            // The verification writes to the log; capturing the lines keeps them out of the test
            // output, and the inner scope ends the capture before the comparisons.
            LogCapture quiet;
            ASSERT_NO_THROW(dbcache::verifyMarkIndexes());
        }
        // Collects the members reached by following the list from the root. An object with a
        // stored value that the list doesn't reach is caught by the count further down.
        std::set<NodeId> visited;
        ASSERT_NO_THROW(dbcache::verifyMarkList(visited, kRootId, kMark));
        for (const auto& [id, parent] : parents_) {
            // subtree(id) includes id, so a marked object belongs to its own stretch. Members that
            // are only ancestors of marked ones are not expected from the traversal.
            std::set<NodeId> expected;
            for (NodeId d : subtree(id))
                if (isMarked(d)) expected.insert(d);
            tqlengine::TqlObjectHandlerList found;
            dbcache::markTraversal(found, kMark, mdb::toId(id));
            // Compared as sets: the order of the traversal and repeated objects play no part here.
            std::set<NodeId> got;
            for (const TqlObjectHandlerRef& h : found) got.insert(mdb::toNodeId(h->id()));
            EXPECT_EQ(got, expected) << mdb::toString(id);
            std::optional<PropertyMarkIndex> m = mark(id);
            // A value is stored exactly when id or something below it is marked; the flag then
            // tells a mark of its own from mere membership as an ancestor.
            EXPECT_EQ(m.has_value(), !expected.empty()) << mdb::toString(id);
            if (m) {
                EXPECT_EQ(m->flag, isMarked(id)) << mdb::toString(id);
                EXPECT_EQ(visited.count(id), 1u) << mdb::toString(id);
            }
        }
    }

  private:
    // held_ keeps the handler behind the returned reference alive. The next call of object() or
    // mark() replaces it, so a caller that needs the reference longer must hold the handler
    // itself.
    ObjectHandler& object(NodeId id) {
        held_ = handler(id);
        return *dbcache::asObjectHandler(held_.get());
    }

    // One update: the mark relinked, then parent and mark written, in a
    // transaction of its own as a request makes them.
    void change(NodeId id, NodeId newParent) {
        Transaction transaction;
        NodeId oldParent = parents_[id];
        ObjectHandler& h = object(id);
        // The mark(id) call on the next line replaces held_; without this second hold, h could
        // refer to a handler already released.
        TqlObjectHandlerRef keep = held_;
        std::optional<PropertyMarkIndex> m = mark(id);
        bool on = isMarked(id);
        // m goes in as the stored value and comes out as the one id must store. The neighbours'
        // values are written by updateMark itself, which is why only id is written below. The
        // condition ignores its arguments and answers with the test's own account.
        dbcache::updateMark(kMark,
                            [on](const dbcache::NodetypeSchema&, int32_t,
                                 const dbcache::ValueVector&) { return on; },
                            newParent, oldParent, h, m, {});
        // Both the stored property and the handler in use get the new parent, so the two agree
        // when the mark is written through h.
        if (newParent != oldParent) {
            dbcache::PropUpdate::put(std::make_unique<mdb::PropertyNodeId>(kParentId, newParent))
                .commit(h);
            h.setParentId(newParent);
        }
        // An empty m means that id has left the list, so the property is removed altogether.
        // Moving an unmarked object with nothing marked below it also ends here, with nothing
        // stored to remove.
        if (m)
            dbcache::PropUpdate::put(std::make_unique<PropertyMarkIndex>(*m)).commit(h);
        else
            dbcache::PropUpdate::remove(kMark).commit(h);
    }

    // Child to parent, for the objects that exist at present.
    std::map<NodeId, NodeId> parents_;
    // Only objects marked themselves; the ancestors that become members through them are worked
    // out in check().
    std::set<NodeId> marked_;
    TqlObjectHandlerRef held_;
    // Declared last on purpose: members are initialized in this order, and add(), which gives top_
    // its value, already writes to parents_.
    NodeId top_;
};

class Marks : public ::testing::Test {
  protected:
    void SetUp() override { openHandlerWorld(); }
};

// The parameter is the seed of the random sequence.
class RandomMarks : public Marks, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomMarks, StayInStepWithTheTreeThroughEveryChange) {
    // The standard fixes the output of mt19937, and plain remainders are used in place of the
    // library's distributions, so a seed repeats the same draws everywhere.
    std::mt19937 random(GetParam());
    MarkTree tree;
    // Each of the twelve objects goes below any object made before it or the domain, so depth and
    // width differ from seed to seed.
    for (int i = 0; i < 12; ++i) {
        std::vector<NodeId> all = tree.objects();
        all.push_back(tree.top());
        tree.add(all[random() % all.size()], kNodeType);
    }
    for (int step = 0; step < 120; ++step) {
        std::vector<NodeId> all = tree.objects();
        // Removals can empty the tree. Adding one object here keeps the list read again below from
        // being empty, where the remainder would divide by zero.
        if (all.size() < 4) tree.add(tree.top(), kNodeType);
        all = tree.objects();
        NodeId x = all[random() % all.size()];
        // Of six equally likely draws two toggle a mark, one moves, one may remove and two add. A
        // removal also needs the one-in-three draw, so it comes about once in 18 steps, which
        // leaves the tree room to grow although it takes a whole subtree.
        switch (random() % 6) {
            case 0:
            case 1:
                tree.setMarked(x, !tree.isMarked(x));
                break;
            case 2: {
                // Objects in the subtree of x, x included, can't be targets. The present parent
                // can, which gives a move that changes nothing in the tree.
                std::vector<NodeId> below = tree.subtree(x);
                std::vector<NodeId> targets;
                for (NodeId t : all)
                    if (std::find(below.begin(), below.end(), t) == below.end())
                        targets.push_back(t);
                // objects() omits the domain; adding it also keeps targets from being empty when x
                // is above all the others.
                targets.push_back(tree.top());
                tree.move(x, targets[random() % targets.size()]);
                break;
            }
            case 3:
                if (random() % 3 == 0) tree.remove(x);
                break;
            default:
                tree.add(x, kNodeType);
                break;
        }
        tree.check();
        // A failed ASSERT inside check() leaves only check(), so the loop has to stop itself;
        // otherwise one broken step would be reported again by all that follow.
        if (HasFailure()) {
            ADD_FAILURE() << "after step " << step;
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomMarks, ::testing::Values(1u, 2u, 3u, 4u, 5u),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

TEST_F(Marks, AMarkBelowAWhiteGroupMakesItAnAncestorOnlyMemberAndUnmarkingUndoesIt) {
    MarkTree tree;
    NodeId node = tree.add(tree.top(), kNodeType);
    NodeId group = tree.add(node, kCheckGroupType);
    NodeId check = tree.add(group, kCheckType);
    NodeId other = tree.add(node, kCheckType);
    tree.setMarked(node, true);
    // With nothing marked below it, a member is its own last.
    ASSERT_EQ(tree.mark(node)->last, node);
    // The white group has to join so that the list follows the tree: node, group, check. The end
    // of node's stretch moves from node to check.
    tree.setMarked(check, true);
    EXPECT_FALSE(tree.mark(group)->flag);
    EXPECT_EQ(tree.mark(node)->next, group);
    EXPECT_EQ(tree.mark(group)->next, check);
    EXPECT_EQ(tree.mark(check)->prev, group);
    EXPECT_EQ(tree.mark(node)->last, check);
    tree.check();
    // Takes out two members: check, and the group that was there only on its account.
    tree.setMarked(check, false);
    EXPECT_FALSE(tree.mark(check));
    EXPECT_FALSE(tree.mark(group));
    EXPECT_EQ(tree.mark(node)->last, node);
    tree.check();
    // An object with marked members below only loses its flag.
    tree.setMarked(other, true);
    // The mark on other still needs node as an ancestor, so its value stays and only the flag
    // goes.
    tree.setMarked(node, false);
    ASSERT_TRUE(tree.mark(node));
    EXPECT_FALSE(tree.mark(node)->flag);
    tree.check();
}

TEST_F(Marks, AMovedSubtreeKeepsItsOrderDirectlyBehindItsNewParent) {
    MarkTree tree;
    NodeId a = tree.add(tree.top(), kNodeType);
    NodeId b = tree.add(tree.top(), kNodeType);
    NodeId c1 = tree.add(a, kCheckType);
    NodeId c2 = tree.add(a, kCheckType);
    tree.setMarked(a, true);
    tree.setMarked(c1, true);
    tree.setMarked(c2, true);
    tree.setMarked(b, true);
    // The order of the two children is read from the list instead of assumed, so the test asks
    // only that the move keeps it.
    std::vector<NodeId> before{a, tree.mark(a)->next, tree.mark(tree.mark(a)->next)->next};
    tree.move(a, b);
    EXPECT_EQ(tree.mark(b)->next, a);
    EXPECT_EQ(tree.mark(a)->next, before[1]);
    EXPECT_EQ(tree.mark(before[1])->next, before[2]);
    // Nothing was linked below b before, so its stretch now ends where the moved one ends.
    EXPECT_EQ(tree.mark(b)->last, before[2]);
    tree.check();
}

TEST_F(Marks, TraversalsFromAWhiteStartAndAMarkedLeaf) {
    MarkTree tree;
    NodeId white = tree.add(tree.top(), kNodeType);
    NodeId leaf = tree.add(tree.top(), kCheckType);
    tree.setMarked(leaf, true);
    tqlengine::TqlObjectHandlerList out;
    dbcache::markTraversal(out, kMark, mdb::toId(white));
    EXPECT_TRUE(out.empty());
    dbcache::markTraversal(out, kMark, mdb::toId(leaf));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->id(), mdb::toId(leaf));
    // The list still holds the leaf from the call before; a size of 1 shows that an id not taken
    // from the tree adds nothing and that the traversal doesn't clear what it is given.
    dbcache::markTraversal(out, kMark, tql::id_t{9});
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(Marks, ALinkToAnIdWhoseFirstWordExceeds255IsRefused) {
    MarkTree tree;
    NodeId parent = tree.add(tree.top(), kNodeType);
    tree.setMarked(parent, true);
    // 256 is the smallest first word beyond the limit; the second word is an ordinary fresh one.
    NodeId big{256, freshId().second};
    Record(big, parent, kCheckType).text(kName, "big").store();
    TqlObjectHandlerRef h = resolver().getHandler(big);
    std::optional<PropertyMarkIndex> m;
    EXPECT_THROW(dbcache::updateMark(kMark,
                                     [](const dbcache::NodetypeSchema&, int32_t,
                                        const dbcache::ValueVector&) { return true; },
                                     parent, parent, *dbcache::asObjectHandler(h.get()), m, {}),
                 mdb::error_range);
    // The tree's account knows nothing of the refused object, so this passes only if parent is
    // still marked with nothing linked below it.
    tree.check();
}

// Writes a mark value into a record as it stands.
void writeMark(NodeId id, bool flag, NodeId prev, NodeId next, NodeId last) {
    // Only this one record changes: no neighbour is adjusted and nothing is compared with the
    // tree, which is what lets the tests store contradictory pointers. An empty id stands for no
    // neighbour.
    PropertyMarkIndex m(kMark);
    m.flag = flag;
    m.prev = prev;
    m.next = next;
    m.last = last;
    TqlObjectHandlerRef h = resolver().getHandler(id);
    dbcache::PropUpdate::put(std::make_unique<PropertyMarkIndex>(m))
        .commit(*dbcache::asObjectHandler(h.get()));
}

TEST_F(Marks, ANextPointerBackIntoTheStretchIsACycle) {
    // Outside the root's list: a head of its own with three members.
    NodeId head = freshId(), a = freshId(), b = freshId();
    Record(head, {1, 1}, kNodeType).text(kName, "h").store();
    Record(a, head, kCheckType).text(kName, "a").store();
    Record(b, head, kCheckType).text(kName, "b").store();
    // Not the id of any of the three members, so the walk never meets the last it was told of.
    NodeId far{1, 0x7ffffff0};
    writeMark(head, true, {}, a, far);
    writeMark(a, true, head, b, a);
    // The next pointer leads back to a, so the walk goes head, a, b, a.
    writeMark(b, true, a, a, b);
    tqlengine::TqlObjectHandlerList out;
    try {
        dbcache::markTraversal(out, kMark, mdb::toId(head));
        ADD_FAILURE() << "walked a cycle";
    } catch (const mdb::error_need_repair& e) {
        // Searching from position 0 tests for a prefix; what follows in the message is left open.
        EXPECT_EQ(e.message().rfind("Cycle detected in mark-index activeMark object ", 0), 0u)
            << e.message();
    }
}

struct DamageCase {
    const char* label;
    // Builds a broken list from head over a and b; the verification's text.
    std::function<std::string(NodeId head, NodeId a, NodeId b)> damage;
};

class Damaged : public Marks, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damaged, ListsFailTheVerificationWithTheirText) {
    NodeId head = freshId(), a = freshId(), b = freshId();
    Record(head, {1, 1}, kNodeType).text(kName, "h").store();
    Record(a, head, kCheckType).text(kName, "a").store();
    Record(b, head, kCheckType).text(kName, "b").store();
    std::string expected = GetParam().damage(head, a, b);
    std::set<NodeId> visited;
    try {
        // Starts at head itself, since no other object's mark points to it.
        dbcache::verifyMarkList(visited, head, kMark);
        ADD_FAILURE() << "verified";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), expected);
    }
}

std::string s(NodeId id) { return mdb::toString(id); }

INSTANTIATE_TEST_SUITE_P(
    Lists, Damaged,
    ::testing::Values(
        DamageCase{"NextToAMissingObject",
                   [](NodeId h, NodeId, NodeId) {
                       // No record has this id. 0x7ffffff1 is 2147483633, the number in the
                       // expected text.
                       writeMark(h, true, {}, {1, 0x7ffffff1}, {1, 0x7ffffff1});
                       return "Object " + s(h) + " refers to nonexistant object 1.2147483633";
                   }},
        DamageCase{"NextToAWhiteObject",
                   [](NodeId h, NodeId a, NodeId) {
                       // Nothing is stored for a, so head points to an object without a mark.
                       writeMark(h, true, {}, a, a);
                       return "Object " + s(a) + " does not have activeMark even though " + s(h) +
                              " points to it";
                   }},
        DamageCase{"PrevDoesNotPointBack",
                   [](NodeId h, NodeId a, NodeId b) {
                       writeMark(h, true, {}, a, a);
                       // The prev of a names b although head is the one pointing to a.
                       writeMark(a, true, b, {}, a);
                       return "Object " + s(a) + " does not point back at " + s(h);
                   }},
        DamageCase{"LastPointerWrong",
                   [](NodeId h, NodeId a, NodeId) {
                       // The stretch of head runs on to a, so its last should be a, not head.
                       writeMark(h, true, {}, a, h);
                       writeMark(a, true, h, {}, a);
                       return "Object " + s(h) + " does not have correct last pointer";
                   }},
        DamageCase{"NextLeavesTheSubtree",
                   [](NodeId h, NodeId a, NodeId b) {
                       // b below a in the list, but a sibling in the tree.
                       writeMark(h, true, {}, a, b);
                       // All next and prev pointers agree here, and the last of head is right.
                       // Only the tree shows the error: b hangs below head, so the stretch of a
                       // should end at a.
                       writeMark(a, true, h, b, b);
                       writeMark(b, true, a, {}, b);
                       return "Object " + s(a) + " does not have correct last pointer";
                   }}),
    testnames::ByLabel());

// Sets whether id below parent is marked, as an update does; what the
// update would store is left unwritten.
void setMarked(NodeId id, NodeId parent, bool on) {
    TqlObjectHandlerRef h = resolver().getHandler(id);
    ObjectHandler& o = *dbcache::asObjectHandler(h.get());
    // Receives the value id would have to store and is then dropped; any changes to neighbours are
    // made inside updateMark.
    std::optional<PropertyMarkIndex> m = dbcache::storedMark(o, kMark);
    dbcache::updateMark(
        kMark,
        [on](const dbcache::NodetypeSchema&, int32_t, const dbcache::ValueVector&) { return on; },
        parent, parent, o, m, {});
}

void traverse(NodeId start) {
    // The objects found don't matter; the callers only want the walk to meet the damage.
    tqlengine::TqlObjectHandlerList out;
    dbcache::markTraversal(out, kMark, mdb::toId(start));
}

struct RequestDamageCase {
    const char* label;
    // Breaks the marks of p and of its children a and c; the text of the
    // failure the request meets.
    std::function<std::string(NodeId p, NodeId a, NodeId c)> damage;
    // Runs inside the test's open transaction, after the damage is stored.
    std::function<void(NodeId p, NodeId c)> request;
};

class MetByARequest : public Marks, public ::testing::WithParamInterface<RequestDamageCase> {};

// A broken list met while a request walks or changes it fails that request
// alone, for repair; the request's transaction is taken back.
TEST_P(MetByARequest, FailsItForRepairAndItsTransactionIsTakenBack) {
    NodeId p = freshId(), a = freshId(), c = freshId();
    Record(p, {1, 1}, kNodeType).text(kName, "p").store();
    Record(a, p, kCheckType).text(kName, "a").store();
    Record(c, p, kCheckType).text(kName, "c").store();
    // Written before the transaction begins, so that taking it back leaves the damage in place for
    // the comparison.
    std::string expected = GetParam().damage(p, a, c);
    // Empty in the case where p is white; the later comparison therefore first asks whether a
    // value is present at all.
    std::optional<PropertyMarkIndex> before =
        dbcache::storedMark(*dbcache::asObjectHandler(resolver().getHandler(p).get()), kMark);
    mdb::beginTransaction();
    try {
        GetParam().request(p, c);
        ADD_FAILURE() << "passed";
    } catch (const mdb::error_need_repair& e) {
        EXPECT_EQ(e.message(), expected);
    }
    // Aborted by hand, as the Transaction helper would end it in the ordinary way.
    mdb::abortTransaction();
    std::optional<PropertyMarkIndex> after =
        dbcache::storedMark(*dbcache::asObjectHandler(resolver().getHandler(p).get()), kMark);
    ASSERT_EQ(after.has_value(), before.has_value());
    if (after) {
        EXPECT_EQ(after->next, before->next);
        EXPECT_EQ(after->last, before->last);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, MetByARequest,
    ::testing::Values(RequestDamageCase{"ATraversalToAMissingMember",
                                        [](NodeId p, NodeId, NodeId) {
                                            // An id without a record, as both next and last of p.
                                            NodeId gone{1, 0x7ffffff2};
                                            writeMark(p, true, {}, gone, gone);
                                            return "Did not find object " + s(gone) +
                                                   " during mark-index traversal";
                                        },
                                        [](NodeId p, NodeId) { traverse(p); }},
                      RequestDamageCase{
                          "ATraversalToAWhiteMember",
                          [](NodeId p, NodeId a, NodeId) {
                              writeMark(p, true, {}, a, a);
                              return "Attempt to fetch next-pointer of white object " + s(a);
                          },
                          [](NodeId p, NodeId) { traverse(p); }},
                      RequestDamageCase{"ALinkBeforeAWhiteNext",
                                        [](NodeId p, NodeId a, NodeId) {
                                            // A new member goes directly behind its parent, so
                                            // linking c has to touch the old next of p, which is
                                            // a, and a has no mark.
                                            writeMark(p, true, {}, a, a);
                                            return std::string(
                                                "Next points to white object in link");
                                        },
                                        [](NodeId p, NodeId c) { setMarked(c, p, true); }},
                      RequestDamageCase{"AnUnlinkAfterAWhitePrev",
                                        [](NodeId p, NodeId a, NodeId c) {
                                            writeMark(p, true, {}, c, c);
                                            // Taking c out has to mend its prev, and that names
                                            // the white a instead of p.
                                            writeMark(c, true, a, {}, c);
                                            return "Prev points to white object";
                                        },
                                        [](NodeId p, NodeId c) { setMarked(c, p, false); }},
                      RequestDamageCase{"AnUnlinkBelowAWhiteParent",
                                        [](NodeId, NodeId, NodeId c) {
                                            // A marked child calls for a value on its parent, but
                                            // p has none, so the unlinking starts below a white
                                            // object.
                                            writeMark(c, true, {}, {}, c);
                                            return std::string("Unlink invoked with white object");
                                        },
                                        [](NodeId p, NodeId c) { setMarked(c, p, false); }}),
    testnames::ByLabel());

TEST_F(Marks, AnIntactDatabaseVerifiesWithoutStrays) {
    MarkTree tree;
    NodeId node = tree.add(tree.top(), kNodeType);
    // One mark on the leaf also makes node and the domain members, as its ancestors.
    tree.setMarked(tree.add(node, kCheckType), true);
    LogCapture log;
    ASSERT_NO_THROW(dbcache::verifyMarkIndexes());
    ASSERT_FALSE(log.lines.empty());
    const std::string& line = log.lines.back().first;
    EXPECT_EQ(line.rfind("kelvun-dbms: activeMark ", 0), 0u) << line;
    // The count before the first plus is left open; the numbers behind both pluses must be zero,
    // and inheritsMark has no members because the test sets only the other mark.
    EXPECT_NE(line.find("+0, inheritsMark 0+0"), std::string::npos) << line;
}

}  // namespace
}  // namespace dbtest
