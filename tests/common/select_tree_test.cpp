/*
 * Checks the value semantics of the query tree and of its results: copies compare equal, yet own
 * their children and properties. The node tests build a tree, clone it and destroy the original
 * before reading the copy, so that anything still shared would show up. The result tests do the
 * same by clearing the source's containers, then cover property lookup, where a null value and an
 * absent property must stay distinct.
 */
#include "common/select_tree.h"

#include <gtest/gtest.h>

#include "common/class_names.h"

namespace tql {
namespace {

// Fills the members that a clone has to carry over, including a condition without a property, so
// that copying has to cope with a null pointer among the conditions.
std::unique_ptr<select_node_t> sampleTree() {
    condition_list where;
    where.push_back(condition_t{nullptr, REL_EQ});
    where.push_back(condition_t{property_ptr(property_string_t::create(51, "web")), REL_ISUBSTR});
    auto root = select_node_t::createWithWhere(classid::Node, where, 1);
    root->wanted_properties = {51, 2, 0};
    root->tag = 7;
    root->setNext(
        select_node_t::makeList(select_node_t::create(classid::Check, 2),
                                select_node_t::createWithProperties(classid::Domain, {51}, 4)));
    root->cond_next.emplace_back(select_node_t::create(classid::User, 8));
    return root;
}

TEST(SelectNodeTest, Defaults) {
    auto n = select_node_t::create(4, 2);
    EXPECT_EQ(n->class_, 4u);
    EXPECT_EQ(n->flags, 2);
    EXPECT_EQ(n->tag, -1);
    EXPECT_TRUE(n->next.empty());
    EXPECT_TRUE(n->cond_next.empty());
    EXPECT_TRUE(n->where.empty());
    EXPECT_TRUE(n->wanted_properties.empty());
}

TEST(SelectNodeTest, CloneIsEqualAndIndependent) {
    auto tree = sampleTree();
    auto copy = tree->clone();
    EXPECT_TRUE(*copy == *tree);
    // Equality alone would also hold for shared children, hence the comparison of addresses.
    EXPECT_NE(copy->next[0].get(), tree->next[0].get());
    EXPECT_NE(copy->where[1].prop.get(), tree->where[1].prop.get());
    EXPECT_EQ(copy->where[0].prop, nullptr);
    tree.reset();
    ASSERT_EQ(copy->next.size(), 2u);
    EXPECT_EQ(copy->next[0]->class_, classid::Check);
    EXPECT_EQ(copy->next[1]->wanted_properties, std::set<uint32_t>{51});
    ASSERT_EQ(copy->cond_next.size(), 1u);
    EXPECT_EQ(copy->cond_next[0]->flags, 8);
    EXPECT_EQ(copy->where[1].prop->toString(), "\"web\"");
    EXPECT_EQ(copy->tag, 7);
    // The node's own copy through an owning pointer is deep as well.
    deep_ptr<select_node_t> p(copy->clone());
    // The copy constructor of deep_ptr clones the node. The addresses differ while p == q holds,
    // so that comparison looks at the nodes and not at the pointers.
    deep_ptr<select_node_t> q = p;
    EXPECT_NE(p.get(), q.get());
    EXPECT_TRUE(p == q);
}

TEST(SelectNodeTest, AddNextChains) {
    auto n = select_node_t::create(4, 0);
    // addNext returns the node it was called on, not the one added. Both children therefore land
    // in n, in call order, and class 3 does not end up below class 1.
    select_node_t* same =
        n->addNext(select_node_t::create(1, 0))->addNext(select_node_t::create(3, 0));
    EXPECT_EQ(same, n.get());
    ASSERT_EQ(n->next.size(), 2u);
    EXPECT_EQ(n->next[1]->class_, 3u);
}

TEST(SelectResultTest, DefaultsAndCopy) {
    select_result_t r;
    EXPECT_EQ(r.origin.type, 37);
    EXPECT_TRUE(r.id.empty());
    EXPECT_EQ(r.version.first, 0);

    r.class_ = classid::Node;
    r.flags = 3;
    r.tags = {1, 2};
    r.id = id_t{1, 5};
    r.version = {4, 2};
    r.properties.emplace(51, property_string_t::create(51, "host"));
    // A property that is present but null, so that copying and comparing meet that state as well.
    auto nullValue = property_int_t::create(2, 0);
    nullValue->is_null = true;
    r.properties.emplace(2, std::move(nullValue));
    r.children.emplace_back(std::make_unique<select_result_t>());
    r.children[0]->id = id_t{1, 6};

    select_result_t copy(r);
    EXPECT_TRUE(copy == r);
    EXPECT_NE(copy.properties.at(51).get(), r.properties.at(51).get());
    EXPECT_NE(copy.children[0].get(), r.children[0].get());
    // Emptying the source first proves that the copy holds its own child and property.
    r.children.clear();
    r.properties.clear();
    EXPECT_EQ(copy.children[0]->id, (id_t{1, 6}));
    EXPECT_EQ(copy.getProperty(51).toString(), "\"host\"");

    // Assignment is checked apart from the copy constructor used above.
    select_result_t assigned;
    assigned = copy;
    EXPECT_TRUE(assigned == copy);
}

TEST(SelectResultTest, Lookup) {
    select_result_t r;
    r.class_ = classid::Node;
    auto nullValue = property_string_t::create(51, "");
    nullValue->is_null = true;
    r.properties.emplace(51, std::move(nullValue));
    // A null value is still found; findProperty returns a null pointer only for a property that is
    // absent.
    ASSERT_NE(r.findProperty(51), nullptr);
    EXPECT_TRUE(r.findProperty(51)->is_null);
    EXPECT_EQ(r.findProperty(2), nullptr);
    try {
        // getProperty returns a reference and has no null to hand back, so absence becomes an
        // exception. Its text names the class, which is why class_ is set above.
        r.getProperty(2);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 6);
        EXPECT_EQ(e.message(), "Property parentId not found in class Node");
    }
}

}  // namespace
}  // namespace tql
