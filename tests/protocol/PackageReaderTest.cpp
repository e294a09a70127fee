#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PackageTestUtil.h"
#include "protocol/QILPackageReader.h"

namespace {

using namespace packagetest;

// How a stream is cut into the pieces the socket delivers.
using Splitter = std::function<std::vector<std::size_t>(std::size_t total)>;

Splitter whole() {
  return [](std::size_t total) { return std::vector<std::size_t>{total}; };
}
// The last piece is whatever remains: size 7 over 16 bytes gives 7, 7, 2. A size of 0 would never
// advance the loop.
Splitter fixed(std::size_t size) {
  return [size](std::size_t total) {
    std::vector<std::size_t> sizes;
    for (std::size_t done = 0; done < total; done += size) sizes.push_back(std::min(size, total - done));
    return sizes;
  };
}
// The generator is created inside the lambda, so each call with the same total starts from the
// seed again and yields the same cuts. A failure can therefore be repeated.
Splitter random(std::uint32_t seed, std::size_t maxPiece) {
  return [seed, maxPiece](std::size_t total) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> piece(1, maxPiece);
    std::vector<std::size_t> sizes;
    for (std::size_t done = 0; done < total;) {
      // Trimming the last piece makes the sizes add up to exactly the total, which the callers
      // need because they use them as offsets into the stream.
      const std::size_t n = std::min(piece(rng), total - done);
      sizes.push_back(n);
      done += n;
    }
    return sizes;
  };
}

struct Chunking {
  const char* name;
  Splitter split;
};

// One-byte pieces put a boundary inside each marker, while large pieces can complete several
// packages at once. The names appear in failure output through SCOPED_TRACE.
std::vector<Chunking> chunkings() {
  return {{"whole", whole()},          {"one byte", fixed(1)},         {"seven bytes", fixed(7)},
          {"random small", random(1, 40)}, {"random large", random(2, 70000)}};
}

// Feeds the stream piece by piece, draining the reader after every piece.
std::vector<QILBytes> feed(QILPackageReader& reader, const QILBytes& stream, const Splitter& split) {
  std::vector<QILBytes> packages;
  std::size_t offset = 0;
  // A single piece can finish more than one package, so next() is called until it returns nothing.
  // With whole(), all packages come out after the first append.
  for (std::size_t n : split(stream.size())) {
    reader.append(QILByteView(stream).subspan(offset, n));
    offset += n;
    while (auto package = reader.next()) packages.push_back(std::move(*package));
  }
  return packages;
}

void append(QILBytes& to, const QILBytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }
void append(QILBytes& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); }

// These are std::string objects so that + can join them with the raw literals around them; two
// plain literals can't be added.
const std::string S = "QIL_PACKAGE_START", MS = "QIL_METADATA_START", ME = "QIL_METADATA_END",
                  BS = "QIL_BODY_START", BE = "QIL_BODY_END", PS = "QIL_PAYLOAD_START", PE = "QIL_PAYLOAD_END",
                  E = "QIL_PACKAGE_END";

