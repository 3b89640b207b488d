// SPDX-License-Identifier: Apache-2.0

#include "store/connstring.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace integrity {
namespace {

constexpr std::string_view kDefaultPort = "27017";

// The two messages about characters left unescaped in the user information.
// Neither quotes the string: the text around such a character is part of a
// password.
constexpr std::string_view kUnescapedQuestionMark =
    "the user information of the connection string holds an unescaped \"?\": write ? / # [ ] @ "
    "in a user name or password as %3F %2F %23 %5B %5D %40";
constexpr std::string_view kAtInServerName =
    "a server name in the connection string holds \"@\": write an @ in a user name or password "
    "as %40";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: "%XX" is one byte and, as in a URL query, "+" a space
// unless plusIsSpace is false. False on a "%" without two hexadecimal digits
// after it.
bool percentDecode(std::string_view text, std::string* out, bool plusIsSpace = true) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else if (c != '%') {
      out->push_back(c);
    } else {
      if (i + 2 >= text.size()) return false;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at every '&' or ';', leaving out empty pieces.
std::vector<std::string_view> splitOptions(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '&' || text[i] == ';') {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// "true" or "false".
std::optional<bool> parseBool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Whether text holds "password" in any case: such an option's value must not
// be shown.
bool containsPassword(std::string_view text) {
  constexpr std::string_view kWord = "password";
  for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < kWord.size() && match; ++j) {
      char c = text[i + j];
      match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kWord[j];
    }
    if (match) return true;
  }
  return false;
}

// ": " and text, for a message, or a note in its place when it must be hidden.
std::string quoted(std::string_view text, bool hide) {
  if (hide) return " (not shown: the options hold a password)";
  return ": " + std::string(text);
}

ServerAddress parseServer(std::string_view text) {
  // A Unix socket is written as its absolute path with every "/" escaped,
  // since a plain one would start the database name. A "+" in a path is
  // itself: file names hold no URL-form spaces.
  if (std::string path;
      percentDecode(text, &path, false) && path.starts_with('/') && path.ends_with(".sock")) {
    return {std::move(path), ""};
  }
  // The port follows the last ':' unless a ']' (end of an IPv6 address)
  // comes after it.
  std::size_t last = text.find_last_of("]:");
  if (last == std::string_view::npos || text[last] != ':') {
    return {std::string(text), std::string(kDefaultPort)};
  }
  return {std::string(text.substr(0, last)), std::string(text.substr(last + 1))};
}

}  // namespace

