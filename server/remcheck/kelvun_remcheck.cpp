// kelvun-remcheck: the server program that runs this station's network and
// custom checks and reports their results to the database.
#include "server/remcheck/check_subscriber.h"

int main() { return remcheck::remcheck_main(); }
