#include "queues/tql_payloads.h"

namespace queues {

void codec<utc_time>::dump(std::ostream& os, const utc_time& v, unsigned) {
    os << utime2str(v.value, "%a %b %d %H:%M:%S %Y", false) << '\n';
}

}  // namespace queues
