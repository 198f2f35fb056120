#pragma once

// The syntax grammars and colour themes built into the program: the grammars of fenced code
// languages with the fence words that name them, and the themes by the names users give.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo_cli::output::highlight {

// A built-in file by its path under the assets ("grammars/python.json", "themes/nord.json").
std::optional<std::string_view> embedded_asset(std::string_view path);

// The grammar scope ("source.python") of a fence's language word ("py", "Python", "c++"),
// compared without regard to ASCII case; nothing for an unknown word.
std::optional<std::string> language_scope(std::string_view fence_word);

// A grammar's JSON text by its scope name.
std::optional<std::string_view> grammar_text(std::string_view scope_name);

// A theme's JSON text by the name a user gives: a built-in theme's file name or display name,
// compared on its letters and digits only without regard to case ("Solarized (dark)" is
// "solarized-dark"), plus the short names "GitHub" (the light one), "gruvbox-dark" and
// "gruvbox-light". Nothing for an unknown name.
std::optional<std::string_view> theme_text(std::string_view name);

}  // namespace zelvo_cli::output::highlight
