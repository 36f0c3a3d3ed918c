// The batch runner: input expansion, output naming, threads, progress and the
// closing list of failed files.
#include "Kestrix.h"
#include "Cli.h"
#include "Runner.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cli {

namespace {

// Turns a parsed Context into finished files or printed reports. runFiles has planJobs expand the
// inputs and settle each output and format first, so most usage errors surface before an input is
// decoded. Worker threads then claim jobs by index, runOne turns exceptions into failure text, and
// a completion step under a lock reports progress and prints reports in input order. Gather
// commands branch off to runGather, which makes one call on the calling thread. This mutex guards
// the bar state below and keeps lines on standard error whole; t_job ties library messages to the
// job of the current thread.
std::mutex g_stderr;
bool g_barShown = false;
std::string g_bar;  // the progress bar as last drawn
// Set while runOne or runGather works on this thread and null otherwise, so a library message
// reaches the right job without a lock.
thread_local FileJob *t_job = nullptr;

void clearBar() {
  if (g_barShown) std::fputs("\r\033[K", stderr);
}
void drawBar() {
  if (g_barShown) {
    std::fputs(g_bar.c_str(), stderr);
    std::fflush(stderr);
  }
}

// Takes g_stderr itself, so a caller already holding it would deadlock. The bar is wiped first and
// redrawn afterwards, or the line would be mixed into it.
void errorLine(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_stderr);
  clearBar();
  std::fprintf(stderr, "%s\n", line.c_str());
  drawBar();
}

bool hasGlobChars(const std::string &s) { return s.find_first_of("*?[") != std::string::npos; }

