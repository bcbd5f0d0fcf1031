// Tags of the client protocol as internal tag values.
//
// Every tag is handled as one integer: number * 8 + class * 2 + constructed,
// class 0 universal, 1 application, 2 context-specific, 3 private. Error
// texts print these values in decimal and name the expected tag by the BE_
// names below.
//
// The legacy and the current form of a message differ only in the tags of
// sequences, sets, strings and union alternatives:
//
//   what                  legacy form                current form
//   sequence / list       [UNIVERSAL 0] c  0x20 (1)  SEQUENCE     0x30 (129)
//   set                   [UNIVERSAL 1] c  0x21 (9)  SET          0x31 (137)
//   string                IA5String  0x16 (176)      OCTET STRING 0x04 (32)
//   union alternative i   [APPLICATION i] c (i*8+3)  [i] context c (i*8+5)
#pragma once

namespace protocol {

constexpr int BE_BOOLEAN = 8;
constexpr int BE_INTEGER = 16;
constexpr int BE_STRING_CURRENT = 32;
constexpr int BE_NULL = 40;
constexpr int BE_REAL = 72;
constexpr int BE_ENUMERATED = 80;
constexpr int BE_STRING_LEGACY = 176;
constexpr int BE_SEQ_LEGACY = 1;
constexpr int BE_SET_LEGACY = 9;
constexpr int BE_SEQ_CURRENT = 129;
constexpr int BE_SET_CURRENT = 137;

// The tag of a value in both forms, with the names that error texts give
// them.
struct TagPair {
    int legacy;
    int current;
    const char* legacyName;
    const char* currentName;

    constexpr int of(bool isLegacy) const { return isLegacy ? legacy : current; }
    constexpr const char* nameOf(bool isLegacy) const {
        return isLegacy ? legacyName : currentName;
    }
};

// Tag of top-level message n ([APPLICATION n] constructed), the same in both
// forms.
constexpr int topLevelTag(int n) { return n * 8 + 3; }
// Tags of alternative i of a tagged union.
constexpr int alternativeTagLegacy(int i) { return i * 8 + 3; }
constexpr int alternativeTagCurrent(int i) { return i * 8 + 5; }

constexpr TagPair kStringTags{BE_STRING_LEGACY, BE_STRING_CURRENT, "BE_STRING_LEGACY",
                              "BE_STRING_CURRENT"};
constexpr TagPair kSeqTags{BE_SEQ_LEGACY, BE_SEQ_CURRENT, "BE_SEQ_LEGACY", "BE_SEQ_CURRENT"};
constexpr TagPair kSetTags{BE_SET_LEGACY, BE_SET_CURRENT, "BE_SET_LEGACY", "BE_SET_CURRENT"};

}  // namespace protocol
