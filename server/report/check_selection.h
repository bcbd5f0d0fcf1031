// Which nodes and checks a report covers. An old-style Report lists the
// chosen domains, nodes and checks in its `contains`; a new-style one has
// ReportSelection children (domains, nodes and node classes) with
// ReportCheckSelection children (checks by their name paths). Either way a
// generation gets the select that fetches the report's domain tree down to
// the selected nodes, and a selector that fetches each such node's selected
// check groups, checks and accumulations.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace reporter {

class CheckSelector {
  public:
    virtual ~CheckSelector() = default;
    // The node with its selected check groups, checks and accumulations
    // (every selected check tagged 0), or null when nothing is selected or
    // the database refused the select (logged).
    virtual std::unique_ptr<tql::select_result_t> selectChecks(
        const tql::select_result_t& node) = 0;
};

class OldStyleCheckSelector : public CheckSelector {
  public:
    OldStyleCheckSelector(tql::object_set_t contains, tqlutil::dbms_link& link)
        : contains_(std::move(contains)), link_(link) {}
    std::unique_ptr<tql::select_result_t> selectChecks(const tql::select_result_t& node) override;

  private:
    tql::object_set_t contains_;
    tqlutil::dbms_link& link_;
};

// One ReportSelection; its position among the report's selections is the
// tag that its nodes carry in the node select's answer.
struct SelectionRecord {
    tql::object_set_t contains;
    tql::object_set_t nodeClasses;
    // Name paths, innermost name first.
    std::vector<std::vector<std::string>> paths;
};

class TagCheckSelector : public CheckSelector {
  public:
    TagCheckSelector(std::vector<SelectionRecord> records, tqlutil::dbms_link& link)
        : records_(std::move(records)), link_(link) {}
    std::unique_ptr<tql::select_result_t> selectChecks(const tql::select_result_t& node) override;

  private:
    std::vector<SelectionRecord> records_;
    tqlutil::dbms_link& link_;
};

// Every NodeClass with its parents, for expanding a selected class into
// the set of classes that count as it.
class NodeClassTable {
  public:
    // One select from the root domain.
    static NodeClassTable read(tqlutil::dbms_link& link);
    void add(const tql::id_t& id, bool autoPromote, const std::vector<tql::id_t>& parents);

    // The class conditions of one selected class: the class with every
    // class inheriting from it, or, for an auto-promoted class, those of
    // each of its parents. A class no longer in the table is error::EFatal
    // "Did not find NodeClass <id>", failing this generation only.
    void expand(const tql::id_t& selected, tql::condition_list& out) const;

  private:
    struct Entry {
        bool autoPromote = false;
        std::vector<tql::id_t> parents;
    };
    void expand(const tql::id_t& selected, tql::condition_list& out,
                std::set<tql::id_t>& promoted) const;
    std::map<tql::id_t, Entry> classes_;
    std::map<tql::id_t, std::vector<tql::id_t>> children_;
};

struct CheckSelection {
    // Applied from the Report's parent domain.
    std::unique_ptr<tql::select_node_t> nodeSelect;
    std::unique_ptr<CheckSelector> selector;
};

// The selections of a Report fetched with its ReportSelection and
// ReportCheckSelection children. Null members for an old-style Report
// whose `contains` is null: there is nothing to select.
CheckSelection buildCheckSelection(const tql::select_result_t& report, tqlutil::dbms_link& link);

// The pieces, for the generation's own use and for tests.
std::unique_ptr<tql::select_node_t> oldStyleNodeSelect(const tql::object_set_t& contains);
std::unique_ptr<tql::select_node_t> tagNodeSelect(const std::vector<SelectionRecord>& records,
                                                  const NodeClassTable& classes);

}  // namespace reporter
