/*
 * Checks how terminal bytes become key events, first in the decoder alone and then through real
 * descriptors. Decoder tests feed bytes, take finished keys with next() and let flush() settle
 * what is still incomplete. Raw mode tests compare a pseudo-terminal's settings before, during and
 * after the switch. Reader tests use pipes as well, and cover timeouts, end of input and the wake
 * descriptor.
 */
#include "platform/raw_terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

using platform::Key;
using platform::KeyDecoder;
using platform::KeyEvent;

namespace {

std::vector<KeyEvent> decode_all(std::string_view bytes, bool flush = true) {
  KeyDecoder decoder;
  decoder.feed(bytes);
  std::vector<KeyEvent> events;
  while (auto e = decoder.next()) events.push_back(*e);
  if (flush)
    while (auto e = decoder.flush()) events.push_back(*e);
  return events;
}

// Changes its own copy of the event. The flags come as Ctrl, Alt, Shift, so true, false, false is
// Ctrl alone.
KeyEvent with(KeyEvent e, bool ctrl, bool alt, bool shift) {
  e.ctrl = ctrl;
  e.alt = alt;
  e.shift = shift;
  return e;
}

struct DecodeCase {
  std::string bytes;
  KeyEvent expected;
};

TEST(KeyDecoderTest, DecodesOneKeyPerSequence) {
  using platform::alt_key;
  using platform::char_key;
  using platform::ctrl_key;
  using platform::special_key;
  // The number after the semicolon is one more than a bit set of Shift 1, Alt 2 and Ctrl 4: 5 - 1
  // = 4 is Ctrl, 3 - 1 = 2 is Alt. The literal for Alt+b is written in two parts because b is a
  // hexadecimal digit and would otherwise join the escape before it.
  const std::vector<DecodeCase> cases = {
      {"a", char_key('a')},
      {"\r", special_key(Key::Enter)},
      {"\t", special_key(Key::Tab)},
      {"\x7f", special_key(Key::Backspace)},
      {"\x01", ctrl_key('a')},
      {"\x03", ctrl_key('c')},
      {"\x04", ctrl_key('d')},
      {"\n", ctrl_key('j')},
      {"\x1f", ctrl_key('_')},
      {"\xc3\xa9", char_key(0xE9)},
      {"\xe2\x82\xac", char_key(0x20AC)},
      {"\xf0\x9f\x98\x80", char_key(0x1F600)},
      {"\xff", char_key(0xFFFD)},
      {"\x1b[A", special_key(Key::Up)},
      {"\x1b[B", special_key(Key::Down)},
      {"\x1b[C", special_key(Key::Right)},
      {"\x1b[D", special_key(Key::Left)},
      {"\x1bOA", special_key(Key::Up)},
      {"\x1b[H", special_key(Key::Home)},
      {"\x1b[F", special_key(Key::End)},
      {"\x1b[1~", special_key(Key::Home)},
      {"\x1b[4~", special_key(Key::End)},
      {"\x1b[3~", special_key(Key::Delete)},
      {"\x1b[5~", special_key(Key::PageUp)},
      {"\x1b[6~", special_key(Key::PageDown)},
      {"\x1b[1;5C", with(special_key(Key::Right), true, false, false)},
      {"\x1b[1;3D", with(special_key(Key::Left), false, true, false)},
      {"\x1b[1;2A", with(special_key(Key::Up), false, false, true)},
      {"\x1b[3;5~", with(special_key(Key::Delete), true, false, false)},
      {"\x1b[Z", with(special_key(Key::Tab), false, false, true)},
      {"\x1b" "b", alt_key('b')},
      {"\x1b\r", with(special_key(Key::Enter), false, true, false)},
      {"\x1b\x1b[C", with(special_key(Key::Right), false, true, false)},
      {"\x1b[15~", special_key(Key::Unknown)},
      {"\x1b", special_key(Key::Escape)},
  };
  for (const auto& c : cases) {
    const auto events = decode_all(c.bytes);
    // Fatal, because events[0] below needs an element. PrintToString keeps control bytes readable
    // in the message.
    ASSERT_EQ(events.size(), 1U) << "bytes: " << testing::PrintToString(c.bytes);
    EXPECT_EQ(events[0], c.expected) << "bytes: " << testing::PrintToString(c.bytes);
  }
}

// The bytes ed a0 80 would spell U+D800. They give three replacements, and the z shows that
// decoding picks up again at the next valid byte.
TEST(KeyDecoderTest, InvalidBytesBecomeReplacementCharacters) {
  // A surrogate's encoding: each of its three bytes starts or continues no valid character.
  const auto events = decode_all("\xed\xa0\x80z");
  ASSERT_EQ(events.size(), 4U);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i], platform::char_key(0xFFFD));
  EXPECT_EQ(events[3], platform::char_key('z'));
}

