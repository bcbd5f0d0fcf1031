// Random patterns over random trees, evaluated three ways: the engine with
// the resolver's obvious matches, the engine's ordinary walk alone, and a
// naive reference evaluator written straight from the rules of a select.
// All three must give the same result trees.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/select.h"
#include "tests/server/database/tqlengine/fake_tree.h"
#include "tests/server/database/tqlengine/result_text.h"

namespace {

using tqlengine::ResultNode;
using tqlengine::ResultSlot;
using tqltest::TreeObject;

constexpr uint32_t kValue = 1000;
constexpr uint32_t kOther = 1001;
// The random trees and patterns draw their classes from here; 3 is also the class of the top
// object and 4 that of the foreign root.
const uint32_t kClasses[] = {0, 1, 3, 4};

// ---- The reference: plain recursion over the fake objects' fields.

bool refMatches(const TreeObject& o, const tql::select_node_t& step) {
    if (step.class_ != tqlengine::kAnyClass && step.class_ != o.classNumber()) return false;
    // Object and step must agree on being a template: flag 8 picks templates alone, and without it
    // they are skipped.
    if (((o.tqlFlags() & tqlengine::kTemplateObject) != 0) != ((step.flags & 8) != 0)) return false;
    for (const tql::condition_t& c : step.where) {
        auto it = o.properties.find(c.prop->name);
        if (it != o.properties.end()) {
            if (!it->second->compare(c.rel_op, *c.prop)) return false;
            continue;
        }
        // A property the object lacks fails its condition whatever the operator, so even "not
        // equal" is false. Name 0 is the exception and is compared with the object's own id. The
        // cast throws for another kind of value; step() makes name 0 conditions as object
        // references with REL_EQ, the one case handled here.
        if (c.prop->name != 0) return false;
        const auto& ref = dynamic_cast<const tql::property_object_t&>(*c.prop);
        if (!(ref.value.id == o.id())) return false;
    }
    return true;
}

std::unique_ptr<ResultNode> refNode(const TreeObject& o, const tql::select_node_t& step) {
    auto n = std::make_unique<ResultNode>(tql::origin_t{{}, {}, 5});
    n->classNumber = o.classNumber();
    n->id = o.id();
    n->flags = o.tqlFlags();
    n->included = (step.flags & 16) == 0;
    return n;
}

// Joins two results for one object: tags are united, a property on both sides takes the value of
// from, and one included side makes the node included. For a new key, children[key] creates an
// empty slot, which the recursive call fills by moving the child in.
void refMerge(std::unique_ptr<ResultNode>& into, std::unique_ptr<ResultNode> from) {
    if (!from) return;
    if (!into) {
        into = std::move(from);
        return;
    }
    into->tags.insert(from->tags.begin(), from->tags.end());
    for (auto& [id, v] : from->properties) into->properties.insert_or_assign(id, std::move(v));
    into->included = into->included || from->included;
    for (auto& [key, child] : from->children) refMerge(into->children[key], std::move(child));
}

// The parent must already hold a node, as both branches write into its children. A result that is
// not included loses its own tags and properties here, and its children move up one level, where
// they may meet a key the parent already has.
void refAttach(std::unique_ptr<ResultNode>& parent, const TreeObject& child,
               std::unique_ptr<ResultNode> r) {
    if (!r) return;
    if (r->included) {
        refMerge(parent->children[child.tqlInternalId()], std::move(r));
    } else {
        for (auto& [key, c] : r->children) refMerge(parent->children[key], std::move(c));
    }
}

// Tag -1 stands for no tag. A wanted property the object lacks is passed over without failing the
// step.
void refComplete(const TreeObject& o, const tql::select_node_t& step, ResultNode& n) {
    if (step.tag != -1) n.tags.insert(step.tag);
    for (uint32_t p : step.wanted_properties) {
        auto it = o.properties.find(p);
        if (it != o.properties.end()) n.properties.try_emplace(p, it->second);
    }
}

// Null means that nothing was found. Without flag 1 the object must match, and the next steps
// start at its children. With flag 1 the next steps start at the object itself, before it is
// matched, and the same step then descends to the children if it does match.
std::unique_ptr<ResultNode> reference(const TreeObject& o, const tql::select_node_t& step) {
    if ((step.flags & 1) == 0) {
        if (!refMatches(o, step)) return nullptr;
        std::unique_ptr<ResultNode> node;
        // In a plain step cond_next sits inside this test, so it has no effect without next steps.
        // The recursive part below follows it in both cases.
        if (!step.next.empty()) {
            for (const auto* steps : {&step.next, &step.cond_next}) {
                for (const auto& n : *steps) {
                    for (const TreeObject* c : o.children) {
                        auto r = reference(*c, *n);
                        if (!r) continue;
                        if (!node) node = refNode(o, step);
                        refAttach(node, *c, std::move(r));
                    }
                }
                // Checked between the two lists: when the next steps found nothing, a step without
                // flag 4 ends here and cond_next cannot rescue it. With flag 4 the node is made
                // later, by a cond_next result or after the loops.
                if (steps == &step.next && !node && (step.flags & 4) == 0) return nullptr;
            }
        }
        if (!node) node = refNode(o, step);
        refComplete(o, step, *node);
        return node;
    }
    std::unique_ptr<ResultNode> result;
    for (const auto& n : step.next) refMerge(result, reference(o, *n));
    // An object that does not match stops the descent but still hands back what the next steps
    // found at it.
    if (!refMatches(o, step)) return result;
    std::unique_ptr<ResultNode> node;
    for (const TreeObject* c : o.children) {
        auto r = reference(*c, step);
        if (!r) continue;
        if (!node) node = refNode(o, step);
        refAttach(node, *c, std::move(r));
    }
    // The object's own node needs a reason: a child that yielded something, a step without next
    // steps, or flag 4.
    if (step.next.empty() || (step.flags & 4) != 0) {
        if (!node) node = refNode(o, step);
    } else if (!node) {
        return result;
    }
    refComplete(o, step, *node);
    // Must come before the cond_next loop: result may still be null here, and refAttach needs a
    // node to write into.
    refMerge(result, std::move(node));
    for (const TreeObject* c : o.children)
        for (const auto& m : step.cond_next) refAttach(result, *c, reference(*c, *m));
    return result;
}

// ---- Random trees and patterns.

struct Case {
    explicit Case(uint32_t seed) : rng(seed) {}
    std::mt19937 rng;
    tqltest::FakeTree tree;

