// orvane-load: sends orders to the agent's inbound port over one connection, one at a time,
// waiting for each acknowledgement, and reports throughput, latency and the acknowledgement codes.
//
//   orvane-load [-h host] [-p port] [-n count] [-r report-id-prefix] [-t timeout-seconds] [-f file]
//               [--charset utf-8|iso-8859-1|windows-1252]
//
// Without -f it sends count generated typical orders, each a new case with its own report id
// (prefix + sequence number). With -f it sends the messages of the file in order (count times
// round, default once): framed messages (0x0B ... 0x1C 0x0D), or plain text with one segment per
// line and a blank line between messages. --charset sends each order in that charset, converted
// from the UTF-8 of its source (a character the charset lacks as the HL7 escape \X..\ of its UTF-8
// bytes); utf-8, the default, sends the bytes as they are.
// Exit status: 0 when every order was acknowledged "AA", 1 otherwise, 2 on a usage or connect error.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "hl7/hl7charset.h"
#include "support/testorders.h"

namespace {

constexpr char kStart = '\x0B';
constexpr std::string_view kEnd = "\x1C\x0D";
constexpr std::size_t kMaxAck = 65536;  // an acknowledgement longer than this is a protocol error

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "5000";
  long count = 1000;
  bool countGiven = false;
  std::string prefix;
  int timeoutSeconds = 30;
  std::string file;
  Charset charset = Charset::utf8;
};

void usage() {
  std::cerr << "usage: orvane-load [-h host] [-p port] [-n count] [-r report-id-prefix] [-t timeout-seconds] "
               "[-f file]\n"
               "                   [--charset utf-8|iso-8859-1|windows-1252]\n";
}

