// The command registry, the grammar, help texts and main.
#include "Kestrix.h"
#include "Cli.h"
#include "Runner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace cli {

// Collects the commands, options and codec meanings that other files register during static
// initialization, then runs one command per process. The first tables() call joins queued codec
// meanings to their options and builds an option table per command; it keeps pointers into the
// registries, so nothing may be registered after it. main makes that call before reading its
// arguments. runCommand parses the words into a Context, splits them into operands, inputs and
// output, and passes the Context to the command's own function or to runFiles. Errors travel up to
// it as exceptions and become exit statuses there.
const char *const kLoadGroup = "load";
const char *const kSaveGroup = "save";
const char *const kOutputGroup = "output";
const char *const kBatchGroup = "batch";
const char *const kConvertGroup = "convert";

namespace {

// A function-local static is constructed on first use, so a registrar in another file can call
// this before this file's own globals are initialized.
std::vector<Command> &registry() {
  static std::vector<Command> list;
  return list;
}

std::map<std::string, std::vector<Option>> &groupOptions() {
  static std::map<std::string, std::vector<Option>> groups;
  return groups;
}

// Keeps names instead of a pointer because the option may be registered after its codec;
// buildTables looks it up once both exist.
struct PendingCodec {
  std::string group, option;
  Codec codec;
};
std::vector<PendingCodec> &pendingCodecs() {
  static std::vector<PendingCodec> list;
  return list;
}

// Options every command takes.
const std::vector<Option> &commonOptions() {
  static const std::vector<Option> list = {
      {"help", 'h', "", "show this help and exit"},
      {"quiet", 0, "", "no notes about what was changed or skipped, no progress"},
      {"max-pixels", 0, "N", "refuse to decode images of more than N pixels (0: no limit)",
       [](const std::string &v) { parseInteger("--max-pixels", v, 0, 0x7FFFFFFFFFFFFFFFL); }},
  };
  return list;
}

// Every command's option table, built once and checked for names given twice.
struct Tables {
  // The pointers lead into commonOptions, groupOptions and registry, whose vectors must not grow
  // once this is built. The order is common options, then groups, then the command's own, and
  // printHelp lists them that way.
  std::map<std::string, std::vector<const Option *>> byCommand;
  std::vector<std::string> clashes;
};

Tables buildTables() {
  Tables t;
  // Codec meanings join their options now that every file has registered.
  for (const PendingCodec &p : pendingCodecs()) {
    // Stays false when the group lacks the option or does not exist, since operator[] then yields
    // an empty list; both end as a clash line, not a silently lost codec.
    bool joined = false;
    for (Option &o : groupOptions()[p.group])
      if (o.name == p.option) {
        o.codecs.push_back(p.codec);
        joined = true;
      }
    if (!joined)
      t.clashes.push_back("format " + formatName(p.codec.format) + " extends --" + p.option +
                          ", which group '" + p.group + "' does not have");
  }
  pendingCodecs().clear();
  for (const Command &c : registry()) {
    std::vector<const Option *> &table = t.byCommand[c.name];
    std::set<std::string> longs;
    std::set<char> shorts;
    // insert tells whether the name was new. With a second --quality in the save group, each
    // command taking that group gets a clash line and keeps the first option. A shortName of 0
    // means no short form and is left out of the duplicate check.
    auto add = [&](const Option &o) {
      if (!longs.insert(o.name).second)
        t.clashes.push_back("option --" + o.name + " registered twice for '" + c.name + "'");
      else if (o.shortName && !shorts.insert(o.shortName).second)
        t.clashes.push_back(std::string("option -") + o.shortName + " registered twice for '" +
                            c.name + "'");
      else
        table.push_back(&o);
    };
    for (const Option &o : commonOptions()) add(o);
    for (const std::string &g : c.groups)
      for (const Option &o : groupOptions()[g]) add(o);
    for (const Option &o : c.options) add(o);
  }
  return t;
}

const Tables &tables() {
  static const Tables t = buildTables();
  return t;
}

const Command *findCommand(const std::string &name) {
  for (const Command &c : registry())
    if (c.name == name) return &c;
  return nullptr;
}

std::string synopsis(const Command &c) {
  std::string s = "kestrix " + c.name + " [OPTIONS]";
  for (const Operand &o : c.operands) s += " " + o.name;
  switch (c.shape) {
    case Shape::Images:
    case Shape::Files:
    case Shape::Gather: s += " INPUT... OUTPUT"; break;
    case Shape::Reports: s += " INPUT..."; break;
    case Shape::Plain: s += c.arguments.empty() ? "" : " " + c.arguments; break;
  }
  return s;
}

void printHelp(const Command &c) {
  std::printf("usage: %s\n\n", synopsis(c).c_str());
  std::printf("%s\n", c.description.c_str());
  if (!c.operands.empty()) {
    std::printf("\nOperation arguments:\n");
    for (const Operand &o : c.operands) std::printf("  %-24s %s\n", o.name.c_str(), o.help.c_str());
  }
  if (c.shape == Shape::Images || c.shape == Shape::Files) {
    std::printf(
        "\nINPUT may be a file, a folder (its files), a quoted glob or - (standard input).\n"
        "With one INPUT, OUTPUT is a file, - (standard output, format from --to or a\n"
        "FORMAT:- prefix) or an existing folder; with several it is a folder, created when\n"
        "missing, and each output is named after its input.\n");
  }
  std::printf("\nOptions:\n");
  for (const Option *o : tables().byCommand.at(c.name)) {
    std::string flag = o->shortName ? std::string("-") + o->shortName + ", " : "    ";
    flag += "--" + o->name;
    if (!o->value.empty()) flag += " " + o->value;
    std::string help = o->help;
    for (const Codec &codec : o->codecs)
      if (!codec.help.empty()) help += (help.empty() ? "" : "; ") + codec.help;
    std::printf("  %-28s %s\n", flag.c_str(), help.c_str());
  }
  if (!c.examples.empty()) {
    std::printf("\nExamples:\n");
    for (const std::string &e : c.examples) std::printf("  %s\n", e.c_str());
  }
}

int usageTo(FILE *out) {
  std::fprintf(out,
               "usage: kestrix COMMAND [OPTIONS] [OPERATION ARGUMENTS] INPUT... OUTPUT\n"
               "       kestrix help COMMAND | kestrix COMMAND --help | kestrix --version\n\n"
               "Commands:\n");
  std::vector<const Command *> sorted;
  for (const Command &c : registry()) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(),
            [](const Command *a, const Command *b) { return a->name < b->name; });
  for (const Command *c : sorted) std::fprintf(out, "  %-16s %s\n", c->name.c_str(), c->summary.c_str());
  std::fprintf(out, "\nExit status: 0 success, 1 a file failed, 2 usage error.\n");
  return out == stdout ? 0 : 2;
}

