// The daemon's settings from the outside: configuration files and registry
// hives given to the settings driver, against the record it prints or the
// first error; and the start's warning about the user it runs as.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/main/server_configuration_fill.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The settings every filled record needs.
const std::string kRequired =
    "logdir = \"/var/log/kelvun\"\n"
    "layout_conf = \"layout.conf\"\n"
    "dbms_tsdb = \"main.tsdb\"\n"
    "dbms_odb = \"main.odb\"\n"
    "working_directory = \"/var/lib/kelvun\"\n";

struct DriverRun {
    int status = -1;
    std::string out;
    std::string err;
};

class SettingsDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "registry" / "user");
        fs::create_directories(dir_ / "registry" / "machine");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path writeFile(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Runs the driver; without a file it reads this test's registry.
    DriverRun dump(const std::string& args) {
        const fs::path errors = dir_ / "stderr";
        const std::string command = "KELVUN_REGISTRY_DIR='" + (dir_ / "registry").string() +
                                    "' '" KELVUN_CONFIG_DUMP "' --host hal --cpus 4 " + args +
                                    " 2>'" + errors.string() + "'";
        DriverRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
        const int status = ::pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(errors);
        run.err.assign(std::istreambuf_iterator<char>(in), {});
        return run;
    }

    DriverRun dumpFile(const std::string& text) {
        return dump("-f '" + writeFile("kelvun.cfg", text).string() + "'");
    }

    fs::path dir_;
};

// Every line of want must be a line of the printed record.
void expectLines(const DriverRun& run, const std::vector<std::string>& want,
                 const std::string& what) {
    ASSERT_EQ(run.status, 0) << what << "\n" << run.out;
    for (const auto& line : want)
        EXPECT_NE(("\n" + run.out).find("\n" + line + "\n"), std::string::npos)
            << what << ": no line " << line << "\n"
            << run.out;
}

struct FileCase {
    const char* what;
    std::string text;                // the configuration file
    std::vector<std::string> lines;  // expected lines of the record, or
    std::string error;               // the expected error
};

