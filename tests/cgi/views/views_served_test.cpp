// The view pages and the search page of the real index.cgi against the
// real front end under kelvund on a created database, through lighttpd on
// loopback: the view dispatcher's table, the view list, the box view in
// both layouts, taking a view over (stale and forged posts included), the
// confirmation of acknowledging two boxes, the graphical view with its data
// answers, both view editors (moves, inserts, removals, stored positions,
// forged posts), and in headless Chromium the box view, a search that finds
// a node whose name is markup, a graphical view's bubble and a dragged mark
// (screenshots kept).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "render/grapher/gd_canvas.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using servedstack::prop;
using servedstack::text;

const char* const kPassword = "view-pages";
constexpr uint32_t kServiceType = 0x10004;
constexpr uint32_t kLobType = 19;
// Written out unescaped, this name would become an image that fails to load and then runs its
// onerror script. The tests look for the escaped form and for the absence of this one.
const char* const kMarkupName = "<img src=x onerror=alert(1)>";
const char* const kNode = "/usr/bin/node";

// The tests look at the program from two sides. page(), post() and postForm() go through the web
// server as the logged-in administrator, while read() and create() talk to the database server
// directly. A test changes something through a page and then reads the stored object to see
// whether it happened. SetUp builds the servers and the objects anew for each test, so none
// depends on what another one moved or deleted.
class ViewsServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        // The shipped layouts, with which the editor draws the create and
        // delete pages of views.
        startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}});
        // A fatal failure inside startServers only leaves that function, so SetUp has to ask for
        // it before it goes on.
        if (HasFatalFailure()) return;
        openSession(kPassword);
        const std::string root = session->rootId();
        // Parents come first, because a create needs the id of the object it goes below. Europe
        // holds web01 and Sales, Sales holds the markup node, and both "Ops" and "Map" are created
        // in Europe.
        europe = create(root, "Domain", {text("name", "Europe")});
        sales = create(europe, "Domain", {text("name", "Sales")});
        web01 = create(europe, "Node", {text("name", "web01")});
        markup = create(sales, "Node", {text("name", kMarkupName)});
        check = create(web01 + ".0", "Check",
                       {servedstack::enumeration("remoteType", kServiceType, 2),
                        text("remoteName", "127.0.0.1")});
        // This user owns the view that the administrator takes over. It also hangs below the root
        // and not below Europe, which makes it the object outside the domain of "Ops".
        operatorId =
            create(root, "User",
                   {text("name", "operator"), text("realName", "Olga Operator"),
                    text("password", "Operator-pass1"), servedstack::flag("capDomains", true)});
        // The administrator's view of three columns: the node, the markup
        // node, a gap, the sub-domain at place 5 and the view itself.
        ops = create(europe, "View",
                     {text("name", "Ops"), prop("owner", 7, session->userId()),
                      prop("noOfCols", 2, uint32_t{3})});
        // With three columns, place p is in row p / 3 and column p % 3, both counted from 0. Place
        // 3 is the start of the second row and place 5 its end, which leaves 2 and 4 free. The
        // tests rely on the order of this list: entries[0] is web01's box, entries[1] the markup
        // node's, entries[2] the one of Sales and entries[3] the view's own.
        const std::vector<std::pair<std::string, int32_t>> boxes = {
            {web01, 0}, {markup, 1}, {sales, 5}, {ops, 3}};
        for (const auto& [target, position] : boxes) {
            entries.push_back(create(ops, "ViewEntry",
                                     {prop("entry", 7, target), prop("position", 3, position)}));
        }
        theirs = create(root, "View",
                        {text("name", "Theirs"), prop("owner", 7, operatorId),
                         servedstack::flag("public", true), servedstack::flag("publicEdit", true)});
        // The graphical view: web01 labelled, the sub-domain without label.
        grapher::GDCanvas canvas(480, 240);
        // The corners belong to the rectangle, so 479 and 239 fill the canvas of 480 by 240 to its
        // edge.
        canvas.fillRectangle(0, 0, 479, 239, 1);
        canvas.fillRectangle(20, 40, 300, 200, 5);
        map = create(europe, "GraphicalView",
                     {text("name", "Map"), prop("owner", 7, session->userId()),
                      prop("largeImage", kLobType, canvas.pngData())});
        mapNodes.push_back(create(map, "GraphicalViewNode",
                                  {prop("entry", 7, web01), prop("xCoordinate", 2, uint32_t{40}),
                                   prop("yCoordinate", 2, uint32_t{60}), text("label", "Web")}));
        mapNodes.push_back(create(map, "GraphicalViewNode",
                                  {prop("entry", 7, sales), prop("xCoordinate", 2, uint32_t{220}),
                                   prop("yCoordinate", 2, uint32_t{90})}));
        // From here on a create is refused until a test grants writes again, as the one of the
        // alert list does.
        comquery::grantWrites(false);
        // This also catches the failures that did not stop SetUp. Going on with an object that was
        // not created would only produce misleading errors later.
        ASSERT_FALSE(HasFailure());

        server = serverAddress();
        web = std::make_unique<servedstack::Lighttpd>("views-web", indextest::kIndex, server);
        web->start();
        if (HasFatalFailure()) return;
        // The result is a session id, which the pages get with each request and from which the
        // form token is derived.
        adminId = logInAs("admin", kPassword);
    }

    std::string logInAs(const std::string& user, const std::string& password) {
        return servedstack::webLogIn(server, user, password);
    }
    std::string page(const std::string& query) { return web->page(adminId, query); }
    std::string post(const std::string& query, const std::vector<std::string>& fields) {
        return web->post(adminId, query, fields);
    }
    // Computes the token from the session id with the program's own function, so a test can send a
    // valid request without first reading a form.
    std::string token() const { return cgi::formTokenFor(adminId); }
    std::string postForm(const servedstack::PostedForm& form) {
        return web->postForm(adminId, form);
    }
    // Reads the stored place anew on each call. A null place becomes -1, which is no place in the
    // grid and so cannot be taken for one.
    int32_t positionOf(const std::string& entry) {
        const auto object = read(entry, ".[position]");
        return object->is_null("position") ? -1 : object->get_int("position");
    }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::string server, europe, sales, web01, markup, check, operatorId, ops, theirs, adminId, map;
    // Both lists are in the order of creation, which need not be the order in which the server
    // returns the children of a view.
    std::vector<std::string> entries, mapNodes;
};

