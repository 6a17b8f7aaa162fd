#pragma once
// Test support: runs the built agent as a person would, in a temporary directory of its own with
// an agent.ini, and talks to it over loopback. Header-only so every test layer can use it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;

// A free loopback port below the kernel's ephemeral range (32768 and up): a port the kernel hands
// out itself can be taken by another test's outgoing connection between this check and the bind.
// Each port is handed out once per process, and reserved against the other test processes on the
// machine (ctest -j, other checkouts) by a lock on a file named after it: a port a test leaves
// unlistened on purpose ("no IS listens there") must not become another test's listener, nor a
// port freed by a killed agent be taken before its restart. The lock goes with the process; only
// the most recent reservations are kept, so a long run does not pile up descriptors.
inline unsigned short freePort() {
  static std::minstd_rand pick(static_cast<unsigned>(::getpid()) * 7919u +
                               static_cast<unsigned>(std::time(nullptr)));
  static std::set<unsigned short> given;
  static std::deque<int> locks;
  const fs::path lockDir = fs::temp_directory_path() / "orvane-test-ports";
  std::error_code ignored;
  fs::create_directories(lockDir, ignored);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<unsigned short>(20000 + pick() % 12000);
    if (given.count(port)) continue;
    // Without a usable lock directory the bind check below is all there is.
    const int lock = ::open((lockDir / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);  // another test process holds it
      continue;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free) {
      if (lock >= 0) ::close(lock);
      continue;
    }
    given.insert(port);
    if (lock >= 0) locks.push_back(lock);
    if (locks.size() > 256) {
      ::close(locks.front());
      locks.pop_front();
    }
    return port;
  }
  throw std::runtime_error("no free loopback port between 20000 and 32000");
}

// How long a wait for something that is due may take before the test gives up. It bounds only a
// failure (a passing test goes on as soon as the thing happens), so it is generous: a loaded
// machine or a sanitized build can be slow by seconds.
inline constexpr std::chrono::seconds kPatience{30};