TEST(KeyDecoderTest, WaitsForTheRestOfASplitSequence) {
  KeyDecoder decoder;
  decoder.feed("\x1b[");
  EXPECT_FALSE(decoder.next());
  EXPECT_TRUE(decoder.pending());
  decoder.feed("1;5");
  EXPECT_FALSE(decoder.next());
  decoder.feed("Dx\xe2\x82");
  EXPECT_EQ(decoder.next(), with(platform::special_key(Key::Left), true, false, false));
  EXPECT_EQ(decoder.next(), platform::char_key('x'));
  EXPECT_FALSE(decoder.next());  // half a character waits
  decoder.feed("\xac");
  EXPECT_EQ(decoder.next(), platform::char_key(0x20AC));
  EXPECT_FALSE(decoder.pending());
}

// Unlike the surrogate bytes above, e2 82 is a valid start of a character, so both bytes together
// become one replacement.
TEST(KeyDecoderTest, FlushReadsPendingBytesAsTheyStand) {
  KeyDecoder decoder;
  decoder.feed("\xe2\x82");
  EXPECT_FALSE(decoder.next());
  EXPECT_EQ(decoder.flush(), platform::char_key(0xFFFD));
  EXPECT_FALSE(decoder.pending());
}

// CR LF becomes one line feed, not two, and a lone CR becomes one as well.
TEST(KeyDecoderTest, BracketedPasteIsOneEventWithNormalisedLineBreaks) {
  const auto events = decode_all("a\x1b[200~one\r\ntwo\rthree\x1b[C\x1b[201~b");
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], platform::char_key('a'));
  EXPECT_EQ(events[1].key, Key::Paste);
  // What looks like a key inside a paste is pasted text.
  EXPECT_EQ(events[1].text, "one\ntwo\nthree\x1b[C");
  EXPECT_EQ(events[2], platform::char_key('b'));
}

TEST(KeyDecoderTest, PasteEndMarkerSplitAcrossReads) {
  KeyDecoder decoder;
  // The tail ESC [ 2 may begin the end marker ESC [ 201 ~, so it has to be held back; taken as
  // text, it would follow "ab" below.
  decoder.feed("\x1b[200~ab\x1b[2");
  EXPECT_FALSE(decoder.next());
  EXPECT_TRUE(decoder.in_paste());
  decoder.feed("01~");
  const auto e = decoder.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key, Key::Paste);
  EXPECT_EQ(e->text, "ab");
  EXPECT_FALSE(decoder.in_paste());
}

// A pseudo-terminal pair, closed at the end.
struct Pty {
  // EXPECT and not ASSERT, since a fatal assertion contains a return that a constructor does not
  // allow.
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  int master = -1;
  int slave = -1;
};