TEST_F(ViewsServed, TheDispatcherLeadsEachPathToItsPage) {
    const std::string list = page("path=1.3");
    // rfind from position 0 can only match at the very beginning, so this checks that the answer
    // starts with the status line.
    EXPECT_EQ(list.rfind("HTTP/1.1 200", 0), 0u) << list;
    EXPECT_TRUE(cgitest::inOrder(list, {"My Views", "Ops", "Europe", " Add new ", "Other Views",
                                        "Theirs", "Olga Operator", "[Take ownership]"}))
        << list;
    // "Ops" is a box view, and the delete path of the graphical views has to handle it just as
    // well.
    for (const char* p : {"path=1.3.3&view=", "path=1.3.13&view="}) {
        const std::string confirm = page(p + ops);
        EXPECT_TRUE(has(confirm, "<th class=\"messagebox\">Delete View")) << p << confirm;
        EXPECT_TRUE(has(confirm, "Ops")) << p << confirm;
    }
    const std::string create = page("path=1.3.1&domain=" + europe);
    EXPECT_TRUE(has(create, "generic_form")) << create;
    // Besides the gaps in the view section itself, the elements below the two editors are tried,
    // where 8 leads to no page.
    for (const char* p : {"path=1.3.6", "path=1.3.15", "path=1.3.2.8", "path=1.3.12.8"}) {
        const std::string answer = page(std::string(p) + "&view=" + ops);
        EXPECT_TRUE(has(answer, "Interface error")) << p << answer;
    }
    // Below the graphical view only its two data answers.
    const std::string child = page("path=1.3.14.3&view=" + map);
    EXPECT_TRUE(has(child, "Interface error")) << child;
    // The id decodes to 1"}|x. The page must answer with its message and draw no box at all.
    const std::string forged = page("path=1.3.4&view=1%22%7D%7Cx");
    EXPECT_TRUE(has(forged, "not found or not allowed")) << forged;
    EXPECT_FALSE(has(forged, "viewbox"));
}

TEST_F(ViewsServed, TheBoxViewInBothLayouts) {
    const std::string kept = page("path=1.3.4&view=" + ops);
    EXPECT_EQ(kept.rfind("HTTP/1.1 200", 0), 0u) << kept;
    EXPECT_TRUE(has(kept, "web01")) << kept;
    // The two checks belong together: the first shows that the name is on the page, the second
    // that it is there only as text.
    EXPECT_TRUE(has(kept, "&lt;img src=x onerror=alert(1)&gt;")) << kept;
    EXPECT_FALSE(has(kept, kMarkupName));
    EXPECT_TRUE(has(kept, "Boxes in OK state:")) << kept;  // the view inside itself
    // The value of a box's selection mark is class, id, version and entry id, joined by commas.
    // The acknowledge page takes it apart again, so the order matters.
    EXPECT_TRUE(has(kept, "value=\"Node," + web01 + ",")) << kept;
    // The script on the page gets the node's id as well, with the class in front.
    EXPECT_TRUE(has(kept, "newalertstate.push(\"node:" + web01 + "\");")) << kept;
    const std::string collapsed = page("path=1.3.4&collapse=yes&view=" + ops);
    EXPECT_EQ(collapsed.rfind("HTTP/1.1 200", 0), 0u) << collapsed;
    EXPECT_TRUE(has(collapsed, "web01"));
}

