#include "tql/incremental_subscriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"

namespace {

using tql::id_t;
using Sub = tql::IncrementalSubscriber;

std::unique_ptr<tql::select_result_t> node(id_t id, uint32_t version = 0, uint32_t class_ = 1) {
    auto n = std::make_unique<tql::select_result_t>();
    n->id = std::move(id);
    n->class_ = class_;
    n->version = tql::version_t{version, 0};
    return n;
}

tql::select_result_t* add(tql::select_result_t& parent, std::unique_ptr<tql::select_result_t> c) {
    parent.children.emplace_back(std::move(c));
    return parent.children.back().get();
}

bool send(Sub& sub, std::unique_ptr<tql::select_result_t> result) {
    queues::event_of<queues::RETURN_TQL_SELECT> ev(0, sub.inResponse());
    if (result) ev.payload.res.emplace_back(std::move(result));
    return Sub::dispatch(ev);
}

bool sendPatch(Sub& sub, id_t id, std::unique_ptr<tql::select_result_t> chain) {
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> ev(0, sub.inResponse());
    ev.payload.id = std::move(id);
    ev.payload.patch = deep_ptr<tql::select_result_t>(std::move(chain));
    bool taken = Sub::dispatch(ev);
    EXPECT_FALSE(ev.payload.patch);
    return taken;
}

bool sendDelete(Sub& sub, id_t id) {
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> ev(0, sub.inResponse());
    ev.payload.id = std::move(id);
    return Sub::dispatch(ev);
}

// The children of an object as its node lists them, by id.
std::vector<std::string> listed(const Sub::Object& o) {
    std::vector<std::string> ids;
    for (const auto& c : o.node->children) ids.push_back(id_t::toString(c->id));
    return ids;
}

// The shape every tree must keep: each child object's index is its node's
// place in the parent node's children, and both lists name the same objects.
void checkLinks(const Sub& sub, const Sub::Object& o, std::size_t& count) {
    ++count;
    ASSERT_EQ(o.children.size(), o.node->children.size());
    EXPECT_EQ(sub.find(Sub::objectKey(*o.node)), &o);
    for (const auto& [id, child] : o.children) {
        EXPECT_EQ(child->parent, &o);
        EXPECT_EQ(child->node->id, id);
        ASSERT_GE(child->index, 0);
        ASSERT_LT(static_cast<std::size_t>(child->index), o.node->children.size());
        EXPECT_EQ(o.node->children[static_cast<std::size_t>(child->index)].get(),
                  child->node.get());
        checkLinks(sub, *child, count);
    }
}

// Hooks in the order they were called.
struct Recording : Sub {
    std::vector<std::string> calls;

    struct Rec : Object {
        Recording* owner;
        Rec(Recording* o, Object* p, std::unique_ptr<tql::select_result_t> n)
            : Object(p, std::move(n)), owner(o) {}
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> n) override {
            return std::make_unique<Rec>(owner, this, std::move(n));
        }
        std::string name() const { return id_t::toString(node->id); }
        void onUpdate(bool direct) override {
            owner->calls.push_back("update " + name() + (direct ? " direct" : ""));
        }
        void childAdded(Object* c, bool byPatch) override {
            owner->calls.push_back("added " + static_cast<Rec*>(c)->name() + " to " + name() +
                                   (byPatch ? " by patch" : ""));
        }
        void childRemoved(Object* c, bool byPatch) override {
            owner->calls.push_back("removed " + static_cast<Rec*>(c)->name() + " from " + name() +
                                   (byPatch ? " by patch" : ""));
        }
    };

    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> n) override {
        return std::make_unique<Rec>(this, nullptr, std::move(n));
    }
    void afterSelect() override { calls.push_back("afterSelect"); }
    void afterPatch() override { calls.push_back("afterPatch"); }
    void afterDeletePatch() override { calls.push_back("afterDeletePatch"); }
};

// 1 ─ 1.1 ─ 1.1.1
//   ├ 1.2
//   └ 1.3
std::unique_ptr<tql::select_result_t> sample() {
    auto top = node({1});
    add(*add(*top, node({1, 1})), node({1, 1, 1}));
    add(*top, node({1, 2}));
    add(*top, node({1, 3}));
    return top;
}