bool isDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string baseName(const std::string &path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Cuts at the last dot: "a.b.png" gives "a.b". A leading dot is part of the name, so ".png" stays
// whole.
std::string stem(const std::string &name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string extensionOf(const std::string &name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}

Args extensionsOf(KESTRIX_FORMAT fif) {
  Args list;
  const char *e = Kestrix_GetKXFExtensionList(fif);
  std::string s = e ? e : "";
  size_t from = 0;
  while (from <= s.size()) {
    const size_t comma = s.find(',', from);
    const std::string one = s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!one.empty()) list.push_back(one);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return list;
}

bool sameText(std::string a, std::string b) {
  std::transform(a.begin(), a.end(), a.begin(), ::tolower);
  std::transform(b.begin(), b.end(), b.begin(), ::tolower);
  return a == b;
}

// mkdir -p; answers errno of the failing step, or 0.
int makeFolders(const std::string &path) {
  // For "out/web/small" this makes out, out/web and out/web/small in turn; a leading slash gives
  // an empty part, which is skipped. EEXIST passes even when a plain file has the name, so the
  // last line tests for a folder.
  std::string partial;
  size_t from = 0;
  while (from < path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    from = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return isDirectory(path) ? 0 : ENOTDIR;
}

// "png:-" and "png:out.dat" name the output format; only a known format counts.
KESTRIX_FORMAT splitPrefix(std::string &path) {
  const size_t colon = path.find(':');
  // At least two characters must precede the colon, so "c:x.png" is a plain path. When the prefix
  // is a known format, path is changed in place: "png:-" becomes "-".
  if (colon == std::string::npos || colon < 2) return KXF_UNKNOWN;
  const KESTRIX_FORMAT fif = formatByName(path.substr(0, colon));
  if (fif != KXF_UNKNOWN) path = path.substr(colon + 1);
  return fif;
}

struct Input {
  std::string path;
  std::string error;  // a glob that matched nothing
};

// Sets *batch for a folder or pattern even if it yields one file, so the kind of output does not
// depend on how many files happen to match. A folder that cannot be opened or a pattern without a
// match becomes an Input with an error and does not stop the expansion.
std::vector<Input> expandInputs(const Context &ctx, bool *batch) {
  std::vector<Input> files;
  int stdinCount = 0;
  for (const std::string &in : ctx.inputs) {
    if (in == "-") {
      ++stdinCount;
      files.push_back({in, ""});
      continue;
    }
    if (isDirectory(in)) {
      *batch = true;
      Args names;
      if (DIR *d = opendir(in.c_str())) {
        while (dirent *e = readdir(d)) {
          // Leaves out hidden files along with "." and "..". Subfolders are not entered, as only
          // regular files pass the test below.
          if (e->d_name[0] == '.') continue;
          const std::string p = (in.back() == '/' ? in : in + "/") + e->d_name;
          struct stat st;
          if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(p);
        }
        closedir(d);
      } else {
        files.push_back({in, std::strerror(errno)});
        continue;
      }
      // readdir gives no fixed order; sorting by bytes makes runs repeatable, with p10.png ahead
      // of p2.png.
      std::sort(names.begin(), names.end());
      if (names.empty()) errorLine("kestrix: " + in + ": folder holds no files");
      for (const std::string &p : names) files.push_back({p, ""});
      continue;
    }
    struct stat st;
    // Tried as a literal name first, so an existing file called "a[1].png" is not treated as a
    // pattern.
    if (stat(in.c_str(), &st) != 0 && hasGlobChars(in)) {
      *batch = true;
      glob_t g{};
      if (glob(in.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
          if (!isDirectory(g.gl_pathv[i])) files.push_back({g.gl_pathv[i], ""});
      } else {
        files.push_back({in, "no file matches this pattern"});
      }
      globfree(&g);
      continue;
    }
    files.push_back({in, ""});
  }
  if (stdinCount > 1) throw UsageError("standard input (-) can be read only once");
  if (files.size() > 1) *batch = true;
  return files;
}

// The output format of a batch file named after its input.
KESTRIX_FORMAT batchFormat(const Context &ctx, const std::string &input, KESTRIX_FORMAT to) {
  // The first known answer wins: --to or a prefix, the command's fixed format, the input's name,
  // then its content. Standard input is neither named nor examined here, so without the first two
  // it stays unknown and planJobs fails that job.
  if (to != KXF_UNKNOWN) return to;
  if (ctx.command->writes != KXF_UNKNOWN) return ctx.command->writes;
  KESTRIX_FORMAT fif = input == "-" ? KXF_UNKNOWN : Kestrix_GetKXFFromFilename(input.c_str());
  if (fif == KXF_UNKNOWN && input != "-") fif = Kestrix_GetFileType(input.c_str(), 0);
  return fif;
}

// With --to, the listed extension the user typed is used: for a format listing jpg and jpeg, --to
// jpeg names files .jpeg. Without it the input's own extension survives, case included, if it fits
// the format, so photo.JPG keeps JPG. Otherwise the first listed one is used, or "img" when there
// is none.
std::string batchExtension(const std::string &input, KESTRIX_FORMAT fif, const std::string &toText) {
  const Args exts = extensionsOf(fif);
  for (const std::string &e : exts)
    if (!toText.empty() && sameText(e, toText)) return e;
  const std::string own = extensionOf(baseName(input));
  for (const std::string &e : exts)
    if (toText.empty() && !own.empty() && sameText(e, own)) return own;
  return exts.empty() ? "img" : exts.front();
}

// Throws UsageError for what is wrong with the whole run and marks single jobs as failed for what
// is wrong with one file, so a batch can go on. Reports return early without an output; the rest
// get standard output, one named file, or a folder with one file per input.
std::vector<FileJob> planJobs(const Context &ctx) {
  const Command &c = *ctx.command;
  bool batch = false;
  const std::vector<Input> inputs = expandInputs(ctx, &batch);
  std::vector<FileJob> jobs(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    jobs[i].input = inputs[i].path;
    jobs[i].context = &ctx;
    if (!inputs[i].error.empty()) {
      jobs[i].failed = true;
      jobs[i].error = inputs[i].error;  // reported when the job runs
    }
  }
  if (jobs.empty() || (c.shape != Shape::Images && c.shape != Shape::Files && c.shape != Shape::Gather)) return jobs;
  if (c.shape == Shape::Gather) {
    // One output for every input: planned as a single file, never a folder.
    for (const FileJob &j : jobs)
      if (j.input == "-") throw UsageError(c.name + " does not read standard input");
    batch = false;
  }

  std::string out = ctx.output;
  const KESTRIX_FORMAT prefixed = splitPrefix(out);
  const std::string toText = ctx.value("to");
  KESTRIX_FORMAT to = KXF_UNKNOWN;
  if (!toText.empty()) {
    to = formatByName(toText);
    if (to == KXF_UNKNOWN) throw UsageError("--to: no format is called '" + toText + "' (kestrix formats)");
  }
  if (prefixed != KXF_UNKNOWN) to = prefixed;
  if (to != KXF_UNKNOWN && !Kestrix_KXFSupportsWriting(to))
    throw UsageError("writing " + formatName(to) + " is not supported");
  if (c.writes != KXF_UNKNOWN && to != KXF_UNKNOWN && to != c.writes)
    throw UsageError(c.name + " writes " + formatName(c.writes) + " files, not " + formatName(to));

  // Gather is excluded first, because its several inputs share one file. For the others a trailing
  // slash asks for a folder even with one input and before it exists.
  const bool folder = c.shape != Shape::Gather && (batch || isDirectory(out) || (!out.empty() && out.back() == '/'));
  if (out == "-") {
    if (batch) throw UsageError("standard output (-) takes a single input");
    if (c.shape == Shape::Gather) jobs.resize(1);
    if (to == KXF_UNKNOWN && c.writes == KXF_UNKNOWN)
      throw UsageError("writing to standard output needs --to FORMAT or a prefix such as png:-");
    jobs[0].output = "-";
    jobs[0].outputFormat = to != KXF_UNKNOWN ? to : c.writes;
    return jobs;
  }
  if (!folder) {
    // Reached with a single input, or with Gather, so filling jobs[0] is enough. A command with a
    // fixed format accepts a name of unknown extension but refuses one that names a different
    // format.
    KESTRIX_FORMAT fif = to != KXF_UNKNOWN ? to : Kestrix_GetKXFFromFilename(out.c_str());
    if (c.writes != KXF_UNKNOWN) {
      if (fif != KXF_UNKNOWN && fif != c.writes)
        throw UsageError(c.name + " writes " + formatName(c.writes) + " files; " + out + " names a " +
                         formatName(fif) + " file");
      fif = c.writes;
    }
    if (fif == KXF_UNKNOWN)
      throw UsageError("no format is known for the name " + out + "; use --to FORMAT, a prefix such as png:" + out +
                       ", or end it with / to make it a folder");
    if (!Kestrix_KXFSupportsWriting(fif)) throw UsageError("writing " + formatName(fif) + " is not supported");
    jobs[0].output = out;
    jobs[0].outputFormat = fif;
    return jobs;
  }
  if (out.empty()) throw UsageError("the output folder is empty");
  struct stat st;
  const bool exists = stat(out.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) throw UsageError(out + " is not a folder; several inputs need an output folder");
  // "a.png b.png out.png" is more likely a slip than a wish for a folder called out.png.
  if (!exists && out.back() != '/' && Kestrix_GetKXFFromFilename(out.c_str()) != KXF_UNKNOWN)
    throw UsageError("several inputs need an output folder, and " + out +
                     " looks like a file name (end it with / to make it a folder)");
  if (const int err = makeFolders(out)) throw UsageError("cannot create the folder " + out + ": " + std::strerror(err));
  // Maps each planned path to the job that claimed it. With a/x.png and b/x.png going to out, both
  // want out/x.png: the first keeps it and the second fails, so two threads do not write one file.
  std::map<std::string, size_t> taken;
  for (size_t i = 0; i < jobs.size(); ++i) {
    FileJob &job = jobs[i];
    if (job.failed) continue;
    const KESTRIX_FORMAT fif = batchFormat(ctx, job.input, to);
    job.outputFormat = fif;
    const std::string name = job.input == "-" ? "stdin" : stem(baseName(job.input));
    if (fif == KXF_UNKNOWN || !Kestrix_KXFSupportsWriting(fif)) {
      job.failed = true;
      job.error = (fif == KXF_UNKNOWN ? std::string("unknown format") : "writing " + formatName(fif) + " is not supported") +
                "; choose an output format with --to";
      continue;
    }
    job.output = (out.back() == '/' ? out : out + "/") + name + "." + batchExtension(job.input, fif, toText);
    auto seen = taken.emplace(job.output, i);
    if (!seen.second) {
      job.failed = true;
      job.error = "its output " + job.output + " is also the output of " + jobs[seen.first->second].name();
    }
  }
  return jobs;
}

// Save options that no planned output format uses are named once.
void warnUnusedOptions(const Context &ctx, const std::vector<FileJob> &jobs) {
  std::set<KESTRIX_FORMAT> formats;
  for (const FileJob &j : jobs)
    if (!j.failed) formats.insert(j.outputFormat);
  if (formats.empty()) return;
  std::set<std::string> warned;
  std::string names;
  for (KESTRIX_FORMAT f : formats) names += (names.empty() ? "" : ", ") + formatName(f);
  for (const auto &g : ctx.given) {
    const Option *o = nullptr;
    for (const Option *t : *ctx.table)
      if (t->name == g.first) o = t;
    if (!o || o->use != Option::Save || !warned.insert(o->name).second) continue;
    std::string applies;
    bool used = false;
    for (const Codec &codec : o->codecs) {
      used = used || formats.count(codec.format);
      applies += (applies.empty() ? "" : ", ") + formatName(codec.format);
    }
    if (!used)
      errorLine("kestrix: warning: --" + o->name + " does nothing for " + names + " output (it applies to " +
                applies + ")");
  }
}

// Reads to end of file, however short each read is, and retries after a signal. *ok is touched
// only on an error, so the caller sets it to true first; what was read so far is still returned.
std::string readAll(int fd, bool *ok) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *ok = false;
      break;
    }
    data.append(buf, size_t(n));
  }
  return data;
}

// Creates the file and leaves it to the caller to unlink; a null content gives an empty one.
// mkstemp replaces the XXXXXX in path itself, so path holds the real name afterwards.
std::string makeTemp(const std::vector<BYTE> *content) {
  const char *dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kestrix-XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) throw Failure(std::string("cannot create a temporary file: ") + std::strerror(errno));
  if (content) {
    size_t done = 0;
    while (done < content->size()) {
      const ssize_t n = write(fd, content->data() + done, content->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // close and unlink may change errno, so it is saved before the message is built.
        const int err = errno;
        close(fd);
        unlink(path.c_str());
        throw Failure(std::string("cannot write a temporary file: ") + std::strerror(err));
      }
      done += size_t(n);
    }
  }
  close(fd);
  return path;
}