// A mixed stream: packages of three messages, stray bytes and garbage between them.
TEST(PackageReader, MixedStreamUnderAnyChunking) {
  const auto a = cut(11, {{"api", {{"service", "a"}}}}, nullptr);
  // 70000 payload bytes are cut into chunks of 32768, 32768 and 4464, hence three packages. The
  // body uses marker texts as key and value, so a search for the first end marker would be at risk
  // of stopping too early.
  const auto b = cut(22, {{"QIL_PACKAGE_END", allMarkers()}}, qilMakePayload(markerPayload(70000)));
  // Written without escaping: the body holds a bare payload end marker that must not be taken for
  // the real one. The range "0-3" means offset 0 and length 3, matching "abc".
  const std::string plain = S + MS + R"({"tag":"33","isbody":"1","size":"3","range":"0-3"})" + ME + BS +
                            R"({"x":"QIL_PAYLOAD_END"})" + BE + PS + "abc" + PE + E;
  QILBytes stream;
  append(stream, "stray bytes");
  append(stream, a.packages[0]);
  append(stream, "garbage without a start" + E);
  append(stream, b.packages[0]);
  append(stream, b.packages[1]);
  append(stream, "QIL_PACKAGE_STAR");  // a start marker cut short
  append(stream, b.packages[2]);
  append(stream, plain);
  append(stream, "trailing");

  for (const auto& chunking : chunkings()) {
    SCOPED_TRACE(chunking.name);
    QILPackageReader reader;
    const auto packages = feed(reader, stream, chunking.split);
    // One package from a, three from b and the plain one. The stray bytes and the garbage that
    // ends in an end marker yield no package here.
    ASSERT_EQ(packages.size(), 5u);
    EXPECT_EQ(packages[0], a.packages[0]);
    EXPECT_EQ(packages[1], b.packages[0]);
    EXPECT_EQ(packages[2], b.packages[1]);
    EXPECT_EQ(packages[3], b.packages[2]);
    EXPECT_EQ(textOf(packages[4]), plain);

    // The three packages of b stood in the stream with a broken start marker between the second
    // and third, yet they must still join into the original message.
    const auto message = receive({packages[1], packages[2], packages[3]});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body, b.session->request->body);
    ASSERT_TRUE(message->payload);
    EXPECT_EQ(*message->payload, *b.session->request->payload);
    const auto last = QILPackage::packageWithData(packages[4]);
    ASSERT_TRUE(last);
    EXPECT_EQ(textOf(last->responsePayloadData), "abc");
    EXPECT_LE(reader.bufferedSize(), 3u) << "only what could begin a marker is kept";
  }
}

// Reads the stream the way a socket serves framed reads: a fresh framer per read, called with
// the bytes buffered at the front until it names the unit, which the read then takes.
std::vector<QILBytes> framedReads(const QILBytes& stream, const Splitter& split) {
  std::vector<QILBytes> units;
  QILBytes buffer;
  auto framer = QILPackageReader::framer();
  std::size_t offset = 0;
  for (std::size_t n : split(stream.size())) {
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset),
                  stream.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    // The framer sees the whole buffer each time, not just the new piece, and its length counts
    // from the front. The loop runs again after a unit is taken because the same piece may already
    // hold the next one.
    while (auto length = framer(buffer)) {
      EXPECT_GT(*length, 0u);
      EXPECT_LE(*length, buffer.size());
      units.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
      framer = QILPackageReader::framer();
    }
  }
  return units;
}

// A socket read has to account for all bytes it consumes, so unlike QILPackageReader the framer
// does not drop garbage. It returns it as a unit of its own or in front of the package that
// follows, and the parser sorts out which units are usable. "tail" completes no unit and stays in
// the buffer.
TEST(PackageReader, SocketReadsTakeWholeUnits) {
  const auto a = cut(11, {{"k", "v"}}, nullptr);
  const auto b = cut(22, {{"QIL_BODY_END", "QIL_PACKAGE_END"}}, qilMakePayload(markerPayload(40000)));
  QILBytes stream;
  append(stream, "stray");
  append(stream, a.packages[0]);
  append(stream, "garbage" + E);
  append(stream, b.packages[0]);
  append(stream, b.packages[1]);
  append(stream, "tail");
  for (const auto& chunking : chunkings()) {
    SCOPED_TRACE(chunking.name);
    const auto units = framedReads(stream, chunking.split);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(textOf(units[0]), "stray" + textOf(a.packages[0])) << "stray bytes travel with the package";
    EXPECT_TRUE(QILPackage::packageWithData(units[0]));
    EXPECT_EQ(textOf(units[1]), "garbage" + E);
    EXPECT_FALSE(QILPackage::packageWithData(units[1]));
    const auto message = receive({units[2], units[3]});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body, b.session->request->body);
    EXPECT_TRUE(*message->payload == *b.session->request->payload);
  }
}