class SubscriberTest : public ::testing::Test {
  protected:
    void SetUp() override { sub.setInResponse(77); }
    void TearDown() override { sub.setInResponse(0); }

    Recording sub;
};

TEST_F(SubscriberTest, AFirstResultBuildsTheTreeDeepestFirstAndNoHookForTheRoot) {
    ASSERT_TRUE(send(sub, sample()));
    const std::vector<std::string> expected = {"added 1.1.1 to 1.1", "added 1.1 to 1",
                                               "added 1.2 to 1", "added 1.3 to 1", "afterSelect"};
    EXPECT_EQ(sub.calls, expected);
    std::size_t count = 0;
    checkLinks(sub, *sub.root(), count);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(sub.objects().size(), 5u);
}

TEST_F(SubscriberTest, ALaterResultUpdatesKeptObjectsAndAddsAndRemovesTheOthers) {
    send(sub, sample());
    Sub::Object* kept = sub.find({1, 1});
    sub.calls.clear();
    auto top = node({1}, 2);
    add(*add(*top, node({1, 1}, 2)), node({1, 1, 1}, 2));
    add(*top, node({1, 4}));
    send(sub, std::move(top));
    const std::vector<std::string> expected = {
        "update 1.1.1",       "update 1.1",      "added 1.4 to 1", "removed 1.2 from 1",
        "removed 1.3 from 1", "update 1 direct", "afterSelect"};
    EXPECT_EQ(sub.calls, expected);
    EXPECT_EQ(sub.find({1, 1}), kept);
    EXPECT_EQ(kept->node->version.first, 2);
    EXPECT_EQ(sub.find({1, 2}), nullptr);
}

TEST_F(SubscriberTest, AnEmptyResultReleasesTheTree) {
    send(sub, sample());
    sub.calls.clear();
    send(sub, nullptr);
    EXPECT_EQ(sub.root(), nullptr);
    EXPECT_TRUE(sub.objects().empty());
    // A parent hears of a child before the child's own children go.
    const std::vector<std::string> expected = {"removed 1.1 from 1", "removed 1.1.1 from 1.1",
                                               "removed 1.2 from 1", "removed 1.3 from 1",
                                               "afterSelect"};
    EXPECT_EQ(sub.calls, expected);
}

TEST_F(SubscriberTest, APatchUnderTheSameParentKeepsTheObjectAndCountsAReplace) {
    send(sub, sample());
    Sub::Object* target = sub.find({1, 1});
    Sub::Object* grandchild = sub.find({1, 1, 1});
    uint64_t before = tqlutil::counters().replace.value;
    sub.calls.clear();
    auto chain = node({1});
    add(*add(*chain, node({1, 1}, 5)), node({1, 1, 1}, 5));
    sendPatch(sub, {1, 1}, std::move(chain));
    EXPECT_EQ(sub.find({1, 1}), target);
    EXPECT_EQ(sub.find({1, 1, 1}), grandchild);
    EXPECT_EQ(target->node->version.first, 5);
    const std::vector<std::string> expected = {"update 1.1.1", "update 1.1 direct", "afterPatch"};
    EXPECT_EQ(sub.calls, expected);
    EXPECT_EQ(tqlutil::counters().replace.value, before + 1);
    std::size_t count = 0;
    checkLinks(sub, *sub.root(), count);

    // The root itself: no count.
    sendPatch(sub, {1}, sample());
    EXPECT_EQ(tqlutil::counters().replace.value, before + 1);
}

TEST_F(SubscriberTest, APatchUnderAnotherParentMovesTheObject) {
    send(sub, sample());
    uint64_t before = tqlutil::counters().relocate.value;
    sub.calls.clear();
    auto chain = node({1});
    add(*add(*chain, node({1, 3})), node({1, 2}));
    sendPatch(sub, {1, 2}, std::move(chain));
    const std::vector<std::string> expected = {"removed 1.2 from 1 by patch",
                                               "added 1.2 to 1.3 by patch", "afterPatch"};
    EXPECT_EQ(sub.calls, expected);
    EXPECT_EQ(tqlutil::counters().relocate.value, before + 1);
    EXPECT_EQ(sub.find({1, 2})->parent, sub.find({1, 3}));
    // The last sibling took the place of the one that left.
    EXPECT_EQ(listed(*sub.root()), (std::vector<std::string>{"1.1", "1.3"}));
    std::size_t count = 0;
    checkLinks(sub, *sub.root(), count);
    EXPECT_EQ(count, 5u);
}

