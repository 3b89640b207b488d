// SPDX-License-Identifier: Apache-2.0

#include "store/session.hpp"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console.hpp"
#include "store/connstring.hpp"
#include "store/tlsfiles.hpp"

namespace integrity {
namespace {

constexpr std::string_view kNoServer = "no reachable servers";
// How long the single-threaded driver pauses between looks for a server.
constexpr std::chrono::milliseconds kRetryPause{500};

// The last failure the driver met with each server it looked at, by the
// driver's "host:port" (a socket's path). A server that answers later is
// taken out again.
using ServerFailures = std::map<std::string, std::string>;

void keepServerFailure(const mongoc_apm_server_heartbeat_failed_t* event) {
  auto* failures =
      static_cast<ServerFailures*>(mongoc_apm_server_heartbeat_failed_get_context(event));
  bson_error_t error;
  mongoc_apm_server_heartbeat_failed_get_error(event, &error);
  (*failures)[mongoc_apm_server_heartbeat_failed_get_host(event)->host_and_port] = error.message;
}

void forgetServerFailure(const mongoc_apm_server_heartbeat_succeeded_t* event) {
  auto* failures =
      static_cast<ServerFailures*>(mongoc_apm_server_heartbeat_succeeded_get_context(event));
  failures->erase(mongoc_apm_server_heartbeat_succeeded_get_host(event)->host_and_port);
}

// Has client record in *failures why each server it looks at fails to
// answer. failures must outlive client, or be let go with
// mongoc_client_set_apm_callbacks(client, nullptr, nullptr).
void watchServers(mongoc_client_t* client, ServerFailures* failures) {
  ApmCallbacksPtr callbacks(mongoc_apm_callbacks_new(), mongoc_apm_callbacks_destroy);
  mongoc_apm_set_server_heartbeat_failed_cb(callbacks.get(), keepServerFailure);
  mongoc_apm_set_server_heartbeat_succeeded_cb(callbacks.get(), forgetServerFailure);
  mongoc_client_set_apm_callbacks(client, callbacks.get(), failures);
}

// The system's text with its first letter in lower case, as in our lines.
std::string lowerFirst(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// Why a server failed, in short, from the driver's message about it; the
// driver's own words where we know no shorter ones. Its messages name hosts
// and sockets, never credentials.
std::string failureCause(std::string_view message) {
  // The line names the server already.
  if (std::size_t named = message.find(" calling hello on '"); named != std::string_view::npos) {
    message = message.substr(0, named);
  }
  constexpr std::string_view kSocket = "Failed to connect to UNIX domain socket: ";
  if (message.starts_with("Failed to resolve '")) return "name not resolved";
  if (message == "socket timeout") return "no answer in time";
  if (message.starts_with(kSocket)) {
    message.remove_prefix(kSocket.size());
    if (message == "No such file or directory") return "no such file";
  }
  return lowerFirst(message);
}

// The driver's "host:port" for address as driverAddress gives it.
std::string driverHostKey(const std::string& address) {
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(("mongodb://" + address + "/").c_str(), &error),
             mongoc_uri_destroy);
  const mongoc_host_list_t* hosts = uri ? mongoc_uri_get_hosts(uri.get()) : nullptr;
  return hosts != nullptr ? hosts->host_and_port : address;
}

// Escapes every byte but the unreserved ones, so that the driver, which
// unescapes host names, gets back exactly these bytes and reads none of them
// as URI syntax.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

// The driver's name for a login mechanism, or nothing for one we do not
// support. Without a name we use SCRAM-SHA-1 rather than let the driver pick
// SCRAM-SHA-256, which older servers and users made for SCRAM-SHA-1 lack.
std::optional<std::string> driverMechanism(const std::string& name) {
  if (name.empty() || name == "SCRAM-SHA-1") return "SCRAM-SHA-1";
  if (name == "MONGODB-CR" || name == "MONGO-CR") return "MONGODB-CR";
  if (name == "SCRAM-SHA-256" || name == "PLAIN" || name == "MONGODB-X509") return name;
  return std::nullopt;
}

std::string authSource(const ConnectionString& parts) {
  if (!parts.authSource.empty()) return parts.authSource;
  const std::string& mechanism = parts.authMechanism;
  if (mechanism == "PLAIN" || mechanism == "MONGODB-X509" || mechanism == "GSSAPI") {
    return "$external";
  }
  return parts.database.empty() ? "admin" : parts.database;
}

// address if the driver reads it as one server, else nothing.
std::optional<std::string> checkedDriverAddress(std::string address) {
  bson_error_t error;
  UriPtr check(mongoc_uri_new_with_error(("mongodb://" + address + "/").c_str(), &error),
               mongoc_uri_destroy);
  if (!check) return std::nullopt;
  return address;
}

// "host:port", or a socket's escaped path, in the form the driver reads back
// as these bytes, or nothing when the driver cannot use the address (bad
// port, unbalanced brackets, a host that is not UTF-8...). Such a server can
// never answer.
std::optional<std::string> driverAddress(const ServerAddress& server) {
  std::string_view host = server.host;
  if (host.starts_with('/')) {
    // A Unix socket. The driver takes it by the same escaped form, reads no
    // port from it, and cannot use a path with a ":" (it splits a port off
    // after unescaping) or one too long for a socket address.
    if (host.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return checkedDriverAddress(percentEncode(host));
  }
  // Keep the brackets for the driver: they tell it that the colons inside
  // belong to an IPv6 address.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty() && !bracketed) host = "localhost";
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (!bracketed && host.find(':') != std::string_view::npos) return std::nullopt;
  if (server.port.empty() || server.port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // A name that is no IPv6 address in brackets but holds a "%" is no DNS
  // name either (it could only be a socket path written wrong).
  if (!bracketed && host.find('%') != std::string_view::npos) return std::nullopt;
  std::string address = bracketed ? "[" + percentEncode(host) + "]" : percentEncode(host);
  return checkedDriverAddress(address + ":" + server.port);
}

// name as a log line can show it: a socket's decoded path may hold control
// bytes, or bytes that are not UTF-8, which are written as \xNN.
std::string shownName(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool utf8 = bson_utf8_validate(name.data(), name.size(), false);
  std::string out;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Logs a line for each server of the connection string, in its order: the
// server as written (a socket by its path) and why no answer of it could be
// used. client, if any, is the one that looked at them last.
void logServerFailures(const ConnectionString& parts, const ServerFailures& failures,
                       mongoc_client_t* client) {
  if (parts.srv) {
    // The servers are the ones the name's record listed.
    for (const auto& [server, message] : failures) logLine(server + ": " + failureCause(message));
    return;
  }
  std::map<std::string, std::string> answered;  // host:port -> server type
  if (client != nullptr) {
    std::size_t count = 0;
    mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(client, &count);
    for (std::size_t i = 0; i < count; ++i) {
      answered[mongoc_server_description_host(servers[i])->host_and_port] =
          mongoc_server_description_type(servers[i]);
    }
    mongoc_server_descriptions_destroy_all(servers, count);
  }
  for (const ServerAddress& server : parts.servers) {
    const bool socket = server.host.starts_with('/');
    std::string line = shownName(socket ? server.host : server.host + ":" + server.port);
    std::optional<std::string> address = driverAddress(server);
    std::string key = address ? driverHostKey(*address) : std::string();
    if (!address) {
      line += ": not a usable address";
    } else if (auto failed = failures.find(key); failed != failures.end()) {
      line += ": " + failureCause(failed->second);
    } else if (auto type = answered.find(key); type != answered.end()) {
      line += ": answered as " + type->second + ", which takes no writes";
    } else {
      line += ": no answer";
    }
    logLine(line);
  }
}

bool validDriverString(const std::string& text) {
  return bson_utf8_validate(text.data(), text.size(), false);
}

// Turns TLS on in uri when the connection string asks for it. The driver
// then checks the server's certificate against tlsCAFile, or the system's
// trust store when none is given, and the certificate's names against the
// server's host name, unless told otherwise. Returns the error text, empty on
// success; never a password.
std::string configureTls(mongoc_uri_t* uri, const ConnectionString& parts) {
  // Also off when asked: mongodb+srv:// turns it on by itself.
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLS, parts.tls);
  if (!parts.tls) return {};
  const std::pair<const char*, const std::string*> texts[] = {
      {MONGOC_URI_TLSCAFILE, &parts.tlsCAFile},
      {MONGOC_URI_TLSCERTIFICATEKEYFILE, &parts.tlsCertificateKeyFile},
      {MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, &parts.tlsCertificateKeyFilePassword},
  };
  for (auto [option, text] : texts) {
    if (text->empty()) continue;
    if (!validDriverString(*text) || !mongoc_uri_set_option_as_utf8(uri, option, text->c_str())) {
      return text == &parts.tlsCertificateKeyFilePassword
                 ? "tlsCertificateKeyFilePassword must be UTF-8 without NUL bytes"
                 : "TLS file name must be UTF-8 without NUL bytes: " + *text;
    }
  }
  if (parts.tlsAllowInvalidHostnames) {
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, true);
  }
  if (parts.tlsInsecure) mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLSINSECURE, true);
  return checkTlsFiles(parts);
}

// Sets the pieces of the URI that the driver's string grammar would otherwise
// have to carry. `wait` bounds every wait for a usable server; with tryOnce
// a client looks for one once and fails at once if none answers. Returns the
// error text, empty on success.
std::string configureUri(mongoc_uri_t* uri, const ConnectionString& parts, bool direct,
                         std::chrono::milliseconds wait, bool tryOnce) {
  // The single-threaded client would otherwise fail at once on a refused
  // port; it looks again every half second until `wait` has passed. The
  // driver fixes that wait when the client is made.
  auto waitMS = static_cast<int32_t>(wait.count());
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, tryOnce);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, waitMS);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                 std::min(waitMS, static_cast<int32_t>(kFirstServerWait.count())));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS,
                                 static_cast<int32_t>(kServerWait.count()));
  // Without connect=direct even a single server is only a seed: the driver
  // learns the replica set it belongs to and writes to its primary.
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, direct);
  if (!parts.replicaSet.empty()) {
    if (!validDriverString(parts.replicaSet) ||
        !mongoc_uri_set_option_as_utf8(uri, MONGOC_URI_REPLICASET, parts.replicaSet.c_str())) {
      return "replica set name must be UTF-8: " + parts.replicaSet;
    }
  }
  if (std::string problem = configureTls(uri, parts); !problem.empty()) return problem;
  // A client certificate names its user itself.
  const bool x509 = parts.authMechanism == "MONGODB-X509";
  if (parts.user.empty() && !x509) return {};

  std::optional<std::string> mechanism = driverMechanism(parts.authMechanism);
  if (!mechanism) return "unsupported authentication mechanism: " + parts.authMechanism;
  if (x509 && (!parts.tls || parts.tlsCertificateKeyFile.empty())) {
    return "authentication mechanism MONGODB-X509 needs tls=true and tlsCertificateKeyFile";
  }
  std::string source = authSource(parts);
  // The driver takes C strings that must be UTF-8; a NUL byte would cut
  // them short, so such names are refused rather than altered.
  if (!parts.user.empty() &&
      (!validDriverString(parts.user) || !mongoc_uri_set_username(uri, parts.user.c_str()))) {
    return "user name must be UTF-8 without NUL bytes";
  }
  if (!parts.user.empty() && (!validDriverString(parts.password) ||
                              !mongoc_uri_set_password(uri, parts.password.c_str()))) {
    return "password must be UTF-8 without NUL bytes";
  }
  if (!validDriverString(source) || !mongoc_uri_set_auth_source(uri, source.c_str())) {
    return "authentication database must be UTF-8: " + source;
  }
  mongoc_uri_set_auth_mechanism(uri, mechanism->c_str());
  return {};
}

