/*
 * Reopens a caller's output stream on a fresh temporary file so text() can read back everything
 * written through it, then deletes the file when the object dies.
 */
#pragma once
// Test helper: points osLog or osError at a temporary file for the life of the object.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class LogCapture {
 public:
  explicit LogCapture(std::ofstream& theStream) : itsStream(theStream) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-log-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    // Only the unique name is wanted, so the descriptor is closed at once and the stream reopens
    // the file by path.
    if (fd >= 0) ::close(fd);
    itsPath = pattern;
    // Closing and clearing first lets open() succeed even if the stream was already open or in a
    // failed state.
    itsStream.close();
    itsStream.clear();
    itsStream.open(itsPath, std::ios::out | std::ios::trunc);
  }
  ~LogCapture() {
    // The stream is left closed; its earlier target is not reopened.
    itsStream.close();
    std::error_code ignored;
    std::filesystem::remove(itsPath, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    // Without the flush, buffered writes would not yet be in the file being read.
    itsStream.flush();
    std::ifstream in(itsPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::ofstream& itsStream;
  std::string itsPath;
};
