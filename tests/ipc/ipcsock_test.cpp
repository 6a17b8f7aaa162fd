/*
 * Exercises ipcSocket over loopback: listeners on a system-chosen port, clients by address or
 * name, and accepted connections. Also covers blocking and non-blocking reads and writes, Select,
 * the library reference count, and the mapping of POSIX errors to socket error numbers and text. A
 * failed construction reports itself through rdstate() and leaves an object whose calls return an
 * error code, 0 or null. ConnectedPair gives most tests a listener, a connected client and the
 * accepted socket. RecordingNotifier records the descriptors reported through the static notifier
 * hook, and each test that installs it clears the hook again before the notifier goes out of
 * scope.
 */
#include "ipc/ipcsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/posixsock.h"
#include "support/agentprocess.h"

namespace {

// A connected pair over loopback: an ipcSocket client and the accepted ipcSocket of a listener.
struct ConnectedPair {
  // Port 0 with backlog 5. The constructor body then connects the client to this listener's
  // address and port.
  std::unique_ptr<ipcSocket> listener = std::make_unique<ipcSocket>(0, 5);
  std::unique_ptr<ipcSocket> client;
  std::unique_ptr<ipcSocket> accepted;

  ConnectedPair() {
    client = std::make_unique<ipcSocket>(listener->ServerAddress(), listener->Port());
    // The client must construct in the good state before Connect. The pointer returned by Accept
    // is then owned by accepted.
    EXPECT_EQ(int(client->rdstate()), int(good));
    EXPECT_EQ(client->Connect(), good);
    accepted.reset(listener->Accept());
    EXPECT_NE(accepted, nullptr);
  }
};

struct RecordingNotifier : ipcSocketNotifier {
  std::vector<int> blocked, started;
  // Each callback appends the reported descriptor, so tests can check both the count and the
  // descriptor.
  void SendBlocked(int theDescriptor) noexcept override { blocked.push_back(theDescriptor); }
  void ConnectStarted(int theDescriptor) noexcept override { started.push_back(theDescriptor); }
};

// F_GETFD fails with -1 on a closed descriptor, which tells whether a socket closed its
// descriptor.
bool descriptorOpen(int theDescriptor) { return ::fcntl(theDescriptor, F_GETFD) != -1; }

}  // namespace

// Port() reports the port the system chose for port 0, and a listener's LocalAddress equals its
// ServerAddress.
TEST(IpcSocketListener, PortZeroReportsTheChosenPort) {
  ipcSocket listener(0, 1);
  ASSERT_EQ(int(listener.rdstate()), int(good));
  EXPECT_NE(listener.Port(), 0);
  EXPECT_GT(listener.ID(), 0);
  EXPECT_EQ(listener.Type(), serversocket);
  EXPECT_STRNE(listener.ServerAddress(), "");
  EXPECT_STREQ(listener.LocalAddress(), listener.ServerAddress());
}

// A failed construction must leave an object that answers everything harmlessly, with ID() 0,
// so that registering it fails visibly instead of touching descriptor 0.
TEST(IpcSocketListener, BindConflictGivesBinderrorAndAnInertSocket) {
  ipcSocket first(0, 1);
  ASSERT_EQ(int(first.rdstate()), int(good));
  // The first listener still holds this port, so the second bind fails.
  ipcSocket second(first.Port(), 1);
  EXPECT_EQ(int(second.rdstate()), int(binderror));
  EXPECT_EQ(second.ID(), 0);
  EXPECT_EQ(second.Port(), 0);
  EXPECT_EQ(second.Accept(), nullptr);
  EXPECT_EQ(second.Connect(), binderror);
  EXPECT_EQ(second.Disconnect(), binderror);
  char buffer[4];
  EXPECT_EQ(second.Read(buffer, 4), binderror);
  EXPECT_EQ(second.Write(buffer, 4), binderror);
  EXPECT_EQ(second.Query(), 0);
  EXPECT_EQ(second.IsConnected(), 0);
  EXPECT_EQ(second.ServerName(), nullptr);
  EXPECT_EQ(second.PeerAddress(), nullptr);
  EXPECT_TRUE(!second);
}

// A backlog of 0 is refused, again leaving ID 0.
TEST(IpcSocketListener, BacklogBelowOneIsABadArgument) {
  ipcSocket listener(0, 0);
  EXPECT_EQ(int(listener.rdstate()), int(badargument));
  EXPECT_EQ(listener.ID(), 0);
}