// 5 MiB of marker texts travel as 160 packages and come out byte-exact.
TEST(PackageReader, FiveMiBOfMarkerTextsRoundTrip) {
  // 5 MiB is exactly 160 chunks of 32768 bytes, so the extra 123 bytes add a short last package
  // and the final chunk is not a full one.
  const QILBytes payload = markerPayload(5u * 1024 * 1024 + 123);
  const auto out = cut(5, {{"name", "QIL_PAYLOAD_START"}}, qilMakePayload(payload));
  const QILBytes stream = out.stream();
  for (const auto& chunking : {Chunking{"one byte", fixed(1)}, Chunking{"random", random(3, 100000)}}) {
    SCOPED_TRACE(chunking.name);
    QILPackageReader reader;
    const auto packages = feed(reader, stream, chunking.split);
    ASSERT_EQ(packages.size(), out.packages.size());
    const auto message = receive(packages);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body, out.session->request->body);
    ASSERT_TRUE(message->payload);
    EXPECT_TRUE(*message->payload == payload);
    // The stream ends with an end marker, so nothing may be left over. Zero skipped bytes shows
    // that no marker text inside a payload made the reader lose its place.
    EXPECT_EQ(reader.bufferedSize(), 0u);
    EXPECT_EQ(reader.skippedBytes(), 0u);
  }
}

