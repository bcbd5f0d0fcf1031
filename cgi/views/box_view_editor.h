// The box view editor (1.3.2): the boxes of a View on the grid of its
// columns, with links that pick a box up and put it down on an empty cell
// or switch it with another (the state travels in the URL: entry and
// version of the picked-up box, position of the move), insert boxes into
// empty cells, and remove and edit boxes. Its fourth path element picks
// the insert page and the maintenance pages below it.
#pragma once

#include <cstdint>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::views {

content* boxViewEdit(const pagepath& path);

// The columns of the editor's grid: a view without columns is laid out in
// one.
int32_t editorColumns(uint32_t noOfCols);

}  // namespace cgi::views
