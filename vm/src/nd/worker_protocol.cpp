/*
 * Turns requests into length-prefixed frames and takes replies back out of such frames. Going out,
 * a frame is built in place: four bytes are reserved, the body is appended behind them, and the
 * length is filled in last, or the frame is cut off again. Coming in, ReplyFrameReader gathers the
 * pieces given to feed, and next hands one whole frame body at a time to decode_worker_response. A
 * caller feeds, calls next until it gives nothing, and asks at_end once the input has ended. A bad
 * frame fails the reader until reset.
 */
#include "vm/src/nd/worker_protocol.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/src/support/compact_encoding.hpp"
#include "vm/src/freeze/frozen_codec.hpp"

namespace ombrel {

namespace {

std::string recv_error(std::string_view text) { return fmt::format("worker recv: {}", text); }
std::string decode_error(compact::EncodeError e) { return recv_error(compact::error_text(e)); }

// Needs four readable bytes at `p`. Each byte is widened to unsigned before its shift, since a
// byte of 128 or more shifted by 24 would not fit a signed int.
std::uint32_t length_of(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

std::string worker_response_debug(const WorkerResponse& r) {
  if (auto* ok = std::get_if<WorkerOk>(&r)) return fmt::format("Ok({})", ok->value.debug());
  if (auto* e = std::get_if<WorkerErr>(&r)) {
    // The opening quote is put here, the closing one by the format below. Only quotes and
    // backslashes are escaped, so a newline in the message stays as it is.
    std::string quoted = "\"";
    for (char c : e->message) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return fmt::format("Err({}\")", quoted);
  }
  return "Pong";
}

namespace {

// The frame begun at `frame_start` (its length field reserved) is complete:
// its length is filled in, or it is taken back when too large.
std::expected<void, std::string> close_frame(std::vector<std::uint8_t>& out, std::size_t frame_start) {
  // The length counts the body without its own four bytes. For 300 bytes (0x12C) the field becomes
  // 2C 01 00 00.
  const std::size_t body = out.size() - frame_start - 4;
  if (body > MAX_WORKER_MESSAGE) {
    // Cutting back to `frame_start` leaves frames already in `out` whole, so a batch's buffer
    // stays usable after a refusal.
    out.resize(frame_start);
    return std::unexpected(fmt::format("message too large: {} bytes (max {})", body, MAX_WORKER_MESSAGE));
  }
  for (int k = 0; k < 4; ++k) out[frame_start + k] = std::uint8_t(body >> (8 * k));
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_task_head(std::string_view body,
                                           const std::vector<std::pair<std::string, FrozenValue>>& captured,
                                           const std::vector<std::string>& param_names) {
  std::vector<std::uint8_t> out;
  compact::Writer w(out);
  // 0 is WorkerTask's place in WorkerRequest; reordering that variant's alternatives would break
  // this number.
  w.variant(0);
  w.bytes(body.data(), body.size());
  w.varint(captured.size());
  for (const auto& [name, value] : captured) {
    w.text(name);
    // The value goes straight into the buffer that `w` also writes to, so the order of these calls
    // is the order of the bytes.
    write_frozen(value, out);
  }
  w.varint(param_names.size());
  for (const std::string& p : param_names) w.text(p);
  return out;
}

// `head` must not point into `out`, whose storage may move as it grows.
std::expected<void, std::string> append_task_frame(std::span<const std::uint8_t> head, const FrozenValue& arg,
                                                   std::vector<std::uint8_t>& out) {
  const std::size_t frame_start = out.size();
  out.resize(frame_start + 4);
  out.insert(out.end(), head.begin(), head.end());
  write_frozen(arg, out);
  return close_frame(out, frame_start);
}

std::expected<void, std::string> encode_worker_request(const WorkerRequest& request, std::vector<std::uint8_t>& out) {
  if (auto* task = std::get_if<WorkerTask>(&request))
    return append_task_frame(encode_task_head(task->body, task->captured, task->param_names), task->arg, out);
  const std::size_t frame_start = out.size();
  out.resize(frame_start + 4);
  // Shutdown and Ping are their index alone, 1 and 2, with no fields after it.
  compact::Writer(out).variant(std::uint32_t(request.index()));
  return close_frame(out, frame_start);
}

std::expected<WorkerResponse, std::string> decode_worker_response(std::span<const std::uint8_t> body) {
  compact::Reader in(body.data(), body.size());
  auto reply = [&]() -> std::expected<WorkerResponse, std::string> {
    auto index = in.variant();
    if (!index) return std::unexpected(decode_error(index.error()));
    // The numbers match the order of the alternatives in WorkerResponse.
    switch (*index) {
      case 0: {
        auto v = read_frozen(in);
        if (!v) return std::unexpected(decode_error(v.error()));
        return WorkerOk{std::move(*v)};
      }
      case 1: {
        auto t = in.text();
        if (!t) return std::unexpected(decode_error(t.error()));
        return WorkerErr{std::move(*t)};
      }
      case 2: return WorkerPong{};
      default: return std::unexpected(decode_error(compact::EncodeError::UnexpectedVariant));
    }
  }();
  // A frame longer than its reply: the writer framed something else than
  // it meant to, and the reply cannot be trusted.
  if (reply && in.remaining() > 0)
    return std::unexpected(recv_error(fmt::format("{} bytes after the reply in its frame", in.remaining())));
  return reply;
}

void ReplyFrameReader::reset() {
  buffer_.clear();
  start_ = 0;
  failed_ = false;
}

void ReplyFrameReader::feed(const std::uint8_t* data, std::size_t n) {
  if (failed_) return;
  // Moving the unread rest down waits until at least half the buffer is used up: with 100 bytes
  // held, it happens at a start of 60 (40 bytes move) but not at 40. So no more bytes are moved
  // than are dropped.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    // What was read goes, so a long stream of replies needs no more room
    // than about two reads.
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + n);
}

std::optional<std::expected<WorkerResponse, std::string>> ReplyFrameReader::next() {
  if (failed_) return std::unexpected(recv_error("stream out of step after an earlier error"));
  const std::size_t have = buffer_.size() - start_;
  if (have < 4) return std::nullopt;
  const std::uint32_t length = length_of(buffer_.data() + start_);
  // Tested as soon as the length is known, so an oversized claim fails at once instead of waiting
  // for a body.
  if (length > MAX_WORKER_MESSAGE) {
    failed_ = true;
    return std::unexpected(
        recv_error(fmt::format("message too large: {} bytes (max {})", length, MAX_WORKER_MESSAGE)));
  }
  if (have - 4 < length) return std::nullopt;
  auto reply = decode_worker_response(std::span(buffer_.data() + start_ + 4, length));
  start_ += 4 + std::size_t(length);
  // A body that does not decode also ends the stream, even though the start of the next frame is
  // known.
  if (!reply) failed_ = true;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return reply;
}

std::optional<std::string> ReplyFrameReader::at_end() const {
  const std::size_t have = buffer_.size() - start_;
  if (have == 0) return std::nullopt;
  // Fewer than four bytes means the length field itself was cut; otherwise the body was.
  if (have < 4) return "worker: unexpected EOF";
  return recv_error("failed to fill whole buffer");
}

std::expected<WorkerResponse, std::string> read_worker_reply(std::span<const std::uint8_t> stream) {
  ReplyFrameReader reader;
  reader.feed(stream.data(), stream.size());
  if (auto r = reader.next()) return std::move(*r);
  // An empty stream is no error to at_end, but here a reply was due, hence the fallback text.
  return std::unexpected(reader.at_end().value_or("worker: unexpected EOF"));
}

}  // namespace ombrel