struct ClientCase {
  const char* name;
  const char* server;
  // rdstate() expected right after construction.
  state expected;
};

class IpcSocketClientConstruction : public ::testing::TestWithParam<ClientCase> {};

// Construction resolves the server but does not connect, so IsConnected stays 0. Port 4242 is
// never contacted.
TEST_P(IpcSocketClientConstruction, State) {
  ipcSocket client(GetParam().server, 4242);
  EXPECT_EQ(int(client.rdstate()), int(GetParam().expected));
  if (GetParam().expected == good) {
    EXPECT_EQ(client.Port(), 4242);
    EXPECT_EQ(client.IsConnected(), 0);
    EXPECT_EQ(client.Type(), clientsocket);
  } else {
    EXPECT_EQ(client.ID(), 0);
  }
}

// A null or empty server is a bad argument. A name that does not resolve gives hostbynameerror,
// while dotted text that is no address gives hostbyaddrerror. An address without a reverse name,
// and IPv6 addresses, still construct.
INSTANTIATE_TEST_SUITE_P(
    Cases, IpcSocketClientConstruction,
    ::testing::Values(ClientCase{"NullServer", nullptr, badargument}, ClientCase{"EmptyServer", "", badargument},
                      ClientCase{"LoopbackAddress", "127.0.0.1", good}, ClientCase{"LoopbackName", "localhost", good},
                      ClientCase{"UnresolvableName", "no-such-host.invalid", hostbynameerror},
                      ClientCase{"AddressWithoutReverseName", "192.0.2.1", good},
                      ClientCase{"IPv6Loopback", "::1", good}, ClientCase{"IPv6Address", "2001:db8::20", good},
                      ClientCase{"MalformedDottedForm", "1.2.3.4.5", hostbyaddrerror}),
    [](const auto& info) { return std::string(info.param.name); });

// For a numeric server, ServerAddress and PeerAddress hold the address and ServerName is still
// non-empty. For a name, ServerName keeps the name and ServerAddress holds the resolved address.
// Port 1 is never contacted.
TEST(IpcSocketClient, NamesOfALoopbackClient) {
  ipcSocket byAddress("127.0.0.1", 1);
  EXPECT_STREQ(byAddress.ServerAddress(), "127.0.0.1");
  EXPECT_STRNE(byAddress.ServerName(), "");
  EXPECT_STREQ(byAddress.PeerAddress(), "127.0.0.1");
  ipcSocket byName("localhost", 1);
  EXPECT_STREQ(byName.ServerName(), "localhost");
  EXPECT_STREQ(byName.ServerAddress(), "127.0.0.1");
}

