// Candidate nodes: the list with its tidy-move of candidates whose domain
// exists, the confirmation, declining and accepting with the domains a
// candidate asks for, against a scripted server whose requests are logged.
#include "cgi/admin/admin_pages.h"
#include "cgi/runtime.h"
#include "tests/cgi/admin/admin_support.h"
#include "tql/value_codec.h"

namespace {

using namespace admintest;
using nodeconfigtest::created;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::erased;
using nodeconfigtest::redirectOf;
using nodeconfigtest::refusal;
using nodeconfigtest::ScriptedServer;
using nodeconfigtest::selectAnswer;

// The version is derived from the id, so "1.50" gets "1.50.1". Tests rely on that pair in logged
// deletes and in the "id:version" values of the page's form.
O candidate(const std::string& id, const std::string& name, const std::string& domainName,
            const std::string& label = "") {
    O c("CandidateNode", id);
    c.version(id + ".1");
    c.text("name", name).text("domainName", domainName);
    if (label.empty()) {
        // An empty label is sent as null, not as empty text, so the page shows the plain name
        // instead of "Mail (agent2)".
        c.null("label", 6);
    } else {
        c.text("label", label);
    }
    return c;
}

// Decodes a logged property's value back to text. The pointer is dereferenced unchecked, so
// callers must first make sure that the property exists.
std::string textOf(const protocol::Property* p) {
    std::string out;
    tql::decode(*p, 6, out);
    return out;
}

// Shared fixture: a test scripts the server through admin.handler, calls a page function and then
// checks both the returned HTML and the requests kept in admin.log. Acceptance builds on it with a
// ready-made script.
class Candidates : public nodeconfigtest::NodeConfigTest {
  protected:
    void SetUp() override {
        NodeConfigTest::SetUp();
        cgi::runResetHooks();
        // An administrator whose domain is the root.
        cgi::setRequestSession(admin.session.get());
        // Without this grant the list page throws EFatal instead of moving a candidate, as
        // WithoutTheFormTokenNothingMoves shows.
        comquery::grantWrites(true);
    }
    void TearDown() override {
        // Runs while admin and user_ still exist, because fixture members are destroyed only after
        // TearDown.
        cgi::runResetHooks();
        NodeConfigTest::TearDown();
    }
    // setCurrentUser receives a raw pointer, so user_ has to own the object for as long as the
    // page code may look at it.
    void loginWith(bool capNodes) {
        O user("User", "1.3");
        user.boolean("capNodes", capNodes).text("name", "admin");
        user_ = nodeclasstest::object(user);
        cgi::setCurrentUser(user_.get(), nullptr);
    }
    std::vector<std::string> kinds() const { return admin.kinds(); }

