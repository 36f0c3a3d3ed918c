// High dynamic range to screen and colour tools: tonemap, adjust, histogram
// and canvas, plus the demo's tone-mapped test scene.
#include "Kestrix.h"
#include "Cli.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace cli;

// Defines the tonemap, adjust, histogram and canvas commands, registers them at program start, and
// adds a demo that tone-maps a generated scene. prepare checks arguments before pictures are
// handled; tonemap and canvas leave the parsed result in ctx.state for their image step, which
// must any_cast to the same type. adjust and histogram read their options from the context again
// for each file. The image steps return a bitmap, whereas histogramFile loads its own input and
// leaves a report in job.out.
const std::vector<std::string> kImageGroups = {kLoadGroup, kSaveGroup, kOutputGroup, kBatchGroup};

// ---- tonemap ------------------------------------------------------------------

struct Operator {
  const char *name;
  KESTRIX_TMO tmo;
};
const Operator kOperators[] = {{"drago", KXTMO_DRAGO03}, {"reinhard", KXTMO_REINHARD05}, {"fattal", KXTMO_FATTAL02}};

// Which operator each parameter belongs to, for the warning when it is given to another.
struct Param {
  const char *option;
  KESTRIX_TMO tmo;
  // The value param() returns when the option is not given.
  double fallback;
};
// Option names here must match those given to numberOption in tonemapCommand, since both the
// warning and the defaults are found by name.
const Param kParams[] = {{"gamma", KXTMO_DRAGO03, 2.2},        {"exposure", KXTMO_DRAGO03, 0},
                         {"intensity", KXTMO_REINHARD05, 0},   {"contrast", KXTMO_REINHARD05, 0},
                         {"adaptation", KXTMO_REINHARD05, 1},  {"color-correction", KXTMO_REINHARD05, 0},
                         {"saturation", KXTMO_FATTAL02, 0.5},  {"attenuation", KXTMO_FATTAL02, 0.85}};

// Reads an option of tonemap, or its default from kParams: without --gamma this gives 2.2. adjust
// has a --gamma too but must not use this function, because its neutral value is 1.
double param(const Context &ctx, const char *name) {
  for (const Param &p : kParams)
    if (std::string(p.option) == name) return ctx.has(name) ? parseNumber(name, ctx.value(name)) : p.fallback;
  // Reached only for a name that kParams does not list.
  return 0;
}

// The check captures the pointer and not a copy of the text, so name has to outlive the option;
// the callers pass string literals. No range is handed to parseNumber, so limits named in the help
// text are not tested here.
Option numberOption(const char *name, const char *help) {
  Option o{name, 0, "X", help};
  o.check = [name](const std::string &v) { parseNumber(name, v); };
  return o;
}

