/*
 * Colours Markdown source for the terminal while keeping its text: the output is the source's own
 * bytes with style escapes between them. The md4c parser reports blocks, spans and texts through
 * callbacks, and a stack of frames holds the scopes in force. Texts are found again in the source
 * by their pointers, and the markup between two texts, which the parser does not report, is
 * coloured by what was closed and opened there. Code blocks are held back until they end, then
 * tokenized line by line in their language's grammar. If the theme is unavailable or parsing
 * fails, the source comes back unchanged.
 */
#include "zelvo-cli/session/output/highlight/markdown_highlight.hpp"

#include <md4c.h>

#include <vector>

#include "zelvo-cli/session/output/highlight/assets.hpp"

namespace zelvo_cli::output::highlight {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Means "no path recorded", which has to differ from kEmptyPath, a path text can really be emitted
// in.
constexpr PathId kNoPath = static_cast<PathId>(-1);

// The scopes of a construct: `name` colours its markup characters, `content` its text.
struct Frame {
  PathId name = kEmptyPath;
  PathId content = kEmptyPath;
};

struct Scopes {
  std::string_view name;
  std::string_view content;
  // The content's scopes follow the enclosing content's rather than the name's (a list item's
  // text is not coloured like its bullet).
  bool content_beside_name = false;
};

// The detail pointer's real type depends on the block type, so each cast is valid only inside its
// own case.
Scopes block_scopes(MD_BLOCKTYPE type, const void* detail) {
  switch (type) {
    case MD_BLOCK_QUOTE:
      return {"markup.quote.markdown", ""};
    case MD_BLOCK_UL:
      return {"markup.list.unnumbered.markdown", ""};
    case MD_BLOCK_OL:
      return {"markup.list.numbered.markdown", ""};
    case MD_BLOCK_LI:
      return {"punctuation.definition.list.begin.markdown", "meta.paragraph.list.markdown", true};
    case MD_BLOCK_HR:
      return {"meta.separator.markdown", ""};
    case MD_BLOCK_H: {
      static constexpr std::string_view kHeadings[] = {
          "markup.heading.markdown heading.1.markdown", "markup.heading.markdown heading.2.markdown",
          "markup.heading.markdown heading.3.markdown", "markup.heading.markdown heading.4.markdown",
          "markup.heading.markdown heading.5.markdown", "markup.heading.markdown heading.6.markdown"};
      const unsigned level = static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level;
      // A level outside 1 to 6 takes the first heading's scopes, which keeps the index inside the
      // table.
      return {kHeadings[level >= 1 && level <= 6 ? level - 1 : 0], "entity.name.section.markdown"};
    }
    case MD_BLOCK_CODE:
      return static_cast<const MD_BLOCK_CODE_DETAIL*>(detail)->fence_char != 0
                 ? Scopes{"markup.fenced_code.block.markdown", "", false}
                 : Scopes{"markup.raw.block.markdown", "", false};
    case MD_BLOCK_TABLE:
      return {"markup.table.markdown", ""};
    case MD_BLOCK_TH:
      return {"", "markup.heading.table.markdown"};
    case MD_BLOCK_P:
      return {"meta.paragraph.markdown", ""};
    default:
      return {"", ""};
  }
}

Scopes span_scopes(MD_SPANTYPE type) {
  switch (type) {
    case MD_SPAN_EM:
      return {"markup.italic.markdown", ""};
    case MD_SPAN_STRONG:
      return {"markup.bold.markdown", ""};
    case MD_SPAN_CODE:
      return {"markup.inline.raw.string.markdown", ""};
    case MD_SPAN_A:
      return {"meta.link.inline.markdown markup.underline.link.markdown", "string.other.link.title.markdown"};
    case MD_SPAN_IMG:
      return {"meta.image.inline.markdown markup.underline.link.image.markdown", "string.other.link.description.markdown"};
    case MD_SPAN_DEL:
      return {"markup.strikethrough.markdown", ""};
    default:
      return {"", ""};
  }
}

// Lives for one document. Everything is written through emitted_, which only moves forward, so
// each source byte is copied once and in order.
class Renderer {
 public:
  Renderer(MarkdownHighlighter& highlighter, TextTheme& theme, std::string_view source, std::string& out)
      : highlighter_(highlighter), scopes_(highlighter.scopes()), theme_(theme), source_(source), out_(out) {
    // The bottom frame stands for the document itself; leave() never pops it, so stack_.back() is
    // valid in every callback.
    stack_.push_back(Frame{});
    embedded_base_ = scopes_.push_names(kEmptyPath, "meta.embedded.block.markdown");
  }

