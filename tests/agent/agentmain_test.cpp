#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <vector>

#include "agent/settings.h"
#include "agent/startup.h"
#include "base/utils.h"
#include "support/agentprocess.h"
#include "support/command.h"

namespace {

struct OptionCase {
  const char* name;
  std::vector<const char*> argv;
  std::string option;
};

class CommandLine : public testing::TestWithParam<OptionCase> {};

TEST_P(CommandLine, Option) {
  const OptionCase& c = GetParam();
  EXPECT_EQ(parseOption(int(c.argv.size()), c.argv.data()), c.option);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    testing::Values(OptionCase{"NoArgument", {"/opt/agent"}, ""},
                    OptionCase{"NoServ", {"agent", "/noserv"}, "noserv"},
                    OptionCase{"NoServWithMoreText", {"agent", "/noserv and more"}, "noserv"},
                    OptionCase{"WordWithoutSlash", {"agent", "noserv"}, ""},
                    OptionCase{"OnlyFirstArgumentCounts", {"agent", "x", "/noserv"}, ""},
                    OptionCase{"CaseKept", {"agent", "/NoServ"}, "NoServ"},
                    OptionCase{"SlashAlone", {"agent", "/"}, ""}),
    [](const testing::TestParamInfo<OptionCase>& theInfo) { return std::string(theInfo.param.name); });

TEST(Startup, PathsBesideTheProgram) {
  const struct {
    const char* argv0;
    const char* agentPath;
  } cases[] = {{"/opt/Orvane/Agent", "/opt/Orvane/"}, {"./agent", "./"}, {"agent", ""}, {"bin/x/agent.exe", "bin/x/"}};
  for (const auto& c : cases) {
    const char* argv[] = {c.argv0, "/noserv"};
    const StartupInfo info = readStartupInfo(2, argv);
    EXPECT_EQ(info.fileName, c.argv0);  // as given: no lower-casing, no ".exe"
    EXPECT_EQ(info.agentPath, c.agentPath) << c.argv0;
    EXPECT_EQ(info.option, "noserv");
  }
  const char* missing[] = {"/nonexistent/agent"};
  EXPECT_EQ(readStartupInfo(1, missing).buildDate, "");
}

// The modification time of theFile as the banner shows it.
std::string asctimeOf(const std::string& theFile) {
  struct stat st {};
  if (::stat(theFile.c_str(), &st) != 0) return "";
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  char buffer[64];
  return strip(asctime_r(&local, buffer));
}

TEST(Startup, Banner) {
  const char* argv[] = {ORVANE_AGENT_BIN, "/noserv"};
  const StartupInfo info = readStartupInfo(2, argv);
  EXPECT_EQ(info.buildDate, asctimeOf(ORVANE_AGENT_BIN));
  EXPECT_TRUE(std::regex_match(info.buildDate, std::regex(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
      << info.buildDate;

  std::ostringstream log;
  writeBanner(log, StartupInfo{"", "/a/b/agent", "/a/b/", "Wed Nov 13 09:12:44 1996"});
  const std::string text = log.str();
  ASSERT_GT(text.size(), 18u);
  EXPECT_EQ(text.substr(18),
            "/a/b/agent\n"
            "                  built:  Wed Nov 13 09:12:44 1996\n"
            "                  parameters: ''\n"
            "                  configuration file: /a/b/agent.ini\n");
}

// ---- the built program in a directory of its own ----

const std::string kStamp = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )";

std::string escapeRegex(const std::string& theText) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(theText, special, R"(\$&)");
}

TEST(AgentProgram, BannerAndSettingsInAgentLog) {
  testsupport::AgentProcess agent;
  agent.writeIni("; test\nlis_host = 127.0.0.1\nlis_host_port = 0\nlis_listen_port = 0\napp_listen_port = 0\n"
                 "database = postgresql://agent:topsecret@localhost/none\nspecimen_class = seq9\n");
  agent.start({"/noserv"});
  ASSERT_TRUE(agent.waitForLog("***ERROR*** invalid specimen_class\n")) << agent.log() << agent.err();
  const std::string program = agent.program().string();
  const std::string dir = agent.dir().string() + "/";
  const std::string expected = kStamp + escapeRegex(program + "\n                  built:  " +
                                                    asctimeOf(program) +
                                                    "\n                  parameters: 'noserv'"
                                                    "\n                  configuration file: " +
                                                    dir + "agent.ini\n"
                                                          "   lis_host = 127.0.0.1\n"
                                                          "   lis_host_port = 0\n"
                                                          "   lis_listen_port = 0\n"
                                                          "   app_listen_port = 0\n"
                                                          "   database = postgresql://agent:****@localhost/none\n"
                                                          "   specimen_class = seq9\n"
                                                          "   ***ERROR*** invalid specimen_class\n");
  const std::string log = agent.log();
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + expected))) << log;
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
}

TEST(AgentProgram, MissingIniEndsWithStatus8) {
  testsupport::AgentProcess agent;
  agent.start({"/noserv"});
  const int status = agent.waitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 8);
  EXPECT_TRUE(std::regex_match(agent.err(), std::regex(kStamp + "agentmain: agent\\.ini file not found\\.\n")))
      << agent.err();
  // The banner was written before the settings were looked for.
  EXPECT_NE(agent.log().find("configuration file: " + agent.dir().string() + "/agent.ini"), std::string::npos);
}

// Runs the program with one argument; returns {exit status, stdout}.
testsupport::ToolRun runWith(const char* theArgument) {
  return testsupport::runCommand(std::string("'") + ORVANE_AGENT_BIN + "' " + theArgument);
}

TEST(AgentProgram, VersionAndHelpBeforeAnythingElse) {
  const auto [versionStatus, version] = runWith("--version");
  EXPECT_EQ(versionStatus, 0);
  EXPECT_EQ(version, std::string("Orvane Interface Agent ") + ORVANE_VERSION + "\n");
  for (const char* help : {"--help", "-h"}) {
    const auto [status, text] = runWith(help);
    EXPECT_EQ(status, 0) << help;
    EXPECT_NE(text.find("/noserv"), std::string::npos) << help;
  }
}

}  // namespace
