#pragma once

// Newline-delimited JSON-RPC over a pair of byte streams, such as a child process's standard
// output (read) and standard input (written): one message per line.
//
// Reading: a line ends at LF; a CR right before it is removed; lines that hold nothing but
// blanks (space, tab, CR) are skipped. A line longer than `max_line_bytes` (bytes before the LF)
// is refused: receive() reports a Protocol error for it at once, the rest of that line is skipped
// up to the next LF, and reading goes on with the line after it. A last line that the peer ended
// without an LF is delivered as a message before the end.
//
// Writing: every message is written followed by one LF. Line breaks inside the text (which can
// only be white space between tokens in valid JSON) are written as blanks, so a message never
// spans two lines. A write to a peer that closed its side fails with Closed. The transport makes
// the process ignore SIGPIPE, which would otherwise end it on such a write.
//
// All work on the streams happens on one strand, so the transport may be used from any thread of
// its io_context; one receive at a time.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo_jsonrpc {

struct StreamTransportOptions {
  std::size_t max_line_bytes = 16 * 1024 * 1024;
};

// The stream read from. read_some gives at least one byte, or an error (boost::asio::error::eof
// at the end). close() ends a pending read with an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<char> buffer) = 0;
  virtual void close() = 0;
};

// The stream written to. write_all writes every byte or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) = 0;
  virtual void close() = 0;
};

// The streams are used on a strand of `executor`, which must be the executor their I/O runs on.
std::unique_ptr<Transport> make_stream_transport(const boost::asio::any_io_executor& executor,
                                                 std::unique_ptr<ByteSource> source, std::unique_ptr<ByteSink> sink,
                                                 StreamTransportOptions options = {});

// Any Asio stream with async_read_some / async_write_some and close(error_code&), for example
// boost::asio::posix::stream_descriptor or a socket.
template <class Stream>
class AsioByteSource final : public ByteSource {
 public:
  explicit AsioByteSource(Stream stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<char> buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (n > 0) co_return n;
    if (!ec) ec = boost::asio::error::eof;
    co_return std::unexpected(ec);
  }
  void close() override {
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

 private:
  Stream stream_;
};

template <class Stream>
class AsioByteSink final : public ByteSink {
 public:
  explicit AsioByteSink(Stream stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override {
    boost::system::error_code ec;
    co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
  }
  void close() override {
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

 private:
  Stream stream_;
};

// A transport reading `in` and writing `out`, on the executor of `in`.
template <class ReadStream, class WriteStream>
std::unique_ptr<Transport> make_stream_transport(ReadStream in, WriteStream out, StreamTransportOptions options = {}) {
  boost::asio::any_io_executor executor = in.get_executor();
  return make_stream_transport(executor, std::make_unique<AsioByteSource<ReadStream>>(std::move(in)),
                               std::make_unique<AsioByteSink<WriteStream>>(std::move(out)), options);
}

}  // namespace zelvo_jsonrpc