    // A number from 0 to n - 1. n must be at least 1, since 0 would wrap n - 1 around to the
    // largest value.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    void buildTree() {
        TreeObject& top = tree.add(nullptr, 3);
        top.setInt(kValue, 1);
        std::vector<TreeObject*> all{&top};
        uint32_t count = 8 + below(40);
        for (uint32_t i = 0; i < count; ++i) {
            TreeObject* parent = all[below(static_cast<uint32_t>(all.size()))];
            uint32_t flags = chance(10) ? tqlengine::kTemplateObject : 0;
            TreeObject& o = tree.add(parent, kClasses[below(4)], flags);
            if (chance(80)) o.setInt(kValue, static_cast<int32_t>(below(4)));
            if (chance(50))
                o.setInt(kOther, static_cast<int32_t>(below(3)), chance(30) ? 0x20000 : 0);
            all.push_back(&o);
        }
        // A foreign tree the index also lists.
        TreeObject& foreign = tree.add(nullptr, 4);
        tree.add(&foreign, kClasses[below(4)]);
        // One draw per object decides whether its class is listed, so a class with three objects
        // stays out with a chance of 0.3 * 0.3 * 0.3, about 3 percent. Class 4 is always listed.
        // The second loop then gives a listed class all its objects, those of the foreign tree
        // included.
        for (const auto& o : tree.objects())
            if (chance(70) || o->classNumber() == 4) tree.resolver.index[o->classNumber()];
        for (const auto& o : tree.objects()) {
            auto it = tree.resolver.index.find(o->classNumber());
            if (it != tree.resolver.index.end()) it->second.push_back(o.get());
        }
    }