void runFileCommand(const Context &ctx, FileJob &job) {
  // The command works on paths: standard input and output pass through temporaries.
  std::string tempIn, tempOut;
  // Both names are put back on success and on failure, so later messages and progress lines do not
  // show temporary paths.
  const std::string realIn = job.input, realOut = job.output;
  try {
    if (job.input == "-") {
      tempIn = makeTemp(job.stdinData);
      job.input = tempIn;
      job.label = "standard input";
    }
    if (job.output == "-") {
      tempOut = makeTemp(nullptr);
      job.output = tempOut;
    }
    ctx.command->file(ctx, job);
    if (!tempOut.empty()) {
      bool ok = true;
      const int fd = open(tempOut.c_str(), O_RDONLY);
      const std::string data = fd >= 0 ? readAll(fd, &ok) : std::string();
      if (fd >= 0) close(fd);
      if (fd < 0 || !ok) job.fail("cannot read back the result");
      FileJob copy = job;
      copy.output = "-";
      writeOutput(copy, std::vector<BYTE>(data.begin(), data.end()));
    }
  } catch (...) {
    // Whatever the command throws passes through here, so the temporaries are removed before
    // runOne turns the exception into text.
    if (!tempIn.empty()) unlink(tempIn.c_str());
    if (!tempOut.empty()) unlink(tempOut.c_str());
    job.input = realIn;
    job.output = realOut;
    throw;
  }
  if (!tempIn.empty()) unlink(tempIn.c_str());
  if (!tempOut.empty()) unlink(tempOut.c_str());
  job.input = realIn;
  job.output = realOut;
}

