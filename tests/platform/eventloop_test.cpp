/*
 * Tests EventLoop against real loopback ipcSocket connections and a FakeClock. Recorder logs every
 * socket, timer and signal callback as a Seen record in arrival order. Its optional hooks let a
 * test act from inside a callback: accept, read, unwatch, or kill timers. The fixture opens the
 * loop in SetUp. runUntil turns the loop until enough events arrive, and settle then turns it a
 * little longer to show that nothing else comes. Timers follow only clock.Advance, so timer tests
 * turn the loop with RunOnce(0) and never wait.
 */
#include "platform/eventloop.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Timer and signal records use descriptor -1 and carry the timer id or signal number in code. The
// defaulted == lets whole vectors be compared, and operator<< makes gtest print any mismatch
// readably.
struct Seen {
  char kind;  // 's' socket, 't' timer, 'g' signal
  int descriptor;
  int code;
  int error;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.kind << "(" << s.descriptor << "," << s.code << "," << s.error << ")";
}

struct Recorder : EventHandler {
  std::vector<Seen> seen;
  std::function<void(int, int, int)> onSocket;
  std::function<void(unsigned)> onTimer;
  // Each event is recorded before the hook runs, so a hook that acts on the loop still sees its
  // own event first in seen.
  void SocketEvent(int d, int e, int err) override {
    seen.push_back({'s', d, e, err});
    if (onSocket) onSocket(d, e, err);
  }
  void TimerEvent(unsigned id) override {
    seen.push_back({'t', -1, int(id), 0});
    if (onTimer) onTimer(id);
  }
  void SignalEvent(int s) override { seen.push_back({'g', -1, s, 0}); }
};

Seen sock(int d, int e, int err = 0) { return {'s', d, e, err}; }
Seen timer(unsigned id) { return {'t', -1, int(id), 0}; }

class EventLoopTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test at once if the loop cannot be opened.
  void SetUp() override { ASSERT_EQ(loop.Open(), 0); }

  // Turns the loop until theCount events were seen or two seconds passed.
  void runUntil(std::size_t theCount) {
    // The two-second cap runs on the real steady clock, not the FakeClock, so it holds even though
    // the loop's timers never move by themselves.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (rec.seen.size() < theCount && std::chrono::steady_clock::now() < end) loop.RunOnce(20);
  }
  // Turns the loop for a short while expecting nothing more.
  void settle() {
    // Five turns of 10 ms each give about 50 ms for any stray event to show up.
    for (int i = 0; i < 5; ++i) loop.RunOnce(10);
  }

  // rec and clock are declared before loop because members are built in declaration order and loop
  // is given both of them.
  Recorder rec;
  FakeClock clock;
  EventLoop loop{rec, clock};
};

constexpr int ServerEvents = 0x2B;  // read, write, accept, close
constexpr int ClientEvents = 0x33;  // read, write, connect, close

// The full life of an inbound connection, with the peer writing and closing before the loop ever
// runs: the order must still be read before the close is reported.
TEST_F(EventLoopTest, AcceptWriteReadCloseInOrder) {
  ipcSocket listener(0, 5);
  ASSERT_EQ(loop.Watch(listener.ID(), ServerEvents), 0);
  auto peer = std::make_unique<ipcSocket>(listener.ServerAddress(), listener.Port());
  ASSERT_EQ(peer->Connect(), good);
  ASSERT_EQ(peer->Write("order", 5), 5);
  peer.reset();  // the peer closes right after its order, before the loop runs

  // The accepted socket is created and watched from inside the accept callback, so its own events
  // follow in later turns.
  std::unique_ptr<ipcSocket> accepted;
  std::string received;
  rec.onSocket = [&](int d, int e, int) {
    if (e == SockEventAccept) {
      accepted.reset(listener.Accept());
      ASSERT_NE(accepted, nullptr);
      ASSERT_EQ(loop.Watch(accepted->ID(), ServerEvents), 0);
    } else if (e == SockEventRead && accepted && d == accepted->ID()) {
      char buffer[64];
      const long n = accepted->Read(buffer, sizeof buffer);
      if (n > 0) received.append(buffer, size_t(n));
    }
  };
  // Four events are expected: accept, then write, read and close on the accepted socket. The read
  // comes before the close even though the peer had already closed.
  runUntil(4);
  settle();
  const int a = accepted->ID();
  EXPECT_EQ(rec.seen, (std::vector<Seen>{sock(listener.ID(), SockEventAccept), sock(a, SockEventWrite),
                                         sock(a, SockEventRead), sock(a, SockEventClose)}));
  EXPECT_EQ(received, "order");
}

