// A report tree as one HTML 4.01 page (CR LF line ends, single-quoted
// attributes). The caller supplies the head content (its style sheet) and
// the image tags: the report mail attaches pictures as "cid:" parts, the
// report display program serves them by URL.
#pragma once

#include <ostream>
#include <string>

#include "common/time_zone.h"
#include "render/report_html/report.h"

namespace report::html {

class ImageGenerator {
public:
    virtual ~ImageGenerator() = default;
    // 0 the OK lamp, 1 the warning lamp, 2 the alert lamp, 3 the report logo.
    virtual std::string picture(int number) = 0;
    virtual std::string spacer(int width, int height) = 0;
    // Takes what it needs of the graph now: the graph goes right after.
    virtual std::string graphImage(ReportGraph& graph) = 0;
};

struct PageContext {
    std::ostream& out;
    ImageGenerator& images;
    const TimeZone& zone;
    bool newWindow;
};

void writeReport(std::ostream& out, ReportInstance& report, const std::string& head,
                 ImageGenerator& images, const TimeZone& zone, bool newWindow);

void writeHeader(const PageContext& page, ReportInstance& report);
void writeFolder(const PageContext& page, ReportFolder& folder);
void writeRow(const PageContext& page, ReportRow& row);
void writeGraph(const PageContext& page, ReportGraph& graph);
void writeLog(const PageContext& page, ReportLog& log);
void writeText(const PageContext& page, ReportText& text);

}  // namespace report::html
