// Outbound text preparation: any section text, escaped, with break codes and indentation, then cut
// into OBX pieces. The pieces put together give the prepared text back, none is empty, none cuts an
// escape sequence, none cuts a character of UTF-8 text (each piece is valid UTF-8 when the text is),
// and a piece passes the room only to keep a sequence, or a first character, whole.
#include <string>

#include "agent/zedu1client.h"
#include "base/charset.h"
#include "fuzz/fuzztargets.h"

int FuzzOutbound(const uint8_t* theData, std::size_t theSize) {
  if (theSize < 1) return 0;
  const uint32_t room = theData[0] % 80;  // 0 is "no limit"
  std::string text(reinterpret_cast<const char*>(theData + 1), theSize - 1);
  Zedu1Client::fixEncoding(text);
  Zedu1Client::fixLineEnds(text);
  Zedu1Client::fixIndent(text);
  // Every escape character now opens or closes a sequence that the preparation wrote.
  std::size_t escapes = 0;
  for (char c : text) escapes += c == '\\';
  FUZZ_CHECK(escapes % 2 == 0);

  const bool utf8 = invalidUtf8At(text) == std::string::npos;
  std::string rest = text, joined;
  std::size_t openEscapes = 0;
  for (std::size_t pieces = 0; !rest.empty(); ++pieces) {
    FUZZ_CHECK(pieces <= text.size());  // progress on every call
    std::string piece;
    Zedu1Client::extractBuffer(rest, piece, room, Charset::utf8);
    FUZZ_CHECK(!piece.empty());
    if (utf8) FUZZ_CHECK(invalidUtf8At(piece) == std::string::npos);
    for (char c : piece) openEscapes += c == '\\';
    FUZZ_CHECK(openEscapes % 2 == 0);  // the cut is never inside a sequence
    if (room != 0 && piece.size() > room) {
      // Only the first sequence, or a first character longer than the room, taken whole.
      const std::size_t open = piece.find('\\');
      // A character cut short by the end of the text is taken as far as it goes.
      const std::size_t length = utf8SequenceLength(static_cast<unsigned char>(piece[0]));
      const bool oneCharacter = piece.size() == length || (piece.size() < length && rest.empty());
      FUZZ_CHECK(oneCharacter || (open != std::string::npos && piece.find('\\', open + 1) == piece.size() - 1));
    }
    joined += piece;
  }
  FUZZ_CHECK(joined == text);
  return 0;
}