std::optional<ConnectionString> parseConnectionString(std::string_view text, std::string* error) {
  ConnectionString parts;
  constexpr std::string_view kScheme = "mongodb://";
  constexpr std::string_view kSrvScheme = "mongodb+srv://";
  if (text.starts_with(kScheme)) {
    text.remove_prefix(kScheme.size());
  } else if (text.starts_with(kSrvScheme)) {
    text.remove_prefix(kSrvScheme.size());
    parts.srv = true;
  }

  // The user information ends at the first "@" and the options begin at the
  // first "?". An "@" after that "?" means a "?" inside the user name or
  // password, which would cut the password into option pieces: no message
  // may quote any of it.
  if (std::size_t question = text.find('?');
      question != std::string_view::npos && text.find('@', question) != std::string_view::npos) {
    *error = std::string(kUnescapedQuestionMark);
    return std::nullopt;
  }

  std::vector<std::pair<std::string_view, std::string_view>> options;
  // A password among the options may hold an unescaped "&" or ";", which
  // cuts it into pieces that read as options of their own: then no message
  // quotes any piece.
  bool hideOptions = false;
  if (std::size_t question = text.find('?'); question != std::string_view::npos) {
    std::string_view list = text.substr(question + 1);
    hideOptions = containsPassword(list);
    for (std::string_view piece : splitOptions(list)) {
      std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos || equals == 0 || equals + 1 == piece.size()) {
        *error = "connection option must be key=value" + quoted(piece, hideOptions);
        return std::nullopt;
      }
      options.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
    }
    text = text.substr(0, question);
  }

  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    std::string_view credentials = text.substr(0, at);
    std::size_t colon = credentials.find(':');
    std::string_view user = credentials.substr(0, colon);
    if (user.empty()) {
      *error = "credentials must be provided as user:pass@host";
      return std::nullopt;
    }
    if (!percentDecode(user, &parts.user)) {
      *error = "cannot unescape username in URL: \"" + std::string(user) + "\"";
      return std::nullopt;
    }
    if (colon != std::string_view::npos &&
        !percentDecode(credentials.substr(colon + 1), &parts.password)) {
      *error = "cannot unescape password in URL";
      return std::nullopt;
    }
    text = text.substr(at + 1);
  }

  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    parts.database = text.substr(slash + 1);
    text = text.substr(0, slash);
  }

  // Only an "@" left in the password can put one here, and the rest of the
  // password would then be looked up, and shown, as a server name.
  if (text.find('@') != std::string_view::npos) {
    *error = std::string(kAtInServerName);
    return std::nullopt;
  }

  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      parts.servers.push_back(parseServer(text.substr(start, i - start)));
      start = i + 1;
    }
  }

  std::optional<bool> tls;
  std::optional<bool> ssl;
  bool tlsOption = false;  // a tls... option other than tls itself
  bool allowInvalidHostnamesGiven = false;
  bool insecureGiven = false;
  for (const auto& option : options) {
    // Named, not bound: a lambda cannot capture a structured binding in C++20.
    std::string_view key = option.first;
    std::string_view value = option.second;
    auto badValue = [&] {
      *error = "bad value for " + std::string(key) + quoted(value, hideOptions);
      return std::nullopt;
    };
    if (key == "authSource") {
      parts.authSource = value;
    } else if (key == "authMechanism") {
      parts.authMechanism = value;
    } else if (key == "gssapiServiceName") {
      // Accepted for compatibility; no mechanism we support uses it.
    } else if (key == "replicaSet") {
      parts.replicaSet = value;
    } else if (key == "maxPoolSize") {
      std::optional<std::int64_t> size = parseDecimal(value);
      if (!size) return badValue();
      parts.maxPoolSize = *size >= 1 ? *size : 4096;
    } else if (key == "connect" && (value == "direct" || value == "replicaSet")) {
      parts.direct = value == "direct";
    } else if (key == "tls" || key == "ssl") {
      std::optional<bool> on = parseBool(value);
      if (!on) return badValue();
      (key == "tls" ? tls : ssl) = on;
    } else if (key == "tlsAllowInvalidHostnames" || key == "tlsInsecure") {
      std::optional<bool> on = parseBool(value);
      if (!on) return badValue();
      bool hostnames = key == "tlsAllowInvalidHostnames";
      (hostnames ? parts.tlsAllowInvalidHostnames : parts.tlsInsecure) = *on;
      (hostnames ? allowInvalidHostnamesGiven : insecureGiven) = true;
      tlsOption = true;
    } else if (key == "tlsCAFile" || key == "tlsCertificateKeyFile" ||
               key == "tlsCertificateKeyFilePassword") {
      std::string* field = key == "tlsCAFile"               ? &parts.tlsCAFile
                           : key == "tlsCertificateKeyFile" ? &parts.tlsCertificateKeyFile
                                                            : &parts.tlsCertificateKeyFilePassword;
      if (!percentDecode(value, field, false)) {
        *error = "cannot unescape " + std::string(key) + " in URL";
        return std::nullopt;
      }
      tlsOption = true;
    } else {
      *error = "unsupported connection URL option" +
               quoted(std::string(key) + "=" + std::string(value), hideOptions);
      return std::nullopt;
    }
  }

  if (tls && ssl && *tls != *ssl) {
    *error = "connection URL options tls and ssl disagree";
    return std::nullopt;
  }
  if (allowInvalidHostnamesGiven && insecureGiven) {
    *error = "connection URL options tlsInsecure and tlsAllowInvalidHostnames cannot both be given";
    return std::nullopt;
  }
  parts.tls = tls ? *tls : ssl ? *ssl : parts.srv || tlsOption;
  if (parts.srv) {
    // The record names the servers and their ports; a name with several
    // parts is all that can be looked up.
    if (text.empty() || text.find_first_of(",:") != std::string_view::npos ||
        parts.servers[0].host.starts_with('/')) {
      *error = "mongodb+srv:// takes one host name without a port";
      return std::nullopt;
    }
    if (parts.direct) {
      *error = "connect=direct cannot be used with mongodb+srv://";
      return std::nullopt;
    }
  }
  return parts;
}

std::optional<std::string> maskPasswords(std::string_view text) {
  std::string error;
  if (!parseConnectionString(text, &error)) return std::nullopt;
  // The string parses, so its pieces lie where the parser found them: the
  // user information before the first "@" ahead of the first "?", the
  // options after that "?", split at every "&" or ";".
  std::string out;
  for (std::string_view scheme : {"mongodb://", "mongodb+srv://"}) {
    if (text.starts_with(scheme)) {
      out = scheme;
      text.remove_prefix(scheme.size());
      break;
    }
  }
  const std::size_t question = std::min(text.find('?'), text.size());
  const std::string_view address = text.substr(0, question);
  const std::size_t at = address.find('@');
  const std::size_t colon = address.substr(0, at).find(':');
  if (at != std::string_view::npos && colon != std::string_view::npos && colon + 1 < at) {
    out.append(address.substr(0, colon + 1)).append("***").append(address.substr(at));
  } else {
    out.append(address);
  }
  if (question == text.size()) return out;
  out.push_back('?');
  const std::string_view list = text.substr(question + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != '&' && list[i] != ';') continue;
    const std::string_view piece = list.substr(start, i - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && containsPassword(piece.substr(0, equals))) {
      out.append(piece.substr(0, equals + 1)).append("***");
    } else {
      out.append(piece);
    }
    if (i < list.size()) out.push_back(list[i]);
    start = i + 1;
  }
  return out;
}

std::string databaseName(const DBConnect& db) {
  if (!db.database.empty()) return db.database;
  std::string ignored;
  std::optional<ConnectionString> parts = parseConnectionString(db.databaseHost, &ignored);
  if (parts && !parts->database.empty()) return parts->database;
  return "test";
}

}  // namespace integrity
