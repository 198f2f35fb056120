#pragma once

// Credential stores for tests: one in memory with scripted failures, one in files that several
// processes can share.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"

namespace zelvo::config::test_support {

class MemoryCredentialStore : public platform::CredentialStore {
 public:
  std::expected<std::string, std::string> get_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    ++reads_of_[std::string(service)];
    if (read_error_) return std::unexpected(*read_error_);
    if (auto it = failing_reads_.find(reads_); it != failing_reads_.end()) return std::unexpected(fail_text_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::unexpected(std::string(platform::kNoCredentialEntry));
    return it->second;
  }

  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (write_error_) return std::unexpected(*write_error_);
    std::string stored(password);
    if (alter_ && writes_ == alter_on_write_) stored = alter_(stored);
    entries_[{std::string(service), std::string(account)}] = std::move(stored);
    return {};
  }

  void put(const std::string& service, const std::string& password) {
    std::lock_guard lock(mutex_);
    entries_[{service, "secrets"}] = password;
  }
  std::optional<std::string> entry(const std::string& service) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({service, "secrets"});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Every read, or every write, fails with this text (nullopt: none).
  void fail_reads(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(text);
  }
  void fail_writes(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(text);
  }
  // The reads with these numbers (counted from 1 over the store's life) fail with `text`.
  void fail_read_numbers(std::set<int> numbers, std::string text) {
    std::lock_guard lock(mutex_);
    failing_reads_ = std::move(numbers);
    fail_text_ = std::move(text);
  }
  // The write with this number stores `alter(password)` instead of the password.
  void alter_write(int number, std::function<std::string(const std::string&)> alter) {
    std::lock_guard lock(mutex_);
    alter_on_write_ = number;
    alter_ = std::move(alter);
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int reads_of(const std::string& service) const {
    std::lock_guard lock(mutex_);
    auto it = reads_of_.find(service);
    return it == reads_of_.end() ? 0 : it->second;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<std::string, int> reads_of_;
  std::optional<std::string> read_error_, write_error_;
  std::set<int> failing_reads_;
  std::string fail_text_;
  int alter_on_write_ = 0;
  std::function<std::string(const std::string&)> alter_;
  int reads_ = 0, writes_ = 0;
};

// Each entry is a plain file, read and rewritten in place with no locking of its own: only the
// store's cross-process lock keeps concurrent writers from losing each other's changes.
class FileCredentialStore : public platform::CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::expected<std::string, std::string> get_password(std::string_view service, std::string_view account) override {
    std::ifstream in(entry_path(service, account), std::ios::binary);
    if (!in) return std::unexpected(std::string(platform::kNoCredentialEntry));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    std::ofstream out(entry_path(service, account), std::ios::binary | std::ios::trunc);
    out << password;
    if (!out) return std::unexpected(std::string("platform secure storage failure: cannot write entry"));
    return {};
  }

 private:
  std::filesystem::path entry_path(std::string_view service, std::string_view account) const {
    return dir_ / (std::string(service) + "." + std::string(account));
  }
  std::filesystem::path dir_;
};

}  // namespace zelvo::config::test_support
