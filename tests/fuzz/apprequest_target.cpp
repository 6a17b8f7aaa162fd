// Application request records: the stream is cut into 24-byte reads as the server takes it; every
// record gives a defined answer, an id of at most 23 bytes without a zero byte, and a log form
// without control bytes.
#include <algorithm>
#include <cstring>
#include <string>

#include "agent/appserver.h"
#include "fuzz/fuzztargets.h"

int FuzzAppRequest(const uint8_t* theData, std::size_t theSize) {
  const char* bytes = reinterpret_cast<const char*>(theData);
  for (std::size_t at = 0; at < theSize; at += AppServerBuffSize) {
    char record[AppServerBuffSize] = {};
    const std::size_t length = std::min<std::size_t>(AppServerBuffSize, theSize - at);
    std::memcpy(record, bytes + at, length);
    std::string id;
    const bool accepted = AppServer::ParseRequest(record, AppServerBuffSize, id);
    FUZZ_CHECK(accepted == (record[0] == AppServerTypeMarlo));
    FUZZ_CHECK(id.size() <= AppServerBuffSize - 1);
    FUZZ_CHECK(id.find('\0') == std::string::npos);
    FUZZ_CHECK(!accepted || id == std::string(record + 1, ::strnlen(record + 1, AppServerBuffSize - 1)));
    const std::string logged = AppServer::LoggableId(id);
    FUZZ_CHECK(std::none_of(logged.begin(), logged.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    }));
  }
  return 0;
}