bool parseOptions(int argc, char** argv, Options& theOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "-h") {
      theOptions.host = value;
    } else if (arg == "-p") {
      theOptions.port = value;
    } else if (arg == "-n") {
      theOptions.count = std::strtol(value, nullptr, 10);
      theOptions.countGiven = true;
      if (theOptions.count <= 0) return false;
    } else if (arg == "-r") {
      theOptions.prefix = value;
    } else if (arg == "-t") {
      theOptions.timeoutSeconds = std::atoi(value);
      if (theOptions.timeoutSeconds <= 0) return false;
    } else if (arg == "-f") {
      theOptions.file = value;
    } else if (arg == "--charset") {
      if (!charsetFromSetting(value, theOptions.charset) || theOptions.charset == Charset::automatic) {
        std::cerr << "orvane-load: --charset takes utf-8, iso-8859-1 or windows-1252, not '" << value << "'\n";
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

int connectTo(const Options& theOptions) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(theOptions.host.c_str(), theOptions.port.c_str(), &hints, &found);
  if (rc != 0) {
    std::cerr << "orvane-load: cannot resolve " << theOptions.host << ": " << ::gai_strerror(rc) << "\n";
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    std::cerr << "orvane-load: cannot connect to " << theOptions.host << ":" << theOptions.port << ": "
              << std::strerror(errno) << "\n";
    return -1;
  }
  // Each order is one write followed by a wait: without this the small writes would sit in Nagle's queue.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The typical order: patient, location, new accession, one part, one two-line section.
std::string typicalOrder(long theSequence, const std::string& theReportId) {
  char now[16];
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  std::strftime(now, sizeof now, "%Y%m%d%H%M%S", &local);
  return kStart + testorders::typical(std::to_string(theSequence), theReportId, now) + std::string(kEnd);
}

// Splits a file into wire messages: framed messages as they are, or blank-line separated plain text.
std::vector<std::string> messagesOfFile(const std::string& theText) {
  std::vector<std::string> out;
  if (theText.find(kStart) != std::string::npos) {
    std::size_t at = 0;
    for (;;) {
      const std::size_t start = theText.find(kStart, at);
      if (start == std::string::npos) break;
      const std::size_t end = theText.find(kEnd, start);
      if (end == std::string::npos) break;
      out.push_back(theText.substr(start, end + kEnd.size() - start));
      at = end + kEnd.size();
    }
    return out;
  }
  std::istringstream in(theText);
  std::string line, message;
  auto flush = [&] {
    if (!message.empty()) out.push_back(kStart + message + std::string(kEnd));
    message.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
    } else {
      message += line;
      message += '\r';
    }
  }
  flush();
  return out;
}

// MSH-10 of a wire message, for matching the acknowledgement's MSA-2.
std::string controlId(std::string_view theMessage) {
  const std::size_t msh = theMessage.find("MSH");
  if (msh == std::string_view::npos || msh + 3 >= theMessage.size()) return {};
  const char sep = theMessage[msh + 3];
  // The separator after "MSH" is MSH-1 itself, so MSH-10 follows the ninth separator.
  std::size_t at = msh + 3;
  for (int field = 2; field < 10; ++field) {
    at = theMessage.find(sep, at + 1);
    if (at == std::string_view::npos) return {};
  }
  const std::size_t end = theMessage.find_first_of(std::string{sep, '\r'}, at + 1);
  return std::string(theMessage.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
}

bool sendAll(int theFd, std::string_view theBytes) {
  while (!theBytes.empty()) {
    const ssize_t n = ::send(theFd, theBytes.data(), theBytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    theBytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads one framed acknowledgement into theAck; theBuffer keeps what arrived after it.
// false on time-out, close or an overlong reply.
bool readAck(int theFd, std::string& theBuffer, std::string& theAck, int theTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(theTimeoutMs);
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t end = theBuffer.find(kEnd, scanned);
    if (end != std::string::npos) {
      theAck.assign(theBuffer, 0, end + kEnd.size());
      theBuffer.erase(0, end + kEnd.size());
      return true;
    }
    if (theBuffer.size() > kMaxAck) return false;
    scanned = theBuffer.empty() ? 0 : theBuffer.size() - 1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{theFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(theFd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    theBuffer.append(chunk, std::size_t(n));
  }
}

// {MSA-1, MSA-2} of an acknowledgement; empty texts when there is no MSA segment.
std::pair<std::string, std::string> ackCode(std::string_view theAck) {
  const std::size_t msa = theAck.find("MSA");
  if (msa == std::string_view::npos || msa + 3 >= theAck.size()) return {};
  const char sep = theAck[msa + 3];
  const std::string stops{sep, '\r', '\x1C'};
  const std::size_t codeEnd = theAck.find_first_of(stops, msa + 4);
  std::string code(theAck.substr(msa + 4, codeEnd == std::string_view::npos ? codeEnd : codeEnd - msa - 4));
  std::string id;
  if (codeEnd != std::string_view::npos && theAck[codeEnd] == sep) {
    const std::size_t idEnd = theAck.find_first_of(stops, codeEnd + 1);
    id = theAck.substr(codeEnd + 1, idEnd == std::string_view::npos ? idEnd : idEnd - codeEnd - 1);
  }
  return {code, id};
}

double percentile(std::vector<double>& theSorted, double theFraction) {
  if (theSorted.empty()) return 0;
  const std::size_t index = std::min(theSorted.size() - 1, std::size_t(theFraction * double(theSorted.size())));
  return theSorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    usage();
    return 2;
  }
  std::vector<std::string> fileMessages;
  if (!options.file.empty()) {
    std::ifstream in(options.file, std::ios::binary);
    if (!in) {
      std::cerr << "orvane-load: cannot read " << options.file << "\n";
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    fileMessages = messagesOfFile(text.str());
    if (fileMessages.empty()) {
      std::cerr << "orvane-load: no messages in " << options.file << "\n";
      return 2;
    }
    if (!options.countGiven) options.count = 1;
  }
  if (options.prefix.empty()) options.prefix = "LOAD" + std::to_string(std::time(nullptr)) + "-";

  const int fd = connectTo(options);
  if (fd < 0) return 2;

  long aa = 0, ae = 0, ar = 0, other = 0, mismatched = 0, sent = 0;
  bool lost = false;
  std::vector<double> latencies;
  const long total = fileMessages.empty() ? options.count : options.count * long(fileMessages.size());
  latencies.reserve(std::size_t(total));
  std::string pending, ack, message;
  const auto begin = std::chrono::steady_clock::now();
  for (long i = 0; i < total && !lost; ++i) {
    if (fileMessages.empty()) {
      message = typicalOrder(i + 1, options.prefix + std::to_string(i + 1));
    } else {
      message = fileMessages[std::size_t(i) % fileMessages.size()];
    }
    // Framing bytes are ASCII: the framed message converts as a whole.
    if (options.charset != Charset::utf8) message = HL7Charset::encoded(message, options.charset);
    const auto t0 = std::chrono::steady_clock::now();
    if (!sendAll(fd, message)) {
      std::cerr << "orvane-load: connection lost while sending order " << i + 1 << "\n";
      lost = true;
      break;
    }
    ++sent;
    if (!readAck(fd, pending, ack, options.timeoutSeconds * 1000)) {
      std::cerr << "orvane-load: no acknowledgement for order " << i + 1 << " within " << options.timeoutSeconds
                << " s\n";
      lost = true;
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    const auto [code, id] = ackCode(ack);
    if (id != controlId(message)) ++mismatched;
    if (code == "AA") {
      ++aa;
    } else if (code == "AE") {
      ++ae;
    } else if (code == "AR") {
      ++ar;
    } else {
      ++other;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ::close(fd);

  std::sort(latencies.begin(), latencies.end());
  const long acked = long(latencies.size());
  std::printf("orders sent %ld, acknowledged %ld in %.3f s: %.1f orders/s\n", sent, acked, seconds,
              seconds > 0 ? double(acked) / seconds : 0.0);
  std::printf("latency us: p50 %.0f  p99 %.0f  max %.0f\n", percentile(latencies, 0.50),
              percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
  std::printf("AA %ld  AE %ld  AR %ld  other %ld  control id mismatches %ld  unanswered %ld\n", aa, ae, ar, other,
              mismatched, sent - acked);
  return (aa == total && mismatched == 0) ? 0 : 1;
}
