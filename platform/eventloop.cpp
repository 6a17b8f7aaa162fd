/*
 * Runs a single-threaded, level-triggered epoll loop that turns socket readiness, timer expiries,
 * socket deadlines and signalfd signals into calls on the borrowed EventHandler. Each turn,
 * harvest waits as long as waitMsFor allows, then queues due timers and deadlines and translates
 * epoll readiness through socketReady into Events on itsQueue. dispatch then drains that queue one
 * event at a time until it is empty, a quit is posted or a pause begins. Each descriptor's
 * WatchState records what its owner may be told next, and rearm keeps the epoll registration
 * matching it. The notifier calls from the socket layer re-enable reports after a delivery has
 * disarmed them. Open must run before WatchSignals or Watch, which return EBADF without an epoll
 * instance.
 */
#include "platform/eventloop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

EventLoop::EventLoop(EventHandler& theHandler, Clock& theClock) : itsHandler(theHandler), itsClock(theClock) {}

EventLoop::~EventLoop() {
  // The socket layer's notifier is cleared only while it still points at this loop, so a newer
  // loop that installed itself is left in place.
  if (ipcSocket::Notifier() == this) ipcSocket::SetNotifier(nullptr);
  if (itsSignals >= 0) ::close(itsSignals);
  if (itsEpoll >= 0) ::close(itsEpoll);
}

// Repeated calls keep the existing epoll instance and only reinstall this loop as the notifier.
int EventLoop::Open() noexcept {
  if (itsEpoll < 0) {
    itsEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (itsEpoll < 0) return errno;
  }
  ipcSocket::SetNotifier(this);
  return 0;
}

