#include "io/exceptions.h"

#include "io/selectable.h"

namespace io {

ENotReady::ENotReady() : name_("<unknown>") {}

ENotReady::ENotReady(const Selectable* s) : name_(s != nullptr ? s->name() : "<unknown>") {}

EEndOfStream::EEndOfStream(const Selectable* s, std::string detail)
    : selectable_(s), detail_(std::move(detail)), name_(s != nullptr ? s->name() : "") {}

std::string EEndOfStream::message() const {
    std::string text = "EOS from " + name_;
    if (!detail_.empty()) text += " (" + detail_ + ")";
    return text;
}

}  // namespace io