TEST_F(SubscriberTest, DeletingTheFirstOfThreeMovesTheThirdIntoItsPlace) {
    send(sub, sample());
    uint64_t before = tqlutil::counters().delete_.value;
    sub.calls.clear();
    sendDelete(sub, {1, 1});
    EXPECT_EQ(listed(*sub.root()), (std::vector<std::string>{"1.3", "1.2"}));
    EXPECT_EQ(sub.find({1, 3})->index, 0);
    EXPECT_EQ(sub.find({1, 2})->index, 1);
    EXPECT_EQ(sub.find({1, 1, 1}), nullptr);
    const std::vector<std::string> expected = {"removed 1.1 from 1 by patch",
                                               "removed 1.1.1 from 1.1", "afterDeletePatch"};
    EXPECT_EQ(sub.calls, expected);
    EXPECT_EQ(tqlutil::counters().delete_.value, before + 1);
}

TEST_F(SubscriberTest, DeletingAnUnknownIdChangesNothing) {
    send(sub, sample());
    sub.calls.clear();
    EXPECT_TRUE(sendDelete(sub, {9, 9}));
    EXPECT_EQ(sub.objects().size(), 5u);
    EXPECT_EQ(sub.calls, (std::vector<std::string>{"afterDeletePatch"}));
}

TEST_F(SubscriberTest, DeletingTheRootEmptiesTheTree) {
    send(sub, sample());
    sendDelete(sub, {1});
    EXPECT_EQ(sub.root(), nullptr);
    EXPECT_TRUE(sub.objects().empty());
}

TEST_F(SubscriberTest, AnEmptyIdIsFiledUnderItsClass) {
    auto top = node({1});
    add(*top, node({}, 0, 42));
    send(sub, std::move(top));
    ASSERT_NE(sub.find({0, 0, 42}), nullptr);
    EXPECT_EQ(sub.find({0, 0, 42})->parent, sub.root());
    EXPECT_EQ(sub.root()->children.count(id_t{}), 1u);
}

TEST_F(SubscriberTest, APatchBeforeAnyResultMakesTheChainTheTree) {
    auto chain = node({1});
    add(*add(*chain, node({1, 1})), node({1, 1, 1}));
    sendPatch(sub, {1, 1, 1}, std::move(chain));
    ASSERT_NE(sub.root(), nullptr);
    EXPECT_EQ(sub.objects().size(), 3u);
    EXPECT_EQ(sub.find({1, 1, 1})->parent, sub.find({1, 1}));
}

TEST_F(SubscriberTest, EventsOfOthersAreLeftAlone) {
    queues::event_of<queues::RETURN_TQL_SELECT> other(0, 78);
    EXPECT_FALSE(Sub::dispatch(other));
    queues::event_of<queues::RETURN_TQL_CREATE> alien(0, 77);
    EXPECT_FALSE(Sub::dispatch(alien));
    EXPECT_TRUE(sub.calls.empty());
}

TEST_F(SubscriberTest, ReRegisteringReleasesTheTree) {
    send(sub, sample());
    sub.setInResponse(79);
    EXPECT_EQ(sub.root(), nullptr);
    queues::event_of<queues::RETURN_TQL_SELECT> old(0, 77);
    EXPECT_FALSE(Sub::dispatch(old));
    EXPECT_TRUE(send(sub, sample()));
}

// The tree as text: each object with its version and its children in their
// node order, and where its index and its parent's map place it.
std::string shape(const Sub::Object& o) {
    std::string text = id_t::toString(o.node->id) + "@" + std::to_string(o.index) + "v" +
                       std::to_string(o.node->version.first) + "(";
    for (const auto& c : o.node->children) {
        auto it = o.children.find(c->id);
        text += it == o.children.end() ? "?" + id_t::toString(c->id) : shape(*it->second);
        text += " ";
    }
    return text + ")";
}

std::string shape(const Sub& sub) {
    return (sub.root() == nullptr ? std::string("none") : shape(*sub.root())) + " objects " +
           std::to_string(sub.objects().size());
}

