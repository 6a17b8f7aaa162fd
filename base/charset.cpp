#include "base/charset.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utils.h"

namespace {

// windows-1252 0x80-0x9F. The five bytes it leaves undefined map to the C1 controls of the same
// value, as browsers read them, so every byte still stands for one character.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Where ISO 8859-15 differs from ISO 8859-1.
struct Latin9Change {
  unsigned char byte;
  char16_t codePoint;
};
constexpr Latin9Change kLatin9[8] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
                                     {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};

char32_t codePointOf(Charset theCharset, unsigned char theByte) noexcept {
  if (theByte < 0x80) return theByte;
  switch (theCharset) {
    case Charset::windows1252:
    case Charset::automatic:
      return theByte < 0xA0 ? kWindows1252High[theByte - 0x80] : theByte;
    case Charset::iso8859_15:
      for (const Latin9Change& c : kLatin9)
        if (c.byte == theByte) return c.codePoint;
      return theByte;
    default:
      return theByte;
  }
}

// The UTF-8 form of each byte of a single-byte charset (at most 3 bytes for these charsets).
struct Utf8Of {
  char bytes[3];
  uint8_t length;
};
using ByteTable = std::array<Utf8Of, 256>;

ByteTable makeTable(Charset theCharset) {
  ByteTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    const char32_t cp = codePointOf(theCharset, static_cast<unsigned char>(b));
    Utf8Of& u = table[b];
    if (cp < 0x80) {
      u.bytes[0] = char(cp), u.length = 1;
    } else if (cp < 0x800) {
      u.bytes[0] = char(0xC0 | (cp >> 6)), u.bytes[1] = char(0x80 | (cp & 0x3F)), u.length = 2;
    } else {
      u.bytes[0] = char(0xE0 | (cp >> 12)), u.bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
      u.bytes[2] = char(0x80 | (cp & 0x3F)), u.length = 3;
    }
  }
  return table;
}

const ByteTable& tableOf(Charset theCharset) {
  static const ByteTable latin1 = makeTable(Charset::iso8859_1);
  static const ByteTable latin9 = makeTable(Charset::iso8859_15);
  static const ByteTable cp1252 = makeTable(Charset::windows1252);
  switch (theCharset) {
    case Charset::iso8859_1: return latin1;
    case Charset::iso8859_15: return latin9;
    default: return cp1252;
  }
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Offset of the first byte at or after theFrom with its high bit set (theText.size() when none).
// Sixteen bytes at a time: most text of an order is ASCII.
std::size_t firstHighByte(std::string_view theText, std::size_t theFrom) noexcept {
  const char* const p = theText.data();
  const std::size_t n = theText.size();
  std::size_t i = theFrom;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + std::size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHighBits) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

const char* charsetName(Charset theCharset) noexcept {
  switch (theCharset) {
    case Charset::automatic: return "auto";
    case Charset::utf8: return "utf-8";
    case Charset::iso8859_1: return "iso-8859-1";
    case Charset::iso8859_15: return "iso-8859-15";
    case Charset::windows1252: return "windows-1252";
  }
  return "auto";
}

bool charsetFromSetting(std::string_view theValue, Charset& theCharset) {
  const std::string value = lowerCase(strip(theValue));
  for (Charset c : {Charset::automatic, Charset::utf8, Charset::iso8859_1, Charset::windows1252}) {
    if (value == charsetName(c)) {
      theCharset = c;
      return true;
    }
  }
  return false;
}

std::size_t asciiPrefixLength(std::string_view theText) noexcept { return firstHighByte(theText, 0); }

std::size_t invalidUtf8At(std::string_view theText, std::size_t theFrom) noexcept {
  const auto* const p = reinterpret_cast<const unsigned char*>(theText.data());
  const std::size_t n = theText.size();
  std::size_t i = firstHighByte(theText, theFrom);
  // The offset reported is where the ill-formed sequence begins: for Latin-1 text sent as UTF-8
  // that is the accented letter itself.
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      // Accents come a few letters apart: look at the next bytes one by one before a block scan.
      if (++i < n && p[i] < 0x80 && ++i < n && p[i] < 0x80) i = firstHighByte(theText, i + 1);
      continue;
    }
    const std::size_t length = utf8SequenceLength(lead);
    if (length == 1) return i;  // a continuation byte, C0/C1 (overlong) or F5-FF
    if (i + 1 >= n) return i;  // cut short by the end of the text
    const unsigned char second = p[i + 1];
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    else if (lead == 0xED) high = 0x9F;
    else if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;
    if (second < low || second > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= n || !isUtf8Continuation(p[i + k])) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

void appendAsUtf8(std::string_view theBytes, Charset theFrom, std::string& theOut) {
  if (theFrom == Charset::utf8) {
    theOut.append(theBytes);
    return;
  }
  const std::size_t start = theOut.size();
  theOut.resize(start + utf8Room(theBytes.size()));
  theOut.resize(start + writeAsUtf8(theBytes, theFrom, theOut.data() + start));
}

std::size_t writeAsUtf8(std::string_view theBytes, Charset theFrom, char* theOut) noexcept {
  if (theFrom == Charset::utf8) {
    std::memcpy(theOut, theBytes.data(), theBytes.size());
    return theBytes.size();
  }
  const ByteTable& table = tableOf(theFrom);
  const std::size_t n = theBytes.size();
  const char* const p = theBytes.data();
  char* o = theOut;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // Copy sixteen bytes whatever they are, then keep only the ASCII run at their front.
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
      const int mask = _mm_movemask_epi8(block);
      const std::size_t run = mask == 0 ? 16 : std::size_t(__builtin_ctz(unsigned(mask)));
      i += run, o += run;
      if (run == 16) continue;
    }
#endif
    const auto b = static_cast<unsigned char>(p[i++]);
    if (b < 0x80) {
      *o++ = char(b);
      continue;
    }
    const Utf8Of& u = table[b];
    std::memcpy(o, u.bytes, 3);
    o += u.length;
  }
  return std::size_t(o - theOut);
}

std::string_view utf8View(std::string_view theText, std::string& theBuffer) {
  if (invalidUtf8At(theText) == std::string_view::npos) return theText;
  theBuffer.clear();
  appendAsUtf8(theText, Charset::windows1252, theBuffer);
  return theBuffer;
}

int singleByteFor(Charset theCharset, char32_t theCodePoint) noexcept {
  if (theCodePoint < 0x80) return int(theCodePoint);
  switch (theCharset) {
    case Charset::iso8859_1:
      return theCodePoint <= 0xFF ? int(theCodePoint) : -1;
    case Charset::iso8859_15:
      for (const Latin9Change& c : kLatin9) {
        if (c.codePoint == theCodePoint) return c.byte;
        if (c.byte == theCodePoint) return -1;  // the Latin-1 character this byte no longer holds
      }
      return theCodePoint <= 0xFF ? int(theCodePoint) : -1;
    case Charset::windows1252:
      if (theCodePoint >= 0xA0 && theCodePoint <= 0xFF) return int(theCodePoint);
      for (int k = 0; k < 32; ++k)
        if (kWindows1252High[k] == theCodePoint) return 0x80 + k;
      return -1;
    default:
      return -1;
  }
}
