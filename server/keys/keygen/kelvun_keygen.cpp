// kelvun-keygen: fills the key pool and makes the station's key pairs.
#include "server/keys/keygen/keygen_main.h"

int main() { return keygen::keygen_main(); }
