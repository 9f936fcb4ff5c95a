// Shell completion scripts generated from the command tree: static tables of
// sub-commands and options per command path, so completing never runs the
// program.

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "cmd/cli/command.hpp"

namespace quorvane::cli {

namespace {

// One entry per visible command, built once by Collect and read by all three script generators;
// Subs and Flags are already filtered of hidden items.
struct Node {
  std::string Path;                                       // command path below the root, "" for the root itself
  std::vector<std::pair<std::string, std::string>> Subs;  // name, one-line help
  std::vector<const Flag*> Flags;                         // own and inherited
};

// Walks the tree depth-first and pushes each command's node before its children's, so out.front()
// is always the root. A hidden command is skipped with its whole subtree. Paths are names joined
// by single spaces, e.g. root "" then "list", then "list add".
std::vector<Node> Collect(Command& root) {
  std::vector<Node> out;
  std::function<void(Command&, const std::string&)> walk = [&](Command& c, const std::string& path) {
    Node n;
    n.Path = path;
    for (Command* s : c.SortedCommands())
      if (!s->Hidden) n.Subs.emplace_back(s->Name(), s->ShortHelp);
    // Local flags come first, then the inherited ones, so a completion lists a command's own
    // options before those of its ancestors.
    for (const Flag* f : c.LocalFlags())
      if (!f->Hidden) n.Flags.push_back(f);
    for (const Flag* f : c.InheritedFlags())
      if (!f->Hidden) n.Flags.push_back(f);
    out.push_back(std::move(n));
    for (Command* s : c.SortedCommands())
      if (!s->Hidden) walk(*s, path.empty() ? s->Name() : path + " " + s->Name());
  };
  // The root's path is the empty string, which the generated scripts also use as the key before
  // any sub-command is typed.
  walk(root, "");
  // "help <command>" completes like the root.
  for (auto& n : out)
    if (n.Path == "help") n.Subs = out.front().Subs;
  return out;
}

// Single-quoted for POSIX shells.
std::string Sq(std::string_view s) {
  // Each quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Every byte that is not a letter or digit becomes '_', so the program name can be part of a shell
// function name: my-tool becomes my_tool.
std::string Ident(std::string_view prog) {
  std::string out;
  for (char c : prog) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Emits three case functions keyed by the quoted command path (sub-command names, all options,
// options taking a value), then a fixed completion function that calls them. The zsh variant
// differs only in its header, which loads zsh's bash layer.
std::string BashScript(Command& root, bool zsh) {
  const std::string prog = root.Name();
  const std::string fn = "__" + Ident(prog);
  auto nodes = Collect(root);
  std::string subs_case, flags_case, valued_case;
  for (const Node& n : nodes) {
    std::string subs, flags, valued;
    for (auto& [name, _] : n.Subs) subs += (subs.empty() ? "" : " ") + name;
    for (const Flag* f : n.Flags) {
      flags += (flags.empty() ? "" : " ") + ("--" + f->Name);
      if (f->Shorthand) flags += std::string(" -") + f->Shorthand;
      // Options that take a value are listed separately so the script can skip the word after them
      // when following the typed path, and can offer file names for that word.
      if (!f->IsBool()) {
        valued += (valued.empty() ? "" : " ") + ("--" + f->Name);
        if (f->Shorthand) valued += std::string(" -") + f->Shorthand;
      }
    }
    // The path is quoted, so a key with a space such as 'list add' matches the whole of "$cmd" as
    // one pattern.
    std::string key = Sq(n.Path);
    subs_case += "        " + key + ") echo " + Sq(subs) + " ;;\n";
    flags_case += "        " + key + ") echo " + Sq(flags) + " ;;\n";
    valued_case += "        " + key + ") echo " + Sq(valued) + " ;;\n";
  }
  std::string s;
  if (zsh) {
    s += "#compdef " + prog + "\n# zsh completion for " + prog +
         "; uses zsh's bash completion layer.\nautoload -U +X bashcompinit && bashcompinit\n\n";
  } else {
    s += "# bash completion for " + prog + "                          -*- shell-script -*-\n\n";
  }
  // A path with no case branch prints nothing, which the script treats as no candidates.
  s += fn + "_subs()\n{\n    case \"$1\" in\n" + subs_case + "    esac\n}\n\n";
  s += fn + "_flags()\n{\n    case \"$1\" in\n" + flags_case + "    esac\n}\n\n";
  s += fn + "_valued()\n{\n    case \"$1\" in\n" + valued_case + "    esac\n}\n\n";
  s += fn + "_complete()\n{\n";
  // @FN@ marks each place that needs the generated function prefix; the raw string keeps the
  // shell's quotes and backslashes as written.
  std::string body = R"SH(    local cur prev cmd="" i w skip=0
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    if [[ $COMP_CWORD -gt 0 ]]; then
        prev="${COMP_WORDS[COMP_CWORD-1]}"
    fi
    # Follow the sub-commands typed so far, skipping options and their values.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        if [[ $skip -eq 1 ]]; then
            skip=0
            continue
        fi
        case "$w" in
            --) break ;;
            -*=*) continue ;;
            -*)
                case " $(@FN@_valued "$cmd") " in
                    *" $w "*) skip=1 ;;
                esac
                continue
                ;;
        esac
        case " $(@FN@_subs "$cmd") " in
            *" $w "*) cmd="${cmd:+$cmd }$w" ;;
        esac
    done
    # The value of an option that takes one: offer file names.
    if [[ $COMP_CWORD -gt 1 || -n "$prev" ]]; then
        case " $(@FN@_valued "$cmd") " in
            *" $prev "*)
                COMPREPLY=($(compgen -f -- "$cur"))
                return 0
                ;;
        esac
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(@FN@_flags "$cmd")" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$(@FN@_subs "$cmd")" -- "$cur"))
        if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
    fi
    return 0
}

)SH";
  // The search resumes at the start of the inserted prefix; that prefix holds only "__", letters,
  // digits and '_', so it cannot contain the marker again.
  for (size_t at = body.find("@FN@"); at != std::string::npos; at = body.find("@FN@", at)) body.replace(at, 4, fn);
  s += body;
  // With -o default, an empty reply falls back to the shell's own completion.
  s += "complete -o default -o filenames -F " + fn + "_complete " + prog + "\n";
  return s;
}

