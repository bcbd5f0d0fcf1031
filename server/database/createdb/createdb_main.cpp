/*
 * Runs the creation tool from its arguments to its exit status. Options fill a CreationSettings,
 * which is then completed either by the interactive questions or by the defaults for a given
 * directory, summarised and confirmed, and only then turned into files. The steps share that one
 * settings object and the Console streams. An answer cut short by the end of input travels up as
 * EndOfInput, while a failure during creation becomes status 1 after the files made by this run
 * have been removed.
 */
#include "server/database/createdb/createdb_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "server/database/createdb/create_files.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/trace.h"
#include "server/tsdb/store/errors.h"

namespace createdb {

namespace {

const char* const kRule = "---------------------------------------------";

// Standard input ended during a question.
struct EndOfInput {};

void printUsage(std::ostream& err) {
    err << "Usage:\n"
        << " -h        : print this help screen\n"
        << " -i        : interactive configuration\n"
        << " -n        : omit 'admin' user creation\n"
        << " -d {path} : create default database at {path}\n"
        << " - - - - - - advanced options - - - - - - - - \n"
        << " -c        : create completely empty database\n"
        << " -f        : force, do not ask questions\n"
        << "\n";
}

enum class PathState { Directory, NotDirectory, Missing };

PathState examine(const std::string& path) {
    // stat follows symbolic links, so a link to a directory counts as Directory. Whatever makes
    // stat fail counts as Missing, a parent directory without search permission as much as a name
    // that does not exist.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathState::Missing;
    return S_ISDIR(st.st_mode) ? PathState::Directory : PathState::NotDirectory;
}

// The first word of the next line that holds one; the rest of the line is
// discarded.
std::string readWord(std::istream& in) {
    // Blank lines are skipped without printing the prompt again. Only the first word survives: "8
    // 16" answers 8, and a path answer ends at its first space. The word returned is never empty,
    // which lets callers look at word[0] directly.
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (words >> word) return word;
    }
    // confirm turns this into a "no"; from the other questions it reaches runCreatedb, which ends
    // with status 1.
    throw EndOfInput{};
}

std::optional<uint32_t> asNumber(const std::string& word) {
    uint32_t v = 0;
    // The whole word must be decimal digits within 32 bits. "8" gives 8, "8MB" stops before the
    // end of the word, "-1" has a sign that from_chars refuses for an unsigned type, and
    // "4294967296" is out of range; the last three give no value.
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// Holds a Console, which is three references, so the streams must outlive it. It keeps no answers
// of its own: the ask methods write straight into the caller's settings and the print methods read
// them back from there.
class Questions {
  public:
    explicit Questions(Console c) : c_(c) {}

    void explain(std::initializer_list<const char*> lines) {
        c_.out << "\n";
        for (const char* l : lines) c_.out << l << "\n";
        c_.out << "\n";
    }

    std::string askPath(const char* prompt, const char* fileName) {
        // Repeats until the answer names an existing directory; the only other way out is
        // EndOfInput. The file name is appended to the absolute form without a trailing slash, so
        // "/srv/db/" with "main.odb" gives "/srv/db/main.odb". Whether that file already exists is
        // not looked at here; the exclusive create finds out later.
        for (;;) {
            c_.out << prompt << std::flush;
            std::string word = readWord(c_.in);
            PathState st = examine(word);
            if (st == PathState::Directory) return absoluteDirectory(word) + "/" + fileName;
            c_.out << (st == PathState::Missing ? "Cannot stat given path"
                                                : "Path not a directory or block device")
                   << "\n"
                   << "Please specify either a directory or a block-special\n";
        }
    }

    // A number; what is not a number is discarded and asked again.
    uint32_t askNumber(const char* prompt, uint32_t low, uint32_t high) {
        // Both bounds are accepted answers. Something that is no number just brings the prompt
        // back, while a number outside the range first prints the range.
        for (;;) {
            c_.out << prompt << std::flush;
            std::optional<uint32_t> v = asNumber(readWord(c_.in));
            if (!v) continue;
            if (*v >= low && *v <= high) return *v;
            c_.out << "Please enter a number between " << low << " and " << high << "\n";
        }
    }

    void askMeta(CreationSettings& s) {
        explain({"The meta database can be placed either in a file",
                 "or on a block device. If placed in a file, it",
                 "will grow as needed. For performance reasons it",
                 "may be desirable to place it on a block device"});
        s.metaPath = askPath("Path to meta database: ", "main.odb");
        explain({"The meta database journal can optionally be",
                 "placed on a different device than the meta",
                 "database itself. This can be used to achieve",
                 "better scalability, by utilizing multiple disk",
                 "systems. The default however is to place the",
                 "journal inside the meta database. This is",
                 "recommended, unless you have specific reasons", "not to do so."});
        for (;;) {
            c_.out << "Journal type (default: internal): [i/e] " << std::flush;
            std::string word = readWord(c_.in);
            // Only the first letter decides, in lower case, so "internal" works like "i".
            if (word[0] == 'i') {
                s.journalType = JournalType::Internal;
                // When a summary was refused, the settings still hold the previous round's
                // answers. Without this, a switch from external to internal would keep the old
                // journal path, which must be empty for an internal journal.
                s.journalPath.clear();
                break;
            }
            if (word[0] == 'e') {
                s.journalType = JournalType::External;
                break;
            }
            c_.out << "Please enter either 'i' for internal or 'e' for external\n";
        }
        if (s.journalType == JournalType::External) {
            c_.out << "Please specify a full path to the device or\n"
                   << "directory in which the journal should be placed.\n\n";
            s.journalPath = askPath("Path to journal: ", "main.odbj");
        }
        explain({"The journal size is a trade-off between disk",
                 "and CPU utilization. If you have a fast CPU and",
                 "a slow disk, a large journal is good. If your",
                 "CPU is slow and your disk fast, a smaller", "journal is better."});
        // The answer is in megabytes and the setting in bytes: 8 becomes 8388608. The upper bound
        // of 128 gives 134217728, so the product stays well within 32 bits.
        s.journalSize = askNumber("Journal size [megabytes] (recommended: 8): ", 4, 128) * 1048576;
    }

    void askTimeSeries(CreationSettings& s) {
        c_.out << "\nThe number of chains is usually set to 2 or 3.\n"
               << "It can be no lower than " << 2 << " and no higher than " << 5 << ".\n";
        c_.out << "A high number may have a negative impact on\n"
               << "performance, whereas a low number will lower\n"
               << "the amount of fault-tolerance in case parts of\n"
               << "your database file are corrupted (by bad blocks\n"
               << "on the disk, for example).\n\n";
        // The limits 2 and 5 also stand in the text printed above, so a change has to touch both
        // places. The same goes for the block size limits below.
        s.chainCount = askNumber("Number of chains (recommended: 3): ", 2, 5);
        c_.out << "\nThe block size can be varied from " << 1024 << " to " << 16384 << ", but\n"
               << "must always be a power of two. The block size\n"
               << "determines the maximum database size possible,\n"
               << "and influences database performance. An 8192\n"
               << "byte block size limits the database to 32 TB.\n"
               << "A 4096 byte block size limits it to 16 TB.\n\n";
        for (;;) {
            s.blockSize = askNumber("Block size (recommended: 8192): ", 1024, 16384);
            // A power of two has a single bit set, so clearing its lowest set bit leaves zero:
            // 4096 & 4095 is 0. For 3000, 3000 & 2999 is not zero and the question comes again.
            if ((s.blockSize & (s.blockSize - 1)) == 0) break;
            c_.out << "Please enter a two-power\n";
        }
        explain({"An estimate of the number of checks this database",
                 "will hold, can help the creation of the database",
                 "and improve performance. This number need not be",
                 "precise - specifying a number higher than the", "actual amount is recommended."});
        // Zero lies within the range given to askNumber, so it passes there without a message and
        // this loop asks again.
        do
            s.estimatedChecks =
                askNumber("Estimated number of checks (recommended: 1000): ", 0, 0xFFFFFFFFu);
        while (s.estimatedChecks == 0);
        explain({"The TSDB can be placed either on a block-special",
                 "or in a file on a file-system. Please specify the",
                 "path to the block-special device, or the wanted", "directory on a file-system."});
        s.tsdbPath = askPath("Path to TSDB: ", "main.tsdb");
    }

    void printMetaSummary(const CreationSettings& s) {
        bool external = s.journalType == JournalType::External;
        c_.out << "\nWill create a meta database as follows:\n"
               << kRule << "\n"
               << "MDB path:     " << s.metaPath << "\n"
               << "Journal type: " << (external ? "External" : "Internal") << "\n";
        if (external) c_.out << "Journal path: " << s.journalPath << "\n";
        // Whole division undoes the multiplication in askMeta exactly; a size that is not a
        // multiple of 1048576 would be shown rounded down.
        c_.out << "Journal size: " << s.journalSize / 1048576 << " MiB\n";
    }

    void printTimeSeriesSummary(const CreationSettings& s) {
        c_.out << "\nWill create a time series database as follows:\n"
               << kRule << "\n"
               << "Number of chains: " << s.chainCount << "\n"
               << "Block size:       " << s.blockSize << "\n"
               << "Initial checks:   " << s.estimatedChecks << "\n"
               << "TSDB placed in:   " << s.tsdbPath << "\n\n";
    }

    // The end of input counts as no.
    bool confirm(const CreationSettings& s) {
        c_.out << "Is the above information correct?  (y/n): " << std::flush;
        // Force answers only this question and echoes the "y"; with -i the paths and numbers are
        // still asked.
        if (s.force) {
            c_.out << "y\n";
            return true;
        }
        std::string word;
        try {
            word = readWord(c_.in);
        } catch (const EndOfInput&) {
            c_.out << "\n";
            // In the interactive loops this "no" starts the questions again, and the next read
            // then raises EndOfInput, so the loop does not spin on a closed input.
            return false;
        }
        // Exactly "y" or "yes" in lower case agrees; everything else, "Y" included, is a refusal.
        return word == "y" || word == "yes";
    }

  private:
    Console c_;
};

// The texts of a placement path that is not a usable directory; false then.
bool checkPlacement(const std::string& path, std::ostream& out, std::ostream& err) {
    PathState st = examine(path);
    if (st == PathState::Directory) return true;
    // The reason goes to the output stream and the path to the error stream, so both are needed
    // for the full message.
    out << (st == PathState::Missing ? "Cannot stat given path"
                                     : "Path not a directory or block device")
        << "\n";
    err << "Cannot stat path \"" << path << "\"\n";
    return false;
}

// A failed run removes what it made, so that a retry finds nothing in its
// way; a file another run made in the meantime is not its own.
void removeMade(const MadeFiles& made) {
    for (const std::string& p : made) {
        struct stat st;
        // lstat looks at the name itself, so a symbolic link now standing there is left alone
        // rather than followed, as is anything else that is not a regular file. A name already
        // gone is skipped, and a failing unlink does not change the run's status.
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
    }
}

int createFiles(CreationSettings& s, Console c, MadeFiles& made) {
    try {
        // The sizes come first so that a refusal leaves nothing on disk. The first objects come
        // last because storing them needs both databases in place; an empty database stops before
        // that step.
        checkSizes(s);
        createMetaDatabase(s, c.err, &made);
        createTimeSeriesDatabase(s, uint32_t(std::time(nullptr)), c.err, &made);
        if (!s.emptyDatabase) storeFirstObjects(s);
    } catch (const CreationFailed&) {
        // The text was printed where the creation failed, so nothing is added here; the other
        // handlers print theirs.
        return 1;
    } catch (const tsdb::error_io& e) {
        c.err << "\nTSDB I/O error: " << e.message() << "\n";
        return 1;
    } catch (const mdb::error_io& e) {
        c.err << "\nMDB I/O error: " << e.message() << "\n";
        return 1;
    } catch (const tsdb::error_generic& e) {
        c.err << "\nTSDB Error: " << e.message() << "\n";
        return 1;
    } catch (const mdb::error_generic& e) {
        c.err << "\nMDB Error: " << e.message() << "\n";
        return 1;
    } catch (const error::Exception& e) {
        c.err << "\nError: " << e.message() << "\n";
        return 1;
    }
    return 0;
}

int create(CreationSettings& s, Console c) {
    MadeFiles made;
    // The list lives out here so that it still names the files made before a failure when
    // createFiles returns.
    const int status = createFiles(s, c, made);
    if (status != 0) removeMade(made);
    return status;
}

}  // namespace

// Status 0 covers a finished creation, the help text, the usage text and a refused confirmation on
// the -d path; status 1 covers bad arguments, a missing password, input that ended early and
// failed creation.
int runCreatedb(const std::vector<std::string>& args, Console c,
                std::optional<std::string> initialAdminPassword) {
    c.out << "Kelvun Database Creation Tool\n" << kRule << "\n";
    CreationSettings s;
    std::optional<std::string> placement;
    bool interactive = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only the first two characters choose an option, so "-force" works as "-f", and "-cf"
        // sets the empty database but not force.
        std::string head = a.substr(0, 2);
        if (head == "-d") {
            std::string path;
            if (a == "-d") {
                // A final -d without a path ends the parsing; unless -i or an earlier -d was
                // given, the usage text follows.
                if (i + 1 >= args.size()) break;
                path = args[++i];
            } else {
                // An attached path is taken whole, option included.
                path = a;
            }
            if (!checkPlacement(path, c.out, c.err)) return 1;
            c.err << "placement path: \"" << path << "\"\n";
            placement = path;
        } else if (head == "-i") {
            interactive = true;
        } else if (head == "-n") {
            s.omitAdmin = true;
        } else if (head == "-h") {
            printUsage(c.err);
            return 0;
        } else if (head == "-c") {
            s.emptyDatabase = true;
        } else if (head == "-f") {
            s.force = true;
        } else {
            c.err << "Unknown or misplaced argument: \"" << a << "\"\n";
            return 1;
        }
    }
    // Flags such as -c or -n do not start a run by themselves: there must be either questions or a
    // directory.
    if (!interactive && !placement) {
        printUsage(c.err);
        return 0;
    }
    // The password is demanded only when an administrator will be stored, and before any question
    // is asked.
    if (!s.omitAdmin && !s.emptyDatabase) {
        // An empty value counts as none: it would make the digest of "".
        if (!initialAdminPassword || initialAdminPassword->empty()) {
            c.err << "No initial admin password given\n";
            return 1;
        }
        s.initialAdminPassword = std::move(*initialAdminPassword);
    }
    mdb::setTraceMask(14);
    mdb::setTraceSink([&c](const std::string& line) { c.err << line << "\n"; });
    // The sink writes to this run's error stream: it goes with the run.
    struct SinkReset {
        // Runs on each way out from here on, early returns and exceptions included. The sink
        // refers to c, a parameter of this function, and must not be called once the function has
        // ended.
        ~SinkReset() { mdb::setTraceSink(nullptr); }
    } sinkReset;