const Option *lookupLong(const std::vector<const Option *> &table, const std::string &name) {
  for (const Option *o : table)
    if (o->name == name) return o;
  return nullptr;
}

const Option *lookupShort(const std::vector<const Option *> &table, char name) {
  for (const Option *o : table)
    if (o->shortName == name) return o;
  return nullptr;
}

// A word starting with '-' that is a number (an angle, a coordinate) is not an option.
bool looksNumeric(const std::string &a) {
  return a.size() > 1 && (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.');
}

}  // namespace

Registrar::Registrar(Command c) { registry().push_back(std::move(c)); }
Registrar::Registrar(const char *group, Option o) { groupOptions()[group].push_back(std::move(o)); }
CodecRegistrar::CodecRegistrar(const char *group, const char *option, Codec codec) {
  pendingCodecs().push_back({group, option, std::move(codec)});
}

bool Context::has(const std::string &name) const {
  for (const auto &g : given)
    if (g.first == name) return true;
  return false;
}

std::string Context::value(const std::string &name, const std::string &fallback) const {
  std::string v = fallback;
  // No early exit: a later value overwrites an earlier one, so --quality 80 --quality 90 answers
  // 90.
  for (const auto &g : given)
    if (g.first == name) v = g.second;
  return v;
}

Args Context::values(const std::string &name) const {
  Args v;
  for (const auto &g : given)
    if (g.first == name) v.push_back(g.second);
  return v;
}