TEST_F(ViewsServed, TheAlertListOfAView) {
    // The new database has nothing in alert: the empty table of the view's
    // objects, with the mode box marking the alert list.
    const std::string list = page("path=1.3.4&view_mode=alertlist&view=" + ops);
    EXPECT_EQ(list.rfind("HTTP/1.1 200", 0), 0u) << list;
    EXPECT_TRUE(has(list, "Everything is fine")) << list;
    EXPECT_TRUE(has(list, "View as")) << list;
    EXPECT_FALSE(has(list, "not part of this build")) << list;
    EXPECT_FALSE(has(list, "viewbox")) << list;
    EXPECT_FALSE(has(list, kMarkupName));
    // A filter of the node class of web01 on the domain: the real server
    // takes the select of ids and of class members together.
    comquery::grantWrites(true);
    // The class has no parent, so its list of parents is empty. The new entry at place 7 points to
    // Europe and carries the class as its filter.
    const std::string servers =
        create(europe, "NodeClass",
               {text("name", "Servers"), prop("inheritsFrom", 8, std::list<std::string>{})});
    create(ops, "ViewEntry",
           {prop("entry", 7, europe), prop("position", 3, int32_t{7}),
            prop("nodeClasses", 8, std::list<std::string>{servers})});
    comquery::grantWrites(false);
    ASSERT_FALSE(HasFailure());
    const std::string filtered = page("path=1.3.4&view_mode=alertlist&view=" + ops);
    EXPECT_EQ(filtered.rfind("HTTP/1.1 200", 0), 0u) << filtered;
    EXPECT_TRUE(has(filtered, "Everything is fine")) << filtered;
    // Its form posts to 1.3.4.2 without the mode; the downtime button
    // leads on to the downtime page with the ticked check.
    const std::string down =
        post("path=1.3.4.2&view=" + ops, {"ids=" + check, "down_sel.x=3", "kvtoken=" + token()});
    const std::string location = servedstack::header(down, "Location");
    // The answer is a redirect, and the ticked check has to travel along in its address.
    EXPECT_TRUE(has(location, "path=1.3.4.2.3")) << down;
    EXPECT_TRUE(has(location, check)) << down;
}

TEST_F(ViewsServed, TheGraphicalViewAndItsDataAnswers) {
    const std::string shown = page("path=1.3.14&view=" + map);
    EXPECT_EQ(shown.rfind("HTTP/1.1 200", 0), 0u) << shown;
    // The background picture is fetched by a request of its own that names the view, and the
    // bubbles are in the page before the edit link.
    EXPECT_TRUE(cgitest::inOrder(shown, {"graphimage.cgi?large_image_id=" + map,
                                         "id=\"graphical-view-entry-1-bubble\"", "Edit view"}))
        << shown;
    // The page's script reads its settings from this text, so the id has to stand there as a
    // quoted string.
    EXPECT_TRUE(has(shown, "gview_config = {\n  view_id: \"" + map + "\",\n")) << shown;
    EXPECT_TRUE(has(shown, "id=\"graphical-view-entry-2\"")) << shown;
    EXPECT_TRUE(has(shown, ">Web")) << shown;

    const std::string lines = page("path=1.3.14.1&view=" + map);
    EXPECT_EQ(servedstack::header(lines, "Content-Type"), "text/plain; charset=UTF-8") << lines;
    // The body begins after the empty line that ends the header, and 4 is the length of the two
    // line ends searched for.
    const std::string body = lines.substr(lines.find("\r\n\r\n") + 4);
    // The server gives the children in its own order, which numbers them.
    EXPECT_EQ(body.rfind("i id color status shortstatus x y\n", 0), 0u) << body;
    // The number at the start of the line is left out, because it depends on the order of the
    // children. The space before the id makes sure that a whole column is matched. Status 0, grey
    // and "Unknown" are what a node shows that has no result yet.
    EXPECT_TRUE(has(body, " " + web01 + " grey 0 Unknown 40 60\n")) << body;
    const size_t salesLine = body.find(" " + sales + " grey 0 Unknown 220 90\n");
    ASSERT_NE(salesLine, std::string::npos) << body;
    // salesLine is the position of the space behind the number. With the line end before it at 70
    // and the space at 72, the text taken starts at 71 and is 72 - 70 - 1 = 1 character long, for
    // example "2".
    const std::string number =
        body.substr(body.rfind('\n', salesLine) + 1, salesLine - body.rfind('\n', salesLine) - 1);

    const std::string bubble = page("path=1.3.14.2&view=" + map + "&view_entry=" + number);
    EXPECT_EQ(servedstack::header(bubble, "Content-Type"), "text/plain; charset=UTF-8");
    // The bubble is addressed by the number from the status lines, and its element id has to
    // contain the same number for the script to find it.
    EXPECT_TRUE(cgitest::inOrder(
        bubble, {"\r\n\r\n", "id=\"graphical-view-entry-" + number + "-bubble-content\"",
                 "class=\"shortstatus\"", "Sales"}))
        << bubble;
    // The two data answers are separate: the bubble must not bring the status lines along.
    EXPECT_FALSE(has(bubble, "i id color")) << bubble;
    // A number that cannot be read is reported with its text and not treated as the first entry or
    // as none.
    const std::string broken = page("path=1.3.14.2&view=" + map + "&view_entry=two");
    EXPECT_TRUE(has(broken, "Error parsing: &quot;two&quot;")) << broken;
}