// Runs one job; answers its failure text, empty when it worked or was skipped.
std::string runOne(const Context &ctx, FileJob &job) {
  if (job.failed) return job.error;
  const Command &c = *ctx.command;
  t_job = &job;
  std::string failure;
  // Exceptions become text here because one leaving a worker thread would end the whole program.
  try {
    const bool writes = c.shape == Shape::Images || c.shape == Shape::Files;
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as existing. A skipped file
    // returns no failure and counts as done.
    if (writes && job.output != "-" && ctx.has("no-clobber") && lstat(job.output.c_str(), &st) == 0) {
      job.note(job.output + " exists, left as it is (--no-clobber)");
    } else if (c.shape == Shape::Images) {
      Bitmap in = loadImage(job);
      Bitmap result = c.image ? c.image(ctx, job, std::move(in)) : std::move(in);
      if (!result) job.fail(job.messages.empty() ? "the operation failed" : job.messages.front());
      result = applySteps(ctx, job, std::move(result));
      saveImage(job, result.get());
    } else if (c.shape == Shape::Files) {
      if (job.output != "-") {
        // "out/a.bmp" gives "out/". Without a slash npos + 1 wraps to 0 and the empty result
        // becomes ".". Testing the folder first spares the command's work when nothing could be
        // written there.
        std::string dir = job.output.substr(0, job.output.find_last_of('/') + 1);
        if (dir.empty()) dir = ".";
        if (access(dir.c_str(), W_OK) != 0) job.fail("cannot write " + job.output + ": " + std::strerror(errno));
      }
      runFileCommand(ctx, job);
    } else {
      c.file(ctx, job);
    }
  } catch (const Failure &e) {
    failure = e.what();
  } catch (const std::bad_alloc &) {
    failure = "out of memory";
  } catch (const std::exception &e) {
    failure = e.what();
  }
  // A failure's text already holds the library's reason; other messages are warnings.
  for (const std::string &m : job.messages)
    if (failure.empty() || failure.find(m) == std::string::npos) job.warn(m);
  job.messages.clear();
  t_job = nullptr;
  if (!failure.empty()) job.failed = true;
  return failure;
}