// Double-quoted for fish.
std::string Fq(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// For every node, writes one complete line per sub-command and per option, each guarded by a
// condition that the typed words have reached this node's path and have gone no further.
std::string FishScript(Command& root) {
  const std::string prog = root.Name();
  auto nodes = Collect(root);
  std::string s = "# fish completion for " + prog + "\n\n";
  for (const Node& n : nodes) {
    // Condition: the typed words follow this node's path and no child has been typed.
    std::string cond;
    if (n.Path.empty()) {
      // True only while no sub-command of the program has been typed yet.
      cond = "__fish_use_subcommand";
    } else {
      // Each word of the path becomes one seen-subcommand test joined with "; and": "list add"
      // gives "__fish_seen_subcommand_from list; and __fish_seen_subcommand_from add". The last
      // word ends the loop through the npos break.
      size_t start = 0;
      while (start <= n.Path.size()) {
        size_t sp = n.Path.find(' ', start);
        std::string word = n.Path.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        cond += (cond.empty() ? "" : "; and ") + std::string("__fish_seen_subcommand_from ") + word;
        if (sp == std::string::npos) break;
        start = sp + 1;
      }
    }
    // Words of the path itself are not children ("help help").
    std::string children;
    // Padding with spaces makes the search match whole words only, so the copied "help" entry of
    // the help node is not treated as its own child.
    const std::string padded_path = " " + n.Path + " ";
    for (auto& [name, _] : n.Subs)
      if (padded_path.find(" " + name + " ") == std::string::npos) children += " " + name;
    // Stays empty when every sub-command is a word of the path, so no test without names is
    // written.
    std::string no_child = children.empty() ? "" : "; and not __fish_seen_subcommand_from" + children;
    for (auto& [name, help] : n.Subs) {
      // Root sub-commands need no child test, because the use-subcommand condition already fails
      // once any sub-command is typed.
      std::string c = n.Path.empty() ? cond : cond + no_child;
      s += "complete -c " + prog + " -f -n " + Fq(c) + " -a " + Fq(name) + " -d " + Fq(help) + "\n";
    }
    std::string flag_cond = cond + no_child;
    // Root options are offered only while none of the root's sub-commands has been typed.
    if (n.Path.empty()) {
      flag_cond = "not __fish_seen_subcommand_from";
      for (auto& [name, _] : n.Subs) flag_cond += " " + name;
    }
    for (const Flag* f : n.Flags) {
      const std::string& c = flag_cond;
      s += "complete -c " + prog + " -n " + Fq(c) + " -l " + f->Name;
      if (f->Shorthand) s += std::string(" -s ") + f->Shorthand;
      // -r tells fish that the option needs a value.
      if (!f->IsBool()) s += " -r";
      s += " -d " + Fq(f->Usage) + "\n";
    }
  }
  return s;
}

// PowerShell escapes a single quote inside single quotes by doubling it: it's becomes 'it''s'.
std::string PsQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Builds a hashtable from each command path to its candidate words (sub-commands, then options).
// The script walks the typed elements before the cursor, skips those starting with '-', and
// extends the path only when the longer path is a key, so an option's value does not move it.
std::string PowershellScript(Command& root) {
  const std::string prog = root.Name();
  auto nodes = Collect(root);
  std::string table;
  for (const Node& n : nodes) {
    std::string items;
    auto add = [&](const std::string& w) { items += (items.empty() ? "" : ", ") + PsQuote(w); };
    for (auto& [name, _] : n.Subs) add(name);
    for (const Flag* f : n.Flags) {
      add("--" + f->Name);
      if (f->Shorthand) add(std::string("-") + f->Shorthand);
    }
    table += "        " + PsQuote(n.Path) + " = @(" + items + ")\n";
  }
  std::string s = "# powershell completion for " + prog + "\n\n";
  s += "Register-ArgumentCompleter -CommandName " + PsQuote(prog) + " -Native -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $tree = @{\n" + table + "    }\n";
  s += R"(    $path = ''
    foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {
        $word = $element.ToString()
        if ($element.Extent.StartOffset -ge $cursorPosition) { break }
        if ($word -eq $wordToComplete -and $element.Extent.EndOffset -ge $cursorPosition) { break }
        if ($word.StartsWith('-')) { continue }
        $next = if ($path) { "$path $word" } else { $word }
        if ($tree.ContainsKey($next)) { $path = $next }
    }
    $tree[$path] | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";
  return s;
}

}  // namespace

// Scripts always describe the whole tree from the root, whichever command this is called on. A
// shell name other than bash, zsh, fish or powershell yields an empty string, not an error.
std::string Command::CompletionScript(std::string_view shell) {
  Command& r = Root();
  r.EnsureDefaults();
  if (shell == "bash") return BashScript(r, false);
  if (shell == "zsh") return BashScript(r, true);
  if (shell == "fish") return FishScript(r);
  if (shell == "powershell") return PowershellScript(r);
  return {};
}

}  // namespace quorvane::cli
