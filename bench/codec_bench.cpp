// Codec benchmark: a stream of framed orders cut by the framer, parsed into messages and read
// field by field as the order conversion reads them, against the floor of the same bytes split
// into segments and fields with memchr, storing offsets only.
//   Codec/<corpus>        framer + HL7Message + the conversion's field reads
//   Charset/<corpus>      the same with the charset reading the link does before parsing
//                         (lis_charset auto: valid UTF-8 as it is, other bytes as windows-1252)
//   CharsetOnly/<corpus>  the charset reading alone over the same framed messages; its time over
//                         the codec's is the cost the reading adds
//   MemchrFloor/<corpus>  end blocks, CRs and field separators found with memchr; offsets kept
// Corpora: 1KB and 12KB (generated typical orders), 1KB-8bit (the same with accented names and
// text in windows-1252 bytes, which are converted), 1KB-UTF8 (the same text in UTF-8, validated
// only), and File when --corpus=FILE names an MLLP stream (any orders one wants to measure).
// items/s is messages per second.
//   codec_bench [--corpus=FILE] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/hl7charset.h"
#include "hl7/hl7escape.h"
#include "hl7/hl7framer.h"
#include "hl7/hl7message.h"
#include "base/utils.h"
#include "bench/ratioreporter.h"
#include "support/testorders.h"

namespace {

struct Corpus {
  std::string stream;  // framed messages back to back
  long messages = 0;
};

enum class Text { ascii, cp1252, utf8 };

// The accented words of an 8-bit order, in the bytes of theText.
std::string accented(const char* theUtf8, Text theText) {
  if (theText == Text::utf8) return theUtf8;
  std::string out;
  for (const char* p = theUtf8; *p; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b == 0xC2 || b == 0xC3) {  // two-byte forms of U+0080-U+00FF
      const auto next = static_cast<unsigned char>(*++p);
      out += char(b == 0xC2 ? next : next + 0x40);
    } else {
      out += char(b);
    }
  }
  return out;
}

// One typical order: patient, visit, new accession with two parts, and OBX text lines with the
// escapes and line breaks that report text carries. theLines sets its size (8 -> ~1 KB, 140 -> ~12 KB).
// With 8-bit text the patient is Müller^Jürgen and every second text line carries accents.
std::string typicalOrder(long theSequence, int theLines, Text theText = Text::ascii) {
  const std::string id = "S24-" + std::to_string(100000 + theSequence);
  std::string m;
  m += HL7StartBlock;
  m += "MSH|^~\\&|LAB|HOSP|PATH|HOSP|20240315120000||ORM^O01|" + std::to_string(theSequence) + "|P|2.1\r";
  if (theText == Text::ascii) {
    m += testorders::kPID + "\r";
  } else {
    m += "PID|1||00012345||" + accented("M\xC3\xBCller^J\xC3\xBCrgen^Q", theText) +
         "||19500101|F|||1 MAIN ST^APT 2^SPRINGFIELD^IL^62701^USA||555-0100|555-0199|||||123-45-6789\r";
  }
  m += testorders::kPV1 + "\r";
  m += "ORC|NW\r";
  m += "OBR|1||" + id +
       "^SURG||||202403151200||||||clinical notes: lesion on left arm, rule out melanoma||"
       "P1^SKIN^Skin, left arm~P2^NODE^Lymph node, axillary|1234^SMITH^JOHN^A^^DR^MD||SYNC1||||||"
       "|||||||U1|U2\r";
  static const char* const lines[] = {
      "Received in formalin labeled with the patient's name and \\T\\ site",
      "\\.in+2\\a tan-pink skin ellipse 2.1 x 0.8 x 0.4 cm \\F\\ margins inked",
      "The specimen is serially sectioned and submitted entirely in cassettes A1-A4",
      "\\.sp2\\Microscopic: atypical melanocytic proliferation \\S\\ see note",
  };
  static const char* const accentedLines[] = {
      "Eingang in Formalin, \xC3\x9C" "berweisung Dr. G\xC3\xB3mez \\T\\ S\xC3\xA3o Paulo",
      "\\.in+2\\Hautspindel 2,1 x 0,8 cm, 4 \xC2\xB0" "C, Schnitte 5 \xC2\xB5m \\F\\ R\xC3\xA4nder markiert",
  };
  int line = 0;
  for (int obx = 1; line < theLines; ++obx) {
    m += "OBX|" + std::to_string(obx) + "|FT|" + (obx == 1 ? "HIST^History" : "GROSS" + std::to_string(obx) + "^Gross") +
         "||";
    for (int k = 0; k < 4 && line < theLines; ++k, ++line) {
      if (k) m += '^';
      m += theText != Text::ascii && line % 2 == 0 ? accented(accentedLines[line / 2 % 2], theText) : lines[line % 4];
    }
    m += "||||||F\r";
  }
  m += HL7EndBlock;
  return m;
}

