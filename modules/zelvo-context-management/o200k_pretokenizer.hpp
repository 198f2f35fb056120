#pragma once

// The pre-tokenisation of the o200k_base encoding, written out as a scanner: it splits text into
// the same pieces as the encoding's regular expression (kO200kPattern) does, in one forward pass
// without backtracking or allocation. Character classes come from utf8proc's Unicode tables.
//
// Bytes that are not well-formed UTF-8 end the text around them: each maximal run of them is a
// piece of its own, and the pattern sees the valid text on either side as separate texts.

#include <cstddef>
#include <string_view>

namespace zelvo_context_management {

inline constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The end of the piece that starts at `pos` (pos < text.size()); always past `pos`.
std::size_t o200k_piece_end(std::string_view text, std::size_t pos);

}  // namespace zelvo_context_management
