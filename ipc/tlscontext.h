#pragma once
// ipcTlsContext: the certificates and settings one side of a TLS link uses, loaded once at start
// from PEM files. A listener hands it to every connection it accepts; a client socket uses it for
// its handshake. OpenSSL stays inside the socket layer: users see this class and ipcSocket only.

#include <memory>
#include <string>

struct ssl_ctx_st;

class ipcTlsContext {
 public:
  enum Role { client, server };

  // theCa: the certificates a peer's certificate must verify against (a client always checks
  // the server's; a server checks the client's only with theRequirePeer, and then requires one).
  // theCert/theKey: our own certificate and its key (a server must have them; a client presents
  // them when asked). Returns null with theError in words (no key material) when a file cannot
  // be read or the key does not match the certificate.
  static std::unique_ptr<ipcTlsContext> Load(Role theRole, const std::string& theCa, const std::string& theCert,
                                             const std::string& theKey, bool theRequirePeer, std::string& theError);
  ~ipcTlsContext();
  ipcTlsContext(const ipcTlsContext&) = delete;
  ipcTlsContext& operator=(const ipcTlsContext&) = delete;

  Role ItsRole() const noexcept { return myRole; }
  ssl_ctx_st* Native() const noexcept { return myContext; }

  // Seconds a handshake may take before the connection is dropped.
  static constexpr unsigned HandshakeSeconds = 10;

 private:
  ipcTlsContext(Role theRole, ssl_ctx_st* theContext) noexcept : myRole(theRole), myContext(theContext) {}
  Role myRole;
  ssl_ctx_st* myContext;
};
