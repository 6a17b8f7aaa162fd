// lis-sim: a small stand-in for the laboratory information system, for trying the agent by hand.
//
//   lis-sim send FILE...      sends the orders in the files to the agent's inbound port and prints
//                             each acknowledgement
//   lis-sim serve PORT        accepts the agent's outbound connection, prints each result and
//                             acknowledges it
//   lis-sim request ID        asks the agent, on its application port, to send pending results now
//
// It speaks through the agent's own socket layer and HL7 codec, so what it prints is what the
// agent's parser sees.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/agentexception.h"
#include "base/charset.h"
#include "hl7/hl7charset.h"
#include "hl7/hl7framer.h"
#include "hl7/hl7message.h"
#include "ipc/ipcsock.h"
#include "ipc/tlscontext.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitRefused = 1;  // an order or request was answered, but not accepted
constexpr int ExitFailed = 2;   // no connection, no answer, unreadable input
constexpr int ExitUsage = 64;

constexpr unsigned short DefaultOrderPort = 5002;  // as in samples/agent.ini
constexpr unsigned short DefaultAppPort = 5003;
constexpr std::size_t RequestSize = 24;  // the application request record

const char* const Usage =
    "usage: lis-sim send [--host H] [--port P] [--timeout S] [--charset C] [TLS] FILE...\n"
    "       lis-sim serve [--answer AA|AE|AR|none] [--text T] [--delay MS] [--count N] [--charset C]\n"
    "                     [TLS] PORT\n"
    "       lis-sim request [--host H] [--port P] [--status FILE] REPORT_ID\n"
    "\n"
    "send     Sends the HL7 orders in each FILE to the agent's inbound port (default host: this\n"
    "         host's name, where the agent listens; default port 5002), one framed message at a\n"
    "         time, and prints each acknowledgement. A file holds one message or several separated\n"
    "         by blank lines; segments end with LF, CR LF or CR. Waits S seconds (default 10) for\n"
    "         each acknowledgement.\n"
    "serve    Listens on PORT (all addresses) for the agent's outbound connection, prints every\n"
    "         result message and answers it: AA by default, or AE/AR with text T, or nothing;\n"
    "         after MS milliseconds when --delay is given. Ends after N results with --count,\n"
    "         otherwise on Ctrl-C.\n"
    "--charset C  utf-8 (default), iso-8859-1 or windows-1252: the IS's character set. send\n"
    "         converts each order from the UTF-8 of its file into C (a character C cannot hold goes\n"
    "         as the HL7 escape of its UTF-8 bytes, \\XE282AC\\ for the euro sign in iso-8859-1);\n"
    "         utf-8 sends the file's bytes as they are. serve reads each result in C and prints it in\n"
    "         UTF-8; in the section text a \\X..\\ escape whose bytes are UTF-8 is shown as its\n"
    "         character, any other stays as it came. Acknowledgements are read in C too, and the\n"
    "         --text of serve's answers is sent in C.\n"
    "TLS      --tls [--ca FILE] [--cert FILE --key FILE]: speak TLS (PEM files). send checks the\n"
    "         agent's certificate against --ca and --host, and presents --cert when asked. serve\n"
    "         presents --cert and, with --ca, requires the agent's certificate to verify against it.\n"
    "request  Sends the 24-byte request 'T' + REPORT_ID to the agent's application port (default\n"
    "         5003) and prints the agent's answer: accepted (0) or rejected (-1). When the agent's\n"
    "         status file (FILE, default agent.status or demo/agent.status here) shows that it is\n"
    "         not connected to the IS, it says the results go out once it is.\n"
    "\n"
    "exit status: 0 all accepted; 1 something was answered with AE/AR or rejected; 2 no connection,\n"
    "no answer or unreadable input; 64 usage.\n";

int usage(const std::string& theProblem) {
  std::cerr << "lis-sim: " << theProblem << "\n\n" << Usage;
  return ExitUsage;
}

bool parseNumber(const std::string& theText, long theMax, long& theValue) {
  if (theText.empty() || theText.size() > 9) return false;
  for (char c : theText)
    if (c < '0' || c > '9') return false;
  theValue = std::stol(theText);
  return theValue <= theMax;
}

