#include "base/fatalerror.h"
#include "agent/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/logcapture.h"
#include "support/agentprocess.h"

namespace {

struct Settings {
  std::string lisHost, lisHostPort, lisListenPort, appListenPort, specimenClass = "seq3";
  uint32_t obxBuffer = 64000, ackTimer = 10000;
  int debugOn = 0, obxIndent = 0;
  std::string database;
  Charset charset = Charset::automatic;
  bool operator==(const Settings&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Settings& s) {
  return os << "{host '" << s.lisHost << "' port '" << s.lisHostPort << "' listen '" << s.lisListenPort
            << "' app '" << s.appListenPort << "' class '" << s.specimenClass << "' obx " << s.obxBuffer
            << " ack " << s.ackTimer << " debug " << s.debugOn << " indent " << s.obxIndent << " db '"
            << s.database << "' charset " << charsetName(s.charset) << "}";
}

Settings current() {
  return {LIS_host, LIS_host_port, LIS_listen_port, app_listen_port, OBR_specimen_class, OBX_buffer, ACK_timer,
          DebugOn, OBX_indent, Database_conninfo, LIS_charset};
}

template <typename F>
Settings with(F theChange) {
  Settings s;
  theChange(s);
  return s;
}

struct IniCase {
  const char* name;
  std::string ini;
  Settings settings;
  std::string log;  // exactly what agent.log receives
};

class IniFile : public testing::TestWithParam<IniCase> {};

TEST_P(IniFile, SettingsAndEcho) {
  const IniCase& c = GetParam();
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "agent.ini", std::ios::binary) << c.ini;
  // Values from an earlier file must not leak into this one.
  LIS_host = "stale";
  ACK_timer = 1;
  resetSettings();
  LogCapture log(osLog);
  getIniSettings((dir.path() / "agent.ini").string());
  EXPECT_EQ(current(), c.settings);
  EXPECT_EQ(log.text(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniFile,
    testing::Values(
        IniCase{"Typical",
                "; agent settings\nlis_host = 10.1.1.20\nlis_host_port = 5001\nlis_listen_port = 5002\n"
                "app_listen_port = 5003\nspecimen_class = seq3\nack_timer = 30\ndebugmode = on\n",
                with([](Settings& s) {
                  s.lisHost = "10.1.1.20", s.lisHostPort = "5001", s.lisListenPort = "5002";
                  s.appListenPort = "5003", s.ackTimer = 30000, s.debugOn = 1;
                }),
                "   lis_host = 10.1.1.20\n   lis_host_port = 5001\n   lis_listen_port = 5002\n"
                "   app_listen_port = 5003\n   specimen_class = seq3\n   ack_timer = 30\n   debugmode = on\n"},
        IniCase{"EmptyFile", "", Settings{}, ""},
        IniCase{"MixedCaseKeyAndValue", "Specimen_Class = SEQ4\n", with([](Settings& s) { s.specimenClass = "seq4"; }),
                "   Specimen_Class = SEQ4\n"},
        IniCase{"InvalidSpecimenClass", "specimen_class = seq4\nspecimen_class=seq5\n", Settings{},
                "   specimen_class = seq4\n   specimen_class=seq5\n   ***ERROR*** invalid specimen_class\n"},
        IniCase{"AckTimerSeconds", "ACK_TIMER = 2\n", with([](Settings& s) { s.ackTimer = 2000; }),
                "   ACK_TIMER = 2\n"},
        IniCase{"AckTimerWithUnit", "ack_timer = 5\nack_timer = 2s\n", Settings{},
                "   ack_timer = 5\n   ack_timer = 2s\n   ***ERROR*** ACK_timer must be numeric (seconds).\n"},
        IniCase{"AckTimerEmpty", "ack_timer =\n", Settings{},
                "   ack_timer =\n   ***ERROR*** ACK_timer must be numeric (seconds).\n"},
        IniCase{"AckTimerTooLargeForMilliseconds", "ack_timer = 4294968\n", Settings{},
                "   ack_timer = 4294968\n   ***ERROR*** ACK_timer must be numeric (seconds).\n"},
        IniCase{"ObxBuffer", "obx_buffer = 0\n", with([](Settings& s) { s.obxBuffer = 0; }), "   obx_buffer = 0\n"},
        IniCase{"ObxBufferNotNumeric", "obx_buffer = 100\nobx_buffer = -1\n", Settings{},
                "   obx_buffer = 100\n   obx_buffer = -1\n   ***ERROR*** OBX_buffer must be numeric.\n"},
        IniCase{"ObxBufferBeyond32Bits", "obx_buffer = 4294967296\n", Settings{},
                "   obx_buffer = 4294967296\n   ***ERROR*** OBX_buffer must be numeric.\n"},
        IniCase{"DebugModeOnAnyCase", "debugmode = ON\n", with([](Settings& s) { s.debugOn = 1; }),
                "   debugmode = ON\n"},
        IniCase{"DebugModeYesIsOff", "debugmode = on\ndebugmode = yes\n", Settings{},
                "   debugmode = on\n   debugmode = yes\n"},
        IniCase{"ObxIndentYes", "obx_indent = YES\n", with([](Settings& s) { s.obxIndent = 1; }),
                "   obx_indent = YES\n"},
        IniCase{"ObxIndentOnIsOff", "obx_indent = on\n", Settings{}, "   obx_indent = on\n"},
        IniCase{"CharsetLatin1", "LIS_Charset = ISO-8859-1\n", with([](Settings& s) { s.charset = Charset::iso8859_1; }),
                "   LIS_Charset = ISO-8859-1\n"},
        IniCase{"CharsetUtf8", "lis_charset = utf-8\n", with([](Settings& s) { s.charset = Charset::utf8; }),
                "   lis_charset = utf-8\n"},
        IniCase{"CharsetWindows1252", "lis_charset=windows-1252\n",
                with([](Settings& s) { s.charset = Charset::windows1252; }), "   lis_charset=windows-1252\n"},
        IniCase{"CharsetUnknownIsAuto", "lis_charset = utf-8\nlis_charset = latin1\n", Settings{},
                "   lis_charset = utf-8\n   lis_charset = latin1\n"
                "   ***ERROR*** lis_charset must be auto, utf-8, iso-8859-1 or windows-1252; using auto.\n"},
        IniCase{"CommentsAndBlankLines", "; one\n   ; indented\n\t;tab\n\n   \nlis_host=h ; not a comment\n",
                with([](Settings& s) { s.lisHost = "h ; not a comment"; }), "   lis_host=h ; not a comment\n"},
        IniCase{"ValueKeepsFurtherEquals", "lis_host = a=b = c\n", with([](Settings& s) { s.lisHost = "a=b = c"; }),
                "   lis_host = a=b = c\n"},
        IniCase{"LineWithoutEqualsClearsValue", "lis_host = x\n  lis_host  \n", Settings{},
                "   lis_host = x\n   lis_host\n"},
        IniCase{"UnknownKey", "lis_hots = x\nfoo\n", Settings{},
                "   lis_hots = x\n   ***ERROR*** unrecognized key\n   foo\n   ***ERROR*** unrecognized key\n"},
        IniCase{"LastOccurrenceWins", "lis_host_port = 1\nlis_host_port = 2\n",
                with([](Settings& s) { s.lisHostPort = "2"; }), "   lis_host_port = 1\n   lis_host_port = 2\n"},
        IniCase{"CrLfLineEndsAndLastLineWithoutEnd", "lis_host = a\r\napp_listen_port = 7",
                with([](Settings& s) { s.lisHost = "a", s.appListenPort = "7"; }),
                "   lis_host = a\n   app_listen_port = 7\n"},
        IniCase{"PortsKeptAsText", "lis_listen_port = abc\n", with([](Settings& s) { s.lisListenPort = "abc"; }),
                "   lis_listen_port = abc\n"},
        IniCase{"DatabaseUriPasswordMasked", "database = postgresql://user:secret@host/db\n",
                with([](Settings& s) { s.database = "postgresql://user:secret@host/db"; }),
                "   database = postgresql://user:****@host/db\n"},
        IniCase{"DatabaseUriWithoutPassword", "Database = postgresql://user@host:5432/db\n",
                with([](Settings& s) { s.database = "postgresql://user@host:5432/db"; }),
                "   Database = postgresql://user@host:5432/db\n"},
        IniCase{"DatabaseUriQueryPasswordMasked", "database=postgres://h/db?user=u&password=secret&sslmode=off\n",
                with([](Settings& s) { s.database = "postgres://h/db?user=u&password=secret&sslmode=off"; }),
                "   database=postgres://h/db?user=u&password=****&sslmode=off\n"},
        IniCase{"DatabaseKeyValuePasswordMasked", "database = host=h password=secret dbname=zavuda\n",
                with([](Settings& s) { s.database = "host=h password=secret dbname=zavuda"; }),
                "   database = host=h password=**** dbname=zavuda\n"},
        IniCase{"DatabaseQuotedPasswordMasked", "database = password = 'se cr\\'et' host=h\n",
                with([](Settings& s) { s.database = "password = 'se cr\\'et' host=h"; }),
                "   database = password = **** host=h\n"},
        IniCase{"DatabaseSqliteFile", "database = /var/lib/zavuda.db\n",
                with([](Settings& s) { s.database = "/var/lib/zavuda.db"; }), "   database = /var/lib/zavuda.db\n"}),
    [](const testing::TestParamInfo<IniCase>& theInfo) { return std::string(theInfo.param.name); });

TEST(Settings, MissingFileEndsTheProcessWithStatus8) {
  testsupport::TempDir dir;
  LogCapture err(osError);
  try {
    getIniSettings((dir.path() / "agent.ini").string());
    ADD_FAILURE() << "a missing agent.ini was read";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.exitStatus(), 8);
  }
  EXPECT_NE(err.text().find("agentmain: agent.ini file not found.\n"), std::string::npos) << err.text();
}

// A database password in an agent.ini that others can read is warned about; a private file or
// one without a password is not.
TEST(Settings, WarnsWhenOthersCanReadAPassword) {
  struct Case {
    const char* database;
    mode_t mode;
    bool warned;
  };
  for (const Case& c : {Case{"postgresql://agent:secret@db/zavuda", 0644, true},
                        Case{"host=db dbname=zavuda password=secret", 0640, true},
                        Case{"postgresql://agent:secret@db/zavuda", 0600, false},
                        Case{"postgresql://agent@db/zavuda", 0644, false}}) {
    SCOPED_TRACE(std::string(c.database) + " " + std::to_string(c.mode));
    testsupport::TempDir dir;
    const auto file = dir.path() / "agent.ini";
    std::ofstream(file) << "database = " << c.database << "\n";
    ::chmod(file.c_str(), c.mode);
    resetSettings();
    LogCapture log(osLog);
    LogCapture err(osError);
    getIniSettings(file.string());
    EXPECT_EQ(err.text().find("agent.ini holds a database password and can be read by other users") !=
                  std::string::npos,
              c.warned)
        << err.text();
    EXPECT_EQ(err.text().find("secret"), std::string::npos) << err.text();
  }
  resetSettings();
}

TEST(Settings, TimeStampFormat) {
  const std::string stamp = ts();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )"))) << "'" << stamp << "'";
}

}  // namespace