    // 1.3 is also the id of the user in loginWith, and 1.1 that of the root domain in the scripted
    // answers.
    ScriptedServer admin{"1.3", "1.1", "1.1"};
    std::unique_ptr<tqlquery::Object> user_;
};

// The root holds agent1 for Europe.Paris (which exists), then Europe with
// agent2 (a label, no domain) and agent3 for Lab.Rack9 (which does not),
// then agent4 without a domain.
TEST_F(Candidates, AnExistingDomainTakesItsCandidateAndTheListIsBuiltAgain) {
    // Set by the create, this switches the list answer from the state before the move to the one
    // after it, so the second read shows what the page itself caused.
    bool moved = false;
    admin.handler = [&](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "delete") return erased();
        if (seen.kind == "create") {
            moved = true;
            return created("1.80");
        }
        // The list query is answered from the current state: agent1 is 1.50 under the root before
        // the move, and 1.80 under Paris with an empty domainName afterwards.
        if (seen.pattern == pattern("Domain*[name] > CandidateNode!")) {
            O root("Domain", "1.1");
            root.text("name", "Root");
            if (!moved) root.child(candidate("1.50", "agent1", "Europe.Paris"));
            O europe("Domain", "1.5");
            europe.text("name", "Europe");
            europe.child(candidate("1.51", "agent2", "", "Mail"));
            europe.child(candidate("1.52", "agent3", "Lab.Rack9"));
            if (moved) {
                O paris("Domain", "1.7");
                paris.text("name", "Paris");
                paris.child(candidate("1.80", "agent1", ""));
                europe.child(std::move(paris));
            }
            root.child(std::move(europe));
            root.child(candidate("1.54", "agent4", ""));
            return selectAnswer(std::move(root));
        }
        // The dotted name Europe.Paris becomes one nested Domain condition per level. The answer
        // nests the same way, and the innermost id, 1.7, is what the create must use as its
        // parent.
        if (seen.pattern == pattern("Domain > Domain { name = \"Europe\" } > Domain { name = "
                                    "\"Paris\" } ")) {
            O root("Domain", "1.1");
            O europe("Domain", "1.5");
            europe.child(O("Domain", "1.7"));
            root.child(std::move(europe));
            return selectAnswer(std::move(root));
        }
        // The lookup of Lab.Rack9 ends here. The empty answer means the domain does not exist, so
        // agent3 stays where it is and the page offers "Create domain".
        return emptyAnswer();
    };
    const std::string page = html(admin::candidate_nodes_page(path("path=1.2.11"), false));
    // Deleted, made again under Paris with its domain name cleared, listed
    // again; Lab.Rack9 was looked up once.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"select", "select", "delete", "create", "select",
                                                 "select"}));
    // The delete names the version read with the list, not just the id.
    EXPECT_EQ(admin.log[2].id, "1.50");
    EXPECT_EQ(admin.log[2].version, "1.50.1");
    // In a logged create, id is the parent and version carries the class to be created.
    EXPECT_EQ(admin.log[3].id, "1.7");
    EXPECT_EQ(admin.log[3].version, "CandidateNode");
    ASSERT_EQ(admin.log[3].properties.size(), 2u);
    EXPECT_EQ(admin.log[3].properties[0]->name, "name");
    EXPECT_EQ(admin.log[3].properties[1]->name, "domainName");
    // The order follows the answer tree: Europe's own agents, then Paris below it, then agent4,
    // which comes last in the root. agent1 is listed under Europe.Paris because of its new place,
    // since its domainName is now empty.
    EXPECT_TRUE(inOrder(page, {"candidatenodestxt", "Below is listed all agents", "Node",
                               "Add to domain", "Comment", "Mail (agent2)", "Europe",
                               "agent3", "Lab.Rack9", "Create domain", "agent1",
                               "Europe.Paris", "agent4", "accept.png", "decline.png"}))
        << page;
    // The form value is id and version joined by a colon, taken from the re-created object. A
    // value from the first read would name the deleted 1.50.
    EXPECT_TRUE(contains(page, "value=\"1.80:1.80.1\""));
    EXPECT_TRUE(contains(page, "action=\"index.cgi?path=1.2.11.1"));
    // The root's own candidate goes to ".".
    EXPECT_TRUE(inOrder(page, {"agent4", ">.<"})) << page;
}

// The move deletes before it creates. When the create is refused with 4, the page treats the
// candidate as already present in the target and carries on without restoring it or raising an
// error.
TEST_F(Candidates, ADuplicateInTheTargetLeavesTheMovedCandidateDeleted) {
    int selects = 0;
    admin.handler = [&](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "delete") return erased();
        if (seen.kind == "create") return refusal(4);
        if (seen.pattern == pattern("Domain*[name] > CandidateNode!")) {
            ++selects;
            O root("Domain", "1.1");
            // Only the first list holds agent1. The second read reflects the successful delete, so
            // a page still showing agent1 would have kept stale data.
            if (selects == 1) root.child(candidate("1.50", "agent1", "Europe"));
            root.child(candidate("1.54", "agent4", ""));
            return selectAnswer(std::move(root));
        }
        O root("Domain", "1.1");
        root.child(O("Domain", "1.5"));
        return selectAnswer(std::move(root));
    };
    const std::string page = html(admin::candidate_nodes_page(path("path=1.2.11"), false));
    EXPECT_FALSE(contains(page, "agent1")) << page;
    EXPECT_TRUE(contains(page, "agent4"));
    EXPECT_EQ(admin.count("delete"), 1u);
}