Corpus generated(int theLines, Text theText = Text::ascii) {
  Corpus c;
  // Enough distinct messages that the stream does not sit in the first-level cache.
  for (long i = 1; c.stream.size() < 512 * 1024; ++i, ++c.messages) c.stream += typicalOrder(i, theLines, theText);
  return c;
}

Corpus fileCorpus;

// What the order conversion reads of a message, through the same calls, into a sink.
struct Sink {
  std::size_t bytes = 0;
  void take(std::string_view theText) { bytes += theText.size(); }
};

void readConversionFields(const HL7Message& theMessage, Sink& theSink) {
  const auto pos = [](unsigned theField) { return theField + 1; };
  theSink.take(theMessage.GetSegment(1).GetField(10));  // the acknowledgement's control id
  for (unsigned long i = 1; i <= theMessage.ItsSegmentCount(); ++i) {
    const HL7Segment& s = theMessage.GetSegment(i);
    const std::string_view name = s.GetField(1);
    if (name == "PV1") {
      for (unsigned c = 1; c <= 4; ++c) theSink.take(s.Component(pos(3), c));
    } else if (name == "PID") {
      theSink.take(s.GetField(pos(3)));
      for (unsigned c = 1; c <= 5; ++c) theSink.take(s.Component(pos(5), c));
      theSink.bytes += std::size_t(s.TSToTimeDate(pos(7)).date().day());
      theSink.take(s.GetField(pos(8)));
      for (unsigned c = 1; c <= 6; ++c) theSink.take(s.Component(pos(11), c));
      for (unsigned f : {13u, 14u, 19u}) theSink.take(s.GetField(pos(f)));
    } else if (name == "ORC") {
      theSink.take(s.GetField(pos(1)));
      theSink.take(s.GetField(pos(5)));
    } else if (name == "OBR") {
      theSink.take(s.Component(pos(3), 1));
      std::pair<std::string, std::string> next = splitFirst(s.GetField(pos(15)), s.Repeat());
      while (!next.first.empty()) {
        const auto [partId, rest] = splitFirst(next.first, s.Comp_sep());
        const auto [partShort, partLong] = splitFirst(rest, s.Comp_sep());
        theSink.take(partId), theSink.take(partShort), theSink.take(partLong);
        next = splitFirst(next.second, s.Repeat());
      }
      theSink.take(s.GetField(pos(29)));
      theSink.take(s.Component(pos(3), 2));
      theSink.bytes += std::size_t(s.TSToTimeDate(pos(7)).time().hours());
      theSink.take(s.GetField(pos(13)));
      for (unsigned c = 2; c <= 7; ++c) theSink.take(s.Component(pos(16), c));
      for (unsigned f : {18u, 31u, 32u}) theSink.take(s.GetField(pos(f)));
    } else if (name == "OBX") {
      theSink.take(s.Component(pos(3), 1));
      theSink.take(s.Component(pos(3), 2));
      const std::string_view value = s.GetField(pos(5));
      const std::string brSeq = std::string(1, s.Escape()) + ".br" + s.Escape();
      std::string text;
      text.reserve(value.size() + 16);
      // Whole runs between separators at a time, not character by character.
      std::string_view rest = value;
      for (std::size_t at; (at = rest.find(s.Comp_sep())) != std::string_view::npos; rest.remove_prefix(at + 1)) {
        text.append(rest.substr(0, at));
        text += brSeq;
      }
      text.append(rest);
      HL7Escape::processEsc(s.encoding(), text);
      theSink.take(text);
    }
  }
}

