// Generator pass 1: forward declarations of the classes and unions of the
// rows in BER_DEFINITIONS (see ber_message.h). Include inside namespace
// protocol; may be included once per definitions file.
#include "protocol/ber_generate_reset.h"

#undef BER_CLASS
#define BER_CLASS(Name, Tags, Minimum, Counter) class Name;
#undef BER_UNION_BEGIN
#define BER_UNION_BEGIN(Name) struct Name;
#include BER_DEFINITIONS

#include "protocol/ber_generate_reset.h"