namespace {
// Feeds the flags through each matching codec in the order the options were given, so a later
// option sees what earlier ones set. Parsing accepted a value if one format understood it, so the
// check is repeated here for the format at hand, and a refusal skips that codec.
int codecFlags(const Context &ctx, KESTRIX_FORMAT fif, Option::Use use) {
  int flags = 0;
  for (const auto &g : ctx.given) {
    const Option *o = lookupLong(*ctx.table, g.first);
    if (!o || o->use != use) continue;
    for (const Codec &codec : o->codecs) {
      if (codec.format != fif || !codec.flags) continue;
      try {
        if (codec.check) codec.check(g.second);
      } catch (const UsageError &) {
        continue;  // a value meant for another of the option's formats
      }
      flags = codec.flags(flags, g.second);
    }
  }
  return flags;
}
}  // namespace

int Context::loadFlags(KESTRIX_FORMAT fif) const { return codecFlags(*this, fif, Option::Load); }
int Context::saveFlags(KESTRIX_FORMAT fif) const { return codecFlags(*this, fif, Option::Save); }

// Parses one command's words into ctx: options anywhere before "--", the
// operation arguments, then inputs and output. Throws UsageError.
void parseCommandLine(const Command &c, const Args &words, Context &ctx, Args &positional) {
  ctx.command = &c;
  ctx.table = &tables().byCommand.at(c.name);
  const std::vector<const Option *> &table = *ctx.table;
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &a = words[i];
    // A lone "-" is kept as an operand or file word, negative numbers such as -90 or -.5 are
    // positional, and after "--" each word is, even when it starts with a dash.
    if (optionsEnded || a.size() < 2 || a[0] != '-' || looksNumeric(a)) {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const Option *o = nullptr;
    std::string value, spelled;
    bool haveValue = false;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      // "--quality=90" splits into quality and 90. "--quality=" counts as having a value, an empty
      // one, so the next word is not taken.
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        haveValue = true;
      }
      o = lookupLong(table, name);
      spelled = "--" + name;
      if (!o) throw UsageError("unknown option " + spelled + " for " + c.name);
      if (o->value.empty() && haveValue) throw UsageError(spelled + " takes no value");
    } else {
      o = lookupShort(table, a[1]);
      spelled = a.substr(0, 2);
      if (!o) throw UsageError("unknown option " + spelled + " for " + c.name);
      // "-j4" gives the value 4. Switches cannot be bundled: text after a switch's letter is
      // refused, not read as more switches.
      if (a.size() > 2) {
        if (o->value.empty()) throw UsageError(spelled + " takes no value");
        value = a.substr(2);
        haveValue = true;
      }
    }
    if (!o->value.empty() && !haveValue) {
      if (i + 1 >= words.size()) throw UsageError(spelled + " needs a value (" + o->value + ")");
      // The next word is taken whatever it looks like, which lets "-o -" name standard output. The
      // ++i keeps it from being parsed again.
      value = words[++i];
    }
    if (o->check) o->check(value);
    // A codec option's value must mean something to at least one of its formats.
    std::string why;
    // An option without codecs needs no acceptance here. Otherwise one accepting codec is enough,
    // and a codec without a check accepts any value; the collected reasons are shown only if all
    // refuse.
    bool accepted = o->codecs.empty();
    for (const Codec &codec : o->codecs) {
      try {
        if (codec.check) codec.check(value);
        accepted = true;
      } catch (const UsageError &e) {
        why += (why.empty() ? "" : "; ") + std::string(e.what());
      }
    }
    if (!accepted) throw UsageError(why);
    // Stored under the long name, so -j and --jobs are the same to has() and value(). Repeats are
    // kept in order for values() and applySteps.
    ctx.given.emplace_back(o->name, value);
  }
}

}  // namespace cli

