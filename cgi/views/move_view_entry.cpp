/*
 * Moves a view entry to a given position by a chain of single updates. The main path reads the
 * entry's version and old position, selects the entries that hold the target position, clears the
 * moved entry's own position, hands the old one to the occupant, and last writes the target. The
 * version string ties these steps together: a successful update replaces it, and the next update
 * of the same entry has to send the new one. The first non-zero status ends the chain and becomes
 * the error text.
 */
#include "cgi/views/move_view_entry.h"

#include <memory>

#include "cgi/editor/requests.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace cgi::views {

namespace {

constexpr uint32_t kIntType = 3;

}  // namespace

int32_t updatePosition(const std::string& id, std::string& version, const int32_t* position) {
    protocol::Property property;
    if (position == nullptr) {
        tql::encode(property, "position", kIntType);
    } else {
        tql::encode(property, "position", kIntType, *position);
    }
    const std::unique_ptr<tqlquery::Update, RequestReleaser> update(
        new tqlquery::Update(id, version, tqlquery::PropertyList{property}));
    const int32_t status = executeRequest(*update);
    // Overwrites the caller's string, because moveViewEntry updates the moved entry twice: the
    // final write must carry the version that the parking update produced. On failure the old
    // version stays.
    if (status == 0) version = update->newVersion();
    return status;
}

textfield* viewErrorText(int32_t code) {
    return new textfield("Error: " + tql::errorString(code) + "(" + std::to_string(code) + ")", 0);
}

int32_t highestViewEntryPosition(const std::string& viewId) {
    (void)tqlquery::idLiteral(viewId);
    tqlquery::Select& select = keep_for_page(send_select(viewId, ". > ViewEntry[position]"));
    await_select(select);
    const tqlquery::Object* view = select.find_result_opt(viewId);
    if (view == nullptr) return 0;
    int32_t highest = 0;
    for (const auto& child : view->children()) {
        if (child->className() != "ViewEntry" || child->is_null("position")) continue;
        highest = std::max(highest, child->get_int("position"));
    }
    return highest;
}

content* moveViewEntry(int32_t position, const std::string& entryId, const std::string& viewId) {
    (void)tqlquery::idLiteral(entryId);
    (void)tqlquery::idLiteral(viewId);
    tqlquery::Select& entrySelect = keep_for_page(send_select(entryId, ".[position]"));
    await_select(entrySelect);
    const tqlquery::Object& entry = entrySelect.find_result(entryId);
    std::string version = entry.version();
    const int32_t old =
        entry.is_null("position") ? highestViewEntryPosition(viewId) : entry.get_int("position");

    tqlquery::Select& atTarget = keep_for_page(
        send_select(viewId, ". > ViewEntry { position = +" + std::to_string(position) + "}"));
    await_select(atTarget);
    const tqlquery::Object* view = atTarget.find_result_opt(viewId);
    if (view == nullptr) {
        // No view in the answer means no entry stands at the target, so there is nothing to swap
        // and one update is enough.
        const int32_t status = updatePosition(entryId, version, &position);
        return status == 0 ? nullptr : viewErrorText(status);
    }
    // Park the moved entry first, so that no two entries claim one cell
    // while the others move.
    if (const int32_t status = updatePosition(entryId, version, nullptr); status != 0) {
        return viewErrorText(status);
    }
    bool first = true;
    for (const auto& other : view->children()) {
        // The moved entry is itself among the matches when it already stood at the target; its
        // position is written after the loop.
        if (other->className() != "ViewEntry" || other->id() == entryId) continue;
        std::string otherVersion = other->version();
        // The first other entry inherits the old position, further ones lose theirs. When the
        // moved entry comes from 2 and both A and B stand at 4, A gets 2 and B gets null.
        const int32_t status = updatePosition(other->id(), otherVersion, first ? &old : nullptr);
        if (status != 0) return viewErrorText(status);
        first = false;
    }
    const int32_t status = updatePosition(entryId, version, &position);
    return status == 0 ? nullptr : viewErrorText(status);
}

}  // namespace cgi::views
