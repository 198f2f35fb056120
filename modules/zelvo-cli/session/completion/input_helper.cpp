/*
 * Serves the line editor's Tab completion and the hint of an empty line. InputHelper::complete
 * sends a line that starts with a slash to complete_skills or complete_slash, which passes prompt
 * arguments on to complete_prompt_arguments; on other lines the last word is completed as a path.
 * A result holds a byte offset into the line and the candidates that replace the text from there
 * on; an empty list means nothing to offer. The cache is read under its shared lock, and the hint
 * state is reset under the exclusive one.
 */
#include "zelvo-cli/session/completion/input_helper.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "zelvo-cli/session/completion/builtin_slash_commands.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli {

namespace {

// A fixed ASCII set, independent of the locale, so no byte of a multi-byte UTF-8 character counts
// as a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into the line's text and must not outlive it. Runs of spaces yield no empty
// words, so callers ask ends_with_space whether the last word is still being typed.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool ends_with_space(std::string_view line) { return !line.empty() && is_space(line.back()); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

CompletionResult nothing(std::string_view line) { return CompletionResult{line.size(), {}}; }

// Candidates that replace the last `replaced` bytes of the line.
CompletionResult replacing(std::string_view line, std::size_t replaced, std::vector<CompletionCandidate> candidates) {
  if (candidates.empty()) return nothing(line);
  // The replaced length must not exceed the line's, or the unsigned subtraction wraps. For "/mode
  // ap" with 2 bytes replaced the start is 8 - 2 = 6.
  return CompletionResult{line.size() - replaced, std::move(candidates)};
}

// The list shows the bare name; the inserted text ends in a space so that the next word can follow
// at once.
CompletionCandidate spaced(std::string_view name) { return {std::string(name), std::string(name) + " "}; }

std::vector<std::string> command_names() {
  std::vector<std::string> names = {"/exit", "/quit", "/help", "/?",    "/t",
                                    "/extension", "/builtin", "/mode", "/model", "/new"};
  for (const auto& [name, description] : kBuiltinSlashCommands) names.push_back("/" + std::string(name));
  // std::unique drops only neighbouring duplicates, so the sort must come first. It matters when
  // the agent's list holds a name that is also written out above.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The prefix must be the tail of the line, because its length decides how many bytes are replaced.
// Matching is case-sensitive, and a provider the cache does not know gives nothing.
CompletionResult complete_models(std::string_view line, const CompletionCache& cache, const std::string& provider,
                                 std::string_view prefix) {
  const auto found = cache.models.find(provider);
  if (found == cache.models.end()) return nothing(line);
  std::vector<CompletionCandidate> candidates;
  for (const auto& model : found->second)
    if (model.starts_with(prefix)) candidates.push_back(spaced(model));
  return replacing(line, prefix.size(), std::move(candidates));
}

std::string configured_provider() {
  auto value = zelvo::config::Config::global().get_param<std::string>("ZELVO_PROVIDER");
  return value ? *value : std::string();
}

}  // namespace

char32_t newline_key_of(const std::optional<std::string>& configured) {
  if (!configured || configured->empty()) return 'j';
  // The first character, whole when it is not ASCII.
  const std::string& text = *configured;
  const auto lead = static_cast<unsigned char>(text[0]);
  char32_t c = lead;
  // The lead byte tells the length of the UTF-8 sequence, and the loop adds six bits per following
  // byte: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. A sequence cut short by the end of the text
  // falls back to j.
  if (lead >= 0xC0) {
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (n > text.size()) return 'j';
    c = lead & (n == 2 ? 0x1FU : n == 3 ? 0x0FU : 0x07U);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3FU);
  }
  // Lower-casing comes before the check, so "M" and "C" fall back to j just as "m" and "c" do.
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  if (c == 'm' || c == 'c') return 'j';
  return c;
}

char32_t newline_key() {
  auto value = zelvo::config::Config::global().get_param<std::string>("ZELVO_CLI_NEWLINE_KEY");
  return newline_key_of(value ? std::optional<std::string>(*value) : std::nullopt);
}