// The socket is watched without write events, so every event is a read. Ten one-byte reads need
// ten read events, and exactly ten arrive, so the loop signals read again while data remains after
// a partial read.
TEST_F(EventLoopTest, ReadIsSignalledAgainAfterAPartialRead) {
  ipcSocket listener(0, 5);
  ipcSocket peer(listener.ServerAddress(), listener.Port());
  ASSERT_EQ(peer.Connect(), good);
  std::unique_ptr<ipcSocket> accepted(listener.Accept());
  ASSERT_EQ(loop.Watch(accepted->ID(), ServerEvents & ~SockEventWrite), 0);
  ASSERT_EQ(peer.Write("0123456789", 10), 10);
  std::string received;
  rec.onSocket = [&](int, int e, int) {
    char c;
    if (e == SockEventRead && accepted->Read(&c, 1) == 1) received += c;
  };
  runUntil(10);
  settle();
  EXPECT_EQ(received, "0123456789");
  EXPECT_EQ(rec.seen.size(), 10u);
}

// An owner that ignores a read event must not keep the loop spinning on the unread data.
TEST_F(EventLoopTest, UnreadDataIsNotSignalledAgainUntilTheOwnerReads) {
  ipcSocket listener(0, 5);
  ipcSocket peer(listener.ServerAddress(), listener.Port());
  ASSERT_EQ(peer.Connect(), good);
  std::unique_ptr<ipcSocket> accepted(listener.Accept());
  ASSERT_EQ(loop.Watch(accepted->ID(), SockEventRead | SockEventClose), 0);
  ASSERT_EQ(peer.Write("abc", 3), 3);
  runUntil(1);
  settle();
  EXPECT_EQ(rec.seen, (std::vector<Seen>{sock(accepted->ID(), SockEventRead)}));
  char c;
  ASSERT_EQ(accepted->Read(&c, 1), 1);
  runUntil(2);
  EXPECT_EQ(rec.seen.size(), 2u);
}

// codes lists the event codes expected on the client in order. error is expected only on the
// connect event; all others carry 0.
struct ConnectCase {
  const char* name;
  bool listening;
  std::vector<int> codes;
  int error;
};

class EventLoopConnect : public EventLoopTest, public ::testing::WithParamInterface<ConnectCase> {};