TEST_F(SettingsDriver, FileSnippets) {
    const FileCase cases[] = {
        {"empty source", "", {}, "Missing option in configuration: logdir"},
        {"only comments and blanks",
         "# settings\n   \n\t# more\n\n",
         {},
         "Missing option in configuration: logdir"},
        {"defaults",
         kRequired,
         {"log_mask: 16", "dbms_cache_kin: 12500", "dbms_cache_kout: 25000",
          "broadcast_bind_port: 3241", "remcheck_limit_children: 20",
          "netcheck_process_pool_size: 4", "modem_port: \"COM1\"", "snmp_timeout_initial: 0.500000",
          "tsdb_buffer_write_min: 16", "webinterface_url: \"http://hal/kelvun/index.cgi\"",
          "mail_server: \"hal\"", "cluster_members: \"hal\"", "host_name: \"\"",
          "alert_textmail_ending: \"\\n\\nKind regards,\\n    The Kelvun.\\n\""},
         ""},
        {"cache size derives kin and kout",
         kRequired + "dbms_cache_size = 2000\n",
         {"dbms_cache_kin: 500", "dbms_cache_kout: 1000"},
         ""},
        {"kin above half the cache",
         kRequired + "dbms_cache_size = 2000\ndbms_cache_kin = 1001\n",
         {},
         "Integer value too high in line 7, maximum is 1000 while looking for dbms_cache_kin"},
        {"small cache takes the least kin",
         kRequired + "dbms_cache_size = 400\n",
         {"dbms_cache_kin: 200", "dbms_cache_kout: 200"},
         ""},
        {"broadcast port follows",
         kRequired + "socketio_bind_port = 4000\n",
         {"socketio_bind_port: 4000", "broadcast_bind_port: 4000"},
         ""},
        {"bad first key falls back",
         kRequired + "netcheck_limit_children = 40\nremcheck_limit_children = 10\n",
         {"remcheck_limit_children: 10"},
         ""},
        {"good first key wins",
         kRequired + "netcheck_limit_children = 3\nremcheck_limit_children = 10\n",
         {"remcheck_limit_children: 3"},
         ""},
        {"second key is checked",
         kRequired + "netcheck_limit_children = x\nremcheck_limit_children = 31\n",
         {},
         "Integer value too high in line 7, maximum is 30 while looking for "
         "remcheck_limit_children"},
        {"ping spacing fallback",
         kRequired + "netcheck_ping_spacing = \nremcheck_ping_spacing = 500\n",
         {"remcheck_ping_spacing: 500"},
         ""},
        {"netcheck log switch falls back",
         kRequired + "log_netcheck_debug = maybe\nlog_remcheck_debug = TRUE\n",
         {"log_mask: 1040"},
         ""},
        {"log switches",
         kRequired + "log_assert = false\nlog_ssl_debug = true\nlog_dbms_cpu = True\n",
         {"log_mask: 402653184"},
         ""},
        {"modem gives the port's default",
         kRequired + "modem = \"COM3\"\n",
         {"modem_port: \"COM3\""},
         ""},
        {"modem port wins",
         kRequired + "modem = \"COM3\"\nmodem_port = \"COM2\"\n",
         {"modem_port: \"COM2\""},
         ""},
        {"baud rate in the list",
         kRequired + "modem_baud_rate = 4800\n",
         {"modem_baud_rate: 4800"},
         ""},
        {"baud rate not in the list",
         kRequired + "modem_baud_rate = 4801\n",
         {},
         "Integer value invalid in line 6, expected one of 200, 300, 600, 1200, 1800, 2400, 4800, "
         "9600, 19200, 38400"},
        {"milliseconds",
         kRequired + "snmp_timeout_initial = 1250\nsnmp_timeout_max = 1500\n",
         {"snmp_timeout_initial: 1.250000", "snmp_timeout_max: 1.500000"},
         ""},
        {"secret key length not allowed",
         kRequired + "ssec_secret_keylength = 200\n",
         {},
         "ssec_secret_keylength must be 128, 192 or 256"},
        {"secret key length too high",
         kRequired + "ssec_secret_keylength = 300\n",
         {},
         "Integer value too high in line 6, maximum is 256 while looking for "
         "ssec_secret_keylength"},
        {"secret key length 192",
         kRequired + "ssec_secret_keylength = 192\n",
         {"ssec_secret_keylength: 192"},
         ""},
        {"write minimum follows the entries",
         kRequired + "tsdb_buffer_entries = 8\n",
         {"tsdb_buffer_write_min: 2"},
         ""},
        {"write minimum above the entries",
         kRequired + "tsdb_buffer_entries = 8\ntsdb_buffer_write_min = 9\n",
         {},
         "Integer value too high in line 7, maximum is 8 while looking for tsdb_buffer_write_min"},
        {"modem options are not trimmed",
         kRequired + "modem_options = \"page, sms,,x\"\n",
         {"modem_options: set {", "    \" sms\"", "    \"page\"", "    \"x\"", "  }"},
         ""},
        {"processor count of zero",
         kRequired + "netcheck_process_pool_size = 0\n",
         {"netcheck_process_pool_size: 4"},
         ""},
        {"pool size given",
         kRequired + "netcheck_process_pool_size = 500\n",
         {"netcheck_process_pool_size: 500"},
         ""},
        {"import and export", kRequired + "allow_import_export = TRUE\n", {"skio_insecure: 1"}, ""},
        {"quoted path keeps its backslashes",
         "logdir = \"C:\\Program Files\\Kelvun\\log\"\n" + kRequired,
         {"system_log_dir_path: \"C:\\\\Program Files\\\\Kelvun\\\\log\""},
         ""},
        {"unquoted text", "logdir = /var/log\n", {}, "Expected string value in line 1"},
        {"backslash before the closing quote",
         "logdir = \"C:\\log\\\"\n",
         {},
         "End \" delimiter not found in line 1"},
        {"text after the closing quote",
         "logdir = \"/x\" y\n",
         {},
         "Unexpected characters after string in line 1. The offending character is \"y\""},
        {"comment after a text",
         "logdir = \"/x\"   # the logs\n" + kRequired,
         {"system_log_dir_path: \"/x\""},
         ""},
        {"number with a comment", kRequired + "log_days = 7 # c\n", {}, "Error parsing: \"7 # c\""},
        {"number with trailing blanks",
         kRequired + "log_days = 7  \n",
         {},
         "Error parsing: \"7  \""},
        {"number without blanks", kRequired + "log_days=9\n", {"log_days: 9"}, ""},
        {"number beyond 32 bits is clamped",
         kRequired + "log_days = 4294967303\n",
         {},
         "Integer value too high in line 6, maximum is 40 while looking for log_days"},
        {"quoted number", kRequired + "log_days = \"7\"\n", {}, "Error parsing: \"\\\"7\\\"\""},
        {"blank in a name",
         "log days = 7\n",
         {},
         "Parse error in config file line 1: Whitespace in parameter name"},
        {"no equals sign",
         kRequired + "passive\n",
         {},
         "Parse error in config file line 6: Whitespace in parameter name"},
        {"first occurrence wins", kRequired + "log_days = 3\nlog_days = 4\n", {"log_days: 3"}, ""},
        {"empty text", kRequired + "dbms_odbj = \"\"\n", {"dbms_odbj_file_path: \"\""}, ""},
        {"nothing after the equals sign",
         kRequired + "dbms_odbj =\n",
         {},
         "Expected non-empty value in line 6 while looking for dbms_odbj"},
        {"escapes resolved",
         kRequired + "alert_sms_ending = \"a\\nb\\tc\"\n",
         {"alert_sms_ending: \"a\\nb\\tc\""},
         ""},
        {"boolean in other words",
         kRequired + "passive = yes\n",
         {},
         "Expected either \"true\" or \"false\" value in line 6 (YES) while looking for passive"},
        {"quoted boolean",
         kRequired + "passive = \"true\"\n",
         {},
         "Expected either \"true\" or \"false\" value in line 6 (\"TRUE\") while looking for "
         "passive"},
        {"the PIN is never printed",
         kRequired + "modem_sim_pin = \"1234\"\n",
         {"modem_sim_pin: "},
         ""},
        {"CR LF line ends",
         "logdir = \"/l\"\r\nlayout_conf = \"l\"\r\ndbms_tsdb = \"t\"\r\n"
         "dbms_odb = \"o\"\r\nworking_directory = \"w\"\r\nlog_days = 5\r\n",
         {"log_days: 5", "system_log_dir_path: \"/l\""},
         ""},
        {"grid role", kRequired + "gridmode = \"master\"\n", {"gridmode: \"master\""}, ""},
        {"MTU key",
         kRequired + "max_transfer_unit = 511\n",
         {},
         "Integer value too low in line 6, minimum is 512 while looking for max_transfer_unit"},
        {"packet spacing",
         kRequired + "snmp_packet_spacing = 99\n",
         {},
         "Integer value too low in line 6, minimum is 100 while looking for snmp_packet_spacing"},
    };
    for (const auto& c : cases) {
        const DriverRun run = dumpFile(c.text);
        if (c.error.empty()) {
            expectLines(run, c.lines, c.what);
        } else {
            EXPECT_EQ(run.status, 1) << c.what;
            EXPECT_EQ(run.out, c.error + "\n") << c.what;
        }
    }
}

