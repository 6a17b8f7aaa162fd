/*
 * Wraps one OpenSSL connection over a descriptor that is already open. Make builds the stream from
 * a context and sets client or server mode. Handshake is then repeated until it returns ok, and
 * after that Read and Write move data in chunks. Every status other than ok comes from classify:
 * wantRead and wantWrite ask the caller to retry once the socket is ready, and closed or failed
 * leave the reason in words in myFailure.
 */
#include "ipc/tlsstream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "ipc/tlscontext.h"

namespace {

// Sixteen bytes hold either binary form. The answer decides whether the certificate is checked
// against an IP address or a host name.
bool isNumericAddress(const char* theHost) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, theHost, buffer) == 1 || ::inet_pton(AF_INET6, theHost, buffer) == 1;
}

// A failed certificate check in the words an operator looks for.
std::string verifyText(long theResult) {
  // Several chain-building and signature results collapse into one "unknown issuer" phrase;
  // anything unlisted keeps OpenSSL's own text after a prefix.
  switch (theResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    default:
      return std::string("certificate not accepted: ") + X509_verify_cert_error_string(theResult);
  }
}

// The reason of an OpenSSL error code in words; empty when it is none of the known ones.
std::string reasonText(unsigned long theCode) {
  // Only SSL-library reasons are mapped; an empty answer lets classify fall back to its later
  // choices.
  if (ERR_GET_LIB(theCode) != ERR_LIB_SSL) return std::string();
  switch (ERR_GET_REASON(theCode)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return "no certificate";
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNSUPPORTED_PROTOCOL:
      return "plain text on a TLS port";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return "the peer refused our certificate: certificate expired";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return "the peer refused our certificate: unknown issuer";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      return "the peer refused our certificate";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "the peer requires a certificate: no certificate";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return "peer closed the connection during the handshake";
    default:
      return std::string();
  }
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::Make(const ipcTlsContext& theContext, int theDescriptor, const char* theHost) {
  SSL* ssl = SSL_new(theContext.Native());
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  // The stream owns ssl from here, so the early return after a failed SSL_set_fd frees it through
  // the destructor.
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl));
  stream->myServer = theContext.ItsRole() == ipcTlsContext::server;
  if (SSL_set_fd(ssl, theDescriptor) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  if (stream->myServer) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    // With a null or empty host no name is checked; only the chain is verified.
    if (theHost != nullptr && *theHost != '\0') {
      // The IS's certificate must name the host the agent was told to reach.
      if (isNumericAddress(theHost)) {
        // A numeric host is matched against the certificate's IP entries and sends no SNI, since
        // SNI carries names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), theHost);
      } else {
        SSL_set_tlsext_host_name(ssl, theHost);
        SSL_set1_host(ssl, theHost);
      }
    }
  }
  return stream;
}

TlsStream::~TlsStream() { SSL_free(mySsl); }

TlsStream::Status TlsStream::classify(int theResult, bool theHandshake) {
  const int error = SSL_get_error(mySsl, theResult);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return wantRead;
    case SSL_ERROR_WANT_WRITE:
      return wantWrite;
    case SSL_ERROR_ZERO_RETURN:
      if (theHandshake) myFailure = "peer closed the connection during the handshake";
      return closed;
    default:
      break;
  }
  // errno is saved before the OpenSSL calls below can change it.
  const int savedErrno = errno;
  const unsigned long code = ERR_peek_error();
  std::string text;
  const long verify = SSL_get_verify_result(mySsl);
  // The text is chosen in this order: a failed certificate check (handshake only), a known reason,
  // errno or an early close when nothing is queued, then OpenSSL's raw reason or code.
  if (theHandshake && verify != X509_V_OK) text = verifyText(verify);
  if (text.empty()) text = reasonText(code);
  if (text.empty() && code == 0) {
    text = error == SSL_ERROR_SYSCALL && savedErrno != 0 ? std::string("connection error: ") + std::strerror(savedErrno)
                                                          : "peer closed the connection during the handshake";
  }
  if (text.empty()) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "TLS error " + std::to_string(code);
  }
  // Clearing the queue keeps this failure from colouring the next classify.
  ERR_clear_error();
  myFailure = text;
  return failed;
}

TlsStream::Status TlsStream::Handshake() {
  ERR_clear_error();
  const int rc = SSL_do_handshake(mySsl);
  if (rc == 1) return ok;
  return classify(rc, true);
}

// theDone reports the bytes delivered even when the status is not ok, so a wantRead after a
// partial fill still hands back its data. Each call asks for at most ChunkSize, which keeps the
// cast to int in range.
TlsStream::Status TlsStream::Read(void* theData, long theSize, long& theDone) {
  auto* into = static_cast<char*>(theData);
  theDone = 0;
  while (theDone < theSize) {
    const int want = int(theSize - theDone < ChunkSize ? theSize - theDone : ChunkSize);
    ERR_clear_error();
    const int n = SSL_read(mySsl, into + theDone, want);
    if (n <= 0) return classify(n, false);
    theDone += n;
  }
  return ok;
}

TlsStream::Status TlsStream::Write(const void* theData, long theSize, long& theDone) {
  const auto* from = static_cast<const char*>(theData);
  theDone = 0;
  while (theDone < theSize) {
    const int want = int(theSize - theDone < ChunkSize ? theSize - theDone : ChunkSize);
    ERR_clear_error();
    // Because the context enables partial writes, n may be below want, and the loop resumes from
    // theDone.
    const int n = SSL_write(mySsl, from + theDone, want);
    if (n <= 0) return classify(n, false);
    theDone += n;
  }
  return ok;
}

// This also counts bytes read ahead past the current record, which no socket event will announce
// again.
bool TlsStream::Pending() const { return SSL_has_pending(mySsl) == 1; }

void TlsStream::Shutdown() {
  // The closing alert is sent only after a finished handshake. Its result is ignored, and any
  // error it queues is cleared.
  if (SSL_is_init_finished(mySsl)) (void)SSL_shutdown(mySsl);
  ERR_clear_error();
}

std::string TlsStream::Protocol() const { return SSL_get_version(mySsl); }

std::string TlsStream::PeerSubject() const {
  // get1 takes a reference, released by X509_free below on every path that found a certificate.
  X509* peer = SSL_get1_peer_certificate(mySsl);
  if (peer == nullptr) return std::string();
  std::string subject;
  BIO* out = BIO_new(BIO_s_mem());
  if (out != nullptr) {
    // RFC 2253 form escapes control characters, so a subject cannot write a log line of its own.
    X509_NAME_print_ex(out, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
    char* text = nullptr;
    // Memory BIO data is not NUL-terminated, so the length bounds the copy.
    const long length = BIO_get_mem_data(out, &text);
    if (text != nullptr && length > 0) subject.assign(text, std::size_t(length));
    BIO_free(out);
  }
  X509_free(peer);
  return subject;
}