  bool run() {
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEAUTOLINKS;
    // md4c takes plain function pointers, so the lambdas capture nothing and get the renderer back
    // through the user data argument. Returning 0 lets the parse go on.
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->enter_block(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* self) { return static_cast<Renderer*>(self)->leave(type == MD_BLOCK_CODE); };
    parser.enter_span = [](MD_SPANTYPE type, void*, void* self) {
      const Scopes s = span_scopes(type);
      return static_cast<Renderer*>(self)->enter(s);
    };
    parser.leave_span = [](MD_SPANTYPE, void*, void* self) { return static_cast<Renderer*>(self)->leave(false); };
    parser.text = [](MD_TEXTTYPE, const MD_CHAR* text, MD_SIZE size, void* self) {
      return static_cast<Renderer*>(self)->text(text, size);
    };
    if (md_parse(source_.data(), static_cast<MD_SIZE>(source_.size()), &parser, this) != 0) return false;
    // Markup after the last text, such as a closing "**" or a final newline, has no text callback
    // after it to bring it out.
    emit_gap(source_.size());
    if (!current_.plain()) out_ += kStyleReset;
    return true;
  }

 private:
  int enter(const Scopes& s) {
    // This reference points into stack_ and is dead after the push_back below, which may
    // reallocate; both paths must be computed first.
    const Frame& parent = stack_.back();
    Frame frame;
    frame.name = scopes_.push_names(parent.content, s.name);
    frame.content = scopes_.push_names(s.content_beside_name ? parent.content : frame.name, s.content);
    stack_.push_back(frame);
    // Each nested opening overwrites the last, so the markup before a text takes the scopes of the
    // innermost construct opened.
    opening_ = frame.name;
    return 0;
  }

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_CODE) {
      const auto* code = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
      in_code_ = true;
      code_begin_ = kNone;
      code_end_ = kNone;
      language_.clear();
      if (code->lang.text != nullptr && code->lang.size > 0) {
        // An unknown word leaves language_ empty, and emit_code() then writes the block in one
        // style.
        if (auto scope = language_scope(std::string_view(code->lang.text, code->lang.size))) language_ = *scope;
      }
    }
    return enter(block_scopes(type, detail));
  }

  int leave(bool code_block) {
    if (code_block && in_code_) {
      in_code_ = false;
      // An empty code block reported no text and has no range to write; its fences are left to the
      // next gap.
      if (code_begin_ != kNone) {
        // What was closed before the block ends with its line; the fence line is the block's.
        const std::size_t feed = source_.substr(emitted_, code_begin_ - emitted_).find('\n');
        if (closing_ != kNoPath && feed != std::string_view::npos) emit(emitted_ + feed + 1, closing_);
        // What precedes the code, such as the opening fence line, must go out before emit_code(),
        // which starts at emitted_.
        emit(code_begin_, stack_.back().name);
        emit_code(code_end_);
        opening_ = kNoPath;
        closing_ = kNoPath;
      }
    }
    // Keeps the first construct closed since the last text, the innermost one. After a code block
    // this is the block itself, so its closing fence gets the block's scopes.
    if (closing_ == kNoPath) closing_ = stack_.back().name;
    if (stack_.size() > 1) stack_.pop_back();
    return 0;
  }

  int text(const MD_CHAR* text, MD_SIZE size) {
    // Texts the parser made up (line breaks, replacement characters) are not in the source.
    if (text < source_.data() || text >= source_.data() + source_.size()) return 0;
    const std::size_t begin = static_cast<std::size_t>(text - source_.data());
    const std::size_t end = std::min(source_.size(), begin + size);
    if (in_code_) {
      // Code arrives in several pieces, so only its extent is recorded here; leave() writes the
      // whole range at once.
      if (code_begin_ == kNone) code_begin_ = std::max(begin, emitted_);
      code_end_ = std::max(code_end_ == kNone ? 0 : code_end_, end);
      return 0;
    }
    // Guards against a text that lies wholly in what has already been written.
    if (end <= emitted_) return 0;
    emit_gap(begin);
    emit(end, stack_.back().content);
    return 0;
  }

  // The markup characters before a text: the lines up to the gap's last line end belong to what
  // was closed since the last text, the rest to what was opened.
  void emit_gap(std::size_t end) {
    if (end > emitted_) {
      const PathId here = stack_.back().content;
      const std::size_t feed = source_.substr(emitted_, end - emitted_).rfind('\n');
      // For "# T" followed by the line "- x", the gap between "T" and "x" is a newline and "- ".
      // The newline goes to the closed heading and "- " to the opened list item.
      if (feed != std::string_view::npos) emit(emitted_ + feed + 1, closing_ != kNoPath ? closing_ : here);
      emit(end, opening_ != kNoPath ? opening_ : closing_ != kNoPath ? closing_ : here);
    }
    // Cleared even when the gap was empty, or an old construct would colour a later gap.
    opening_ = kNoPath;
    closing_ = kNoPath;
  }

  void set_style(const TokenStyle& style) {
    // Escapes are written only when the style changes, so neighbouring pieces of the same style
    // share one.
    if (style == current_) return;
    if (style.plain()) {
      out_ += kStyleReset;
    } else {
      out_ += style_escape(style);
    }
    current_ = style;
  }

  // The source up to `end` in the style of `path`.
  void emit(std::size_t end, PathId path) {
    if (end <= emitted_) return;
    set_style(theme_.style(path));
    out_.append(source_.substr(emitted_, end - emitted_));
    emitted_ = end;
  }

  // The code block's lines up to `end`, in its language's grammar when there is one.
  void emit_code(std::size_t end) {
    if (language_.empty()) {
      emit(end, stack_.back().name);
      return;
    }
    // One tokenizer serves the whole block and is fed its lines in order.
    LineTokenizer tokenizer(highlighter_.grammars(), language_, embedded_base_);
    while (emitted_ < end) {
      const std::size_t feed = source_.find('\n', emitted_);
      const std::size_t line_end = feed == std::string_view::npos || feed >= end ? end : feed;
      std::string_view line = source_.substr(emitted_, line_end - emitted_);
      // The carriage return is kept from the grammar but not lost: it is copied with the line end
      // below.
      if (line.ends_with('\r')) line.remove_suffix(1);
      tokenizer.tokenize_line(line, tokens_);
      // Token offsets count from the line's start, while emitted_ moves with each emit(), so the
      // start is saved first.
      const std::size_t start = emitted_;
      for (std::size_t i = 0; i < tokens_.size(); ++i) {
        // A token runs to where the next one begins, and the last to the end of the line.
        const std::size_t token_end = i + 1 < tokens_.size() ? tokens_[i + 1].begin : line.size();
        emit(start + token_end, tokens_[i].path);
      }
      // The line's end ("\r\n" or "\n") keeps the last style.
      const std::size_t next = line_end < end ? line_end + 1 : end;
      if (next > emitted_) {
        out_.append(source_.substr(emitted_, next - emitted_));
        emitted_ = next;
      }
    }
  }

  MarkdownHighlighter& highlighter_;
  ScopeTable& scopes_;
  TextTheme& theme_;
  // A view of the caller's text, which must stay in place during the parse because text() compares
  // pointers against it.
  std::string_view source_;
  std::string& out_;
  std::vector<Frame> stack_;
  // The scopes of the constructs opened and closed since the last text, or kNoPath.
  PathId opening_ = kNoPath;
  PathId closing_ = kNoPath;
  PathId embedded_base_ = kEmptyPath;
  std::size_t emitted_ = 0;
  // The style last written to the output; run() uses it to decide whether a final reset is needed.
  TokenStyle current_;
  bool in_code_ = false;
  std::size_t code_begin_ = kNone;
  std::size_t code_end_ = kNone;
  std::string language_;
  std::vector<Token> tokens_;
};

}  // namespace