// Which key fails first: the daemon's reading order, not the file's.
TEST_F(SettingsDriver, ReadingOrderDecidesTheError) {
    const FileCase cases[] = {
        {"logdir before layout", "log_days = 0\n", {}, "Missing option in configuration: logdir"},
        {"log_days before the log switches",
         "logdir = \"/l\"\nlog_assert = x\nlog_days = 0\n",
         {},
         "Integer value too low in line 3, minimum is 1 while looking for log_days"},
        {"log switches before layout_conf",
         "logdir = \"/l\"\nlog_tsdb_debug = x\n",
         {},
         "Expected either \"true\" or \"false\" value in line 2 (X) while looking for "
         "log_tsdb_debug"},
        {"log switches in their own order",
         "logdir = \"/l\"\nlog_assert = x\nlog_dbms_cpu = y\n",
         {},
         "Expected either \"true\" or \"false\" value in line 3 (Y) while looking for "
         "log_dbms_cpu"},
        {"layout before the database files",
         "logdir = \"/l\"\ndbms_tsdb = \"t\"\n",
         {},
         "Missing option in configuration: layout_conf"},
        {"trace files after the buffer blocks",
         kRequired + "dbms_cache_tracefile = \nsmem_prefix = \ndbms_buffer_blocks = 1\n",
         {},
         "Integer value too low in line 8, minimum is 32 while looking for dbms_buffer_blocks"},
        {"working directory after the pool size",
         "logdir = \"/l\"\nlayout_conf = \"l\"\ndbms_tsdb = \"t\"\ndbms_odb = \"o\"\n"
         "netcheck_process_pool_size = 501\n",
         {},
         "Integer value too high in line 5, maximum is 500 while looking for "
         "netcheck_process_pool_size"},
        {"allow_import_export before fields 75 on",
         kRequired + "ssec_keylength = 1\nallow_import_export = 1\n",
         {},
         "Expected either \"true\" or \"false\" value in line 7 (1) while looking for "
         "allow_import_export"},
    };
    for (const auto& c : cases) {
        const DriverRun run = dumpFile(c.text);
        EXPECT_EQ(run.out, c.error + "\n") << c.what;
    }
}