// Two children of one id in a result or a patch subtree are refused before
// anything changes; the tree stays usable.
TEST_F(SubscriberTest, ATreeWithTwoChildrenOfOneIdIsRefusedAndChangesNothing) {
    auto twoKids = [](id_t a, id_t b) {
        auto top = node({1});
        add(*top, node(std::move(a)));
        add(*top, node(std::move(b)));
        return top;
    };
    struct Case {
        const char* label;
        std::function<std::unique_ptr<tql::select_result_t>()> before;  // null: no tree
        std::function<void(Sub&)> damaged;
        const char* text;
    };
    const Case cases[] = {
        {"first result {1.1, 1.1}", nullptr,
         [&](Sub& s) {
             send(s, twoKids({1, 1}, {1, 1}));
         },
         "Duplicate child id 1.1"},
        {"{1.2, 1.1, 1.1} after {1.1, 1.2}",
         [&] {
             return twoKids({1, 1}, {1, 2});
         },
         [&](Sub& s) {
             auto top = twoKids({1, 2}, {1, 1});
             add(*top, node({1, 1}, 3));
             send(s, std::move(top));
         },
         "Duplicate child id 1.1"},
        {"deeper in a result", [&] { return sample(); },
         [&](Sub& s) {
             auto top = node({1}, 4);
             tql::select_result_t* a = add(*top, node({1, 1}, 4));
             add(*a, node({1, 1, 1}, 4));
             add(*a, node({1, 1, 1}, 5));
             send(s, std::move(top));
         },
         "Duplicate child id 1.1.1"},
        {"patch subtree", [&] { return sample(); },
         [&](Sub& s) {
             auto chain = node({1});
             tql::select_result_t* a = add(*chain, node({1, 1}, 6));
             add(*a, node({1, 1, 1}, 6));
             add(*a, node({1, 1, 1}, 6));
             sendPatch(s, {1, 1}, std::move(chain));
         },
         "Duplicate child id 1.1.1"},
        {"patch that inserts", [&] { return sample(); },
         [&](Sub& s) {
             auto chain = node({1});
             tql::select_result_t* n = add(*add(*chain, node({1, 2})), node({1, 2, 7}));
             add(*n, node({1, 2, 8}));
             add(*n, node({1, 2, 8}));
             sendPatch(s, {1, 2, 7}, std::move(chain));
         },
         "Duplicate child id 1.2.8"},
        {"two objects without an id", [&] { return sample(); },
         [&](Sub& s) {
             auto top = sample();
             add(*top, node({}, 0, 42));
             add(*top, node({}, 0, 43));
             send(s, std::move(top));
         },
         "Duplicate child id "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sub.setInResponse(0);
        sub.setInResponse(77);
        if (c.before) send(sub, c.before());
        const std::string was = shape(sub);
        sub.calls.clear();
        try {
            c.damaged(sub);
            ADD_FAILURE() << "not refused";
        } catch (const error::Exception& e) {
            EXPECT_EQ(e.message(), c.text);
        }
        EXPECT_EQ(shape(sub), was);
        EXPECT_TRUE(sub.calls.empty());
        // Still in service: every object can go, and a sound result comes in.
        if (sub.root() != nullptr) {
            std::vector<id_t> ids;
            for (const auto& [id, o] : sub.objects()) ids.push_back(id);
            for (auto it = ids.rbegin(); it != ids.rend(); ++it) sendDelete(sub, *it);
            EXPECT_EQ(sub.root(), nullptr);
            EXPECT_TRUE(sub.objects().empty());
        }
        send(sub, sample());
        std::size_t count = 0;
        checkLinks(sub, *sub.root(), count);
        EXPECT_EQ(count, 5u);
    }
}

// A subscriber that ends while registered leaves no serial behind.
TEST(SubscriberLifetime, TheDestructorUnregistersAndFreesTheTree) {
    {
        Recording gone;
        gone.setInResponse(600);
        send(gone, sample());
    }
    queues::event_of<queues::RETURN_TQL_SELECT> late(0, 600);
    late.payload.res.emplace_back(node({1}));
    EXPECT_FALSE(Sub::dispatch(late));
    Sub next;
    next.setInResponse(600);  // the serial is free again
    EXPECT_TRUE(send(next, node({1})));
    next.setInResponse(0);
}

// Objects whose destructors look at their parent's other children, as
// objects that keep links to their siblings do.
class SiblingWalker : public Sub::Object {
  public:
    using Object::Object;
    ~SiblingWalker() override {
        if (parent == nullptr) return;
        for (const auto& [id, sibling] : parent->children)
            seen += static_cast<std::size_t>(sibling->node->id.size());
    }
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> n) override {
        return std::make_unique<SiblingWalker>(this, std::move(n));
    }
    static inline std::size_t seen = 0;
};