Command tonemapCommand() {
  Command c;
  c.name = "tonemap";
  c.summary = "map high-dynamic-range images to 24-bit pictures";
  c.description =
      "Maps each INPUT (any readable image; float and 16-bit ones keep their range) to a\n"
      "24-bit picture with one operator: drago (adaptive logarithmic; --gamma, --exposure),\n"
      "reinhard (photoreceptor; --intensity -8..8, --contrast 0..1 (0: from the picture),\n"
      "--adaptation 0..1, --color-correction 0..1) or fattal (gradient domain, pictures of\n"
      "at least 32 pixels a side; --saturation 0.4..0.6, --attenuation 0.8..0.9).";
  c.examples = {"kestrix tonemap drago scene.pfm scene.png", "kestrix tonemap reinhard --intensity -1 *.hdr ldr/",
                "kestrix tonemap fattal --saturation 0.6 hall.exr hall.jpg"};
  c.operands = {{"OPERATOR", "drago, reinhard or fattal"}};
  c.options = {numberOption("gamma", "drago: display gamma (default 2.2; 1 leaves the curve out)"),
               numberOption("exposure", "drago: exposure in stops (default 0)"),
               numberOption("intensity", "reinhard: overall brightness, -8 to 8 (default 0)"),
               numberOption("contrast", "reinhard: 0 to 1 (default 0: from the picture's key)"),
               numberOption("adaptation", "reinhard: 1 local (default) to 0 global"),
               numberOption("color-correction", "reinhard: 0 (default) to 1, per-channel adaptation"),
               numberOption("saturation", "fattal: colour saturation, 0.4 to 0.6 (default 0.5)"),
               numberOption("attenuation", "fattal: gradient attenuation, 0.8 to 0.9 (default 0.85)")};
  c.groups = kImageGroups;
  c.prepare = [](Context &ctx) {
    // Points into kOperators, and stays null when the name matches none of them.
    const Operator *op = nullptr;
    for (const Operator &o : kOperators)
      if (ctx.operands[0] == o.name) op = &o;
    if (!op) throw UsageError("unknown operator '" + ctx.operands[0] + "' (one of: drago, reinhard, fattal)");
    // A parameter of another operator is reported but does not stop the run: "tonemap drago
    // --intensity 1" warns that --intensity does nothing for drago and carries on.
    for (const Param &p : kParams)
      if (ctx.has(p.option) && p.tmo != op->tmo)
        std::fprintf(stderr, "kestrix: warning: --%s does nothing for %s\n", p.option, op->name);
    ctx.state = op->tmo;
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    Bitmap out;
    // prepare stores only values from kOperators, so default means fattal. A new operator needs
    // its own case, or it would be run as fattal.
    switch (std::any_cast<KESTRIX_TMO>(ctx.state)) {
      case KXTMO_DRAGO03:
        out.reset(Kestrix_TmoDrago03(dib.get(), param(ctx, "gamma"), param(ctx, "exposure")));
        break;
      case KXTMO_REINHARD05:
        out.reset(Kestrix_TmoReinhard05Ex(dib.get(), param(ctx, "intensity"), param(ctx, "contrast"),
                                          param(ctx, "adaptation"), param(ctx, "color-correction")));
        break;
      default:
        // The shorter side decides: 31 x 500 is refused, 32 x 32 is accepted. The code relies on
        // job.fail not returning, here and after the null checks.
        if (std::min(Kestrix_GetWidth(dib.get()), Kestrix_GetHeight(dib.get())) < 32)
          job.fail("fattal needs a picture of at least 32 pixels a side");
        out.reset(Kestrix_TmoFattal02(dib.get(), param(ctx, "saturation"), param(ctx, "attenuation")));
    }
    if (!out) job.fail("cannot be tone-mapped (its pixel type has no RGB float form)");
    return out;
  };
  return c;
}

// ---- adjust -------------------------------------------------------------------

Command adjustCommand() {
  Command c;
  c.name = "adjust";
  c.summary = "change gamma, brightness and contrast, or invert images";
  c.description =
      "Applies, in this order, --contrast and --brightness (percentages, -100 to 100 and\n"
      "more), --gamma (above 0; 1 changes nothing) and --invert to 8-, 24- and 32-bit\n"
      "images through one lookup table; palettes are adjusted through their colours.";
  c.examples = {"kestrix adjust --gamma 1.8 dark.png lighter.png", "kestrix adjust --contrast 20 --brightness -5 *.jpg out/",
                "kestrix adjust --invert negative.tif positive.png"};
  c.options = {numberOption("gamma", "gamma correction, above 0"), numberOption("brightness", "percent, -100 to 100"),
               numberOption("contrast", "percent, -100 to 100"), {"invert", 0, "", "invert the colours"}};
  c.groups = kImageGroups;
  c.prepare = [](Context &ctx) {
    // Written as "not above 0" instead of "0 or less" so that a NaN is refused as well.
    if (ctx.has("gamma") && !(parseNumber("gamma", ctx.value("gamma")) > 0))
      throw UsageError("--gamma must be above 0");
    // Without any of these options the command would only copy its input.
    if (!ctx.has("gamma") && !ctx.has("brightness") && !ctx.has("contrast") && !ctx.has("invert"))
      throw UsageError("adjust needs --gamma, --brightness, --contrast or --invert (kestrix adjust --help)");
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    const unsigned bpp = Kestrix_GetBPP(dib.get());
    // The lookup table has 256 entries, one for each value of an 8-bit sample, so other pictures
    // are brought to such samples first.
    if (Kestrix_GetImageType(dib.get()) != KXT_BITMAP || (bpp != 8 && bpp != 24 && bpp != 32)) {
      // Standard bitmaps below 8 bits become 8-bit; everything else that needs converting becomes
      // 24-bit. A 1-bit scan is thus adjusted as 8-bit, and a float picture as 24-bit.
      Bitmap converted(Kestrix_GetImageType(dib.get()) == KXT_BITMAP && bpp < 8 ? Kestrix_ConvertTo8Bits(dib.get())
                                                                              : Kestrix_ConvertTo24Bits(dib.get()));
      if (!converted) job.fail("has no 8-, 24- or 32-bit form to adjust");
      job.note("adjusted as " + std::to_string(Kestrix_GetBPP(converted.get())) + "-bit");
      dib = std::move(converted);
    }
    // Options not given take the values that change nothing: gamma 1, brightness 0 and contrast 0.
    const double gamma = ctx.has("gamma") ? parseNumber("gamma", ctx.value("gamma")) : 1;
    const double brightness = ctx.has("brightness") ? parseNumber("brightness", ctx.value("brightness")) : 0;
    const double contrast = ctx.has("contrast") ? parseNumber("contrast", ctx.value("contrast")) : 0;
    BYTE lut[256];
    // When the first call returns 0 the curve is not applied and the picture goes back as it is.
    // Otherwise AdjustCurve changes dib in place, which is why dib itself is returned.
    if (Kestrix_GetAdjustColorsLookupTable(lut, brightness, contrast, gamma, ctx.has("invert")) > 0 &&
        !Kestrix_AdjustCurve(dib.get(), lut, KXCC_RGB)) {
      job.fail("cannot be adjusted");
    }
    return dib;
  };
  return c;
}

