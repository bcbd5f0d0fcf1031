// How the basket selector labels and draws what it lists: a TreeNames
// names the rows of the tree, a SelectedNames the entries of the basket.
// The defaults label by "treeLabel" and "longLabel"; the node-class pages
// bring providers of their own. The selector makes a default provider
// when the configuration names none and deletes only those it made.
//
// Besides: the loader of the node classes that node icons need (one load
// per request), the separator of the tree query's alternatives and the
// properties that decide a check's icon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

struct basket_name_t {
    std::string id;  // empty when the object is unknown
    std::string label;
    cgi::content* icon = nullptr;  // the page takes it over once placed
    bool pickable = true;
};

class TreeNames {
  public:
    virtual ~TreeNames() = default;
    // The property list the tree query requests for every object.
    virtual std::string properties() = 0;
    // Once, with the tree root's result, before any row is named.
    virtual void prepare(const tqlquery::Object& root) = 0;
    virtual basket_name_t name(const tqlquery::Object& object, const cgi::pagepath& page,
                               NodeClassHierarchy& hierarchy) = 0;
};

class SelectedNames {
  public:
    virtual ~SelectedNames() = default;
    // Starts fetching the labels of the basket ids; called before the tree
    // query is awaited, so that both travel together.
    virtual void select(const std::vector<std::string>& ids) = 0;
    virtual basket_name_t name(const std::string& id, const cgi::pagepath& page,
                               NodeClassHierarchy& hierarchy) = 0;
};

class TreeLabelNames : public TreeNames {
  public:
    std::string properties() override;
    void prepare(const tqlquery::Object&) override {}
    // A row without "treeLabel" raises errors::objecterror.
    basket_name_t name(const tqlquery::Object& object, const cgi::pagepath& page,
                       NodeClassHierarchy& hierarchy) override;
};

class LongLabelNames : public SelectedNames {
  public:
    LongLabelNames() = default;
    LongLabelNames(const LongLabelNames&) = delete;
    LongLabelNames& operator=(const LongLabelNames&) = delete;
    // Labels asked for and never read (no name wanted, or the page failed
    // first) are let go by the session, which would otherwise hold them.
    ~LongLabelNames() override;
    void select(const std::vector<std::string>& ids) override;
    // The first call awaits the labels; an id whose object is gone gives an
    // empty name, which the basket skips.
    basket_name_t name(const std::string& id, const cgi::pagepath& page,
                       NodeClassHierarchy& hierarchy) override;

  private:
    OwnedSelect request_;
    bool awaited_ = false;
};

// Empty text and the flag cleared when the flag is set, else " | ".
std::string next_separator(bool& first);

// Fills the hierarchy with the node classes seen from the domain, unless
// it holds classes already: the first load that finds any class decides
// for the whole request. The select stays with the page, whose widgets
// point into its objects.
void load_domain_nodeclasses(NodeClassHierarchy& hierarchy, const std::string& domainId);
