// The messages between the system and its ND worker processes: each one a
// frame of a 4-byte little-endian body length and a body in the compact
// encoding. Requests go to a worker's standard input, replies come from its
// standard output. Replies are outside input: lengths are checked before
// anything is allocated and bodies are decoded by the bounded readers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vm/src/freeze/frozen_value.hpp"

namespace ombrel {

// The largest body either side accepts: 64 MiB.
inline constexpr std::uint32_t MAX_WORKER_MESSAGE = 67108864;

struct WorkerTask {
  std::string body;  // the function's body: the byte 1, then its IR in the binary form
  std::vector<std::pair<std::string, FrozenValue>> captured;  // in closure order
  std::vector<std::string> param_names;
  FrozenValue arg;
};
struct WorkerShutdown {};
struct WorkerPing {};
using WorkerRequest = std::variant<WorkerTask, WorkerShutdown, WorkerPing>;

struct WorkerOk {
  FrozenValue value;
};
struct WorkerErr {
  std::string message;
};
struct WorkerPong {};
using WorkerResponse = std::variant<WorkerOk, WorkerErr, WorkerPong>;

// "Ok(Int(1))", "Err(\"text\")", "Pong".
std::string worker_response_debug(const WorkerResponse& r);

// Appends the framed request to `out`. A body over MAX_WORKER_MESSAGE is
// refused (nothing is appended): the worker would refuse it too.
std::expected<void, std::string> encode_worker_request(const WorkerRequest& request, std::vector<std::uint8_t>& out);

// The start of a Task body that every task of a batch shares (the variant
// index, the function's body, captured pairs and parameter names), encoded
// once for the whole batch.
std::vector<std::uint8_t> encode_task_head(std::string_view body,
                                           const std::vector<std::pair<std::string, FrozenValue>>& captured,
                                           const std::vector<std::string>& param_names);
// Appends the framed Task of `head` and `arg` to `out`, byte for byte what
// `encode_worker_request` writes; refused as it refuses.
std::expected<void, std::string> append_task_frame(std::span<const std::uint8_t> head, const FrozenValue& arg,
                                                   std::vector<std::uint8_t>& out);

// The reply in one whole frame body; bytes after it make the frame damaged.
std::expected<WorkerResponse, std::string> decode_worker_response(std::span<const std::uint8_t> body);

// Reply frames read from a stream piece by piece, as a non-blocking pipe
// gives them. The buffer grows only with bytes that arrived, never to a
// length a peer merely claims.
class ReplyFrameReader {
 public:
  void feed(const std::uint8_t* data, std::size_t n);
  // Ready for a new stream; the buffer keeps its storage.
  void reset();
  // The next whole reply, or nothing while more bytes are needed. After an
  // error the stream's position is lost: the reader stays failed.
  std::optional<std::expected<WorkerResponse, std::string>> next();
  // What the end of input means now: nothing when no frame was begun,
  // else the error of the cut frame.
  std::optional<std::string> at_end() const;
  bool failed() const { return failed_; }
  // Bytes received and not yet taken as a reply.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

// One reply from a stream that ends after `stream` (tests, the handshake).
std::expected<WorkerResponse, std::string> read_worker_reply(std::span<const std::uint8_t> stream);

}  // namespace ombrel
