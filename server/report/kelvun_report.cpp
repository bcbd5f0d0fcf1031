// kelvun-report: the server program that generates the reports when they
// fall due or a user orders one, and mails them to their recipients.
#include "server/report/report_process.h"

int main() { return reporter::report_main(); }
