#pragma once
// Connection texts of the report database as they may be shown in a log.

#include <string>
#include <string_view>

// theConninfo with any password replaced by "****" (URI user:secret@ and password=secret forms;
// after "odbc:", the PWD and PASSWORD attributes of an ODBC connection string).
std::string maskConninfo(std::string_view theConninfo);
