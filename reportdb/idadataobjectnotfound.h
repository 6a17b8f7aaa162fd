#pragma once
// IDADataObjectNotFound: update, del or retrieve of a row whose key is not in the table.

#include "reportdb/idaexception.h"

class IDADataObjectNotFound : public IDAException {
 public:
  static constexpr long notFound = 100;  // SQL's "no row" code; never negative, never confused with -803

  explicit IDADataObjectNotFound(std::string theText) : IDAException(std::move(theText), notFound) {}
  const char* name() const noexcept override { return "IDADataObjectNotFound"; }
};
