// The loop with what the TLS sockets ask of it: a deadline that ends in a close event, and read
// signalled again for bytes that wait decrypted inside a socket, where epoll cannot see them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/tlscontext.h"
#include "platform/eventloop.h"
#include "support/agentprocess.h"

namespace {

struct Handler : EventHandler {
  std::vector<std::pair<int, int>> events;  // (code, error)
  std::function<void(int, int)> onSocket;
  void SocketEvent(int, int theEvent, int theError) override {
    events.push_back({theEvent, theError});
    if (onSocket) onSocket(theEvent, theError);
  }
  void TimerEvent(unsigned) override {}
};

constexpr int Events = SockEventRead | SockEventWrite | SockEventAccept | SockEventClose;

TEST(EventLoopDeadline, EndsInCloseWithTimedOutUnlessCleared) {
  for (const bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "cleared" : "left");
    Handler handler;
    FakeClock clock;
    EventLoop loop(handler, clock);
    ASSERT_EQ(loop.Open(), 0);
    ipcSocket listener(0, 5);
    ipcSocket peer(listener.ServerAddress(), listener.Port());
    ASSERT_EQ(peer.Connect(), good);
    std::unique_ptr<ipcSocket> accepted(listener.Accept());
    ASSERT_EQ(loop.Watch(accepted->ID(), SockEventRead | SockEventClose), 0);
    loop.Deadline(accepted->ID(), 10000);
    clock.Advance(9999);
    loop.RunOnce(0);
    EXPECT_TRUE(handler.events.empty());
    if (cleared) loop.Deadline(accepted->ID(), 0);
    clock.Advance(1);
    loop.RunOnce(0);
    loop.RunOnce(0);
    if (cleared) {
      EXPECT_TRUE(handler.events.empty());
    } else {
      EXPECT_EQ(handler.events, (std::vector<std::pair<int, int>>{{SockEventClose, ipcErrTimedOut}}));
    }
  }
}

// One TLS record of ten bytes read one byte per read event: after the first read the other nine
// wait inside the socket, and only the socket layer can say so.
TEST(EventLoopTls, DecryptedBytesInsideTheSocketAreSignalled) {
  testsupport::TempDir dir;
  const std::string command = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/make-certs.sh " + dir.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto file = [&](const char* theName) { return (dir.path() / theName).string(); };
  std::string error;
  auto serverTls = ipcTlsContext::Load(ipcTlsContext::server, "", file("server.pem"), file("server.key"), false, error);
  ASSERT_TRUE(serverTls) << error;
  auto clientTls = ipcTlsContext::Load(ipcTlsContext::client, file("ca.pem"), "", "", false, error);
  ASSERT_TRUE(clientTls) << error;

  Handler handler;
  EventLoop loop(handler);
  ASSERT_EQ(loop.Open(), 0);
  ipcSocket listener(0, 5);
  listener.UseTls(serverTls.get());
  ipcSocket peer("127.0.0.1", listener.Port());
  peer.UseTls(clientTls.get(), "127.0.0.1");
  ASSERT_EQ(peer.Connect(), good);
  std::unique_ptr<ipcSocket> accepted(listener.Accept());
  ASSERT_TRUE(accepted && accepted->IsTls());
  ASSERT_EQ(loop.Watch(accepted->ID(), Events), 0);

  // The peer's handshake waits on the loop's side of it, so it runs beside the loop.
  int handshake = bad;
  std::thread client([&] {
    handshake = peer.Handshake(5000);
    if (handshake == good) peer.Write("0123456789", 10);
  });
  std::string received;
  int outcome = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received.size() < 10 && std::chrono::steady_clock::now() < end) {
    loop.RunOnce(20);
    // What the agent's event routing does with each raw event is done here by Filter.
    for (auto& [code, err] : handler.events) {
      int filteredError = err;
      const int event = accepted->Filter(code, filteredError);
      if (const int o = accepted->TakeTlsOutcome()) outcome = o;
      char c;
      if (event == SockEventRead && accepted->Read(&c, 1) == 1) received += c;
    }
    handler.events.clear();
  }
  client.join();
  EXPECT_EQ(handshake, good) << peer.TlsFailure();
  EXPECT_EQ(outcome, 1) << accepted->TlsFailure();
  EXPECT_EQ(received, "0123456789");
}

}  // namespace
