// SPDX-License-Identifier: Apache-2.0

// Connection strings as the user types them: any bytes must read to a result
// or an error message, and a result must account for every server written.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "store/connstring.hpp"

namespace {

using integrity::ConnectionString;

// Aborting is what makes the fuzzer keep the input. The text is printed by length because the view
// need not end in a null byte; a null byte inside it cuts the printed text short.
[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Plain percent-decoding ("+" stays itself), or nothing on a bad escape.
std::optional<std::string> decodePath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%4" ends too early and is refused, while "%41"
    // just fits.
    if (i + 2 >= text.size()) return std::nullopt;
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::size_t value = 0;
    for (char c : text.substr(i + 1, 2)) {
      // Capital digits are folded to lower case for the lookup, so "%2F" and "%2f" both give 2 *
      // 16 + 15 = 47, a slash.
      const std::size_t digit = kDigits.find(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      if (digit == std::string_view::npos) return std::nullopt;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// The views point into the text given to layoutOf, so that text must outlive them. Nothing in them
// is unescaped.
struct Layout {
  bool credentials = false;
  std::string_view database;
  std::string_view servers;
};

// Where the credentials, the database and the server list sit in text.
Layout layoutOf(std::string_view text) {
  Layout layout;
  if (text.starts_with("mongodb://")) {
    text.remove_prefix(10);
  } else if (text.starts_with("mongodb+srv://")) {
    text.remove_prefix(14);
  }
  // Options go before the searches below, so an at sign or slash in an option's value cannot be
  // taken for a separator. Without a question mark the whole text stays.
  text = text.substr(0, text.find('?'));
  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    layout.credentials = true;
    text.remove_prefix(at + 1);
  }
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    layout.database = text.substr(slash + 1);
    text = text.substr(0, slash);
  }
  layout.servers = text;
  return layout;
}

void checkParsed(std::string_view text, const ConnectionString& parts) {
  const Layout layout = layoutOf(text);
  // Fails both ways: an at sign with an empty user, as in "@host", and a user without any at sign.
  if (parts.user.empty() == layout.credentials) fail("user does not match the at sign", text);
  if (parts.user.empty() && !parts.password.empty()) fail("password without user", text);
  // The name is compared as written, so an escape such as "%20" in it must come through undecoded.
  if (parts.database != layout.database) fail("database", text);
  if (parts.maxPoolSize < 1) fail("maxPoolSize below 1", text);
  if (parts.srv && (parts.servers.size() != 1 || parts.direct)) fail("mongodb+srv://", text);
  // The rest of a password left unescaped never becomes a server name.
  for (const integrity::ServerAddress& server : parts.servers) {
    // Socket paths are exempt because an escaped "%40" in one rightly decodes to an at sign.
    if (!server.host.starts_with('/') && server.host.find('@') != std::string::npos) {
      fail("a server name holds an @", text);
    }
  }

  // Each comma-separated piece is one server, written as host or host:port,
  // or a socket's escaped absolute path ending in ".sock".
  std::size_t index = 0;
  // An empty list still counts as one empty piece, so it calls for one server with an empty host
  // and the default port.
  std::string_view rest = layout.servers;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    // Checked before the access below, which would otherwise run past the end of the servers.
    if (index == parts.servers.size()) fail("fewer servers than written", text);
    const integrity::ServerAddress& server = parts.servers[index++];
    const std::optional<std::string> path = decodePath(piece);
    // "%2Ftmp%2Fm.sock" decodes to "/tmp/m.sock" and is a socket. A piece with a bad escape has no
    // path and is held to the host rules.
    const bool socket = path && path->starts_with('/') && path->ends_with(".sock");
    if (socket != server.host.starts_with('/')) fail("socket not told from host", text);
    if (socket) {
      if (server.host != *path || !server.port.empty()) fail("socket path", text);
    } else {
      // This pins the split to the last colon outside brackets: "[::1]:5" must give port "5", and
      // "[::1]" must not give port "1]".
      if (server.port.find_first_of(":]") != std::string::npos) fail("port holds : or ]", text);
      const bool withPort = piece == server.host + ":" + server.port;
      // A piece without a port must get 27017, and its host must be the whole piece.
      const bool withoutPort = piece == server.host && server.port == "27017";
      if (!withPort && !withoutPort) fail("server does not match what was written", text);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (index != parts.servers.size()) fail("more servers than written", text);
}

// Whether the options of text mention a password, in any case.
bool optionsHoldPassword(std::string_view text) {
  // Looks at keys and values alike, so tlsCertificateKeyFilePassword counts too.
  const std::size_t question = text.find('?');
  if (question == std::string_view::npos) return false;
  std::string options(text.substr(question + 1));
  for (char& c : options) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return options.find("password") != std::string::npos;
}

void checkFailed(std::string_view text, const std::string& error) {
  // An "@" after the first "?" means a "?" in the user information: the
  // string is refused before anything of it could be quoted.
  if (const std::size_t question = text.find('?');
      question != std::string_view::npos && text.find('@', question) != std::string_view::npos &&
      !error.starts_with("the user information of the connection string holds an unescaped")) {
    fail("an @ after the ? not refused first", text);
  }
  // Messages that may quote what the options hold.
  static constexpr std::array<std::string_view, 3> kQuoting = {
      "connection option must be key=value", "unsupported connection URL option", "bad value for "};
  static constexpr std::array<std::string_view, 11> kFixed = {
      "the user information of the connection string holds an unescaped \"?\"",
      "a server name in the connection string holds \"@\"",
      "credentials must be provided as user:pass@host",
      "cannot unescape username in URL: \"",
      "cannot unescape password in URL",
      "cannot unescape tlsCAFile in URL",
      "cannot unescape tlsCertificateKeyFile in URL",
      "cannot unescape tlsCertificateKeyFilePassword in URL",
      "connection URL options ",
      "mongodb+srv:// takes one host name without a port",
      "connect=direct cannot be used with mongodb+srv://"};
  for (std::string_view message : kQuoting) {
    if (!error.starts_with(message)) continue;
    // With a password among the options, the message must end in the notice that replaces the
    // quoted option.
    if (optionsHoldPassword(text) &&
        !error.ends_with(" (not shown: the options hold a password)")) {
      fail("option quoted next to a password", text);
    }
    return;
  }
  for (std::string_view message : kFixed) {
    if (error.starts_with(message)) return;
  }
  // A new parser message must be added to one of the two lists, or inputs that cause it abort
  // here; one that quotes option text belongs in kQuoting.
  fail(error.empty() ? "failure without a message" : "unknown message", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<ConnectionString> parts = integrity::parseConnectionString(text, &error);
  if (parts) {
    if (!error.empty()) fail("success with a message", text);
    checkParsed(text, *parts);
  } else {
    checkFailed(text, error);
  }

  integrity::DBConnect connect;
  connect.databaseHost = std::string(text);
  connect.database.clear();
  const std::string name = integrity::databaseName(connect);
  const std::string want = parts && !parts->database.empty() ? parts->database : "test";
  if (name != want) fail("databaseName", text);
  return 0;
}
