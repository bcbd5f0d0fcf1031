// The report tree as the page writer reads it. The report generator and the
// report display program each implement these; items are handed out as new
// objects that the reader owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // An anchor on the page the row links to, empty for none.
    virtual std::string anchorLink() const = 0;
};

class ReportGraph : public ReportFolderContent {};

class ReportLog : public ReportFolderContent {
public:
    virtual std::string title() const = 0;
    // Moves to the next entry (the first on the first call); false at the end.
    virtual bool next() = 0;
    // 1 OK, 2 warning, 4 alert.
    virtual int severity() const = 0;
    virtual int64_t entryTime() const = 0;
    virtual std::string entryText() const = 0;  // HTML
};

class ReportFolder : public ReportFolderContent {
public:
    enum Kind { Top = 0, Node = 1, Domain = 2, Check = 3, Grouping = 4 };
    virtual int folderKind() const = 0;
    virtual std::string title() const = 0;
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
