#include "tql/subscriber.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "tests/queues/memory_streams.h"

namespace {

using tql::id_t;
using tql::select_result_t;
using Tree = deep_ptr<select_result_t>;

// Trees in a short notation: "1(2(3) 4*)" is object 1.1 with the children
// 1.2 (holding 1.3) and 1.4; "*" tags a node -1, the marked branch.
class Notation {
  public:
    static Tree parse(const std::string& text) {
        std::size_t at = 0;
        return node(text, at);
    }

    static std::string print(const Tree& t) {
        if (!t) return "";
        std::string out = std::to_string(t->id[1]);
        if (t->children.empty()) return out;
        out += "(";
        for (std::size_t i = 0; i < t->children.size(); ++i)
            out += (i == 0 ? "" : " ") + print(t->children[i]);
        return out + ")";
    }

  private:
    static Tree node(const std::string& s, std::size_t& at) {
        auto n = std::make_unique<select_result_t>();
        uint32_t number = 0;
        while (at < s.size() && isdigit(static_cast<unsigned char>(s[at])))
            number = number * 10 + static_cast<uint32_t>(s[at++] - '0');
        n->id = id_t{1, number};
        if (at < s.size() && s[at] == '*') {
            n->tags.insert(static_cast<uint32_t>(-1));
            ++at;
        } else {
            n->tags.insert(3);
        }
        if (at < s.size() && s[at] == '(') {
            ++at;
            while (s[at] != ')') {
                if (s[at] == ' ') {
                    ++at;
                    continue;
                }
                n->children.emplace_back(node(s, at));
            }
            ++at;
        }
        return Tree(std::move(n));
    }
};

struct PatchCase {
    const char* name;
    const char* stored;  // "" for an empty slot
    uint32_t object;
    const char* patch;
    const char* after;
    bool result;
};

class SelectPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(SelectPatch, MergesIntoTheStoredTree) {
    const PatchCase& c = GetParam();
    Tree stored = *c.stored ? Notation::parse(c.stored) : Tree();
    Tree patch = Notation::parse(c.patch);
    EXPECT_EQ(tql::applySelectPatch(stored, id_t{1, c.object}, patch), c.result);
    EXPECT_EQ(Notation::print(stored), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectPatch,
    ::testing::Values(
        PatchCase{"EmptySlotTakesThePatch", "", 5, "1(5)", "1(5)", false},
        PatchCase{"RootNamedReplacesTheTree", "1(2 3)", 1, "1(4)", "1(4)", false},
        PatchCase{"ChangedObjectReplacedInPlace", "1(2(7) 3)", 2, "1*(2*(8))", "1(2(8) 3)", false},
        PatchCase{"NewChildAppendedAtTheEnd", "1(2 3)", 4, "1*(4*)", "1(2 3 4)", true},
        PatchCase{"MovedObjectLosesItsOldCopy", "1(2(5) 3)", 5, "1*(3*(5*))", "1(2 3(5))", false},
        PatchCase{"MoveToANewParentRemovesTheOldCopy", "1(2(5(6)) 3)", 5, "1*(4*(5*(6)))",
                  "1(2 3 4(5(6)))", false},
        PatchCase{"MovedDirectChildOfTheRoot", "1(2(5) 3)", 2, "1*(3*(2*))", "1(3(2))", false},
        PatchCase{"UnmarkedSiblingsMergedToo", "1(2(7) 3(8))", 9, "1*(2(7) 3*(9*))",
                  "1(2(7) 3(8 9))", true},
        PatchCase{"NothingElseToPrune", "1(2 3)", 9, "1*(2*(9*))", "1(2(9) 3)", true}),
    [](const ::testing::TestParamInfo<PatchCase>& i) { return std::string(i.param.name); });

struct DeleteCase {
    const char* name;
    const char* stored;
    uint32_t object;
    const char* after;
    bool result;
};

class SelectDeletePatch : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(SelectDeletePatch, RemovesTheSubtree) {
    const DeleteCase& c = GetParam();
    Tree stored = *c.stored ? Notation::parse(c.stored) : Tree();
    EXPECT_EQ(tql::applySelectDeletePatch(stored, id_t{1, c.object}), c.result);
    EXPECT_EQ(Notation::print(stored), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectDeletePatch,
    ::testing::Values(DeleteCase{"EmptySlot", "", 1, "", false},
                      DeleteCase{"RootEmptiesTheTree", "1(2 3)", 1, "", true},
                      DeleteCase{"DeepObject", "1(2(4(6)) 3)", 4, "1(2 3)", true},
                      DeleteCase{"UnknownObject", "1(2 3)", 9, "1(2 3)", false}),
    [](const ::testing::TestParamInfo<DeleteCase>& i) { return std::string(i.param.name); });

TEST(SelectPrune, FindsTheFirstCopyOnly) {
    Tree stored = Notation::parse("1(2(5) 3(5))");
    EXPECT_TRUE(tql::pruneObject(*stored, id_t{1, 5}));
    EXPECT_EQ(Notation::print(stored), "1(2 3(5))");
    EXPECT_FALSE(tql::pruneObject(*stored, id_t{1, 9}));
}

TEST(SelectPatchDeath, ProgrammingErrorsAbort) {
    Tree stored = Notation::parse("1(2)");
    Tree other = Notation::parse("7(2)");
    EXPECT_DEATH(tql::applySelectPatch(stored, id_t{1, 2}, other),
                 "Assertion failed: Patch does not match");
    Tree none;
    EXPECT_DEATH(tql::applySelectPatch(stored, id_t{1, 2}, none),
                 "Assertion failed: No patch given");
    EXPECT_DEATH(tql::pruneObject(*stored, id_t{1, 1}),
                 "Assertion failed: Attempting to prune root object");
}

// The program's queue to its parent over memory: what a subscriber sends
// is read back from the output; the input holds answers written ahead.
class Parent {
  public:
    explicit Parent(const std::vector<const queues::event*>& answers = {})
        : in_(encode(answers)), link_(&in_, &out_), q_(link_) {
        queues::setParentQueue(&q_);
    }
    ~Parent() { queues::setParentQueue(nullptr); }