// The same refusal, 15, has two outcomes. A user without capNodes gets the hint about user
// preferences as an EFatal, while one who has it gets the server's own error.
TEST_F(Candidates, RefusedReCreation) {
    admin.handler = [&](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "delete") return erased();
        if (seen.kind == "create") return refusal(15);
        if (seen.pattern == pattern("Domain*[name] > CandidateNode!")) {
            O root("Domain", "1.1");
            root.child(candidate("1.50", "agent1", "Europe"));
            return selectAnswer(std::move(root));
        }
        O root("Domain", "1.1");
        root.child(O("Domain", "1.5"));
        return selectAnswer(std::move(root));
    };
    loginWith(false);
    try {
        admin::candidate_nodes_page(path("path=1.2.11"), false);
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "You need node permissions. Change this in user preferences");
    }
    // clear() empties the log but must leave the handler in place, as the second run uses it
    // again. The session and the write grant are not set again either, so both have to outlast the
    // reset hooks.
    admin.clear();
    cgi::runResetHooks();
    loginWith(true);
    try {
        admin::candidate_nodes_page(path("path=1.2.11"), false);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 15);
        EXPECT_EQ(e.message(), "Create: " + tql::errorString(15) + " y");
    }
}

// The grant must be checked before the delete goes out. As the delete comes first in a move,
// stopping only at the create would already have removed the candidate.
TEST_F(Candidates, WithoutTheFormTokenNothingMoves) {
    comquery::grantWrites(false);
    admin.handler = [&](const Seen& seen) -> protocol::BerValue* {
        if (seen.pattern == pattern("Domain*[name] > CandidateNode!")) {
            O root("Domain", "1.1");
            root.child(candidate("1.50", "agent1", "Europe"));
            return selectAnswer(std::move(root));
        }
        O root("Domain", "1.1");
        root.child(O("Domain", "1.5"));
        return selectAnswer(std::move(root));
    };
    EXPECT_THROW(admin::candidate_nodes_page(path("path=1.2.11"), false), error::EFatal);
    EXPECT_EQ(admin.count("delete"), 0u);
    EXPECT_EQ(admin.count("create"), 0u);
}

TEST_F(Candidates, NoCandidatesGoToTheOverview) {
    admin.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    EXPECT_TRUE(contains(redirectOf([&] { admin::candidate_nodes_page(path("path=1.2.11"), false); }),
                         "path=1.1"));
}

