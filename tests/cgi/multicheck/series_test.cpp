// The series model against a scripted server: the checks a series draws
// over expression trees of every shape, and the request sequences that
// store a single-check or a sum series.
#include "cgi/nodeclass/multicheck/series.h"

#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;
using multicheck::CheckIdSet;
using multicheck::Series;

// An empty check gives a null "check" property instead of a reference, which is how the "null
// check" case is built. The null carries type code 7, the code the store test also expects on the
// "check" property of a create.
O checkExpression(const std::string& id, const std::string& check) {
    O e("CheckExpression", id);
    if (check.empty()) {
        e.null("check", 7);
    } else {
        e.ref("check", check);
    }
    return e;
}
// The ids go in as given, repeats included, so a caller can test that a check named twice is
// counted once.
O multiExpression(const std::string& id, const std::list<std::string>& checks) {
    O e("MultiCheckExpression", id);
    e.ids("check", checks);
    return e;
}
// Only the ids of the terms are stored here. The term objects must be added to the series as
// children of their own, or the sum points at nothing.
O sumExpression(const std::string& id, const std::list<std::string>& terms) {
    O e("SumExpression", id);
    e.ids("terms", terms);
    return e;
}

// A braced vector initializer would copy its elements, so the single child is moved in by
// push_back instead.
std::vector<O> kids(O&& only) {
    std::vector<O> out;
    out.push_back(std::move(only));
    return out;
}

// A series 1.9 whose expression is top ("" for null) over the children.
O series(const std::string& top, std::vector<O> children) {
    O s("Series", "1.9");
    s.text("treeLabel", "curve").version("9.1");
    if (top.empty()) {
        s.null("expression", 7);
    } else {
        s.ref("expression", top);
    }
    // The children become direct children of the series, even those that are terms of a sum. The
    // tree shape lives only in the ids, not in the nesting.
    for (O& child : children) s.child(std::move(child));
    return s;
}

class SeriesModel : public NodeConfigTest {
  protected:
    // The series as the load answers it; writes by the handler.
    void serve(std::function<O()> answer) {
        // The handler copies answer but reaches refuseDelete and createdCount through this, so a
        // test may still change those two after calling serve. The select calls answer() anew each
        // time, giving every load a freshly built object.
        server.handler = [this, answer](const Seen& seen) -> protocol::BerValue* {
            if (seen.kind == "select") return selectAnswer(answer());
            if (seen.kind == "delete") {
                // The match is on the exact id. With refuseDelete left empty, each delete of an
                // expression with an id succeeds.
                return refuseDelete == seen.id ? refusal(15, {"no right"}) : erased();
            }
            // New ids count up from 1.9.1 in the order of the creates, so the tests can tell which
            // created object a later request refers to.
            if (seen.kind == "create") return created("1.9." + std::to_string(++createdCount));
            if (seen.kind == "update") return updated();
            return nullptr;
        };
    }
    std::string refuseDelete;
    int createdCount = 0;
};

