#include "cgi/nodeconfig/selection_pages.h"

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/index/road.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "common/errors.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace nodeconfig {

namespace {

constexpr int32_t kRegisterStore = 5;
constexpr int32_t kSetStore = 6;
constexpr int32_t kGetStore = 7;
constexpr uint32_t kTimeType = 5;
constexpr uint32_t kUnsignedType = 2;
constexpr uint32_t kTextType = 6;
constexpr int64_t kStoreSeconds = 3600;

// A store holds the session's own scratch data, no database data.
class StoreCall : public tqlquery::Call {
  public:
    using Call::Call;
    void checkSend() const override {}
    bool isWrite() const override { return false; }
};

using HeldCall = std::unique_ptr<StoreCall, RequestReleaser>;

tqlquery::PropertyList storeArguments(bool withNumber, int32_t number) {
    tqlquery::PropertyList arguments(withNumber ? 2 : 1);
    tql::encode(arguments[0], "expires", kTimeType, kStoreSeconds);
    if (withNumber)
        tql::encode(arguments[1], "variableStoreNumber", kUnsignedType,
                    static_cast<uint32_t>(number));
    return arguments;
}

}  // namespace

int32_t store_selection(const std::string& text) {
    comquery::Session& s = session();
    HeldCall registered(new StoreCall(kRegisterStore, storeArguments(false, 0), {}));
    s.send(*registered);
    if (s.await(*registered) != 0) throw error::EFatal("Could not keep the selection");
    const auto found = registered->resultProperties().find("variableStoreNumber");
    if (found == registered->resultProperties().end())
        throw error::EFatal("Could not keep the selection: no store number");
    uint32_t number = 0;
    tql::decode(found->second, kUnsignedType, number);

    // One child a piece: a text of the protocol holds far fewer bytes than
    // a domain's selection.
    protocol::Object tree;
    tree.className = "Selection";
    std::vector<std::string> pieces;
    splitToVector(pieces, text, ' ', false);
    for (const std::string& piece : pieces) {
        auto child = std::make_unique<protocol::Object>();
        child->className = "Entry";
        auto property = std::make_unique<protocol::Property>();
        tql::encode(*property, "entry", kTextType, piece);
        child->properties.emplace_back(std::move(property));
        tree.children.emplace_back(std::move(child));
    }
    const tqlquery::Object stored(tree);
    HeldCall set(
        new StoreCall(kSetStore, storeArguments(true, static_cast<int32_t>(number)), {&stored}));
    s.send(*set);
    if (s.await(*set) != 0) throw error::EFatal("Could not keep the selection");
    return static_cast<int32_t>(number);
}

std::string page_selection(const cgi::pagepath& page) {
    if (!page.hasParameter("selstore")) return page.getParameter("selection");
    const std::string numberText = page.getParameter("selstore");
    if (numberText.empty() || numberText.size() > 9 ||
        numberText.find_first_not_of("0123456789") != std::string::npos)
        cgi::interface_error();
    comquery::Session& s = session();
    HeldCall get(new StoreCall(kGetStore, storeArguments(true, std::stoi(numberText)), {}));
    s.send(*get);
    if (s.await(*get) != 0 || get->resultObjects().size() != 1) cgi::not_found_error();
    std::string text;
    for (const auto& child : get->resultObjects().front()->children()) {
        if (!text.empty()) text += ' ';
        text += child->get_string_opt("entry", "");
    }
    return text;
}

cgi::content* delete_selection(const cgi::pagepath& page,
                               const std::vector<selection_entry_t>& selection) {
    std::vector<std::string> roots;
    for (const auto& [id, version] : selection) {
        (void)version;
        (void)tqlquery::idLiteral(id);
        roots.push_back(id);
    }
    tqlquery::Select& select = select_now(roots, ".[longLabel,nodeClasses]");
    ObjectList objects;
    for (const auto& [id, version] : selection) {
        tqlquery::Object& object = select.find_result(id);
        object.set_version(version);
        objects.push_back(&object);
    }
    const EditTarget target(cgi::pagepath("1.2", page));
    return generic_object_delete(objects, page, target, {}, false);
}

}  // namespace nodeconfig