// A malformed package is cut where a reader without lengths would cut it (its first end marker);
// the package after it is read normally.
TEST(PackageReader, MalformedPackagesResynchronise) {
  const auto good = cut(9, {{"ok", true}}, qilMakePayload(markerPayload(100)));
  struct Case {
    const char* name;
    std::string bad;
  };
  // Each bad text holds a single package end marker, at its very end, so the first end marker is
  // also where the good package begins. In the first case a reader that trusted the length 50
  // would pass "short" and both end markers (5 + 15 + 15 = 35 bytes) and take 15 bytes of the good
  // package.
  const Case cases[] = {
      {"chunk shorter than its range", S + MS + R"({"isbody":"0","range":"0-50"})" + ME + PS + "short" + PE + E},
      {"chunk longer than its range", S + MS + R"({"isbody":"0","range":"0-2"})" + ME + PS + "longer" + PE + E},
      {"no metadata after the start", S + "junk" + E},
      {"metadata not JSON", S + MS + "{bad" + ME + E},
      {"body flag without body", S + MS + R"({"isbody":"1"})" + ME + E},
      {"body without end", S + MS + R"({"isbody":"1"})" + ME + BS + "{}" + E},
      {"range beyond one chunk", S + MS + R"({"isbody":"0","range":"0-40000"})" + ME + PS + "x" + PE + E},
      {"truncated start", S + S + MS + R"({"isbody":"0"})" + ME + "x" + E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QILBytes stream;
    append(stream, c.bad);
    append(stream, good.packages[0]);
    for (const auto& chunking : chunkings()) {
      SCOPED_TRACE(chunking.name);
      QILPackageReader reader;
      const auto packages = feed(reader, stream, chunking.split);
      ASSERT_EQ(packages.size(), 2u);
      // The malformed text has a start and an end marker, so it is handed out whole instead of
      // being skipped; rejecting it is left to the parser.
      EXPECT_EQ(textOf(packages[0]), c.bad);
      EXPECT_EQ(packages[1], good.packages[0]);
      EXPECT_TRUE(QILPackage::packageWithData(packages[1]));
    }
  }
}

// A peer that cuts its payload plainly into 32768-byte chunks sends chunks holding any marker
// text, the chunk trailer included; each chunk ends where its range says. This side's writer,
// which never puts the trailer whole into a chunk, is read the same in the same stream.
TEST(PackageReader, PlainChunksHoldingEveryMarkerTextAreReadByTheirRange) {
  const std::size_t m = allMarkers().size();
  const std::string trailer(QILPackage::kChunkTrailerText);
  QILBytes trailers;
  while (trailers.size() < 70000) append(trailers, trailer);
  trailers.resize(70000);
  struct Case {
    const char* name;
    QILBytes payload;
  };
  const Case cases[] = {
      {"every marker inside chunks", randomWithMarkers(70000, 1, {0, 1000, 40000, 70000 - m})},
      {"chunks ending with the trailer", randomWithMarkers(70000, 2, {32768 - m, 65536 - m})},
      {"a chunk starting with the trailer", randomWithMarkers(70000, 3, {32768 - (m - 30)})},
      {"the trailer across a cut", randomWithMarkers(70000, 4, {32768 - (m - 15)})},
      {"a last chunk that is the trailer", randomWithMarkers(32768 + 30, 5, {32768 + 30 - m})},
      {"one chunk that is the trailer", bytesOf(trailer)},
      {"nothing but trailers", trailers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = plainPackages(21, R"({"api":{"service":"s","action":"a"}})", c.payload);
    const auto own = cut(22, {{"k", "v"}}, qilMakePayload(c.payload));
    auto expected = plain;
    expected.insert(expected.end(), own.packages.begin(), own.packages.end());
    const QILBytes stream = joined(expected);
    for (const auto& chunking : chunkings()) {
      SCOPED_TRACE(chunking.name);
      QILPackageReader reader;
      const auto packages = feed(reader, stream, chunking.split);
      ASSERT_EQ(packages.size(), expected.size());
      EXPECT_TRUE(packages == expected);
      EXPECT_EQ(reader.bufferedSize(), 0u);
      EXPECT_EQ(reader.skippedBytes(), 0u);
      EXPECT_TRUE(framedReads(stream, chunking.split) == expected);

      const auto fromPlain = receive({packages.begin(), packages.begin() + static_cast<std::ptrdiff_t>(plain.size())});
      ASSERT_TRUE(fromPlain);
      EXPECT_EQ(fromPlain->body["api"]["action"], "a");
      ASSERT_TRUE(fromPlain->payload);
      EXPECT_TRUE(*fromPlain->payload == c.payload);
      const auto fromOwn = receive({packages.begin() + static_cast<std::ptrdiff_t>(plain.size()), packages.end()});
      ASSERT_TRUE(fromOwn);
      ASSERT_TRUE(fromOwn->payload);
      EXPECT_TRUE(*fromOwn->payload == c.payload);
    }
  }
}

// Bytes at a chunk's range end that are not the chunk trailer make the range a lie: the package
// ends at its first trailer (without one, at its first package end) and the parser rejects it.
// That is known only once the bytes up to a trailer's length past the range end are in, so a
// chunk shorter than its range waits for the bytes after it; those settle it, and the message
// after it is read.
TEST(PackageReader, RangeEndWithoutTheTrailerFallsBackToTheFirstAndIsRejected) {
  const auto head = [](const std::string& range) {
    return S + MS + R"({"tag":"3","isbody":"0","range":")" + range + R"("})" + ME + PS;
  };
  struct Case {
    const char* name;
    std::string bad;
    std::size_t unit;  // length of the package the bad bytes begin
    bool waits;        // for the bytes after them
  };
  const std::string h = head("0-32768");
  const std::string shortChunk = h + "short" + PE + E;
  const std::string shortWithMarkers = h + "x" + allMarkers() + "y" + PE + E;
  const std::string intoTrailer = head("0-10") + "abcdefgh" + PE + E;
  const std::string endBeforeTrailer = head("0-40") + "a" + E + "b" + PE + E + "more" + PE + E;
  const std::string longer = head("0-2") + "longer" + PE + E;
  const std::string longerWithTrailer = head("0-2") + "a" + PE + E + "more" + PE + E;
  const Case cases[] = {
      {"chunk shorter than its range", shortChunk, shortChunk.size(), true},
      {"short chunk holding every marker", shortWithMarkers, h.size() + 1 + allMarkers().size(), true},
      {"range end inside the trailer", intoTrailer, intoTrailer.size(), true},
      {"a package end before the trailer", endBeforeTrailer, head("0-40").size() + 17 + PE.size() + E.size(), false},
      {"chunk longer than its range", longer, longer.size(), false},
      {"chunk longer than its range, a trailer in reach", longerWithTrailer, head("0-2").size() + 1 + PE.size() + E.size(),
       false},
  };
  const QILBytes payload = randomWithMarkers(40000, 7, {100, 35000});
  const auto good = plainPackages(9, "{}", payload);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string unit = c.bad.substr(0, c.unit);
    QILBytes stream = bytesOf(c.bad);
    append(stream, joined(good));
    for (const auto& chunking : chunkings()) {
      SCOPED_TRACE(chunking.name);
      QILPackageReader reader;
      auto packages = feed(reader, bytesOf(c.bad), chunking.split);
      ASSERT_EQ(packages.size(), c.waits ? 0u : 1u);
      const auto rest = feed(reader, joined(good), chunking.split);
      packages.insert(packages.end(), rest.begin(), rest.end());
      ASSERT_EQ(packages.size(), 1 + good.size());
      EXPECT_EQ(textOf(packages[0]), unit);
      EXPECT_FALSE(QILPackage::packageWithData(packages[0]));
      const auto message = receive({packages.begin() + 1, packages.end()});
      ASSERT_TRUE(message);
      ASSERT_TRUE(message->payload);
      EXPECT_TRUE(*message->payload == payload);
      EXPECT_EQ(reader.bufferedSize(), 0u);

      const auto units = framedReads(stream, chunking.split);
      ASSERT_GE(units.size(), 1 + good.size());
      EXPECT_EQ(textOf(units.front()), unit);
      EXPECT_TRUE(std::equal(good.begin(), good.end(), units.end() - static_cast<std::ptrdiff_t>(good.size())));
    }
  }
}

// A chunk shorter than its range, with nothing after it, is not handed out: the reader cannot
// tell it from a chunk still arriving (the package's read times out in the engine). The first
// bytes after it settle it.
TEST(PackageReader, ShortChunkWaitsForTheBytesAfterIt) {
  const std::string bad = S + MS + R"({"isbody":"0","range":"0-32768"})" + ME + PS + "short" + PE + E;
  for (const auto& chunking : chunkings()) {
    SCOPED_TRACE(chunking.name);
    QILPackageReader reader;
    EXPECT_TRUE(feed(reader, bytesOf(bad), chunking.split).empty());
    EXPECT_EQ(reader.bufferedSize(), bad.size());
    EXPECT_TRUE(framedReads(bytesOf(bad), chunking.split).empty());
    // Stray bytes up to a trailer's length past the range end: now it is known to be short.
    const std::size_t past = 32768 + PE.size() + E.size() - (bad.size() - (bad.find(PS) + PS.size()));
    const auto packages = feed(reader, QILBytes(past, 'z'), chunking.split);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(textOf(packages[0]), bad);
    EXPECT_FALSE(QILPackage::packageWithData(packages[0]));
  }
}

TEST(PackageReader, OversizedBodyIsDroppedAndReadingResumes) {
  const auto good = cut(4, {{"after", "drop"}}, nullptr);
  QILBytes stream;
  append(stream, S + MS + R"({"isbody":"1"})" + ME + BS);
  // The filler holds no marker, so the next body end marker in the stream is the one inside the
  // good package. The size cap has to end the open body before that, or the good package would be
  // swallowed.
  stream.resize(stream.size() + QILPackageFramer::kMaxPackageSize + 1, '[');
  append(stream, good.packages[0]);
  QILPackageReader reader;
  const auto packages = feed(reader, stream, fixed(1u << 20));
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0], good.packages[0]);
  EXPECT_GT(reader.skippedBytes(), QILPackageFramer::kMaxPackageSize);
}

