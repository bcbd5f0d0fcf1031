#include "cgi/style.h"

#include <optional>

#include "common/errors.h"

namespace cgi {

namespace {
std::optional<Style>& presetRecord() {
    static std::optional<Style> record;
    return record;
}
}  // namespace

void presetStyle(const Style& style) { presetRecord() = style; }

bool hasPresetStyle() { return presetRecord().has_value(); }

const Style& style() {
    if (!presetRecord()) error::assertFail("style() invoked with no preset style");
    return *presetRecord();
}

const Style& browser() {
    if (!presetRecord()) error::assertFail("browser() invoked with no preset style");
    return *presetRecord();
}

}  // namespace cgi
