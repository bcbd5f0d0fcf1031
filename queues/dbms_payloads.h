// Payload records of the requests to the object database beyond the query
// language: acknowledgements and score resets (types 93, 94), time-series
// requests by object (95 to 108), custom network checks, walks over the
// objects by identifier and by master identifier, traces, deleted objects
// and candidate nodes (112 to 127).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "queues/record.h"
#include "queues/tql_codec.h"
#include "queues/tql_payloads.h"
#include "queues/tsdb_payloads.h"

// The records themselves.
#include "queues/dbms_payloads.def"

namespace dbms {
// The status replies of the time-series requests have the layout of
// RETURN_TQL_DELETE.
using Return_TSDB_Put_Data_Data = Return_Tql_Delete_Data;
using Return_TSDB_Merge_Data_Data = Return_Tql_Delete_Data;
using Return_TSDB_Append_Data_Record_Data = Return_Tql_Delete_Data;
using Return_TSDB_Append_Data_Data = Return_Tql_Delete_Data;
using Return_TSDB_Truncate_Old_Data_Data = Return_Tql_Delete_Data;
// One identifier: the walk's last one, or the object to trace.
using Get_Trace_Data = Get_Next_ID_Data;
using Return_Trace_Data = Return_ID_Data;
}  // namespace dbms