// Without a listener the port has nothing behind it. Connect may finish at once or fail with
// would-block; either way the outcome is expected as a connect event carrying the case's error.
TEST_P(EventLoopConnect, OutcomeArrivesAsConnectEvent) {
  unsigned short port;
  std::unique_ptr<ipcSocket> listener = std::make_unique<ipcSocket>(0, 5);
  port = listener->Port();
  const std::string address = listener->ServerAddress();
  if (!GetParam().listening) listener.reset();
  ipcSocket client(address.c_str(), port);
  ASSERT_EQ(loop.Watch(client.ID(), ClientEvents), 0);
  const int rc = client.Connect();
  if (rc != good) EXPECT_EQ(ipcLastError(), ipcErrWouldBlock);
  runUntil(GetParam().codes.size());
  settle();
  std::vector<Seen> expected;
  for (int code : GetParam().codes) expected.push_back(sock(client.ID(), code, code == SockEventConnect ? GetParam().error : 0));
  EXPECT_EQ(rec.seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLoopConnect,
                         ::testing::Values(ConnectCase{"Accepted", true, {SockEventConnect, SockEventWrite}, 0},
                                           ConnectCase{"Refused", false, {SockEventConnect}, 10061}),
                         [](const auto& info) { return std::string(info.param.name); });

// Write is expected once after Watch and not on later turns. The test then fills the send buffer
// with 1 MiB (1048576-byte) blocks until a Write returns less than a full block, and expects no
// new event while the buffer stays full.
TEST_F(EventLoopTest, WriteIsSignalledOnceAfterASendThatCouldNotComplete) {
  ipcSocket listener(0, 5);
  ipcSocket peer(listener.ServerAddress(), listener.Port());
  ASSERT_EQ(peer.Connect(), good);
  std::unique_ptr<ipcSocket> accepted(listener.Accept());
  ASSERT_EQ(loop.Watch(accepted->ID(), ServerEvents), 0);
  runUntil(1);
  ASSERT_EQ(rec.seen, (std::vector<Seen>{sock(accepted->ID(), SockEventWrite)}));
  settle();
  EXPECT_EQ(rec.seen.size(), 1u) << "write must not be signalled on every turn";

  const std::string block(1 << 20, 'z');
  long total = 0;
  for (;;) {
    const long n = accepted->Write(block.data(), long(block.size()));
    total += n;
    if (n < long(block.size())) break;
  }
  settle();
  EXPECT_EQ(rec.seen.size(), 1u);
  // The peer drains everything; the send buffer empties and write comes once.
  std::vector<char> sink(1 << 16);
  long drained = 0;
  // The peer reads back exactly the total written, at most 65536 bytes at a time. That empties the
  // send buffer and should bring exactly one more write event.
  while (drained < total) {
    const long n = peer.Read(sink.data(), std::min(long(sink.size()), total - drained));
    ASSERT_GT(n, 0);
    drained += n;
  }
  runUntil(2);
  settle();
  EXPECT_EQ(rec.seen, (std::vector<Seen>{sock(accepted->ID(), SockEventWrite), sock(accepted->ID(), SockEventWrite)}));
}

// A handler that removes another socket must not see that socket's already-queued event, nor may a
// new socket that gets the same descriptor number inherit it.
TEST_F(EventLoopTest, EventForARemovedDescriptorIsDropped) {
  ipcSocket listener(0, 5);
  ipcSocket peer1(listener.ServerAddress(), listener.Port());
  ipcSocket peer2(listener.ServerAddress(), listener.Port());
  ASSERT_EQ(peer1.Connect(), good);
  ASSERT_EQ(peer2.Connect(), good);
  std::unique_ptr<ipcSocket> a(listener.Accept());
  std::unique_ptr<ipcSocket> b(listener.Accept());
  ASSERT_EQ(loop.Watch(a->ID(), SockEventRead), 0);
  ASSERT_EQ(loop.Watch(b->ID(), SockEventRead), 0);
  ASSERT_EQ(peer1.Write("x", 1), 1);
  ASSERT_EQ(peer2.Write("y", 1), 1);
  // The 20 ms pause lets both bytes arrive, so one turn of the loop finds both sockets readable at
  // once.
  usleep(20000);
  std::unique_ptr<ipcSocket> reuse;
  int first = -1;
  // Only the first event acts. It unwatches and destroys the other socket, then connects a new
  // socket that may take the freed number, since POSIX hands out the lowest free descriptor. One
  // event in total shows that the other socket's queued read was dropped.
  rec.onSocket = [&](int d, int, int) {
    if (first >= 0) return;
    first = d;
    std::unique_ptr<ipcSocket>& other = d == a->ID() ? b : a;
    const int otherFd = other->ID();
    loop.Unwatch(otherFd);
    other.reset();
    reuse = std::make_unique<ipcSocket>(listener.ServerAddress(), listener.Port());
    ASSERT_EQ(reuse->Connect(), good);
    ASSERT_EQ(loop.Watch(reuse->ID(), SockEventRead), 0);
  };
  runUntil(1);
  settle();
  EXPECT_EQ(rec.seen, (std::vector<Seen>{sock(first, SockEventRead)}));
}

TEST_F(EventLoopTest, DescriptorZeroCannotBeWatched) {
  // 0 and -1 are both refused with EBADF.
  EXPECT_EQ(loop.Watch(0, ServerEvents), EBADF);
  EXPECT_EQ(loop.Watch(-1, ServerEvents), EBADF);
}

TEST_F(EventLoopTest, PeriodicTimersByIdFromTheClock) {
  // Timer 1 has a period of 20000 and timer 0 a period of 10000. At clock 9999 nothing fires, and
  // at 10000 timer 0 fires. At 20000 both fire, with their order left unchecked. After timer 0 is
  // killed, clock 40000 brings only timer 1, for four events in all.
  loop.SetTimer(1, 20000);
  loop.SetTimer(0, 10000);
  loop.RunOnce(0);
  EXPECT_TRUE(rec.seen.empty());
  clock.Advance(9999);
  loop.RunOnce(0);
  EXPECT_TRUE(rec.seen.empty());
  clock.Advance(1);
  loop.RunOnce(0);
  EXPECT_EQ(rec.seen, (std::vector<Seen>{timer(0)}));
  clock.Advance(10000);
  loop.RunOnce(0);
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[1].kind, 't');
  EXPECT_EQ(rec.seen[2].kind, 't');
  loop.KillTimer(0);
  clock.Advance(20000);
  loop.RunOnce(0);
  EXPECT_EQ(rec.seen.back(), timer(1));
  EXPECT_EQ(rec.seen.size(), 4u);
}

