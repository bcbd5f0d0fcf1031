#include "tql/option_scanner.h"

#include <cctype>
#include <cstring>

namespace tql {

namespace {
// Only "-" starts an option: on this platform a word beginning with "/" is
// an absolute path, a file name or an option's value.
bool isOptionStart(char c) { return c == '-'; }
}  // namespace

int OptionScanner::next(const char* options, char*& argument) {
    argument = nullptr;
    if (position_ >= argc_) {
        ++position_;
        return kEnd;
    }
    char* word = argv_[position_];
    int result;
    if (!isOptionStart(word[0])) {
        argument = word;
        result = kWord;
    } else {
        unsigned char letter = static_cast<unsigned char>(word[1]);
        const char* found =
            (std::isalnum(letter) || std::ispunct(letter)) ? std::strchr(options, letter) : nullptr;
        if (found == nullptr) {
            argument = word;
            result = kUnknown;
        } else {
            if (found[1] == ':') {
                if (word[2] != '\0') {
                    argument = word + 2;
                } else if (position_ + 1 < argc_ && !isOptionStart(argv_[position_ + 1][0])) {
                    argument = argv_[++position_];
                }
            }
            result = letter;
        }
    }
    ++position_;
    return result;
}

std::string takeSecretArgument(char* argument) {
    if (argument == nullptr) return {};
    std::string copy(argument);
    // volatile: the blanking must not be optimised away as a dead store.
    for (volatile char* p = argument; *p != '\0'; ++p) *p = '\0';
    return copy;
}

}  // namespace tql