// With 3 of 12 done, 3 * 30 / 12 = 7 of 30 cells are filled. A name over 40 characters keeps its
// last 37 behind "...", which makes 40 again.
std::string barText(size_t done, size_t total, const std::string &name) {
  const int width = 30;
  const int filled = total ? int(done * width / total) : width;
  std::string s = "\r[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), ' ') + "] " +
                  std::to_string(done) + "/" + std::to_string(total) + " ";
  std::string n = name.size() > 40 ? "..." + name.substr(name.size() - 37) : name;
  return s + n;
}

}  // namespace

// The outer loop walks the command line, not the table, so an option given twice runs twice. Each
// step takes ownership of the bitmap and hands one back; a null result fails the job.
Bitmap applySteps(const Context &ctx, FileJob &job, Bitmap dib) {
  for (const auto &g : ctx.given) {
    for (const Option *o : *ctx.table) {
      if (o->name != g.first || !o->step) continue;
      dib = o->step(ctx, job, std::move(dib), g.second);
      if (!dib) job.fail(job.messages.empty() ? "--" + o->name + " failed" : job.messages.front());
    }
  }
  return dib;
}

std::string FileJob::name() const {
  if (!label.empty()) return label;
  return input == "-" ? "standard input" : input;
}

void FileJob::note(const std::string &text) const {
  if (context && context->quiet()) return;
  errorLine("kestrix: " + name() + ": " + text);
}

void FileJob::warn(const std::string &text) const { errorLine("kestrix: " + name() + ": " + text); }

// False tells the caller that no job runs on this thread and it must print the text itself. Kept
// messages wait until the job ends.
bool routeLibraryMessage(const std::string &text) {
  if (!t_job) return false;
  t_job->messages.push_back(text);
  return true;
}

int finishStdout() {
  // Buffered output may fail only when it is flushed, so success can be reported only after this;
  // ferror also catches an earlier failed write.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int err = errno;
    std::fprintf(stderr, "kestrix: standard output: %s\n", err ? std::strerror(err) : "write error");
    return 1;
  }
  return 0;
}