// An address is taken as it is, without a reverse lookup, and may be IPv6.
TEST(IpcSocketClient, ConnectsToAnIPv6Address) {
  // A plain POSIX listener on IPv6 loopback, port 0. getsockname writes the chosen port back into
  // a. The test is skipped when the host has no IPv6 loopback.
  const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (listener >= 0) ::close(listener);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // ServerName stays "::1" because an address is used without a reverse lookup.
  ipcSocket client("::1", ntohs(a.sin6_port));
  ASSERT_EQ(int(client.rdstate()), int(good));
  EXPECT_STREQ(client.ServerName(), "::1");
  EXPECT_STREQ(client.ServerAddress(), "::1");
  EXPECT_EQ(client.Connect(), good);
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

// Connect on a listener gives notclient, and Accept on a client gives nullptr.
TEST(IpcSocketClient, WrongKindOfSocketIsRefused) {
  ipcSocket listener(0, 1);
  EXPECT_EQ(listener.Connect(), notclient);
  ipcSocket client("127.0.0.1", listener.Port());
  EXPECT_EQ(client.Accept(), nullptr);
}

TEST(IpcSocketClient, ConnectRefusedIsConnecterrorWithTheRefusedCode) {
  unsigned short port;
  std::string address;
  {
    ipcSocket listener(0, 1);  // a port that was just free and is closed again
    port = listener.Port();
    address = listener.ServerAddress();
  }
  // Connecting to the freed port is refused, and ipcLastError holds the socket error number
  // ipcErrConnRefused.
  ipcSocket client(address.c_str(), port);
  EXPECT_EQ(client.Connect(), connecterror);
  EXPECT_EQ(ipcLastError(), ipcErrConnRefused);
  EXPECT_EQ(client.IsConnected(), 0);
}

// On a non-blocking client, an unfinished connect returns connecterror with ipcErrWouldBlock and
// reports the descriptor through ConnectStarted. The hook is cleared right after the call.
TEST(IpcSocketClient, NonBlockingConnectTellsTheNotifier) {
  RecordingNotifier notifier;
  ipcSocket::SetNotifier(&notifier);
  ipcSocket listener(0, 1);
  ipcSocket client(listener.ServerAddress(), listener.Port());
  ASSERT_EQ(client.Unblock(), good);
  const int rc = client.Connect();
  ipcSocket::SetNotifier(nullptr);
  if (rc == connecterror) {
    EXPECT_EQ(ipcLastError(), ipcErrWouldBlock);
    EXPECT_EQ(notifier.started, std::vector<int>{client.ID()});
  } else {
    EXPECT_EQ(rc, good);  // the platform may finish a loopback connect at once
  }
}

// The accepted socket is an acceptsocket with the listener's port and address, is connected, and
// has a peer address. operator== tells it apart from the client.
TEST(IpcSocketConnection, AcceptedSocketCarriesTheListenersNameAndPort) {
  ConnectedPair p;
  EXPECT_EQ(p.accepted->Type(), acceptsocket);
  EXPECT_EQ(p.accepted->Port(), p.listener->Port());
  EXPECT_STREQ(p.accepted->ServerAddress(), p.listener->ServerAddress());
  EXPECT_EQ(p.accepted->IsConnected(), 1);
  EXPECT_STRNE(p.accepted->PeerAddress(), "");
  EXPECT_FALSE(*p.accepted == *p.client);
  EXPECT_TRUE(*p.accepted == *p.accepted);
}

// With nothing waiting, a non-blocking Accept returns nullptr and sets ipcErrWouldBlock.
TEST(IpcSocketConnection, AcceptWithNothingWaitingOnANonBlockingListenerIsNull) {
  ipcSocket listener(0, 1);
  ASSERT_EQ(listener.Unblock(), good);
  EXPECT_EQ(listener.Accept(), nullptr);
  EXPECT_EQ(ipcLastError(), ipcErrWouldBlock);
}

// eventually polls until Query reports all 40 bytes waiting. Read then returns those 40 of the 100
// asked. The next read returns 0 with ipcErrWouldBlock while IsConnected stays 1, so a 0 alone
// does not mean the peer closed.
TEST(IpcSocketConnection, PartialReadOnANonBlockingSocketReturnsWhatIsWaiting) {
  ConnectedPair p;
  const std::string sent(40, 'x');
  ASSERT_EQ(p.client->Write(sent.data(), 40), 40);
  ASSERT_EQ(p.accepted->Unblock(), good);
  testsupport::eventually([&] { return p.accepted->Query() >= 40; });
  EXPECT_EQ(p.accepted->Query(), 40);
  char buffer[100];
  EXPECT_EQ(p.accepted->Read(buffer, 100), 40);
  EXPECT_EQ(std::string(buffer, 40), sent);
  EXPECT_EQ(p.accepted->Read(buffer, 100), 0);  // nothing waiting
  EXPECT_EQ(ipcLastError(), ipcErrWouldBlock);
  EXPECT_EQ(p.accepted->IsConnected(), 1);
}

// The data spans more than three osSocket::ChunkSize chunks. The write runs on its own thread so
// that the blocking Read can drain it, and Read returns only once all size bytes have arrived.
TEST(IpcSocketConnection, ReadSpansSeveralChunks) {
  ConnectedPair p;
  const long size = 3 * osSocket::ChunkSize + 123;
  std::string sent(size_t(size), '\0');
  for (long i = 0; i < size; ++i) sent[size_t(i)] = char('a' + i % 26);
  std::thread writer([&] { EXPECT_EQ(p.client->Write(sent.data(), size), size); });
  std::string got(size_t(size), '\0');
  EXPECT_EQ(p.accepted->Read(got.data(), size), size);  // blocking: waits for all of it
  writer.join();
  EXPECT_EQ(got, sent);
}

// The first read after the peer closes returns the 3 waiting bytes and marks the socket
// unconnected. Any later read gives connecterror.
TEST(IpcSocketConnection, ReadAfterPeerCloseReturnsZeroOnceThenConnecterror) {
  ConnectedPair p;
  ASSERT_EQ(p.client->Write("abc", 3), 3);
  p.client.reset();
  char buffer[10];
  EXPECT_EQ(p.accepted->Read(buffer, 10), 3);  // data before the close, then the close itself
  EXPECT_EQ(p.accepted->IsConnected(), 0);
  EXPECT_EQ(p.accepted->Read(buffer, 10), connecterror);
}

// With no data before the close, the first read returns 0 and clears the connection, and the
// second gives connecterror.
TEST(IpcSocketConnection, ReadAfterBareCloseReturnsZeroOnce) {
  ConnectedPair p;
  p.client.reset();
  char buffer[10];
  EXPECT_EQ(p.accepted->Read(buffer, 10), 0);
  EXPECT_EQ(p.accepted->Read(buffer, 10), connecterror);
}

// A null buffer or a negative length gives badargument, and a length of 0 returns 0. An
// unconnected socket returns connecterror even for a length of 0, so the connection check comes
// first.
TEST(IpcSocketConnection, ArgumentChecksOfReadAndWrite) {
  ConnectedPair p;
  char buffer[4];
  EXPECT_EQ(p.accepted->Read(buffer, 0), 0);
  EXPECT_EQ(p.accepted->Read(nullptr, 4), badargument);
  EXPECT_EQ(p.accepted->Read(buffer, -1), badargument);
  EXPECT_EQ(p.accepted->Write(buffer, 0), 0);
  EXPECT_EQ(p.accepted->Write(nullptr, 4), badargument);
  ipcSocket unconnected("127.0.0.1", 1);
  EXPECT_EQ(unconnected.Read(buffer, 0), connecterror);
  EXPECT_EQ(unconnected.Write(buffer, 4), connecterror);
}

// Only an acceptsocket disconnects. The client gets notaccepted and keeps its descriptor open. The
// accepted socket closes, ID() becomes -1 (not the 0 of a failed construction), and a second
// Disconnect gives connecterror.
TEST(IpcSocketConnection, DisconnectOnlyEndsAcceptedSockets) {
  ConnectedPair p;
  const int clientFd = p.client->ID();
  EXPECT_EQ(p.client->Disconnect(), notaccepted);
  EXPECT_TRUE(descriptorOpen(clientFd));
  EXPECT_EQ(p.client->IsConnected(), 1);

  EXPECT_EQ(p.accepted->Disconnect(), good);
  EXPECT_EQ(p.accepted->ID(), -1);
  EXPECT_EQ(p.accepted->IsConnected(), 0);
  EXPECT_EQ(p.accepted->Disconnect(), connecterror);
  // The peer sees the close.
  char buffer[4];
  EXPECT_EQ(p.client->Read(buffer, 4), 0);
}

// The descriptor is read inside the scope and checked after the pair is destroyed.
TEST(IpcSocketConnection, DestructionClosesTheDescriptor) {
  int fd;
  {
    ConnectedPair p;
    fd = p.accepted->ID();
    ASSERT_TRUE(descriptorOpen(fd));
  }
  EXPECT_FALSE(descriptorOpen(fd));
}

// A full send buffer must reach the loop, or the link would never hear that it may write again.
TEST(IpcSocketConnection, WriteThatCannotCompleteReturnsAShortCountAndTellsTheNotifier) {
  // Up to 64 writes of 1 MiB each go to the non-blocking socket until one is short. That short
  // write returns a non-negative count, sets ipcErrWouldBlock and calls SendBlocked exactly once
  // with the socket's descriptor.
  ConnectedPair p;
  ASSERT_EQ(p.accepted->Unblock(), good);
  RecordingNotifier notifier;
  ipcSocket::SetNotifier(&notifier);
  const std::string block(1 << 20, 'z');
  long sent = 0;
  for (int i = 0; i < 64 && notifier.blocked.empty(); ++i) {
    const long n = p.accepted->Write(block.data(), long(block.size()));
    ASSERT_GE(n, 0);
    sent += n;
    if (n < long(block.size())) break;
  }
  ipcSocket::SetNotifier(nullptr);
  EXPECT_EQ(ipcLastError(), ipcErrWouldBlock);
  ASSERT_EQ(notifier.blocked.size(), 1u);
  EXPECT_EQ(notifier.blocked[0], p.accepted->ID());
  EXPECT_GT(sent, 0);
}

// A tool's WriteAll waits while the peer has not read yet, and gives up when nobody reads.
TEST(IpcSocketConnection, WriteAllWaitsForTheReaderAndGivesUpWithoutOne) {
  // The reader thread stops when it has every byte or when Read returns 0 or an error. WriteAll
  // must deliver all 8 MiB within its 30000 limit. With the reader gone and the 50 limit, it
  // returns false.
  ConnectedPair p;
  ASSERT_EQ(p.accepted->Unblock(), good);
  const std::string bytes(8 << 20, 'z');  // far more than the socket buffers hold
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (long n; received.size() < bytes.size() && (n = p.client->Read(buffer, long(sizeof buffer))) > 0;)
      received.append(buffer, std::size_t(n));
  });
  EXPECT_TRUE(p.accepted->WriteAll(bytes, 30000));
  reader.join();
  EXPECT_EQ(received.size(), bytes.size());

  EXPECT_FALSE(p.accepted->WriteAll(bytes, 50));  // the socket fills and nobody reads
}

