// The NodeClass tag: the short text that names one element of a class
// check's place inside a node class ("G*" every group, "C1disk" the check
// disk, "GT12.5*" every group tied to the tag object 12.5).
//
//   kind [ "T" tagId ] mode [ tag ]
//
// kind is one character (G group, C check, A accumulation, M multi-check,
// T tag row; any is accepted), tagId digits and full stops, mode "*" (all
// entries, no tag) or "0"/"1" (one entry, the tag its name).
#pragma once

#include <string>

struct nodeclass_tag_t {
    nodeclass_tag_t() = default;
    // Parses the text; a malformed one raises error::EParseError.
    explicit nodeclass_tag_t(const std::string& text);
    explicit nodeclass_tag_t(const char* text) : nodeclass_tag_t(std::string(text)) {}

    char kind = 0;
    char mode = 0;
    std::string tag;
    std::string tagId;
};

// Fills the record from the text, or raises error::EParseError "Cannot parse
// NodeClass tag: " + text (the record may then hold its kind and part of
// its tagId).
void parse_nodeclass_tag(nodeclass_tag_t& out, const std::string& text);
std::string format_nodeclass_tag(const nodeclass_tag_t& tag);
