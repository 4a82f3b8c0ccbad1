// The worker protocol byte for byte: framing of requests, and the reply
// reader on whole, cut, oversized and malformed frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/src/nd/worker_protocol.hpp"

namespace ombrel {
namespace {

// Taking int lets the tables use plain literals such as 0xFF without a cast; each value is
// narrowed to one byte, so it must lie in 0 to 255.
std::vector<std::uint8_t> bytes(std::initializer_list<int> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

std::vector<std::uint8_t> encoded(const WorkerRequest& r) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_worker_request(r, out).has_value());
  return out;
}

// Success and failure both become text, so one table can hold the two kinds of outcome.
std::string read_text(const std::vector<std::uint8_t>& stream) {
  auto r = read_worker_reply(stream);
  return r ? worker_response_debug(*r) : "error: " + r.error();
}

TEST(WorkerProtocol, RequestsAreFramedByteForByte) {
  // A frame is a four-byte little-endian length followed by the body, here the single byte 2 that
  // selects Ping.
  EXPECT_EQ(encoded(WorkerPing{}), bytes({1, 0, 0, 0, 2}));
  EXPECT_EQ(encoded(WorkerShutdown{}), bytes({1, 0, 0, 0, 1}));
  WorkerTask task{std::string("\xAA"), {}, {"n"}, FrozenValue{std::int64_t(3)}};
  // The nine body bytes are 0 for a task, 1 AA for the code with its length, 0 for the empty list,
  // 1 1 6E for one name "n", and 0 6 for an integer 3, which zigzag coding doubles to 6.
  EXPECT_EQ(encoded(task), bytes({9, 0, 0, 0, 0, 1, 0xAA, 0, 1, 1, 0x6E, 0, 6}));
  // Appends: a stream of frames is the frames one after the other.
  std::vector<std::uint8_t> two = encoded(WorkerPing{});
  ASSERT_TRUE(encode_worker_request(WorkerShutdown{}, two));
  EXPECT_EQ(two, bytes({1, 0, 0, 0, 2, 1, 0, 0, 0, 1}));
}

TEST(WorkerProtocol, OversizedRequestIsRefusedWhole) {
  std::vector<std::uint8_t> out = {7};
  // The code alone already has the maximum size, so the bytes around it push the body over the
  // limit.
  WorkerTask task{std::string(MAX_WORKER_MESSAGE, 'x'), {}, {"n"}, FrozenValue{FrozenNone{}}};
  auto r = encode_worker_request(task, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("message too large: ", 0), 0u) << r.error();
  // The byte already in the buffer is all that remains: a refused request must not leave part of a
  // frame behind, or the stream would be out of step.
  EXPECT_EQ(out, bytes({7}));
}

TEST(WorkerProtocol, RepliesOfTheWorkedFrames) {
  // The length bytes 01 00 00 04 mean 0x04000001 = 67108865, one more than allowed. A stream that
  // ends inside the header gives a different error from one that ends inside the body.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {bytes({1, 0, 0, 0, 2}), "Pong"},
      {bytes({3, 0, 0, 0, 0, 0, 2}), "Ok(Int(1))"},
      {bytes({2, 0, 0, 0, 0, 4}), "Ok(None)"},
      {bytes({3, 0, 0, 0, 1, 1, 0x78}), "Err(\"x\")"},
      // A frame longer than its reply: the stream is out of step.
      {bytes({2, 0, 0, 0, 2, 0xFF}), "error: worker recv: 1 bytes after the reply in its frame"},
      {bytes({4, 0, 0, 0, 0, 0, 2, 0}), "error: worker recv: 1 bytes after the reply in its frame"},
      {bytes({1, 0, 0, 0, 3}), "error: worker recv: Found an enum index that names no variant"},
      {bytes({0, 0, 0, 0}), "error: worker recv: Hit the end of buffer, expected more data"},
      {bytes({1, 0, 0}), "error: worker: unexpected EOF"},
      {bytes({}), "error: worker: unexpected EOF"},
      {bytes({5, 0, 0, 0, 0, 0}), "error: worker recv: failed to fill whole buffer"},
      {bytes({0x01, 0, 0, 0x04}), "error: worker recv: message too large: 67108865 bytes (max 67108864)"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF}), "error: worker recv: message too large: 4294967295 bytes (max 67108864)"},
      {bytes({3, 0, 0, 0, 1, 1, 0xFF}), "error: worker recv: Tried to parse invalid utf-8"},
  };
  for (const auto& [stream, text] : cases) EXPECT_EQ(read_text(stream), text);
}

TEST(WorkerProtocol, LargestBodyIsAccepted) {
  // An Err whose text fills the body to exactly the limit.
  const std::size_t text = MAX_WORKER_MESSAGE - 1 - 4;  // index, a 4-byte varint length
  // The length bytes give 0x04000000 = 67108864, exactly the limit, and the 1 after them selects
  // Err.
  std::vector<std::uint8_t> stream = {0, 0, 0, 4, 1};
  // The text length 67108859 is written seven bits at a time, lowest first, as FB FF FF 1F. The
  // high bit says that more bytes follow, so the last byte goes without it.
  stream.push_back(std::uint8_t(0x80 | (text & 0x7F)));
  stream.push_back(std::uint8_t(0x80 | ((text >> 7) & 0x7F)));
  stream.push_back(std::uint8_t(0x80 | ((text >> 14) & 0x7F)));
  stream.push_back(std::uint8_t(text >> 21));
  stream.resize(stream.size() + text, 'a');
  auto r = read_worker_reply(stream);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<WorkerErr>(*r));
  EXPECT_EQ(std::get<WorkerErr>(*r).message.size(), text);
}

TEST(WorkerProtocol, ReaderTakesFramesPieceByPiece) {
  std::vector<std::uint8_t> stream = bytes({1, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 2, 3, 0, 0, 0, 1, 1, 0x78});
  ReplyFrameReader reader;
  std::vector<std::string> seen;
  for (std::uint8_t b : stream) {
    // One byte per call puts a break at every possible place, inside headers as well as bodies.
    reader.feed(&b, 1);
    while (auto r = reader.next()) seen.push_back(*r ? worker_response_debug(**r) : r->error());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Pong", "Ok(Int(1))", "Err(\"x\")"}));
  // Having used up all its bytes does not put the reader at the end, since more may still be fed.
  EXPECT_FALSE(reader.at_end());
  // After a bad frame the stream is out of step for good.
  std::vector<std::uint8_t> bad = bytes({1, 0, 0, 0, 9, 1, 0, 0, 0, 2});
  reader.feed(bad.data(), bad.size());
  auto first = reader.next();
  // The outer optional says that an outcome is ready, the inner value whether it is a reply or an
  // error.
  ASSERT_TRUE(first && !*first);
  auto second = reader.next();
  // The bytes after the bad frame are a well-formed Pong, yet the reader must go on reporting an
  // error and not resume with them.
  EXPECT_TRUE(second && !*second);
}

}  // namespace
}  // namespace ombrel