class WalkingSub : public Sub {
  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> n) override {
        return std::make_unique<SiblingWalker>(nullptr, std::move(n));
    }
};

// Destroying the subscriber frees a parent's children only after taking
// them out of its map, so no destructor finds a sibling already freed.
TEST(SubscriberLifetime, NoDestructorSeesAFreedSibling) {
    {
        WalkingSub sub;
        sub.setInResponse(601);
        send(sub, sample());
    }
    EXPECT_EQ(SiblingWalker::seen, 0u);
}

// Refuses objects of class 9 wherever they appear.
class RefusingSub : public Sub {
  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> n) override {
        return std::make_unique<Refusing>(nullptr, std::move(n));
    }
    class Refusing : public Object {
      public:
        using Object::Object;
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> n) override {
            if (n->class_ == 9) throw std::runtime_error("refused");
            return std::make_unique<Refusing>(this, std::move(n));
        }
    };
};

TEST(SubscriberLifetime, ARefusedChildFreesWhatWasBuiltOfTheNewTree) {
    RefusingSub sub;
    sub.setInResponse(602);
    auto top = node({1});
    add(*add(*top, node({1, 1})), node({1, 1, 1}));
    add(*top, node({1, 2}, 0, 9));
    EXPECT_THROW(send(sub, std::move(top)), std::runtime_error);
    EXPECT_TRUE(sub.objects().empty());
    EXPECT_EQ(sub.root(), nullptr);
    // The patch path: the refused object is below a new chain.
    send(sub, node({1}));
    auto chain = node({1});
    add(*add(*chain, node({1, 3})), node({1, 3, 1}, 0, 9));
    EXPECT_THROW(sendPatch(sub, {1, 3}, std::move(chain)), std::runtime_error);
    EXPECT_EQ(sub.find({1, 3}), nullptr);
    EXPECT_EQ(sub.find({1, 3, 1}), nullptr);
    EXPECT_NE(sub.find({1}), nullptr);
    sub.setInResponse(0);
}

TEST(SubscriberDeathTest, ConsistencyFailures) {
    struct Case {
        const char* name;
        std::function<void(Sub&)> act;
        const char* text;
    };
    auto threeLevels = [] {
        auto top = node({1});
        add(*add(*top, node({1, 1})), node({1, 1, 1}));
        return top;
    };
    const Case cases[] = {
        {"two results",
         [](Sub& s) {
             queues::event_of<queues::RETURN_TQL_SELECT> ev(0, s.inResponse());
             ev.payload.res.emplace_back(node({1}));
             ev.payload.res.emplace_back(node({2}));
             Sub::dispatch(ev);
         },
         "More than one result"},
        {"chain without the object",
         [&](Sub& s) {
             send(s, threeLevels());
             sendPatch(s, {1, 1, 1}, node({1}));
         },
         "Wrong number of children in patch"},
        {"chain from another root",
         [&](Sub& s) {
             send(s, threeLevels());
             auto chain = node({2});
             add(*chain, node({2, 1}));
             sendPatch(s, {2, 1}, std::move(chain));
         },
         "Patch does not match"},
        {"root moved",
         [&](Sub& s) {
             send(s, threeLevels());
             auto chain = node({1, 1});
             add(*chain, node({1}));
             sendPatch(s, {1}, std::move(chain));
         },
         "Relocation of the root object"},
        {"serial taken",
         [](Sub& s) {
             Sub other;
             other.setInResponse(s.inResponse());
         },
         "IncrementalSubscriber reusing inresponse"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                Sub s;
                s.setInResponse(500);
                c.act(s);
            },
            c.text)
            << c.name;
    }
}