// Each case names the tree to load and the set of checks that must come out. Since CheckIdSet is
// compared as a whole, a check that is missing and one too many both fail.
TEST_F(SeriesModel, TheChecksOfEveryShapeOfTree) {
    const struct {
        const char* what;
        std::function<O()> tree;
        CheckIdSet checks;
    } cases[] = {
        {"null expression", [] { return series("", kids(checkExpression("1.9.1", "1.5"))); }, {}},
        {"single", [] { return series("1.9.1", kids(checkExpression("1.9.1", "1.5"))); }, {"1.5"}},
        {"null check", [] { return series("1.9.1", kids(checkExpression("1.9.1", ""))); }, {}},
        {"sum of a set",
         [] {
             std::vector<O> c;
             // The sum stands before its own term among the children, so the lookup may not depend
             // on their order. The path is 1.9.2 to 1.9.1 to 1.7, 1.5, 1.7, which leaves {1.5,
             // 1.7}.
             c.push_back(sumExpression("1.9.2", {"1.9.1"}));
             c.push_back(multiExpression("1.9.1", {"1.7", "1.5", "1.7"}));
             return series("1.9.2", std::move(c));
         },
         {"1.5", "1.7"}},
        {"empty set", [] { return series("1.9.1", kids(multiExpression("1.9.1", {}))); }, {}},
        {"nested sums",
         [] {
             std::vector<O> c;
             // 1.9.1 leads to 1.9.2 and 1.9.3; 1.9.2 leads on to 1.9.4 (1.5) and 1.9.5 (1.6, 1.8).
             // Check 1.6 is met again through 1.9.3 and counts once.
             c.push_back(sumExpression("1.9.1", {"1.9.2", "1.9.3"}));
             c.push_back(sumExpression("1.9.2", {"1.9.4", "1.9.5"}));
             c.push_back(checkExpression("1.9.3", "1.6"));
             c.push_back(checkExpression("1.9.4", "1.5"));
             c.push_back(multiExpression("1.9.5", {"1.6", "1.8"}));
             return series("1.9.1", std::move(c));
         },
         {"1.5", "1.6", "1.8"}},
        {"one term twice",
         [] {
             std::vector<O> c;
             // Meeting a term a second time is not a loop. The loop guard must let 1.9.2 be
             // visited twice under the same sum and refuse only an expression that leads back to
             // itself.
             c.push_back(sumExpression("1.9.1", {"1.9.2", "1.9.2"}));
             c.push_back(checkExpression("1.9.2", "1.5"));
             return series("1.9.1", std::move(c));
         },
         {"1.5"}},
    };
    for (const auto& c : cases) {
        serve(c.tree);
        const Series s("1.9");
        CheckIdSet checks;
        // With a null expression there is no top object and the set stays empty. The first case
        // still has child 1.9.1 with check 1.5, so children that the expression does not reach
        // must not count.
        if (const tqlquery::Object* top = s.topExpression()) s.extractChecks(checks, *top);
        EXPECT_EQ(checks, c.checks) << c.what;
        // The load asks for the whole subtree; the map holds direct
        // children only, which the nested cases reach through terms.
        EXPECT_EQ(server.log.back().pattern, pattern(".*!")) << c.what;
    }
}

