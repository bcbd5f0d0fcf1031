// kelvun-forecast: the server program that models the measurements of the
// checks that ask for a forecast, stores their forecasts and warns
// kelvun-alert when a forecast crosses a limit.
#include "server/forecast/forecast_process.h"

int main() { return forecast::forecast_main(); }
