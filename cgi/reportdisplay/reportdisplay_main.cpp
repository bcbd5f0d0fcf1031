// reportdisplay.cgi: one stored report result as an HTML page, one request
// per run.
#include "cgi/reportdisplay/report_objects.h"

int main() { return reportdisplay::reportdisplay_main(); }
