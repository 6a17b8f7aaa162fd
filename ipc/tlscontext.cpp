#include "ipc/tlscontext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// The first queued OpenSSL error as words; the queue is emptied.
std::string lastOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

}  // namespace

std::unique_ptr<ipcTlsContext> ipcTlsContext::Load(Role theRole, const std::string& theCa, const std::string& theCert,
                                                   const std::string& theKey, bool theRequirePeer,
                                                   std::string& theError) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(theRole == server ? TLS_server_method() : TLS_client_method());
  if (context == nullptr) {
    theError = "cannot create a TLS context: " + lastOpenSslError();
    return nullptr;
  }
  std::unique_ptr<ipcTlsContext> result(new ipcTlsContext(theRole, context));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Partial writes let the links keep their own "rest to send" exactly as over plain TCP.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that just closes its socket has ended the connection, as over plain TCP.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // One read per arrival instead of one per record header and body; what it reads beyond the
  // record the caller asked for is signalled as pending (ipcSocketNotifier::ReadPending).
  SSL_CTX_set_read_ahead(context, 1);
  if (theRole == server) {
    // Each IS link is one long connection: session tickets would only cost a write per handshake.
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  }

  const bool needCa = theRole == client || theRequirePeer;
  if (needCa) {
    if (theCa.empty()) {
      theError = "tls_ca is not set";
      return nullptr;
    }
    if (SSL_CTX_load_verify_locations(context, theCa.c_str(), nullptr) != 1) {
      theError = "cannot read tls_ca " + theCa + ": " + lastOpenSslError();
      return nullptr;
    }
    if (theRole == server) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(theCa.c_str());
      if (names != nullptr) SSL_CTX_set_client_CA_list(context, names);
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
  }

  if (theRole == server && (theCert.empty() || theKey.empty())) {
    theError = theCert.empty() ? "tls_cert is not set" : "tls_key is not set";
    return nullptr;
  }
  if (!theCert.empty() || !theKey.empty()) {
    if (theCert.empty() || theKey.empty()) {
      theError = theCert.empty() ? "tls_key is set without tls_cert" : "tls_cert is set without tls_key";
      return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(context, theCert.c_str()) != 1) {
      theError = "cannot read tls_cert " + theCert + ": " + lastOpenSslError();
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, theKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      // A readable key of another certificate is refused here already, not by the check below.
      const unsigned long code = ERR_peek_last_error();
      const bool mismatch = ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
      theError = mismatch ? "tls_key " + theKey + " does not match tls_cert " + theCert
                          : "cannot read tls_key " + theKey + ": " + lastOpenSslError();
      ERR_clear_error();
      return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
      ERR_clear_error();
      theError = "tls_key " + theKey + " does not match tls_cert " + theCert;
      return nullptr;
    }
  }
  return result;
}

ipcTlsContext::~ipcTlsContext() { SSL_CTX_free(myContext); }