namespace {

using namespace cli;

void printLibraryMessage(KESTRIX_FORMAT fif, const char *message) {
  const char *name = fif >= 0 ? Kestrix_GetFormatFromKXF(fif) : nullptr;
  std::string text = std::string(name ? name : "") + (name ? ": " : "") + (message ? message : "");
  // While a job runs on this thread the message is kept with it, to become a warning or its
  // failure reason; outside a job it is printed at once.
  if (!routeLibraryMessage(text)) std::fprintf(stderr, "kestrix: %s\n", text.c_str());
}

int runCommand(const Command &c, const Args &words) {
  Context ctx;
  Args positional;
  try {
    parseCommandLine(c, words, ctx, positional);
    // Tested before operands and inputs are counted, so --help works without them, though a bad
    // option elsewhere on the line has already thrown.
    if (ctx.has("help")) {
      printHelp(c);
      return finishStdout();
    }
    if (ctx.has("max-pixels"))
      Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, std::stoull(ctx.value("max-pixels")));
    // Plain commands skip the split below: ctx.operands, inputs and output stay empty, and the
    // positional words reach the function unsorted.
    if (c.shape == Shape::Plain) {
      if (c.prepare) c.prepare(ctx);
      const int status = c.plain(ctx, positional);
      return std::max(status, finishStdout());
    }
    if (positional.size() < c.operands.size()) {
      std::string names;
      for (const Operand &o : c.operands) names += " " + o.name;
      throw UsageError(c.name + " needs" + names + " before its inputs");
    }
    ctx.operands.assign(positional.begin(), positional.begin() + long(c.operands.size()));
    positional.erase(positional.begin(), positional.begin() + long(c.operands.size()));
    const bool writes = c.shape == Shape::Images || c.shape == Shape::Files || c.shape == Shape::Gather;
    // With -o all remaining words are inputs and one is enough. Without it the last word is the
    // output, so "a.png b.png out" gives two inputs and "a.png" alone is refused.
    if (writes && ctx.has("output")) {
      ctx.output = ctx.value("output");
    } else if (writes) {
      if (positional.size() < 2)
        throw UsageError(c.name + " needs INPUT... and OUTPUT (kestrix " + c.name + " --help)");
      ctx.output = positional.back();
      positional.pop_back();
    }
    if (positional.empty()) throw UsageError(c.name + " needs at least one INPUT");
    ctx.inputs = positional;
    if (c.prepare) c.prepare(ctx);
    if (c.takeOver) {
      const int status = c.takeOver(ctx);
      // A negative answer falls through to runFiles; 0 or more is the final status, raised to at
      // least 1 if standard output could not be written.
      if (status >= 0) return std::max(status, finishStdout());
    }
    return runFiles(ctx);
  } catch (const UsageError &e) {
    // Also reached from runFiles, whose planning throws UsageError. This handler and the one for
    // Failure must stay ahead of std::exception, their base, or their own wording and the status 2
    // would be lost.
    std::fprintf(stderr, "kestrix %s: %s\n", c.name.c_str(), e.what());
    return 2;
  } catch (const Failure &e) {
    // A plain command's failure carries its own file name.
    std::fprintf(stderr, "kestrix: %s\n", e.what());
    return std::max(1, finishStdout());
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "kestrix %s: out of memory\n", c.name.c_str());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kestrix %s: %s\n", c.name.c_str(), e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  Kestrix_SetOutputMessage(printLibraryMessage);
  // Done ahead of reading argv, so a clash stops any invocation, even --version, with status 70.
  const Tables &t = tables();
  if (!t.clashes.empty()) {
    for (const std::string &clash : t.clashes) std::fprintf(stderr, "kestrix: internal error: %s\n", clash.c_str());
    return 70;
  }
  if (argc < 2) return usageTo(stderr);
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    usageTo(stdout);
    return finishStdout();
  }
  if (name == "--version" || name == "version") {
    std::printf("kestrix %s\n", Kestrix_GetVersion());
    return finishStdout();
  }
  if (name == "help") {
    if (argc < 3) {
      usageTo(stdout);
      return finishStdout();
    }
    const Command *c = findCommand(argv[2]);
    if (!c) {
      std::fprintf(stderr, "kestrix: unknown command '%s' (kestrix --help lists them)\n", argv[2]);
      return 2;
    }
    printHelp(*c);
    return finishStdout();
  }
  const Command *c = findCommand(name);
  if (!c) {
    std::fprintf(stderr, "kestrix: unknown command '%s' (kestrix --help lists them)\n", name.c_str());
    return 2;
  }
  return runCommand(*c, Args(argv + 2, argv + argc));
}