TEST(RawModeTest, SwitchesOffLineEditingAndRestoresIt) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  {
    // The block ends the life of raw, whose destructor puts the old settings back, so they are
    // read again after it.
    auto raw = platform::RawMode::enter(pty.slave);
    ASSERT_TRUE(raw) << raw.error();
    termios now{};
    ASSERT_EQ(::tcgetattr(pty.slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0U);
    // With ICRNL on, Enter's CR would arrive as LF and decode as Ctrl+J; with IXON on, Ctrl+S and
    // Ctrl+Q would be kept for flow control.
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON), 0U);
    EXPECT_EQ(now.c_oflag, before.c_oflag);  // output processing stays
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// Enter typed before raw mode began reached the queue as a line feed; it still reads as Enter,
// while a line feed typed afterwards is Ctrl+J.
TEST(RawModeTest, EnterTypedAheadInLineModeStaysEnter) {
  Pty pty;
  termios cooked{};
  ASSERT_EQ(::tcgetattr(pty.slave, &cooked), 0);
  // Set here rather than left to the defaults: ICRNL turns the typed CR into LF, and ICANON holds
  // the bytes until the line is complete.
  cooked.c_iflag |= ICRNL;
  cooked.c_lflag |= ICANON;
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &cooked), 0);
  ASSERT_EQ(::write(pty.master, "hi\r", 3), 3);
  // The line discipline has the bytes once the line is complete.
  for (int i = 0; i < 100; ++i) {
    int queued = 0;
    ASSERT_EQ(::ioctl(pty.slave, FIONREAD, &queued), 0);
    // Three bytes: h, i and the translated LF. After 100 waits of 10 ms the loop gives up and the
    // count below fails.
    if (queued == 3) break;
    ::usleep(10000);
  }
  auto raw = platform::RawMode::enter(pty.slave);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->typed_ahead(), 3U);
  platform::KeyReader reader(pty.slave);
  // Comes before the first read, so that the three bytes queued under the old settings are the
  // ones in which LF means Enter.
  reader.translate_typed_ahead(raw->typed_ahead());
  std::vector<platform::KeyEvent> keys;
  for (int i = 0; i < 3; ++i) {
    auto read = reader.read(std::chrono::milliseconds(2000));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->status, platform::ReadStatus::Key);
    keys.push_back(read->key);
  }
  EXPECT_EQ(keys[0], platform::char_key(U'h'));
  EXPECT_EQ(keys[1], platform::char_key(U'i'));
  EXPECT_EQ(keys[2], platform::special_key(Key::Enter));
  // This fourth byte lies past the typed-ahead count, so LF is Ctrl+J again.
  ASSERT_EQ(::write(pty.master, "\n", 1), 1);
  auto read = reader.read(std::chrono::milliseconds(2000));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->key, platform::ctrl_key('j'));
}

TEST(RawModeTest, RefusesADescriptorThatIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(platform::RawMode::enter(fds[0]));
  EXPECT_FALSE(platform::is_terminal(fds[0]));
  EXPECT_FALSE(platform::window_size(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(KeyReaderTest, LoneEscapeAfterTheTimeoutAndAltKeyWithin) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::KeyReaderOptions options;
  // A single ESC may begin a longer sequence, so the reader waits this long for more before it
  // reports Escape.
  options.sequence_timeout = std::chrono::milliseconds(20);
  platform::KeyReader reader(fds[0], options);
  ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
  auto first = reader.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, platform::special_key(Key::Escape));
  ASSERT_EQ(::write(fds[1], "\x1b" "f", 2), 2);
  auto second = reader.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, platform::alt_key('f'));
  // Running out of time is a status of a successful read, not an error, and so is the end of input
  // below.
  auto none = reader.read(std::chrono::milliseconds(10));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, platform::ReadStatus::TimedOut);
  ::close(fds[1]);
  auto end = reader.read();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, platform::ReadStatus::EndOfInput);
  ::close(fds[0]);
}

TEST(KeyReaderTest, WakeDescriptorEndsTheWait) {
  int keys[2];
  int wake[2];
  ASSERT_EQ(::pipe(keys), 0);
  ASSERT_EQ(::pipe(wake), 0);
  platform::KeyReaderOptions options;
  options.wake_fd = wake[0];
  platform::KeyReader reader(keys[0], options);
  // Written first, so the wait finds it ready. The keys pipe stays empty with its write end open,
  // which rules out a key or end of input as the cause.
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  auto read = reader.read(std::chrono::milliseconds(1000));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, platform::ReadStatus::Resized);
  for (int fd : {keys[0], keys[1], wake[0], wake[1]}) ::close(fd);
}

TEST(WindowSizeTest, ReadsThePseudoTerminalsSize) {
  Pty pty;
  winsize size{};
  // Two different numbers, so that swapped columns and rows would show.
  size.ws_col = 57;
  size.ws_row = 13;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(platform::window_size(pty.slave), (platform::WindowSize{57, 13}));
}

}  // namespace