// ---- histogram ----------------------------------------------------------------

struct ChannelName {
  const char *name;
  KESTRIX_COLOR_CHANNEL channel;
};
// Luminance has to stay first: histogramFile keeps only the first chosen channel of an 8-bit
// picture, and drawHistogram paints in this order, with the colours over the grey.
const ChannelName kChannels[] = {{"luminance", KXCC_BLACK}, {"red", KXCC_RED}, {"green", KXCC_GREEN}, {"blue", KXCC_BLUE}};

// Counts per channel of a picture turned 24-bit (8-bit pictures count their grey levels).
std::vector<std::vector<DWORD>> countChannels(KXBITMAP *dib, const std::vector<ChannelName> &which) {
  // Entry k belongs to which[k]; the statistics and the chart both index the two lists together.
  std::vector<std::vector<DWORD>> counts;
  for (const ChannelName &c : which) {
    std::vector<DWORD> h(256, 0);
    Kestrix_GetHistogram(dib, h.data(), c.channel);
    counts.push_back(std::move(h));
  }
  return counts;
}

// A light chart: luminance as a grey area, colour channels as translucent
// areas over it, on a square-root scale so small counts stay visible.
Bitmap drawHistogram(const std::vector<std::vector<DWORD>> &counts, const std::vector<ChannelName> &which) {
  const int W = 512, H = 200, margin = 8;
  RGBQUAD paper{250, 250, 250, 0};
  Bitmap chart(Kestrix_AllocateEx(W, H, 24, &paper, 0, nullptr, 0xFF0000, 0x00FF00, 0x0000FF));
  if (!chart) return nullptr;
  // Starts at 1 so that the division below is defined even when all counts are 0. One peak is
  // shared by all channels, which keeps their heights comparable.
  double peak = 1;
  for (const auto &h : counts)
    for (DWORD v : h) peak = std::max(peak, std::sqrt(double(v)));
  const int plotH = H - 2 * margin;
  for (size_t k = 0; k < counts.size(); ++k) {
    const KESTRIX_COLOR_CHANNEL ch = which[k].channel;
    // In the byte order of the pixel: blue, green, red. Luminance gets 120 in all three, a neutral
    // grey.
    const BYTE tint[3] = {BYTE(ch == KXCC_BLUE ? 230 : ch == KXCC_BLACK ? 120 : 40),
                          BYTE(ch == KXCC_GREEN ? 200 : ch == KXCC_BLACK ? 120 : 40),
                          BYTE(ch == KXCC_RED ? 230 : ch == KXCC_BLACK ? 120 : 40)};
    for (int x = margin; x < W - margin; ++x) {
      // Spreads 256 levels over 496 columns, almost two for each level. The first column gives 0
      // and the last, x = 503, gives 495 * 256 / 496 = 255, so the index stays inside the counts.
      const int bin = (x - margin) * 256 / (W - 2 * margin);
      // With a largest count of 10000 the peak is 100, and a count of 100 gets 10 / 100 * 184,
      // about 18 pixels; a linear scale would leave it 2. The tallest bar is plotH, which ends
      // inside the top margin.
      const int bar = int(std::lround(std::sqrt(double(counts[k][size_t(bin)])) / peak * plotH));
      for (int y = 0; y < bar; ++y) {
        BYTE *p = Kestrix_GetScanLine(chart.get(), margin + y) + 3 * x;
        // Grey over the paper gives (250 * 3 + 120 * 2) / 5 = 198. Later channels blend with what
        // is already there, so overlaps stay visible.
        for (int i = 0; i < 3; ++i) p[i] = BYTE((p[i] * 3 + tint[i] * 2) / 5);  // blend 40 %
      }
    }
  }
  // Axis line and quarter ticks.
  for (int x = margin; x < W - margin; ++x) {
    // The row just before the first row of the bars, so the axis covers none of them.
    BYTE *p = Kestrix_GetScanLine(chart.get(), margin - 1) + 3 * x;
    p[0] = p[1] = p[2] = 60;
  }
  for (int q = 0; q <= 4; ++q) {
    // The ticks fall at 8, 132, 256, 380 and 504; the last is pulled back to 503, where the axis
    // ends.
    const int x = std::min(W - margin - 1, margin + q * (W - 2 * margin) / 4);
    for (int y = margin - 5; y < margin - 1; ++y) {
      BYTE *p = Kestrix_GetScanLine(chart.get(), y) + 3 * x;
      p[0] = p[1] = p[2] = 60;
    }
  }
  return chart;
}