TEST(PackageReader, LargeBodyWithinTheCapIsKept) {
  // Only payloads are split into chunks; a body stays in one package whatever its size. The 10
  // payload bytes fit beside it, so a single package is expected.
  QILJson body = {{"blob", std::string(3u * 1024 * 1024, 'b')}};
  const auto out = cut(8, body, qilMakePayload(markerPayload(10)));
  QILPackageReader reader;
  const auto packages = feed(reader, out.stream(), random(9, 5000));
  ASSERT_EQ(packages.size(), 1u);
  const auto message = receive(packages);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, body);
}

TEST(PackageReader, ResetForgetsBufferedBytes) {
  const auto out = cut(1, QILJson::object(), nullptr);
  QILPackageReader reader;
  // 30 bytes cover the 17-byte start marker and 13 of the 18 bytes of the metadata start marker,
  // so the reader stops in the middle of a package. Without the reset, these bytes would sit in
  // front of the full package appended later.
  reader.append(QILByteView(out.packages[0]).first(30));
  EXPECT_FALSE(reader.next());
  reader.reset();
  EXPECT_EQ(reader.bufferedSize(), 0u);
  reader.append(out.packages[0]);
  const auto package = reader.next();
  ASSERT_TRUE(package);
  EXPECT_EQ(*package, out.packages[0]);
}

}  // namespace
