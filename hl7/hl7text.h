#pragma once
// HL7Text: report text made ready for OBX-5 of an outgoing result. The text functions do no I/O;
// the outbound link applies them in this order: fixEncoding, fixLineEnds, fixIndent (when
// obx_indent is on), then extractBuffer piece by piece.

#include <cstdint>
#include <string>

#include "base/charset.h"

class HL7Text {
 public:
  // Escapes the five encoding characters: 'a|b^c~d\e&f' -> 'a\F\b\S\c\R\d\E\e\T\f'.
  static void fixEncoding(std::string& theText);
  // CR LF, then any remaining LF, become the break code \.br\; a lone CR stays.
  static void fixLineEnds(std::string& theText);
  // Leading blanks of every line (lines end at \.br\) become \.in+N\ ... \.in-N\ around the line.
  static void fixIndent(std::string& theText);
  // Moves the next OBX-5 piece from the front of theIn into theOut: at most theRoom bytes, never
  // cutting an escape sequence (the first one is taken whole even when it is longer) and, when the
  // text is sent as UTF-8 (theCharset utf8 or automatic), never cutting a character: the piece ends
  // before it, a few bytes short of the room. theRoom 0 means no limit. Always moves at least one
  // character while theIn is not empty (a room smaller than the first character takes it whole).
  static void extractBuffer(std::string& theIn, std::string& theOut, uint32_t theRoom,
                            Charset theCharset = Charset::utf8);
};
