/*
 * Cuts a command line into simple commands, their words and their output redirections in a single
 * scan from left to right. Each branch of the loop consumes one piece and moves i past it, while
 * end_word and end_command close what has been collected. Metacharacters are noted on the way but
 * nothing is expanded. A second pass removes empty commands and keeps the lists aligned.
 */
#include "shell_words.hpp"

#include <optional>

namespace qox::phone_sim {

namespace {

// Newline is left out on purpose of the scan: it ends a command, not just a word.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

ShellLine split_shell_line(std::string_view line) {
  ShellLine out;
  std::vector<std::string> words;
  std::vector<Redirect> redirects;
  std::string word;
  bool in_word = false;      // a word has started (even an empty '' one)
  bool word_quoted = false;  // ... and holds a quoted part (so "2" quoted is no file descriptor)

  auto end_word = [&] {
    // Tests in_word rather than the text, so '' yields an empty word while repeated blanks yield
    // none.
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
    word_quoted = false;
  };
  // Adds to all three lists at once, which keeps words and redirections at the same index. The
  // clear() calls give the moved-from vectors a known state again.
  auto end_command = [&](std::string op) {
    end_word();
    out.commands.push_back(std::move(words));
    out.redirects.push_back(std::move(redirects));
    words.clear();
    redirects.clear();
    out.operators.push_back(std::move(op));
  };

  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == '\'') {
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) throw ShellSyntaxError("syntax error: ''' unmatched");
      // Nothing is escaped in single quotes, and the text joins the current word: a'b c'd becomes
      // the one word "ab cd".
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      word_quoted = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      in_word = true;
      word_quoted = true;
      bool closed = false;
      while (i < n) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // In double quotes a backslash escapes only these four characters and joins lines before a
        // newline. Elsewhere it stays, so "\n" yields a backslash and an n.
        if (d == '\\' && i + 1 < n) {
          char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word.push_back(e);
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
          word.push_back('\\');
          ++i;
          continue;
        }
        if (d == '$' || d == '`') out.unquoted_meta.push_back(d);
        word.push_back(d);
        ++i;
      }
      if (!closed) throw ShellSyntaxError("syntax error: '\"' unmatched");
    } else if (c == '\\') {
      if (i + 1 < n) {
        if (line[i + 1] != '\n') {
          word.push_back(line[i + 1]);
          in_word = true;
        }
        i += 2;
      } else {
        ++i;  // a lone trailing backslash is dropped
      }
    } else if (is_blank(c)) {
      end_word();
      ++i;
    } else if (c == '\n' || c == ';') {
      out.unquoted_meta.push_back(c == '\n' ? ';' : c);
      end_command(";");
      ++i;
    } else if (c == '&' || c == '|') {
      out.unquoted_meta.push_back(c);
      // A doubled character is one operator but is recorded once in unquoted_meta.
      if (i + 1 < n && line[i + 1] == c) {
        end_command(std::string(2, c));
        i += 2;
      } else {
        end_command(std::string(1, c));
        ++i;
      }
    } else if (c == '>') {
      // An output redirection: "[fd]>target", "[fd]>>target" or "[fd]>&fd". A word of one digit
      // right before it is the file descriptor.
      out.unquoted_meta.push_back(c);
      Redirect redirect;
      // In "echo 2>x" the 2 becomes the descriptor and is no argument. In "echo 2 >x" the blank
      // has already ended the word, so 2 stays an argument and fd keeps its default of 1.
      if (in_word && !word_quoted && word.size() == 1 && word[0] >= '0' && word[0] <= '9') {
        redirect.fd = word[0] - '0';
        word.clear();
        in_word = false;
      } else {
        end_word();
      }
      ++i;
      // Both ">" and ">>" produce the same Redirect, so appending can't be told apart later.
      if (i < n && line[i] == '>') ++i;
      if (i < n && line[i] == '&') {
        redirect.target.push_back('&');
        ++i;
      }
      while (i < n && is_blank(line[i])) ++i;
      while (i < n && !is_blank(line[i]) && line[i] != ';' && line[i] != '&' && line[i] != '|' &&
             line[i] != '\n') {
        redirect.target.push_back(line[i]);
        ++i;
      }
      redirects.push_back(std::move(redirect));
    } else if (c == '<' || c == '(' || c == ')') {
      // Redirections and subshells: recorded and treated as command boundaries.
      out.unquoted_meta.push_back(c);
      end_command(std::string(1, c));
      ++i;
    } else if (c == '#' && !in_word) {
      // Only a # at the start of a word opens a comment; "a#b" is plain text. The newline isn't
      // consumed, so it still ends the command.
      out.unquoted_meta.push_back('#');
      std::size_t nl = line.find('\n', i);
      i = nl == std::string_view::npos ? n : nl;
    } else if ((c == '$' && i + 1 < n && line[i + 1] == '(') || c == '`') {
      // Command substitution: kept literally inside the word (never run), but reported.
      std::size_t j = i + 1;
      if (c == '`') {
        j = line.find('`', i + 1);
        if (j == std::string_view::npos) throw ShellSyntaxError("syntax error: '`' unmatched");
        ++j;
        out.unquoted_meta += "`";
      } else {
        // Counts nested parentheses from the opening one: $(a $(b)) goes 1, 2, 1, 0 and stops at
        // the last.
        int depth = 0;
        for (; j < n; ++j) {
          if (line[j] == '(') ++depth;
          if (line[j] == ')' && --depth == 0) break;
        }
        if (j >= n) throw ShellSyntaxError("syntax error: '(' unmatched");
        ++j;
        out.unquoted_meta += "$(";
      }
      word.append(line.substr(i, j - i));
      in_word = true;
      i = j;
    } else {
      if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || (c == '~' && !in_word)) {
        out.unquoted_meta.push_back(c);
      }
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  end_word();
  out.commands.push_back(std::move(words));
  out.redirects.push_back(std::move(redirects));
  // Empty commands (from "a;" or ";;") carry nothing to run; drop them with their separator.
  ShellLine tidy;
  tidy.unquoted_meta = out.unquoted_meta;
  for (std::size_t k = 0; k < out.commands.size(); ++k) {
    if (out.commands[k].empty()) continue;
    // The operator kept is the one directly before the command, and the first command gets none.
    // For "a;;b" that leaves a and b with a single ";".
    if (!tidy.commands.empty()) tidy.operators.push_back(k > 0 ? out.operators[k - 1] : ";");
    tidy.commands.push_back(std::move(out.commands[k]));
    tidy.redirects.push_back(std::move(out.redirects[k]));
  }
  // A blank line still returns one empty command, which run_shell_command answers with an empty
  // Output.
  if (tidy.commands.empty()) {
    tidy.commands.emplace_back();
    tidy.redirects.emplace_back();
  }
  return tidy;
}

}  // namespace qox::phone_sim
