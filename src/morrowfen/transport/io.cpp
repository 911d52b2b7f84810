/*
 * Implements buffered reading and writing over any Reader or Writer, plus the descriptor and
 * in-memory ends. BufferedReader serves the bytes between pos_ and end_ and calls Fill when they
 * run out; its other methods build on that. BufferedWriter holds bytes back, so a caller must
 * Flush before it finishes or waits for an answer.
 */
#include "morrowfen/transport/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/child_process.h"

namespace morrowfen::transport {

Error EOFError() { return Error("EOF", &kEOF); }
Error UnexpectedEOFError() { return Error("unexpected EOF", &kUnexpectedEOF); }

// Reads only when the buffer is used up, so no waiting byte is overwritten. The end of input is
// remembered and not read past again.
Status BufferedReader::Fill() {
  if (pos_ < end_ || eof_) return {};
  pos_ = end_ = 0;
  auto n = in_.Read(buf_.data(), buf_.size());
  if (!n) return std::unexpected(n.error());
  if (*n == 0) eof_ = true;
  end_ = *n;
  return {};
}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (pos_ == end_ && n >= buf_.size() && !eof_) return in_.Read(buf, n);  // large reads skip the buffer
  if (auto st = Fill(); !st) return std::unexpected(st.error());
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status BufferedReader::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = Read(buf + got, n - got);
    if (!k) return std::unexpected(k.error());
    if (*k == 0) return std::unexpected(got == 0 ? EOFError() : UnexpectedEOFError());
    got += *k;
  }
  return {};
}

Result<std::string> BufferedReader::ReadLine() {
  std::string line;
  while (true) {
    if (auto st = Fill(); !st) return std::unexpected(st.error());
    if (pos_ == end_) {
      if (line.empty()) return std::unexpected(EOFError());
      return line;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    // The line feed counts as part of the line: for "ab\ncd" k is 3, and "cd" stays for the next
    // call.
    size_t k = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
    line.append(start, k);
    pos_ += k;
    if (nl) return line;
  }
}

Result<std::string> BufferedReader::ReadToEnd(size_t limit, const Error& tooLarge) {
  std::string out;
  char chunk[65536];
  while (true) {
    auto n = Read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Tested before appending, so out never grows past limit; exactly limit bytes still pass.
    if (out.size() + *n > limit) return std::unexpected(tooLarge);
    out.append(chunk, *n);
  }
}

Status BufferedWriter::Write(std::string_view data) {
  if (buf_.size() + data.size() > size_) {
    // Held bytes must go out first to keep the order. With size 4096 and 4000 held, 200 more cause
    // a flush and are then buffered.
    if (auto st = Flush(); !st) return st;
    if (data.size() >= size_) return out_.Write(data);
  }
  buf_.append(data);
  return {};
}

Status BufferedWriter::Flush() {
  if (!buf_.empty()) {
    std::string pending;
    // Emptied before the write, so a failed write is not repeated by the next Flush.
    pending.swap(buf_);
    if (auto st = out_.Write(pending); !st) return st;
  }
  return out_.Flush();
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  while (true) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return std::unexpected(Error::FromErrno("read"));
  }
}

Status FdWriter::Write(std::string_view data) {
  // A write may take only part of the data; the loop sends the rest.
  while (!data.empty()) {
    ssize_t k = skarnolith::platform::WriteNoSigpipe(fd_, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write"));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace morrowfen::transport