// A client for the servers at `addresses` ("host:port" as driverAddress
// gives them), not yet connected, that records why servers fail in
// *failures unless that is null. On failure returns null and sets *error.
ClientPtr makeClient(const std::vector<std::string>& addresses, const ConnectionString& parts,
                     bool direct, std::chrono::milliseconds wait, bool tryOnce,
                     ServerFailures* failures, std::string* error) {
  ClientPtr none(nullptr, mongoc_client_destroy);
  std::string hosts;
  for (const std::string& address : addresses) hosts += (hosts.empty() ? "" : ",") + address;
  // With mongodb+srv:// the driver looks the servers up under the one name.
  if (parts.srv) hosts = percentEncode(parts.servers.front().host);
  const char* scheme = parts.srv ? "mongodb+srv://" : "mongodb://";
  bson_error_t driverError;
  UriPtr uri(mongoc_uri_new_with_error((scheme + hosts + "/").c_str(), &driverError),
             mongoc_uri_destroy);
  if (!uri) {
    *error = driverError.message;
    return none;
  }
  if (std::string problem = configureUri(uri.get(), parts, direct, wait, tryOnce);
      !problem.empty()) {
    *error = std::move(problem);
    return none;
  }
  ClientPtr client(mongoc_client_new_from_uri_with_error(uri.get(), &driverError),
                   mongoc_client_destroy);
  if (!client) {
    *error = driverError.message;
    return none;
  }
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  if (failures != nullptr) watchServers(client.get(), failures);
  return client;
}