namespace {

// Shape::Gather: one call with every input; the first job carries the output.
int runGather(const Context &ctx, std::vector<FileJob> &jobs, const std::string &output, KESTRIX_FORMAT fif) {
  Args inputs;
  for (const FileJob &j : jobs) {
    // One unusable input stops the run before gather is called, so no output is written without
    // it.
    if (!j.error.empty()) {
      errorLine("kestrix: " + j.name() + ": " + j.error);
      return 1;
    }
    inputs.push_back(j.input);
  }
  FileJob job;
  job.context = &ctx;
  job.output = output;
  job.outputFormat = fif;
  job.label = output == "-" ? "standard output" : output;
  t_job = &job;
  std::string failure;
  std::string temp;
  try {
    struct stat st;
    if (output != "-" && ctx.has("no-clobber") && lstat(output.c_str(), &st) == 0) {
      job.note("exists, left as it is (--no-clobber)");
    } else {
      // gather is given a path to write to; for standard output that is a temporary, copied out
      // afterwards and removed below on success and failure.
      if (output == "-") job.output = temp = makeTemp(nullptr);
      ctx.command->gather(ctx, inputs, job);
      if (!temp.empty()) {
        bool ok = true;
        const int fd = open(temp.c_str(), O_RDONLY);
        const std::string data = fd >= 0 ? readAll(fd, &ok) : std::string();
        if (fd >= 0) close(fd);
        if (fd < 0 || !ok) job.fail("cannot read back the result");
        job.output = "-";
        writeOutput(job, std::vector<BYTE>(data.begin(), data.end()));
      }
    }
  } catch (const std::exception &e) {
    failure = e.what();
  }
  if (!temp.empty()) unlink(temp.c_str());
  for (const std::string &m : job.messages)
    if (failure.empty() || failure.find(m) == std::string::npos) job.warn(m);
  t_job = nullptr;
  if (!failure.empty()) errorLine("kestrix: " + job.name() + ": " + failure);
  return failure.empty() ? 0 : 1;
}

}  // namespace

