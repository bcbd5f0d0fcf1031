// The small option scanner of the command-line tools. Each call looks at
// the next word of the argument vector: an option letter from the option
// string (a letter followed by ":" takes an argument, glued to the letter
// or in the next word unless that word begins with "-"), an ordinary word,
// an unknown option or the end. Options begin with "-"; a word beginning
// with "/" is an ordinary word (an absolute path).
#pragma once

#include <string>

namespace tql {

class OptionScanner {
  public:
    // What next() returns besides an option letter.
    static constexpr int kEnd = 0;
    static constexpr int kWord = 1;
    static constexpr int kUnknown = -1;

    OptionScanner(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // The next result; argument receives the option's argument (null when
    // it takes none or it is missing), the whole word for kWord and
    // kUnknown, null at the end. The letter is found with a plain character
    // search, so ":" itself matches the string's first ":" and is reported
    // as an option without argument.
    int next(const char* options, char*& argument);

  private:
    int argc_;
    char** argv_;
    int position_ = 1;
};

// A copy of a secret argument (a password given with -P), overwritten with
// zeros in the argument memory at once so that the process listing does
// not show it.
std::string takeSecretArgument(char* argument);

}  // namespace tql
