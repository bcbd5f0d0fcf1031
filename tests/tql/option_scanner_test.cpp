/*
 * Runs argument vectors through the option scanner and compares the results, written as strings,
 * with a table. The scan helper builds an argv, calls next until the end is reported and returns
 * one string per result, so a row can state a whole run as a list. A separate test checks that
 * taking a secret argument wipes it from the word that held it.
 */
#include "tql/option_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Scans the words to the end: each result as "letter=argument", "word:..",
// "unknown:.." or "end", with "(null)" for a missing argument.
std::vector<std::string> scan(std::vector<std::string> words, const char* options) {
    // Slot 0 stands for the program name. No expected list mentions it, so scanning has to begin
    // at index 1.
    std::vector<char*> argv{const_cast<char*>("tool")};
    // The pointers lead into the local copies in words, which must not be resized or changed while
    // the scanner is in use.
    for (std::string& w : words) argv.push_back(w.data());
    tql::OptionScanner scanner(int(argv.size()), argv.data());
    std::vector<std::string> out;
    for (;;) {
        // A non-null junk value shows whether next stores the pointer itself: if it left arg alone
        // for a missing argument, the result could not read "(null)".
        char* arg = reinterpret_cast<char*>(1);
        int r = scanner.next(options, arg);
        std::string a = arg ? std::string(arg) : "(null)";
        if (r == tql::OptionScanner::kEnd) {
            EXPECT_EQ(arg, nullptr);
            out.push_back("end");
            break;
        }
        if (r == tql::OptionScanner::kWord)
            out.push_back("word:" + a);
        else if (r == tql::OptionScanner::kUnknown)
            out.push_back("unknown:" + a);
        else
            out.push_back(std::string(1, char(r)) + "=" + a);
    }
    // Every further call keeps returning the end.
    char* arg = nullptr;
    EXPECT_EQ(scanner.next(options, arg), tql::OptionScanner::kEnd);
    return out;
}

struct Case {
    const char* label;
    std::vector<std::string> words;
    std::vector<std::string> expected;
};

class OptionScannerTest : public testing::TestWithParam<Case> {};

TEST_P(OptionScannerTest, Scans) {
    // A colon after a letter means that it takes an argument, so m, h and z take none.
    EXPECT_EQ(scan(GetParam().words, "s:o:d:q:l:i:p:P:f:e:r:n:mhz"), GetParam().expected);
}

// For "-:" the scanner finds the first colon of the option string, which is followed by "o" and
// not by another colon, so it takes no argument and "x" stays a word.
INSTANTIATE_TEST_SUITE_P(
    Words, OptionScannerTest,
    testing::Values(Case{"glued", {"-ladmin"}, {"l=admin", "end"}},
                    Case{"nextWord", {"-l", "admin", "file"}, {"l=admin", "word:file", "end"}},
                    // Only "-" starts an option: a word beginning with "/" is
                    // an absolute path, a value or a file name.
                    Case{"slashIsAWord", {"/l", "admin"}, {"word:/l", "word:admin", "end"}},
                    Case{"absolutePathValue",
                         {"-f", "/backup/move.xml", "/mibs/A.mib"},
                         {"f=/backup/move.xml", "word:/mibs/A.mib", "end"}},
                    Case{
                        "gluedAbsolutePath", {"-f/backup/move.xml"}, {"f=/backup/move.xml", "end"}},
                    Case{"missingBeforeOption", {"-l", "-P", "pw"}, {"l=(null)", "P=pw", "end"}},
                    Case{"missingAtEnd", {"-s"}, {"s=(null)", "end"}},
                    Case{"noArgument", {"-m", "-hz"}, {"m=(null)", "h=(null)", "end"}},
                    Case{"lone", {"-"}, {"unknown:-", "end"}},
                    Case{"notInString", {"-x", "-Q"}, {"unknown:-x", "unknown:-Q", "end"}},
                    Case{"colonFoundAtFirstColon", {"-:", "x"}, {":=(null)", "word:x", "end"}},
                    Case{"nonPunctuation", {"- "}, {"unknown:- ", "end"}},
                    Case{"plainWord", {"export.xml"}, {"word:export.xml", "end"}},
                    Case{"nothing", {}, {"end"}}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.label; });

TEST(OptionScanner, SecretArgumentIsBlankedInPlace) {
    std::string word = "-Psecret";
    // Skips "-P" to point at the glued argument.
    char* arg = word.data() + 2;
    EXPECT_EQ(tql::takeSecretArgument(arg), "secret");
    // Eight bytes are the two of "-P" plus six zeros for "secret"; memcmp looks past the first
    // zero, where a C string comparison would stop.
    EXPECT_EQ(std::memcmp(word.data(), "-P\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(tql::takeSecretArgument(nullptr), "");
}

}  // namespace
