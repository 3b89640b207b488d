// SPDX-License-Identifier: Apache-2.0

#include "ctl/mail.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include "console.hpp"
#include "ctl/json.hpp"
#include "ctl/replacefile.hpp"
#include "ctl/text.hpp"
#include "unique_fd.hpp"

namespace integrity {
namespace {

// Named types rather than decltype: glibc's nonnull attributes on the
// destroy functions do not survive as template arguments.
using FileActionsPtr =
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)>;
using SpawnAttrPtr = std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)>;

// A log line may hold any bytes of a name; the mail says it is UTF-8.
std::string utf8Line(std::string_view line) {
  return isUtf8(line) ? std::string(line) : quoteField(line);
}

// The subject as RFC 2047 encoded words of at most 45 bytes each (60
// characters of base64), never splitting a UTF-8 sequence, on folded lines.
std::string encodedWords(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // 45 is a multiple of 3, so a full word encodes to 60 characters without padding. If bytes 44
    // and 45 form one two-byte character, text[45] is a continuation byte, the length drops to 44
    // and that character opens the next word.
    std::size_t length = std::min<std::size_t>(45, text.size());
    // Back up to the start of a sequence: continuation bytes are 10xxxxxx.
    while (length < text.size() && length > 0 &&
           (static_cast<unsigned char>(text[length]) & 0xc0U) == 0x80) {
      --length;
    }
    // A line feed and a space continue the header on the next line. Mail readers drop the white
    // space between neighbouring encoded words, so the decoded subject has no gap there.
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + base64(text.substr(0, length)) + "?=";
    text.remove_prefix(length);
  }
  return out;
}

// Returns 0 or the errno of the failed write. A write may take only part of the text, so the loop
// goes on with the rest. With SIGPIPE ignored, a reader that has gone away shows up here as EPIPE.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::string capLines(std::string_view text, std::size_t most) {
  std::string out;
  std::size_t lines = 0;
  std::size_t left = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a line feed has end == npos and uses up all that is left; it still
    // counts as a line and gets its line feed below.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // With most = 2, "a\nb\nc\nd" keeps a and b, then counts c and d, giving "... and 2 more lines
    // left out". With most = 0 only that closing line remains.
    if (lines++ < most) {
      out.append(line);
      out.push_back('\n');
    } else {
      ++left;
    }
  }
  if (left > 0) {
    out += "... and " + std::to_string(left) + (left == 1 ? " more line" : " more lines") +
           " left out\n";
  }
  return out;
}

std::string mailSubject(const CheckRun& run) {
  std::string outcome;
  // The verdict has to be tested before its older report: a run may end without a verdict, and a
  // verdict may have nothing to compare with. The status is appended in all three cases.
  if (!run.verdict) {
    outcome = "no verdict";
  } else if (!run.verdict->older) {
    outcome = "first report, nothing to compare with";
  } else {
    const Verdict& v = *run.verdict;
    outcome = std::to_string(v.changed.size()) + " changed, " + std::to_string(v.missing.size()) +
              " missing, " + std::to_string(v.added.size()) + " new, " +
              std::to_string(v.unreadable.size()) + " unreadable";
  }
  return "korvanectl check " + quoteField(run.name) + " on " + quoteField(run.host) + ": " +
         outcome + " (status " + std::to_string(run.status) + ")";
}

std::string mailBody(const CheckRun& run, std::size_t most) {
  std::string out;
  if (run.verdict) {
    const std::string text = verdictText(*run.verdict);
    const std::size_t feed = text.find('\n');
    // The summary line is split off before capping, so it does not count towards most: with most =
    // 10, up to 11 lines of the verdict appear.
    out = text.substr(0, feed + 1);
    out += capLines(std::string_view(text).substr(feed + 1), most);
  } else {
    out = "no verdict: the check of " + quoteField(run.path) + " ended with status " +
          std::to_string(run.status) + " before it compared reports\n";
  }
  if (!run.trouble.empty()) {
    std::string lines;
    for (const std::string& line : run.trouble) lines += utf8Line(line) + "\n";
    // The log lines get a limit of their own, so a long verdict does not crowd them out.
    out += "\nlog lines of this run:\n" + capLines(lines, most);
  }
  return out;
}