int runFiles(Context &ctx) {
  const Command &c = *ctx.command;
  std::vector<FileJob> jobs = planJobs(ctx);
  if (c.shape == Shape::Gather && !jobs.empty()) {
    const std::string output = jobs[0].output;
    const KESTRIX_FORMAT fif = jobs[0].outputFormat;
    return std::max(runGather(ctx, jobs, output, fif), finishStdout());
  }
  if (jobs.empty()) {
    std::fprintf(stderr, "kestrix %s: no input files\n", c.name.c_str());
    return 1;
  }
  warnUnusedOptions(ctx, jobs);
  // Outlives the workers, which read it through stdinData. Planning allows one "-", so one buffer
  // is enough.
  std::vector<BYTE> stdinData;
  for (FileJob &job : jobs) {
    if (job.input != "-") continue;
    bool ok = true;
    const std::string data = readAll(0, &ok);
    if (!ok) {
      job.failed = true;
      job.error = std::string("cannot read standard input: ") + std::strerror(errno);
    }
    stdinData.assign(data.begin(), data.end());
    job.stdinData = &stdinData;
  }

  // hardware_concurrency may answer 0, hence the max with 1. The next line caps the count at the
  // number of jobs: 8 cores and 3 files give 3 threads.
  long threads = ctx.has("jobs") ? parseInteger("-j", ctx.value("jobs"), 1, 1024)
                                 : long(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min<long>(threads, long(jobs.size()));
  const bool writes = c.shape == Shape::Images || c.shape == Shape::Files;
  // --quiet and --no-progress win over --progress, and reports show none.
  const bool progress = writes && !ctx.quiet() && !ctx.has("no-progress") &&
                        (ctx.has("progress") || jobs.size() > 1);
  const bool bar = progress && isatty(2);
  const bool json = c.json && ctx.json();

  // Guards done, finished, nextToPrint, firstJson and the reports going to standard output.
  // failures[i] and jobs[i] belong to the worker that took i until it calls complete(i).
  std::mutex outLock;
  std::vector<char> done(jobs.size(), 0);
  std::vector<std::string> failures(jobs.size());
  size_t nextToPrint = 0, finished = 0;
  bool firstJson = true;
  if (json) std::fputs("[\n", stdout);

  auto complete = [&](size_t i) {
    std::lock_guard<std::mutex> lock(outLock);
    done[i] = 1;
    ++finished;
    if (!failures[i].empty()) errorLine("kestrix: " + jobs[i].name() + ": " + failures[i]);
    if (progress) {
      const std::string what = failures[i].empty() ? jobs[i].name() + " -> " + jobs[i].output
                                                   : jobs[i].name() + " failed";
      if (bar) {
        // Locked here directly, since g_bar changes between clearing and drawing. The order is
        // outLock, then g_stderr; taking them the other way round elsewhere could deadlock.
        std::lock_guard<std::mutex> errLock(g_stderr);
        clearBar();
        g_bar = barText(finished, jobs.size(), jobs[i].name());
        g_barShown = true;
        drawBar();
      } else {
        errorLine("kestrix: [" + std::to_string(finished) + "/" + std::to_string(jobs.size()) + "] " + what);
      }
    }
    // Output keeps the input order whatever order jobs finish in. If 2, 0 and 1 finish in turn,
    // nothing is printed after 2, job 0 after 0, then 1 and 2 together.
    while (nextToPrint < jobs.size() && done[nextToPrint]) {
      FileJob &j = jobs[nextToPrint];
      if (json) {
        std::string obj = failures[nextToPrint].empty()
                              ? j.out
                              : "{\"file\": " + jsonString(j.name()) + ", \"error\": " +
                                    jsonString(failures[nextToPrint]) + "}";
        if (!obj.empty()) {
          std::fputs(firstJson ? "" : ",\n", stdout);
          std::fputs(obj.c_str(), stdout);
          firstJson = false;
        }
      } else if (c.shape == Shape::Reports) {
        std::fputs(j.out.c_str(), stdout);
      }
      // Swapping with an empty string releases the memory, which clear() need not do.
      std::string().swap(j.out);
      ++nextToPrint;
    }
  };

  std::atomic<size_t> next{0};
  auto worker = [&]() {
    // next++ is atomic, so each index goes to one worker. Each worker stops at the first index
    // past the end.
    for (size_t i; (i = next++) < jobs.size();) {
      failures[i] = runOne(ctx, jobs[i]);
      complete(i);
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too; -j 1 creates no thread.
  for (long t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread &t : pool) t.join();

  if (json) std::fputs("\n]\n", stdout);
  if (bar) {
    std::lock_guard<std::mutex> lock(g_stderr);
    clearBar();
    g_barShown = false;
  }
  size_t failed = 0;
  for (const std::string &f : failures) failed += !f.empty();
  // With a single file, the failure line from complete has already named it.
  if (failed && jobs.size() > 1) {
    std::fprintf(stderr, "kestrix: %zu of %zu files failed:\n", failed, jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
      if (!failures[i].empty()) std::fprintf(stderr, "  %s\n", jobs[i].name().c_str());
  }
  const int out = finishStdout();
  return failed || out ? 1 : 0;
}

}  // namespace cli

namespace {

using cli::Option;
using cli::Registrar;

// Where outputs go and what happens when they cannot hold the picture.
const Registrar kOutput(cli::kOutputGroup, Option{"output", 'o', "PATH",
                                                  "the output file or folder; every word left is an input"});
// Checked while parsing, so a bad format stops the command before inputs are expanded. planJobs
// tests the format again because a prefix can replace it.
const Registrar kTo(cli::kOutputGroup,
                    Option{"to", 0, "FORMAT", "output format by name or extension (png, jpg, bmp, ...)",
                           [](const std::string &v) {
                             const KESTRIX_FORMAT f = cli::formatByName(v);
                             if (f == KXF_UNKNOWN) throw cli::UsageError("--to: no format is called '" + v + "' (kestrix formats)");
                             if (!Kestrix_KXFSupportsWriting(f))
                               throw cli::UsageError("--to: writing " + cli::formatName(f) + " is not supported");
                           }});
const Registrar kNoClobber(cli::kOutputGroup,
                           Option{"no-clobber", 0, "", "leave existing output files as they are"});
const Registrar kStrict(cli::kOutputGroup,
                        Option{"strict", 0, "", "fail a file instead of changing it to fit the output format"});
// The colour is parsed here for its exception alone; the result is dropped.
const Registrar kBackground(cli::kOutputGroup,
                            Option{"background", 0, "COLOUR",
                                   "flatten transparency over COLOUR (#RGB, #RRGGBB or a name; default white)",
                                   [](const std::string &v) { cli::parseColour(v); }});
// How many files at once, and what is shown meanwhile.
const Registrar kJobs(cli::kBatchGroup, Option{"jobs", 'j', "N", "work on N files at once (default: every core)",
                                               [](const std::string &v) { cli::parseInteger("-j", v, 1, 1024); }});
const Registrar kProgress(cli::kBatchGroup,
                          Option{"progress", 0, "", "show progress even for one file (a bar on a terminal)"});
const Registrar kNoProgress(cli::kBatchGroup, Option{"no-progress", 0, "", "show no progress"});

}  // namespace