// Polls theCondition until it holds (true) or theTimeout passes (false).
template <class Condition>
bool eventually(Condition theCondition, std::chrono::milliseconds theTimeout = kPatience) {
  const auto end = std::chrono::steady_clock::now() + theTimeout;
  while (!theCondition()) {
    if (std::chrono::steady_clock::now() >= end) return theCondition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string readFile(const fs::path& thePath) {
  std::ifstream in(thePath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    itsPath = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(itsPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return itsPath; }

 private:
  fs::path itsPath;
};

// The built agent in a temporary directory: agent, agent.ini, agent.log, agent.err and the
// SQLite file zavuda.db all live there.
class AgentProcess {
 public:
  AgentProcess() {
    fs::create_symlink(ORVANE_AGENT_BIN, itsDir.path() / "agent");
  }
  // An agent still running is asked to stop as an operator would, and must end cleanly: status 0.
  // Under the sanitizers that is also where LeakSanitizer reports a leak (the run's stderr, kept
  // in the agent's directory, is shown then).
  ~AgentProcess() {
    if (itsPid <= 0) return;
    const int status = stop(SIGTERM);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the agent did not end cleanly on SIGTERM (wait status " << status << ")\n"
                    << readFile(dir() / "stderr.txt") << "\nagent.err:\n" << err();
    }
  }

  const fs::path& dir() const { return itsDir.path(); }
  fs::path program() const { return itsDir.path() / "agent"; }
  pid_t pid() const { return itsPid; }

  // Writes agent.ini from the given text.
  void writeIni(const std::string& theText) { std::ofstream(dir() / "agent.ini") << theText; }

  // A typical foreground configuration on free loopback ports; extra lines are appended.
  void writeDefaultIni(const std::string& theExtra = std::string()) {
    lisListenPort = freePort();
    appListenPort = freePort();
    if (lisHostPort == 0) lisHostPort = freePort();
    writeIni("lis_host = 127.0.0.1\nlis_host_port = " + std::to_string(lisHostPort) +
             "\nlis_listen_port = " + std::to_string(lisListenPort) +
             "\napp_listen_port = " + std::to_string(appListenPort) + "\n" + theExtra);
  }

  // Starts the agent with the given arguments (default "/noserv"); its directory is the working directory.
  void start(std::vector<std::string> theArgs = {"/noserv"}, std::vector<std::string> theEnv = {}) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      if (::chdir(dir().c_str()) != 0) ::_exit(127);
      for (auto& e : theEnv) ::putenv(e.data());
      std::string prog = program().string();
      std::vector<char*> argv{prog.data()};
      for (auto& a : theArgs) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      const int errors = ::open((dir() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (errors >= 0) ::dup2(errors, 2);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    itsPid = pid;
  }

  // Waits until agent.log (or agent.err) holds theText; false on time-out or when the agent ended.
  bool waitForLog(const std::string& theText, std::chrono::milliseconds theTimeout = kPatience,
                  const char* theFile = "agent.log") {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    while (std::chrono::steady_clock::now() < end) {
      if (readFile(dir() / theFile).find(theText) != std::string::npos) return true;
      if (itsPid > 0 && ::waitpid(itsPid, &itsStatus, WNOHANG) == itsPid) {
        itsPid = -1;
        return readFile(dir() / theFile).find(theText) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Writes the default settings with theExtra, starts, and waits until the IS can send orders.
  bool startServing(const std::string& theExtra) {
    writeDefaultIni(theExtra);
    start();
    return waitForLog("isserver: accepting IS clients on port");
  }

  // Starts with the default flags and waits for the activation line.
  bool startAndWaitActive() {
    start();
    return waitForLog("isagent: Interface Agent activated.");
  }

  // True once the agent takes theSignal as its own event (its loop blocks the signals it watches)
  // or has ended; false after theTimeout. A signal sent before that, early in the start, would end
  // the process by the default action instead.
  bool waitSignalTaken(int theSignal, std::chrono::milliseconds theTimeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    for (;;) {
      if (itsPid <= 0) return true;
      std::ifstream status("/proc/" + std::to_string(itsPid) + "/status");
      unsigned long long blocked = 0;
      bool ended = !status;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:\t", 0) == 0) ended = ended || line[7] == 'Z' || line[7] == 'X';
        if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
      }
      if (ended || (blocked >> (theSignal - 1) & 1) != 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends theSignal (once the agent takes it, but for SIGKILL) and waits for the exit; returns the
  // wait status (use WIFEXITED/WEXITSTATUS).
  int stop(int theSignal = SIGTERM, std::chrono::milliseconds theTimeout = kPatience) {
    if (itsPid <= 0) return itsStatus;
    if (theSignal != SIGKILL) waitSignalTaken(theSignal);
    ::kill(itsPid, theSignal);
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(itsPid, &itsStatus, WNOHANG) == itsPid) {
        itsPid = -1;
        return itsStatus;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(itsPid, SIGKILL);
    ::waitpid(itsPid, &itsStatus, 0);
    itsPid = -1;
    return itsStatus;
  }

  // Waits for the process to end by itself; returns the wait status, or -1 on time-out.
  int waitExit(std::chrono::milliseconds theTimeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    while (itsPid > 0 && std::chrono::steady_clock::now() < end) {
      if (::waitpid(itsPid, &itsStatus, WNOHANG) == itsPid) {
        itsPid = -1;
        return itsStatus;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return itsPid > 0 ? -1 : itsStatus;
  }

  std::string log() const { return readFile(dir() / "agent.log"); }
  std::string err() const { return readFile(dir() / "agent.err"); }

  unsigned short lisListenPort = 0;  // the agent's inbound port
  unsigned short appListenPort = 0;  // the agent's application port
  unsigned short lisHostPort = 0;    // where the agent connects to the IS (set before writeDefaultIni to choose)

 private:
  TempDir itsDir;
  pid_t itsPid = -1;
  int itsStatus = 0;
};

// A blocking loopback TCP connection with time-outs, for playing the IS or an application.
class LoopbackClient {
 public:
  LoopbackClient() = default;
  explicit LoopbackClient(int theFd) : itsFd(theFd) {}
  ~LoopbackClient() { close(); }
  LoopbackClient(LoopbackClient&& o) noexcept : itsFd(std::exchange(o.itsFd, -1)) {}
  LoopbackClient& operator=(LoopbackClient&& o) noexcept {
    close();
    itsFd = std::exchange(o.itsFd, -1);
    return *this;
  }

  // Connects to 127.0.0.1:thePort, retrying until theTimeout passes.
  bool connect(unsigned short thePort, std::chrono::milliseconds theTimeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    do {
      close();
      itsFd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(thePort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(itsFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    close();
    return false;
  }

  bool send(const std::string& theBytes) {
    std::size_t done = 0;
    while (done < theBytes.size()) {
      const ssize_t n = ::send(itsFd, theBytes.data() + done, theBytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

  // Sends theMessage framed as 0x0B ... 0x1C 0x0D (segments separated by CR as given).
  bool sendFramed(const std::string& theMessage) { return send("\x0b" + theMessage + "\x1c\x0d"); }

  // Reads until theDelimiter has arrived; returns everything read up to and including it, or what
  // arrived before the time-out or the peer's close.
  std::string readUntil(const std::string& theDelimiter,
                        std::chrono::milliseconds theTimeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    for (;;) {
      const auto at = itsPending.find(theDelimiter);
      if (at != std::string::npos) {
        std::string out = itsPending.substr(0, at + theDelimiter.size());
        itsPending.erase(0, at + theDelimiter.size());
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) {
        return std::exchange(itsPending, std::string());
      }
    }
  }

  // One framed message (start block to end block inclusive), or what arrived before the time-out.
  std::string readFramed(std::chrono::milliseconds theTimeout = kPatience) {
    return readUntil("\x1c\x0d", theTimeout);
  }

  // Reads exactly theCount bytes or fewer on time-out/close.
  std::string readExactly(std::size_t theCount, std::chrono::milliseconds theTimeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    while (itsPending.size() < theCount) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) break;
    }
    std::string out = itsPending.substr(0, std::min(theCount, itsPending.size()));
    itsPending.erase(0, out.size());
    return out;
  }

  // True when the peer closed the connection within theTimeout (data read meanwhile is kept).
  bool waitClosed(std::chrono::milliseconds theTimeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{itsFd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(itsFd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      itsPending.append(buffer, std::size_t(n));
    }
  }

  int fd() const { return itsFd; }
  void close() {
    if (itsFd >= 0) ::close(itsFd);
    itsFd = -1;
  }

 private:
  bool readSome(std::chrono::milliseconds theTimeout) {
    pollfd p{itsFd, POLLIN, 0};
    if (::poll(&p, 1, int(theTimeout.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(itsFd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    itsPending.append(buffer, std::size_t(n));
    return true;
  }

  int itsFd = -1;
  std::string itsPending;
};

// A listening socket on 127.0.0.1 that plays the IS for the agent's outbound link.
class LoopbackListener {
 public:
  explicit LoopbackListener(unsigned short thePort) {
    itsFd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(itsFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(thePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(itsFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(itsFd, 16) != 0)
      throw std::runtime_error("cannot listen on port " + std::to_string(thePort));
  }
  ~LoopbackListener() { ::close(itsFd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Accepts one connection within theTimeout; an unconnected client (fd() < 0) on time-out.
  LoopbackClient accept(std::chrono::milliseconds theTimeout = kPatience) {
    pollfd p{itsFd, POLLIN, 0};
    if (::poll(&p, 1, int(theTimeout.count())) <= 0) return LoopbackClient();
    return LoopbackClient(::accept(itsFd, nullptr, nullptr));
  }

 private:
  int itsFd = -1;
};

}  // namespace testsupport
