// The series of a MultiCheck: one curve of its graph, defined by a small
// tree of expression objects below the series that name the checks it
// draws (one check, a set of checks, or sums of other expressions of the
// same series). Series reads such a tree, finds the checks a series draws
// and replaces a series' expressions by one of the two shapes the pages
// write:
//   single  expression -> CheckExpression{check = the check}
//   sum     expression -> SumExpression{terms = {m}},
//           m = MultiCheckExpression{check = all checks of the sum}
// A store deletes the old expressions first: a refusal half-way leaves the
// deletions made before it, as a store that is tried again expects.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace multicheck {

using CheckIdSet = std::set<std::string>;

class Series {
  public:
    // Loads the series with everything below it, an answer that stays with
    // the page; an id the answer lacks is errors::selecterror, a malformed
    // one error::EParseError.
    explicit Series(const std::string& seriesId);
    // A series a page fetched with its expression children; nothing is
    // held.
    explicit Series(const tqlquery::Object& series);
    Series(const Series&) = delete;
    Series& operator=(const Series&) = delete;

    const tqlquery::Object& object() const { return *series_; }
    // Null when "expression" is null; an expression that is no child of
    // the series is an assertion failure.
    const tqlquery::Object* topExpression() const;
    // Adds the checks the expression draws. A class outside the three
    // expression classes raises error::EFatal; a sum that contains itself
    // raises error::EFatal "Expression loop in Series::extractChecks".
    void extractChecks(CheckIdSet& checks, const tqlquery::Object& expression) const;

    // Each returns null on success, else the failure box for the page's
    // parent path.
    cgi::content* setExpression(const cgi::pagepath& page, const std::string& expressionId);
    cgi::content* deleteExpressions(const cgi::pagepath& page);
    cgi::content* storeSingle(const cgi::pagepath& page, const std::string& checkId);
    cgi::content* storeSum(const cgi::pagepath& page, const std::vector<std::string>& checkIds);

  private:
    void enterChildren();
    const tqlquery::Object& child(const std::string& id) const;
    void extract(CheckIdSet& checks, const tqlquery::Object& expression,
                 std::set<const tqlquery::Object*>& open) const;

    const tqlquery::Object* series_ = nullptr;
    std::map<std::string, const tqlquery::Object*> children_;
};

}  // namespace multicheck
