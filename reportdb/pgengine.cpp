#include "reportdb/pgengine.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/logs.h"
#include "reportdb/faultinjector.h"
#include "reportdb/idaexception.h"
#include "reportdb/libpqloader.h"

namespace {

constexpr long connectionError = PGEngine::connectionLost;

struct ResultDeleter {
  void operator()(PGresult* theResult) const noexcept { LibPQ::get().PQclear(theResult); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

void ignoreNotice(void*, const char*) {}

std::string connectionMessage(PGconn* theConn) {
  std::string message = theConn ? LibPQ::get().PQerrorMessage(theConn) : "out of memory";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

}  // namespace

PGEngine::PGEngine(const std::string& theConnInfo) {
  // A server that does not answer would hold the whole agent for the system's TCP time-out, at
  // start and at every reconnect (PQreset keeps these options). Listed first, so a
  // connect_timeout in the connection string wins.
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const std::string timeout = std::to_string(kDBConnectTimeoutSeconds);
  const char* const values[] = {timeout.c_str(), theConnInfo.c_str(), nullptr};
  iConn = LibPQ::get().PQconnectdbParams(keywords, values, 1);
  if (iConn == nullptr || LibPQ::get().PQstatus(iConn) != CONNECTION_OK) {
    const std::string message = connectionMessage(iConn);
    LibPQ::get().PQfinish(iConn);
    iConn = nullptr;
    throw IDAException("cannot connect to PostgreSQL: " + message, connectionError);
  }
  LibPQ::get().PQsetNoticeProcessor(iConn, ignoreNotice, nullptr);
  setUpSession();
}

PGEngine::~PGEngine() { LibPQ::get().PQfinish(iConn); }

void PGEngine::setUpSession() {
  // Date-times come back as 'YYYY-MM-DD HH:MM:SS', the text TqTimeDate reads.
  Result result(LibPQ::get().PQexec(iConn, "SET datestyle TO 'ISO, YMD'; SET client_min_messages TO warning"));
  if (LibPQ::get().PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail(result.release(), "cannot set up the session");
}

void PGEngine::noteTransactionStatus() noexcept {
  switch (LibPQ::get().PQtransactionStatus(iConn)) {
    case PQTRANS_IDLE: iInTransaction = false; break;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: iInTransaction = true; break;
    default: break;  // a broken connection: what was known still holds
  }
}

void PGEngine::ensureConnected() {
  if (LibPQ::get().PQstatus(iConn) == CONNECTION_OK) return;
  // The server rolled the transaction back with the session. Its remaining statements must not
  // run in auto-commit on a new one: they fail until the caller has ended the transaction.
  if (iInTransaction)
    throw IDAException("connection to the database lost inside a transaction; the transaction is rolled back",
                       connectionError);
  // While the server stays down every statement lands here; the log tells the loss once.
  if (!iLossLogged) osError << ts() << "reportdb: connection to the database lost; reconnecting." << std::endl;
  iLossLogged = true;
  iPrepared.clear();  // server-side statements died with the session
  LibPQ::get().PQreset(iConn);
  if (LibPQ::get().PQstatus(iConn) != CONNECTION_OK)
    throw IDAException("cannot reconnect to PostgreSQL: " + connectionMessage(iConn), connectionError);
  setUpSession();
  iLossLogged = false;
  osLog << ts() << "reportdb: reconnected to the database." << std::endl;
}

void PGEngine::fail(PGresult* theResult, const std::string& theWhat) {
  Result result(theResult);
  const char* state = result ? LibPQ::get().PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  std::string message = result ? LibPQ::get().PQresultErrorMessage(result.get()) : "";
  if (message.empty()) message = connectionMessage(iConn);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  long code = -1;
  if (state != nullptr && std::strcmp(state, "23505") == 0) {
    code = IDAException::duplicateKey;
  } else if ((state != nullptr && std::strncmp(state, "08", 2) == 0) || LibPQ::get().PQstatus(iConn) != CONNECTION_OK) {
    code = connectionError;
  }
  throw IDAException(theWhat + ": " + message, code);
}

std::string PGEngine::numberedPlaceholders(const std::string& theSql, int& theCount) {
  std::string out;
  out.reserve(theSql.size() + 16);
  theCount = 0;
  for (char c : theSql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++theCount);
    } else {
      out += c;
    }
  }
  return out;
}

void PGEngine::injectFault() {
  const FaultInjector::Fault fault = FaultInjector::next();
  if (fault == FaultInjector::Fault::none) return;
  // The server itself fails the statement or ends the session, so an open transaction is
  // aborted or gone there exactly as by a real failure.
  const char* statement = fault == FaultInjector::Fault::dropConnection
                              ? "SELECT pg_terminate_backend(pg_backend_pid())"
                              : "DO $$BEGIN RAISE EXCEPTION 'injected fault'; END$$";  // FaultInjector::kErrorText
  Result result(LibPQ::get().PQexec(iConn, statement));
  noteTransactionStatus();
  fail(result.release(), "statement failed");
}

long PGEngine::run(const std::string& theSql, const std::vector<DBValue>& theValues, std::vector<DBRow>* theRows) {
  ensureConnected();
  injectFault();
  auto found = iPrepared.find(theSql);
  if (found == iPrepared.end()) {
    int count = 0;
    const std::string text = numberedPlaceholders(theSql, count);
    std::string name = "s" + std::to_string(++iNextName);
    Result result(LibPQ::get().PQprepare(iConn, name.c_str(), text.c_str(), count, nullptr));
    if (LibPQ::get().PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail(result.release(), "cannot prepare '" + theSql + "'");
    found = iPrepared.emplace(theSql, std::move(name)).first;
  }
  std::vector<const char*> values(theValues.size());
  for (std::size_t i = 0; i < theValues.size(); ++i) {
    // libpq takes a text value up to its first zero byte: refuse it rather than store it cut.
    if (theValues[i] && theValues[i]->find('\0') != std::string::npos)
      throw IDAException("statement failed: value " + std::to_string(i + 1) + " holds a zero byte, which PostgreSQL text cannot hold", -1);
    values[i] = theValues[i] ? theValues[i]->c_str() : nullptr;
  }
  Result result(LibPQ::get().PQexecPrepared(iConn, found->second.c_str(), int(values.size()), values.data(), nullptr, nullptr, 0));
  noteTransactionStatus();
  const ExecStatusType status = LibPQ::get().PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK) return std::atol(LibPQ::get().PQcmdTuples(result.get()));
  if (status != PGRES_TUPLES_OK) fail(result.release(), "statement failed");
  if (theRows != nullptr) {
    const int rows = LibPQ::get().PQntuples(result.get());
    const int columns = LibPQ::get().PQnfields(result.get());
    theRows->reserve(theRows->size() + std::size_t(rows));
    for (int r = 0; r < rows; ++r) {
      DBRow& row = theRows->emplace_back(std::size_t(columns));
      for (int c = 0; c < columns; ++c) {
        if (LibPQ::get().PQgetisnull(result.get(), r, c)) continue;
        row[std::size_t(c)].emplace(LibPQ::get().PQgetvalue(result.get(), r, c), std::size_t(LibPQ::get().PQgetlength(result.get(), r, c)));
      }
    }
  }
  return 0;
}

void PGEngine::execScript(const std::string& theSql) {
  if (theSql == "ROLLBACK" && iInTransaction && LibPQ::get().PQstatus(iConn) != CONNECTION_OK) {
    // The lost session took the transaction with it; it is over, and the next statement reconnects.
    iInTransaction = false;
    return;
  }
  ensureConnected();
  injectFault();
  Result result(LibPQ::get().PQexec(iConn, theSql.c_str()));
  noteTransactionStatus();
  const ExecStatusType status = LibPQ::get().PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.release(), "statement failed");
  // COMMIT of a transaction the server had aborted answers "ROLLBACK", without an error.
  if (theSql == "COMMIT" && std::strcmp(LibPQ::get().PQcmdStatus(result.get()), "COMMIT") != 0)
    throw IDAException("COMMIT: the server rolled the transaction back", -1);
}