const Corpus& corpusOf(int theWhich) {
  static const Corpus small = generated(8);
  static const Corpus large = generated(140);
  static const Corpus small8bit = generated(8, Text::cp1252);
  static const Corpus smallUtf8 = generated(8, Text::utf8);
  switch (theWhich) {
    case 0: return small;
    case 1: return large;
    case 3: return small8bit;
    case 4: return smallUtf8;
    default: return fileCorpus;
  }
}

template <bool theCharset>
void CodecRun(benchmark::State& state) {
  const Corpus& corpus = corpusOf(int(state.range(0)));
  HL7Framer framer;
  Sink sink;
  std::string charsetBuffer;
  long parsed = 0;
  for (auto _ : state) {
    // The stream arrives as the link reads it: at most one maximum message length per read.
    std::string_view rest = corpus.stream;
    while (!rest.empty()) {
      const std::size_t n = std::min(rest.size(), HL7MessageMaxLen);
      framer.Feed(rest.data(), n);
      rest.remove_prefix(n);
      std::string_view framed;
      while (framer.Next(framed)) {
        if constexpr (theCharset) {
          const HL7Charset::Decoded decoded = HL7Charset::decodeMessage(framed, Charset::automatic, charsetBuffer);
          framed = decoded.text;
        }
        const HL7Message message(framed.data(), framed.size());
        readConversionFields(message, sink);
        ++parsed;
      }
    }
  }
  benchmark::DoNotOptimize(sink.bytes);
  if (parsed != corpus.messages * long(state.iterations())) state.SkipWithError("message count differs");
  state.SetItemsProcessed(parsed);
  state.SetBytesProcessed(int64_t(corpus.stream.size()) * int64_t(state.iterations()));
}

void Codec(benchmark::State& state) { CodecRun<false>(state); }
void Charset(benchmark::State& state) { CodecRun<true>(state); }

void CharsetOnly(benchmark::State& state) {
  const Corpus& corpus = corpusOf(int(state.range(0)));
  std::vector<std::string_view> messages;
  HL7Framer framer(corpus.stream.size() + 1);
  framer.Feed(corpus.stream);
  for (std::string_view m; framer.Next(m);) messages.push_back(m);
  std::string buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string_view m : messages) bytes += HL7Charset::decodeMessage(m, Charset::automatic, buffer).text.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(int64_t(messages.size()) * int64_t(state.iterations()));
}

// The floor: every byte looked at once by memchr, offsets of messages, segments and fields kept.
void MemchrFloor(benchmark::State& state) {
  const Corpus& corpus = corpusOf(int(state.range(0)));
  std::vector<uint32_t> offsets;
  offsets.reserve(4096);
  long parsed = 0;
  for (auto _ : state) {
    const char* p = corpus.stream.data();
    const char* const end = p + corpus.stream.size();
    while (p < end) {
      const char* stop = p;
      // End block: 0x1C followed by CR.
      for (;;) {
        stop = static_cast<const char*>(std::memchr(stop, '\x1C', std::size_t(end - stop)));
        if (!stop || (stop + 1 < end && stop[1] == '\r')) break;
        ++stop;
      }
      if (!stop) break;
      offsets.clear();
      const char* segment = p + 1;
      while (segment < stop) {
        const char* cr = static_cast<const char*>(std::memchr(segment, '\r', std::size_t(stop - segment)));
        if (!cr) cr = stop;
        offsets.push_back(uint32_t(segment - p));
        for (const char* f = segment; f && f < cr; ) {
          f = static_cast<const char*>(std::memchr(f, '|', std::size_t(cr - f)));
          if (f) offsets.push_back(uint32_t(++f - p));
        }
        segment = cr + 1;
      }
      benchmark::DoNotOptimize(offsets.data());
      ++parsed;
      p = stop + 2;
    }
  }
  if (parsed != corpus.messages * long(state.iterations())) state.SkipWithError("message count differs");
  state.SetItemsProcessed(parsed);
  state.SetBytesProcessed(int64_t(corpus.stream.size()) * int64_t(state.iterations()));
}

