// SPDX-License-Identifier: Apache-2.0

// korvanectl: the operator's companion to korvane. Checks a tree against its
// last report and prints a verdict, finds, compares and prunes reports, and
// shows its settings.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "console.hpp"
#include "ctl/confmode.hpp"
#include "ctl/ctl.hpp"
#include "ctl/deliver.hpp"
#include "ctl/mail.hpp"
#include "ctl/settings.hpp"
#include "store/session.hpp"

namespace integrity {
namespace {

// Exit statuses, as diff(1): 0 no differences, 1 differences, 2 trouble.
constexpr int kTrouble = 2;

// One subcommand. run() below calls define for every row before parsing, to register the options
// that write into the shared CtlOptions, and afterwards calls the run function of the chosen row
// alone, whose result becomes the exit status unless a failure was logged.
struct Command {
  const char* name;
  const char* help;
  void (*define)(CLI::App& app, CtlOptions& options);
  int (*run)(const Settings& settings, const CtlOptions& options);
};

void dpkgOption(CLI::App& app, CtlOptions& options) {
  app.add_option("--dpkg-admindir", options.dpkgDir,
                 "Where dpkg keeps what packages installed (default /var/lib/dpkg)")
      ->type_name("DIR");
}

// A count of at least 1 (--keep, --last). A smaller one is a usage error that
// names the option and the value; CLI11's own range check would name a
// floating-point upper end that nobody typed.
CLI::Option* countOption(CLI::App& app, const std::string& name, std::int64_t& count,
                         const std::string& help) {
  // The function runs during parsing, after countOption has returned. It therefore holds its own
  // copy of name, which may be a temporary of the caller, and a reference to count, which must
  // outlive the parse. For "--keep 0" it throws "--keep must be at least 1, got 0" and leaves
  // count as it was; the exception is a CLI::ParseError, so run() ends with status 2.
  return app
      .add_option_function<std::int64_t>(
          name,
          [&count, name](const std::int64_t& value) {
            if (value < 1) {
              throw CLI::ValidationError(name + " must be at least 1, got " +
                                         std::to_string(value));
            }
            count = value;
          },
          help)
      ->type_name("K");
}

void jsonFlag(CLI::App& app, CtlOptions& options) {
  app.add_flag("--json", options.json, "Write one JSON document");
}

// --json, or --ndjson for log shippers; not both.
void verdictFlags(CLI::App& app, CtlOptions& options) {
  // The exclusion covers only what is typed: both flags together are a usage error. An ndjson
  // setting from the configuration file is weighed against --json later, in run().
  CLI::Option* json = app.add_flag("--json", options.json, "Write one JSON document");
  app.add_flag("--ndjson", options.ndjson, "Write one JSON object per finding, one per line")
      ->excludes(json);
}

void defineCheck(CLI::App& app, CtlOptions& options) {
  app.add_option("--against", options.against, "Compare with this report instead of the baseline")
      ->type_name("ID");
  // This value and --mail-file land in options.settings, which run() replaces with the file's
  // settings after parsing. An option added here that writes into that struct must also be carried
  // across there, or its value is lost.
  app.add_option("--metrics", options.settings.metricsFile,
                 "Write the node exporter's metrics to FILE (as [metrics] file)")
      ->type_name("FILE");
  app.add_option("--mail-file", options.settings.mailFile,
                 "Write the mail to FILE for send-mail instead of running sendmail")
      ->type_name("FILE");
  verdictFlags(app, options);
  dpkgOption(app, options);
}

void defineSendMail(CLI::App& app, CtlOptions& options) {
  app.add_option("FILE", options.settings.mailFile, "The message that check --mail-file wrote")
      ->required();
}

void defineReports(CLI::App& app, CtlOptions& options) {
  // The separate flag tells an option given with empty text from one left out: --host "" sets
  // hostGiven although hostFilter stays empty.
  app.add_option("--host", options.hostFilter, "Only reports of this host label")
      ->each([&](const std::string&) { options.hostGiven = true; });
  app.add_option("--name", options.nameFilter, "Only reports of this reportName")
      ->each([&](const std::string&) { options.nameGiven = true; });
  app.add_option("--path", options.pathFilter, "Only reports of this scanned path")
      ->each([&](const std::string&) { options.pathGiven = true; });
  countOption(app, "--last", options.last, "At most the newest K reports");
  jsonFlag(app, options);
}

void defineDiff(CLI::App& app, CtlOptions& options) {
  // Positionals are filled in the order they are added, so OLD has to be registered before NEW.
  app.add_option("OLD", options.older, "The older report's ID")->required();
  app.add_option("NEW", options.newer, "The newer report's ID")->required();
  verdictFlags(app, options);
  dpkgOption(app, options);
}

void definePrune(CLI::App& app, CtlOptions& options) {
  // Being required, a prune without --keep stops at parsing, before any connection to the database
  // is set up.
  countOption(app, "--keep", options.keep, "Reports kept of each name, host and path")->required();
  app.add_flag("--dry-run", options.dryRun, "Print what would be deleted; delete nothing");
  app.add_option("--also-keep", options.alsoKeep, "Keep this report too (repeatable)")
      ->type_name("ID")
      ->take_all();
}

void defineInit(CLI::App& app, CtlOptions& options) {
  app.add_option("--from", options.from, "Make the baseline of this stored report, not of a scan")
      ->type_name("ID");
}

void defineAccept(CLI::App& app, CtlOptions& options) {
  dpkgOption(app, options);
  app.add_option("ID", options.acceptID, "The report to accept (default: the newest complete one)");
  app.add_option("--path", options.paths, "Accept only this path and what lies below it")
      ->type_name("PATH")
      ->take_all();
  app.add_flag("--packaged", options.packaged,
               "Accept only changes whose new digest the installed package records");
}

// Adding a row is enough to add a subcommand, since run() registers whatever the table holds. The
// array has static storage, so the pointer to the chosen row stays valid after the registering
// loop.
constexpr Command kCommands[] = {
    {"check", "Scan the configured path, store the report and print the verdict", defineCheck,
     checkAndDeliver},
    {"init", "Make the first baseline of the configured tree", defineInit, initBaseline},
    {"accept", "Move the baseline to a report, or take some of its paths", defineAccept,
     acceptReport},
    {"reports", "List reports, newest first", defineReports, listGroupReports},
    {"diff", "Print the verdict between two stored reports", defineDiff, diffReports},
    {"prune", "Delete all but the newest reports of each name, host and path", definePrune,
     pruneReports},
    {"send-mail", "Hand the mail that check --mail-file wrote to sendmail", defineSendMail,
     sendStoredMail},
    {"config", "Print the settings in effect and warn of those that look wrong", jsonFlag,
     showConfig},
};

int run(int argc, char** argv) {
  ignoreBrokenPipes();
  forgetDriverCounterFile();
  // Set before the first call that may end the process through logFatal, whose usual status 1
  // would read as "differences found" here.
  setFatalStatus(kTrouble);
  CLI::App app{
      "korvanectl: checks a tree against its last korvane report, finds, compares "
      "and prunes reports, and shows its settings.\nReads integrity.conf and korvanectl.conf from "
      "the working directory.",
      "korvanectl"};
  app.set_version_flag("--version", "korvanectl " KORVANE_VERSION);
  std::string directory;
  app.add_option("-C,--directory", directory, "Read integrity.conf and korvanectl.conf from DIR")
      ->type_name("DIR");
  app.require_subcommand(1);
  // Lets an option of the main command follow the subcommand, as in "korvanectl check -C DIR".
  // Subcommands inherit this setting when they are created, so it must come before the loop that
  // adds them.
  app.fallthrough();
  CtlOptions options;
  const Command* chosen = nullptr;
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    command.define(*sub, options);
    // Parsing only notes which row was named. The command itself has to wait until the directory
    // is changed, the settings are read and the driver is started.
    sub->callback([&chosen, &command] { chosen = &command; });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as parse errors too, with exit code 0. Its other codes
    // are all folded into 2, so that none is taken for a verdict.
    return app.exit(e) == 0 ? 0 : kTrouble;
  }
  // Must precede readConfig and readCtlSettings, which look in the working directory.
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
    logFatal(stepError("chdir", directory, errno));
  }
  const Settings settings = readConfig();
  warnExposedPassword(directory.empty() ? "integrity.conf" : directory + "/integrity.conf",
                      settings.db);
  // The command line's --metrics goes before the file's, and --json before its ndjson.
  const std::string metricsFile = std::move(options.settings.metricsFile);
  std::string mailFile = std::move(options.settings.mailFile);
  // The assignment overwrites the whole struct, which is why both command-line values are moved
  // out before it. The metrics file is put back only when one was given, the mail file in every
  // case, even when empty.
  options.settings = readCtlSettings();
  if (!metricsFile.empty()) options.settings.metricsFile = metricsFile;
  options.settings.mailFile = std::move(mailFile);
  // With ndjson set in the file, a plain check writes NDJSON, but "check --json" gives true only
  // for the second operand's first half and so writes one JSON document.
  options.ndjson = options.ndjson || (options.settings.ndjson && !options.json);
  startDriver();
  const int status = chosen->run(settings, options);
  stopDriver();
  progressEnd();
  flushOut();
  // A logged failure outranks the verdict: a check that found differences (1) but could not write
  // its output ends with 2. The flush comes first so that its own failure counts.
  return exitStatus() != 0 ? kTrouble : status;
}

}  // namespace
}  // namespace integrity

int main(int argc, char** argv) {
  try {
    return integrity::run(argc, argv);
  } catch (...) {
    // Only memory running out throws past the parser; nothing can be logged.
    return integrity::kTrouble;
  }
}