std::string localHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "127.0.0.1";
  return name;
}

std::string hl7Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local));
}

// The messages of one file: blank lines separate messages, any line end separates segments, and
// stray framing bytes are dropped so that a captured wire file can be replayed too.
std::vector<std::string> messagesOf(const std::string& theText) {
  std::vector<std::string> messages;
  std::string current;
  std::size_t at = 0;
  while (at <= theText.size()) {
    std::size_t end = theText.find_first_of("\r\n", at);
    if (end == std::string::npos) end = theText.size();
    std::string line = theText.substr(at, end - at);
    std::erase_if(line, [](char c) { return c == '\x0b' || c == '\x1c'; });
    const bool blank = line.find_first_not_of(" \t") == std::string::npos;
    if (blank) {
      if (!current.empty()) messages.push_back(std::move(current));
      current.clear();
    } else {
      current += line;
      current += '\r';
    }
    if (end == theText.size()) break;
    // CR LF is one line end; a lone CR or LF is one too.
    at = end + ((theText[end] == '\r' && end + 1 < theText.size() && theText[end + 1] == '\n') ? 2 : 1);
  }
  if (!current.empty()) messages.push_back(std::move(current));
  return messages;
}

// Field of a parsed message, empty when absent: segment theSegment (from 1), position thePosition.
std::string fieldOf(const HL7Message& theMessage, unsigned long theSegment, unsigned thePosition) {
  if (theSegment > theMessage.ItsSegmentCount()) return std::string();
  return std::string(theMessage.GetSegment(theSegment).GetField(thePosition));
}

// The first segment with this identifier, or 0.
unsigned long findSegment(const HL7Message& theMessage, std::string_view theId) {
  for (unsigned long i = 1; i <= theMessage.ItsSegmentCount(); ++i)
    if (theMessage.GetSegment(i).GetField(1) == theId) return i;
  return 0;
}

// One segment a line; the empty fields a parsed segment ends with are left off.
void printSegments(const HL7Message& theMessage) {
  for (unsigned long i = 1; i <= theMessage.ItsSegmentCount(); ++i) {
    const HL7Segment& s = theMessage.GetSegment(i);
    std::string text = s.AsString();
    while (text.size() > 3 && text.back() == s.Field_sep()) text.pop_back();
    std::cout << "    " << text << '\n';
  }
}

