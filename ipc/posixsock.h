#pragma once
// osSocket: the POSIX implementation behind ipcSocket. errno is translated here and nowhere else.
// It owns its descriptor (closed on destruction) and borrows its owning ipcSocket, whose state it
// sets when construction fails.

#include <sys/socket.h>

#include <memory>
#include <string>

#include "ipc/ipcsock.h"

class TlsStream;

class osSocket {
 public:
  osSocket(ipcSocket* theInterface, unsigned short portnum, int numconnect) noexcept;
  osSocket(ipcSocket* theInterface, const char* server, unsigned short portnum) noexcept;
  osSocket(ipcSocket* theInterface, const char* server, const char* address, unsigned short portnum,
           int socketnum) noexcept;
  virtual ~osSocket();

  osSocket(const osSocket&) = delete;
  osSocket& operator=(const osSocket&) = delete;

  ipcSocket* Accept() noexcept;
  int Connect() noexcept;
  int Disconnect() noexcept;
  int Block() noexcept;
  int Unblock() noexcept;
  long Query() noexcept;
  int IsConnected() const noexcept { return isConnected; }
  int ID() const noexcept { return myDescriptor; }
  ipcSocketType Type() const noexcept { return myType; }
  unsigned short Port() const noexcept { return myPort; }
  const char* ServerName() const noexcept { return hostName; }
  const char* ServerAddress() const noexcept { return hostAddress; }
  const char* LocalName() noexcept;
  const char* LocalAddress() noexcept;
  const char* PeerName() noexcept;
  const char* PeerAddress() noexcept;
  unsigned short PeerPort() noexcept;
  virtual long Read(void* data, long datasize) noexcept;
  virtual long Write(const void* data, long datasize) noexcept;
  void SetIsConnected(int theStatus) noexcept { isConnected = theStatus; }

  int UseTls(const ipcTlsContext* theContext, const char* theHost) noexcept;
  int Filter(int theEvent, int& theError) noexcept;
  int Handshake(int theMs) noexcept;
  bool IsTls() const noexcept { return myTlsContext != nullptr; }
  int TakeTlsOutcome() noexcept;
  std::string TlsProtocol();
  std::string TlsPeerSubject();
  std::string TlsFailure() { return myTlsFailure; }

  static int ReferenceCount() noexcept { return myReferenceCount; }

  static constexpr long ChunkSize = 16384;  // bytes per platform call
  static constexpr int NameSize = 32;       // longest name kept
  static constexpr int AddressSize = 128;   // longest address kept

 private:
  void fail(state theState) noexcept;
  // Starts the TLS stream if needed and takes one handshake step; the notifier is told what the
  // step waits for. 1 finished, 0 under way, -1 failed (myTlsFailure says why).
  int stepHandshake() noexcept;
  void failTls(const char* theReason) noexcept;
  // Whether TLS data may pass: true once the handshake has finished. Otherwise false, with
  // lastError and theAnswer (what Read or Write returns) saying so: 0 bytes while the handshake
  // is under way, theFailure for good after a failed one.
  bool tlsDataPasses(state theFailure, long& theAnswer) noexcept;
  // Ends TLS politely (the closing alert, if the socket takes it) and frees it.
  void endTls() noexcept;
  bool takeReference() noexcept;

  ipcSocket* myInterface;
  int isConnected = 0;
  // The peer has closed its sending side (a read saw the end); it may still be reading, so
  // answers to what it sent last can still go out.
  bool peerDoneSending = false;
  int myDescriptor = -1;
  ipcSocketType myType = unknownsocket;
  unsigned short myPort = 0;
  int myFamily = AF_INET;  // AF_INET6 for a client given an IPv6 address
  bool holdsReference = false;
  char hostName[NameSize + 1] = {};
  char hostAddress[AddressSize + 1] = {};
  char localName[NameSize + 1] = {};
  char localAddress[AddressSize + 1] = {};
  char peerName[NameSize + 1] = {};
  char peerAddress[AddressSize + 1] = {};

  // TLS: a connection speaks it once myTlsContext is set (borrowed).
  enum TlsPhase : signed char { tlsidle, tlshandshake, tlsdone, tlsfailed };
  const ipcTlsContext* myTlsContext = nullptr;
  std::unique_ptr<TlsStream> myTls;
  TlsPhase myTlsPhase = tlsidle;
  int myTlsOutcome = 0;
  bool myReadWantsWrite = false;  // a read stopped until the socket can send (TLS)
  std::string myTlsHost;
  std::string myTlsFailure;

  static int myReferenceCount;
};