    std::vector<std::unique_ptr<queues::event>> sent() {
        std::vector<std::unique_ptr<queues::event>> all;
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                all.push_back(std::move(e));
            } catch (const testing_streams::EndOfData&) {
                return all;
            }
        }
    }
    queues::childqueue& queue() { return q_; }

  private:
    static std::string encode(const std::vector<const queues::event*>& answers) {
        testing_streams::MemoryOStream out;
        fdio w(nullptr, &out);
        for (const queues::event* e : answers) w << *e;
        w.flush();
        return out.bytes;
    }

    testing_streams::MemoryIStream in_;
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
};

template <int T>
const auto& payloadOf(const queues::event& e) {
    return static_cast<const queues::event_of<T>&>(e).payload;
}

// The answer of the grid configuration select: the root domain with the
// given children.
queues::event_of<queues::RETURN_TQL_SELECT> gidAnswer(int32_t serial, int roots,
                                                      const std::vector<Tree>& children) {
    queues::event_of<queues::RETURN_TQL_SELECT> e(2, serial);
    for (int i = 0; i < roots; ++i) {
        auto root = std::make_unique<select_result_t>();
        root->id = tql::rootDomainId();
        root->class_ = classid::Domain;
        root->children = children;
        e.payload.res.emplace_back(std::move(root));
    }
    return e;
}

Tree gridConfig(const tql::property_t* gid) {
    auto n = std::make_unique<select_result_t>();
    n->class_ = classid::GridConfig;
    n->id = id_t{0, 7};
    if (gid != nullptr) n->properties[3400] = gid->clone();
    return Tree(std::move(n));
}

TEST(GIDSubscriber, SubscribesWaitsAndAcknowledges) {
    // The queue's next serial is 2: the answer is written ahead for it.
    tql::property_gid_t gid(3400, 0x0a000001);
    auto answer = gidAnswer(2, 1, {gridConfig(&gid)});
    Parent parent({&answer});
    tql::GIDSubscriber sub;
    EXPECT_EQ(sub.serial(), 2);
    EXPECT_EQ(sub.gid(), 0x0a000001u);
    auto sent = parent.sent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0]->type, queues::TQL_SELECT);
    EXPECT_EQ(sent[0]->dest, 2);
    EXPECT_EQ(sent[0]->inresponse, 2);
    const auto& select = payloadOf<queues::TQL_SELECT>(*sent[0]);
    EXPECT_EQ(select.flags, 5);
    EXPECT_EQ(select.min_eval_interval, 15);
    ASSERT_EQ(select.root_ids.size(), 1u);
    EXPECT_EQ(select.root_ids[0], tql::rootDomainId());
    EXPECT_EQ(*select.pattern, *tql::gridConfigurationPattern());
    EXPECT_EQ(select.pattern->next.at(0)->class_, uint32_t(classid::GridConfig));
    EXPECT_EQ(select.pattern->next.at(0)->flags, 2);
    ASSERT_EQ(sent[1]->type, queues::TQL_ACKNOWLEDGE);
    EXPECT_EQ(payloadOf<queues::TQL_ACKNOWLEDGE>(*sent[1]).req_id_to_ack, 2);
}