// Encodes the key back to UTF-8, the reverse of newline_key_of: 0xE9 lies below 0x800 and becomes
// C3 A9.
std::string newline_key_label(char32_t key) {
  if (key >= 'a' && key <= 'z') key = key - 'a' + 'A';
  std::string out;
  if (key < 0x80) {
    out += static_cast<char>(key);
  } else if (key < 0x800) {
    out += static_cast<char>(0xC0 | (key >> 6));
    out += static_cast<char>(0x80 | (key & 0x3F));
  } else if (key < 0x10000) {
    out += static_cast<char>(0xE0 | (key >> 12));
    out += static_cast<char>(0x80 | ((key >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (key & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (key >> 18));
    out += static_cast<char>(0x80 | ((key >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((key >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (key & 0x3F));
  }
  return out;
}

std::expected<CompletionResult, std::string> complete_file_name(std::string_view word) {
  // Splits after the last slash: "src/ma" looks in "src/" for names beginning with "ma".
  const std::size_t slash = word.rfind('/');
  const std::string_view dir_part = slash == std::string_view::npos ? std::string_view() : word.substr(0, slash + 1);
  const std::string_view name_part = slash == std::string_view::npos ? word : word.substr(slash + 1);
  std::filesystem::path dir = dir_part.empty() ? std::filesystem::path(".") : std::filesystem::path(std::string(dir_part));
  // The home directory is used for the search only; the returned offset counts the typed text, so
  // "~/" stays in the line. Without HOME the path is taken literally.
  if (dir_part.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) dir = std::filesystem::path(home) / std::string(dir_part.substr(2));
  }

  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) {
    // A directory that is not there has nothing in it; anything else is a failure.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
      return CompletionResult{word.size(), {}};
    return std::unexpected(error.message());
  }
  std::vector<CompletionCandidate> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(error.message());
    const std::string name = it->path().filename().string();
    if (!name.starts_with(name_part)) continue;
    if (name.starts_with('.') && !name_part.starts_with('.')) continue;
    std::error_code kind_error;
    // A failed type query counts as not a directory, so the entry is still offered, without the
    // slash. A link to a directory gets one.
    const bool is_dir = it->is_directory(kind_error);
    candidates.push_back({is_dir ? name + "/" : name, is_dir ? name + "/" : name});
  }
  // Directory iteration has no defined order; sorting keeps the list stable.
  std::sort(candidates.begin(), candidates.end(),
            [](const CompletionCandidate& a, const CompletionCandidate& b) { return a.display < b.display; });
  if (candidates.empty()) return CompletionResult{word.size(), {}};
  return CompletionResult{dir_part.size(), std::move(candidates)};
}

// The cache must not be null, since hints and slash commands use it directly. Without a skills
// function "/skills " completes nothing.
InputHelper::InputHelper(std::shared_ptr<SharedCompletionCache> cache, SkillNames skills)
    : cache_(std::move(cache)), skills_(std::move(skills)) {}

// The final reset keeps the dim style from spilling into what is printed next.
std::string InputHelper::highlight_hint(std::string_view hint) const { return "\x1b[2m" + std::string(hint) + "\x1b[0m"; }

std::optional<std::string> InputHelper::input_hint(std::string_view line) {
  HintState state = HintState::Ready;
  {
    // The state is copied in its own scope so that the shared lock is gone before the exclusive
    // one is requested below; a std::shared_mutex cannot be upgraded, and asking while still
    // holding it could deadlock.
    std::shared_lock lock(cache_->lock);
    state = cache_->cache.hint;
  }
  if (!line.empty()) {
    // Writes only when there is something to reset, so ordinary typing gets by with the shared
    // lock.
    if (state != HintState::Ready) {
      std::unique_lock lock(cache_->lock);
      cache_->cache.hint = HintState::Ready;
    }
    return std::nullopt;
  }
  switch (state) {
    case HintState::Ready: return "Enter to send · Ctrl+" + newline_key_label(newline_key()) + " newline";
    case HintState::Interrupted: return "Interrupted, what should Pelloran work on instead?";
    case HintState::ExitArmed: return "Press Ctrl+C again to exit, or type new instructions to continue";
  }
  return std::nullopt;
}

std::expected<CompletionResult, std::string> InputHelper::complete(std::string_view line, std::size_t cursor) {
  // Completion works at the end of the line only; elsewhere the empty result offers nothing.
  if (cursor != line.size()) return CompletionResult{cursor, {}};
  if (line.starts_with('/')) {
    // The skills come from the file system; nothing of the cache is needed for them.
    if (line.starts_with("/skills ")) return complete_skills(line);
    std::shared_lock lock(cache_->lock);
    return complete_slash(line, cache_->cache);
  }

  const auto words = split_words(line);
  if (words.empty()) return nothing(line);
  // After a space the word is empty, which lists the current directory.
  const std::string_view word = ends_with_space(line) ? std::string_view() : words.back();
  if (word == "/" || word.starts_with('-') || word.find('=') != std::string_view::npos) return nothing(line);
  auto files = complete_file_name(word);
  if (!files) return std::unexpected(files.error());
  if (files->candidates.empty()) return nothing(line);
  // Turns the offset within the word into one within the line: in "see src/ma" the word starts at
  // 4 and the name 4 bytes into it, so the start is 8.
  files->start += line.size() - word.size();
  return files;
}

// Runs under the shared lock taken by complete, so nothing called from here may lock the cache
// again.
CompletionResult InputHelper::complete_slash(std::string_view line, const CompletionCache& cache) {
  const auto words = split_words(line);
  const bool ends_in_word = !ends_with_space(line);

  // Without a space the command itself is still being typed, so the candidates replace the whole
  // line.
  if (line.find(' ') == std::string_view::npos) {
    std::vector<CompletionCandidate> candidates;
    for (const auto& name : command_names())
      if (name.starts_with(line)) candidates.push_back(spaced(name));
    if (candidates.empty()) return nothing(line);
    return CompletionResult{0, std::move(candidates)};
  }

  if (line.starts_with("/prompt ")) {
    if (line == "/prompt ") {
      std::vector<CompletionCandidate> candidates;
      for (const auto& [extension, names] : cache.prompts)
        for (const auto& name : names) candidates.push_back(spaced(name));
      if (candidates.empty()) return nothing(line);
      return CompletionResult{8, std::move(candidates)};
    }
    // Offset 8 is the length of "/prompt "; extra spaces before the name are replaced along with
    // it.
    if (words.size() == 2 && ends_in_word) {
      const std::string_view prefix = trim(line.substr(8));
      std::vector<CompletionCandidate> candidates;
      for (const auto& [extension, names] : cache.prompts)
        for (const auto& name : names)
          if (name.starts_with(prefix)) candidates.push_back({name, name});
      if (candidates.empty()) return nothing(line);
      return CompletionResult{8, std::move(candidates)};
    }
    // The prompt name was dealt with above, so a dash here begins an option after it, as in
    // "/prompt review --i".
    if (ends_in_word && words.back().starts_with('-')) {
      const std::string_view last = words.back();
      if (std::string_view("--info").starts_with(last)) return replacing(line, last.size(), {{"--info", "--info"}});
      return nothing(line);
    }
    return complete_prompt_arguments(line, words, cache);
  }

  if (line.starts_with("/prompts ")) {
    const CompletionCandidate extension{"--extension", "--extension "};
    if (line == "/prompts ") return CompletionResult{9, {extension}};
    if (words.size() == 2 && ends_in_word && words[1].starts_with('-') && words[1].size() <= 11 &&
        std::string_view("--extension").starts_with(words[1]))
      return replacing(line, words[1].size(), {extension});
    return nothing(line);
  }

  // "/model" also begins with "/mode", so it is excluded here and handled below.
  if (line.starts_with("/mode") && !line.starts_with("/model")) {
    static constexpr std::string_view kModes[] = {"auto", "approve", "smart_approve", "chat"};
    if (line == "/mode ") {
      std::vector<CompletionCandidate> candidates;
      for (const auto mode : kModes) candidates.push_back(spaced(mode));
      return CompletionResult{6, std::move(candidates)};
    }
    if (words.size() == 2 && ends_in_word) {
      // Both sides are lower-cased, so "/mode SM" becomes "/mode smart_approve ".
      const std::string prefix = ascii_lower(words[1]);
      std::vector<CompletionCandidate> candidates;
      for (const auto mode : kModes)
        if (ascii_lower(mode).starts_with(prefix)) candidates.push_back(spaced(mode));
      return replacing(line, words[1].size(), std::move(candidates));
    }
    return nothing(line);
  }

  if (line.starts_with("/model")) {
    std::string_view rest = line.substr(6);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with("--provider ")) {
      const auto args = split_words(rest.substr(10));
      // Either no provider has been typed yet or its name is still unfinished; a space after the
      // name moves on to the models.
      if (args.empty() || (args.size() == 1 && ends_in_word)) {
        const std::string_view prefix = args.empty() ? std::string_view() : args[0];
        std::vector<CompletionCandidate> candidates;
        for (const auto& provider : cache.provider_names)
          if (provider.starts_with(prefix)) candidates.push_back(spaced(provider));
        return replacing(line, prefix.size(), std::move(candidates));
      }
      // "/model --provider acme fa" offers the models of acme that begin with "fa"; after a
      // trailing space the prefix is empty and all of its models are offered.
      const std::string_view prefix = (ends_in_word && args.size() >= 2) ? args.back() : std::string_view();
      return complete_models(line, cache, std::string(args[0]), prefix);
    }
    if (rest == "--provider") return nothing(line);
    if (rest.starts_with("--")) {
      if (rest.size() <= 10 && std::string_view("--provider").starts_with(rest))
        return replacing(line, rest.size(), {{"--provider", "--provider "}});
      return nothing(line);
    }
    // While the cache holds no current provider, the configured one decides whose models are
    // offered.
    const std::string provider = cache.current_provider.empty() ? configured_provider() : cache.current_provider;
    return complete_models(line, cache, provider, rest);
  }

  return nothing(line);
}

CompletionResult InputHelper::complete_prompt_arguments(std::string_view line,
                                                        const std::vector<std::string_view>& words,
                                                        const CompletionCache& cache) const {
  // A line of "/prompt" and several spaces has just one word.
  if (words.size() < 2) return nothing(line);
  const std::string name(words[1]);
  const auto found = cache.prompt_info.find(name);
  // An unknown prompt and one recorded without an argument list both end here.
  if (found == cache.prompt_info.end() || !found->second) return nothing(line);
  const auto& arguments = *found->second;

  // Names that already have a value, such as lang in "lang=en", are not offered again.
  std::vector<std::string_view> used;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq != std::string_view::npos) used.push_back(words[i].substr(0, eq));
  }
  const auto is_used = [&](const std::string& arg) { return std::find(used.begin(), used.end(), arg) != used.end(); };

  // Optional arguments are offered only when no required one is left. Replacing 0 bytes inserts
  // the choice at the end of the line.
  const auto remaining = [&] {
    std::vector<CompletionCandidate> candidates;
    for (const auto& arg : arguments)
      if (arg.required && !is_used(arg.name)) candidates.push_back({arg.name + "=", arg.name + "="});
    if (candidates.empty())
      for (const auto& arg : arguments)
        if (!arg.required && !is_used(arg.name)) candidates.push_back({arg.name + "=", arg.name + "="});
    return replacing(line, 0, std::move(candidates));
  };

  if (ends_with_space(line)) return remaining();
  const std::string_view last = words.back();
  if (last.starts_with('/') || last.starts_with('=') || last.starts_with('\\')) return nothing(line);
  // A word that already holds its value is completed only after a space; offering names right
  // after the value would glue them to it.
  if (last.find('=') != std::string_view::npos) return nothing(line);
  std::vector<CompletionCandidate> candidates;
  // For a partly typed name, required and optional arguments count alike: "/prompt review la" can
  // offer "lang=" from offset 17 - 2 = 15.
  for (const auto& arg : arguments)
    if (arg.name.starts_with(last) && !is_used(arg.name)) candidates.push_back({arg.name + "=", arg.name + "="});
  if (!candidates.empty()) return replacing(line, last.size(), std::move(candidates));
  if (last == words[1]) return remaining();
  return nothing(line);
}

CompletionResult InputHelper::complete_skills(std::string_view line) const {
  // Just the text after the last space is completed, so several skills can follow each other: in
  // "/skills build De" a skill "deploy" replaces "De" from offset 14. The space exists because
  // complete sends only lines that begin with "/skills ".
  const std::size_t space = line.rfind(' ');
  const std::string_view typed = line.substr(space + 1);
  const std::string prefix = ascii_lower(typed);
  // Calling an empty std::function would throw std::bad_function_call.
  if (!skills_) return nothing(line);
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  std::vector<CompletionCandidate> candidates;
  for (const auto& skill : skills_(cwd))
    if (ascii_lower(skill).starts_with(prefix)) candidates.push_back(spaced(skill));
  return replacing(line, typed.size(), std::move(candidates));
}

}  // namespace zelvo_cli
