/*
 * Turns a command tree into a completion script for one of six shells, returned as text. The tree
 * is first flattened into a list of nodes, each with a state string that names one command. The
 * scripts for bash, zsh, fish, elvish and PowerShell walk the words typed so far from state to
 * state, skipping the values of options, and then offer what belongs to the state reached. Nushell
 * gets declarations of the commands instead. Hidden names are left out of the offers but still
 * recognised while walking, and every text that enters a script as a string goes through that
 * shell's own quoting.
 */
#include "zelvo-cli/args/completion.hpp"

#include <cctype>
#include <functional>
#include <vector>

namespace zelvo_cli::args {
namespace {

// One command of the tree with the names that lead to it.
struct Node {
  // Points into the tree given to generate_completion, which must outlive the node and stay
  // unchanged.
  const Command* command;
  std::vector<std::string> path;  // bin name first, then canonical names
  // Serves as case label and map key in the scripts, so it has to be unique per command: bin "app"
  // with "remote" and "add" gives "app__remote__add".
  std::string state;              // the path joined with "__"
};

void collect(const Command& command, std::vector<std::string> path, std::vector<Node>& out) {
  std::string state;
  for (std::size_t i = 0; i < path.size(); ++i) state += (i ? "__" : "") + path[i];
  out.push_back(Node{&command, path, state});
  for (const auto& sub : command.subcommands()) {
    // A fresh copy for each subcommand keeps the name of one out of the path of the next.
    auto next = path;
    next.push_back(sub.name());
    collect(sub, std::move(next), out);
  }
}

// The root goes by the bin name rather than its own name, since completion is registered for that
// word. It is added before its subcommands, so the list is never empty and the scripts can take
// nodes[0].state as their start.
std::vector<Node> nodes_of(const Command& root, std::string_view bin_name) {
  std::vector<Node> nodes;
  collect(root, {std::string(bin_name)}, nodes);
  return nodes;
}

// find returns npos when there is no line break, and substr then keeps the whole text. One line
// matters where the description lands in a Nushell comment, which a break would end early.
std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// All words a subcommand answers to.
std::vector<std::string> command_words(const Command& sub) {
  std::vector<std::string> out{sub.name()};
  for (const auto& alias : sub.aliases()) out.push_back(alias);
  for (const auto& alias : sub.hidden_aliases()) out.push_back(alias);
  return out;
}

// The option words of an argument, hidden aliases included when `all`.
std::vector<std::string> option_words(const Arg& arg, bool all) {
  // Callers that offer words leave hidden aliases out; callers that recognise typed words ask for
  // all, since a hidden alias takes its value just the same.
  std::vector<std::string> out;
  if (arg.long_name()) out.push_back("--" + *arg.long_name());
  for (const auto& alias : arg.aliases()) out.push_back("--" + alias);
  if (all) {
    for (const auto& alias : arg.hidden_aliases()) out.push_back("--" + alias);
  }
  if (arg.short_name()) out.push_back(std::string("-") + *arg.short_name());
  for (char letter : arg.short_aliases()) out.push_back(std::string("-") + letter);
  if (all) {
    for (char letter : arg.hidden_short_aliases()) out.push_back(std::string("-") + letter);
  }
  return out;
}

struct Candidate {
  std::string word;
  std::string description;
};

// What a command offers: its visible subcommands (and `help`), then its visible options and the
// automatic ones.
std::vector<Candidate> subcommand_candidates(const Command& command) {
  std::vector<Candidate> out;
  for (const auto& sub : command.subcommands()) {
    if (!sub.is_hidden()) out.push_back({sub.name(), first_line(sub.about())});
  }
  if (command.has_help_subcommand()) {
    out.push_back({"help", "Show the help of this command or of the named subcommand"});
  }
  return out;
}

// The automatic version options are offered for the root command only, even if another command
// carries a version. The long and short automatic forms drop out separately when an argument uses
// the name.
std::vector<Candidate> option_candidates(const Command& command, bool root) {
  std::vector<Candidate> out;
  for (const auto& arg : command.args()) {
    if (arg.is_hidden() || arg.is_positional()) continue;
    for (const auto& word : option_words(arg, false)) out.push_back({word, first_line(arg.help())});
  }
  if (command.has_auto_help_long()) out.push_back({"--help", "Show help"});
  if (command.has_auto_help_short()) out.push_back({"-h", "Show help"});
  if (root && command.has_auto_version_long()) out.push_back({"--version", "Show the version"});
  if (root && command.has_auto_version_short()) out.push_back({"-V", "Show the version"});
  return out;
}

// Single quotes for bash and zsh; fish escapes quotes inside them instead.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted shell string has no escapes, so the string is closed, an escaped quote
      // added and a new string opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Inside single quotes fish treats a backslash before a quote or another backslash as an escape,
// so both characters get one in front.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single-quoted strings of elvish and PowerShell double the quote.
std::string doubled_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Nushell's double-quoted strings read backslash escapes, so quotes and backslashes are escaped:
// a\b becomes "a\\b".
std::string nu_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Makes a text usable as a function or parameter name: "my-tool" becomes "my_tool". Different
// texts can end up the same. The cast is needed because isalnum is undefined for most negative
// values.
std::string identifier(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return out;
}

// Options of a command that take a value, with every word they answer to.
std::vector<std::string> value_option_words(const Command& command) {
  // Hidden arguments and aliases are listed too: if the walk missed an option that takes a value,
  // the value could be taken for a subcommand, as in "app --to run", where "run" belongs to --to.
  std::vector<std::string> out;
  for (const auto& arg : command.args()) {
    if (arg.is_positional() || !arg.takes_value()) continue;
    for (const auto& word : option_words(arg, true)) out.push_back(word);
  }
  return out;
}

// The cases of the loop that follows the words typed so far from command to subcommand, skipping
// the values of options. zsh writes its case patterns in parentheses.
std::string state_walk_cases(const std::vector<Node>& nodes, bool zsh_patterns) {
  const std::string open = zsh_patterns ? "(" : "";
  std::string s;
  for (const auto& node : nodes) {
    auto values = value_option_words(*node.command);
    // A command with neither value options nor subcommands has nothing that could change the state
    // or skip a word, so it needs no case.
    if (values.empty() && node.command->subcommands().empty()) continue;
    s += "            " + sh_quote(node.state) + ")\n";
    s += "                case \"${word}\" in\n";
    if (!values.empty()) {
      std::vector<std::string> quoted;
      for (const auto& w : values) quoted.push_back(sh_quote(w));
      // The extra i++ jumps over the option's value: with --out at index 1, i becomes 2 here and 3
      // in the loop header, so the value at 2 is not compared.
      s += "                    " + open + join(quoted, "|") + ") ((i++)) ;;\n";
    }
    // Hidden subcommands are walked as well, so completion works after them. An alias leads to the
    // state of the canonical name: with "rm" as an alias of "remove", both words set app__remove.
    for (const auto& sub : node.command->subcommands()) {
      std::vector<std::string> quoted;
      for (const auto& w : command_words(sub)) quoted.push_back(sh_quote(w));
      s += "                    " + open + join(quoted, "|") + ") state=" +
           sh_quote(node.state + "__" + sub.name()) + " ;;\n";
    }
    s += "                esac ;;\n";
  }
  return s;
}

// The accepted words of the command's visible positional arguments.
std::vector<std::string> positional_words(const Command& command) {
  std::vector<std::string> words;
  for (const auto& arg : command.args()) {
    // Words of several positional arguments go into one list, without regard to which of them is
    // being typed.
    if (arg.is_positional() && !arg.is_hidden() && arg.value_set()) {
      for (const auto& name : arg.value_set()->names()) words.push_back(name);
    }
  }
  return words;
}

// One case per option that takes a value, matched on the word before the cursor, running what
// `action` gives (which ends the completion). zsh writes its case patterns in parentheses.
std::string option_value_cases(const Command& command, bool zsh_patterns,
                               const std::function<std::string(const Arg&)>& action) {
  std::string s;
  for (const auto& arg : command.args()) {
    // Flags are left out: after a flag the next word is an ordinary one, so completion goes on to
    // the general offers.
    if (arg.is_positional() || !arg.takes_value()) continue;
    std::vector<std::string> quoted;
    for (const auto& w : option_words(arg, true)) quoted.push_back(sh_quote(w));
    s += std::string("                ") + (zsh_patterns ? "(" : "") + join(quoted, "|") + ") " + action(arg) +
         " ;;\n";
  }
  return s;
}

// --- bash ---------------------------------------------------------------------------------------

std::string bash_script(const Command& root, std::string_view bin) {
  // The script works in two passes: a loop over the finished words finds the state, then the case
  // block of that state fills COMPREPLY, either for the option before the cursor or from the
  // general lists.
  const auto nodes = nodes_of(root, bin);
  const std::string fn = "_" + identifier(bin) + "_complete";
  std::string s;
  s += fn + "() {\n";
  s += "    local cur prev state word i\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"\"\n";
  s += "    if [[ ${COMP_CWORD} -gt 0 ]]; then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n";
  s += "    state=" + sh_quote(nodes[0].state) + "\n";
  // COMP_WORDS[0] is the command itself and COMP_CWORD the index of the word being typed, so the
  // walk covers what lies between.
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        case \"${state}\" in\n";
  s += state_walk_cases(nodes, false);
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"${state}\" in\n";
  for (const auto& node : nodes) {
    const Command& command = *node.command;
    s += "        " + sh_quote(node.state) + ")\n";
    s += "            case \"${prev}\" in\n";
    s += option_value_cases(command, false, [](const Arg& arg) -> std::string {
      if (const ValueSet* set = arg.value_set()) {
        return "COMPREPLY=($(compgen -W " + sh_quote(join(set->names(), " ")) + " -- \"${cur}\")); return 0";
      }
      if (arg.kind() == ValueKind::Path) return "COMPREPLY=($(compgen -f -- \"${cur}\")); return 0";
      // Nothing is known about free values. The empty reply lets the default options given to
      // complete take over, which offer file names.
      return "COMPREPLY=(); return 0";
    });
    s += "            esac\n";
    // Options when the word begins with a dash, else subcommands and accepted words.
    std::vector<std::string> words;
    for (const auto& c : subcommand_candidates(command)) words.push_back(c.word);
    for (const auto& name : positional_words(command)) words.push_back(name);
    std::vector<std::string> options;
    for (const auto& c : option_candidates(command, node.path.size() == 1)) {
      options.push_back(c.word);
    }
    s += "            if [[ \"${cur}\" == -* ]]; then\n";
    s += "                COMPREPLY=($(compgen -W " + sh_quote(join(options, " ")) +
         " -- \"${cur}\"))\n";
    s += "            else\n";
    s += "                COMPREPLY=($(compgen -W " + sh_quote(join(words, " ")) +
         " -- \"${cur}\"))\n";
    s += "            fi\n";
    s += "            return 0 ;;\n";
  }
  s += "    esac\n";
  s += "}\n\n";
  s += "complete -F " + fn + " -o bashdefault -o default " + sh_quote(bin) + "\n";
  return s;
}

// --- zsh ----------------------------------------------------------------------------------------

std::string zsh_item(const Candidate& c) {
  // _describe splits each item at the first unescaped colon, so colons in the word get a
  // backslash: a:b with the description "x" becomes a\:b:x. Without a description the separator is
  // left out.
  std::string word;
  for (char ch : c.word) {
    if (ch == ':') word += '\\';
    word += ch;
  }
  return sh_quote(c.description.empty() ? word : word + ":" + c.description);
}

std::string zsh_script(const Command& root, std::string_view bin) {
  const auto nodes = nodes_of(root, bin);
  const std::string fn = "_" + identifier(bin);
  std::string s = "#compdef " + std::string(bin) + "\n\n";
  s += fn + "() {\n";
  s += "    local state word prev\n";
  s += "    local -i i\n";
  s += "    local -a subcommands options\n";
  s += "    state=" + sh_quote(nodes[0].state) + "\n";
  // zsh arrays start at 1 and words[1] is the command, so the walk begins at 2 and stops before
  // the word under the cursor.
  s += "    for ((i = 2; i < CURRENT; i++)); do\n";
  s += "        word=\"${words[i]}\"\n";
  s += "        case \"${state}\" in\n";
  s += state_walk_cases(nodes, true);
  s += "        esac\n";
  s += "    done\n";
  s += "    prev=\"${words[CURRENT-1]}\"\n";
  s += "    case \"${state}\" in\n";
  for (const auto& node : nodes) {
    const Command& command = *node.command;
    s += "        " + sh_quote(node.state) + ")\n";
    s += "            case \"${prev}\" in\n";
    s += option_value_cases(command, true, [](const Arg& arg) -> std::string {
      if (const ValueSet* set = arg.value_set()) {
        std::vector<std::string> names;
        for (const auto& name : set->names()) names.push_back(sh_quote(name));
        // compadd takes each match as its own argument, so names are quoted one by one, unlike the
        // single list for compgen. The "--" keeps a name with a leading dash from being read as an
        // option.
        return "compadd -- " + join(names, " ") + "; return";
      }
      if (arg.kind() == ValueKind::Path) return "_files; return";
      return "_message " + sh_quote(arg.value_name()) + "; return";
    });
    s += "            esac\n";
    std::vector<std::string> subs;
    for (const auto& c : subcommand_candidates(command)) subs.push_back(zsh_item(c));
    for (const auto& name : positional_words(command)) subs.push_back(zsh_item({name, ""}));
    std::vector<std::string> opts;
    for (const auto& c : option_candidates(command, node.path.size() == 1)) {
      opts.push_back(zsh_item(c));
    }
    s += "            subcommands=(" + join(subs, " ") + ")\n";
    s += "            options=(" + join(opts, " ") + ")\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ \"${words[CURRENT]}\" == -* ]]; then\n";
  s += "        _describe -t options 'option' options\n";
  s += "    else\n";
  s += "        _describe -t commands 'command' subcommands\n";
  // With no subcommands or accepted words to offer, file names are completed instead.
  s += "        [[ ${#subcommands} -eq 0 ]] && _files\n";
  s += "    fi\n";
  s += "}\n\n";
  // When zsh autoloads the file as a function of that name, the body has to call the function it
  // has just defined; when the file is sourced, it only registers the function with compdef.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + sh_quote(bin) + "\n";
  s += "fi\n";
  return s;
}

// --- fish ---------------------------------------------------------------------------------------

std::string fish_script(const Command& root, std::string_view bin) {
  // The script starts with a fish function that prints the state. The rest is a list of complete
  // lines whose condition compares that output with one command's state, so each of them applies
  // only there.
  const auto nodes = nodes_of(root, bin);
  const std::string fn = "__" + identifier(bin) + "_state";
  std::string s;
  s += "# The command path typed so far, as one word.\n";
  s += "function " + fn + "\n";
  // -o splits into tokens, -p limits them to the current process and -c cuts at the cursor,
  // leaving the unfinished word out.
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -l state " + fish_quote(nodes[0].state) + "\n";
  // A for loop in fish cannot step its position, so a flag carries over to the next round to drop
  // the option's value.
  s += "    set -l skip 0\n";
  s += "    for word in $tokens[2..-1]\n";
  s += "        if test $skip -eq 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        switch $state\n";
  for (const auto& node : nodes) {
    auto values = value_option_words(*node.command);
    if (values.empty() && node.command->subcommands().empty()) continue;
    s += "            case " + fish_quote(node.state) + "\n";
    s += "                switch $word\n";
    if (!values.empty()) {
      std::vector<std::string> quoted;
      for (const auto& w : values) quoted.push_back(fish_quote(w));
      s += "                    case " + join(quoted, " ") + "\n";
      s += "                        set skip 1\n";
    }
    for (const auto& sub : node.command->subcommands()) {
      std::vector<std::string> quoted;
      for (const auto& w : command_words(sub)) quoted.push_back(fish_quote(w));
      s += "                    case " + join(quoted, " ") + "\n";
      s += "                        set state " + fish_quote(node.state + "__" + sub.name()) + "\n";
    }
    s += "                end\n";
  }
  s += "        end\n";
  s += "    end\n";
  s += "    echo $state\n";
  s += "end\n\n";
  const std::string c = "complete -c " + fish_quote(bin);
  // Switches file names off for the whole command; path arguments bring them back with -F below.
  s += c + " -f\n";
  for (const auto& node : nodes) {
    const Command& command = *node.command;
    const std::string when = " -n " + fish_quote("test (" + fn + ") = " + node.state);
    for (const auto& cand : subcommand_candidates(command)) {
      s += c + when + " -a " + fish_quote(cand.word);
      if (!cand.description.empty()) s += " -d " + fish_quote(cand.description);
      s += "\n";
    }
    for (const auto& arg : command.args()) {
      // Hidden arguments get no line, yet the function above still knows their words and skips
      // their values.
      if (arg.is_hidden()) continue;
      if (arg.is_positional()) {
        if (arg.value_set()) {
          s += c + when + " -a " + fish_quote(join(arg.value_set()->names(), " ")) + "\n";
        } else if (arg.kind() == ValueKind::Path) {
          s += c + when + " -F\n";
        }
        continue;
      }
      std::string line = c + when;
      if (arg.long_name()) line += " -l " + fish_quote(*arg.long_name());
      for (const auto& alias : arg.aliases()) line += " -l " + fish_quote(alias);
      if (arg.short_name()) line += " -s " + fish_quote(std::string(1, *arg.short_name()));
      for (char letter : arg.short_aliases()) line += " -s " + fish_quote(std::string(1, letter));
      if (arg.takes_value()) {
        // -r says that the option needs a value. With a value set, -f and -a then list its words
        // instead of files.
        line += " -r";
        if (const ValueSet* set = arg.value_set()) {
          line += " -f -a " + fish_quote(join(set->names(), " "));
        } else if (arg.kind() == ValueKind::Path) {
          line += " -F";
        }
      }
      if (!arg.help().empty()) line += " -d " + fish_quote(first_line(arg.help()));
      s += line + "\n";
    }
    if (command.has_auto_help_long() || command.has_auto_help_short()) {
      std::string line = c + when;
      if (command.has_auto_help_long()) line += " -l help";
      if (command.has_auto_help_short()) line += " -s h";
      s += line + " -d 'Show help'\n";
    }
    if (node.path.size() == 1 &&
        (command.has_auto_version_long() || command.has_auto_version_short())) {
      std::string line = c + when;
      if (command.has_auto_version_long()) line += " -l version";
      if (command.has_auto_version_short()) line += " -s V";
      s += line + " -d 'Show the version'\n";
    }
  }
  return s;
}

// --- elvish -------------------------------------------------------------------------------------

std::string elvish_script(const Command& root, std::string_view bin) {
  // Writes the tree as maps rather than case blocks: moves and takes-value are keyed by state, a
  // space and the word, so 'app run' leads to 'app__run'. The offers map holds the words for each
  // state.
  const auto nodes = nodes_of(root, bin);
  std::string s;
  s += "set edit:completion:arg-completer[" + doubled_quote(bin) + "] = {|@words|\n";
  s += "    var moves = [\n";
  for (const auto& node : nodes) {
    for (const auto& sub : node.command->subcommands()) {
      for (const auto& w : command_words(sub)) {
        s += "        &" + doubled_quote(node.state + " " + w) + "=" +
             doubled_quote(node.state + "__" + sub.name()) + "\n";
      }
    }
  }
  s += "    ]\n";
  s += "    var takes-value = [\n";
  for (const auto& node : nodes) {
    for (const auto& w : value_option_words(*node.command)) {
      s += "        &" + doubled_quote(node.state + " " + w) + "=$true\n";
    }
  }
  s += "    ]\n";
  s += "    var offers = [\n";
  for (const auto& node : nodes) {
    s += "        &" + doubled_quote(node.state) + "=[";
    std::vector<std::string> words;
    for (const auto& c : subcommand_candidates(*node.command)) words.push_back(doubled_quote(c.word));
    for (const auto& c : option_candidates(*node.command, node.path.size() == 1)) {
      words.push_back(doubled_quote(c.word));
    }
    s += join(words, " ") + "]\n";
  }
  s += "    ]\n";
  s += "    var state = " + doubled_quote(nodes[0].state) + "\n";
  s += "    var skip = $false\n";
  // The last element is the word being completed. An elvish slice leaves out its upper bound, so
  // [1..-1] drops both the command and that word.
  s += "    for word $words[1..-1] {\n";
  s += "        if $skip {\n";
  s += "            set skip = $false\n";
  s += "        } elif (has-key $takes-value $state' '$word) {\n";
  s += "            set skip = $true\n";
  s += "        } elif (has-key $moves $state' '$word) {\n";
  s += "            set state = $moves[$state' '$word]\n";
  s += "        }\n";
  s += "    }\n";
  s += "    all $offers[$state]\n";
  s += "}\n";
  // "[]" is an empty list in elvish; an empty map is "[&]".
  for (std::string_view map : {"moves", "takes-value"}) {
    const std::string empty = "    var " + std::string(map) + " = [\n    ]\n";
    // A map without entries was written as exactly this text, so the search misses as soon as
    // there is one entry. It has to match the lines printed above character for character.
    if (auto at = s.find(empty); at != std::string::npos) {
      s.replace(at, empty.size(), "    var " + std::string(map) + " = [&]\n");
    }
  }
  return s;
}

// --- PowerShell ---------------------------------------------------------------------------------

std::string powershell_script(const Command& root, std::string_view bin) {
  // Uses the same two maps as elvish, written as hashtables, but the offers are a switch that
  // makes the result objects in the branch of the state reached.
  const auto nodes = nodes_of(root, bin);
  std::string s;
  s += "using namespace System.Management.Automation\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + doubled_quote(bin) +
       " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $moves = @{\n";
  for (const auto& node : nodes) {
    for (const auto& sub : node.command->subcommands()) {
      for (const auto& w : command_words(sub)) {
        s += "        " + doubled_quote(node.state + " " + w) + " = " +
             doubled_quote(node.state + "__" + sub.name()) + "\n";
      }
    }
  }
  s += "    }\n";
  s += "    $takesValue = @{\n";
  for (const auto& node : nodes) {
    for (const auto& w : value_option_words(*node.command)) {
      s += "        " + doubled_quote(node.state + " " + w) + " = $true\n";
    }
  }
  s += "    }\n";
  s += "    $state = " + doubled_quote(nodes[0].state) + "\n";
  s += "    $skip = $false\n";
  s += "    $elements = $commandAst.CommandElements\n";
  s += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  s += "        $word = $elements[$i].ToString()\n";
  // Words from the cursor onwards say nothing about the current position, so the walk ends there.
  s += "        if ($elements[$i].Extent.StartOffset -ge $cursorPosition) { break }\n";
  s += "        if ($word -eq $wordToComplete -and $i -eq $elements.Count - 1) { break }\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  s += "        $key = \"$state $word\"\n";
  s += "        if ($takesValue.ContainsKey($key)) { $skip = $true }\n";
  s += "        elseif ($moves.ContainsKey($key)) { $state = $moves[$key] }\n";
  s += "    }\n";
  s += "    $offers = switch ($state) {\n";
  for (const auto& node : nodes) {
    s += "        " + doubled_quote(node.state) + " {\n";
    auto add = [&](const Candidate& c, std::string_view type) {
      // CompletionResult throws on an empty tooltip, so the word stands in for a missing
      // description.
      std::string tip = c.description.empty() ? c.word : c.description;
      s += "            [CompletionResult]::new(" + doubled_quote(c.word) + ", " +
           doubled_quote(c.word) + ", [CompletionResultType]::" + std::string(type) + ", " +
           doubled_quote(tip) + ")\n";
    };
    for (const auto& c : subcommand_candidates(*node.command)) add(c, "ParameterValue");
    for (const auto& c : option_candidates(*node.command, node.path.size() == 1)) {
      add(c, "ParameterName");
    }
    s += "        }\n";
  }
  s += "    }\n";
  // PowerShell leaves filtering to a native completer, so the typed prefix is matched here.
  s += "    $offers | Where-Object { $_.CompletionText -like \"$wordToComplete*\" }\n";
  s += "}\n";
  return s;
}

// --- Nushell ------------------------------------------------------------------------------------

std::string nu_script(const Command& root, std::string_view bin) {
  // Nushell gets declarations instead of a walk: first one completer function per value set, then
  // an extern signature for each command under its own name and its visible alias spellings.
  // Nushell itself picks the signature by the words typed.
  const auto nodes = nodes_of(root, bin);
  std::string s = "module completions {\n\n";
  for (const auto& node : nodes) {
    for (const auto& arg : node.command->args()) {
      if (!arg.value_set()) continue;
      std::vector<std::string> names;
      for (const auto& name : arg.value_set()->names()) names.push_back(nu_quote(name));
      // The same name is built again where an argument's type refers to it, so both expressions
      // have to change together. It uses the canonical path, so alias spellings share one
      // function.
      s += "  def " + nu_quote("nu-complete " + join(node.path, " ") + " " + arg.id()) +
           " [] {\n    [ " + join(names, " ") + " ]\n  }\n\n";
    }
  }
  for (const auto& node : nodes) {
    const Command& command = *node.command;
    // Nushell refuses words an extern does not declare, so hidden commands, arguments and
    // aliases are declared too, only without their descriptions.
    bool hidden = false;
    {
      const Command* at = &root;
      for (std::size_t i = 1; i < node.path.size(); ++i) {
        // The path was made from names in this tree, so the lookup succeeds as long as siblings do
        // not share names or aliases. One hidden command on the way drops the descriptions of
        // everything below it.
        at = at->find_subcommand(node.path[i]);
        if (at->is_hidden()) hidden = true;
      }
    }
    std::vector<std::vector<std::string>> names{node.path};
    // A command is also reached through the visible aliases of itself and of its parents.
    for (std::size_t i = 1; i < node.path.size(); ++i) {
      std::vector<std::vector<std::string>> more;
      const Command* at = &root;
      for (std::size_t k = 1; k <= i; ++k) at = at->find_subcommand(node.path[k]);
      for (const auto& alias : at->aliases()) {
        // Every spelling collected so far is copied with word i replaced, which gives all
        // combinations: for "app a b" with the aliases x and y the list ends as a b, x b, a y and
        // x y.
        for (const auto& existing : names) {
          auto copy = existing;
          copy[i] = alias;
          more.push_back(copy);
        }
      }
      // Added after the loops, as growing names while it is being iterated would invalidate the
      // iterators.
      for (auto& m : more) names.push_back(std::move(m));
    }
    for (const auto& words : names) {
      if (!hidden && !command.about().empty()) s += "  # " + first_line(command.about()) + "\n";
      s += "  export extern " + nu_quote(join(words, " ")) + " [\n";
      for (const auto& arg : command.args()) {
        std::string type = arg.kind() == ValueKind::Path ? "path" : "string";
        if (arg.value_set()) {
          type += "@" + nu_quote("nu-complete " + join(node.path, " ") + " " + arg.id());
        }
        std::string line;
        if (arg.is_positional()) {
          // A default lets the user leave the argument out even when it is marked as required, so
          // it gets the "?" too.
          const bool needed = arg.is_required() && !arg.default_value();
          if (arg.is_multiple()) {
            line = "..." + identifier(arg.id()) + ": " + type;
          } else {
            line = identifier(arg.id()) + (needed ? "" : "?") + ": " + type;
          }
        } else if (arg.long_name()) {
          line = "--" + *arg.long_name();
          if (arg.short_name()) line += "(-" + std::string(1, *arg.short_name()) + ")";
          if (arg.takes_value()) line += ": " + type;
        } else {
          // The argument is not positional and has no long name, so the short name is present and
          // may be dereferenced.
          line = "-" + std::string(1, *arg.short_name());
          if (arg.takes_value()) line += ": " + type;
        }
        if (!hidden && !arg.is_hidden() && !arg.help().empty()) {
          line += "  # " + first_line(arg.help());
        }
        s += "    " + line + "\n";
        if (!arg.is_positional()) {
          for (const auto& alias : arg.hidden_aliases()) {
            s += "    --" + alias + (arg.takes_value() ? ": " + type : std::string()) + "\n";
          }
          for (char letter : arg.hidden_short_aliases()) {
            s += "    -" + std::string(1, letter) + (arg.takes_value() ? ": " + type : std::string()) +
                 "\n";
          }
        }
      }
      if (command.has_auto_help_long()) {
        s += std::string("    --help") + (command.has_auto_help_short() ? "(-h)" : "") +
             "  # Show help\n";
      }
      if (node.path.size() == 1 && command.has_auto_version_long()) {
        s += std::string("    --version") + (command.has_auto_version_short() ? "(-V)" : "") +
             "  # Show the version\n";
      }
      s += "  ]\n\n";
    }
  }
  s += "}\n\nexport use completions *\n";
  return s;
}

}  // namespace

// The script comes back as text and keeps no reference to root, which therefore only has to live
// for the call. bin_name is the word the completion is made for and may differ from the root's own
// name.
std::string generate_completion(CompletionShell shell, const Command& root,
                                std::string_view bin_name) {
  switch (shell) {
    case CompletionShell::Bash: return bash_script(root, bin_name);
    case CompletionShell::Elvish: return elvish_script(root, bin_name);
    case CompletionShell::Fish: return fish_script(root, bin_name);
    case CompletionShell::Powershell: return powershell_script(root, bin_name);
    case CompletionShell::Nushell: return nu_script(root, bin_name);
    case CompletionShell::Zsh: return zsh_script(root, bin_name);
  }
  return {};
}

}  // namespace zelvo_cli::args