// The write results are ignored; the test checks only that the process survives writing to a
// closed peer.
TEST(IpcSocketConnection, WriteToAClosedPeerDoesNotRaiseSigpipe) {
  ConnectedPair p;
  p.client.reset();
  const std::string block(1 << 16, 'z');
  for (int i = 0; i < 8; ++i) (void)p.accepted->Write(block.data(), long(block.size()));
  SUCCEED();  // reaching here means SIGPIPE did not end the test program
}

// Select returns -1 for a null socket array, a null state array, or a count of zero or less.
TEST(IpcSocketSelect, Arguments) {
  ipcSocketState states[2];
  ipcSocket* none[1] = {nullptr};
  EXPECT_EQ(ipcSocket::Select(nullptr, 1, 0, states), -1);
  EXPECT_EQ(ipcSocket::Select(none, 1, 0, nullptr), -1);
  EXPECT_EQ(ipcSocket::Select(none, 0, 0, states), -1);
  EXPECT_EQ(ipcSocket::Select(none, -3, 0, states), -1);
}

// Select writes one state per socket and returns how many are readable. The states start as
// exceptpending so that each overwrite is visible. With a zero third argument and no data, it
// returns 0 and socknotready. After one byte reaches b, it returns 1 and only states[1] is
// readable.
TEST(IpcSocketSelect, MarksOnlyReadableSockets) {
  ConnectedPair a;
  ConnectedPair b;
  ipcSocket* sockets[2] = {a.accepted.get(), b.accepted.get()};
  ipcSocketState states[2] = {exceptpending, exceptpending};
  EXPECT_EQ(ipcSocket::Select(sockets, 2, 0, states), 0);
  EXPECT_EQ(states[0], socknotready);
  ASSERT_EQ(b.client->Write("x", 1), 1);
  EXPECT_EQ(ipcSocket::Select(sockets, 2, 2, states), 1);
  EXPECT_EQ(states[0], socknotready);
  EXPECT_EQ(states[1], readable);
}

