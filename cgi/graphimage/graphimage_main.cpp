// graphimage.cgi: graphs of checks and stored pictures, one request per run.
#include "cgi/graphimage/graphimage.h"

int main() { return graphimage::graphimage_main(); }