TEST_F(ViewsServed, TheBoxViewEditorMovesInsertsAndRemoves) {
    const std::string grid = page("path=1.3.2&view=" + ops);
    EXPECT_EQ(grid.rfind("HTTP/1.1 200", 0), 0u) << grid;
    // Each of the four boxes can be picked up. Only one of them stands for a domain, Sales, and
    // only that one offers a filter by node class.
    EXPECT_EQ(cgitest::count(grid, "[Pick up]"), 4) << grid;
    EXPECT_EQ(cgitest::count(grid, "[NodeClass filter]"), 1) << grid;
    EXPECT_TRUE(has(grid, "&lt;img src=x onerror=alert(1)&gt;")) << grid;
    EXPECT_FALSE(has(grid, kMarkupName));

    // Putting web01 down on the free cell 2: refused without the form
    // token, done with it.
    const std::string version = read(entries[0], ".")->version();
    // A move is a plain link with the entry, its version and the new place, so the token has to be
    // in the address too.
    const std::string move =
        "path=1.3.2&view=" + ops + "&entry=" + entries[0] + "&version=" + version + "&position=2";
    (void)page(move);
    // The first request had everything but the token, and the box must still be where SetUp put
    // it.
    EXPECT_EQ(positionOf(entries[0]), 0);
    const std::string moved = page(move + "&kvtoken=" + token());
    EXPECT_EQ(positionOf(entries[0]), 2) << moved;
    // After the move no box is held any more, so the grid offers no place to put one down.
    EXPECT_EQ(cgitest::count(moved, "[Put down]"), 0) << moved;
    // Switching it with the box at 3.
    (void)page("path=1.3.2&view=" + ops + "&entry=" + entries[0] +
               "&position=3&kvtoken=" + token());
    EXPECT_EQ(positionOf(entries[0]), 3);
    // The box that stood at 3 takes the place the other one left. web01's box went from 0 to 2 and
    // now to 3, so the view's own box ends up at 2 and not at 0.
    EXPECT_EQ(positionOf(entries[3]), 2);

    // The insert page starts at the view's domain and never offers the
    // view itself; adding web01 at 7 returns to the editor.
    const std::string insert = page("path=1.3.2.1&view=" + ops + "&position=7");
    EXPECT_TRUE(cgitest::inOrder(insert, {"Item", "Europe", "Sales", "web01"})) << insert;
    // The angle brackets limit the check to an element that consists of the name alone. The name
    // may still occur in other text of the page.
    EXPECT_FALSE(has(insert, ">Ops<")) << insert;
    const std::string added = page("path=1.3.2.1.1&view=" + ops + "&position=7&selobject=" + web01 +
                                   "&kvtoken=" + token());
    EXPECT_TRUE(has(servedstack::header(added, "Location"), "path=1.3.2")) << added;
    // Four boxes from SetUp and the added one. web01 already has a box, and a second one for the
    // same node is allowed.
    EXPECT_EQ(read(ops, ". > ViewEntry[position]")->children().size(), 5u);
    // An object outside the view's domain is refused before any create.
    const std::string outside = page("path=1.3.2.1.1&view=" + ops +
                                     "&position=8&selobject=" + operatorId + "&kvtoken=" + token());
    // The apostrophe arrives as &#39;, so the message is searched for in its escaped form. The
    // unchanged count of five after it shows that no box was created.
    EXPECT_TRUE(has(outside, "Object is not below the view&#39;s domain")) << outside;
    EXPECT_EQ(read(ops, ". > ViewEntry[position]")->children().size(), 5u);

    // Removing the sub-domain's box through the generic delete page, which
    // leads back to the editor.
    const std::string confirm = page("path=1.3.2.2&view=" + ops + "&entry=" + entries[2]);
    EXPECT_TRUE(has(confirm, "Delete View box")) << confirm;
    // The form is taken from the page as a browser would see it, with its hidden fields and its
    // target, so the post also proves that the page writes a complete form.
    const servedstack::PostedForm form = servedstack::formAround(confirm, "name=\"delobjects\"");
    // Without a target there is no form to send, and the checks that follow would fail for another
    // reason.
    ASSERT_FALSE(form.action.empty()) << confirm;
    const std::string removed = postForm(form);
    EXPECT_TRUE(has(servedstack::header(removed, "Location"), "path=1.3.2")) << removed;
    EXPECT_EQ(read(ops, ". > ViewEntry[position]")->children().size(), 4u);

    // The change log of the view and a forged position.
    const std::string log = page("path=1.3.2.7&view=" + ops);
    EXPECT_TRUE(has(log, "Changelog for: Ops")) << log;
    EXPECT_TRUE(has(log, "Current")) << log;
    // The place decodes to 2 with a quote behind it. It must be refused as a whole and not be read
    // as 2.
    const std::string bad = page("path=1.3.2&view=" + ops + "&entry=" + entries[0] +
                                 "&position=2%22&kvtoken=" + token());
    EXPECT_TRUE(has(bad, "Error parsing")) << bad;
}

