#pragma once
// Character sets of the IS's text. Inside the agent (database, logs, acknowledgement texts) text is
// UTF-8; on the wire it is the IS's charset. The single-byte charsets here hold ASCII unchanged,
// so HL7 separators and escape characters are the same bytes in all of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class Charset : uint8_t {
  automatic,    // reading: valid UTF-8 as it is, anything else as windows-1252; writing: UTF-8
  utf8,
  iso8859_1,
  iso8859_15,   // known from a message's MSH-18 only; not a setting value
  windows1252,
};

// "auto", "utf-8", "iso-8859-1", "iso-8859-15", "windows-1252".
const char* charsetName(Charset theCharset) noexcept;

// The value of the setting lis_charset (any case, blanks around ignored); false for anything else.
bool charsetFromSetting(std::string_view theValue, Charset& theCharset);

// Number of bytes below 0x80 at the front of theText.
std::size_t asciiPrefixLength(std::string_view theText) noexcept;
// True when every byte is below 0x80.
inline bool isAscii(std::string_view theText) noexcept { return asciiPrefixLength(theText) == theText.size(); }

// Offset of the first byte of the first ill-formed UTF-8 sequence (an overlong form, a surrogate, a
// code point above U+10FFFF, a stray continuation byte, a sequence cut short), or npos when the
// whole text is valid UTF-8. theFrom: where to begin, when the bytes before it are known ASCII.
std::size_t invalidUtf8At(std::string_view theText, std::size_t theFrom = 0) noexcept;

// Appends theBytes, read in theFrom, to theOut as UTF-8. For utf8 the bytes are copied as they are
// (the caller has validated them); automatic reads windows-1252 (the caller has found the text is
// not UTF-8). Every byte of a single-byte charset maps to one character: nothing is dropped.
void appendAsUtf8(std::string_view theBytes, Charset theFrom, std::string& theOut);
// The same into theOut, which has room for utf8Room(theBytes.size()) bytes; returns the length
// written. For a buffer that is reused (no clearing of the room between messages).
std::size_t writeAsUtf8(std::string_view theBytes, Charset theFrom, char* theOut) noexcept;
constexpr std::size_t utf8Room(std::size_t theLength) noexcept { return 3 * theLength + 16; }

// Text for a log line or any other UTF-8 output: theText itself when it is valid UTF-8, otherwise
// its bytes read as windows-1252 into theBuffer (whose view is returned).
std::string_view utf8View(std::string_view theText, std::string& theBuffer);
inline std::string asUtf8(std::string_view theText) {
  std::string buffer;
  return std::string(utf8View(theText, buffer));
}

// The byte theCharset (single-byte) uses for code point theCodePoint, or -1 when it has none.
int singleByteFor(Charset theCharset, char32_t theCodePoint) noexcept;

// Length of the UTF-8 sequence that starts with theLead (1 for ASCII and for a byte that cannot
// lead one, so a walk over invalid text still advances).
constexpr std::size_t utf8SequenceLength(unsigned char theLead) noexcept {
  return theLead < 0xC2 ? 1 : theLead < 0xE0 ? 2 : theLead < 0xF0 ? 3 : theLead < 0xF5 ? 4 : 1;
}

// True when theByte continues a UTF-8 sequence (10xxxxxx).
constexpr bool isUtf8Continuation(unsigned char theByte) noexcept { return (theByte & 0xC0) == 0x80; }
