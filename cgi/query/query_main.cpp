// query.cgi: domains, nodes and checks named by a posted XML request, with
// their status, one request per run.
#include "cgi/query/query.h"

int main() { return querycgi::query_main(); }
