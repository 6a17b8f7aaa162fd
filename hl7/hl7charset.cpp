/*
 * Converts HL7 message text between UTF-8 and single-byte charsets. decodeMessage checks the
 * pure-ASCII case first, then lets a recognised MSH-18 name override the configured charset. Valid
 * UTF-8 is returned as a view of the input; other text is converted into a caller-owned buffer
 * that is reused across messages. appendEncoded does the reverse, writing hex escapes for
 * characters the target charset cannot hold. hexEscapesDecoded turns those escapes back into
 * bytes. mshFieldOf finds an MSH field, skipping sixteen bytes at a time where SSE2 is available.
 */
#include "hl7/hl7charset.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/utils.h"
#include "hl7/hl7message.h"

namespace {

// The character at index 3 of the default encoding opens and closes the hex escapes that
// appendHexEscape writes.
constexpr char escChar = HL7DefaultEncoding[3];

struct MSH18Name {
  std::string_view name;  // upper case, as compared
  Charset charset;
};
// The first entry that matches wins, and several spellings map to one charset. Names must be
// stored in upper case, because only the incoming value is upper-cased.
constexpr MSH18Name kMSH18Names[] = {
    {"8859/1", Charset::iso8859_1},         {"8859/15", Charset::iso8859_15},
    {"UNICODE UTF-8", Charset::utf8},       {"UNICODE", Charset::utf8},
    {"UTF-8", Charset::utf8},               {"ISO-8859-1", Charset::iso8859_1},
    {"ISO-8859-15", Charset::iso8859_15},   {"WINDOWS-1252", Charset::windows1252},
    {"CP1252", Charset::windows1252},
};

// Set bits of a 16-bit mask. The baseline x86-64 has no popcount instruction, and the compiler's
// builtin then calls a library function.
constexpr unsigned bitCount16(unsigned theMask) noexcept {
  // Sums bits in pairs, then nibbles, then bytes, then adds the two bytes. For 0xFFFF the steps
  // give 0xAAAA, 0x4444, 0x0808 and finally 16.
  theMask = theMask - ((theMask >> 1) & 0x5555);
  theMask = (theMask & 0x3333) + ((theMask >> 2) & 0x3333);
  theMask = (theMask + (theMask >> 4)) & 0x0F0F;
  return (theMask + (theMask >> 8)) & 0x1F;
}
static_assert(bitCount16(0) == 0 && bitCount16(0xFFFF) == 16 && bitCount16(0x8421) == 4);

// Decodes the UTF-8 sequence at theText[theAt] (valid, checked by the caller).
char32_t codePointAt(std::string_view theText, std::size_t theAt, std::size_t theLength) noexcept {
  // The cast goes through unsigned char so bytes of 0x80 and above do not sign-extend.
  const auto byte = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(theText[theAt + k])); };
  switch (theLength) {
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    case 4: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    default: return byte(0);
  }
}

void appendHexEscape(std::string_view theBytes, std::string& theOut) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  theOut += escChar;
  theOut += 'X';
  for (const char c : theBytes) {
    theOut += kHex[static_cast<unsigned char>(c) >> 4];
    theOut += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  theOut += escChar;
}

}  // namespace

bool HL7Charset::fromMSH18(std::string_view theValue, Charset& theCharset) {
  // Without a copy: this runs for every order that carries 8-bit text.
  if (theValue.empty()) return false;  // most messages: no MSH-18
  // Only the first component of the first repetition is compared. When neither character is
  // present, find_first_of returns npos and the whole value is kept.
  theValue = theValue.substr(0, theValue.find_first_of("~^"));
  while (!theValue.empty() && isBlank(theValue.front())) theValue.remove_prefix(1);
  while (!theValue.empty() && isBlank(theValue.back())) theValue.remove_suffix(1);
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  // The match ignores case. On no match theCharset is left untouched and the function returns
  // false.
  for (const MSH18Name& n : kMSH18Names) {
    const std::string_view name = n.name;
    if (name.size() == theValue.size() &&
        std::equal(name.begin(), name.end(), theValue.begin(), [&](char a, char b) { return a == upper(b); })) {
      theCharset = n.charset;
      return true;
    }
  }
  return false;
}

std::string_view HL7Charset::mshFieldOf(std::string_view theMessage, unsigned theField) noexcept {
  if (!theMessage.empty() && theMessage.front() == HL7StartBlock[0]) theMessage.remove_prefix(1);
  // The field separator is whatever follows "MSH". For "MSH|^~\&|APP" and field 3, start becomes 9
  // at the '|' at index 8, and the result is "APP".
  if (theField < 3 || theMessage.size() < 4 || theMessage.substr(0, 3) != "MSH") return {};
  const char separator = theMessage[3];
  const char* const p = theMessage.data();
  const std::size_t n = theMessage.size();
  // The separator after "MSH" is MSH-1 and MSH-2 follows it; each further separator starts a field.
  unsigned field = 2;
  std::size_t start = 0;
  std::size_t i = 4;
#if defined(__SSE2__)
  // Sixteen bytes at a time while neither the segment's end nor the field is in the block.
  const __m128i sep = _mm_set1_epi8(separator), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  // Whole blocks are only skipped while they cannot contain the start of theField, so the byte
  // loop below always sets start itself.
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned ends = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf))));
    const unsigned seps = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, sep)));
    if (ends != 0) {
      // The segment ends in this block: without the field before its end (for MSH-18 the usual
      // case) there is nothing to look for byte by byte.
      const unsigned before = seps & ((1u << __builtin_ctz(ends)) - 1);
      // If even those separators cannot reach theField, the field is absent and the result is
      // empty.
      if (field + bitCount16(before) < theField) return {};
      break;
    }
    const unsigned count = bitCount16(seps);
    // The block holding theField's separator is not consumed, so the byte loop rescans it from i.
    if (field + count >= theField) break;
    field += count;
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\r' || c == '\n') break;
    if (c != separator) continue;
    // The separator of the next field ends this one, leaving i at that separator.
    if (++field == theField) start = i + 1;
    else if (field == theField + 1) break;
  }
  // The field runs to a separator, a CR or LF, or the message end.
  return field >= theField ? theMessage.substr(start, i - start) : std::string_view();
}

