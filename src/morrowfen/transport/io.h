// Byte streams for the Git services: a reader and a writer interface, buffering, and the descriptor and in-memory
// ends that the remote helper and the tests plug in.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace morrowfen::transport {

using skarnolith::platform::Error;
using skarnolith::platform::Result;
using skarnolith::platform::Status;

// The input ended before anything was read, and the input ended inside a unit that had begun.
inline constexpr skarnolith::platform::ErrorId kEOF{"EOF"};
inline constexpr skarnolith::platform::ErrorId kUnexpectedEOF{"unexpected EOF"};
Error EOFError();
Error UnexpectedEOFError();

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 only at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Flush() { return {}; }
};

// A reader with a buffer of its own (4096 bytes unless told), for line and packet reading.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& in, size_t size = 4096) : in_(in), buf_(size, '\0') {}
  Result<size_t> Read(char* buf, size_t n) override;
  // Exactly n bytes: kEOF when the input ends before the first, kUnexpectedEOF when it ends inside.
  Status ReadFull(char* buf, size_t n);
  // Up to and including the next line feed; at the end of the input, what remains (kEOF when nothing does).
  Result<std::string> ReadLine();
  // The rest of the input, failing once more than limit bytes arrive (the returned error is tooLarge).
  Result<std::string> ReadToEnd(size_t limit, const Error& tooLarge);

 private:
  Status Fill();
  Reader& in_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Collects written bytes until Flush or until the buffer (4096 bytes unless told) is full.
class BufferedWriter : public Writer {
 public:
  explicit BufferedWriter(Writer& out, size_t size = 4096) : out_(out), size_(size) {}
  Status Write(std::string_view data) override;
  Status Flush() override;

 private:
  Writer& out_;
  size_t size_;
  std::string buf_;
};

// A file descriptor that stays open (standard input and output).
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }

 private:
  std::string data_;
};

}  // namespace morrowfen::transport
