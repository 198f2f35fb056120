/*
 * The tests drive a stream transport through real pipes, writing raw bytes at one end and checking
 * which messages, errors or end-of-input come out at the other. Piped holds the transport together
 * with the far ends of its two pipes, and next_message turns a receive into a value that a test
 * can compare. Each test body is a coroutine handed to run_io, and steps that must overlap are
 * joined with the awaitable `&&`. The last test puts two Connections on crossed pipes, with Echo
 * and Hang as their handlers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-jsonrpc/tests/run_io.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/stream_transport.hpp"

using namespace zelvo_jsonrpc;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::posix::stream_descriptor;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasError;
using zelvo_testing::HasValue;

namespace {

using Executor = boost::asio::any_io_executor;

// Each test enters through this wrapper, so all of them run with the same LeftRunning::Allowed
// setting.
void run_io(std::function<awaitable<void>(Executor)> body) {
  zelvo_jsonrpc_testing::run_io(std::move(body), zelvo_jsonrpc_testing::LeftRunning::Allowed);
}

// Holds bare descriptor numbers and has no destructor, so each end must be handed to exactly one
// stream_descriptor, which then closes it.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps the ends out of programs started by exec. An inherited copy of a write end
    // would hold the pipe open and hide its end from the reader.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
  }
};

// A transport over two pipes, and the far ends of both for the test to drive by hand.
struct Piped {
  std::unique_ptr<Transport> transport;
  stream_descriptor to_transport;    // what the test writes, the transport reads
  stream_descriptor from_transport;  // what the transport writes, the test reads

  Piped(const Executor& ex, StreamTransportOptions options = {})
      : to_transport(ex), from_transport(ex) {
    // `in` carries bytes from the test to the transport, `out` the other way. The transport gets
    // in.read_end and out.write_end, and the test keeps the opposite two, so closing one side's
    // descriptor is seen by the other.
    Pipe in, out;
    transport = make_stream_transport(stream_descriptor(ex, in.read_end), stream_descriptor(ex, out.write_end), options);
    to_transport.assign(in.write_end);
    from_transport.assign(out.read_end);
  }

  // Taking `bytes` by value keeps the buffer in the coroutine frame until async_write has
  // finished. The call completes only when the pipe has taken everything, so text larger than the
  // pipe's capacity needs a reader running at the same time.
  awaitable<void> write(std::string bytes) {
    co_await boost::asio::async_write(to_transport, boost::asio::buffer(bytes), use_awaitable);
  }
  // Reads from the transport's output until `n` bytes have come.
  awaitable<std::string> read(std::size_t n) {
    // async_read waits for the full `n` bytes, so `n` must count the line feeds as well. If the
    // output ends earlier, the co_await throws.
    std::string bytes(n, '\0');
    co_await boost::asio::async_read(from_transport, boost::asio::buffer(bytes), use_awaitable);
    co_return bytes;
  }
};

// An error also comes back as std::nullopt, the same value as the end of input. The HasValue
// expectation is what tells them apart, by failing the test on an error.
awaitable<std::optional<std::string>> next_message(Transport& t) {
  auto received = co_await t.receive();
  EXPECT_THAT(received, HasValue());
  co_return received ? *received : std::nullopt;
}

TEST(StreamTransport, SplitsLinesDroppingCrAndBlankLines) {
  run_io([](Executor ex) -> awaitable<void> {
    Piped p(ex);
    // The carriage return before a line feed goes, and the empty, CR-only and whitespace-only
    // lines give no message. `{"b":` is delivered although it is not complete JSON, because
    // framing looks at line ends alone.
    co_await p.write("{\"a\":1}\r\n\n\r\n   \t\n{\"b\":\n");
    // The carriage return inside the third message stays, since it does not stand directly before
    // the line feed.
    co_await p.write("2}\n{\"c\":\"x\r\"}\r\n");
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "{\"a\":1}");
    }
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "{\"b\":");
    }
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "2}");
    }
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "{\"c\":\"x\r\"}");
    }
  });
}

// Reads exactly as many messages as are expected and does not look for more. `t` is a reference
// and must outlive the coroutine.
awaitable<void> expect_messages(Transport& t, std::vector<std::string> expected) {
  for (auto& e : expected) {
    auto message = co_await next_message(t);
    EXPECT_EQ(message, e);
  }
}

TEST(StreamTransport, CarriesLongLinesWhole) {
  run_io([](Executor ex) -> awaitable<void> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    Piped p(ex);
    // With the two quotes the line is 5242882 bytes, which the default options must let through.
    std::string big = "\"" + std::string(5 * 1024 * 1024, 'x') + "\"";
    std::string small = "{\"after\":true}";
    // The writer runs beside the reader: the pipe holds far less than the line.
    std::vector<std::string> expected{big, small};
    std::string bytes = big + "\n" + small + "\n";
    co_await (p.write(std::move(bytes)) && expect_messages(*p.transport, std::move(expected)));
  });
}

TEST(StreamTransport, RefusesALineOverTheLimitAndGoesOnAfterIt) {
  run_io([](Executor ex) -> awaitable<void> {
    Piped p(ex, StreamTransportOptions{.max_line_bytes = 100});
    const std::string limit_text = "a line from the peer is longer than 100 bytes";
    // Exactly at the limit passes.
    std::string at_limit(100, 'a');
    // The limit counts the text without its line feed: 100 bytes plus LF pass, 101 plus LF are
    // refused.
    co_await p.write(at_limit + "\n");
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, at_limit);
    }
    // Over the limit within one read: refused, the next line is read.
    co_await p.write(std::string(101, 'b') + "\nnext\n");
    {
      auto awaited = co_await p.transport->receive();
      EXPECT_THAT(awaited, ErrorIs(limit_text));
    }
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "next");
    }
    // Over the limit before its end has come: refused at once, the rest skipped when it comes.
    co_await p.write(std::string(150, 'c'));
    {
      auto awaited = co_await p.transport->receive();
      EXPECT_THAT(awaited, ErrorIs(limit_text));
    }
    // These 300 bytes and the `cc` below continue the refused line, which comes to 150 + 300 + 2 =
    // 452 bytes. They are dropped up to the line feed without a second error, so the next receive
    // gives "after".
    co_await p.write(std::string(300, 'c'));
    co_await p.write("cc\r\nafter\n");
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "after");
    }
  });
}

TEST(StreamTransport, DeliversALastLineWithoutLfAndThenTheEnd) {
  run_io([](Executor ex) -> awaitable<void> {
    Piped p(ex);
    co_await p.write("{\"whole\":1}\n{\"cut\":");
    // Bytes already in the pipe stay readable after the write end closes. The reader gets them
    // first and the end of input afterwards.
    p.to_transport.close();
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "{\"whole\":1}");
    }
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "{\"cut\":");
    }
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, std::nullopt);
    }
    {
      // The end is lasting: a further receive reports it again and neither waits nor fails.
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, std::nullopt);
    }
  });
  run_io([](Executor ex) -> awaitable<void> {
    // An unterminated last line still falls under the limit. The 50 bytes exceed 10, so they give
    // one Protocol error and then the end, not a cut message.
    Piped p(ex, StreamTransportOptions{.max_line_bytes = 10});
    co_await p.write("ok\n" + std::string(50, 'z'));
    p.to_transport.close();
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, "ok");
    }
    {
      auto awaited = co_await p.transport->receive();
      EXPECT_THAT(awaited, HasError(testing::Field(&TransportError::kind, TransportError::Kind::Protocol)));
    }
    {
      auto awaited = co_await next_message(*p.transport);
      EXPECT_EQ(awaited, std::nullopt);
    }
  });
}

TEST(StreamTransport, WritesOneLinePerMessageInOrder) {
  run_io([](Executor ex) -> awaitable<void> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    Piped p(ex);
    {
      // A line feed within a message would split it in two for the reader, so it goes out as a
      // space. The text keeps its 9 bytes, and the closing line feed makes the 10 that are read
      // below.
      auto awaited = co_await p.transport->send("{\"a\":\n 1}");
      EXPECT_THAT(awaited, HasValue());
    }
    {
      auto awaited = co_await p.read(10);
      EXPECT_EQ(awaited, "{\"a\":  1}\n");
    }
    // Overlapping sends go out whole and in the order they were started.
    std::string big(300 * 1024, 'q');
    // The read has to run beside the sends, because 307200 bytes do not fit in a pipe of default
    // size and the first send would wait forever. The count is the big text, its line feed, and 3
    // bytes for `{}` with its own.
    auto [first, second, out] =
        co_await (p.transport->send(big) && p.transport->send("{}") && p.read(big.size() + 1 + 3));
    EXPECT_EQ(out, big + "\n{}\n");
    EXPECT_THAT(first, HasValue());
    EXPECT_THAT(second, HasValue());
  });
}

// The delay lets a receive started alongside reach its waiting state before the close comes.
awaitable<void> close_after(Transport& t, std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
  co_await t.close();
}

TEST(StreamTransport, CloseEndsAPendingReceiveAndLaterSends) {
  run_io([](Executor ex) -> awaitable<void> {
    Piped p(ex);
    using boost::asio::experimental::awaitable_operators::operator&&;
    // close_after returns nothing, so the joined result is just that of the receive. It must be a
    // value holding std::nullopt, not an error.
    auto pending = co_await (p.transport->receive() && close_after(*p.transport, 5ms));
    EXPECT_THAT(pending, HasValue(std::optional<std::string>()));
    {
      auto awaited = co_await p.transport->send("{}");
      EXPECT_THAT(awaited, HasError(testing::Field(&TransportError::kind, TransportError::Kind::Closed)));
    }
    // A second close must be harmless.
    co_await p.transport->close();
    // The far end sees the end of the output.
    char byte;
    boost::system::error_code ec;
    // redirect_error stores the end of file in `ec`; with plain use_awaitable it would be thrown.
    co_await p.from_transport.async_read_some(boost::asio::buffer(&byte, 1),
                                              boost::asio::redirect_error(use_awaitable, ec));
    EXPECT_EQ(ec, boost::asio::error::eof);
  });
}

TEST(StreamTransport, WritingToAPeerThatStoppedReadingFailsWithClosed) {
  run_io([](Executor ex) -> awaitable<void> {
    Piped p(ex);
    // With the only read end closed, a write to the pipe fails with EPIPE. It also raises SIGPIPE,
    // whose default action ends the process, so the test relies on that signal not being fatal.
    p.from_transport.close();
    {
      auto awaited = co_await p.transport->send("{}");
      EXPECT_THAT(awaited, ErrorIs("the peer closed its input"));
    }
  });
}

struct Echo : Handler {
  awaitable<std::expected<Json, ErrorObject>> handle_request(Request r, RequestContext) override {
    // Absent params are echoed as a JSON null, so the answer has both keys in either case.
    co_return Json{{"method", r.method}, {"params", r.params.value_or(Json())}};
  }
};

// Answers nothing until the connection ends.
struct Hang : Handler {
  awaitable<std::expected<Json, ErrorObject>> handle_request(Request, RequestContext context) override {
    co_await context.connection_ended.cancelled_or_abandoned();
    co_return Json();
  }
};

TEST(StreamTransport, CarriesAConnectionBetweenTwoPeers) {
  run_io([](Executor ex) -> awaitable<void> {
    Pipe up, down;
    // The pipes are crossed: `up` runs from client to server and `down` from server to client.
    auto client_side = make_stream_transport(stream_descriptor(ex, down.read_end), stream_descriptor(ex, up.write_end));
    auto server_side = make_stream_transport(stream_descriptor(ex, up.read_end), stream_descriptor(ex, down.write_end));
    auto client = std::make_shared<Connection>(ex, std::move(client_side), std::make_shared<Hang>());
    auto server = std::make_shared<Connection>(ex, std::move(server_side), std::make_shared<Echo>());
    // The line feed sits inside a string value, where JSON text must write it as an escape. The
    // request therefore still fits on one line and the value comes back unchanged.
    Json params{{"text", "two\nlines"}};
    auto pending = co_await client->send_request("tools/call", params);
    Json echoed{{"method", "tools/call"}, {"params", params}};
    {
      auto awaited = co_await pending->answer();
      EXPECT_THAT(awaited, HasValue(echoed));
    }
    // This request goes to the client's Hang handler, so it is still open when the connection
    // ends.
    auto hanging = co_await server->send_request("unanswered", std::nullopt);
    // Ending the client's process, as it were: the server's side reads the end.
    client.reset();
    // Waiting for closed() first makes sure the server has noticed the end before the open request
    // is checked.
    co_await server->closed();
    {
      auto awaited = co_await hanging->answer();
      EXPECT_THAT(awaited, ErrorIs("connection closed"));
    }
  });
}

}  // namespace