TEST_F(ViewsServed, TheGraphicalViewEditorStoresDraggedPositions) {
    const std::string editor = page("path=1.3.12&view=" + map);
    EXPECT_EQ(editor.rfind("HTTP/1.1 200", 0), 0u) << editor;
    EXPECT_TRUE(has(editor, "Europe.Sales")) << editor;
    EXPECT_TRUE(has(editor, "[Move Items]")) << editor;
    EXPECT_TRUE(has(editor, "width='200' height='200'")) << editor;

    const std::string movePage = page("path=1.3.12.11&view=" + map);
    servedstack::PostedForm form = servedstack::formAround(movePage, "object-count");
    ASSERT_FALSE(form.action.empty()) << movePage;
    // One numbered pair of fields for each node of the view. The count tells the receiving page
    // how many pairs to read.
    EXPECT_EQ(form.value("object-count"), "2");
    // Which number web01's node has is the server's child order.
    const std::string first =
        read(map, ". > GraphicalViewNode[entry]")->children().front()->get_object("entry");
    // The fields are numbered from 1 in the server's order of the children. If the first child
    // points to web01, its fields are number 1, otherwise number 2.
    const std::string webField =
        first == web01 ? "graphical-view-entry-1" : "graphical-view-entry-2";
    EXPECT_EQ(form.value(webField + "-x"), "40");
    // This stands for the drag: the script would write the new place into the same field. Only x
    // of web01 changes, from 40 to 90.
    form.value(webField + "-x") = "90";

    servedstack::PostedForm forged = form;
    forged.value("kvtoken") = "0";
    // The token is in the form's fields and can also be in its address. Replacing only the field
    // would leave a valid token in the request, so the address is cut off in front of it. If it is
    // not there, find gives npos and the address stays whole.
    forged.action = forged.action.substr(0, forged.action.find("&kvtoken"));
    (void)postForm(forged);
    // The forged post asked for 90, and the stored value must still be the 40 from SetUp.
    EXPECT_EQ(read(mapNodes[0], ".[xCoordinate]")->get_unsigned("xCoordinate"), 40u);

    const std::string saved = postForm(form);
    EXPECT_TRUE(has(saved, "Saved your changes.")) << saved;
    EXPECT_EQ(read(mapNodes[0], ".[xCoordinate]")->get_unsigned("xCoordinate"), 90u);
    // The other node was posted with the place it already had and must not move.
    EXPECT_EQ(read(mapNodes[1], ".[xCoordinate]")->get_unsigned("xCoordinate"), 220u);

    // A sign without digits is not a number. The page has to report it and not store 0.
    form.value(webField + "-y") = "-";
    const std::string broken = postForm(form);
    EXPECT_TRUE(has(broken, "Error parsing")) << broken;
}

TEST_F(ViewsServed, TheGenericPagesLeadBackToTheirEditor) {
    // The links are compared as they stand in the page, where the & between the parameters is
    // written &amp;.
    const std::string boxEditor = "index.cgi?path=1.3.2&amp;view=" + ops;
    const std::string mapEditor = "index.cgi?path=1.3.12&amp;view=" + map;
    const std::pair<std::string, std::string> cases[] = {
        {"path=1.3.2.3&view=" + ops, boxEditor},
        {"path=1.3.2.4&view=" + ops + "&entry=" + entries[0], boxEditor},
        {"path=1.3.2.5&view=" + ops + "&entry=" + entries[2], boxEditor},
        {"path=1.3.12.2&view=" + map + "&entry=" + mapNodes[0], mapEditor},
        {"path=1.3.12.3&view=" + map, mapEditor},
        {"path=1.3.12.4&view=" + map + "&entry=" + mapNodes[1], mapEditor},
        {"path=1.3.12.5&view=" + map + "&entry=" + mapNodes[1], mapEditor},
    };
    // The second half of each pair is the editor the page belongs to: box pages lead to 1.3.2 with
    // "Ops", graphical ones to 1.3.12 with "Map". A page that lost the view's id on the way would
    // fail here.
    for (const auto& [query, back] : cases) {
        const std::string answer = page(query);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << query << answer;
        EXPECT_FALSE(has(answer, "Exception caught")) << query << answer;
        EXPECT_TRUE(has(answer, back)) << query << answer;
    }
}

