#pragma once
// HL7Charset: the IS's character set at the message level. Orders and acknowledgements from the IS
// are read into UTF-8 right after framing, before parsing (separators and escape characters are
// ASCII in every charset the agent knows, so the parser sees the same structure); result text
// leaves in the IS's charset, a character that charset cannot hold written as the HL7 hexadecimal
// escape of its UTF-8 bytes (\XC592\ for "Œ" to an ISO 8859-1 IS).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/charset.h"

class HL7Charset {
 public:
  // MSH-18 values the agent knows (first repetition, first component; any case, blanks ignored):
  // "8859/1", "8859/15", "UNICODE UTF-8", "UNICODE" (read as UTF-8: text that parses as ASCII-
  // separated HL7 is not UTF-16), and the common spellings "UTF-8", "ISO-8859-1", "ISO-8859-15",
  // "WINDOWS-1252", "CP1252". Empty, "ASCII" (the text says nothing beyond it) or anything else:
  // false, and the setting decides.
  static bool fromMSH18(std::string_view theValue, Charset& theCharset);

  // MSH-theField (3 or more) of a framed or unframed message, read from its bytes without parsing
  // (empty when the message has none or does not begin with MSH).
  static std::string_view mshFieldOf(std::string_view theMessage, unsigned theField) noexcept;
  static std::string_view msh18Of(std::string_view theMessage) noexcept { return mshFieldOf(theMessage, 18); }

  struct Decoded {
    std::string_view text;                           // the message in UTF-8
    Charset charset = Charset::automatic;            // what it was read as
    std::size_t invalidAt = std::string_view::npos;  // utf-8 decided but the bytes are not
  };
  // The message in UTF-8: read in the charset its MSH-18 names when the agent knows it, else in
  // theSetting. ASCII and valid UTF-8 are handed back as they are (no copy); converted text lives in
  // theBuffer. When UTF-8 is decided and the bytes are not, text is empty and invalidAt is the offset
  // of the first bad byte, counted from the first byte after the start block.
  static Decoded decodeMessage(std::string_view theMessage, Charset theSetting, std::string& theBuffer);

  // Appends UTF-8 text (from the database) to theOut in theCharset. automatic and utf8 write UTF-8;
  // bytes that are not valid UTF-8 (text stored before the agent checked it) are read as
  // windows-1252 first, so what leaves is always well-formed in the charset it is sent in.
  static void appendEncoded(std::string_view theUtf8, Charset theCharset, std::string& theOut);
  static std::string encoded(std::string_view theUtf8, Charset theCharset) {
    std::string out;
    appendEncoded(theUtf8, theCharset, out);
    return out;
  }

  // theText with each hexadecimal escape (escape character, "X", hex digit pairs, escape
  // character) whose bytes are valid UTF-8 replaced by those bytes: what appendEncoded wrote for a
  // character the charset lacks, read back. Any other escape stays as it is, visible.
  static std::string hexEscapesDecoded(std::string_view theText, char theEscape);
};
