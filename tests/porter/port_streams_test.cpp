// The document streams: gzip reading hands out every byte once whatever the
// lengths of lines and blocks, a file that is not compressed reads
// unchanged, and the output files are private, refuse what is planted under
// their name and never end short without an error.
#include "porter/port_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "porter/xml_import.h"
#include "tests/support/scratch.h"

namespace porter {
namespace {

class StreamFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = testsupport::temporaryDirectory() + "/porter-XXXXXX";
        dir = ::mkdtemp(templ.data());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void writeGz(const std::string& name, const std::string& text) {
        gzFile f = ::gzopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
                  static_cast<int>(text.size()));
        ::gzclose(f);
    }

    static std::string fileText(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir;
};

TEST_F(StreamFiles, GzipLinesCrossBlocksWhole) {
    // A tag longer than a block, short lines around it, no delimiter at the
    // end.
    const std::string longTag(GZInStream::kBlockSize + 1, 'x');
    std::string text = "<a>" + longTag + ">";
    for (int i = 0; i < 5000; ++i) text += "<b" + std::to_string(i) + ">";
    text += "tail";
    const std::string name = dir + "/doc.gz";
    writeGz(name, text);
    for (const std::string& file : {name, dir + "/plain"}) {
        if (file != name) std::ofstream(file, std::ios::binary) << text;
        GZInStream in(file);
        std::string line;
        in.getline(line, '>', 1 << 20);
        EXPECT_EQ(line, "<a");
        in.getline(line, '>', 1 << 20);
        EXPECT_EQ(line, longTag);
        for (int i = 0; i < 5000; ++i) {
            in.getline(line, '>', 1 << 20);
            ASSERT_EQ(line, "<b" + std::to_string(i)) << file;
        }
        in.getline(line, '>', 1 << 20);
        EXPECT_EQ(line, "tail");
        for (int i = 0; i < 3; ++i) {
            in.getline(line, '>', 1 << 20);
            EXPECT_EQ(line, "");
        }
    }
}

TEST_F(StreamFiles, LongPiecesAreRefused) {
    const std::string name = dir + "/flood.gz";
    writeGz(name, std::string(100000, 'y'));
    GZInStream in(name);
    std::string line;
    EXPECT_THROW(in.getline(line, '>', 70000), error::EParseError);
    std::istringstream plain(std::string(100000, 'y'));
    CPPInStream cpp(plain);
    EXPECT_THROW(cpp.getline(line, '>', 70000), error::EParseError);
}

TEST_F(StreamFiles, ChoiceOfStreamAndItsErrors) {
    std::istringstream none;
    std::ostringstream sink;
    const auto fatal = [](auto&& f) {
        try {
            f();
        } catch (const error::EFatal& e) {
            return e.toString();
        }
        return std::string("(nothing)");
    };
    EXPECT_EQ(fatal([&] { DocumentInput("", true, none); }),
              "Error: when using -z flag you must also use the -f flag.");
    EXPECT_EQ(fatal([&] { DocumentOutput("", true, sink); }),
              "Error: when using -z flag you must also use the -f flag.");
    const std::string missing = dir + "/no/such/dir/out.xml.gz";
    EXPECT_EQ(fatal([&] { DocumentOutput(missing, true, sink); }),
              "Couldn't open for writing gz-stream: " + missing);
    EXPECT_EQ(fatal([&] { DocumentOutput(dir + "/no/x.xml", false, sink); }),
              "Error opening: " + dir + "/no/x.xml: No such file or directory");
    EXPECT_EQ(fatal([&] { DocumentInput(dir + "/absent.gz", true, none); }),
              "Couldn't open for reading gz-stream: " + dir + "/absent.gz");
    EXPECT_EQ(fatal([&] { DocumentInput(dir + "/absent", false, none); }),
              "Error opening: " + dir + "/absent: No such file or directory");

    // A symbolic link or a FIFO planted under the output's name is refused
    // by what it is, and the link's target stays as it was.
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (bool gzip : {false, true}) {
        EXPECT_EQ(fatal([&] { DocumentOutput(dir + "/link", gzip, sink); }),
                  "Error opening: " + dir + "/link is a symbolic link: not written");
        EXPECT_EQ(fatal([&] { DocumentOutput(dir + "/fifo", gzip, sink); }),
                  "Error opening: " + dir + "/fifo is not a regular file: not written");
    }
    std::ifstream kept(target);
    std::string word;
    kept >> word;
    EXPECT_EQ(word, "keep");

    // Both kinds of file are created 0600 and hold what was written once
    // finished; gzip reads both back.
    for (bool gzip : {false, true}) {
        const std::string name = dir + (gzip ? "/out.gz" : "/out.xml");
        {
            DocumentOutput out(name, gzip, sink);
            out.stream().write("<?xml version=\"1.0\"?>\n");
            out.stream().write(std::string(200000, 'z'));
            out.finish();
        }
        struct stat st {};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        DocumentInput in(name, true, none);
        std::string line;
        in.stream().getline(line, '\n', 1 << 20);
        EXPECT_EQ(line, "<?xml version=\"1.0\"?>");
        in.stream().getline(line, '\n', 1 << 20);
        EXPECT_EQ(line.size(), 200000u);
    }
    // Standard input and output when no file is named.
    std::istringstream piped("<a>");
    DocumentInput in("", false, piped);
    std::string line;
    in.stream().getline(line, '>', 100);
    EXPECT_EQ(line, "<a");
    DocumentOutput out("", false, sink);
    out.stream().write("x");
    out.finish();
    EXPECT_EQ(sink.str(), "x");
}

// An existing file readable by others, with a second name, is replaced by a
// new 0600 file: the other name keeps the old text. An output dropped
// before it was finished leaves the old file and no stray file beside it.
TEST_F(StreamFiles, AnExistingFileIsReplacedNotWrittenThrough) {
    std::ostringstream sink;
    for (bool gzip : {false, true}) {
        const std::string name = dir + (gzip ? "/old.gz" : "/old.xml");
        const std::string other = name + ".other";
        std::ofstream(name) << "old";
        ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
        ASSERT_EQ(::link(name.c_str(), other.c_str()), 0);
        {
            DocumentOutput dropped(name, gzip, sink);
            dropped.stream().write("never finished");
        }
        EXPECT_EQ(fileText(name), "old");
        {
            DocumentOutput out(name, gzip, sink);
            out.stream().write("<?xml version=\"1.0\"?>\n");
            out.finish();
        }
        struct stat st {};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(st.st_nlink, 1u);
        std::istringstream none;
        DocumentInput in(name, true, none);
        std::string line;
        in.stream().getline(line, '\n', 100);
        EXPECT_EQ(line, "<?xml version=\"1.0\"?>");
        EXPECT_EQ(fileText(other), "old");
        ASSERT_EQ(::stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 4u);
}

// A full disk ends the export with an error, plain or compressed.
TEST_F(StreamFiles, AShortWriteIsAnError) {
    const int plain = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(plain, 0);
    FileOutStream file(plain, "/dev/full");
    EXPECT_THROW(
        {
            file.write(std::string(200000, 'a'));
            file.finish();
        },
        error::EFatal);
    const int compressed = ::open("/dev/full", O_WRONLY);
    GZOutStream gz(compressed, "/dev/full");
    std::string noise;
    for (uint32_t i = 0; i < 300000; ++i) noise += static_cast<char>((i * 7919u) % 251u);
    EXPECT_THROW(
        {
            gz.write(noise);
            gz.finish();
        },
        error::EFatal);
}

// Data that stop inside an open element are named so, with the innermost
// element and the line the data end on, through either stream; a
// compressed file cut short adds the decompressor's own words. Before the
// first element the document's head is named; past the end of the
// outermost element, reading on is the malformed tag it was.
TEST_F(StreamFiles, TheReaderNamesTheEndOfTheDocument) {
    const std::string head =
        "<Object id=\"1\" type=\"Domain\">\n  <Object id=\"2\" type=\"Node\">\n";
    struct Case {
        std::string text;
        int tags;  // read before the end
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {head + "    <Property type=\"String\" name=\"x\" value=\"a b", 2,
              "the document ends inside <Object> at line 3"},
             {head + "    <Property type=\"String\" name=\"x\" value=\"a\"/", 2,
              "the document ends inside <Object> at line 3"},
             {head, 2, "the document ends inside <Object> at line 2"},
             {head + "  </Object>", 3, "the document ends inside <Object> at line 3"},
             {head + "  </Object>\n  <Meta>\n\n", 4, "the document ends inside <Meta> at line 5"},
             {head + "  </Object>\n</Object>\n", 4, "Malformed xml tag (type 1)"},
             {"", 0, "the document is empty"},
             {"\n \n", 0, "the document is empty"},
             {"<?xml vers", 0, "the document ends inside its XML declaration at line 1"},
             {"<?xml version=\"1.0\"?>\n\n", 1,
              "the document ends after its XML declaration at line 2"},
             {"<?xml version=\"1.0\"?>\n<Meta version=\"1.0\" desc", 1,
              "the document ends inside <Meta> at line 2"},
             {"<?xml version=\"1.0\"?>\n<Me", 1, "the document ends inside a tag at line 2"},
         }) {
        for (const bool gzip : {false, true}) {
            const std::string name = dir + "/cut";
            if (gzip)
                writeGz(name, c.text);
            else
                std::ofstream(name, std::ios::binary) << c.text;
            GZInStream in(name);
            XMLImport reader(kElementUnknown);
            for (int i = 0; i < c.tags; ++i) reader.readTag(in);
            try {
                reader.readTag(in);
                ADD_FAILURE() << c.text;
            } catch (const DocumentError& e) {
                EXPECT_EQ(e.toString(), c.error) << c.text;
            } catch (const error::EFatal& e) {
                EXPECT_EQ(e.toString(), c.error) << c.text;
                EXPECT_TRUE(c.error.starts_with("Malformed"));
            }
        }
    }
    // The lines of the tags, counted across pieces that hold several.
    std::istringstream text(head +
                            "\n\n    <Property type=\"String\" name=\"x\" value=\"a\nb\"/>"
                            "<Property type=\"String\" name=\"y\" value=\"\"/>\n");
    CPPInStream in(text);
    XMLImport reader(kElementUnknown);
    std::vector<int64_t> lines;
    for (int i = 0; i < 4; ++i) {
        reader.readTag(in);
        lines.push_back(reader.line());
    }
    EXPECT_EQ(lines, (std::vector<int64_t>{1, 2, 5, 6}));

    // A compressed document cut short: the decompressor's text follows.
    std::string document = head;
    for (int i = 0; i < 4000; ++i)
        document += "    <Property type=\"String\" name=\"p" + std::to_string(i) + "\" value=\"" +
                    std::to_string(i * 7919) + "\"/>\n";
    document += "  </Object>\n</Object>\n";
    const std::string whole = dir + "/whole.gz";
    writeGz(whole, document);
    const std::string compressed = fileText(whole);
    const std::string cut = dir + "/cut.gz";
    std::ofstream(cut, std::ios::binary) << compressed.substr(0, compressed.size() / 2);
    GZInStream in2(cut);
    XMLImport reader2(kElementUnknown);
    try {
        for (;;) reader2.readTag(in2);
    } catch (const DocumentError& e) {
        EXPECT_TRUE(e.toString().starts_with("the document ends inside <Object> at line "))
            << e.toString();
        EXPECT_NE(e.toString().find("unexpected end of file"), std::string::npos) << e.toString();
    }
}

}  // namespace
}  // namespace porter
