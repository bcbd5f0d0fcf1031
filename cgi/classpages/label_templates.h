// The label templates of check templates: a check configured from a
// template that carries "siblingNamePattern" and "treeLabelPattern" gets
// its sibling name ("tag") and its labels from its own posted settings.
//
// The language: "$name" is the value of the posted property name (strings,
// unsigned and signed numbers, booleans as "true"/"false", periods by
// their adjective); a missing or null property gives nothing. Characters
// between "$" and the name are written before the value when there is one
// ("$(name" gives "(" and the value, "$$name" a dollar and the value).
// "${name?yes:no}" gives yes when the value is "true", else no. The result
// is trimmed at both ends. A conditional whose name is not followed by "?"
// raises error::EParseError "Unknown operator " and the character.
#pragma once

#include <string>

#include "cgi/editor/property_handler.h"

std::string expand_label_template(const std::string& text, const PostedProperties& properties);

class TemplateInstantiator {
  public:
    TemplateInstantiator(std::string siblingNamePattern, std::string treeLabelPattern)
        : siblingNamePattern_(std::move(siblingNamePattern)),
          treeLabelPattern_(std::move(treeLabelPattern)) {}

    // The editor's validator: replaces "treeLabel", "longLabel" and
    // "checkName" by the expanded labels and appends the expanded "tag".
    void apply(PostedProperties& properties, MessageList& errors, MessageList& warnings);

  private:
    std::string siblingNamePattern_;
    std::string treeLabelPattern_;
};
