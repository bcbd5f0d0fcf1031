/*
 * Keeps a selection text on the server between page requests and builds the delete page for
 * selected objects. Storing takes two requests in a fixed order: registering yields a store
 * number, and only with that number can the text be set. The page then carries the number in
 * "selstore", from which the text is fetched and joined again. Texts are split into entries on the
 * way in and joined with blanks on the way out, so both sides must agree on the blank as
 * separator.
 */
#include "cgi/nodeconfig/selection_pages.h"

#include <list>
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
// Each type code goes with one C++ type in the encode and decode calls: the time with int64_t, the
// unsigned with uint32_t and the text with a string.
constexpr uint32_t kTimeType = 5;
constexpr uint32_t kUnsignedType = 2;
constexpr uint32_t kTextType = 6;
// One hour, sent as "expires" with the register, set and get requests alike.
constexpr int64_t kStoreSeconds = 3600;
constexpr std::size_t kChunkBytes = 1024;  // the most a text of the protocol holds

// A store holds the session's own scratch data, no database data.
class StoreCall : public tqlquery::Call {
  public:
    using Call::Call;
    void checkSend() const override {}
    // Holds for the register and set requests too, although they change the store.
    bool isWrite() const override { return false; }
    // Keeps the first text for the caller, who reads it once await has returned non-zero. Without
    // any text the general wording for the code stands in, and further texts are dropped.
    void onError(int32_t code, const std::list<std::string>& texts) override {
        text_ = texts.empty() ? tql::errorString(code) : texts.front();
    }
    const std::string& errorText() const { return text_; }

  private:
    std::string text_;
};

using HeldCall = std::unique_ptr<StoreCall, RequestReleaser>;

// The expiry is in slot 0 in every case. The number takes slot 1 only when asked for; registering
// has none yet, so its 0 is ignored.
tqlquery::PropertyList storeArguments(bool withNumber, int32_t number) {
    tqlquery::PropertyList arguments(withNumber ? 2 : 1);
    tql::encode(arguments[0], "expires", kTimeType, kStoreSeconds);
    if (withNumber)
        tql::encode(arguments[1], "variableStoreNumber", kUnsignedType,
                    static_cast<uint32_t>(number));
    return arguments;
}

}  // namespace

protocol::Object selection_tree(const std::string& text) {
    // The pieces packed into texts of a kilobyte each: a child a
    // piece costs the server several times the piece's bytes in objects,
    // while the reader joins the texts with blanks all the same.
    protocol::Object tree;
    tree.className = "Selection";
    std::vector<std::string> pieces;
    splitToVector(pieces, text, ' ', false);
    std::string chunk;
    // Does nothing on an empty chunk, so a text without pieces gives a tree without children.
    // Clearing the chunk lets the next piece start without a leading blank.
    auto flush = [&] {
        if (chunk.empty()) return;
        auto child = std::make_unique<protocol::Object>();
        child->className = "Entry";
        auto property = std::make_unique<protocol::Property>();
        tql::encode(*property, "entry", kTextType, chunk);
        child->properties.emplace_back(std::move(property));
        tree.children.emplace_back(std::move(child));
        chunk.clear();
    };
    for (const std::string& piece : pieces) {
        // The 1 is the joining blank: a chunk of 1000 bytes still takes a piece of 23 (1024),
        // while one of 24 (1025) starts a new entry. Pieces are never cut, as the reader would put
        // a blank into the cut.
        if (!chunk.empty() && chunk.size() + 1 + piece.size() > kChunkBytes) flush();
        if (!chunk.empty()) chunk += ' ';
        chunk += piece;
    }
    // The last chunk is still pending when the loop ends.
    flush();
    return tree;
}

// Returns the number that page_selection expects in "selstore". A refusal of either request throws
// SelectionRefused with the server's text; a reply without a number is fatal.
int32_t store_selection(const std::string& text) {
    comquery::Session& s = session();
    HeldCall registered(new StoreCall(kRegisterStore, storeArguments(false, 0), {}));
    s.send(*registered);
    if (s.await(*registered) != 0) throw SelectionRefused(registered->errorText());
    const auto found = registered->resultProperties().find("variableStoreNumber");
    if (found == registered->resultProperties().end())
        throw error::EFatal("Could not keep the selection: no store number");
    uint32_t number = 0;
    tql::decode(found->second, kUnsignedType, number);

    // Both objects are declared before the call that gets a pointer to the second, so they outlive
    // it.
    const protocol::Object tree = selection_tree(text);
    const tqlquery::Object stored(tree);
    HeldCall set(
        new StoreCall(kSetStore, storeArguments(true, static_cast<int32_t>(number)), {&stored}));
    s.send(*set);
    if (s.await(*set) != 0) throw SelectionRefused(set->errorText());
    return static_cast<int32_t>(number);
}

// A store number wins over a "selection" parameter, which is read only when "selstore" is absent.
std::string page_selection(const cgi::pagepath& page) {
    if (!page.hasParameter("selstore")) return page.getParameter("selection");
    const std::string numberText = page.getParameter("selstore");
    // Digits only, so a sign is refused, and at most nine of them: 999999999 still fits an int, so
    // stoi cannot overflow.
    if (numberText.empty() || numberText.size() > 9 ||
        numberText.find_first_not_of("0123456789") != std::string::npos)
        cgi::interface_error();
    comquery::Session& s = session();
    HeldCall get(new StoreCall(kGetStore, storeArguments(true, std::stoi(numberText)), {}));
    s.send(*get);
    // Exactly one object must come back, the tree that was stored; anything else counts as not
    // found.
    if (s.await(*get) != 0 || get->resultObjects().size() != 1) cgi::not_found_error();
    std::string text;
    // Puts back the blank at which the text was divided between two entries.
    for (const auto& child : get->resultObjects().front()->children()) {
        if (!text.empty()) text += ' ';
        text += child->get_string_opt("entry", "");
    }
    return text;
}

cgi::content* delete_selection(const cgi::pagepath& page,
                               const std::vector<selection_entry_t>& selection) {
    std::vector<std::string> roots;
    // Every id passes through idLiteral before the query is built from them; the literal itself is
    // not needed.
    for (const auto& [id, version] : selection) {
        (void)version;
        (void)tqlquery::idLiteral(id);
        roots.push_back(id);
    }
    tqlquery::Select& select = select_now(roots, ".[longLabel,nodeClasses]");
    ObjectList objects;
    for (const auto& [id, version] : selection) {
        tqlquery::Object& object = select.find_result(id);
        // The object gets the version that came with the selection in place of the one just
        // loaded. The list holds plain pointers into the query's results, which must therefore
        // stay alive while the page is built.
        object.set_version(version);
        objects.push_back(&object);
    }
    const EditTarget target(cgi::pagepath("1.2", page));
    return generic_object_delete(objects, page, target, {}, false);
}

}  // namespace nodeconfig
