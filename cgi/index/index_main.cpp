// index.cgi: the web interface, one request per run.
#include "cgi/index/road.h"

int main(int argc, char** argv) { return cgi::index_main(argc, argv); }
