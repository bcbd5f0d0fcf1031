#include "tql/grid_timer_scale.h"

#include <cstdlib>

namespace tql {

double gridTimerScale() {
    const char* text = std::getenv("KELVUN_GRID_TIMER_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    return end != text && *end == '\0' && scale > 0 ? scale : 1.0;
}

}  // namespace tql