TEST_F(Candidates, AnUnknownSubPageIsTheInterfaceError) {
    // The page ends the process, so it runs in a child process, and exit status 1 is the expected
    // result.
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            admin::candidate_nodes_page(path("path=1.2.11.3"), false);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(Candidates, DomainPathLookup) {
    admin.handler = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    // ".." is answered without asking the server, hence the empty log.
    EXPECT_EQ(admin::lookup_domain_path(".."), "0.1");
    EXPECT_TRUE(admin.log.empty());
    // A name that could close the condition stays a literal.
    EXPECT_EQ(admin::lookup_domain_path("a\" } | x"), "");
    ASSERT_EQ(admin.log.size(), 1u);
    // The quote inside the name is escaped with a backslash, so the brace and the bar after it
    // remain part of the string. The name has no dot and therefore makes a single level.
    EXPECT_EQ(admin.log[0].pattern, pattern("Domain > Domain { name = \"a\\\" } | x\" } "));
    // The miss is remembered too: asking for the same name again leaves the log at one request.
    EXPECT_EQ(admin::lookup_domain_path("a\" } | x"), "");
    EXPECT_EQ(admin.log.size(), 1u);
}

// ---- confirmation, declining, accepting ----

TEST_F(Candidates, ConfirmationTitlesCountsAndTheEmptyChoice) {
    // post() adds to the field rather than replacing it, so the second post below makes two
    // selected candidates.
    post("ids", "1.50:1");
    std::string one = html(admin::confirm_candidates(path("path=1.2.11.1"), "accept", "accept"));
    // "node" is also the start of "nodes", so the character after it is checked to prove the
    // singular.
    EXPECT_TRUE(contains(one, "accept candidates node<") || contains(one, "accept candidates node\n"))
        << one;
    EXPECT_TRUE(contains(one, "Do you really want to accept 1 candidate node.")) << one;
    EXPECT_TRUE(contains(one, "path=1.2.11.2"));
    post("ids", "1.51:1");
    const std::string two =
        html(admin::confirm_candidates(path("path=1.2.11.1"), "accept", "accept"));
    EXPECT_TRUE(contains(two, "accept candidates nodes")) << two;
    EXPECT_TRUE(contains(two, "Do you really want to accept 2 candidate nodes."));
    // The selection travels on as one value with a comma before each entry, the format which the
    // decline and accept tests post.
    EXPECT_TRUE(contains(two, "value=\",1.50:1,1.51:1\"")) << two;
    cgi::formFields().clear();
    const std::string none =
        html(admin::confirm_candidates(path("path=1.2.11.1"), "decline", "decline"));
    EXPECT_TRUE(contains(none, "No candidate nodes selected.")) << none;
    EXPECT_TRUE(contains(none, "back.png")) << none;
    EXPECT_FALSE(contains(none, "path=1.2.11.2"));
    // Confirming works from the posted values alone and asks the server nothing.
    EXPECT_TRUE(admin.log.empty());
}

// Both deletes leave in one batch before an answer is evaluated, so the refusal of 1.50 cannot
// keep 1.51 from being declined. The page then reports one of each.
TEST_F(Candidates, DecliningSendsEveryDeleteFirstAndCountsBoth) {
    post("ids", ",1.50:1.50.1,1.51:1.51.1");
    admin.handler = [](const Seen& seen) -> protocol::BerValue* {
        return seen.id == "1.50" ? refusal(2) : erased();
    };
    const std::string page = html(admin::decline_candidates(path("path=1.2.11.2")));
    EXPECT_EQ(admin.batches, std::vector<std::size_t>{2});
    EXPECT_TRUE(contains(page, "1 candidate node could not be declined.1 candidate node has been "
                               "declined."))
        << page;
    cgi::formFields().clear();
    admin.clear();
    const std::string none = html(admin::decline_candidates(path("path=1.2.11.2")));
    EXPECT_TRUE(contains(none, "No candidate nodes declined."));
}

TEST_F(Candidates, AMalformedValueChangesNothing) {
    // The second entry has no colon and version. That ends the whole request with the error exit,
    // although the first entry is well formed.
    post("ids", ",1.50:1,1.51");
    admin.handler = [](const Seen&) -> protocol::BerValue* { return erased(); };
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            admin::decline_candidates(path("path=1.2.11.2"));
        },
        ::testing::ExitedWithCode(1), "");
    // Needed because post() would otherwise append to the malformed value above.
    cgi::formFields().clear();
    // A quote within the id is a parse error, thrown before a request is sent.
    post("ids", ",1.50\":1");
    EXPECT_THROW(admin::decline_candidates(path("path=1.2.11.2")), error::EParseError);
    EXPECT_TRUE(admin.log.empty());
}

// The session's domain 1.1 with the candidate agent9 for Lab.Rack2.
class Acceptance : public Candidates {
  protected:
    // Default script for accepting. Tests vary it through labExists, nodeResult and deleteResult,
    // or wrap it in a handler of their own.
    protocol::BerValue* answer(const Seen& seen) {
        if (seen.kind == "create") {
            // Recorded as class, parent id and first property, such as "Domain 1.1 Lab". This
            // happens before the refusal check, so created_ also holds refused nodes.
            created_.push_back(seen.version + " " + seen.id + " " +
                               (seen.properties.empty() ? "" : textOf(seen.properties[0])));
            // nodeResult affects Node creates only; missing domains are still created on the way.
            if (seen.version == "Node" && nodeResult != 0) return refusal(nodeResult, {"exists"});
            // Ids follow the number of recorded creates: the first is 1.91, the second 1.92. A
            // test can thus see that each object was created under the one before it.
            return created("1.9" + std::to_string(created_.size()));
        }
        if (seen.kind == "delete") return deleteResult == 0 ? erased() : refusal(deleteResult);
        // With labExists false this lookup falls through to the empty answer, which makes Lab a
        // missing level.
        if (seen.pattern == pattern(". > Domain { name = \"Lab\" }") && labExists) {
            O root("Domain", "1.1");
            root.child(O("Domain", "1.65"));
            return selectAnswer(std::move(root));
        }
        if (seen.roots.front() == "1.1" && seen.pattern.find("CandidateNode") != std::string::npos) {
            O root("Domain", "1.1");
            root.child(candidate("1.60", "agent9", "Lab.Rack2", "Nine"));
            return selectAnswer(std::move(root));
        }
        return emptyAnswer();
    }
    void SetUp() override {
        Candidates::SetUp();
        // Set after the base SetUp, and replaceable by a test that still delegates to answer().
        admin.handler = [this](const Seen& seen) { return answer(seen); };
        post("ids", ",1.60:1.60.1");
    }
    bool labExists = false;
    int32_t nodeResult = 0;
    int32_t deleteResult = 0;
    std::vector<std::string> created_;
};

