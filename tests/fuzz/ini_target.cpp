// agent.ini reader: any file content gives settings inside their documented ranges, or a refused
// start (FatalError, exit status 8) for a setting whose default would let more in than asked.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/settings.h"
#include "base/fatalerror.h"
#include "fuzz/fuzztargets.h"

int FuzzIni(const uint8_t* theData, std::size_t theSize) {
  static const std::string path = [] {
    char pattern[] = "/tmp/orvane-fuzz-ini-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    return std::string(pattern);
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(theData), std::streamsize(theSize));
  }
  resetSettings();
  try {
    getIniSettings(path);
  } catch (const FatalError& e) {
    FUZZ_CHECK(e.exitStatus() == 8);
    resetSettings();
    return 0;
  }
  FUZZ_CHECK(OBR_specimen_class == "seq3" || OBR_specimen_class == "seq4");
  FUZZ_CHECK(DebugOn == 0 || DebugOn == 1);
  FUZZ_CHECK(OBX_indent == 0 || OBX_indent == 1);
  resetSettings();
  return 0;
}
