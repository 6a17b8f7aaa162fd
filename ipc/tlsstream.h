#pragma once
// TlsStream: one TLS connection over a non-blocking descriptor, for osSocket alone. It never
// waits: every call says what it needs to go on (the descriptor readable or writable). The
// descriptor stays osSocket's.

#include <memory>
#include <string>

class ipcTlsContext;
struct ssl_st;

class TlsStream {
 public:
  enum Status { ok, wantRead, wantWrite, closed, failed };

  // A stream in the context's role on theDescriptor; theHost (client only, may be null): the name
  // or address the server's certificate must carry. Null when OpenSSL cannot make one.
  static std::unique_ptr<TlsStream> Make(const ipcTlsContext& theContext, int theDescriptor, const char* theHost);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // One step of the handshake: ok once it is done; failed with Failure() in words.
  Status Handshake();
  // Moves up to theSize bytes; theDone is what moved. The status says why it stopped (ok: all moved).
  Status Read(void* theData, long theSize, long& theDone);
  Status Write(const void* theData, long theSize, long& theDone);
  // Decrypted bytes wait inside the stream, where the descriptor's readiness cannot show them.
  bool Pending() const;
  // Sends the closing alert if the socket takes it at once; never waits.
  void Shutdown();

  std::string Protocol() const;     // "TLSv1.3"
  std::string PeerSubject() const;  // the peer certificate's subject, empty when it sent none
  const std::string& Failure() const noexcept { return myFailure; }

  static constexpr long ChunkSize = 16384;  // bytes per OpenSSL call, one record

 private:
  explicit TlsStream(ssl_st* theSsl) noexcept : mySsl(theSsl) {}
  Status classify(int theResult, bool theHandshake);

  ssl_st* mySsl;
  bool myServer = false;
  std::string myFailure;
};