TEST_F(ViewsServed, TakingOverAtTheVersionShown) {
    const std::string confirm = page("path=1.3.5&view=" + theirs);
    EXPECT_TRUE(has(confirm, "Do you want to take ownership of the view Theirs?")) << confirm;
    const std::string version = read(theirs, ".")->version();
    // The form has to carry the version of the stored object, because the server compares the
    // posted one with it.
    EXPECT_TRUE(has(confirm, "value=\"" + version + "\" name=\"ver\"")) << confirm;

    // Without the form token nothing changes.
    const std::string forged =
        post("path=1.3.5&view=" + theirs, {"id=" + theirs, "ver=" + version});
    // A successful take-over answers with a redirect, so its absence and the unchanged owner both
    // show that nothing was done.
    EXPECT_FALSE(has(forged, "Location:")) << forged;
    EXPECT_EQ(read(theirs, ".[owner]")->get_object("owner"), operatorId);

    const std::string taken =
        post("path=1.3.5&view=" + theirs, {"id=" + theirs, "ver=" + version, "kvtoken=" + token()});
    EXPECT_TRUE(has(servedstack::header(taken, "Location"), "path=1.3")) << taken;
    // The administrator who is logged in through the web is the user of the direct session too, so
    // that session's user id is the expected owner.
    EXPECT_EQ(read(theirs, ".[owner]")->get_object("owner"), session->userId());

    // The same post again carries a version that is no longer current.
    const std::string stale =
        post("path=1.3.5&view=" + theirs, {"id=" + theirs, "ver=" + version, "kvtoken=" + token()});
    // The first post changed the object and with it its version. Sending the old one again is
    // refused like a change by another user, even though the owner is already the right one.
    EXPECT_TRUE(has(stale, "Operation failed!")) << stale;
    EXPECT_TRUE(has(stale, "Someone else has updated the object")) << stale;
}

TEST_F(ViewsServed, AcknowledgingTwoBoxesAsksFirst) {
    const std::string v1 = read(web01, ".")->version();
    const std::string v2 = read(markup, ".")->version();
    // Each selection has the four parts that the box view writes into its marks: class, id,
    // version and entry.
    const std::string answer =
        post("path=1.3.4.1&view=" + ops, {"sel=Node," + web01 + "," + v1 + "," + entries[0],
                                          "sel=Node," + markup + "," + v2 + "," + entries[1],
                                          "ack_sel.x=4", "kvtoken=" + token()});
    EXPECT_TRUE(has(answer, "Are you sure that you want to acknowledge 2 alerts?")) << answer;
    // The question passes on only the id and the version of each object. The version is kept so
    // that the acknowledgement refers to the state that was on the screen.
    EXPECT_TRUE(has(answer, "value=\"" + web01 + "," + v1 + "\" name=\"ids\"")) << answer;
    EXPECT_TRUE(has(answer, "value=\"" + markup + "," + v2 + "\" name=\"ids\"")) << answer;
    // This selection ends after the id, so two of the four parts are missing. The page must say so
    // and not work with empty ones.
    const std::string broken = post("path=1.3.4.1&view=" + ops, {"sel=Node," + web01, "ack_sel=1"});
    EXPECT_TRUE(has(broken, "Not four tokens in selection")) << broken;
}

TEST_F(ViewsServed, ChromiumShowsTheBoxViewAndASearchWithoutRunningNames) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // The new browser has no session of its own, so the administrator's goes into the address.
    const std::string session = "&session_id=" + adminId;
    for (const auto& [query, shot] :
         {std::pair<std::string, std::string>{"path=1.3.4&view=" + ops, "view_boxes.png"},
          {"path=1.3.4&collapse=yes&view=" + ops, "view_boxes_collapsed.png"},
          {"path=1.7&q=img", "search_markup.png"}}) {
        const std::string url = web->url("index.cgi?" + query + session);
        // The page is loaded twice, once for the picture and once for the document as it stands
        // after its scripts have run.
        const auto picture = servedstack::chromium(
            web->dir, "--screenshot=" + servedstack::screenshotPath(shot), url, "1200,900");
        EXPECT_EQ(picture.status, 0) << picture.err;
        const auto dom = servedstack::chromium(web->dir, "--dump-dom", url);
        EXPECT_EQ(dom.status, 0) << dom.err;
        EXPECT_EQ(servedstack::consoleErrors(dom.err), std::vector<std::string>{}) << query;
        // The browser writes attributes with quotes when it prints a document. An image made from
        // the name would therefore appear as src="x", while the name as text keeps its form
        // without quotes and comes out escaped, which the next check asks for.
        EXPECT_FALSE(has(dom.out, "<img src=\"x\"")) << query << dom.out;
        EXPECT_TRUE(has(dom.out, "&lt;img src=x onerror=alert(1)&gt;")) << query << dom.out;
    }
}

