// Pages of multi-page files shared by extract, append and convert.
#pragma once

#include "Cli.h"

#include <string>

namespace cli {

// True when OUT holds one integer conversion (frame-%03d.png; %% is a percent
// sign). Any other use of % is refused with UsageError.
bool isPagePattern(const std::string &out);
// OUT with the page number filled in; OUT itself when it is no pattern.
std::string pageOutput(const std::string &out, int page);

// Writes page `first` (or, when all, every page from it) of FILE to OUT, each
// in the format its name (or --to) gives, through ctx's steps and save options.
// A format without pages has one, page 0. Throws Failure naming the file.
void writePages(const Context &ctx, const std::string &file, const std::string &out, int first, bool all,
                bool composite);

// Adds FILES as pages of DOC (a document of format fif), replacing DOC when
// fresh, else appending to it. delayMs < 0 keeps each page's own timing.
// DOC is written only when every page was added. Throws Failure.
void gatherPages(const Context &ctx, const Args &files, const std::string &doc, KESTRIX_FORMAT fif, bool fresh,
                 long delayMs);

}  // namespace cli