// Each live ipcSocket, listener or client, raises the count by one until it is destroyed. The
// check is relative to the count before, so sockets living elsewhere do not matter.
TEST(IpcSocketLibrary, ReferenceCountFollowsLiveSockets) {
  const int before = osSocket::ReferenceCount();
  {
    ipcSocket a(0, 1);
    ipcSocket b("127.0.0.1", 1);
    EXPECT_EQ(osSocket::ReferenceCount(), before + 2);
  }
  EXPECT_EQ(osSocket::ReferenceCount(), before);
}

struct ErrnoCase {
  int posix;
  int code;
};

// errno 0 stays 0, and both EAGAIN and EINPROGRESS map to 10035, the would-block number.
TEST(IpcSocketErrors, PosixErrorsBecomeSocketErrorNumbers) {
  const ErrnoCase cases[] = {{0, 0},
                             {ECONNREFUSED, 10061},
                             {EAGAIN, 10035},
                             {EINPROGRESS, 10035},
                             {ECONNRESET, 10054},
                             {ETIMEDOUT, 10060},
                             {EHOSTUNREACH, 10065},
                             {ENETUNREACH, 10051}};
  for (const auto& c : cases) EXPECT_EQ(ipcErrorCode(c.posix), c.code) << "errno " << c.posix;
  // Even an errno outside the table must give a value below 0x10000.
  EXPECT_LT(ipcErrorCode(1023), 0x10000);  // must fit the high half of an event
}

// The text is the number followed by its meaning in parentheses. ipcErrTlsHandshake is 10900,
// which has no errno behind it.
TEST(IpcSocketErrors, TextGivesTheMeaning) {
  EXPECT_EQ(ipcErrorText(10061), "10061 (Connection refused)");
  EXPECT_EQ(ipcErrorText(10024), "10024 (Too many open files)");
  EXPECT_EQ(ipcErrorText(ipcErrTlsHandshake), "10900 (TLS handshake failed)");  // no errno behind it
}
