/*
 * Answers one CGI request by logging in, choosing one kind of answer and writing its header and
 * body to standard output. graphimage_main looks for a stored layout first, then an icon, an image
 * and a large image, and falls through to drawGraph. The layout that drawing yields goes through
 * describeLayout into a variable store, from which a later request reads it back through
 * serveStore and writeObjectXml. Data is fetched and checked before a header goes out, because a
 * text page or an error image can no longer replace an answer that has begun.
 */
#include "cgi/graphimage/graphimage.h"

#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/graphimage/check_data.h"
#include "cgi/graphimage/graph_building.h"
#include "cgi/index/login.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "cgi/web_configuration.h"
#include "common/numbers.h"
#include "common/text_parse.h"
#include "common/time_zone.h"
#include "render/grapher/gd_canvas.h"
#include "render/kvml/kvml.h"
#include "tql/value_codec.h"
#include "tql/value_text.h"

namespace graphimage {

namespace {

// Shared by finished graphs and error images. The blank line at its end closes the header, so the
// PNG bytes must follow directly.
const char* const kImageHeader = "content-type: image/png\r\nCache-Control: no-cache\r\n\r\n";
constexpr int32_t kTypeMismatch = 9;

// The variable stores hold a page's scratch data of its own session, no
// database data: a picture load may write them without a form token.
class StoreCall : public tqlquery::Call {
  public:
    using Call::Call;
    void checkSend() const override {}
    bool isWrite() const override { return false; }
};

// The message is escaped because it can quote ids and names taken from the request, as the
// messages of serveObjectPicture do.
void writeFatalPage(const std::string& message) {
    std::cout << "content-type: text/html\r\nCache-Control: no-cache\r\n\r\n"
              << kvml::escapeHtml(message) << "\r\n";
    std::cout.flush();
}

void writePng(const std::vector<uint8_t>& png) {
    std::cout << kImageHeader;
    std::cout.flush();
    // Written by length and not as a string, since PNG data contains zero bytes.
    std::cout.write(reinterpret_cast<const char*>(png.data()),
                    static_cast<std::streamsize>(png.size()));
    std::cout.flush();
}

// Type 5 is encoded from the full 64-bit value, other types from its low 32 bits: a value of -1
// with type 2 is encoded as 4294967295. Values beyond 32 bits therefore need type 5.
protocol::Property storeArgument(const std::string& name, uint32_t type, int64_t value) {
    protocol::Property p;
    if (type == 5)
        tql::encode(p, name, type, value);
    else
        tql::encode(p, name, type, static_cast<uint32_t>(value));
    return p;
}

tqlquery::PropertyList storeArguments(int64_t expires, int32_t number) {
    return {storeArgument("expires", 5, expires),
            storeArgument("variableStoreNumber", 2, static_cast<uint32_t>(number))};
}

// Serves one property of one object as a PNG. The missing, null and wrongly typed cases leave by
// exception before the first header line, so graphimage_main can still write a complete answer of
// its own.
void serveObjectPicture(comquery::Session& session, const std::string& id,
                        const std::string& name) {
    checkObjectId(id);
    Held<tqlquery::Select> select(new tqlquery::Select(id, ".[" + name + "]", 0u));
    session.send(*select);
    session.await(*select);
    const tqlquery::Object& object = select->find_result(id);
    if (!object.has(name)) fatalPage("Could not find property " + name + " in object " + id);
    if (object.is_null(name)) fatalPage("Property " + name + " is null in object " + id);
    const protocol::Property& property = object.property(name);
    // The expected type code depends on the property: 19 for largeImage, 12 for icon and image. A
    // new picture property with another type needs its own case here.
    const uint32_t wanted = name == "largeImage" ? 19 : 12;
    if (tql::typeCode(property.type) != wanted)
        throw errors::tql(kTypeMismatch, "Type mismatch for property: " + name + ", wanted " +
                                             std::to_string(wanted) + " got " +
                                             std::to_string(tql::typeCode(property.type)));
    std::vector<uint8_t> bytes;
    tql::decode(property, property.type, bytes);
    std::cout << "Last-Modified: Tue, 19 Feb 2002 16:17:06 GMT\r\n"
              << "Etag: \"" << id << "-" << name << "\"\r\n"
              << "Content-Length: " << bytes.size() << "\r\n"
              << "X-Content-Type-Options: nosniff\r\n"
              << "Content-Type: image/png\r\n\r\n";
    std::cout.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
}

// Call 7 reads back what storeLayout put under the same store number with call 6. A non-zero
// result turns into a text page, which works because the XML header is written after the check.
void serveStore(comquery::Session& session, const cgi::pagepath& path) {
    const int32_t number = parseInt(path.getParameter("store"));
    Held<StoreCall> call(new StoreCall(7, storeArguments(0, number), {}));
    session.send(*call);
    if (session.await(*call) != 0) fatalPage("Couldn't retrieve store data");
    std::cout << "Content-Type: text/xml; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
              << "<?xml version=\"1.0\" standalone=\"no\"?>\n";
    for (const auto& object : call->resultObjects()) writeObjectXml(std::cout, *object, 0);
    std::cout.flush();
}

void storeLayout(comquery::Session& session, const grapher::GraphInfo& layout, int32_t number) {
    // The layout must already have been filled by Graph::draw; describeLayout just copies its
    // values into a message.
    const std::unique_ptr<protocol::Object> message = describeLayout(layout);
    const tqlquery::Object description(*message);
    Held<StoreCall> call(new StoreCall(6, storeArguments(60, number), {&description}));
    session.send(*call);
    // A layout that could not be stored costs the zooming, not the image.
    (void)session.await(*call);
}

// The graph of the request, drawn; its exit code.
int drawGraph(std::unique_ptr<comquery::Session>& session, const cgi::pagepath& path,
              const GraphParameters& p) {
    grapher::Graph graph(
        path.hasParameter("tablestyle") ? grapher::Graph::TABULAR : grapher::Graph::CARTESIAN,
        p.request.start, p.request.end);
    graph.size = static_cast<int>(p.request.size);
    // A size that does not fit an int becomes -1 instead of a wrapped number: 3000000000 would be
    // cut to -1294967296, compares unequal to the request and is replaced.
    if (graph.size != static_cast<int64_t>(p.request.size)) graph.size = -1;

    // A single check takes precedence over the list, which is then ignored. The same test on
    // p.check below must agree with this choice, since it looks up the ids that were selected
    // here.
    const std::vector<std::string> ids = p.check.empty() ? p.checks : std::vector{p.check};
    Held<tqlquery::Select> select(new tqlquery::Select(ids, ".$! > Series! > .*!", 0u));
    session->send(*select);
    awaitOk(*session, *select);
    if (!p.check.empty()) {
        tqlquery::Object& object = select->find_result(p.check);
        // The class of the object picks the builder. The four classes named first share
        // buildCheckGraph; an unknown class raises an exception while an error image can still be
        // sent.
        const std::string& kind = object.className();
        if (kind == "Check" || kind == "CheckAccumulation" || kind == "ReportResultGraph" ||
            kind == "DomainExport") {
            buildCheckGraph(graph, path, *session, p.request, object);
        } else if (kind == "MultiCheck") {
            buildMultiCheckGraph(graph, *session, p.request, object);
        } else {
            throw error::EFatal("Unhandled class in graphimage: " + kind);
        }
    } else {
        std::vector<const tqlquery::Object*> objects;
        for (const std::string& id : p.checks) objects.push_back(&select->find_result(id));
        buildChecksGraph(graph, *session, p.request, objects);
    }

    grapher::GDCanvasFactory factory;
    const TimeZone zone = timezone_init(p.timeZone);
    grapher::GraphInfo layout;
    // Drawing also fills the layout, so it has to come before storeLayout. The layout is stored
    // before the image is written, while the session still exists.
    graph.draw(factory, zone, &layout);
    if (path.hasParameter("store"))
        storeLayout(*session, layout, parseInt(path.getParameter("store")));

    // Exceptions are caught here and not left to graphimage_main, whose handler would write a
    // second header and image behind the bytes already sent. A stream that failed without an
    // exception gives the same exit code 2.
    try {
        writePng(factory.getGDCanvas()->pngData());
        session.reset();
        return std::cout.good() ? 0 : 2;
    } catch (const error::Exception&) {
        return 2;
    }
}

// The text of a property for an XML attribute, not yet escaped. Null gives an empty text, type 5
// the plain number of seconds (90 becomes "90"), and types 6, 7 and 15 their decoded string. Other
// types get the general text form of valueToString.
std::string xmlValue(const protocol::Property& p) {
    if (tql::holdsNull(p)) return "";
    const uint32_t code = tql::typeCode(p.type);
    if (code == 5) {
        int64_t seconds = 0;
        tql::decode(p, p.type, seconds);
        return std::to_string(seconds);
    }
    if (code == 6 || code == 7 || code == 15) {
        std::string text;
        tql::decode(p, p.type, text);
        return text;
    }
    return tql::valueToString(p);
}

void addProperty(protocol::Object& o, const std::string& name, uint32_t type, int64_t value) {
    o.properties.emplace_back(
        std::make_unique<protocol::Property>(storeArgument(name, type, value)));
}

}  // namespace

// The two styles swap their axes: the root describes the direction the parts share, the parts
// their place along the other. A Cartesian layout with start 50 and length 400 gives xStart 50 and
// xWidth 400, and a part with start 10 and length 100 gives yStart 10 and yHeight 100; a tabular
// one exchanges x and y.
std::unique_ptr<protocol::Object> describeLayout(const grapher::GraphInfo& layout) {
    auto root = std::make_unique<protocol::Object>();
    root->className = layout.tabular ? "TabularGraph" : "CartesianGraph";
    {
        // Encoded directly because addProperty would turn the value into a 32-bit number for any
        // type but 5.
        protocol::Property zoom;
        tql::encode(zoom, "canZoom", 1, layout.canZoom);
        root->properties.emplace_back(std::make_unique<protocol::Property>(zoom));
    }
    addProperty(*root, layout.tabular ? "yStart" : "xStart", 2, layout.start);
    addProperty(*root, layout.tabular ? "yHeight" : "xWidth", 2, layout.length);
    addProperty(*root, "timeStart", 5, layout.timeStart);
    addProperty(*root, "timeEnd", 5, layout.timeEnd);
    for (const grapher::PartExtent& part : layout.parts) {
        auto child = std::make_unique<protocol::Object>();
        child->className = "Part";
        addProperty(*child, layout.tabular ? "xStart" : "yStart", 2, part.start);
        addProperty(*child, layout.tabular ? "xWidth" : "yHeight", 2, part.length);
        if (layout.tabular) {
            // The span goes out as type 5 and so keeps 64 bits, unlike the lengths beside it.
            addProperty(*child, "span", 5, part.span);
            addProperty(*child, "usedLength", 2, part.usedLength);
        }
        root->children.emplace_back(std::move(child));
    }
    return root;
}

// Calls itself with depth + 1 for the children, so the depth is also the nesting level. An object
// without children closes its own tag and returns before the part that writes a separate end tag.
void writeObjectXml(std::ostream& out, const tqlquery::Object& object, int depth) {
    const std::string indent(static_cast<std::size_t>(depth), ' ');
    out << indent << "<" << object.className();
    if (!object.id().empty()) out << " id=\"" << kvml::escapeHtml(object.id()) << "\"";
    for (const auto& [name, property] : object.properties())
        out << " " << name << "=\"" << kvml::escapeHtml(xmlValue(property)) << "\"";
    if (object.children().empty()) {
        out << " />\n";
        return;
    }
    out << ">\n";
    for (const auto& child : object.children()) writeObjectXml(out, *child, depth + 1);
    out << indent << "</" << object.className() << ">\n";
}

int graphimage_main() {
    // Declared outside the try block so that the handlers can destroy the session before they
    // write their answer.
    std::unique_ptr<comquery::Session> session;
    try {
        const cgi::pagepath path = cgi::pagepath::fromRequest();
        const std::string icon = path.getParameter("icon_id");
        const std::string image = path.getParameter("image_id");
        const std::string large = path.getParameter("large_image_id");

        web_configuration_t& config = cgi::webConfiguration();
        web_configuration_loader(config);
        session = cgi::web_login(path, config);
        if (!session) fatalPage("Did not get enough information to connect to the Kelvun Server");

        // Handled before the graph parameters are parsed, so reading a store does not depend on
        // them.
        if (path.hasParameter("xmlstore")) {
            serveStore(*session, path);
            return 0;
        }
        // The current time passed in is the local clock plus the session's clock offset: a local
        // time of 1000 with an offset of 5 gives 1005.
        const GraphParameters parameters =
            parseGraphParameters(path, int64_t{std::time(nullptr)} + session->clockOffset());
        if (!icon.empty()) {
            serveObjectPicture(*session, icon, "icon");
            return 0;
        }
        if (!image.empty()) {
            serveObjectPicture(*session, image, "image");
            return 0;
        }
        if (!large.empty()) {
            serveObjectPicture(*session, large, "largeImage");
            return 0;
        }
        // The session is passed as the owning pointer because drawGraph ends it itself once the
        // image is written.
        return drawGraph(session, path, parameters);
    } catch (const FatalPage& page) {
        session.reset();
        writeFatalPage(page.message);
        return 0;
    } catch (const error::Exception& e) {
        // Reached for failures before the graph is sent, so the image header written here is the
        // first output for them. Exit code 1 tells this image from a finished graph.
        session.reset();
        grapher::GDCanvasFactory factory;
        grapher::drawErrorImage(factory, e);
        writePng(factory.getGDCanvas()->pngData());
        return 1;
    }
}

}  // namespace graphimage
