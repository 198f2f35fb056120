#pragma once

// A byte-pair encoder over a fixed vocabulary: pre-tokenisation by the encoding's regular
// expression (or a scanner that splits alike, for o200k_base), then merges of adjacent byte runs by rank. Special tokens in the input are always
// recognised and encoded as their single token. Immutable once built; any number of threads may
// encode at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo-common/regex.hpp"

namespace zelvo_context_management {

class BpeEncoder {
 public:
  // From the compressed vocabulary form that the vocabulary generator writes.
  static std::expected<BpeEncoder, std::string> from_compressed(std::span<const std::byte> data);

  std::vector<std::uint32_t> encode(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  // The bytes of the given tokens back to back; unknown ranks are skipped.
  std::string decode(std::span<const std::uint32_t> tokens) const;

  std::size_t vocabulary_size() const;

  // The pieces that pre-tokenisation splits ordinary text (no special tokens) into: as encoding
  // does, by the o200k_base scanner when the vocabulary's expression is o200k_base's, and by
  // searching the expression. Both split alike; exposed so that tests can hold them to that.
  std::vector<std::string_view> pieces(std::string_view text) const;
  std::vector<std::string_view> pieces_by_pattern(std::string_view text) const;
  bool scans_o200k_pieces() const { return scans_o200k_; }

  // The token boundaries of one pre-tokenised piece by each merge strategy: the rank scan used
  // for short pieces, the heap used for longer ones, and the heap window by window that pieces
  // of more than a few KB take. All give the same merges; exposed so that tests can hold them
  // to that. The scan and the heap take the whole piece at once however long it is.
  std::vector<std::size_t> merge_by_scan(std::string_view piece) const;
  std::vector<std::size_t> merge_by_heap(std::string_view piece) const;
  std::vector<std::size_t> merge_by_windows(std::string_view piece) const;

  // The merge work done on the calling thread since the last call: pair ranks looked up, and the
  // most bytes merged as one. Lets tests check how the work grows with the input.
  struct MergeWork {
    std::size_t pair_lookups = 0;
    std::size_t largest_merge = 0;
  };
  static MergeWork take_merge_work();

 private:
  struct Vocabulary;
  BpeEncoder(std::shared_ptr<const Vocabulary> vocabulary, zelvo_common::Regex pattern,
             std::vector<std::pair<std::string, std::uint32_t>> specials, bool scans_o200k);

  template <class Sink>
  void encode_with(std::string_view text, Sink&& sink) const;
  template <class Fn>
  void for_each_piece(std::string_view text, bool by_pattern, Fn&& fn) const;
  template <class Sink>
  void encode_ordinary(std::string_view text, Sink& sink) const;
  // Calls emit(part, bounds) for consecutive parts of the piece with their token boundaries.
  template <class Emit>
  void merge(std::string_view piece, Emit&& emit) const;
  void scan_merge(std::string_view piece, std::vector<std::size_t>& bounds) const;
  void heap_merge(std::string_view piece, std::vector<std::size_t>& bounds) const;

  static thread_local MergeWork work_;

  std::shared_ptr<const Vocabulary> vocabulary_;
  zelvo_common::Regex pattern_;
  std::vector<std::pair<std::string, std::uint32_t>> specials_;
  bool scans_o200k_ = false;
};

// The process's o200k_base encoder, built from the vocabulary linked into the program on first
// use; callers that arrive while it is being built wait for it. Throws std::logic_error
// "Failed to initialize o200k_base tokenizer" should the built-in vocabulary be unreadable.
std::shared_ptr<const BpeEncoder> shared_o200k_encoder();

// The compressed o200k_base vocabulary linked into the program.
std::span<const std::byte> bundled_o200k_vocabulary();

}  // namespace zelvo_context_management