// Text with control bytes shown as <XX>, for data that did not parse.
std::string visible(std::string_view theBytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : theBytes) {
    if (c == '\r') {
      out += "\n    ";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Bytes received from the agent in theCharset, as UTF-8 (utf-8: the bytes as they are).
std::string_view inUtf8(std::string_view theBytes, Charset theCharset, std::string& theBuffer) {
  if (theCharset == Charset::utf8) return theBytes;
  theBuffer.clear();
  appendAsUtf8(theBytes, theCharset, theBuffer);
  return theBuffer;
}

// UTF-8 text (an order file, a --text) in the bytes of theCharset; utf-8 sends them as they are.
std::string inCharset(const std::string& theUtf8, Charset theCharset) {
  return theCharset == Charset::utf8 ? theUtf8 : HL7Charset::encoded(theUtf8, theCharset);
}

struct TlsOptions {
  bool on = false;
  std::string ca, cert, key;
};

// The context for theRole, or null with the reason on stderr.
std::unique_ptr<ipcTlsContext> loadTls(const TlsOptions& theTls, ipcTlsContext::Role theRole) {
  std::string error;
  auto context = ipcTlsContext::Load(theRole, theTls.ca, theTls.cert, theTls.key,
                                     theRole == ipcTlsContext::server && !theTls.ca.empty(), error);
  if (!context) std::cerr << "lis-sim: " << error << '\n';
  return context;
}

// Runs the handshake on a connected socket and says how it went; false when it failed.
bool handshake(ipcSocket& theSocket, const ipcTlsContext* theContext, const char* theHost) {
  if (theContext == nullptr) return true;
  theSocket.UseTls(theContext, theHost);
  if (theSocket.Handshake(10000) != good) {
    std::cerr << "lis-sim: TLS handshake failed: " << theSocket.TlsFailure() << '\n';
    return false;
  }
  const std::string subject = theSocket.TlsPeerSubject();
  std::cout << "  " << theSocket.TlsProtocol() << ", peer certificate "
            << (subject.empty() ? std::string("none") : subject) << '\n';
  // Reads then take what has arrived without waiting for more (readInto polls first).
  theSocket.Unblock();
  return true;
}

// Waits until theSocket has bytes (or its peer closed) and reads what is there into theFramer.
// false on time-out, close or error.
bool readInto(ipcSocket& theSocket, HL7Framer& theFramer, std::chrono::milliseconds theTimeout) {
  if (theSocket.IsTls()) {
    // Non-blocking: decrypted bytes may already wait inside the socket, where poll cannot see them.
    char buffer[16384];
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    for (;;) {
      const long n = theSocket.Read(buffer, long(sizeof buffer));
      if (n > 0) {
        theFramer.Feed(buffer, std::size_t(n));
        return true;
      }
      if (n < 0 || !theSocket.IsConnected()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{theSocket.ID(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    }
  }
  pollfd p{theSocket.ID(), POLLIN, 0};
  if (::poll(&p, 1, int(theTimeout.count())) <= 0) return false;
  // The socket is blocking: ask for what is already there so that Read does not wait for more.
  long available = theSocket.Query();
  if (available <= 0) available = 1;  // readable with nothing queued: the peer closed
  char buffer[16384];
  const long n = theSocket.Read(buffer, available < long(sizeof buffer) ? available : long(sizeof buffer));
  if (n <= 0) return false;
  theFramer.Feed(buffer, std::size_t(n));
  return true;
}

// ---------------------------------------------------------------------------------------------
// send

int sendOrders(const std::string& theHost, unsigned short thePort, long theTimeoutSeconds,
               const std::vector<std::string>& theFiles, const TlsOptions& theTls, Charset theCharset) {
  struct Order {
    std::string file;
    int number;
    std::string text;
  };
  std::vector<Order> orders;
  for (const auto& file : theFiles) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "lis-sim: cannot read " << file << '\n';
      return ExitFailed;
    }
    std::ostringstream text;
    text << in.rdbuf();
    int number = 0;
    for (auto& m : messagesOf(text.str())) orders.push_back({file, ++number, std::move(m)});
    if (number == 0) std::cerr << "lis-sim: " << file << " holds no message\n";
  }
  if (orders.empty()) return ExitFailed;
  std::unique_ptr<ipcTlsContext> tls;
  if (theTls.on && !(tls = loadTls(theTls, ipcTlsContext::client))) return ExitFailed;

  ipcSocket socket(theHost.c_str(), thePort);
  if (!socket || socket.Connect() != good) {
    std::cerr << "lis-sim: cannot connect to " << theHost << " port " << thePort << " (socket error "
              << ipcLastError() << "); is the agent running?\n";
    return ExitFailed;
  }
  std::cout << "connected to " << theHost << " (" << socket.ServerAddress() << ") port " << thePort << '\n';
  if (!handshake(socket, tls.get(), theHost.c_str())) return ExitFailed;

  int status = ExitOk;
  HL7Framer framer;
  for (const auto& order : orders) {
    std::string controlId;
    try {
      controlId = fieldOf(HL7Message(order.text), 1, 10);
    } catch (const IException&) {
      // Sent anyway: how the agent answers a malformed order is worth seeing too.
    }
    std::cout << "\n" << order.file << " #" << order.number << ": sending"
              << (controlId.empty() ? std::string() : " control id " + controlId) << '\n';
    const std::string wire = HL7StartBlock + inCharset(order.text, theCharset) + HL7EndBlock;
    if (!socket.WriteAll(wire, 10000)) {
      std::cerr << "lis-sim: sending failed (socket error " << ipcLastError() << ")\n";
      return ExitFailed;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(theTimeoutSeconds);
    std::string_view reply;
    bool got = false;
    while (!(got = framer.Next(reply))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readInto(socket, framer, left)) break;
    }
    if (!got) {
      std::cout << "  no acknowledgement within " << theTimeoutSeconds << " s"
                << (socket.IsConnected() ? "" : "; the agent closed the connection") << '\n';
      return ExitFailed;
    }
    std::string utf8;
    reply = inUtf8(reply, theCharset, utf8);
    try {
      const HL7Message ack(reply);
      const unsigned long msa = findSegment(ack, "MSA");
      const std::string code = msa ? fieldOf(ack, msa, 2) : std::string();
      const std::string text = msa ? fieldOf(ack, msa, 4) : std::string();
      std::cout << "  acknowledged " << (code.empty() ? "(no MSA-1)" : code);
      if (msa && fieldOf(ack, msa, 3) != controlId) std::cout << " for control id " << fieldOf(ack, msa, 3);
      if (!text.empty()) std::cout << ": " << text;
      std::cout << '\n';
      printSegments(ack);
      if (code != "AA") status = ExitRefused;
    } catch (const IException& e) {
      std::cout << "  unreadable answer (" << e.text() << "):\n    " << visible(reply) << '\n';
      status = ExitRefused;
    }
    std::cout.flush();
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// serve

struct ServeOptions {
  unsigned short port = 0;
  std::string answer = "AA";  // "none": no acknowledgement
  std::string text;
  long delayMs = 0;
  long count = 0;  // 0: until interrupted
  TlsOptions tls;
  Charset charset = Charset::utf8;
};

// theControlId: MSH-10 of the result as received, in the IS's charset.
std::string ackFor(std::string_view theControlId, const ServeOptions& theOptions, long theSequence) {
  HL7Message ack;
  HL7Segment msh(12, HL7DefaultEncoding);
  msh.SetField(1, "MSH", true);
  msh.SetField(2, HL7DefaultEncoding + 1, false);  // MSH-2 is the encoding without the field separator
  msh.SetField(3, "LIS-SIM", true);
  msh.SetField(7, hl7Now(), true);
  msh.SetField(9, "ACK", true);
  msh.SetField(10, "SIM" + std::to_string(theSequence), true);
  msh.SetField(11, "P", true);
  msh.SetField(12, "2.1", true);
  HL7Segment msa(4, HL7DefaultEncoding);
  msa.SetField(1, "MSA", true);
  msa.SetField(2, theOptions.answer, true);
  // The control id goes back byte for byte: the agent matches it exactly.
  msa.SetField(3, std::string(theControlId), false);
  msa.SetField(4, inCharset(theOptions.text, theOptions.charset), true);
  ack.AppendSegment(std::move(msh));
  ack.AppendSegment(std::move(msa));
  return HL7Framer::Frame(ack);
}

void printResult(const HL7Message& theResult) {
  const unsigned long obr = findSegment(theResult, "OBR");
  std::cout << "result " << fieldOf(theResult, 1, 9) << " control id '" << fieldOf(theResult, 1, 10) << "'";
  if (obr) std::cout << ", report " << fieldOf(theResult, obr, 4) << " type " << fieldOf(theResult, obr, 5);
  std::cout << '\n';
  printSegments(theResult);
  // Section text as a reader would see it: one line per line break.
  for (unsigned long i = 1; i <= theResult.ItsSegmentCount(); ++i) {
    const HL7Segment& s = theResult.GetSegment(i);
    if (s.GetField(1) != "OBX" || s.GetField(6).empty()) continue;
    std::string text = HL7Charset::hexEscapesDecoded(s.GetField(6), s.Escape());
    for (std::size_t at; (at = text.find(HL7BreakCode)) != std::string::npos;) text.replace(at, 5, "\n      | ");
    std::cout << "  " << s.GetField(4) << " (OBX-11 " << s.GetField(12) << "):\n      | " << text << '\n';
  }
}

int listenAll(unsigned short thePort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(thePort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int serve(const ServeOptions& theOptions) {
  std::unique_ptr<ipcTlsContext> tls;
  if (theOptions.tls.on && !(tls = loadTls(theOptions.tls, ipcTlsContext::server))) return ExitFailed;
  // Listens on every address: the agent may be told to reach the IS at 127.0.0.1 or at this
  // host's name, and either should find the simulator.
  const int listener = listenAll(theOptions.port);
  if (listener < 0) {
    std::cerr << "lis-sim: cannot listen on port " << theOptions.port << ": " << std::strerror(errno) << '\n';
    return ExitFailed;
  }
  std::cout << "listening on port " << theOptions.port << "; answering "
            << (theOptions.answer == "none" ? std::string("nothing") : theOptions.answer) << '\n';
  std::cout.flush();

  long served = 0;
  while (theOptions.count == 0 || served < theOptions.count) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::cerr << "lis-sim: accept failed: " << std::strerror(errno) << '\n';
      ::close(listener);
      return ExitFailed;
    }
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    ipcSocket connection("lis-sim", address, theOptions.port, fd);
    std::cout << "\nagent connected from " << address << '\n';
    if (!handshake(connection, tls.get(), nullptr)) continue;
    std::cout.flush();

    HL7Framer framer;
    while (theOptions.count == 0 || served < theOptions.count) {
      std::string_view bytes;
      if (!framer.Next(bytes)) {
        if (framer.DiscardOverflow() > 0) {
          std::cout << "message longer than " << HL7MessageMaxLen << " bytes: dropping the connection\n";
          break;
        }
        if (!readInto(connection, framer, std::chrono::hours(24))) break;
        continue;
      }
      ++served;
      std::cout << '\n';
      try {
        std::string utf8;
        const HL7Message result(inUtf8(bytes, theOptions.charset, utf8));
        printResult(result);
        if (theOptions.answer == "none") {
          std::cout << "  (not answered)\n";
        } else {
          if (theOptions.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(theOptions.delayMs));
          // The control id goes back in the bytes it came in, not converted there and back.
          const std::string ack = ackFor(HL7Message(bytes).GetSegment(1).GetField(10), theOptions, served);
          if (!connection.WriteAll(ack, 10000)) {
            std::cout << "  answering failed (socket error " << ipcLastError() << ")\n";
            break;
          }
          std::cout << "  answered " << theOptions.answer << '\n';
        }
      } catch (const IException& e) {
        std::cout << "unreadable message (" << e.text() << "):\n    " << visible(bytes) << '\n';
      }
      std::cout.flush();
    }
    std::cout << "connection closed\n";
    std::cout.flush();
  }
  ::close(listener);
  return ExitOk;
}

// ---------------------------------------------------------------------------------------------
// request

// True when one of theFiles is the status of the agent on application port thePort and says its
// results link is not up. The file holds "pid N", "app_listen_port P" and the status line.
bool notConnected(const std::vector<std::string>& theFiles, unsigned short thePort) {
  for (const auto& file : theFiles) {
    std::ifstream in(file);
    std::string pid, port, line;
    if (!std::getline(in, pid) || !std::getline(in, port) || !std::getline(in, line)) continue;
    if (port != "app_listen_port " + std::to_string(thePort)) continue;
    return line.rfind("results to IS: connected", 0) != 0 && line.rfind("results to IS: waiting for ack", 0) != 0;
  }
  return false;
}

int request(const std::string& theHost, unsigned short thePort, const std::string& theId,
            const std::vector<std::string>& theStatusFiles) {
  char record[RequestSize] = {};
  record[0] = 'T';
  std::memcpy(record + 1, theId.data(), theId.size());

  ipcSocket socket(theHost.c_str(), thePort);
  if (!socket || socket.Connect() != good) {
    std::cerr << "lis-sim: cannot connect to " << theHost << " port " << thePort << " (socket error "
              << ipcLastError() << "); is the agent running?\n";
    return ExitFailed;
  }
  if (socket.Write(record, long(RequestSize)) != long(RequestSize)) {
    std::cerr << "lis-sim: sending failed (socket error " << ipcLastError() << ")\n";
    return ExitFailed;
  }
  // Blocking read of exactly the 4-byte answer; a closed connection gives fewer bytes.
  unsigned char reply[4] = {};
  pollfd p{socket.ID(), POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0 || socket.Read(reply, 4) != 4) {
    std::cerr << "lis-sim: no answer from the agent\n";
    return ExitFailed;
  }
  const auto code = std::int32_t(std::uint32_t(reply[0]) | std::uint32_t(reply[1]) << 8 |
                                 std::uint32_t(reply[2]) << 16 | std::uint32_t(reply[3]) << 24);
  if (code == 0) {
    if (notConnected(theStatusFiles, thePort)) {
      std::cout << "request for report " << theId
                << " accepted; results go out once the agent is connected to the IS\n";
    } else {
      std::cout << "request for report " << theId << " accepted (0): the agent is sending pending results\n";
    }
    return ExitOk;
  }
  std::cout << "request for report " << theId << " rejected (" << code << ")\n";
  return ExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("a command is needed");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << Usage;
    return ExitOk;
  }
  const std::string command = args[0];
  if (command != "send" && command != "serve" && command != "request")
    return usage("unknown command '" + command + "'");

  std::string host = localHostName();
  long port = command == "request" ? DefaultAppPort : DefaultOrderPort;
  long timeout = 10;
  std::vector<std::string> statusFiles = {"agent.status", "demo/agent.status"};
  ServeOptions serveOptions;
  TlsOptions tls;
  Charset charset = Charset::utf8;
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    auto value = [&]() -> const std::string& { return args[++i]; };
    if (a == "--help" || a == "-h") {
      std::cout << Usage;
      return ExitOk;
    } else if (a == "--host" && hasValue && command != "serve") {
      host = value();
    } else if (a == "--port" && hasValue && command != "serve") {
      if (!parseNumber(value(), 65535, port) || port == 0) return usage("bad port '" + args[i] + "'");
    } else if (a == "--status" && hasValue && command == "request") {
      statusFiles = {value()};
    } else if (a == "--timeout" && hasValue && command == "send") {
      if (!parseNumber(value(), 3600, timeout) || timeout == 0) return usage("bad time-out '" + args[i] + "'");
    } else if (a == "--answer" && hasValue && command == "serve") {
      serveOptions.answer = value();
      if (serveOptions.answer != "AA" && serveOptions.answer != "AE" && serveOptions.answer != "AR" &&
          serveOptions.answer != "none")
        return usage("--answer takes AA, AE, AR or none");
    } else if (a == "--text" && hasValue && command == "serve") {
      serveOptions.text = value();
    } else if (a == "--delay" && hasValue && command == "serve") {
      if (!parseNumber(value(), 3600000, serveOptions.delayMs)) return usage("bad delay '" + args[i] + "'");
    } else if (a == "--count" && hasValue && command == "serve") {
      if (!parseNumber(value(), 1000000000, serveOptions.count)) return usage("bad count '" + args[i] + "'");
    } else if (a == "--charset" && hasValue && command != "request") {
      // auto reads the agent's bytes by guessing; the IS knows its charset.
      if (!charsetFromSetting(value(), charset) || charset == Charset::automatic)
        return usage("--charset takes utf-8, iso-8859-1 or windows-1252, not '" + args[i] + "'");
    } else if (a == "--tls" && command != "request") {
      tls.on = true;
    } else if ((a == "--ca" || a == "--cert" || a == "--key") && hasValue && command != "request") {
      (a == "--ca" ? tls.ca : a == "--cert" ? tls.cert : tls.key) = value();
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option '" + a + "' for " + command);
    } else {
      operands.push_back(a);
    }
  }

  if (command == "send") {
    if (operands.empty()) return usage("send needs at least one FILE");
    return sendOrders(host, static_cast<unsigned short>(port), timeout, operands, tls, charset);
  }
  if (command == "serve") {
    long listenPort = 0;
    if (operands.size() != 1 || !parseNumber(operands[0], 65535, listenPort) || listenPort == 0)
      return usage("serve needs one PORT (1-65535)");
    serveOptions.port = static_cast<unsigned short>(listenPort);
    serveOptions.tls = tls;
    serveOptions.charset = charset;
    if (serveOptions.answer != "AA" && serveOptions.text.empty()) serveOptions.text = "refused by lis-sim";
    return serve(serveOptions);
  }
  if (operands.size() != 1) return usage("request needs one REPORT_ID");
  if (operands[0].empty() || operands[0].size() > RequestSize - 1)
    return usage("a report id has 1 to 23 characters");
  return request(host, static_cast<unsigned short>(port), operands[0], statusFiles);
}
