#pragma once
// What staff type or paste into the window's fields. Every field that takes a server address or a
// token also takes the admin console's whole command line (`qox-agent --server … --token …`) and
// keeps the value it stands for, so a token pasted with its command never lands in a server field
// (which is saved to client.json) and a server field never holds anything but an address. Pure text
// functions: nothing here is saved, shown or logged.
#include <optional>
#include <string>
#include <vector>

namespace qox::gui {

// The words of a command line by shell-like rules; nothing when the text breaks them (an open
// quote, a final backslash).
std::optional<std::vector<std::string>> split_command(const std::string& text);

// The server and the token a pasted command line names (empty when it names none): the value
// after the last `--server` and `--token`, or, without a `--token`, the first word that begins
// with the token prefix. A text that breaks the shell rules is split at white space.
struct CommandValues {
  std::string server;
  std::string token;
};
CommandValues parse_command_line(const std::string& text);

// True when a field's text is more than one value: it holds blanks (space, tab, a line break)
// after trimming, as a pasted command line does.
bool holds_several_words(const std::string& text);

// A token field's text read as staff mean it. Text with a `--token` or `--server` word is a command
// line, which gives its token (empty when it has none) and, in `server`, the server it names; any
// other text is the token as typed (trimmed).
struct TokenField {
  std::string token;
  std::string server;  // from a pasted command line only
  bool from_command = false;
};
TokenField read_token_field(const std::string& text);

// A server field's text read as staff mean it. Text that holds the token prefix or a `--server` or
// `--token` word is read as a command line, whose server is the value and whose token comes along
// in `token`; anything else is the address as typed (trimmed). `problem` says why the value is no
// address (a command without a server, a lone token, text that is no address); it is "" for an
// address and for an empty field.
struct ServerField {
  std::string server;
  std::string token;  // from a pasted command line only
  bool from_command = false;
  std::string problem;
};
ServerField read_server_field(const std::string& text);

// Why `server` (trimmed, not empty) cannot be used as the server address, in words for staff;
// nothing when it can: an http(s) address, or one without a scheme (read as https://), with a
// host, no blanks or control characters, no user name or password, no query or fragment and
// nothing that begins like a token. The text itself is never repeated in the answer.
std::optional<std::string> address_problem(const std::string& server);

// The server address a saved or typed text stands for: `text` itself when it is an address, the
// `--server` value of a command line when that is one, else nothing. For a client.json written by
// an earlier release that saved a whole command line as the server.
std::optional<std::string> clean_address(const std::string& text);

}  // namespace qox::gui
