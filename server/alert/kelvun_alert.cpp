// kelvun-alert: the server program that turns status changes and other
// notification requests into notification jobs and delivers them.
#include "server/alert/alert_process.h"

int main() { return alert::alert_main(); }
