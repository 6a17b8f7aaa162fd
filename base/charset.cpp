#include "base/charset.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#define ORVANE_SSSE3_WIDEN 1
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

// The UTF-8 form of each byte of a single-byte charset, packed in one word: the bytes (at most
// three for these charsets) from the lowest up, their count in the top byte. Written as four bytes
// at once; the fourth is overwritten by what follows.
using ByteTable = std::array<uint32_t, 256>;

ByteTable makeTable(Charset theCharset) {
  ByteTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    const char32_t cp = codePointOf(theCharset, static_cast<unsigned char>(b));
    uint32_t bytes[3] = {cp, 0, 0}, length = 1;
    if (cp >= 0x80 && cp < 0x800) {
      bytes[0] = 0xC0 | (cp >> 6), bytes[1] = 0x80 | (cp & 0x3F), length = 2;
    } else if (cp >= 0x800) {
      bytes[0] = 0xE0 | (cp >> 12), bytes[1] = 0x80 | ((cp >> 6) & 0x3F), bytes[2] = 0x80 | (cp & 0x3F), length = 3;
    }
    table[b] = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | length << 24;
  }
  return table;
}

// Writes the UTF-8 of theCount bytes at theIn to theOut; returns the end of what was written.
// No branch per byte: accents come scattered among ASCII, where a branch would guess wrong.
inline char* writeThroughTable(const ByteTable& theTable, const char* theIn, std::size_t theCount, char* theOut) noexcept {
  for (std::size_t k = 0; k < theCount; ++k) {
    const uint32_t u = theTable[static_cast<unsigned char>(theIn[k])];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(theOut, &u, 4);
    } else {
      const char bytes[4] = {char(u), char(u >> 8), char(u >> 16), 0};
      std::memcpy(theOut, bytes, 4);
    }
    theOut += u >> 24;
  }
  return theOut;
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
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) == 0) continue;
    const unsigned mask = unsigned(_mm_movemask_epi8(a)) | unsigned(_mm_movemask_epi8(b)) << 16;
    return i + std::size_t(__builtin_ctz(mask));
  }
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

#if defined(ORVANE_SSSE3_WIDEN)
// Widening eight bytes whose characters are U+0000-U+00FF into UTF-8 without a branch: each byte
// becomes a pair (lead, continuation), and a shuffle keeps the continuation of 8-bit bytes only.
// Indexed by the eight high bits: which pair bytes to keep, and how many there are.
struct WidenTable {
  alignas(16) unsigned char shuffle[256][16];
  unsigned char length[256];
};

WidenTable makeWidenTable() {
  WidenTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned at = 0;
    for (unsigned k = 0; k < 8; ++k) {
      t.shuffle[m][at++] = static_cast<unsigned char>(2 * k);
      if (m >> k & 1) t.shuffle[m][at++] = static_cast<unsigned char>(2 * k + 1);
    }
    t.length[m] = static_cast<unsigned char>(at);
    for (; at < 16; ++at) t.shuffle[m][at] = 0x80;
  }
  return t;
}

const WidenTable& widenTable() {
  static const WidenTable table = makeWidenTable();
  return table;
}

// One block of bytes whose characters are U+0000-U+00FF into UTF-8 at theOut; returns the end. An
// ASCII block comes out as it went in.
__attribute__((target("ssse3"))) inline char* widen16(__m128i b, char* theOut, const WidenTable& w) noexcept {
  const unsigned mask = unsigned(_mm_movemask_epi8(b));
  const __m128i high = _mm_cmplt_epi8(b, _mm_setzero_si128());
  // Lead byte C2 or C3 (0xC0 | the top two bits), continuation 0x80 | the low six bits.
  const __m128i lead = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(b, 6), _mm_set1_epi8(0x03)), _mm_set1_epi8(char(0xC0)));
  const __m128i first = _mm_or_si128(_mm_and_si128(high, lead), _mm_andnot_si128(high, b));
  const __m128i second = _mm_or_si128(_mm_and_si128(b, _mm_set1_epi8(0x3F)), _mm_set1_epi8(char(0x80)));
  const unsigned m0 = mask & 0xFF, m1 = mask >> 8;
  const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(w.shuffle[m0]));
  const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(w.shuffle[m1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(theOut), _mm_shuffle_epi8(_mm_unpacklo_epi8(first, second), s0));
  theOut += w.length[m0];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(theOut), _mm_shuffle_epi8(_mm_unpackhi_epi8(first, second), s1));
  return theOut + w.length[m1];
}

// theCharset's bytes 0x80-0xFF are U+0080-U+00FF: all of them (Latin-1), or 0xA0-0xFF only
// (windows-1252, whose 0x80-0x9F are punctuation, read through the table). Latin-9 differs above
// 0xA0 too and always takes the table. What is left after the last whole round is the caller's.
__attribute__((target("ssse3"))) std::size_t widenBlocks(const char* p, std::size_t n, char*& o, Charset theCharset,
                                                        const ByteTable& theTable) noexcept {
  const WidenTable& w = widenTable();
  const bool latin1 = theCharset == Charset::iso8859_1;
  const __m128i a0 = _mm_set1_epi8(char(0xA0));
  std::size_t i = 0;
  // Thirty-two bytes a round: one guess per round whether it is all ASCII, not one per block.
  for (; i + 32 <= n; i += 32) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i both = _mm_or_si128(b0, b1);
    if (_mm_movemask_epi8(both) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), b1);
      o += 32;
      continue;
    }
    // Signed: 0x80-0x9F are below 0xA0 (-96), ASCII is not.
    if (!latin1 && _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(b0, a0), _mm_cmplt_epi8(b1, a0))) != 0) {
      o = writeThroughTable(theTable, p + i, 32, o);
      continue;
    }
    o = widen16(b0, o, w);
    o = widen16(b1, o, w);
  }
  return i;
}

