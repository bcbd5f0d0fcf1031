// Bringing an older object database up to the current format at start,
// and rebuilding a mark list that was reset. Each conversion can run again
// from the start should it be cut short: the format number moves on only
// once a conversion is through.
#pragma once

#include "server/database/dbms/database_info.h"

namespace dbms {

// Threads both mark lists afresh through the whole tree, then verifies
// them.
void convertTo321();
// Gives every view directly below domains an incident series of its own
// when it has none, one transaction per view.
void convertTo34();
// Rebuilds each mark list whose value at the root is stored as null.
void recreateMarkIndexes();

// The format checks and conversions of the start: too old a format ends
// the start; each conversion that runs raises the format number and
// writes it afterwards; then reset mark lists are rebuilt.
void convertDatabase(DatabaseInfo& info);

}  // namespace dbms