void registerCorpus(const char* theName, int theWhich, bool theFloor = true) {
  benchmark::RegisterBenchmark((std::string("Codec/") + theName).c_str(), Codec)->Arg(theWhich);
  if (theFloor) benchmark::RegisterBenchmark((std::string("MemchrFloor/") + theName).c_str(), MemchrFloor)->Arg(theWhich);
}

void registerCharset(const char* theName, int theWhich) {
  benchmark::RegisterBenchmark((std::string("Charset/") + theName).c_str(), Charset)->Arg(theWhich);
  benchmark::RegisterBenchmark((std::string("CharsetOnly/") + theName).c_str(), CharsetOnly)->Arg(theWhich);
}

bool loadFile(const std::string& thePath) {
  std::ifstream in(thePath, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  fileCorpus.stream = text.str();
  // Only whole framed messages count; anything after the last end block is left out.
  const std::size_t last = fileCorpus.stream.rfind(HL7EndBlock);
  fileCorpus.stream.resize(last == std::string::npos ? 0 : last + HL7EndBlockLen);
  HL7Framer framer(fileCorpus.stream.size() + 1);
  framer.Feed(fileCorpus.stream);
  std::string_view m;
  while (framer.Next(m)) ++fileCorpus.messages;
  return fileCorpus.messages > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::string file;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
      file = argv[i] + 9;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  RatioReporter reporter;
  registerCorpus("1KB", 0);
  registerCorpus("12KB", 1);
  registerCorpus("1KB-8bit", 3, false);
  registerCorpus("1KB-UTF8", 4, false);
  registerCharset("1KB", 0);
  registerCharset("1KB-8bit", 3);
  registerCharset("1KB-UTF8", 4);
  reporter.Compare({"codec, ~1 KB orders (messages/s)", "Codec/1KB/0", "MemchrFloor/1KB/0", RatioReporter::rate, 0.25});
  // The charset reading may cost at most 5% of the codec's time on the same orders: measured alone
  // (its time over the codec's), and as the rate of both together over the codec's rate.
  const struct {
    const char* title;
    const char* name;
  } charsetRuns[] = {{"ASCII", "1KB/0"}, {"8-bit", "1KB-8bit/3"}, {"UTF-8", "1KB-UTF8/4"}};
  for (const auto& r : charsetRuns) {
    reporter.Compare({std::string("charset cost, 1 KB ") + r.title + " (time)", std::string("CharsetOnly/") + r.name,
                      std::string("Codec/") + r.name, RatioReporter::time, 0.05});
    reporter.Compare({std::string("codec with charset, 1 KB ") + r.title, std::string("Charset/") + r.name,
                      std::string("Codec/") + r.name, RatioReporter::rate, 0});
  }
  reporter.Compare({"codec, ~12 KB orders (messages/s)", "Codec/12KB/1", "MemchrFloor/12KB/1", RatioReporter::rate, 0});
  if (!file.empty()) {
    if (!loadFile(file)) {
      std::cerr << "codec_bench: no framed messages in " << file << "\n";
      return 1;
    }
    registerCorpus("File", 2);
    reporter.Compare({"codec, " + file, "Codec/File/2", "MemchrFloor/File/2", RatioReporter::rate, 0});
  }
  std::printf("corpora: 1KB %ld messages of %zu bytes on average; 12KB %ld messages of %zu bytes\n",
              corpusOf(0).messages, corpusOf(0).stream.size() / std::size_t(corpusOf(0).messages),
              corpusOf(1).messages, corpusOf(1).stream.size() / std::size_t(corpusOf(1).messages));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
