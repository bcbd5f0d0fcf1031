#include "common/random_source.h"

namespace security {

RandomSource::~RandomSource() = default;

}  // namespace security