void histogramFile(const Context &ctx, FileJob &job) {
  Bitmap dib = loadImage(job);
  const unsigned bpp = Kestrix_GetBPP(dib.get());
  // Unlike in adjust, pictures below 8 bits become 24-bit here, so by default they are reported
  // with all four channels.
  if (Kestrix_GetImageType(dib.get()) != KXT_BITMAP || (bpp != 8 && bpp != 24 && bpp != 32)) {
    Bitmap converted(Kestrix_ConvertTo24Bits(dib.get()));
    if (!converted) job.fail("has no 24-bit form to count");
    dib = std::move(converted);
  }
  std::vector<ChannelName> which;
  const std::string wanted = ctx.value("channel", Kestrix_GetBPP(dib.get()) == 8 ? "luminance" : "all");
  for (const ChannelName &c : kChannels)
    if (wanted == "all" || wanted == c.name) which.push_back(c);
  // For "all" this keeps luminance, and for a single named channel it changes nothing. The list is
  // not empty, because the check of --channel lets only known names through.
  if (Kestrix_GetBPP(dib.get()) == 8) which.resize(1);  // grey levels or indices only
  const auto counts = countChannels(dib.get(), which);
  // Multiplied as double, since the product of two 32-bit sides can pass the 32-bit range: 70000 x
  // 70000 is 4.9 billion.
  const double pixels = double(Kestrix_GetWidth(dib.get())) * Kestrix_GetHeight(dib.get());
  std::string text, json;
  for (size_t k = 0; k < counts.size(); ++k) {
    // Sums of level and squared level, weighted by count; mean and deviation follow from them
    // without a second pass over the pixels.
    double sum = 0, sq = 0;
    // lo stays -1 until the first level in use is met, while hi moves on with each later one.
    int lo = -1, hi = 0;
    for (int v = 0; v < 256; ++v) {
      const double n = counts[k][size_t(v)];
      sum += n * v;
      sq += n * v * v;
      if (n > 0) {
        if (lo < 0) lo = v;
        hi = v;
      }
    }
    // Half the pixels at 0 and half at 255 give a mean of 127.5 and a deviation of sqrt(32512.5 -
    // 16256.25) = 127.5. For a flat picture rounding could leave a tiny negative difference, whose
    // root would be NaN, hence the floor at 0.
    const double mean = sum / pixels, sd = std::sqrt(std::max(0.0, sq / pixels - mean * mean));
    double seen = 0;
    int median = 0;
    // The median is the lowest level at which at least half the pixels have been seen. Levels 10,
    // 10, 20, 30 give 10, the lower of the two middle values, not their average.
    for (int v = 0; v < 256; ++v) {
      seen += counts[k][size_t(v)];
      if (seen * 2 >= pixels) {
        median = v;
        break;
      }
    }
    char line[200];
    std::snprintf(line, sizeof line, "%s  %-9s min %3d  max %3d  mean %6.2f  median %3d  sd %6.2f\n",
                  job.name().c_str(), which[k].name, lo, hi, mean, median, sd);
    text += line;
    std::string bins;
    for (DWORD n : counts[k]) bins += (bins.empty() ? "" : ",") + std::to_string(n);
    char stats[200];
    std::snprintf(stats, sizeof stats, "\"min\": %d, \"max\": %d, \"mean\": %.4f, \"median\": %d, \"sd\": %.4f", lo, hi,
                  mean, median, sd);
    json += std::string(json.empty() ? "" : ", ") + jsonString(which[k].name) + ": {" + stats + ", \"counts\": [" + bins + "]}";
  }
  job.out = ctx.json() ? "{\"file\": " + jsonString(job.name()) + ", \"channels\": {" + json + "}}" : text;
  if (ctx.has("png")) {
    std::string path = ctx.value("png");
    struct stat st;
    // In a folder the chart is named after the input: photos/cat.jpg with --png charts becomes
    // charts/cat-histogram.png. A name without a slash or a dot is used whole, because both
    // searches then give npos.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string base = job.input == "-" ? "stdin" : job.input.substr(job.input.find_last_of('/') + 1);
      path += "/" + base.substr(0, base.find_last_of('.')) + "-histogram.png";
    }
    Bitmap chart = drawHistogram(counts, which);
    if (!chart || !Kestrix_Save(KXF_PNG, chart.get(), path.c_str(), 0)) job.fail("cannot write the chart " + path);
  }
}

