#pragma once
// EventLoop: the agent's one single-threaded event loop. It watches registered socket descriptors
// (epoll, level-triggered), keeps periodic timers by id, reads the process's signals through a
// signalfd, and hands each event to its EventHandler one at a time, in the order they became due.
//
// Socket events follow the asynchronous-selection contract the links are written against:
//   read    while unread data is present; after a delivery, again only once the owner has tried to
//           read (Read), so an owner that leaves data unread is not woken in a busy loop;
//   write   once when the socket is connected or accepted, and again after a send that could not
//           complete (the socket layer reports that through ipcSocketNotifier::SendBlocked);
//   accept  when a connection waits, again after the owner tried to Accept;
//   connect when a non-blocking connect finishes; the error carries the outcome (10061 refused);
//   close   when the peer has closed, only after the data that came before the close was read;
//           also, with error ipcErrTimedOut, when a deadline the socket layer set has passed.
// An event still queued for a descriptor that is unwatched is dropped, so a descriptor number
// reused by a new socket never receives a stale event.
//
// The loop borrows its handler and clock; it owns its epoll and signal descriptors.

#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>

#include "ipc/ipcsock.h"
#include "platform/clock.h"

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void SocketEvent(int theDescriptor, int theEvent, int theError) = 0;
  virtual void TimerEvent(unsigned int theTimerId) = 0;
  // A signal of the set given to WatchSignals arrived.
  virtual void SignalEvent(int /*theSignal*/) {}
};

class EventLoop : public ipcSocketNotifier {
 public:
  explicit EventLoop(EventHandler& theHandler, Clock& theClock = SteadyClock::Instance());
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the epoll instance and installs the loop as the socket layer's notifier.
  // Returns 0 or the errno of the failure.
  int Open() noexcept;

  // Delivers theSignals as SignalEvent. The caller must have blocked them in every thread.
  // Returns 0 or an errno.
  int WatchSignals(const sigset_t& theSignals) noexcept;

  // Delivers theMask (SockEvent* bits) of theDescriptor from now on and makes it non-blocking.
  // Watching a descriptor again replaces its mask. Returns 0 or an errno (EBADF for descriptor <= 0).
  int Watch(int theDescriptor, int theMask) noexcept;
  // Stops delivery and drops the descriptor's queued events. Unknown descriptors are ignored.
  void Unwatch(int theDescriptor) noexcept;
  bool IsWatched(int theDescriptor) const noexcept { return itsWatches.count(theDescriptor) != 0; }

  // Periodic timer: one TimerEvent(theId) per period until killed. Setting a running id restarts it.
  // Periods below MinimumPeriodMs are raised to it.
  void SetTimer(unsigned int theId, uint32_t thePeriodMs) noexcept;
  // Stops the timer and drops an expiry of it that is still queued.
  void KillTimer(unsigned int theId) noexcept;
  bool HasTimer(unsigned int theId) const noexcept { return itsTimers.count(theId) != 0; }

  // Ends Run after the event being handled; Run returns theCode.
  void PostQuit(int theCode) noexcept;
  bool QuitPosted() const noexcept { return itsQuit; }

  // While paused only signals are handled; socket readiness and timer expiries wait and are
  // delivered after Resume.
  void Pause() noexcept { itsPaused = true; }
  void Resume() noexcept { itsPaused = false; }
  bool Paused() const noexcept { return itsPaused; }

  // Runs until PostQuit; returns its code. Exceptions from the handler pass through.
  int Run();
  // One turn: waits at most theMaxWaitMs (-1: until something happens) for readiness, a due timer
  // or a signal, then handles what is queued. For tests with a FakeClock pass 0.
  void RunOnce(int theMaxWaitMs);

  // ipcSocketNotifier
  void SendBlocked(int theDescriptor) noexcept override;
  void ConnectStarted(int theDescriptor) noexcept override;
  void ReceiveTried(int theDescriptor) noexcept override;
  void ReadPending(int theDescriptor) noexcept override;
  void Deadline(int theDescriptor, unsigned theMs) noexcept override;

  static constexpr uint32_t MinimumPeriodMs = 10;

 private:
  struct WatchState {
    int mask = 0;
    bool listening = false;
    bool connected = false;
    bool connecting = false;
    bool readArmed = true;  // read/accept may be signalled (cleared on delivery until a receive is tried)
    bool writeWanted = false;
    bool finished = false;  // close or failed connect delivered: nothing more to report
    uint32_t registered = 0;
    bool inEpoll = false;
    int64_t deadline = 0;  // when set, close with ipcErrTimedOut is signalled then
  };
  struct Timer {
    uint32_t period;
    int64_t due;
  };
  struct Event {
    enum Kind { socket, timer } kind;
    int descriptor;
    int code;
    int error;
    unsigned int timerId;
  };

  void rearm(int theDescriptor, WatchState& theWatch) noexcept;
  void harvest(int theWaitMs);
  void socketReady(int theDescriptor, uint32_t theEvents);
  void readSignals();
  void queueDueTimers();
  void queueDueDeadlines();
  void dispatch();
  int waitMsFor(int theMaxWaitMs) const noexcept;

  EventHandler& itsHandler;
  Clock& itsClock;
  int itsEpoll = -1;
  int itsSignals = -1;
  bool itsQuit = false;
  int itsQuitCode = 0;
  bool itsPaused = false;
  std::unordered_map<int, WatchState> itsWatches;
  std::map<unsigned int, Timer> itsTimers;
  std::deque<Event> itsQueue;
  int itsDeadlines = 0;  // watches with a deadline set
};
