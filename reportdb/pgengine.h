#pragma once
// PGEngine: DBEngine over a libpq connection. Statements are prepared on the server once per
// connection and reused. When the connection breaks, the failing statement raises
// IDAException; the next statement logs the loss once, resets the connection and prepares
// its statements anew. A connection lost inside a transaction is not reset until the
// transaction has ended: every statement but ROLLBACK fails, so nothing of the transaction
// runs on a new session in auto-commit. COMMIT succeeds only when the server committed.
// Owns the connection.

#include <libpq-fe.h>

#include <string>
#include <unordered_map>

#include "reportdb/dbengine.h"
#include "reportdb/idaexception.h"

class PGEngine : public DBEngine {
 public:
  // Connects with a libpq connection string or URI, giving up after kDBConnectTimeoutSeconds
  // unless it sets connect_timeout itself. Raises IDAException.
  explicit PGEngine(const std::string& theConnInfo);
  ~PGEngine() override;

  long run(const std::string& theSql, const std::vector<DBValue>& theValues, std::vector<DBRow>* theRows) override;
  void execScript(const std::string& theSql) override;

  // IDAException code of a statement that failed because the connection broke.
  static constexpr long connectionLost = IDAException::connectionLost;

  // Turns '?' placeholders into $1, $2, ... (our statements hold no '?' inside literals).
  static std::string numberedPlaceholders(const std::string& theSql, int& theCount);

 private:
  void ensureConnected();
  // Notes whether the session is inside a transaction (after every statement that reached it).
  void noteTransactionStatus() noexcept;
  void setUpSession();
  // Raises the IDAException for a failed result (consumes it).
  [[noreturn]] void fail(PGresult* theResult, const std::string& theWhat);
  // Fails this statement when a test armed a fault for it (reportdb/faultinjector.h).
  void injectFault();

  PGconn* iConn = nullptr;
  std::unordered_map<std::string, std::string> iPrepared;  // statement text -> server name
  unsigned iNextName = 0;
  bool iLossLogged = false;  // the loss of the connection is told once, until it is back
  bool iInTransaction = false;  // the session had a transaction open when last seen
};