MarkdownHighlighter::MarkdownHighlighter()
    : grammars_(scopes_, [](std::string_view scope) { return grammar_text(scope); }) {}

// The result is cached under the name as spelled. An unknown name is stored as a null pointer, so
// it is looked up only once, and the map keeps ownership of what is returned.
TextTheme* MarkdownHighlighter::theme(std::string_view name) {
  auto found = themes_.find(std::string(name));
  if (found == themes_.end()) {
    std::unique_ptr<TextTheme> parsed;
    if (auto text = theme_text(name)) parsed = TextTheme::parse(*text, scopes_);
    found = themes_.emplace(std::string(name), std::move(parsed)).first;
  }
  return found->second.get();
}

std::string MarkdownHighlighter::highlight(std::string_view markdown, std::string_view theme_name) {
  TextTheme* chosen = theme(theme_name);
  if (chosen == nullptr) return std::string(markdown);
  std::string out;
  // Leaves room for the escapes: 1000 bytes of source reserve 1266. The string can still grow
  // beyond that.
  out.reserve(markdown.size() + markdown.size() / 4 + 16);
  Renderer renderer(*this, *chosen, markdown, out);
  // A failed parse may leave out half written, so it is dropped in favour of the plain source.
  if (!renderer.run()) return std::string(markdown);
  return out;
}

MarkdownHighlighter& this_thread_highlighter() {
  // Built on a thread's first call and kept until the thread ends, so cached themes are reused
  // between calls and threads do not share an instance.
  thread_local MarkdownHighlighter highlighter;
  return highlighter;
}

}  // namespace zelvo_cli::output::highlight