TEST_F(SettingsDriver, MissingFileIsAnError) {
    const DriverRun run = dump("-f '" + (dir_ / "none.cfg").string() + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Cannot open configuration file \"" + (dir_ / "none.cfg").string() +
                           "\": No such file or directory\n");
}

TEST_F(SettingsDriver, OverlongLineEndsTheFile) {
    const std::string value(10239 - std::string("reply_mail_to = \"").size() - 1, 'x');
    // A line of 10239 characters is read whole; one character more ends the
    // file after its first 10239, so the line after it is never read.
    const DriverRun whole =
        dumpFile(kRequired + "reply_mail_to = \"" + value + "\"\nlog_days = 3\n");
    expectLines(whole, {"log_days: 3"}, "whole line");
    const DriverRun cut =
        dumpFile(kRequired + "reply_mail_to = \"" + value + "x\"\nlog_days = 3\n");
    EXPECT_EQ(cut.out, "End \" delimiter not found in line 6\n");
}

TEST_F(SettingsDriver, WarnsAboutReadableSourceAndDefaultCommunity) {
    const fs::path open = writeFile("open.cfg", kRequired, 0644);
    DriverRun run = dump("-f '" + open.string() + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err,
              "warning: Configuration file \"" + open.string() +
                  "\" is readable by other users; it holds modem_sim_pin: make it readable by its "
                  "owner only (mode 600)\n"
                  "warning: snmp_default_community is the well-known default \"public\": set a "
                  "community of your own\n");
    const fs::path closed =
        writeFile("closed.cfg", kRequired + "snmp_default_community = \"n0t-public\"\n", 0600);
    run = dump("-f '" + closed.string() + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\nsnmp_default_community: \n"), std::string::npos) << run.out;
}

// --- The registry as the source -----------------------------------------------

std::string hive(const std::string& values) { return "[SOFTWARE\\Kelvun\\KVServer]\n" + values; }

const std::string kRequiredValues =
    "logdir = sz:C:\\Kelvun\\log\n"
    "layout_conf = sz:layout.conf\n"
    "dbms_tsdb = sz:main.tsdb\n"
    "dbms_odb = sz:main.odb\n"
    "working_directory = sz:/var/lib/kelvun\n";

TEST_F(SettingsDriver, RegistryValuesAreTakenAsTheyStand) {
    writeFile("registry/user/KVServer.ini",
              hive(kRequiredValues +
                   "alert_sms_ending = sz:a\\nb\nreply_mail_to = sz:\nlog_days = sz:12\n"
                   "passive = sz:TRUE\nmodem_init = sz:\"quoted\"\n"));
    const DriverRun run = dump("");
    expectLines(run,
                {"system_log_dir_path: \"C:\\\\Kelvun\\\\log\"", "alert_sms_ending: \"a\\nb\"",
                 "reply_mail_to: \"root\"", "log_days: 12", "passive: true",
                 "modem_init: \"\\\"quoted\\\"\""},
                "registry");
}

TEST_F(SettingsDriver, RegistryErrorsQuoteTheEnumerationLine) {
    writeFile("registry/user/KVServer.ini", hive("log_days = sz:99\n" + kRequiredValues));
    EXPECT_EQ(dump("").out,
              "Integer value too high in line -1, maximum is 40 while looking for log_days\n");
}

TEST_F(SettingsDriver, CurrentUserFirstThenLocalMachine) {
    writeFile("registry/machine/KVServer.ini", hive(kRequiredValues + "log_days = sz:2\n"));
    expectLines(dump(""), {"log_days: 2"}, "machine only");
    // The current user's key, once readable, is used alone.
    writeFile("registry/user/KVServer.ini", hive("logdir = sz:/user\n"));
    EXPECT_EQ(dump("").out, "Missing option in configuration: layout_conf\n");
    // A malformed user file counts as an unreadable key.
    writeFile("registry/user/KVServer.ini", "logdir = sz:/nowhere\n");
    expectLines(dump(""), {"log_days: 2", "system_log_dir_path: \"C:\\\\Kelvun\\\\log\""},
                "malformed user hive");
}

TEST_F(SettingsDriver, PartialUserReadWinsOverLocalMachine) {
    // Enumeration runs from the last value down: log_days is taken before the
    // oversized value fails the user's key.
    writeFile("registry/user/KVServer.ini",
              hive("huge = sz:" + std::string(10241, 'x') + "\nlog_days = sz:33\n"));
    writeFile("registry/machine/KVServer.ini", hive(kRequiredValues + "log_days = sz:2\n"));
    expectLines(dump(""), {"log_days: 33"}, "partial");
}

// As installed: root's file, readable by the service's group, which the
// server runs in. Readable by others, or by a group not the server's, it
// warns.
TEST_F(SettingsDriver, AnotherUsersFileForTheServersGroupDoesNotWarn) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::string warning = "\" is readable by other users";
    const fs::path file =
        writeFile("installed.cfg", kRequired + "snmp_default_community = \"n0t-public\"\n", 0640);
    ASSERT_EQ(::chown(file.c_str(), 12345, ::getegid()), 0);
    DriverRun run = dump("-f '" + file.string() + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    ::chmod(file.c_str(), 0644);
    EXPECT_NE(dump("-f '" + file.string() + "'").err.find(warning), std::string::npos);
    ::chmod(file.c_str(), 0640);
    ASSERT_EQ(::chown(file.c_str(), 12345, ::getegid() + 12345), 0);
    EXPECT_NE(dump("-f '" + file.string() + "'").err.find(warning), std::string::npos);
}

TEST_F(SettingsDriver, NoSettingsAnywhere) {
    EXPECT_EQ(dump("").out,
              "Cannot open path \"SOFTWARE\\Kelvun\\KVServer\" returncode 2: No such file or "
              "directory\n");
}

TEST_F(SettingsDriver, ReadableHiveWarns) {
    const fs::path file =
        writeFile("registry/user/KVServer.ini",
                  hive(kRequiredValues + "snmp_default_community = sz:s3cret\n"), 0640);
    const DriverRun run = dump("");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "warning: Settings hive \"" + file.string() +
                           "\" is readable by other users; it holds modem_sim_pin: make it "
                           "readable by its owner only (mode 600)\n");
}

TEST(PrivilegeWarning, OnlyTheRootUserIsWarned) {
    EXPECT_EQ(
        kelvund::privilegeWarning(0),
        std::optional<std::string>("kelvund runs as root: run the server as a user of its own"));
    for (uid_t uid : {1u, 999u, 65534u}) EXPECT_FALSE(kelvund::privilegeWarning(uid)) << uid;
}

}  // namespace