Command histogramCommand() {
  Command c;
  c.name = "histogram";
  c.summary = "count the levels of each channel of images";
  c.description =
      "Prints, for each INPUT, the smallest and largest level, the mean, median and\n"
      "standard deviation of the luminance and of the red, green and blue channels\n"
      "(--channel picks one); --json adds the 256 counts; --png draws them as a chart\n"
      "(a folder for several inputs).";
  c.examples = {"kestrix histogram photo.jpg", "kestrix histogram --channel red --json scan.png",
                "kestrix histogram --png chart.png photo.jpg"};
  c.shape = Shape::Reports;
  c.json = true;
  c.options = {{"channel", 0, "NAME", "all (default), luminance, red, green or blue",
                [](const std::string &v) {
                  if (v == "all") return;
                  for (const ChannelName &ch : kChannels)
                    if (v == ch.name) return;
                  throw UsageError("unknown channel '" + v + "' (all, luminance, red, green or blue)");
                }},
               {"png", 0, "FILE", "draw the counts as a PNG chart"},
               {"json", 0, "", "one JSON array, an object per file"}};
  c.groups = {kLoadGroup, kBatchGroup};
  c.prepare = [](Context &ctx) {
    struct stat st;
    // Several inputs written to one file name would replace each other's chart. The folder must
    // already exist, as nothing here creates it.
    if (ctx.has("png") && ctx.inputs.size() > 1 && !(stat(ctx.value("png").c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      throw UsageError("--png with several inputs takes an existing folder");
  };
  c.file = histogramFile;
  return c;
}

// ---- canvas -------------------------------------------------------------------

Command canvasCommand() {
  Command c;
  c.name = "canvas";
  c.summary = "add or remove borders around images";
  c.description =
      "Adds L, T, R and B pixels on the left, top, right and bottom of each INPUT\n"
      "(negative sizes cut that many away), filling new pixels with --color\n"
      "(#RGB, #RRGGBB or a colour name; black by default).";
  c.examples = {"kestrix canvas 10 10 10 10 --color white photo.jpg framed.jpg", "kestrix canvas -5 0 -5 0 *.png trimmed/"};
  c.operands = {{"L", "left border, pixels"}, {"T", "top border"}, {"R", "right border"}, {"B", "bottom border"}};
  c.options = {{"color", 0, "COLOUR", "fill colour of added borders", [](const std::string &v) { parseColour(v); }}};
  c.groups = kImageGroups;
  c.prepare = [](Context &ctx) {
    // Kept in the order left, top, right, bottom, which the image step relies on by index. The
    // range leaves out what an int cannot hold, so the casts there lose nothing.
    std::vector<long> borders;
    for (size_t i = 0; i < 4; ++i)
      borders.push_back(parseInteger(std::string(1, "LTRB"[i]), ctx.operands[i], -0x7FFFFFFF, 0x7FFFFFFF));
    ctx.state = borders;
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    const auto b = std::any_cast<std::vector<long>>(ctx.state);
    const long w = long(Kestrix_GetWidth(dib.get())), h = long(Kestrix_GetHeight(dib.get()));
    // Tested on the resulting size, so a cut on one side can be made up by a border on the other.
    // A width of 100 with -50 on the left and right leaves 0 and is refused.
    if (w + b[0] + b[2] <= 0 || h + b[1] + b[3] <= 0)
      job.fail("the borders remove the whole picture (" + std::to_string(w) + "x" + std::to_string(h) + ")");
    RGBQUAD colour = ctx.has("color") ? parseColour(ctx.value("color")) : RGBQUAD{0, 0, 0, 0};
    // Set for a parsed colour and for the default black alike, whose literal has 0 in this byte.
    colour.rgbReserved = 255;
    Bitmap out(Kestrix_EnlargeCanvas(dib.get(), int(b[0]), int(b[1]), int(b[2]), int(b[3]), &colour, 0));
    if (!out) job.fail("cannot take these borders");
    return out;
  };
  return c;
}

// ---- demo ---------------------------------------------------------------------

// A generated HDR scene (a sky four decades brighter than its shade) mapped
// by each operator.
int demoToneMapping(KXBITMAP *, const std::string &dir) {
  const int w = 256, h = 192;
  Bitmap scene(Kestrix_AllocateT(KXT_RGBF, w, h, 96, 0, 0, 0));
  if (!scene) return 1;
  for (int y = 0; y < h; ++y) {
    float *p = reinterpret_cast<float *>(Kestrix_GetScanLine(scene.get(), y));
    for (int x = 0; x < w; ++x) {
      // Rows above the middle one get a sky that waves between 100 and 300; the rest get 0 and
      // show only the ground.
      const float sky = y > h / 2 ? 200.0f * (1.0f + 0.5f * std::sin(x * 0.05f)) : 0.0f;
      // A checkerboard of 16-pixel tiles, 0.05 in the dark ones and 0.55 in the light ones.
      const float ground = 0.05f + 0.5f * float((x / 16 + y / 16) % 2);
      // A disc of radius sqrt(120), about 11 pixels, around (190, 160), well inside the sky and
      // far brighter than it.
      const float sun = (x - 190) * (x - 190) + (y - 160) * (y - 160) < 120 ? 20000.0f : 0.0f;
      p[3 * x] = sky * 0.8f + ground + sun;
      p[3 * x + 1] = sky * 0.9f + ground * 0.8f + sun;
      p[3 * x + 2] = sky + ground * 0.5f + sun * 0.9f;
    }
  }
  std::puts("tone mapping: a generated high-dynamic-range scene to 24 bits");
  int failures = 0;
  for (const Operator &op : kOperators) {
    Bitmap out(Kestrix_ToneMapping(scene.get(), op.tmo, 0, 0));
    const std::string path = dir + "/tonemap-" + op.name + ".png";
    // A null result skips the save and counts as a failure, and the loop still goes on to the next
    // operator.
    const bool ok = out && Kestrix_Save(KXF_PNG, out.get(), path.c_str(), 0);
    std::printf("  %-9s %s   %s\n", op.name, ok ? "ok" : "failed", path.c_str());
    failures += ok ? 0 : 1;
  }
  return failures;
}

// Kept below kImageGroups, which three of these commands copy while being built; initialisation
// runs from top to bottom.
const Registrar kTonemap(tonemapCommand());
const Registrar kAdjust(adjustCommand());
const Registrar kHistogram(histogramCommand());
const Registrar kCanvas(canvasCommand());
const DemoRegistrar kDemo(demoToneMapping);

}  // namespace
