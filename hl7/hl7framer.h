#pragma once
// HL7Framer: cuts framed messages (0x0B ... 0x1C 0x0D) out of a TCP byte stream, apart from parsing.
// Binary-safe: a zero byte is data, so the same bytes in any chunking give the same messages.
// Holds at most theCapacity - 1 bytes of one message (HL7MessageMaxLen by default); the caller
// feeds one socket read at a time, so memory stays within about twice the capacity.
//
// Usage per read:  Feed(bytes); while (Next(m)) handle(m); if (DiscardOverflow()) log and drop.

#include <cstddef>
#include <string>
#include <string_view>

#include "hl7/hl7message.h"

class HL7Framer {
 public:
  explicit HL7Framer(std::size_t theCapacity = HL7MessageMaxLen);

  // Appends received bytes.
  void Feed(const char* theData, std::size_t theLength);
  void Feed(std::string_view theData) { Feed(theData.data(), theData.size()); }

  // Next complete message: everything from the start of the pending text up to and including the
  // first end block. Bytes before a start block stay in it, so the parser refuses them. The view is
  // valid until the next non-const call. false when none is complete (or the next one is too long).
  bool Next(std::string_view& theMessage);

  // After Next() returned false: when the pending text holds more than theCapacity - 1 bytes
  // without an end block among them, discards all of it and returns the number of bytes
  // discarded (the caller logs it and drops the connection); otherwise 0.
  std::size_t DiscardOverflow();

  void Clear() noexcept;
  std::size_t Pending() const noexcept { return itsBuffer.size() - itsStart; }
  std::size_t Capacity() const noexcept { return itsCapacity; }

  // Wire text of a message: start block, segments each followed by CR, end block.
  static std::string Frame(const HL7Message& theMessage);

 private:
  // Offset just past the first end block within reach, or npos; remembers where it stopped.
  std::size_t FindEnd();

  std::size_t itsCapacity;
  std::string itsBuffer;
  std::size_t itsStart = 0;    // first unconsumed byte of itsBuffer
  std::size_t itsScanned = 0;  // the end-block search resumes here (never re-scans old bytes)
};