bool hasSsse3() noexcept {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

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

namespace {

// Length of the well-formed UTF-8 sequence at theText[theAt] (its first byte at or above 0x80), or
// 0 when it is ill-formed (an overlong form, a surrogate, a code point above U+10FFFF, a stray
// continuation byte, a sequence cut short).
std::size_t sequenceAt(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
  const unsigned char lead = p[i];
  const std::size_t length = utf8SequenceLength(lead);
  if (length == 1 || i + 1 >= n) return 0;  // a continuation byte, C0/C1 (overlong), F5-FF; cut short
  const unsigned char second = p[i + 1];
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  else if (lead == 0xED) high = 0x9F;
  else if (lead == 0xF0) low = 0x90;
  else if (lead == 0xF4) high = 0x8F;
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (i + k >= n || !isUtf8Continuation(p[i + k])) return 0;
  }
  return length;
}

// Checks the sequences that begin before theStop (the last may reach past it); returns where the
// next one begins, or npos with theBad set to the first ill-formed one.
std::size_t checkUpTo(const unsigned char* p, std::size_t n, std::size_t i, std::size_t theStop,
                      std::size_t& theBad) noexcept {
  while (i < theStop) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequenceAt(p, n, i);
    if (length == 0) {
      theBad = i;
      return std::string_view::npos;
    }
    i += length;
  }
  return i;
}

}  // namespace

std::size_t invalidUtf8At(std::string_view theText, std::size_t theFrom) noexcept {
  const auto* const p = reinterpret_cast<const unsigned char*>(theText.data());
  const std::size_t n = theText.size();
  std::size_t i = firstHighByte(theText, theFrom);
  std::size_t bad = std::string_view::npos;
#if defined(__SSE2__)
  // Thirty-two bytes at a time. Accented Latin letters, and the degree and micro signs, are
  // two-byte sequences (lead C2-DF, then one continuation byte): a stretch holding only those and
  // ASCII is checked with masks, no branch per character. One with anything else (a three- or
  // four-byte character, a bad byte) is checked byte by byte and the next starts after it.
  const __m128i leadLow = _mm_set1_epi8(char(0xC1)), leadHigh = _mm_set1_epi8(char(0xE0));
  const __m128i contHigh = _mm_set1_epi8(char(0xC0));
  // Signed compares: 0x80-0xBF are -128..-65, 0xC2-0xDF are -62..-33, ASCII is not negative.
  const auto leads = [&](__m128i theBlock) {
    return uint32_t(_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(theBlock, leadLow), _mm_cmplt_epi8(theBlock, leadHigh))));
  };
  const auto continuations = [&](__m128i theBlock) {
    return uint32_t(_mm_movemask_epi8(_mm_cmplt_epi8(theBlock, contHigh)));
  };
  uint32_t carry = 0;  // 1 when the stretch before ended with a two-byte lead
  while (i + 32 <= n) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if ((unsigned(_mm_movemask_epi8(_mm_or_si128(b0, b1))) | carry) == 0) {
      i += 32;
      continue;
    }
    const uint32_t high = uint32_t(_mm_movemask_epi8(b0)) | uint32_t(_mm_movemask_epi8(b1)) << 16;
    const uint32_t lead2 = leads(b0) | leads(b1) << 16;
    const uint32_t cont = continuations(b0) | continuations(b1) << 16;
    if ((high & ~(lead2 | cont)) == 0 && (lead2 << 1 | carry) == cont) {
      carry = lead2 >> 31;
      i += 32;
      continue;
    }
    const std::size_t start = carry ? i - 1 : i;
    i = checkUpTo(p, n, start, i + 32, bad);
    if (i == std::string_view::npos) return bad;
    carry = 0;
  }
  if (carry) --i;  // the tail begins with the lead the last block ended with
#endif
  // The tail; without SSE2 all of the text after the leading ASCII.
  return checkUpTo(p, n, i, n, bad) == std::string_view::npos ? bad : std::string_view::npos;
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
#if defined(ORVANE_SSSE3_WIDEN)
  if (theFrom != Charset::iso8859_15 && hasSsse3()) i = widenBlocks(p, n, o, theFrom, table);
#endif
#if defined(__SSE2__)
  // Sixteen bytes are copied whatever they are, and the ASCII run at their front is kept; the
  // 8-bit byte after it goes through the table, and the next block starts after that.
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
    const unsigned mask = unsigned(_mm_movemask_epi8(block));
    if (mask == 0) {
      i += 16, o += 16;
      continue;
    }
    const std::size_t run = std::size_t(__builtin_ctz(mask));
    o = writeThroughTable(table, p + i + run, 1, o + run);
    i += run + 1;
  }
#endif
  o = writeThroughTable(table, p + i, n - i, o);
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
