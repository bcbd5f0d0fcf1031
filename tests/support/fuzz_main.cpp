// Runs a libFuzzer target without libFuzzer: every file of its corpus, then
// a fixed number of seeded mutations of them (bytes flipped, inserted,
// removed, runs of interesting bytes spliced in, files crossed). This is how
// make test runs the fuzz targets in a build without clang's fuzzer; a
// crash or a failed check of the target ends the run with the seed and the
// input's bytes on stderr, so that the case can be replayed.
//
// Usage: <target> CORPUS_DIR RUNS [SEED]
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input under test, printed when the process dies on a check.
std::string current;
unsigned long seedUsed = 0;

// On the signal that a failed check or a crash raises: the input in hex,
// written with write(2) alone, then the signal's default action.
void printCurrent(int signal) {
    static const char kHex[] = "0123456789abcdef";
    char line[64];
    const int n = std::snprintf(line, sizeof line, "fuzz input (seed %lu, %zu bytes):", seedUsed,
                                current.size());
    if (n > 0) (void)!::write(2, line, static_cast<size_t>(n));
    for (unsigned char c : current) {
        const char byte[3] = {' ', kHex[c >> 4], kHex[c & 15]};
        (void)!::write(2, byte, 3);
    }
    (void)!::write(2, "\n", 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void run(const std::string& input) {
    current = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(current.data()), current.size());
}

std::string mutate(std::mt19937& rng, const std::vector<std::string>& corpus) {
    static const char kInteresting[] = "%+\\,^| \t\n\r0123456789abcdefABCDEFxX-:/\"'\0\xff";
    std::string s = corpus[rng() % corpus.size()];
    const int steps = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < steps; ++i) {
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
                break;
            case 1:
                s.insert(at, 1, kInteresting[rng() % (sizeof kInteresting - 1)]);
                break;
            case 2:
                if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 4);
                break;
            case 3:
                s.insert(at, 1 + rng() % 8, kInteresting[rng() % (sizeof kInteresting - 1)]);
                break;
            case 4: {
                const std::string& other = corpus[rng() % corpus.size()];
                if (!other.empty()) {
                    const size_t from = rng() % other.size();
                    s.insert(at, other.substr(from, 1 + rng() % 16));
                }
                break;
            }
            default:
                s.resize(rng() % (s.size() + 1));
                break;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR RUNS [SEED]\n", argv[0]);
        return 2;
    }
    const long runs = std::strtol(argv[2], nullptr, 10);
    seedUsed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, printCurrent);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> corpus;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        run(corpus.back());
    }
    if (corpus.empty()) corpus.emplace_back();
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seedUsed));
    for (long i = 0; i < runs; ++i) run(mutate(rng, corpus));
    std::printf("%zu corpus files and %ld mutations of them passed\n", files.size(), runs);
    return 0;
}