// Lab is looked up, missed and created as 1.91. Rack2 goes under it as 1.92 without a lookup of
// its own, as only two selects are logged, and the node goes under 1.92. The candidate is deleted
// last, once its node exists.
TEST_F(Acceptance, MissingDomainsAreCreatedInOrder) {
    const std::string page = html(admin::accept_candidates_page(path("path=1.2.11.2")));
    EXPECT_EQ(admin.log[0].pattern,
              pattern("Domain* > CandidateNode!  { id in {\"1.60\" } }"));
    EXPECT_EQ(created_, (std::vector<std::string>{"Domain 1.1 Lab", "Domain 1.91 Rack2",
                                                  "Node 1.92 agent9"}));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"select", "select", "create", "create", "create",
                                                 "delete"}));
    EXPECT_TRUE(contains(page, "Successfully created nodes")) << page;
    EXPECT_TRUE(contains(page, "1 node was successfully created.")) << page;
}

// The lookup finds Lab as 1.65, so Rack2 is the first create and becomes 1.91, the parent of the
// node.
TEST_F(Acceptance, AnExistingLevelIsLookedUpAndOnlyTheRestCreated) {
    labExists = true;
    html(admin::accept_candidates_page(path("path=1.2.11.2")));
    EXPECT_EQ(created_, (std::vector<std::string>{"Domain 1.65 Rack2", "Node 1.91 agent9"}));
}

// Code 4 for the node counts as "already exists" and not as a failure. No delete is sent, so the
// candidate remains available.
TEST_F(Acceptance, AnExistingNodeIsNotCreatedAndTheCandidateStays) {
    nodeResult = 4;
    const std::string page = html(admin::accept_candidates_page(path("path=1.2.11.2")));
    EXPECT_EQ(admin.count("delete"), 0u);
    EXPECT_TRUE(contains(page, "No created nodes")) << page;
    EXPECT_TRUE(contains(page, "1 node not created because the already exists in the specified "
                               "domain."));
}

// Other codes put the node on the failure list with the server's text, and its candidate is kept.
// A refused delete is different: the node has been created by then, and the error is thrown
// instead of being listed.
TEST_F(Acceptance, AFailedCreateIsListedAFailedDeleteStops) {
    nodeResult = 2;
    const std::string page = html(admin::accept_candidates_page(path("path=1.2.11.2")));
    EXPECT_TRUE(inOrder(page, {"1 node did not get created:", "exists"})) << page;
    EXPECT_EQ(admin.count("delete"), 0u);
    admin.clear();
    // Emptying the record also restarts the ids at 1.91 for the second run.
    created_.clear();
    nodeResult = 0;
    deleteResult = 2;
    try {
        admin::accept_candidates_page(path("path=1.2.11.2"));
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.message(), "Delete: " + tql::errorString(2) + " x");
    }
}

// Rights are checked before the first request, unlike on the list page, where missing rights are
// reported after the create was refused.
TEST_F(Acceptance, NodeRightsAreNeeded) {
    loginWith(false);
    EXPECT_THROW(admin::accept_candidates_page(path("path=1.2.11.2")), error::EFatal);
    EXPECT_TRUE(admin.log.empty());
}

// A refused domain create ends the request with exit status 1, whereas a refused node create is
// only reported on the page. The wrapper replaces just the Domain creates and leaves the rest to
// answer().
TEST_F(Acceptance, ARefusedDomainIsTheConsistencyErrorPage) {
    admin.handler = [this](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "create" && seen.version == "Domain") return refusal(15, {"no rights"});
        return answer(seen);
    };
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            admin::accept_candidates_page(path("path=1.2.11.2"));
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