    Questions q(c);
    try {
        if (interactive) {
            if (placement) {
                c.err << "You gave a destination path, but also asked to be \n"
                      << "asked about everything...  I will ask you about "
                      << "everything then.\n";
                placement.reset();
            }
            // Each group is confirmed on its own: refusing the time-series summary repeats only
            // the second group and keeps the agreed meta settings.
            do {
                q.askMeta(s);
                q.printMetaSummary(s);
            } while (!q.confirm(s));
            do {
                q.askTimeSeries(s);
                q.printTimeSeriesSummary(s);
            } while (!q.confirm(s));
        } else {
            // The option loop already accepted this directory; this second look catches one that
            // has disappeared or changed since.
            if (examine(*placement) != PathState::Directory) {
                checkPlacement(*placement, c.out, c.out);
                c.err << "Cannot place anything in: \"" << *placement << "\"\n";
                return 1;
            }
            // The defaults arrive as a fresh object that replaces s, so everything taken from the
            // command line or the environment has to be carried over by hand. A new option stored
            // in s would be lost on this path unless it is copied here too.
            CreationSettings d = defaultSettings(*placement);
            d.force = s.force;
            d.omitAdmin = s.omitAdmin;
            d.emptyDatabase = s.emptyDatabase;
            d.initialAdminPassword = std::move(s.initialAdminPassword);
            s = std::move(d);
            q.printMetaSummary(s);
            q.printTimeSeriesSummary(s);
            if (!q.confirm(s)) {
                c.err << "ok - exising.\n\n";
                return 0;
            }
        }
    } catch (const EndOfInput&) {
        c.err << "\nUnexpected end of input\n";
        return 1;
    }
    int status = create(s, c);
    std::fill(s.initialAdminPassword.begin(), s.initialAdminPassword.end(), '\0');
    return status;
}

}  // namespace createdb
