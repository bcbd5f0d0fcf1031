/*
 * Answers a posted XML request with an XML listing of domains, nodes and checks. query_main reads
 * the page path, logs in and lets parseQuery turn the body into a select text; answerQuery sends
 * that text over the session and hands the result tree to writeAnswerElement. That function walks
 * the tree recursively and writes through XmlWriter, whose open elements form a stack tied to C++
 * scopes. The path of sibling names is shared down the recursion, so every level must undo what it
 * added.
 */
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>

#include "cgi/comquery.h"
#include "cgi/index/login.h"
#include "cgi/index/road.h"
#include "cgi/metainfo.h"
#include "cgi/pagepath.h"
#include "cgi/query/query.h"
#include "cgi/query_requests.h"
#include "cgi/result_object.h"
#include "cgi/web_configuration.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "render/kvml/kvml.h"

namespace querycgi {

namespace {

constexpr unsigned kStatusEnumeration = 0x10005;

}  // namespace

void XmlWriter::indent(std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) out_ << "  ";
}

// Opening a child closes the parent's start tag first: the parent stays at "<node ..." until it is
// known whether it has content. The stack holds raw pointers to elements, so they must live as
// scoped locals and end in reverse order of creation.
XmlWriter::Element::Element(XmlWriter& writer, std::string name)
    : writer_(writer), name_(std::move(name)), uncaught_(std::uncaught_exceptions()) {
    if (!writer_.stack_.empty() && writer_.stack_.back()->attributesOpen_) {
        writer_.out_ << ">\r\n";
        writer_.stack_.back()->attributesOpen_ = false;
    }
    writer_.indent(writer_.stack_.size());
    writer_.out_ << "<" << name_;
    writer_.stack_.push_back(this);
}

// The entry is popped before the exception test, so the stack stays right for the outer elements
// during unwinding too.
XmlWriter::Element::~Element() {
    if (writer_.stack_.empty() || writer_.stack_.back() != this)
        error::assertFail("Mismatched tag_stack");
    // Popping first also makes the stack size equal the element's own depth, so the end tag gets
    // the same indent as its start tag.
    writer_.stack_.pop_back();
    // Ended by a passing exception: the failure text follows what was written.
    if (std::uncaught_exceptions() > uncaught_) return;
    // Attributes still open here mean that no child was written, so the element ends as an empty
    // tag.
    if (attributesOpen_) {
        writer_.out_ << "/>\r\n";
    } else {
        writer_.indent(writer_.stack_.size());
        writer_.out_ << "</" << name_ << ">\r\n";
    }
}

void XmlWriter::Element::attribute(const std::string& name, const std::string& value) {
    if (!attributesOpen_) error::assertFail("Outputting attributes after content data");
    writer_.out_ << " " << name << "=\"" << kvml::escapeHtml(value) << "\"";
}

// Turns a numeric enum value into its name through the metadata for the given type. An unknown
// type and an unknown value both end in EMetaInfo, with the numbers in the message.
std::string enum_value_name(unsigned type, int value, comquery::Session& session) {
    const std::map<uint32_t, std::string>* names = nullptr;
    try {
        names = &metainfo::enumNames(type, session);
    } catch (const metainfo::EMetaInfo&) {
        throw metainfo::EMetaInfo("No enum of type " + std::to_string(type) +
                                  " found in enum_value_name");
    }
    // The map is keyed by unsigned numbers, so a negative value is looked up by its 32-bit
    // pattern: -1 becomes 4294967295.
    const auto found = names->find(static_cast<uint32_t>(value));
    if (found == names->end())
        throw metainfo::EMetaInfo("Value " + std::to_string(value) + " not found in enum " +
                                  std::to_string(type));
    return found->second;
}

