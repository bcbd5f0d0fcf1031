// graphimage: one answer per run to a request for a picture stored in an
// object, for the stored layout of a graph drawn earlier (as XML, for
// zooming), or for a PNG graph of checks. Failures before the image exists
// become a short text page or a PNG that shows the message.
//
// Exit codes: 0 after a normal answer and after a text page, 1 after an
// error image, 2 when writing the finished graph failed.
#pragma once

#include <ostream>

#include "cgi/graphimage/graph_request.h"
#include "cgi/result_object.h"
#include "render/grapher/graph.h"

namespace comquery {
class Session;
}

namespace graphimage {

// The whole run; its exit code.
int graphimage_main();

// Writes one result object and its children as XML elements, indented by
// depth blanks, the properties in name order, attribute values escaped.
void writeObjectXml(std::ostream& out, const tqlquery::Object& object, int depth);

// The layout of a drawn graph as the object tree that is stored for the
// page: a "CartesianGraph" or "TabularGraph" root with one "Part" child per
// part.
[[nodiscard]] std::unique_ptr<protocol::Object> describeLayout(const grapher::GraphInfo& layout);

}  // namespace graphimage