int EventLoop::WatchSignals(const sigset_t& theSignals) noexcept {
  if (itsEpoll < 0) return EBADF;
  // On the first call itsSignals is -1, so signalfd creates a descriptor. Later calls only replace
  // the mask of that descriptor, which is already in epoll, so only the first call registers it.
  const int fd = ::signalfd(itsSignals, &theSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return errno;
  if (itsSignals < 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (::epoll_ctl(itsEpoll, EPOLL_CTL_ADD, fd, &e) != 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    itsSignals = fd;
  }
  return 0;
}

int EventLoop::Watch(int theDescriptor, int theMask) noexcept {
  // The signal descriptor is refused so that its epoll entry and the watch table never claim the
  // same number.
  if (theDescriptor <= 0 || itsEpoll < 0 || theDescriptor == itsSignals) return EBADF;
  const int flags = ::fcntl(theDescriptor, F_GETFL);
  if (flags < 0 || ::fcntl(theDescriptor, F_SETFL, flags | O_NONBLOCK) != 0) return errno;

  // A new registration starts afresh even if a closed socket left an entry under this number.
  WatchState fresh;
  auto found = itsWatches.find(theDescriptor);
  if (found != itsWatches.end()) {
    fresh.inEpoll = found->second.inEpoll;
    fresh.registered = found->second.registered;
  }
  // The replaced state's deadline leaves the count because fresh starts without one. inEpoll and
  // registered are carried over so rearm modifies the existing epoll entry instead of adding a
  // second one.
  if (found != itsWatches.end() && found->second.deadline != 0) --itsDeadlines;
  fresh.mask = theMask;
  int listening = 0;
  socklen_t length = sizeof listening;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  // SO_ACCEPTCONN identifies a listening socket, and a successful getpeername identifies a
  // connected one. A socket that is neither stays unclassified until ConnectStarted, and rearm
  // registers nothing for it.
  if (::getsockopt(theDescriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
    fresh.listening = true;
  } else if (::getpeername(theDescriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    fresh.connected = true;
  }
  WatchState& w = itsWatches[theDescriptor] = fresh;
  rearm(theDescriptor, w);
  // A nonzero registered with inEpoll false means epoll_ctl failed inside rearm. The entry is
  // removed and errno is returned, or EBADF when errno is 0.
  if (w.registered != 0 && !w.inEpoll) {
    const int error = errno ? errno : EBADF;
    itsWatches.erase(theDescriptor);
    return error;
  }
  // An already connected socket gets its initial write event at once, like the one a completed
  // connect produces.
  if (w.connected && (theMask & SockEventWrite) != 0)
    itsQueue.push_back(Event{Event::socket, theDescriptor, SockEventWrite, 0, 0});
  return 0;
}

void EventLoop::Unwatch(int theDescriptor) noexcept {
  auto found = itsWatches.find(theDescriptor);
  if (found == itsWatches.end()) return;
  // Fails harmlessly when the descriptor was already closed (the kernel removed it then).
  if (found->second.inEpoll) ::epoll_ctl(itsEpoll, EPOLL_CTL_DEL, theDescriptor, nullptr);
  if (found->second.deadline != 0) --itsDeadlines;
  itsWatches.erase(found);
  std::erase_if(itsQueue, [theDescriptor](const Event& e) {
    return e.kind == Event::socket && e.descriptor == theDescriptor;
  });
}

// Registers with epoll exactly what may be reported now. Conditions that epoll reports whether
// asked or not (hang-up, error) are only left registered while they will be consumed, or a
// level-triggered loop would spin on them.
void EventLoop::rearm(int theDescriptor, WatchState& w) noexcept {
  // Example: a connected socket with mask SockEventRead, readArmed and writeWanted wants
  // EPOLLIN|EPOLLRDHUP|EPOLLOUT. Once its read is delivered, readArmed is false and want shrinks
  // to EPOLLOUT.
  uint32_t want = 0;
  if (!w.finished) {
    if (w.listening) {
      if ((w.mask & SockEventAccept) != 0 && w.readArmed) want = EPOLLIN;
    } else if (w.connecting) {
      want = EPOLLOUT;
    } else if (w.connected) {
      if (w.readArmed && (w.mask & (SockEventRead | SockEventClose)) != 0) want |= EPOLLIN | EPOLLRDHUP;
      if (w.writeWanted) want |= EPOLLOUT;
    }
  }
  // With nothing to report the epoll entry is removed entirely, because epoll reports EPOLLHUP and
  // EPOLLERR even under an empty mask.
  if (want == 0) {
    if (w.inEpoll) ::epoll_ctl(itsEpoll, EPOLL_CTL_DEL, theDescriptor, nullptr);
    w.inEpoll = false;
    w.registered = 0;
    return;
  }
  if (w.inEpoll && want == w.registered) return;
  epoll_event e{};
  e.events = want;
  e.data.fd = theDescriptor;
  int rc = ::epoll_ctl(itsEpoll, w.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, theDescriptor, &e);
  // These fallbacks cover an epoll entry that disagrees with inEpoll: ENOENT on a modify retries
  // as an add, and EEXIST on an add retries as a modify.
  if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(itsEpoll, EPOLL_CTL_ADD, theDescriptor, &e);
  if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(itsEpoll, EPOLL_CTL_MOD, theDescriptor, &e);
  w.registered = want;
  // On failure registered still holds want, and Watch uses that pairing to detect the failure.
  w.inEpoll = rc == 0;
}

void EventLoop::SetTimer(unsigned int theId, uint32_t thePeriodMs) noexcept {
  // Example: a period of 3 ms is raised to 10, and the first expiry comes one period after now.
  const uint32_t period = std::max(thePeriodMs, MinimumPeriodMs);
  itsTimers[theId] = Timer{period, itsClock.NowMs() + period};
  // A queued expiry of the old schedule is dropped, so the restarted timer fires only on its new
  // one.
  std::erase_if(itsQueue, [theId](const Event& e) { return e.kind == Event::timer && e.timerId == theId; });
}

void EventLoop::KillTimer(unsigned int theId) noexcept {
  itsTimers.erase(theId);
  // An expiry already queued must not arrive after the owner stopped waiting for it.
  std::erase_if(itsQueue, [theId](const Event& e) { return e.kind == Event::timer && e.timerId == theId; });
}

void EventLoop::PostQuit(int theCode) noexcept {
  // Only the first code posted is kept.
  if (itsQuit) return;
  itsQuit = true;
  itsQuitCode = theCode;
}

int EventLoop::Run() {
  while (!itsQuit) RunOnce(-1);
  return itsQuitCode;
}

int EventLoop::waitMsFor(int theMaxWaitMs) const noexcept {
  // With nothing scheduled the caller's wait passes through unchanged, including -1 for no limit.
  if (itsTimers.empty() && itsDeadlines == 0) return theMaxWaitMs;
  int64_t earliest = INT64_MAX;
  for (const auto& [id, timer] : itsTimers) earliest = std::min(earliest, timer.due);
  if (itsDeadlines != 0)
    for (const auto& [fd, watch] : itsWatches)
      if (watch.deadline != 0) earliest = std::min(earliest, watch.deadline);
  // Example: earliest due at 1500 and now at 1200 gives 300, so RunOnce(100) waits 100 and
  // RunOnce(-1) waits 300. An overdue time clamps to 0.
  const int64_t untilDue = std::clamp<int64_t>(earliest - itsClock.NowMs(), 0, INT_MAX);
  return theMaxWaitMs < 0 ? int(untilDue) : int(std::min<int64_t>(untilDue, theMaxWaitMs));
}

void EventLoop::RunOnce(int theMaxWaitMs) {
  if (itsQuit) return;
  if (itsPaused) {
    // Only a signal can end a pause; everything else stays where it is until then.
    pollfd p{itsSignals, POLLIN, 0};
    // Without a signal descriptor poll gets zero entries and just sleeps for theMaxWaitMs.
    if (::poll(&p, itsSignals >= 0 ? 1 : 0, theMaxWaitMs) > 0) readSignals();
    return;
  }
  // New readiness is harvested only when the queue is empty, so events already queued are handed
  // out before any new ones are read.
  if (itsQueue.empty()) harvest(waitMsFor(theMaxWaitMs));
  dispatch();
}

void EventLoop::harvest(int theWaitMs) {
  epoll_event events[64];
  // At most 64 events are taken per turn; any descriptor still ready is reported again next turn
  // because the loop is level-triggered.
  int n = itsEpoll >= 0 ? ::epoll_wait(itsEpoll, events, 64, theWaitMs) : 0;
  if (n < 0) n = 0;  // EINTR: nothing happened
  // Timers and deadlines are queued ahead of this turn's socket readiness, so they are dispatched
  // first.
  queueDueTimers();
  queueDueDeadlines();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == itsSignals) {
      readSignals();
    } else {
      socketReady(events[i].data.fd, events[i].events);
    }
  }
}

void EventLoop::queueDueTimers() {
  if (itsTimers.empty()) return;
  const int64_t now = itsClock.NowMs();
  for (auto& [id, timer] : itsTimers) {
    if (timer.due > now) continue;
    itsQueue.push_back(Event{Event::timer, -1, 0, 0, id});
    // Missed periods are not made up: one expiry per turn, the next one a period on.
    timer.due += timer.period;
    // Example: period 100, due 1000, now 1350: due becomes 1100, which is still past, so it is
    // reset to 1450.
    if (timer.due <= now) timer.due = now + timer.period;
  }
}

void EventLoop::queueDueDeadlines() {
  if (itsDeadlines == 0) return;
  const int64_t now = itsClock.NowMs();
  for (auto& [fd, w] : itsWatches) {
    if (w.deadline == 0 || w.deadline > now) continue;
    // Clearing the deadline makes it fire once, and finished with rearm stops any further reports
    // for the socket.
    w.deadline = 0;
    --itsDeadlines;
    w.finished = true;
    // Unlike socketReady, this close is queued whatever the watch mask holds.
    itsQueue.push_back(Event{Event::socket, fd, SockEventClose, ipcErrTimedOut, 0});
    rearm(fd, w);
  }
}

static int socketError(int theDescriptor) noexcept {
  int error = 0;
  socklen_t length = sizeof error;
  // Returns the socket's pending error, which reading SO_ERROR also clears, or the errno of
  // getsockopt itself.
  if (::getsockopt(theDescriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void EventLoop::socketReady(int theDescriptor, uint32_t theEvents) {
  auto found = itsWatches.find(theDescriptor);
  // Readiness for a descriptor that is no longer watched is ignored.
  if (found == itsWatches.end()) return;
  WatchState& w = found->second;
  auto queue = [&](int theCode, int theError) {
    // Codes outside the watch mask are not queued, but the state changes below still happen.
    if ((w.mask & theCode) != 0) itsQueue.push_back(Event{Event::socket, theDescriptor, theCode, theError, 0});
  };
  constexpr uint32_t ended = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

  if (w.listening) {
    if ((theEvents & EPOLLIN) != 0 && w.readArmed) {
      queue(SockEventAccept, 0);
      // Accept stays disarmed until ReceiveTried, so a waiting connection does not wake the loop
      // on every turn.
      w.readArmed = false;
    }
  } else if (w.connecting) {
    const int error = socketError(theDescriptor);
    w.connecting = false;
    // A connect counts as done only with no socket error and neither hang-up nor error. A failure
    // without a stored error is reported as ECONNREFUSED.
    if (error == 0 && (theEvents & (EPOLLHUP | EPOLLERR)) == 0) {
      w.connected = true;
      queue(SockEventConnect, 0);
      queue(SockEventWrite, 0);
    } else {
      w.finished = true;
      queue(SockEventConnect, ipcErrorCode(error != 0 ? error : ECONNREFUSED));
    }
  } else if (w.connected) {
    // EPOLLERR and EPOLLHUP also count as writable, so a writer waiting on a broken connection is
    // still woken.
    if ((theEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && w.writeWanted) {
      w.writeWanted = false;
      queue(SockEventWrite, 0);
    }
    if ((theEvents & (EPOLLIN | ended)) != 0 && w.readArmed) {
      int waiting = 0;
      // FIONREAD gives the bytes still unread; if the ioctl fails, the count is taken as zero.
      if (::ioctl(theDescriptor, FIONREAD, &waiting) != 0) waiting = 0;
      // Example: EPOLLIN|EPOLLRDHUP with 20 bytes waiting reports a read. The same flags with 0
      // bytes waiting report the close, carrying the socket's error.
      if (waiting > 0 || (theEvents & ended) == 0) {
        // Data first: the close is reported once what came before it has been read.
        queue(SockEventRead, 0);
        w.readArmed = false;
      } else {
        w.finished = true;
        queue(SockEventClose, ipcErrorCode(socketError(theDescriptor)));
      }
    }
  }
  // rearm drops from the registration whatever was just disarmed, such as EPOLLIN after a
  // delivered read.
  rearm(theDescriptor, w);
}

void EventLoop::readSignals() {
  signalfd_siginfo info;
  while (::read(itsSignals, &info, sizeof info) == ssize_t(sizeof info)) itsHandler.SignalEvent(int(info.ssi_signo));
}

void EventLoop::dispatch() {
  while (!itsQueue.empty() && !itsQuit && !itsPaused) {
    // The event is copied before it is popped because the handler may change the queue.
    const Event e = itsQueue.front();
    itsQueue.pop_front();
    if (e.kind == Event::socket) {
      // These checks drop events whose descriptor was unwatched or whose timer was killed after
      // they were queued.
      if (itsWatches.count(e.descriptor) != 0) itsHandler.SocketEvent(e.descriptor, e.code, e.error);
    } else if (itsTimers.count(e.timerId) != 0) {
      itsHandler.TimerEvent(e.timerId);
    }
  }
}

void EventLoop::SendBlocked(int theDescriptor) noexcept {
  auto found = itsWatches.find(theDescriptor);
  // When writeWanted is already set, EPOLLOUT is already requested and nothing changes.
  if (found == itsWatches.end() || found->second.writeWanted) return;
  found->second.writeWanted = true;
  rearm(theDescriptor, found->second);
}

void EventLoop::ConnectStarted(int theDescriptor) noexcept {
  auto found = itsWatches.find(theDescriptor);
  if (found == itsWatches.end()) return;
  WatchState& w = found->second;
  // Resets the state for a new non-blocking connect. rearm then registers only EPOLLOUT, which
  // reports the connect's completion.
  w.connecting = true;
  w.connected = false;
  w.finished = false;
  w.readArmed = true;
  rearm(theDescriptor, w);
}

void EventLoop::ReceiveTried(int theDescriptor) noexcept {
  auto found = itsWatches.find(theDescriptor);
  if (found == itsWatches.end() || found->second.readArmed) return;
  found->second.readArmed = true;
  rearm(theDescriptor, found->second);
}

void EventLoop::ReadPending(int theDescriptor) noexcept {
  auto found = itsWatches.find(theDescriptor);
  if (found == itsWatches.end()) return;
  WatchState& w = found->second;
  if (!w.connected || w.finished || (w.mask & SockEventRead) == 0) return;
  // A read event already queued for this descriptor is enough.
  for (const Event& e : itsQueue)
    if (e.kind == Event::socket && e.descriptor == theDescriptor && e.code == SockEventRead) return;
  // The read is queued without waiting for epoll, and EPOLLIN stays disarmed until the next
  // ReceiveTried.
  itsQueue.push_back(Event{Event::socket, theDescriptor, SockEventRead, 0, 0});
  w.readArmed = false;
  rearm(theDescriptor, w);
}

void EventLoop::Deadline(int theDescriptor, unsigned theMs) noexcept {
  auto found = itsWatches.find(theDescriptor);
  if (found == itsWatches.end()) return;
  WatchState& w = found->second;
  // itsDeadlines counts watches with a deadline, so waitMsFor and queueDueDeadlines skip scanning
  // the table while it is 0. A theMs of 0 clears the deadline.
  if (w.deadline != 0) --itsDeadlines;
  w.deadline = theMs == 0 ? 0 : itsClock.NowMs() + int64_t(theMs);
  if (w.deadline != 0) ++itsDeadlines;
}