TEST(GIDSubscriber, LaterAnswersAreDispatchedAndAcknowledged) {
    tql::property_gid_t first(3400, 5);
    auto answer = gidAnswer(2, 1, {gridConfig(&first)});
    Parent parent({&answer});
    tql::GIDSubscriber sub;
    parent.sent();

    struct Case {
        const char* name;
        int roots;
        bool withGid;
        uint32_t gid;
    };
    tql::property_gid_t second(3400, 9);
    for (const Case& c : {Case{"new gid", 1, true, 9}, Case{"no gid property", 1, false, 0},
                          Case{"no root", 0, true, 0}, Case{"two roots", 2, true, 0}}) {
        auto later = gidAnswer(sub.serial(), c.roots, {gridConfig(c.withGid ? &second : nullptr)});
        EXPECT_TRUE(tql::Subscriber::dispatch(later)) << c.name;
        EXPECT_EQ(sub.gid(), c.gid) << c.name;
        auto sent = parent.sent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0]->type, queues::TQL_ACKNOWLEDGE) << c.name;
    }

    // A serial nobody registered is left to the program: no acknowledge.
    auto stranger = gidAnswer(sub.serial() + 7, 1, {});
    EXPECT_FALSE(tql::Subscriber::dispatch(stranger));
    EXPECT_TRUE(parent.sent().empty());
}

TEST(GIDSubscriber, ErrorStatusIsFatal) {
    tql::property_gid_t gid(3400, 5);
    auto answer = gidAnswer(2, 1, {gridConfig(&gid)});
    Parent parent({&answer});
    tql::GIDSubscriber sub;
    for (const auto& [details, text] : std::vector<std::pair<tql::message_list, std::string>>{
             {{}, "Error in select (4)"},
             {{{1, "no such class"}, {1, "x"}}, "Error in select (4, no such class)"}}) {
        auto failed = gidAnswer(sub.serial(), 0, {});
        failed.payload.status = 4;
        failed.payload.details = details;
        try {
            tql::Subscriber::dispatch(failed);
            ADD_FAILURE() << "no exception";
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), text);
        }
    }
}

TEST(GIDSubscriber, DestructionLeavesTheRegistry) {
    tql::property_gid_t gid(3400, 5);
    auto answer = gidAnswer(2, 1, {gridConfig(&gid)});
    Parent parent({&answer});
    int32_t serial = 0;
    {
        tql::GIDSubscriber sub;
        serial = sub.serial();
    }
    auto later = gidAnswer(serial, 1, {});
    EXPECT_FALSE(tql::Subscriber::dispatch(later));
}

}  // namespace
