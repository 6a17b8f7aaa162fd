#include "reportdb/libpqloader.h"

#include <dlfcn.h>

#include <string>

#include "reportdb/idaexception.h"

namespace {

template <typename F>
void bind(void* theLibrary, F& theTarget, const char* theName) {
  theTarget = reinterpret_cast<F>(::dlsym(theLibrary, theName));
  if (theTarget == nullptr)
    throw IDAException(std::string("cannot use the PostgreSQL client library: ") + theName + " missing", -1);
}

}  // namespace

const LibPQ& LibPQ::get() {
  // Loaded once and kept for the life of the process; a failed load is tried again next time.
  static LibPQ* loaded = nullptr;
  if (loaded != nullptr) return *loaded;
  void* library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw IDAException(std::string("cannot load the PostgreSQL client library libpq.so.5: ") + (why ? why : ""), -1);
  }
  static LibPQ api;
#define ORVANE_BIND(name) bind(library, api.name, #name)
  ORVANE_BIND(PQclear);
  ORVANE_BIND(PQcmdStatus);
  ORVANE_BIND(PQcmdTuples);
  ORVANE_BIND(PQconnectdb);
  ORVANE_BIND(PQconnectdbParams);
  ORVANE_BIND(PQerrorMessage);
  ORVANE_BIND(PQexec);
  ORVANE_BIND(PQexecPrepared);
  ORVANE_BIND(PQfinish);
  ORVANE_BIND(PQgetisnull);
  ORVANE_BIND(PQgetlength);
  ORVANE_BIND(PQgetvalue);
  ORVANE_BIND(PQnfields);
  ORVANE_BIND(PQntuples);
  ORVANE_BIND(PQprepare);
  ORVANE_BIND(PQreset);
  ORVANE_BIND(PQresultErrorField);
  ORVANE_BIND(PQresultErrorMessage);
  ORVANE_BIND(PQresultStatus);
  ORVANE_BIND(PQsetNoticeProcessor);
  ORVANE_BIND(PQstatus);
  ORVANE_BIND(PQtransactionStatus);
#undef ORVANE_BIND
  loaded = &api;
  return *loaded;
}