TEST_F(SeriesModel, AnUnknownClassAndALoopAreRefusedAndAForeignExpressionIsAnAssertion) {
    serve([] {
        std::vector<O> c;
        c.push_back(sumExpression("1.9.1", {"1.9.2"}));
        c.push_back(std::move(O("RatioExpression", "1.9.2")));
        return series("1.9.1", std::move(c));
    });
    {
        // Loading lies outside the try block, so the series must load even with an unknown class
        // below it. Only the walk in extractChecks may object.
        const Series s("1.9");
        CheckIdSet checks;
        try {
            s.extractChecks(checks, *s.topExpression());
            ADD_FAILURE() << "no error";
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(),
                      "Unknown class \"RatioExpression\" encountered in Series::extractChecks");
        }
    }
    serve([] {
        std::vector<O> c;
        // The two sums name each other: 1.9.1, 1.9.2, then 1.9.1 again. The walk has to end with
        // an exception instead of recursing without end.
        c.push_back(sumExpression("1.9.1", {"1.9.2"}));
        c.push_back(sumExpression("1.9.2", {"1.9.1"}));
        return series("1.9.1", std::move(c));
    });
    {
        const Series s("1.9");
        CheckIdSet checks;
        EXPECT_THROW(s.extractChecks(checks, *s.topExpression()), error::EFatal);
    }
    // The expression refers to 1.9.7 while the only child is 1.9.1, so topExpression itself has to
    // fail.
    serve([] { return series("1.9.7", kids(checkExpression("1.9.1", "1.5"))); });
    // The failure ends the process, so the statement runs in a child process and must build its
    // own Series there. Exit code 1 is required, and the empty pattern accepts whatever is
    // printed.
    EXPECT_EXIT(
        {
            const Series s("1.9");
            (void)s.topExpression();
        },
        ::testing::ExitedWithCode(1), "");
    serve([] {
        O s = series("1.9.1", kids(sumExpression("1.9.1", {"1.9.1.1"})));
        return s;
    });
    EXPECT_EXIT(
        {
            const Series s("1.9");
            CheckIdSet checks;
            s.extractChecks(checks, *s.topExpression());
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(SeriesModel, StoringDeletesTheOldExpressionsTogetherThenCreatesTheNewShape) {
    // Without this grant a store throws before it sends a request, as the last test of this suite
    // shows.
    comquery::grantWrites(true);
    const auto twoChildren = [] {
        std::vector<O> c;
        // The two versions differ so that a delete can be matched to its own expression. The
        // series does not refer to 1.9.2, yet it is deleted too: a store clears all expression
        // children, not just the tree in use.
        c.push_back(std::move(checkExpression("1.9.1", "1.5").version("3.1")));
        c.push_back(std::move(multiExpression("1.9.2", {"1.6"}).version("3.2")));
        return series("1.9.1", std::move(c));
    };
    serve(twoChildren);
    {
        Series s("1.9");
        // Building the Series already sent the select. Clearing the log makes index 0 the first
        // delete.
        server.clear();
        // A null return means the store succeeded; otherwise the result is the error page to show.
        EXPECT_EQ(s.storeSingle(path("path=1.2.2.4.12.2.2"), "1.7"), nullptr);
        EXPECT_EQ(server.kinds(),
                  (std::vector<std::string>{"delete", "delete", "create", "update"}));
        // Both deletes travel before the first answer is read.
        EXPECT_EQ(server.batches, (std::vector<std::size_t>{2, 1, 1}));
        EXPECT_EQ(server.log[0].id, "1.9.1");
        EXPECT_EQ(server.log[0].version, "3.1");
        EXPECT_EQ(server.log[1].id, "1.9.2");
        // For a create, the log's id is the parent, here the series, and its version field holds
        // the class name of the new object.
        EXPECT_EQ(server.log[2].id, "1.9");
        EXPECT_EQ(server.log[2].version, "CheckExpression");
        ASSERT_EQ(server.log[2].properties.size(), 1u);
        EXPECT_EQ(server.log[2].properties[0]->name, "check");
        EXPECT_EQ(tql::typeCode(server.log[2].properties[0]->type), 7u);
        EXPECT_EQ(server.log[3].id, "1.9");
        // The update carries the series' own version 9.1 as it was loaded.
        EXPECT_EQ(server.log[3].version, "9.1");
        std::string expression;
        tql::decode(*server.log[3].properties[0], 7, expression);
        EXPECT_EQ(server.log[3].properties[0]->name, "expression");
        // This 1.9.1 is the id the handler gave to the created expression, not the deleted one
        // that had the same id. The update can therefore only follow the answer to the create.
        EXPECT_EQ(expression, "1.9.1");
    }
    serve(twoChildren);
    // The first store left the counter at 1. Without the reset the new ids would be 1.9.2 and
    // 1.9.3 and the expectations below would fail.
    createdCount = 0;
    {
        Series s("1.9");
        server.clear();
        // A sum of one check still gets both expressions.
        EXPECT_EQ(s.storeSum(path("path=1.2.2.4.12.2.2"), {"1.7"}), nullptr);
        // The set comes before the sum because the sum must name its id: the creates yield 1.9.1
        // and 1.9.2, the sum's terms hold 1.9.1, and the series ends up pointing at 1.9.2.
        EXPECT_EQ(server.kinds(),
                  (std::vector<std::string>{"delete", "delete", "create", "create", "update"}));
        EXPECT_EQ(server.log[2].version, "MultiCheckExpression");
        std::list<std::string> checks;
        tql::decode(*server.log[2].properties[0], 8, checks);
        EXPECT_EQ(checks, (std::list<std::string>{"1.7"}));
        EXPECT_EQ(server.log[3].version, "SumExpression");
        std::list<std::string> terms;
        EXPECT_EQ(server.log[3].properties[0]->name, "terms");
        tql::decode(*server.log[3].properties[0], 8, terms);
        EXPECT_EQ(terms, (std::list<std::string>{"1.9.1"}));
        std::string expression;
        tql::decode(*server.log[4].properties[0], 7, expression);
        EXPECT_EQ(expression, "1.9.2");
    }
    // A series without expressions deletes nothing.
    serve([] { return series("", {}); });
    {
        Series s("1.9");
        server.clear();
        EXPECT_EQ(s.storeSum(path("path=1.2.2.4.12.2.2"), {"1.7", "1.8"}), nullptr);
        EXPECT_EQ(server.kinds(), (std::vector<std::string>{"create", "create", "update"}));
    }
}

TEST_F(SeriesModel, TheFirstRefusedDeleteEndsTheStoreWithItsErrorPage) {
    comquery::grantWrites(true);
    serve([] {
        std::vector<O> c;
        c.push_back(checkExpression("1.9.1", "1.5"));
        c.push_back(checkExpression("1.9.2", "1.6"));
        c.push_back(checkExpression("1.9.3", "1.6"));
        return series("1.9.1", std::move(c));
    });
    // The refused delete is the middle one of three, so there is a success before it and a request
    // already sent after it.
    refuseDelete = "1.9.2";
    Series s("1.9");
    server.clear();
    cgi::content* page = s.storeSingle(path("path=1.2.2.4.12.2.2&check=1.4"), "1.7");
    // The page is rendered next, so a null result has to stop the test here.
    ASSERT_NE(page, nullptr);
    const std::string out = html(page);
    EXPECT_TRUE(contains(out, "Create failed!")) << out;
    EXPECT_TRUE(contains(out, "no right")) << out;
    // Back leads to the series list.
    EXPECT_TRUE(contains(out, "path=1.2.2.4.12.2")) << out;
    // The shorter path is a prefix of the longer one, so the check above would pass for both. Only
    // this one shows that the last path element was dropped.
    EXPECT_FALSE(contains(out, "path=1.2.2.4.12.2.2")) << out;
    // The deletes all went out; nothing was created.
    EXPECT_EQ(server.kinds(), (std::vector<std::string>{"delete", "delete", "delete"}));
}

TEST_F(SeriesModel, ARefusedCreateOrUpdateIsTheErrorPageAndAForgedStoreSendsNothing) {
    serve([] { return series("", {}); });
    {
        Series s("1.9");
        server.clear();
        // Writing has not been granted yet in this test, so the store throws and the log stays
        // empty.
        EXPECT_THROW(s.storeSingle(path("path=1.2.2.4.12.2.2"), "1.7"), error::EFatal);
        EXPECT_TRUE(server.log.empty());
    }
    comquery::grantWrites(true);
    // This replaces the handler from serve. The series has no expressions, so the first write is
    // the create, which is refused.
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "select") return selectAnswer(series("", {}));
        if (seen.kind == "create") return refusal(4);
        return updated();
    };
    Series s("1.9");
    const std::string out = html(s.storeSum(path("path=1.2.2.4.12.2.2"), {"1.7"}));
    EXPECT_TRUE(contains(out, "Attempted insertion of duplicate value in unique property")) << out;
    // The update would need the id of a created sum, so a refused create must end the store before
    // it.
    EXPECT_EQ(server.count("update"), 0u);
    // A quote and a brace cannot be part of an id, and the constructor already rejects them.
    EXPECT_THROW(Series("1.9\"}"), error::EParseError);
}

}  // namespace