TEST_F(EventLoopTest, MissedPeriodsGiveOneExpiry) {
  // The jump of 5500 spans five whole periods of 1000 yet gives one expiry, and the second turn
  // gives none. At 6500 one more expiry comes.
  loop.SetTimer(7, 1000);
  clock.Advance(5500);
  loop.RunOnce(0);
  loop.RunOnce(0);
  EXPECT_EQ(rec.seen, (std::vector<Seen>{timer(7)}));
  clock.Advance(1000);
  loop.RunOnce(0);
  EXPECT_EQ(rec.seen.size(), 2u);
}

// An acknowledgement handled in the same turn as its time-out must stop the time-out from firing.
TEST_F(EventLoopTest, KilledTimerLosesItsQueuedExpiry) {
  // Both timers fall due in the same turn, and whichever fires first kills the other, so just one
  // expiry is delivered.
  loop.SetTimer(1, 1000);
  loop.SetTimer(2, 1000);
  rec.onTimer = [&](unsigned id) { loop.KillTimer(id == 1 ? 2 : 1); };
  clock.Advance(1000);
  loop.RunOnce(0);
  EXPECT_EQ(rec.seen.size(), 1u);
}

TEST_F(EventLoopTest, PausedLoopHoldsEventsUntilResumed) {
  ipcSocket listener(0, 5);
  ipcSocket peer(listener.ServerAddress(), listener.Port());
  ASSERT_EQ(peer.Connect(), good);
  std::unique_ptr<ipcSocket> accepted(listener.Accept());
  ASSERT_EQ(loop.Watch(accepted->ID(), SockEventRead), 0);
  loop.SetTimer(0, 1000);
  // While paused, the byte from the peer and five periods of the timer yield nothing over three
  // turns. After Resume, two events come: the read and one timer expiry.
  loop.Pause();
  ASSERT_EQ(peer.Write("a", 1), 1);
  clock.Advance(5000);
  for (int i = 0; i < 3; ++i) loop.RunOnce(10);
  EXPECT_TRUE(rec.seen.empty());
  loop.Resume();
  runUntil(2);
  EXPECT_EQ(rec.seen.size(), 2u);
}

TEST_F(EventLoopTest, QuitEndsRunWithItsCode) {
  loop.SetTimer(0, 1000);
  // The quit is posted from inside a timer callback, and Run returns the code it was given.
  rec.onTimer = [&](unsigned) { loop.PostQuit(3); };
  clock.Advance(1000);
  EXPECT_EQ(loop.Run(), 3);
}

TEST_F(EventLoopTest, SignalsArriveAsEvents) {
  // SIGUSR2 is blocked on this thread before it is raised, so it stays pending for the loop
  // instead of taking its default action, which ends the process. The old mask is restored at the
  // end.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  ASSERT_EQ(loop.WatchSignals(set), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
  runUntil(1);
  EXPECT_EQ(rec.seen, (std::vector<Seen>{{'g', -1, SIGUSR2, 0}}));
  // Signals still end a pause.
  loop.Pause();
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
  // Paused, the loop still delivers the signal within one RunOnce.
  loop.RunOnce(1000);
  EXPECT_EQ(rec.seen.size(), 2u);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
