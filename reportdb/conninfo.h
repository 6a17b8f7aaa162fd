#pragma once
// Connection texts of the report database as they may be shown in a log.

#include <string>
#include <string_view>

// theConninfo with any password replaced by "****" (URI user:secret@ and password=secret forms;
// after "odbc:", the PWD and PASSWORD attributes of an ODBC connection string).
std::string maskConninfo(std::string_view theConninfo);

// Whether an ODBC connection string sets the driver's own connect time-out: an attribute
// LoginTimeout, ConnectTimeout, ConnectionTimeout or CONN_TIMEOUT (in any case, with or without
// blanks and underscores), or PostgreSQL's pqopt holding connect_timeout. A time-out in the
// data source of odbc.ini is not seen here.
bool odbcSetsLoginTimeout(std::string_view theConnectionString);
