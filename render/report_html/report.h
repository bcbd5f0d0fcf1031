// The report tree as the page writer and the plain-text writer read it. The
// report generator and the report display program each implement these;
// items are handed out as new objects that the reader owns. Where a text is
// marked HTML the implementation escapes what it stores; the plain forms
// beside them serve the text part of a report mail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace grapher {
class Graph;
}  // namespace grapher

namespace report {

class ReportFolderContent {
public:
    virtual ~ReportFolderContent() = default;
    // Plain text, may hold line feeds; a ReportText's is its KVML.
    virtual std::string comment() const = 0;
};

class ReportRow : public ReportFolderContent {
public:
    // HTML; an empty title makes a full-width row.
    virtual std::string title() const = 0;
    virtual std::string value() const = 0;
    // An anchor on the page the row links to, empty for none: the
    // identifier of the object whose folder the row refers to.
    virtual std::string anchorLink() const = 0;
    // The stored label and value, plain.
    virtual std::string name() const = 0;
    virtual std::string text() const = 0;
};

class ReportGraph : public ReportFolderContent {
public:
    // An independent copy: a renderer keeps it for an image it draws after
    // the list the graph came from is gone.
    virtual std::unique_ptr<ReportGraph> clone() const = 0;
    virtual std::string title() const = 0;  // plain
    // The stored graph's identifier in dotted form.
    virtual std::string idText() const = 0;
    virtual bool showMinMax() const = 0;
    virtual bool showNoResponse() const = 0;
    virtual bool tabularUptime() const = 0;
    // Adds the stored data to a graph being drawn; its errors reach the
    // caller, which draws an error image instead.
    virtual void addDatasetTo(grapher::Graph& graph) = 0;
};

class ReportLog : public ReportFolderContent {
public:
    virtual std::string title() const = 0;
    // Moves to the next entry (the first on the first call); false at the end.
    virtual bool next() = 0;
    // 1 OK, 2 warning, 4 alert.
    virtual int severity() const = 0;
    virtual int64_t entryTime() const = 0;
    virtual std::string entryText() const = 0;  // HTML
    virtual std::string message() const = 0;    // the same, plain
};

class ReportFolder : public ReportFolderContent {
public:
    enum Kind { Top = 0, Node = 1, Domain = 2, Check = 3, Grouping = 4 };
    virtual int folderKind() const = 0;
    virtual std::string title() const = 0;  // plain
    // The folder's identifier in dotted form, the anchor rows link to.
    virtual std::string anchor() const = 0;
    // Rows, graphs, logs and folders.
    virtual void contents(std::vector<std::unique_ptr<ReportFolderContent>>& items) = 0;
    virtual void subfolders(std::vector<std::unique_ptr<ReportFolder>>& folders) = 0;
};

class ReportText : public ReportFolderContent {};

class ReportInstance {
public:
    virtual ~ReportInstance() = default;
    virtual std::string getName() const = 0;
    // 0 means from the start of monitoring; start and length both 0, no period.
    virtual int64_t periodStart() const = 0;
    virtual int64_t periodLength() const = 0;
    virtual int64_t generatedAt() const = 0;  // 0 when not given
    virtual std::string generatedBy() const = 0;  // HTML
    // Top-level folders and texts.
    virtual void contents(std::vector<std::unique_ptr<ReportFolderContent>>& items) = 0;
};

}  // namespace report
