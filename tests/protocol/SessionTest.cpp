#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PackageTestUtil.h"
#include "protocol/QILProtocolConstants.h"
#include "protocol/QILSession.h"

namespace {

using namespace packagetest;

// The values are spelled out so that a changed constant fails by itself; the chunk tables below
// repeat 32768 and would have to change along with it.
TEST(ProtocolConstants, Values) {
  EXPECT_EQ(kQILPackagePayloadSize, 32768);
  EXPECT_EQ(kQILProtocolListenTag, -100);
  EXPECT_DOUBLE_EQ(kQILProtocolPackageTimeout, 10.0);
  EXPECT_EQ(kQILErrorCodeTimeOut, -1000);
  EXPECT_STREQ(kQILErrorDomain, "QIL");
  EXPECT_STREQ(kQILApiErrorCodeKey, "errorCode");
  EXPECT_STREQ(kQILApiErrorUserDomain, "UserDomain");
  EXPECT_EQ(kQILApiErrorCodeVersionDismatch, 1000);
}

struct CutCase {
  const char* name;
  std::optional<std::size_t> payloadSize;  // none: no payload
  // One range per expected package; {NSNotFound, 0} marks a package that carries no payload bytes.
  std::vector<QILRange> ranges;
};

TEST(Request, Unpack) {
  const CutCase cases[] = {
      {"no payload", std::nullopt, {{NSNotFound, 0}}},
      {"empty payload is cut like none", 0, {{NSNotFound, 0}}},
      {"one byte", 1, {{0, 1}}},
      {"exactly one chunk", 32768, {{0, 32768}}},
      {"one byte more", 32769, {{0, 32768}, {32768, 1}}},
      {"40000", 40000, {{0, 32768}, {32768, 7232}}},
      {"100000", 100000, {{0, 32768}, {32768, 32768}, {65536, 32768}, {98304, 1696}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = QILPRequest::request();
    // Without a size the payload stays null, while 0 sets an empty one; both must give a single
    // body package.
    if (c.payloadSize) request->payload = qilMakePayload(QILBytes(*c.payloadSize, 'p'));
    request->unpack();
    ASSERT_EQ(request->packages.size(), c.ranges.size());
    // Only the first package carries the body. For 40000 bytes the second range is {32768, 40000 -
    // 32768 = 7232}.
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(request->packages[i]->payloadRange, c.ranges[i]) << i;
      EXPECT_EQ(request->packages[i]->isBody, i == 0) << i;
      EXPECT_EQ(request->packages[i]->request.lock(), request) << i;
    }
  }
}

// The chunk trailer never lies whole inside a chunk: the chunk ends after its first marker, and
// the rest of the payload follows in the next chunks, so that even a reader that ends a package
// at its first trailer finds every chunk's end.
TEST(Request, ChunksEndInsideTheChunkTrailer) {
  const std::string trailer(QILPackage::kChunkTrailerText);
  struct Case {
    const char* name;
    std::vector<std::size_t> at;  // where copies of the trailer start in a 70000-byte payload
    std::vector<std::uint64_t> lengths;
  };
  // The trailer is 30 bytes and its first marker 15, so a copy at 0 ends the first chunk at 15 and
  // leaves 69985 bytes: 32768 + 32768 + 4449. A copy at 32760 is already split by the normal
  // boundary and changes nothing, while one at 32738 would just fit, so that chunk stops at 32738
  // + 15 = 32753. With copies at 100 and 130 the second chunk runs from 115 to 145.
  const Case cases[] = {
      {"at the start", {0}, {15, 32768, 32768, 4449}},
      {"across the first chunk boundary", {32760}, {32768, 32768, 4464}},
      {"ending at the first chunk boundary", {32738}, {32753, 32768, 4479}},
      {"two in a row", {100, 130}, {115, 30, 32768, 32768, 4319}},
      {"at the very end", {70000 - 30}, {32768, 32768, 4449, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QILBytes payload(70000, 'p');
    for (std::size_t at : c.at) std::copy(trailer.begin(), trailer.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
    auto request = QILPRequest::request();
    request->payload = qilMakePayload(payload);
    request->unpack();
    std::vector<std::uint64_t> lengths;
    std::uint64_t offset = 0;
    for (const auto& package : request->packages) {
      // Each range starts where the one before ended, so a shortened chunk neither skips nor
      // repeats bytes.
      EXPECT_EQ(package->payloadRange.location, offset);
      lengths.push_back(package->payloadRange.length);
      offset += package->payloadRange.length;
      const QILBytes chunk = package->payloadData();
      EXPECT_EQ(std::search(chunk.begin(), chunk.end(), trailer.begin(), trailer.end()), chunk.end());
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(Request, NoPayloadMetadataHasSizeZeroAndNoRange) {
  // The empty payload is passed as a non-null pointer, yet must look like no payload in the
  // package. The exact text also fixes the key order and that the values are written as strings.
  const auto out = cut(77, QILJson::object(), qilMakePayload(QILBytes{}));
  ASSERT_EQ(out.packages.size(), 1u);
  EXPECT_EQ(textOf(out.session->request->packages[0]->metaData()), R"({"tag":"77","isbody":"1","size":"0"})");
  EXPECT_EQ(textOf(out.packages[0]).find("QIL_PAYLOAD_START"), std::string::npos);
}

TEST(Request, NextPackageAndProgressFollowTheSentFlags) {
  auto request = QILPRequest::request();
  EXPECT_EQ(request->nextPackage(), nullptr);
  EXPECT_FLOAT_EQ(request->progress(), 0.0f) << "no packages";
  request->payload = qilMakePayload(QILBytes(100000, 'x'));
  request->unpack();
  const auto& packages = request->packages;
  // nextPackage() gives the first package not yet marked sent, so setting the flag is what moves
  // it on. Progress counts packages, not bytes: one of four is 0.25, although the last holds only
  // 1696 bytes.
  for (std::size_t sent = 0; sent < packages.size(); ++sent) {
    EXPECT_EQ(request->nextPackage(), packages[sent]);
    EXPECT_EQ(request->workPackage(), packages[sent]);
    EXPECT_FLOAT_EQ(request->progress(), static_cast<float>(sent) / 4.0f);
    request->workPackage()->sended = true;
  }
  EXPECT_EQ(request->nextPackage(), nullptr);
  EXPECT_FLOAT_EQ(request->progress(), 1.0f);
  request->unpack();
  EXPECT_EQ(request->nextPackage(), request->packages[0]) << "a new cut starts over";
}

// Builds a received package with the given fields.
std::shared_ptr<QILPackage> received(bool isBody, QILRange range, std::string chunk = "") {
  auto package = QILPackage::package();
  package->isBody = isBody;
  package->payloadRange = range;
  package->responsePayloadData = bytesOf(chunk);
  return package;
}

TEST(Response, CompletesAtTheLastRangeAndPacksInOrder) {
  auto response = QILPResponse::response();
  // A package ends the message when its range reaches this size: 0 + 32768 falls short, 32768 +
  // 7232 = 40000 meets it.
  response->payloadSize = 40000;
  const std::string first(32768, 'a'), second(7232, 'b');
  response->packages.push_back(received(true, {0, 32768}, first));
  EXPECT_FALSE(response->isEndPackage(*response->packages.back()));
  EXPECT_FLOAT_EQ(response->progress(), 32768.0f / 40000.0f);
  response->packages.push_back(received(false, {32768, 7232}, second));
  EXPECT_TRUE(response->isEndPackage(*response->packages.back()));
  // Received progress counts full chunks, so two packages stand for 65536 of 40000 bytes and the
  // result has to be capped.
  EXPECT_FLOAT_EQ(response->progress(), 1.0f) << "kept within 0...1";
  response->pack();
  ASSERT_TRUE(response->payload);
  EXPECT_EQ(textOf(*response->payload), first + second);
}

TEST(Response, SizeZeroCompletesWithTheBodyPackage) {
  auto response = QILPResponse::response();
  // payloadSize is still 0, so the size alone would already be met; the body must have arrived
  // too.
  response->packages.push_back(received(false, {NSNotFound, 0}));
  EXPECT_FALSE(response->isEndPackage(*response->packages.back())) << "a first package that is not the body";
  EXPECT_EQ(response->bodyPackage(), nullptr);
  response->packages.push_back(received(true, {NSNotFound, 0}));
  EXPECT_TRUE(response->isEndPackage(*response->packages.back()));
  EXPECT_EQ(response->bodyPackage(), response->packages.back());
  EXPECT_FLOAT_EQ(response->progress(), 0.0f);
  response->pack();
  EXPECT_EQ(response->payload, nullptr) << "no chunks: payload stays none";
}

TEST(Response, RoundTripOfMessages) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32768}, std::size_t{32769}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const QILJson body = {{"api", {{"service", "qil.echo"}, {"action", "echo"}}}, {"userinfo", {{"size", size}}}};
    // The payload is made of marker texts, so a reader that took the first marker inside it for
    // the end of the chunk would lose bytes.
    const QILBytes payload = markerPayload(size);
    const auto out = cut(1234, body, size == 0 ? nullptr : qilMakePayload(payload));
    // receive() gives null when completion comes before or after the last package, so a message
    // here also proves that the end is recognised exactly there.
    const auto message = receive(out.packages);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body, body);
    EXPECT_EQ(message->payloadSize, static_cast<std::int64_t>(size));
    if (size == 0) {
      EXPECT_EQ(message->payload, nullptr);
    } else {
      ASSERT_TRUE(message->payload);
      EXPECT_TRUE(*message->payload == payload);
    }
  }
}

// The buffer of a large payload serves the next large message only once nobody holds the
// payload any more, and a message put together in it holds exactly its own bytes.
TEST(Response, LargePayloadBuffersAreReusedOnlyOnceLetGo) {
  // Bytes follow seed + 13 * i modulo 256, so the payloads made with seeds 1, 2 and 3 differ at
  // every shared index and leftovers of another one would show.
  const auto message = [](std::size_t size, std::uint8_t seed) {
    QILBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return bytes;
  };
  const auto receiveBytes = [](const QILBytes& bytes) {
    const auto response = receive(cut(1, QILJson::object(), qilMakePayload(bytes)).packages);
    return response ? response->payload : nullptr;
  };
  // Drops a buffer that an earlier test may have left idle, so the addresses compared below depend
  // on this test alone.
  QILPResponse::releaseIdlePayloadBuffer();

  const QILBytes a = message(3u << 20, 1), b = message(2u << 20, 2), c = message((2u << 20) + 7, 3);
  QILPayload held = receiveBytes(a);
  ASSERT_TRUE(held);
  const std::uint8_t* heldBuffer = held->data();
  QILPayload second = receiveBytes(b);
  ASSERT_TRUE(second);
  EXPECT_NE(second->data(), heldBuffer) << "a payload still held is never written over";
  EXPECT_TRUE(*held == a);
  EXPECT_TRUE(*second == b);

  // This makes the 3 MiB buffer idle, and c with 2 MiB + 7 bytes fits into it. The buffer of
  // second is still held and must not be taken.
  held.reset();
  const QILPayload third = receiveBytes(c);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->data(), heldBuffer) << "the buffer let go of serves the next large message";
  EXPECT_TRUE(*third == c) << "nothing of the earlier, longer payload is left in it";
  EXPECT_TRUE(*second == b);
  QILPResponse::releaseIdlePayloadBuffer();
}

TEST(Session, StartsEmpty) {
  const auto session = QILSession::session();
  EXPECT_FALSE(session->isLocalToRemote());
  EXPECT_EQ(session->tag, 0u);
  EXPECT_EQ(session->status, QILSessionStatusNew);
  EXPECT_EQ(session->request, nullptr);
  EXPECT_EQ(session->response, nullptr);
  EXPECT_FALSE(session->error);
  EXPECT_FALSE(session->successCallback);
  EXPECT_FLOAT_EQ(session->progress(), 0.0f);
}

TEST(Session, TagFormula) {
  // A made tag is half the 32-bit sum: (10 + 20) / 2 = 15, and 0xFFFFFFFF + 3 wraps to 2 and gives
  // 1. It therefore stays below 2^31.
  EXPECT_EQ(QILSession::makeTag(10, 20), 15u);
  EXPECT_EQ(QILSession::makeTag(0xFFFFFFFFu, 3), 1u) << "the sum wraps modulo 2^32";
  EXPECT_EQ(QILSession::makeTag(0xFFFFFFFFu, 0), 0x7FFFFFFFu);
  std::set<std::uint64_t> tags;
  auto session = QILSession::session();
  for (int i = 0; i < 50; ++i) {
    session->setTag();
    EXPECT_LT(session->tag, 1ull << 31);
    tags.insert(session->tag);
  }
  EXPECT_GT(tags.size(), 1u);
  session->setTag(std::uint64_t{0xFFFFFFFFFFull});
  EXPECT_EQ(session->tag, 0xFFFFFFFFFFull) << "a peer's tag is kept as given";
}

struct ProgressCase {
  const char* name;
  bool localToRemote;
  bool withPayload;
  std::uint64_t status;
  std::size_t sent;      // outgoing packages marked sent (of 4 with payload, 1 without)
  std::size_t received;  // incoming packages with payloadSize 100000
  float expected;
};

TEST(Session, Progress) {
  // In a local session the request fills the first part of the progress (0.5 with a payload, 0.1
  // without) and the response the rest; in a remote one only the answer being sent counts. Half
  // sent gives 0.5 * 2 / 4 = 0.25, and two received packages give 0.5 + 0.5 * 0.65536 = 0.82768.
  // Four received packages count as 131072 bytes, capped at the full size, so 0.1 + 0.9 = 1.
  const ProgressCase cases[] = {
      {"local, no payload, written, no answer yet", true, false, QILSessionStatusSent, 1, 0, 0.1f},
      {"local, no payload, sending", true, false, QILSessionStatusSending, 0, 0, 0.0f},
      {"local, payload, half sent", true, true, QILSessionStatusSending, 2, 0, 0.25f},
      {"local, payload, sent", true, true, QILSessionStatusSent, 4, 0, 0.5f},
      {"local, payload, receiving 2 of 4", true, true, QILSessionStatusReceiving, 4, 2, 0.5f + 0.5f * 65536.0f / 100000.0f},
      {"local, no payload, receiving all", true, false, QILSessionStatusReceiving, 1, 4, 1.0f},
      {"local, received", true, false, QILSessionStatusReceived, 1, 0, 1.0f},
      {"local, new", true, true, QILSessionStatusNew, 0, 0, 0.0f},
      {"remote, answer half sent", false, true, QILSessionStatusSending, 2, 0, 0.5f},
      {"remote, answer sent", false, true, QILSessionStatusSent, 4, 0, 1.0f},
      {"remote, receiving the call", false, false, QILSessionStatusReceiving, 0, 3, 0.0f},
      {"remote, call received", false, false, QILSessionStatusReceived, 0, 4, 0.0f},
      {"unknown status", true, true, 9, 4, 4, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = QILSession::session();
    session->localToRemote = c.localToRemote;
    session->status = c.status;
    session->request = QILPRequest::request();
    session->request->session = session;
    if (c.withPayload) session->request->payload = qilMakePayload(QILBytes(100000, 'x'));
    session->request->unpack();
    for (std::size_t i = 0; i < c.sent; ++i) session->request->packages[i]->sended = true;
    session->response = QILPResponse::response();
    session->response->payloadSize = 100000;
    // Empty packages are enough, as received progress goes by their number and not by their data.
    for (std::size_t i = 0; i < c.received; ++i) session->response->packages.push_back(QILPackage::package());
    EXPECT_FLOAT_EQ(session->requestProgressPercent(), c.withPayload ? 0.5f : 0.1f);
    EXPECT_FLOAT_EQ(session->progress(), c.expected);
  }
}

TEST(Session, BackReferencesDoNotOwn) {
  std::weak_ptr<QILSession> weakSession;
  std::weak_ptr<QILPRequest> weakRequest;
  {
    // The session owns the request, which points back to it, and the packages point back to the
    // request. If a back reference owned its target, the cycle would outlive this block.
    const auto out = cut(1, QILJson::object(), qilMakePayload(QILBytes(10, 'x')));
    weakSession = out.session;
    weakRequest = out.session->request;
  }
  EXPECT_TRUE(weakSession.expired());
  EXPECT_TRUE(weakRequest.expired());
}

}  // namespace
