#pragma once

// Creating a session: one new `sessions` row with its identifier, name, type, working
// directory, approval mode, empty extension data and a false user-set-name flag, read back as a
// `Session`. The identifier is the UTC date ("%Y%m%d"), an underscore and the next number of
// that date over sessions of every type, computed by the insert itself under the write lock, so
// creations in several tasks or processes never share one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// "%Y%m%d" of the UTC date of a Unix time.
std::string session_id_prefix(std::int64_t unix_seconds);

namespace blocking {

using UnixClock = std::int64_t (*)();

// The creation on one pooled connection in one immediate transaction; `clock` is read once the
// write lock is held.
StoreResult<Session> create_session(sql::ConnectionPool& pool, const std::filesystem::path& working_dir,
                                    std::string_view name, SessionType session_type, config::ZelvoMode zelvo_mode,
                                    UnixClock clock = platform::unix_seconds_now);

}  // namespace blocking

boost::asio::awaitable<StoreResult<Session>> store_create_session(SessionPool pool, std::filesystem::path working_dir,
                                                                  std::string name, SessionType session_type,
                                                                  config::ZelvoMode zelvo_mode);

// The same, opening the store's database first when needed.
boost::asio::awaitable<StoreResult<Session>> create_session(SessionStore& store, std::filesystem::path working_dir,
                                                            std::string name, SessionType session_type,
                                                            config::ZelvoMode zelvo_mode);

}  // namespace zelvo::session