// The lines of a run of the browser steps that start with the word.
std::vector<std::string> linesOf(const std::string& output, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // The space belongs to the comparison, so a longer word with the same beginning does not
        // count. It is cut off together with the word: "RESULT 4 true" gives "4 true".
        if (line.rfind(word + " ", 0) == 0) lines.push_back(line.substr(word.size() + 1));
    }
    return lines;
}

// The box view as a browser loads it: every picture the page names (lamps,
// filter switches, the radio and check marks, the labelled buttons, the
// full-screen toggle, the frame's logo) arrives, decodes, and has the size
// its tag writes; the spacer alone is stretched on purpose. (The buttons of
// the selection are image inputs: the label test of the build covers them.)
TEST_F(ViewsServed, EveryPictureOfTheBoxViewLoadsAtTheSizeItsTagSays) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "node missing";
    const std::string script = std::string(KELVUN_SOURCE_DIR) + "/tests/support/browser_steps.js";
    const std::string url = web->url("index.cgi?path=1.3.4&view=" + ops + "&session_id=" + adminId);
    // The steps count from 0: the wait for the pictures is 0 and the three questions are 1 to 3.
    // The second question lists the pictures that have no width or differ from their tag, and an
    // attribute that is missing is not compared. The backslashes pass through C++ and JSON, so
    // four of them arrive in the regular expression as one, which escapes the slash; the
    // expression then cuts an address down to its file name.
    const char* const steps =
        "[{\"wait\": \"[...document.images].every(i => i.complete)\"}, "
        "{\"eval\": \"document.images.length\"}, "
        "{\"eval\": \"[...document.images].filter(i => i.naturalWidth == 0 || "
        "(!i.src.endsWith('/spacer.gif') && ((i.getAttribute('width') && i.naturalWidth != "
        "+i.getAttribute('width')) || (i.getAttribute('height') && i.naturalHeight != "
        "+i.getAttribute('height'))))).map(i => i.src.replace(/.*\\\\//, '') + ' ' + "
        "i.naturalWidth + 'x' + i.naturalHeight)\"}, "
        "{\"eval\": \"[...new Set([...document.images].map(i => i.src.replace(/.*\\\\//, "
        "'')))].sort().join(' ')\"}]";
    const auto run = cgitest::runProgram(
        {kNode, script, servedstack::kChromium, web->dir + "/steps", url, "1200,900", steps},
        testsupport::ownEnvironment(web->dir), "", 150);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(linesOf(run.out, "FAILED"), std::vector<std::string>{}) << run.out;
    EXPECT_EQ(linesOf(run.out, "ERROR"), std::vector<std::string>{}) << run.out;
    const std::vector<std::string> results = linesOf(run.out, "RESULT");
    // One result for each question. The checks below index into the list, so a missing one has to
    // end the test here.
    ASSERT_EQ(results.size(), 3u) << run.out;
    // A page of pictures, none of them missing or at a size other than
    // its tag's.
    EXPECT_GT(std::stoi(results[0].substr(2)), 10) << run.out;
    EXPECT_EQ(results[1], "2 []") << run.out;
    for (const char* picture : {"top-left.png", "blank_lamp_small.png", "edit_view.png",
                                "green_t.png", "radio_on.png", "fullscreen.png"}) {
        // One name for each group of pictures on the page, so a group that disappeared altogether
        // is noticed although nothing failed to load.
        EXPECT_TRUE(has(results[2], picture)) << picture << " " << results[2];
    }
}