// A model of the selection and a random run of results, patches and
// deletions: after every step the copy holds the model's objects with the
// model's parents and data, whatever the order of siblings.
class Model {
  public:
    std::map<uint32_t, uint32_t> parent;  // 0: the top
    std::map<uint32_t, uint32_t> version;
    std::map<uint32_t, std::set<uint32_t>> children;
    uint32_t top = 0;
    uint32_t next = 1;
    std::mt19937 rng{12345};

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    uint32_t anyObject() {
        auto it = version.begin();
        std::advance(it, pick(static_cast<uint32_t>(version.size())));
        return it->first;
    }
    bool within(uint32_t id, uint32_t under) const {
        for (uint32_t c = id; c != 0; c = parent.at(c))
            if (c == under) return true;
        return false;
    }
    uint32_t create(uint32_t under) {
        uint32_t id = next++;
        parent[id] = under;
        version[id] = 0;
        children[id];
        if (under != 0) children[under].insert(id);
        return id;
    }
    void drop(uint32_t id) {
        for (uint32_t c : std::set<uint32_t>(children[id])) drop(c);
        if (parent[id] != 0) children[parent[id]].erase(id);
        parent.erase(id);
        version.erase(id);
        children.erase(id);
        if (id == top) top = 0;
    }
    void grow(uint32_t under, int n) {
        for (int i = 0; i < n; ++i) create(version.empty() ? 0 : anyObjectWithin(under));
    }
    uint32_t anyObjectWithin(uint32_t under) {
        for (int tries = 0; tries < 20; ++tries) {
            uint32_t c = anyObject();
            if (within(c, under)) return c;
        }
        return under;
    }
    // The subtree in a shuffled order of children, as the database may send it.
    std::unique_ptr<tql::select_result_t> subtree(uint32_t id) {
        auto n = node({id}, version.at(id));
        std::vector<uint32_t> kids(children[id].begin(), children[id].end());
        std::shuffle(kids.begin(), kids.end(), rng);
        for (uint32_t k : kids) add(*n, subtree(k));
        return n;
    }
    // The chain from the top down to under, ending in the subtree of id.
    std::unique_ptr<tql::select_result_t> chain(uint32_t under, uint32_t id) {
        std::unique_ptr<tql::select_result_t> level = subtree(id);
        for (uint32_t c = under; c != 0; c = parent.at(c)) {
            auto above = node({c}, version.at(c));
            add(*above, std::move(level));
            level = std::move(above);
        }
        return level;
    }

    void compare(const Sub& sub) const {
        ASSERT_EQ(sub.objects().size(), version.size());
        // Whatever was deleted or released is found no more.
        for (uint32_t id = 1; id < next; ++id) {
            if (version.count(id) == 0) {
                EXPECT_EQ(sub.find({id}), nullptr) << id;
            }
        }
        if (top == 0) {
            EXPECT_EQ(sub.root(), nullptr);
            return;
        }
        ASSERT_NE(sub.root(), nullptr);
        EXPECT_EQ(sub.root()->node->id, (id_t{top}));
        std::size_t count = 0;
        checkLinks(sub, *sub.root(), count);
        EXPECT_EQ(count, version.size());
        for (const auto& [id, v] : version) {
            const Sub::Object* o = sub.find({id});
            ASSERT_NE(o, nullptr) << id;
            EXPECT_EQ(o->node->version.first, v) << id;
            uint32_t p = parent.at(id);
            if (p == 0) {
                EXPECT_EQ(o->parent, nullptr);
            } else {
                ASSERT_NE(o->parent, nullptr) << id;
                EXPECT_EQ(o->parent->node->id, (id_t{p})) << id;
            }
            std::set<uint32_t> have;
            for (const auto& [cid, c] : o->children) have.insert(cid.at(0));
            EXPECT_EQ(have, children.at(id)) << id;
        }
    }
};

struct LogLines : logging::ParentLog {
    std::vector<std::string> lines;
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
};

