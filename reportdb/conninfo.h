#pragma once
// Connection texts of the report database as they may be shown in a log.

#include <string>
#include <string_view>

// theConninfo with any password replaced by "****" (URI user:secret@ and password=secret forms).
std::string maskConninfo(std::string_view theConninfo);