TEST_F(ViewsServed, ChromiumOpensABubbleAndDragsAMark) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "node missing";
    // The background picture comes from the graph image program.
    fs::copy_file(std::string(KELVUN_BIN_DIR) + "/graphimage.cgi", web->docs + "/graphimage.cgi");
    const std::string script = std::string(KELVUN_SOURCE_DIR) + "/tests/support/browser_steps.js";
    // Runs the steps on one page in a new browser and returns what the step script printed, which
    // linesOf then sorts by the first word.
    const auto browse = [&](const std::string& query, const std::string& steps) {
        const std::string url = web->url("index.cgi?" + query + "&session_id=" + adminId);
        return cgitest::runProgram(
            {kNode, script, servedstack::kChromium, web->dir + "/steps", url, "1000,700", steps},
            testsupport::ownEnvironment(web->dir), "", 150);
    };
    // Common to both runs: nothing on the console, no failed step, and the final word of the
    // script, without which the run might have ended early with its remaining steps undone.
    const auto clean = [](const cgitest::RunResult& run) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(linesOf(run.out, "CONSOLE"), std::vector<std::string>{}) << run.out;
        EXPECT_EQ(linesOf(run.out, "FAILED"), std::vector<std::string>{}) << run.out;
        EXPECT_EQ(linesOf(run.out, "ERROR"), std::vector<std::string>{}) << run.out;
        // Every answer a success or a cached copy: no 404 among them.
        for (const std::string& response : linesOf(run.out, "RESPONSE")) {
            EXPECT_TRUE(response.rfind("200 ", 0) == 0 || response.rfind("304 ", 0) == 0)
                << response;
        }
        EXPECT_NE(run.out.find("DONE\n"), std::string::npos) << run.out;
    };

    // The display: the status lines are fetched at once; a click shows the
    // bubble with its content fetched anew, its cross hides it.
    const char* const loaded =
        "performance.getEntriesByType('resource').some(e => "
        "e.name.indexOf('path=1.3.14.1') >= 0)";
    const std::string shot = servedstack::screenshotPath("graphical_view_bubble.png");
    // Step 1 puts a mark on the bubble's content and step 3 waits until the bubble is visible and
    // the mark is gone. That happens only if the click replaced the content with a new answer.
    // Step 4 then looks for the status inside it, and step 6 clicks the cross.
    const auto display = browse(
        "path=1.3.14&view=" + map,
        std::string("[{\"wait\": \"") + loaded +
            "\"}, {\"eval\": \"getById('graphical-view-entry-1-bubble-content').dataset.old = "
            "'yes'\"}, {\"click\": \"#graphical-view-entry-1\"}, {\"wait\": "
            "\"getById('graphical-view-entry-1-bubble').style.visibility == 'visible' && "
            "!getById('graphical-view-entry-1-bubble-content').dataset.old\"}, {\"eval\": "
            "\"getById('graphical-view-entry-1-bubble').querySelector('div.shortstatus') != "
            "null\"}, {\"screenshot\": \"" +
            shot +
            "\"}, {\"click\": \"#graphical-view-entry-1-bubble div.close\"}, {\"eval\": "
            "\"getById('graphical-view-entry-1-bubble').style.visibility\"}]");
    clean(display);
    // Only the steps that ask something print a result, under their own number: 1, 4 and 7.
    EXPECT_EQ(linesOf(display.out, "RESULT"),
              (std::vector<std::string>{"1 \"yes\"", "4 true", "7 \"hidden\""}))
        << display.out;
    // At least one of the answers has to be that of the status lines, delivered as plain text. The
    // others are of other types, so they are not all compared.
    bool plainLines = false;
    for (const std::string& response : linesOf(display.out, "RESPONSE")) {
        plainLines = plainLines || (has(response, "text/plain") && has(response, "path=1.3.14.1"));
    }
    EXPECT_TRUE(plainLines) << display.out;

    // The move page: a drag of 50 pixels to the right, then OK.
    const auto first = read(map, ". > GraphicalViewNode[xCoordinate]");
    // The first child is the mark with number 1 on the page. Whether that is web01 at 40 or Sales
    // at 220 is up to the server, so the place is read and not assumed.
    const std::string node = first->children().front()->id();
    const uint32_t x = first->children().front()->get_unsigned("xCoordinate");
    const std::string moveShot = servedstack::screenshotPath("graphical_view_move.png");
    // The value of the field is asked for before the form is sent, which separates a drag that was
    // not recorded from a place that was not stored. The load step clicks OK, and the question
    // after it is put to the page that comes back.
    const auto moved =
        browse("path=1.3.12.11&view=" + map,
               "[{\"drag\": \"#graphical-view-entry-1\", \"dx\": 50, \"dy\": 0}, {\"eval\": "
               "\"getById('graphical-view-entry-1-x').value\"}, {\"screenshot\": \"" +
                   moveShot +
                   "\"}, {\"load\": \"document.querySelector('input[name=ok]').click()\"}, "
                   "{\"eval\": \"document.body.innerText.indexOf('Saved your changes.') >= 0\"}]");
    clean(moved);
    // The field holds text, so its value is printed in quotes, while the answer to the last
    // question is a plain true. From 40 the drag gives "90".
    EXPECT_EQ(linesOf(moved.out, "RESULT"),
              (std::vector<std::string>{"1 \"" + std::to_string(x + 50) + "\"", "4 true"}))
        << moved.out;
    // The stored place is the proof that the drag went all the way from the browser into the
    // database.
    EXPECT_EQ(read(node, ".[xCoordinate]")->get_unsigned("xCoordinate"), x + 50);
}

}  // namespace