TEST(SubscriberModel, ARandomRunKeepsTheCopyEqualToAFreshSelect) {
    LogLines log;
    logging::setParentLog(&log);
    int unknown = 0;
    int refused = 0;
    const auto& counters = tqlutil::counters();
    const uint64_t replaced = counters.replace.value, moved = counters.relocate.value,
                   deleted = counters.delete_.value;
    Model m;
    Sub sub;
    sub.setInResponse(900);
    for (int step = 0; step < 3000; ++step) {
        if (m.top == 0) {
            m.top = m.create(0);
            m.grow(m.top, static_cast<int>(m.pick(12)));
            send(sub, m.subtree(m.top));
        } else {
            switch (m.pick(8)) {
                case 0: {  // a new full result: data changes, objects come and go
                    for (auto& [id, v] : m.version)
                        if (m.pick(3) == 0) ++v;
                    if (m.version.size() > 1 && m.pick(2) == 0) {
                        uint32_t o = m.anyObject();
                        if (o != m.top) m.drop(o);
                    }
                    m.grow(m.top, static_cast<int>(m.pick(3)));
                    send(sub, m.subtree(m.top));
                    break;
                }
                case 1:
                case 2: {  // an object changes, with part of its subtree
                    uint32_t o = m.anyObject();
                    ++m.version[o];
                    if (!m.children[o].empty() && m.pick(2) == 0) m.drop(*m.children[o].begin());
                    m.grow(o, static_cast<int>(m.pick(2)));
                    sendPatch(sub, {o}, m.chain(m.parent[o], o));
                    break;
                }
                case 3: {  // a new object
                    uint32_t p = m.anyObject();
                    uint32_t o = m.create(p);
                    sendPatch(sub, {o}, m.chain(p, o));
                    break;
                }
                case 4: {  // an object moves under another parent
                    uint32_t o = m.anyObject();
                    uint32_t p = m.anyObject();
                    if (o == m.top || m.within(p, o) || m.parent[o] == p) break;
                    m.children[m.parent[o]].erase(o);
                    m.parent[o] = p;
                    m.children[p].insert(o);
                    sendPatch(sub, {o}, m.chain(p, o));
                    break;
                }
                case 5: {  // a deletion
                    uint32_t o = m.anyObject();
                    if (o == m.top && m.pick(10) != 0) break;
                    m.drop(o);
                    sendDelete(sub, {o});
                    break;
                }
                case 6:  // a deletion of something long gone
                    sendDelete(sub, {m.next + 1000});
                    ++unknown;
                    break;
                case 7: {  // a result or patch with a child twice: refused, nothing changes
                    uint32_t o = m.anyObject();
                    bool asPatch = m.pick(2) == 0;
                    auto tree = asPatch ? m.chain(m.parent[o], o) : m.subtree(m.top);
                    tql::select_result_t* at = tree.get();
                    while (at->id != id_t{o}) {
                        for (auto& c : at->children)
                            if (c->id == id_t{o} || m.within(o, c->id.at(0))) at = c.get();
                    }
                    uint32_t twice = m.children[o].empty() ? m.next + 2000 : *m.children[o].begin();
                    if (m.children[o].empty()) add(*at, node({twice}));
                    add(*at, node({twice}));
                    ++refused;
                    try {
                        if (asPatch)
                            sendPatch(sub, {o}, std::move(tree));
                        else
                            send(sub, std::move(tree));
                        ADD_FAILURE() << "not refused";
                    } catch (const error::Exception& e) {
                        EXPECT_EQ(e.message(), "Duplicate child id " + std::to_string(twice));
                    }
                    break;
                }
            }
        }
        m.compare(sub);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "at step " << step;
            break;
        }
    }
    sub.setInResponse(0);
    logging::setParentLog(nullptr);
    // The run went through every path.
    EXPECT_GT(counters.replace.value, replaced);
    EXPECT_GT(counters.relocate.value, moved);
    EXPECT_GT(counters.delete_.value, deleted);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(log.lines.size(), static_cast<std::size_t>(unknown));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].rfind("patchDelete got unknown id ", 0), 0u);
}

}  // namespace

namespace {

TEST(SubscriberMetrics, TheGroupIsRegisteredOnceAtStartUp) {
    if (!meter::ready()) meter::publishPending();
    auto* group = dynamic_cast<meter::Group*>(meter::root().member("tqlutil"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(tqlutil::counters().replace.parent(), group);
    std::vector<std::string> names;
    for (const meter::Metric* m : group->metrics()) {
        names.push_back(m->name());
        EXPECT_EQ(m->type(), meter::INTEGER_COUNTER);
        EXPECT_EQ(m->unit(), "");
        EXPECT_EQ(m->description(), "");
    }
    const std::vector<std::string> expected = {"replace",       "replace_iter", "relocate",
                                               "relocate_iter", "delete",       "delete_iter"};
    EXPECT_EQ(names, expected);
}

}  // namespace