    std::unique_ptr<tql::select_node_t> step(int depth) {
        auto s = std::make_unique<tql::select_node_t>();
        uint32_t pick = below(6);
        s->class_ = pick < 4 ? kClasses[pick] : tqlengine::kAnyClass;
        int32_t flags = 0;
        if (chance(30)) flags |= 1;
        if (chance(25)) flags |= 4;
        if (chance(8)) flags |= 8;
        if (chance(15)) flags |= 16;
        if (depth == 0 && chance(20)) flags |= 2;
        s->flags = flags;
        s->tag = chance(60) ? static_cast<int32_t>(below(10)) : -1;
        if (chance(50)) s->wanted_properties.insert(kValue);
        if (chance(30)) s->wanted_properties.insert(kOther);
        if (chance(30)) {
            static const int32_t ops[] = {tql::REL_EQ, tql::REL_NE, tql::REL_GT};
            s->where.push_back({tql::property_int_t::create(kValue, static_cast<int32_t>(below(4))),
                                ops[below(3)]});
        } else if (chance(15)) {
            const auto& objects = tree.objects();
            tql::object_ref_t ref{objects[below(static_cast<uint32_t>(objects.size()))]->id(), {}};
            s->where.push_back({tql::property_object_t::create(0, ref), tql::REL_EQ});
        }
        // Steps at depth 3 get no followers, so a pattern has at most four levels and the
        // recursion ends.
        if (depth < 3) {
            uint32_t nexts = below(depth == 0 ? 3 : 3);
            for (uint32_t i = 0; i < nexts; ++i) s->next.emplace_back(step(depth + 1));
            if (chance(30)) s->cond_next.emplace_back(step(depth + 1));
        }
        return s;
    }
};

// Names a pattern in failure messages. A step 3 with flag 1 and no tag, followed by a step 4 with
// tag 2, reads "3/f1/t-1(4/f0/t2 )"; wanted properties are not shown.
std::string patternText(const tql::select_node_t& s) {
    std::string out =
        std::to_string(s.class_) + "/f" + std::to_string(s.flags) + "/t" + std::to_string(s.tag);
    for (const auto& c : s.where)
        out += "/w" + std::to_string(c.prop->name) + "op" + std::to_string(c.rel_op) + "=" +
               c.prop->toString();
    if (!s.next.empty()) {
        out += "(";
        for (const auto& n : s.next) out += patternText(*n) + " ";
        out += ")";
    }
    if (!s.cond_next.empty()) {
        out += "?(";
        for (const auto& n : s.cond_next) out += patternText(*n) + " ";
        out += ")";
    }
    return out;
}

std::string referenceResults(Case& c, const std::set<tql::id_t>& roots,
                             const tql::select_node_t& pattern) {
    tqlengine::ResultList list;
    for (const tql::id_t& root : roots) {
        TreeObject* o = c.tree.find(root);
        if (o == nullptr) continue;
        auto r = reference(*o, pattern);
        // Property 2, the parent's id, goes on the roots alone, so it is added here and not in the
        // recursion.
        if (r && ((pattern.flags & 2) != 0 || pattern.wanted_properties.count(2) != 0)) {
            if (o->parent != nullptr)
                tql::insertObjectProperty(r->properties, 2,
                                          {o->parent->id(), o->parent->tqlOrigin()}, 0x80000);
            else
                tql::insertNullObjectProperty(r->properties, 2, 0x80000);
        }
        if (r) list.push_back(std::move(r));
    }
    return tqltest::resultText(list);
}

class SelectDifferential : public ::testing::Test, public tqltest::TreeFixtureBase {};

TEST_F(SelectDifferential, ObviousMatchesOrdinaryWalkAndReferenceAgree) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        tqlengine::clearIdResolvers();
        Case c(seed);
        tqlengine::registerIdResolver(&c.tree.resolver);
        c.buildTree();
        // The rounds share one random generator, so a failing round is repeated by running its
        // seed from round 0.
        for (int round = 0; round < 4; ++round) {
            auto pattern = c.step(0);
            std::set<tql::id_t> roots{c.tree.objects()[0]->id(), {9, 9}};
            const auto& objects = c.tree.objects();
            roots.insert(objects[c.below(static_cast<uint32_t>(objects.size()))]->id());
            std::string expected = referenceResults(c, roots, *pattern);
            std::string got[2];
            for (int withIndex = 0; withIndex < 2; ++withIndex) {
                c.tree.useResolver = withIndex == 1;
                tqlengine::ResultList results;
                tqlengine::selectRoots(results, roots, pattern.get(), 0, false);
                got[withIndex] = tqltest::resultText(results);
                // The results go before the check, so an object still listed as referenced was
                // left so by the select itself.
                results.clear();
                ASSERT_EQ(c.tree.referenced(), "") << "seed " << seed;
            }
            ASSERT_EQ(got[0], expected) << "seed " << seed << " pattern " << patternText(*pattern);
            ASSERT_EQ(got[1], expected) << "seed " << seed << " pattern " << patternText(*pattern);
        }
    }
    tqlengine::clearIdResolvers();
}

}  // namespace