// Pure-ASCII messages come back as the input itself. Converted text views theBuffer, so it is only
// valid until the buffer next changes.
HL7Charset::Decoded HL7Charset::decodeMessage(std::string_view theMessage, Charset theSetting,
                                             std::string& theBuffer) {
  Decoded result;
  result.charset = theSetting;
  const std::size_t firstHigh = asciiPrefixLength(theMessage);
  if (firstHigh == theMessage.size()) {
    result.text = theMessage;
    return result;
  }
  // If MSH-18 is missing or unrecognised, theSetting stays in effect.
  fromMSH18(msh18Of(theMessage), result.charset);
  if (result.charset == Charset::utf8 || result.charset == Charset::automatic) {
    const std::size_t bad = invalidUtf8At(theMessage, firstHigh);
    if (bad == std::string_view::npos) {
      result.text = theMessage;
      return result;
    }
    if (result.charset == Charset::utf8) {
      const bool framed = !theMessage.empty() && theMessage.front() == HL7StartBlock[0];
      // The offset is reported against the message without its start-block byte. The text is left
      // empty.
      result.invalidAt = bad - (framed ? 1 : 0);
      return result;
    }
  }
  // The buffer keeps its size from message to message: no clearing of its room each time. The
  // ASCII in front of the first 8-bit byte is the same in every charset: copied, not converted.
  if (theBuffer.size() < utf8Room(theMessage.size())) theBuffer.resize(utf8Room(theMessage.size()));
  std::memcpy(theBuffer.data(), theMessage.data(), firstHigh);
  const std::size_t length =
      firstHigh + writeAsUtf8(theMessage.substr(firstHigh), result.charset, theBuffer.data() + firstHigh);
  result.text = std::string_view(theBuffer.data(), length);
  return result;
}

void HL7Charset::appendEncoded(std::string_view theUtf8, Charset theCharset, std::string& theOut) {
  std::string repaired;
  // text may view repaired, which therefore has to live until the end of this function.
  const std::string_view text = utf8View(theUtf8, repaired);
  if (theCharset == Charset::automatic || theCharset == Charset::utf8) {
    theOut.append(text);
    return;
  }
  theOut.reserve(theOut.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      theOut += char(lead);
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(lead);
    // A negative byte means the charset has no byte for this code point. The original UTF-8 bytes
    // are then hex-escaped; E2 82 AC, for example, is written as escape, "XE282AC", escape.
    const int byte = singleByteFor(theCharset, codePointAt(text, i, length));
    if (byte >= 0) theOut += char(byte);
    else appendHexEscape(text.substr(i, length), theOut);
    i += length;
  }
}

std::string HL7Charset::hexEscapesDecoded(std::string_view theText, char theEscape) {
  const auto nibble = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(theText.size());
  std::string bytes;
  std::size_t at = 0;
  for (std::size_t open; (open = theText.find(theEscape, at)) != std::string_view::npos;) {
    const std::size_t close = theText.find(theEscape, open + 1);
    if (close == std::string_view::npos) break;
    // std::min keeps the length at zero when the two escapes are adjacent, instead of wrapping
    // around.
    const std::string_view hex = theText.substr(open + 2, close - std::min(close, open + 2));
    // The escape must hold 'X' plus a non-empty, even number of hex digits.
    bool ok = close > open + 2 && theText[open + 1] == 'X' && hex.size() % 2 == 0;
    bytes.clear();
    for (std::size_t k = 0; ok && k < hex.size(); k += 2) {
      const int high = nibble(hex[k]), low = nibble(hex[k + 1]);
      ok = high >= 0 && low >= 0;
      bytes += char(high << 4 | low);
    }
    // Only decoded bytes that form valid UTF-8 are accepted. "XC3A9" becomes é, but "XE9" stays as
    // written.
    ok = ok && invalidUtf8At(bytes) == std::string_view::npos;
    out.append(theText.substr(at, open - at));
    out.append(ok ? std::string_view(bytes) : theText.substr(open, close + 1 - open));
    // Scanning resumes after the closing escape. An unpaired escape ends the loop, and the rest of
    // the text is copied unchanged.
    at = close + 1;
  }
  out.append(theText.substr(at));
  return out;
}