std::string mailMessage(std::string_view to, std::string_view subject, std::string_view body) {
  const bool ascii = std::all_of(subject.begin(), subject.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out = "To: " + std::string(to) + "\n";
  out += "Subject: " + (ascii ? std::string(subject) : encodedWords(subject)) + "\n";
  out += "MIME-Version: 1.0\n";
  out += "Content-Type: text/plain; charset=utf-8\n";
  // The second line feed is the empty line that ends the headers; what follows is the body.
  out += "Content-Transfer-Encoding: 8bit\n\n";
  out.append(body);
  return out;
}

void pipeMail(const CtlSettings& settings, std::string_view message) {
  const std::string notMailed = "mail to " + settings.mailTo + ": verdict not mailed: ";
  int ends[2];
  // With O_CLOEXEC the child keeps neither pipe end, only the copy that dup2 puts on its standard
  // input. If it inherited the write end, it would never see the end of the message.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    logLine(notMailed + stepError("pipe", "to " + settings.sendmail, errno));
    return;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  posix_spawn_file_actions_t actionsStorage;
  posix_spawn_file_actions_init(&actionsStorage);
  const FileActionsPtr actions(&actionsStorage, posix_spawn_file_actions_destroy);
  posix_spawn_file_actions_adddup2(actions.get(), readEnd.get(), STDIN_FILENO);
  // korvanectl's standard output holds the verdict; sendmail's chatter goes
  // to the log instead.
  posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attrStorage;
  posix_spawnattr_init(&attrStorage);
  const SpawnAttrPtr attr(&attrStorage, posix_spawnattr_destroy);
  // korvanectl ignores SIGPIPE; sendmail gets the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // The signal set takes effect only with this flag. An ignored signal would otherwise stay
  // ignored across the exec.
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF);

  // argv needs writable char pointers, so the arguments are held in local strings that outlive the
  // spawn call. "-oi" keeps a line with a lone dot from ending the message, and "--" keeps an
  // address that starts with a dash from being read as an option.
  std::string program = settings.sendmail;
  std::string oi = "-oi";
  std::string dashes = "--";
  std::string to = settings.mailTo;
  char* argv[] = {program.data(), oi.data(), dashes.data(), to.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int err = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv, environ);
  // Once this process has let go of the read end, writing to a program that quit early fails with
  // EPIPE instead of blocking on a full pipe.
  readEnd.reset();
  if (err != 0) {
    logLine(notMailed + stepError("run", settings.sendmail, err));
    return;
  }
  const int writeErr = writeAll(writeEnd.get(), message);
  // This has to come before waitpid: sendmail reads until end of file, so with the pipe still open
  // each process would wait for the other.
  writeEnd.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      logLine(notMailed + stepError("wait for", settings.sendmail, errno));
      return;
    }
  }
  // The child is waited for even after a failed write, and its own end is reported first. If it
  // exits with status 75 before reading everything, the log names that status, not the EPIPE it
  // caused. At most one line is logged.
  if (WIFSIGNALED(status)) {
    logLine(notMailed + settings.sendmail + " was killed by signal " +
            std::to_string(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) != 0) {
    logLine(notMailed + settings.sendmail + " exited with status " +
            std::to_string(WEXITSTATUS(status)));
  } else if (writeErr != 0) {
    logLine(notMailed + stepError("write to", settings.sendmail, writeErr));
  }
}

void sendMail(const CtlSettings& settings, const std::string& subject, const std::string& body) {
  const std::string message = mailMessage(settings.mailTo, subject, body);
  if (settings.mailFile.empty()) {
    pipeMail(settings, message);
  } else {
    writeMailFile(settings.mailFile, message);
  }
}

bool writeMailFile(const std::string& path, std::string_view message) {
  // 0600: a verdict names what changed on the host.
  return replaceFile(path, message, 0600, "mail " + path + ": verdict not kept for send-mail: ");
}

int sendStoredMail(const Settings&, const CtlOptions& options) {
  const std::string& path = options.settings.mailFile;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // A missing file means there was nothing to mail and passes silently. O_NOFOLLOW makes the
    // open fail when the path itself is a symbolic link, and that is logged.
    if (errno != ENOENT) logLine("mail " + path + ": not sent: " + stepError("open", path, errno));
    return 0;
  }
  // The whole message is read before sendmail is started, so a read error cannot send half of it.
  // That error returns early and leaves the file in place.
  std::string message;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logLine("mail " + path + ": not sent: " + stepError("read", path, errno));
      return 0;
    }
    if (n == 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  // Without a recipient the message is only logged as not sent; the file is still removed below.
  if (options.settings.mailTo.empty()) {
    logLine("mail " + path + ": not sent: korvanectl.conf sets no [mail] to");
  } else {
    pipeMail(options.settings, message);
  }
  // Sent or logged: a message is handed on once, never again with the next check's.
  if (::unlink(path.c_str()) != 0)
    logLine("mail " + path + ": " + stepError("remove", path, errno));
  return 0;
}

}  // namespace integrity