// Writes one result object and its descendants. The properties read here have to be among those
// that translateElements asks for in the select, so the two must change together.
void writeAnswerElement(XmlWriter& writer, const tqlquery::Object& object,
                        std::vector<std::string>& path, comquery::Session& session) {
    const std::string& cls = object.className();
    if (cls == "Domain" || cls == "Node") {
        XmlWriter::Element element(writer, cls == "Domain" ? "domain" : "node");
        element.attribute("name", object.get_text("name"));
        element.attribute("label", object.get_text("treeLabel"));
        element.attribute("id", object.id());
        for (const auto& child : object.children())
            writeAnswerElement(writer, *child, path, session);
        return;
    }
    if (cls == "CheckGroup") {
        // A group writes no element of its own; it only adds its name to the path of the checks
        // below it.
        path.push_back(object.get_text("siblingName"));
        for (const auto& child : object.children())
            writeAnswerElement(writer, *child, path, session);
        path.pop_back();
        return;
    }
    if (cls == "Check" || cls == "CheckAccumulation") {
        path.push_back(object.get_text("siblingName"));
        const tqlquery::Object* score = nullptr;
        for (const auto& child : object.children())
            if (child->className() == "ScoreInfo") score = child.get();
        // Without a ScoreInfo child there is no status to show, so no check element is written,
        // yet the children are still visited.
        if (score != nullptr) {
            // This element ends with its block, before the children are walked. A
            // CheckAccumulation below a Check therefore appears beside it as another check
            // element, not inside it.
            XmlWriter::Element element(writer, "check");
            // The first character of the joined path is dropped, and checkAlternatives puts a '^'
            // back in front before it splits, so a name from an answer can be used in a request.
            // The path has at least the entry pushed above.
            element.attribute("name", join_escaped_list(path, '^').substr(1));
            element.attribute("label", object.get_text("longLabel"));
            element.attribute("id", object.id());
            element.attribute(
                "status",
                enum_value_name(kStatusEnumeration,
                                static_cast<int>(score->get_enum("status", kStatusEnumeration)),
                                session));
        }
        for (const auto& child : object.children())
            writeAnswerElement(writer, *child, path, session);
        path.pop_back();
        return;
    }
    // The status was already read by the parent's branch, so the score itself adds nothing.
    if (cls == "ScoreInfo") return;
    throw error::EFatal("Unhandled class: " + cls);
}

namespace {

// Lets unique_ptr give a request back through release() in place of delete, also when sending or
// waiting throws.
struct Releaser {
    void operator()(comquery::Request* request) const { request->release(); }
};

void writeFatalPage(const std::string& message) {
    std::cout << "content-type: text/html\r\nCache-Control: no-cache\r\n\r\n"
              << kvml::escapeHtml(message);
    std::cout.flush();
}

}  // namespace

// The headers and XML declaration go out before the query runs, so a later failure can only be
// reported as text in the body. When there is no result object, the declaration is the whole
// answer.
void answerQuery(comquery::Session& session, const std::string& query, std::ostream& out) {
    out << "Content-Type: text/xml; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    try {
        std::unique_ptr<tqlquery::Select, Releaser> select(
            new tqlquery::Select(session.rootId(), query, 0u));
        session.send(*select);
        const int32_t status = session.await(*select);
        if (status != 0) throw errors::tql(status, tql::errorString(status));
        if (const tqlquery::Object* top = select->find_only_result_opt()) {
            XmlWriter writer(out);
            std::vector<std::string> path;
            writeAnswerElement(writer, *top, path, session);
        }
    } catch (const error::Exception& e) {
        out << "Exception: " << e.toString() << "\r\n"
            << "Query was: " << query << "\r\n";
    }
    out.flush();
}

// Failures that get their own page return 0, since the page is the answer. Only an
// error::Exception that gets past the inner handlers is written to stderr and returns 1.
int query_main() {
    try {
        // The page path belongs to the login's scope: an address that cannot
        // be read gets the page's error, as a login that fails does, rather
        // than an answer with no page at all.
        cgi::pagepath path;
        try {
            path = cgi::pagepath::fromRequest();
        } catch (const error::Exception& e) {
            writeFatalPage("Could not connect to Kelvun Server: " + e.text());
            return 0;
        }
        const char* method = std::getenv("REQUEST_METHOD");
        if (method == nullptr || std::string(method) != "POST") {
            writeFatalPage("This script supports only POST request method");
            return 0;
        }
        std::unique_ptr<comquery::Session> session;
        try {
            web_configuration_t& config = cgi::webConfiguration();
            web_configuration_loader(config);
            session = cgi::web_login(path, config);
        } catch (const error::Exception& e) {
            writeFatalPage("Could not connect to Kelvun Server: " + e.text());
            return 0;
        }
        if (!session) {
            writeFatalPage("Did not get enough information to connect to the Kelvun Server");
            return 0;
        }
        std::string query;
        try {
            RequestBody input(std::cin, std::getenv("CONTENT_LENGTH"));
            // Also when the parse fails, before its answer.
            const struct Drain {
                RequestBody& input;
                ~Drain() { input.drain(); }
            } drain{input};
            std::istream body(&input);
            query = parseQuery(body);
        } catch (const error::Exception& e) {
            session.reset();
            std::cout
                << "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                << "Error parsing query: " << e.text() << "\r\n";
            std::cout.flush();
            return 0;
        }
        answerQuery(*session, query, std::cout);
        session.reset();
        return 0;
    } catch (const error::Exception& e) {
        std::cerr << "Caught: " << e.text() << "\n";
        return 1;
    }
}

}  // namespace querycgi
