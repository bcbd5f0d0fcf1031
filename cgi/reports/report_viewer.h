// The viewer of one generated report (a ReportInstance) inside the web
// interface: a header with the template's name, the period and the report
// generator, and below it one folder of the report's result tree with a
// breadcrumb of links to the folders above it. It serves 1.1.8.1 (display)
// and 1.1.8.4 (comment editing: every result item offers a comment editor,
// and the comments posted with the page's form are saved while the folder
// is written, item by item).
//
// Which folder is open travels as "bpath": the ids from the generated report
// down to the folder, joined by ":". Every id of it, like "reportresult"
// and "report", must be an object id before it roots a select or enters a
// query text (error::EParseError otherwise, nothing sent).
#pragma once

#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"

namespace cgi {

class ReportDisplayer : public tabular {
  public:
    explicit ReportDisplayer(const pagepath& path);

    void setEditing(bool flag) { editing_ = flag; }
    void setSaving(bool flag) { saving_ = flag; }
    bool editing() const { return editing_; }
    bool saving() const { return saving_; }

    // Fills the viewer from the top of the tree: the first typed folder and
    // down its first children while they have children of their own. A
    // report without a typed top folder, or a walk that runs past the last
    // untyped sibling, leaves the viewer empty (the page shows its header).
    void openTop(tqlquery::Object& instance);
    // The folder of that id, down the single chain the select returned.
    void openPath(tqlquery::Object& instance, const std::string& folderId);
    // A link to the folder: the viewer's path with bpath replaced.
    link* folderLink(const tqlquery::Object& instance, const tqlquery::Object& folder,
                     int32_t textStyle) const;

    // Writes the folder's groupings and items (in "order"), then its domain,
    // node and check folders (by name) into table.
    // Sorts the folder's children on the way (the select result is the
    // page's).
    void showFolder(tablinecontainer& table, const tqlquery::Object& instance,
                    tqlquery::Object& folder);
    // Saves the item's posted comment (saving mode) and returns the widget
    // to place for it, or null for a named row added to the row table that
    // already stands in the page.
    content* showItem(const tqlquery::Object& instance, const tqlquery::Object& item);
    // Ends the run of named rows that share one table.
    void endRowRun() { currentRowTable_ = nullptr; }
    tabline* rowLine(const tqlquery::Object& row) const;
    tabular* graphTable(const tqlquery::Object& instance, const tqlquery::Object& graph) const;
    tabular* incidentLogTable(const tqlquery::Object& log) const;

    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    // The breadcrumb, the heading and the contents of the open folder.
    void finishOpen(const tqlquery::Object& instance, tqlquery::Object& open, joined* breadcrumb);

    pagepath path_;
    bool editing_ = false;
    bool saving_ = false;
    // The table into which consecutive named rows go; owned by the widget
    // it was placed in.
    tabular* currentRowTable_ = nullptr;
};

// The folder path text from a to its descendant b: the ids from a down to
// b joined by ":", or "" when b is not below a.
std::string report_folder_path(const tqlquery::Object& a, const tqlquery::Object& b);

// The query text of the viewer's select, rooted at the generated report:
// the chain of folders named by folderIds (or every top folder), the
// children of the last one, of its check and grouping folders, and of the
// groupings inside those check folders. Each id must be an object id.
std::string report_viewer_query(const std::vector<std::string>& folderIds);

// 1.1.8.1 (editing false) and 1.1.8.4 (editing true).
content* report_result_view(const pagepath& path, bool editing);

}  // namespace cgi