// Sends "ping" to the "admin" database, which connects the client. On
// failure sets *error to the text to log.
bool pingServer(mongoc_client_t* client, std::string* error) {
  BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)), bson_destroy);
  bson_t reply;
  bson_error_t driverError;
  bool answered =
      mongoc_client_command_simple(client, "admin", ping.get(), nullptr, &reply, &driverError);
  BsonPtr replyOwner(&reply, bson_destroy);
  if (!answered) *error = driverErrorText(driverError);
  return answered;
}

// Whether the one server a direct client talks to takes writes.
bool takesWrites(mongoc_client_t* client) {
  std::size_t count = 0;
  mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(client, &count);
  bool writable = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view type = mongoc_server_description_type(servers[i]);
    writable = writable || type == "RSPrimary" || type == "Standalone" || type == "Mongos";
  }
  mongoc_server_descriptions_destroy_all(servers, count);
  return writable;
}

// With connect=direct and several servers the driver would still learn the
// other members of their replica set from them; instead one listed server is
// used alone: the first that answers as a primary, else the first that
// answers at all. Waits up to `wait` for one, looking at each in turn every
// half second (once only with `once`). On failure returns nothing and sets
// *error; *failures says why each server failed.
std::optional<std::string> pickListedServer(const std::vector<std::string>& addresses,
                                            const ConnectionString& parts,
                                            std::chrono::milliseconds wait, bool once,
                                            ServerFailures* failures, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  *error = kNoServer;
  while (true) {
    std::optional<std::string> answered;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // Each server still to look at gets an equal share of the time left,
      // of a first connection's wait at most, so that one that takes the
      // connection and never answers cannot use up the time of those
      // listed after it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto share = std::min(left, kFirstServerWait) /
                   static_cast<std::chrono::milliseconds::rep>(addresses.size() - i);
      const std::string& address = addresses[i];
      ClientPtr client =
          makeClient({address}, parts, true, std::max(share, std::chrono::milliseconds(1)), true,
                     failures, error);
      if (!client) return std::nullopt;
      if (!pingServer(client.get(), error)) {
        // Only a server that does not answer is worth another look; a
        // refused login is final.
        if (*error != kNoServer) return std::nullopt;
        continue;
      }
      if (takesWrites(client.get())) return address;
      if (!answered) answered = address;
    }
    if (answered) return answered;
    if (once || std::chrono::steady_clock::now() + kRetryPause >= deadline) {
      *error = kNoServer;
      return std::nullopt;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// A driver log handler that drops everything: the driver must not write to
// our streams, and its failures reach the user through our log lines.
void dropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

void startDriver() {
  // Before mongoc_init: the default handler prints some levels on standard
  // output, where they would mix with the program's results.
  mongoc_log_set_handler(dropDriverLog, nullptr);
  mongoc_log_trace_disable();
  mongoc_init();
}

void stopDriver() { mongoc_cleanup(); }

bool serverLost(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION;
}

// The driver's way of invalidating a client in the child of a fork: it
// forgets the sessions without sending endSessions and the cursors without
// killCursors.
void abandonServer(mongoc_client_t* client) { mongoc_client_reset(client); }

void checkCursor(mongoc_cursor_t* cursor, mongoc_client_t* client) {
  bson_error_t error;
  if (!mongoc_cursor_error(cursor, &error)) return;
  logFailure(driverErrorText(error));
  if (serverLost(error)) abandonServer(client);
}

std::string driverErrorText(const bson_error_t& error) {
  if (error.domain != MONGOC_ERROR_SERVER_SELECTION) return error.message;
  // A server that answered but could not be verified is worth naming: the
  // driver keeps the reason in brackets ("[TLS handshake failed: certificate
  // verify failed (20): ... calling hello on 'db1:27017']").
  std::string_view message = error.message;
  constexpr std::string_view kHandshake = "[TLS handshake failed: ";
  if (std::size_t start = message.find(kHandshake); start != std::string_view::npos) {
    std::string_view reason = message.substr(start + 1);
    return std::string(reason.substr(0, reason.find(']')));
  }
  return std::string(kNoServer);
}

void forgetDriverCounterFile() {
  const std::string name = "/mongoc-" + std::to_string(::getpid());
  ::shm_unlink(name.c_str());
}

ClientPtr connectDB(const DBConnect& db, std::chrono::milliseconds wait, std::string* error) {
  ClientPtr none(nullptr, mongoc_client_destroy);
  std::optional<ConnectionString> parts = parseConnectionString(db.databaseHost, error);
  if (!parts) return none;

  // The URI is composed from the pieces we read, never from the raw string:
  // the driver's grammar differs from ours. Addresses the driver cannot use
  // are left out as servers that never answer.
  std::vector<std::string> addresses;
  for (const ServerAddress& server : parts->servers) {
    if (std::optional<std::string> address = driverAddress(server)) addresses.push_back(*address);
  }
  ServerFailures failures;
  if (addresses.empty()) {
    logServerFailures(*parts, failures, nullptr);
    *error = kNoServer;
    return none;
  }
  // Too short a wait for a server to answer in becomes one look at each,
  // with as long as a first connection to answer.
  const bool once = wait < kShortestWait;
  if (once) wait = kFirstServerWait;
  if (parts->direct && addresses.size() > 1) {
    std::optional<std::string> chosen =
        pickListedServer(addresses, *parts, wait, once, &failures, error);
    if (!chosen) {
      if (*error == kNoServer) logServerFailures(*parts, failures, nullptr);
      return none;
    }
    addresses = {*chosen};
  }

  ClientPtr client = makeClient(addresses, *parts, parts->direct, wait, once, &failures, error);
  if (!client) return none;
  if (!pingServer(client.get(), error)) {
    if (*error == kNoServer) logServerFailures(*parts, failures, client.get());
    return none;
  }
  if (wait >= kServerWait) {
    mongoc_client_set_apm_callbacks(client.get(), nullptr, nullptr);
    return client;
  }
  // The driver keeps the wait it was made with, so once a server has
  // answered, the operation gets a client of its own that waits longer: a
  // server that restarts or an election later on costs time, not data.
  return makeClient(addresses, *parts, parts->direct, kServerWait, false, nullptr, error);
}

ClientPtr anotherClient(const mongoc_client_t* client) {
  // Every setting connectDB made is in the client's URI; a client that
  // connectDB returned waits kServerWait and names only the server it chose.
  ClientPtr other(mongoc_client_new_from_uri(mongoc_client_get_uri(client)), mongoc_client_destroy);
  if (other) mongoc_client_set_error_api(other.get(), MONGOC_ERROR_API_VERSION_2);
  return other;
}

ClientPtr connectOrLog(const DBConnect& db) {
  std::string error;
  ClientPtr client = connectDB(db, kFirstServerWait, &error);
  if (!client) logFailure(error);
  return client;
}

bool connectsDirectly(const mongoc_client_t* client) {
  return mongoc_uri_get_option_as_bool(mongoc_client_get_uri(client), MONGOC_URI_DIRECTCONNECTION,
                                       false);
}

CollectionPtr openCollection(mongoc_client_t* client, const DBConnect& db,
                             const std::string& name) {
  return CollectionPtr(mongoc_client_get_collection(client, databaseName(db).c_str(), name.c_str()),
                       mongoc_collection_destroy);
}

}  // namespace integrity
