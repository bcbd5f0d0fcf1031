/*
 * Reads and rewrites the expressions of one series. Both constructors index the series' direct
 * children by id, and the reading side follows "expression" and "terms" through that index,
 * because expressions refer to each other by id as siblings and are not nested. The storing side
 * deletes the old children, creates the new ones from the bottom up and last points the series at
 * the top one. The index, the child list and the version are those of construction time, so a
 * second store needs a freshly loaded Series.
 */
#include "cgi/nodeclass/multicheck/series.h"

#include <list>
#include <memory>
#include <utility>

#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace multicheck {

namespace {

// Requests are given back through RequestReleaser instead of a plain delete.
template <class T>
using Held = std::unique_ptr<T, RequestReleaser>;

cgi::content* failed(const cgi::pagepath& page, int32_t code, const MessageList& texts) {
    MessageList errors;
    reportRequestErrors(code, texts, errors);
    return generic_edit_failed(page.prefix(1), true, errors);
}

protocol::Property property(const std::string& name, uint32_t type, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// Chosen by argument count: two arguments encode a set of ids, three a single value with its type.
// A braced list such as {checks->newId()} therefore becomes a set of one.
protocol::Property property(const std::string& name, const std::list<std::string>& values) {
    protocol::Property p;
    tql::encode(p, name, 8, values);
    return p;
}

}  // namespace

Series::Series(const std::string& seriesId) {
    (void)tqlquery::idLiteral(seriesId);
    // The page's widgets may point into the series, so its answer stays
    // with the page.
    OwnedSelect request = send_select(seriesId, ".*!");
    await_select(*request);
    series_ = &keep_for_page(std::move(request)).find_result(seriesId);
    enterChildren();
}

// Borrows the caller's object, which must outlive this Series.
Series::Series(const tqlquery::Object& series) : series_(&series) { enterChildren(); }

void Series::enterChildren() {
    for (const auto& c : series_->children()) children_.emplace(c->id(), c.get());
}

// The index holds direct children of this series, so a reference to an expression of another
// series ends here as well.
const tqlquery::Object& Series::child(const std::string& id) const {
    const auto found = children_.find(id);
    if (found == children_.end()) cgi::consistency_error("Series points to non-child expression");
    return *found->second;
}

const tqlquery::Object* Series::topExpression() const {
    if (series_->is_null("expression")) return nullptr;
    return &child(series_->get_object("expression"));
}

// Adds to what the set already holds, so results can be gathered over several calls. Each call
// starts with an empty set of open sums.
void Series::extractChecks(CheckIdSet& checks, const tqlquery::Object& expression) const {
    std::set<const tqlquery::Object*> open;
    extract(checks, expression, open);
}

void Series::extract(CheckIdSet& checks, const tqlquery::Object& expression,
                     std::set<const tqlquery::Object*>& open) const {
    const std::string& cls = expression.className();
    if (cls == "SumExpression") {
        // A sum that reaches itself would recurse for ever; only a damaged
        // database holds one.
        if (!open.insert(&expression).second) {
            throw error::EFatal("Expression loop in Series::extractChecks");
        }
        std::list<std::string> terms;
        expression.get_objectset("terms", terms);
        for (const std::string& term : terms) extract(checks, child(term), open);
        // The set holds the sums on the current path, not those seen before. If S1 has terms S2
        // and S3 and both name S4, S4 is closed after S2 and may be entered again below S3; if S4
        // named S1, the insert would fail and raise the loop error.
        open.erase(&expression);
    } else if (cls == "CheckExpression") {
        // An expression whose check is null adds nothing and is no error.
        if (!expression.is_null("check")) checks.insert(expression.get_object("check"));
    } else if (cls == "MultiCheckExpression") {
        std::list<std::string> ids;
        expression.get_objectset("check", ids);
        checks.insert(ids.begin(), ids.end());
    } else {
        throw error::EFatal("Unknown class \"" + cls + "\" encountered in Series::extractChecks");
    }
}

cgi::content* Series::setExpression(const cgi::pagepath& page, const std::string& expressionId) {
    // The request keeps the address of this list, so the list is declared first and destroyed
    // after it.
    MessageList texts;
    const Held<CgiUpdate> update(new CgiUpdate(series_->id(), series_->version(),
                                               {property("expression", 7, expressionId)}, &texts));
    const int32_t code = executeRequest(*update);
    return code == 0 ? nullptr : failed(page, code, texts);
}

cgi::content* Series::deleteExpressions(const cgi::pagepath& page) {
    // All deletes go out before the first answer is read.
    std::vector<std::pair<Held<CgiDelete>, std::unique_ptr<MessageList>>> deletes;
    comquery::Session& session = editorSession();
    for (const auto& c : series_->children()) {
        // Allocated on its own so that the address given to the request stays the same when the
        // vector grows and moves its elements.
        auto texts = std::make_unique<MessageList>();
        Held<CgiDelete> erase(new CgiDelete(c->id(), c->version(), texts.get()));
        session.send(*erase);
        deletes.emplace_back(std::move(erase), std::move(texts));
    }
    for (std::size_t i = 0; i < deletes.size(); ++i) {
        const int32_t code = session.await(*deletes[i].first);
        if (code == 0) continue;
        // The deletes after the refused one are not awaited: the session
        // lets them go and drops their answers when they come.
        for (std::size_t j = i + 1; j < deletes.size(); ++j) {
            // A request the session no longer holds is skipped, so forget is called just for those
            // still under way.
            if (session.holds(*deletes[j].first)) session.forget(*deletes[j].first);
        }
        return failed(page, code, *deletes[i].second);
    }
    return nullptr;
}

// For check c the result is expression -> CheckExpression{check = c}. If setExpression is refused,
// the new expression stays as a child the series does not point to; a later store with a reloaded
// Series deletes it with the other children.
cgi::content* Series::storeSingle(const cgi::pagepath& page, const std::string& checkId) {
    if (cgi::content* error = deleteExpressions(page)) return error;
    MessageList texts;
    const Held<CgiCreate> create(
        new CgiCreate(series_->id(), "CheckExpression", {property("check", 7, checkId)}, &texts));
    const int32_t code = executeRequest(*create);
    if (code != 0) return failed(page, code, texts);
    return setExpression(page, create->newId());
}

// The order is fixed by the ids: for checks a and b, m = MultiCheckExpression{check = {a, b}} must
// exist before SumExpression{terms = {m}} can name it, and that sum before setExpression can. An
// empty list is not refused here; the pages that call this do so beforehand.
cgi::content* Series::storeSum(const cgi::pagepath& page,
                               const std::vector<std::string>& checkIds) {
    if (cgi::content* error = deleteExpressions(page)) return error;
    MessageList texts;
    const Held<CgiCreate> checks(new CgiCreate(
        series_->id(), "MultiCheckExpression",
        {property("check", std::list<std::string>(checkIds.begin(), checkIds.end()))}, &texts));
    int32_t code = executeRequest(*checks);
    if (code != 0) return failed(page, code, texts);
    const Held<CgiCreate> sum(new CgiCreate(series_->id(), "SumExpression",
                                            {property("terms", {checks->newId()})}, &texts));
    code = executeRequest(*sum);
    if (code != 0) return failed(page, code, texts);
    return setExpression(page, sum->newId());
}

}  // namespace multicheck
