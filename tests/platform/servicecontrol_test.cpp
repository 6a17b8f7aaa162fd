/*
 * Tests the service-manager helpers. SdNotify is checked against a real Unix datagram socket named
 * by NOTIFY_SOCKET, StatusDatagram for the text it builds for each service state, ExitStatusFor
 * for how it maps error numbers to exit statuses, and ErrorHandler for logging and then throwing
 * FatalError. The fixture clears NOTIFY_SOCKET after each test so that no test sees another's
 * setting.
 */
#include "base/fatalerror.h"
#include "platform/servicecontrol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/settings.h"
#include "platform/sdnotify.h"
#include "support/agentprocess.h"

namespace {

// A datagram socket standing in for the service manager.
class NotifyReceiver {
 public:
  // A name starting with '@' is bound in the abstract namespace: its first byte becomes NUL and
  // the length counts no terminator. A path in the file system counts its trailing NUL, so a path
  // of 20 characters binds with offsetof(sun_path) + 21.
  explicit NotifyReceiver(const std::string& thePath) {
    itsFd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, thePath.data(), thePath.size());
    if (thePath[0] == '@') a.sun_path[0] = '\0';
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + thePath.size() + (thePath[0] == '@' ? 0 : 1));
    EXPECT_EQ(::bind(itsFd, reinterpret_cast<sockaddr*>(&a), length), 0);
  }
  ~NotifyReceiver() { ::close(itsFd); }
  // MSG_DONTWAIT makes an empty queue return "" at once instead of blocking, so a second next()
  // returning "" shows that only one datagram was sent.
  std::string next() {
    char buffer[512];
    const ssize_t n = ::recv(itsFd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }

 private:
  int itsFd;
};

class SdNotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  testsupport::TempDir dir;
};

TEST_F(SdNotifyTest, SendsOneDatagramToThePathSocket) {
  const std::string path = (dir.path() / "notify").string();
  NotifyReceiver receiver(path);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(SdNotifyAvailable());
  EXPECT_EQ(SdNotify("READY=1\nSTATUS=Running"), 0);
  EXPECT_EQ(receiver.next(), "READY=1\nSTATUS=Running");
  EXPECT_EQ(receiver.next(), "");
}

TEST_F(SdNotifyTest, SendsToAnAbstractSocket) {
  // The process id makes the abstract name differ between test processes running at the same time.
  const std::string name = "@orvane-notify-test-" + std::to_string(::getpid());
  NotifyReceiver receiver(name);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_EQ(SdNotify("STOPPING=1"), 0);
  EXPECT_EQ(receiver.next(), "STOPPING=1");
}

// Without NOTIFY_SOCKET the result is ENOENT, a path with nothing bound gives a nonzero error, and
// a relative path gives EINVAL.
TEST_F(SdNotifyTest, FailuresAreReported) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(SdNotifyAvailable());
  EXPECT_EQ(SdNotify("READY=1"), ENOENT);
  ::setenv("NOTIFY_SOCKET", (dir.path() / "nobody-listens").c_str(), 1);
  EXPECT_NE(SdNotify("READY=1"), 0);
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_EQ(SdNotify("READY=1"), EINVAL);
}

// Only the running state adds READY=1, and only stop-pending adds STOPPING=1. A given line
// replaces "Running", the check point shows only while starting, and a nonzero exit code is
// appended.
TEST(ServiceStatus, DatagramPerState) {
  struct Case {
    unsigned long state, exitCode, checkPoint;
    const char* line;
    const char* expected;
  } cases[] = {
      {SERVICE_START_PENDING, 0, 2, "", "STATUS=Starting (step 2)"},
      {SERVICE_RUNNING, 0, 0, "IS link connected", "READY=1\nSTATUS=IS link connected"},
      {SERVICE_RUNNING, 0, 0, "", "READY=1\nSTATUS=Running"},
      {SERVICE_PAUSE_PENDING, 0, 1, "", "STATUS=Pausing"},
      {SERVICE_PAUSED, 0, 0, "", "STATUS=Paused"},
      {SERVICE_CONTINUE_PENDING, 0, 1, "", "STATUS=Continuing"},
      {SERVICE_STOP_PENDING, 0, 1, "", "STOPPING=1\nSTATUS=Stopping"},
      {SERVICE_STOPPED, 0, 0, "", "STATUS=Stopped"},
      {SERVICE_STOPPED, 8, 0, "", "STATUS=Stopped (error 8)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatusDatagram(c.state, c.exitCode, c.checkPoint, c.line), c.expected) << "state " << c.state;
}

// An error number that is a multiple of 256 must not end the process with status 0 (success).
TEST(ServiceStatus, ExitStatusForErrorNumbers) {
  EXPECT_EQ(ExitStatusFor(0), 0);
  EXPECT_EQ(ExitStatusFor(8), 8);
  // 256 & 0xFF and 512 & 0xFF are both 0, which would read as success, so both map to 1. Small
  // numbers such as 8 pass through unchanged.
  EXPECT_EQ(ExitStatusFor(256), 1);
  EXPECT_EQ(ExitStatusFor(512), 1);
  EXPECT_EQ(ExitStatusFor(ErrorServiceNotStarted), int(ErrorServiceNotStarted & 0xFF));
}

// The process ends at the top, with the status the fatal error carries.
TEST(ServiceStatus, ErrorHandlerLogsAndEndsWithTheErrorNumber) {
  testsupport::TempDir dir;
  const auto log = dir.path() / "agent.log";
  // osLog is pointed at a file so that the text ErrorHandler logs can be read back after it
  // throws.
  osLog.open(log);
  try {
    ErrorHandler("In StartServiceCtrlDispatcher", 1024);
    ADD_FAILURE() << "ErrorHandler returned";
  } catch (const FatalError& e) {
    // 1024 is also a multiple of 256, so the FatalError is expected to carry exit status 1.
    EXPECT_EQ(e.exitStatus(), 1);
  }
  osLog.close();
  const std::string text = testsupport::readFile(log);
  EXPECT_NE(text.find("agentmain: ErrorHandler: In StartServiceCtrlDispatcher\n   Error number: 1024\n"),
            std::string::npos)
      << text;
}

}  // namespace
