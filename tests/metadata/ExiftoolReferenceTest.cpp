// The Exif, IPTC and tag-text paths end to end against exiftool as the reference reader:
// files it wrote, and camera files of the public corpus, must read the same here. Kept apart
// from the per-source tests because each case crosses the JPEG codec, both readers and the
// tag text at once.
#include "metadata/Exif.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<BYTE>;

// One line of `exiftool -s -n -G1 -a -H`: "[Group]  0x010f Make  : Canon".
struct RefTag {
  // Text between the square brackets. With -G1 it is the exact directory, such as IFD0 or ExifIFD,
  // and kGroups turns it into one of our models.
  std::string group;
  // Read from the hexadecimal column. For IPTC it is the dataset number alone, so the record
  // number has to be added before it can match one of our ids.
  unsigned id;
  std::string name;
  // Everything after the first " : ", untrimmed; a later " : " stays part of the value.
  std::string value;
};

// Drops trailing spaces and NULs, so that a text padded to a fixed width equals the same text
// without padding. Tabs and line ends stay. The comparisons apply it to both sides.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Runs exiftool on the file and parses the listing it prints. The exit status is not looked at: a
// failed run gives an empty or shorter list, so a caller has to check that what it needs is there.
// The file name goes between single quotes in a shell command and must not contain one.
std::vector<RefTag> exiftoolTags(const std::string &file) {
  // A private temporary: the scratch directory is emptied on every scratchDir() call, and
  // the corpus is read-only.
  char out[] = "/tmp/kx-exiftool-XXXXXX";
  // mkstemp creates the file and writes its real name into out. The descriptor can be closed at
  // once, because the shell opens the file again by name.
  const int fd = mkstemp(out);
  if (fd < 0) return {};
  ::close(fd);
  // The ';' separator is the one our IPTC reader puts between list items, so a whole list can be
  // compared as one string. Because of -a, a tag that occurs twice gives two rows.
  kxtest::run("exiftool -s -n -G1 -a -H -sep ';' '" + file + "' > '" + out + "' 2>/dev/null");
  Bytes text = kxtest::readFile(out);
  unlink(out);
  std::istringstream in(std::string(text.begin(), text.end()));
  std::vector<RefTag> tags;
  for (std::string line; std::getline(in, line);) {
    // The length test comes first, so line[0] is not read on an empty line.
    if (line.size() < 4 || line[0] != '[') continue;
    size_t close = line.find(']');
    size_t colon = line.find(" : ");
    if (close == std::string::npos || colon == std::string::npos) continue;
    // The part between ']' and " : " holds the id and the padded name, and stream extraction
    // swallows the padding. "[IFD0]  0x010f Make   : Canon" gives the id "0x010f", the name "Make"
    // and the value "Canon".
    std::istringstream fields(line.substr(close + 1, colon - close - 1));
    std::string id, name;
    fields >> id >> name;
    // Rows whose tag has no numeric id are dropped here; std::stoul would throw on a column that
    // holds no number.
    if (id.compare(0, 2, "0x") != 0) continue;
    tags.push_back({line.substr(1, close - 1), unsigned(std::stoul(id, nullptr, 16)), name,
                    line.substr(colon + 3)});
  }
  return tags;
}

// Answers the first match in exiftool's order, so a repeated name hides its later rows. The
// pointer leads into the caller's vector and is valid while that vector is unchanged.
const RefTag *refByName(const std::vector<RefTag> &tags, const std::string &group,
                        const std::string &name) {
  for (const RefTag &t : tags) {
    if (t.group == group && t.name == name) return &t;
  }
  return nullptr;
}

// Walks the whole model, since the other lookup, tagByKey, needs our name for the tag and this one
// has just the number. Null means that the model is empty or has no such id. Callers go on using
// the tag after the search is closed and do not delete it.
KXTAG *tagById(KXBITMAP *dib, KESTRIX_MDMODEL model, unsigned id) {
  KXTAG *tag = nullptr, *found = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(model, dib, &tag);
  if (!find) return nullptr;
  // The first tag was already delivered by the call that opened the search, so it is tested before
  // moving on. The loop condition looks at found first and thus does not step past a hit.
  do {
    if (Kestrix_GetTagID(tag) == id) found = tag;
  } while (!found && Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
  return found;
}

// The result of the call is dropped: tag starts out null, and callers read null as "no such key".
KXTAG *tagByKey(KXBITMAP *dib, KESTRIX_MDMODEL model, const std::string &key) {
  KXTAG *tag = nullptr;
  Kestrix_GetMetadata(model, dib, key.c_str(), &tag);
  return tag;
}

// Splits at white space and gives one number per word, so the size of the result is the word count
// even when a word is no number. "2 3 0 0" gives four numbers; "undef" gives a single 0 and clears
// the flag. Empty text gives no numbers and leaves the flag true.
std::vector<double> numbersIn(const std::string &text, bool *allNumbers) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string word;
  *allNumbers = true;
  while (in >> word) {
    char *end = nullptr;
    double v = std::strtod(word.c_str(), &end);
    // Two ways to fail: nothing was converted at all, or something is left over, as in "1/60",
    // where strtod stops at the slash.
    if (end == word.c_str() || *end != '\0') *allNumbers = false;
    out.push_back(v);
  }
  return out;
}

// The tag's values as numbers: integers as they are, rationals as quotients.
std::vector<double> numbersOf(KXTAG *tag) {
  const BYTE *v = static_cast<const BYTE *>(Kestrix_GetTagValue(tag));
  const DWORD count = Kestrix_GetTagCount(tag);
  // The loop runs over the count, but each element is read only if it ends within the byte length.
  // A tag whose count promises more than its bytes hold therefore gives fewer numbers, which
  // compareValue then reports as another shape.
  const DWORD length = Kestrix_GetTagLength(tag);
  std::vector<double> out;
  // The second argument carries nothing but the type to read. Copying with memcpy avoids any
  // demand on the alignment of the value, and the bytes are taken in the machine's own order.
  auto read = [&](DWORD at, auto sample) {
    decltype(sample) x;
    std::memcpy(&x, v + at, sizeof x);
    return x;
  };
  for (DWORD i = 0; i < count; ++i) {
    switch (Kestrix_GetTagType(tag)) {
      case KXDT_BYTE:
      case KXDT_UNDEFINED:
        if (i < length) out.push_back(v[i]);
        break;
      case KXDT_SBYTE:
        // The cast brings back the sign: the byte 0xFF becomes -1, not 255.
        if (i < length) out.push_back(int8_t(v[i]));
        break;
      case KXDT_SHORT:
        if (2 * i + 2 <= length) out.push_back(read(2 * i, uint16_t()));
        break;
      case KXDT_SSHORT:
        if (2 * i + 2 <= length) out.push_back(read(2 * i, int16_t()));
        break;
      case KXDT_LONG:
        if (4 * i + 4 <= length) out.push_back(read(4 * i, uint32_t()));
        break;
      case KXDT_SLONG:
        if (4 * i + 4 <= length) out.push_back(read(4 * i, int32_t()));
        break;
      case KXDT_RATIONAL:
        if (8 * i + 8 <= length) {
          // Numerator first, denominator four bytes later, divided as doubles: 28 and 10 give 2.8.
          // A zero denominator gives an infinity or a NaN instead of a trap, and compareValue
          // looks for exactly that.
          out.push_back(double(read(8 * i, uint32_t())) / read(8 * i + 4, uint32_t()));
        }
        break;
      case KXDT_SRATIONAL:
        if (8 * i + 8 <= length) {
          // Both halves are signed here, so -2 over 3 stays negative.
          out.push_back(double(read(8 * i, int32_t())) / read(8 * i + 4, int32_t()));
        }
        break;
      case KXDT_FLOAT:
        if (4 * i + 4 <= length) out.push_back(read(4 * i, float()));
        break;
      case KXDT_DOUBLE:
        if (8 * i + 8 <= length) out.push_back(read(8 * i, double()));
        break;
      // Types without a numeric reading, text among them, add nothing.
      default: break;
    }
  }
  return out;
}

// The tolerance is absolute for references up to 1 and relative above: 1e-6 near 0.004, but 3e-4
// at 300. This absorbs the rounding in exiftool's decimal output. A NaN on either side is not
// close to anything. Inside this namespace the name hides the POSIX function, which has to be
// called as ::close.
bool close(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

// exiftool's value conversion turns a few rationals into something else even with -n.
std::vector<double> asExiftoolConverts(KESTRIX_MDMODEL model, unsigned id, std::vector<double> v) {
  const bool gpsDegrees = model == KXMD_EXIF_GPS && (id == 0x0002 || id == 0x0004 ||
                                                     id == 0x0014 || id == 0x0016);
  // Degrees, minutes and seconds become one decimal figure: 48, 30 and 0 give 48 + 30/60 + 0 =
  // 48.5. With a count other than three the values pass through unchanged and the comparison fails
  // on their number.
  if (gpsDegrees && v.size() == 3) return {v[0] + v[1] / 60 + v[2] / 3600};
  // An APEX aperture becomes an f-number, two to the power of half the value: a stored 4 gives
  // f/4.
  if (model == KXMD_EXIF_EXIF && (id == 0x9202 || id == 0x9205) && v.size() == 1) {
    return {std::pow(2.0, v[0] / 2)};
  }
  // An APEX shutter speed becomes seconds: a stored 6 gives 1/64, or 0.015625.
  if (model == KXMD_EXIF_EXIF && id == 0x9201 && v.size() == 1) return {std::pow(2.0, -v[0])};
  return v;
}

// An empty answer when our tag holds what exiftool reports, else what differs.
std::string compareValue(KESTRIX_MDMODEL model, KXTAG *tag, const RefTag &ref) {
  const WORD type = Kestrix_GetTagType(tag);
  const char *raw = static_cast<const char *>(Kestrix_GetTagValue(tag));
  const std::string theirs = rtrim(ref.value);
  // Our text is taken as a C string and so ends at its first NUL; a null value counts as empty
  // text.
  if (type == KXDT_ASCII) {
    std::string ours = rtrim(raw ? raw : "");
    return ours == theirs ? "" : "text '" + ours + "'";
  }
  if (model == KXMD_EXIF_GPS && ref.id == 0x0007) {
    // Time stamp: exiftool writes h:m:s, ours renders h:m:s.ss.
    std::string ours = Kestrix_TagToString(model, tag, nullptr);
    // The two sides start from different values so that a failed parse cannot pass as agreement:
    // two unreadable texts leave -1 against -2. When both parse, "12:34:56" and "12:34:56.00" give
    // the same three numbers.
    int h1 = -1, m1 = -1, h2 = -2, m2 = -2;
    double s1 = -1, s2 = -2;
    std::sscanf(ours.c_str(), "%d:%d:%lf", &h1, &m1, &s1);
    std::sscanf(theirs.c_str(), "%d:%d:%lf", &h2, &m2, &s2);
    return h1 == h2 && m1 == m2 && close(s1, s2) ? "" : "time '" + ours + "'";
  }
  bool numeric = false;
  std::vector<double> want = numbersIn(theirs, &numeric);
  const DWORD length = Kestrix_GetTagLength(tag);
  if (type == KXDT_UNDEFINED) {
    // Version fields and comments: the bytes as text (comments after their 8-byte character
    // code); other undefined values as their byte values.
    std::string ours(raw, raw + length);
    const bool comment = (model == KXMD_EXIF_EXIF && ref.id == 0x9286) ||
                         (model == KXMD_EXIF_GPS && (ref.id == 0x001B || ref.id == 0x001C));
    // A comment of eight bytes or fewer has no text after its code. The test also keeps substr
    // from throwing on a start beyond the end.
    if (comment) ours = length > 8 ? ours.substr(8) : "";
    // Text counts up to the first NUL. If there is none, find answers npos and substr keeps the
    // whole string.
    ours = rtrim(ours.substr(0, ours.find('\0')));
    // A match as text settles it. Otherwise the value gets a second chance below, provided the
    // reference consists of numbers: the bytes 1, 2, 3, 0 do not read as the text "1 2 3 0", but
    // they agree as four numbers.
    if (ours == theirs) return "";
    if (!numeric) return "bytes '" + ours + "'";
  }
  std::vector<double> ours = asExiftoolConverts(model, ref.id, numbersOf(tag));
  // A zero denominator, which exiftool calls undefined.
  if (theirs == "undef" && ours.size() == 1 && !std::isfinite(ours[0])) return "";
  // The sizes must agree before the loop, which uses one index for both vectors.
  if (!numeric || ours.size() != want.size()) return "numbers of another shape";
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!close(ours[i], want[i])) return "value " + std::to_string(ours[i]);
  }
  return "";
}

// Links an exiftool group to the model that holds the same directory here. Rows from a group that
// is not listed are passed over by expectSameAsExiftool; maker notes are among them and are
// checked by CameraFiles through noteGroup instead.
struct GroupModel {
  const char *group;
  KESTRIX_MDMODEL model;
};
const GroupModel kGroups[] = {{"IFD0", KXMD_EXIF_MAIN},
                              {"ExifIFD", KXMD_EXIF_EXIF},
                              {"GPS", KXMD_EXIF_GPS},
                              {"InteropIFD", KXMD_EXIF_INTEROP},
                              {"IPTC", KXMD_IPTC}};

// Ids whose text the Exif renderer interprets (names for codes, units, APEX): the reference
// prints the bare numbers there, so the two texts are not meant to agree.
bool interpreted(KESTRIX_MDMODEL model, unsigned id) {
  // GPS, interoperability and IPTC text is not on the list of exceptions, so for those models the
  // answer is false whatever the id.
  if (model != KXMD_EXIF_MAIN && model != KXMD_EXIF_EXIF) return false;
  static const unsigned kIds[] = {0x0103, 0x0112, 0x0128, 0x0213, 0x0214, 0x829A, 0x829D,
                                  0x8822, 0x8827, 0x9101, 0x9102, 0x9201, 0x9202, 0x9205,
                                  0x9206, 0x9207, 0x9208, 0x9209, 0x920A, 0x9286, 0xA001,
                                  0xA210, 0xA217, 0xA300, 0xA301, 0xA405};
  for (unsigned k : kIds) {
    if (k == id) return true;
  }
  return id >= 0xA401 && id <= 0xA40C;
}

// Every tag exiftool reports in the Exif, GPS, interoperability and IPTC directories exists
// here under the same id with the same value; GPS and IPTC names agree too; tag text agrees
// wherever neither side interprets the value. Answers how many tags were compared.
int expectSameAsExiftool(KXBITMAP *dib, const std::vector<RefTag> &ref, const std::string &what) {
  // Counts the tags found on both sides, whether or not their values agree. Callers check it
  // against a lower bound, since an empty reference list would otherwise pass without a single
  // comparison.
  int compared = 0;
  for (const RefTag &r : ref) {
    for (const GroupModel &g : kGroups) {
      if (r.group != g.group) continue;
      SCOPED_TRACE(what + ": " + r.group + ":" + r.name + " = '" + r.value + "'");
      // exiftool reports just the dataset number, while our ids carry the record in the high byte:
      // Keywords is 0x19 there and 0x0219 here.
      const unsigned id = g.model == KXMD_IPTC ? 0x0200 | r.id : r.id;
      // exiftool decodes the CFA pattern's dimensions and colours into its own list.
      if (g.model == KXMD_EXIF_EXIF && id == 0xA302) continue;
      KXTAG *tag = tagById(dib, g.model, id);
      if (!tag) {
        // Not fatal, so one run reports all the missing tags and not just the first.
        ADD_FAILURE() << "missing";
        continue;
      }
      ++compared;
      std::string diff = compareValue(g.model, tag, r);
      EXPECT_EQ(diff, "");
      // For the other models the names may rightly differ, as ISO and ISOSpeedRatings do in
      // kWritten, and the shared id is what counts.
      if (g.model == KXMD_EXIF_GPS || g.model == KXMD_IPTC) {
        EXPECT_STREQ(Kestrix_GetTagKey(tag), r.name.c_str());
      }
      const WORD type = Kestrix_GetTagType(tag);
      const bool textual = type == KXDT_ASCII;
      const bool integral = type == KXDT_BYTE || type == KXDT_SHORT || type == KXDT_LONG ||
                            type == KXDT_SBYTE || type == KXDT_SSHORT || type == KXDT_SLONG;
      // Rationals, floating-point and undefined values are left to compareValue, which allows for
      // rounding. Text and integers have to match character by character. The GPS time stamp is
      // excluded because the two sides write its seconds differently.
      if ((textual || integral) && !interpreted(g.model, id) &&
          !(g.model == KXMD_EXIF_GPS && id == 0x0007)) {
        const char *text = Kestrix_TagToString(g.model, tag, nullptr);
        EXPECT_EQ(rtrim(text ? text : ""), rtrim(r.value)) << "tag text";
      }
    }
  }
  return compared;
}

// ImageMagick's convert makes the blank JPEG that exiftool then tags. The camera file tests start
// from existing pictures and ask for exiftool alone.
bool haveTools() { return kxtest::haveTool("exiftool") && kxtest::haveTool("convert"); }

// ---- files written by exiftool ----

// Tags written into a small JPEG, with the name each side gives them where they differ:
// the names users look tags up by must reach the same ids.
struct Written {
  // Put between single quotes on the command line, so blanks and parentheses reach exiftool within
  // one argument.
  const char *assign;        // exiftool argument
  const char *group;         // exiftool group
  const char *theirName;
  KESTRIX_MDMODEL model;
  // Key in our model for the same id: exiftool's ModifyDate, for example, is DateTime here.
  const char *ourName;
};

// Two rows with the same name add two items to one list, which both sides then report as a single
// joined tag. The order of such rows is the order of the items and is checked by the tests.
const Written kWritten[] = {
    {"-Make=Canon", "IFD0", "Make", KXMD_EXIF_MAIN, "Make"},
    {"-Model=Canon EOS 5D", "IFD0", "Model", KXMD_EXIF_MAIN, "Model"},
    {"-ModifyDate=2024:05:06 07:08:09", "IFD0", "ModifyDate", KXMD_EXIF_MAIN, "DateTime"},
    {"-Orientation#=6", "IFD0", "Orientation", KXMD_EXIF_MAIN, "Orientation"},
    {"-XResolution=300", "IFD0", "XResolution", KXMD_EXIF_MAIN, "XResolution"},
    {"-Artist=Ann Lee", "IFD0", "Artist", KXMD_EXIF_MAIN, "Artist"},
    {"-Copyright=(c) nobody", "IFD0", "Copyright", KXMD_EXIF_MAIN, "Copyright"},
    {"-ExposureTime=1/250", "ExifIFD", "ExposureTime", KXMD_EXIF_EXIF, "ExposureTime"},
    {"-FNumber=5.6", "ExifIFD", "FNumber", KXMD_EXIF_EXIF, "FNumber"},
    {"-ISO=32", "ExifIFD", "ISO", KXMD_EXIF_EXIF, "ISOSpeedRatings"},
    {"-ShutterSpeedValue=1/60", "ExifIFD", "ShutterSpeedValue", KXMD_EXIF_EXIF,
     "ShutterSpeedValue"},
    {"-ApertureValue=2.8", "ExifIFD", "ApertureValue", KXMD_EXIF_EXIF, "ApertureValue"},
    {"-ExifIFD:Flash#=8", "ExifIFD", "Flash", KXMD_EXIF_EXIF, "Flash"},
    {"-ExposureCompensation=-2/3", "ExifIFD", "ExposureCompensation", KXMD_EXIF_EXIF,
     "ExposureBiasValue"},
    {"-FocalLength=35", "ExifIFD", "FocalLength", KXMD_EXIF_EXIF, "FocalLength"},
    {"-DateTimeOriginal=2024:05:06 07:08:09", "ExifIFD", "DateTimeOriginal", KXMD_EXIF_EXIF,
     "DateTimeOriginal"},
    {"-SubSecTimeOriginal=42", "ExifIFD", "SubSecTimeOriginal", KXMD_EXIF_EXIF,
     "SubSecTimeOriginal"},
    {"-ExifImageWidth=640", "ExifIFD", "ExifImageWidth", KXMD_EXIF_EXIF, "PixelXDimension"},
    {"-UserComment=hello there", "ExifIFD", "UserComment", KXMD_EXIF_EXIF, "UserComment"},
    {"-LensModel=EF 50mm f/1.8", "ExifIFD", "LensModel", KXMD_EXIF_EXIF, "LensModel"},
    {"-GPSVersionID=2 3 0 0", "GPS", "GPSVersionID", KXMD_EXIF_GPS, "GPSVersionID"},
    {"-GPSLatitude=48.5", "GPS", "GPSLatitude", KXMD_EXIF_GPS, "GPSLatitude"},
    {"-GPSLatitudeRef=N", "GPS", "GPSLatitudeRef", KXMD_EXIF_GPS, "GPSLatitudeRef"},
    {"-GPSLongitude=2.2945", "GPS", "GPSLongitude", KXMD_EXIF_GPS, "GPSLongitude"},
    {"-GPSLongitudeRef=W", "GPS", "GPSLongitudeRef", KXMD_EXIF_GPS, "GPSLongitudeRef"},
    {"-GPSAltitude=35.5", "GPS", "GPSAltitude", KXMD_EXIF_GPS, "GPSAltitude"},
    {"-GPSAltitudeRef=1", "GPS", "GPSAltitudeRef", KXMD_EXIF_GPS, "GPSAltitudeRef"},
    {"-GPSTimeStamp=12:34:56", "GPS", "GPSTimeStamp", KXMD_EXIF_GPS, "GPSTimeStamp"},
    {"-GPSDateStamp=2024:05:06", "GPS", "GPSDateStamp", KXMD_EXIF_GPS, "GPSDateStamp"},
    {"-GPSMapDatum=WGS-84", "GPS", "GPSMapDatum", KXMD_EXIF_GPS, "GPSMapDatum"},
    {"-InteropIndex=R98", "InteropIFD", "InteropIndex", KXMD_EXIF_INTEROP,
     "InteroperabilityIndex"},
    {"-InteropVersion=0100", "InteropIFD", "InteropVersion", KXMD_EXIF_INTEROP,
     "InteroperabilityVersion"},
    {"-IPTC:Keywords=sun", "IPTC", "Keywords", KXMD_IPTC, "Keywords"},
    {"-IPTC:Keywords=beach", "IPTC", "Keywords", KXMD_IPTC, "Keywords"},
    {"-IPTC:City=Paris", "IPTC", "City", KXMD_IPTC, "City"},
    {"-IPTC:By-line=Ann Lee", "IPTC", "By-line", KXMD_IPTC, "By-line"},
    {"-IPTC:By-line=Bo Ek", "IPTC", "By-line", KXMD_IPTC, "By-line"},
    {"-IPTC:Contact=a@example.org", "IPTC", "Contact", KXMD_IPTC, "Contact"},
    {"-IPTC:Contact=b@example.org", "IPTC", "Contact", KXMD_IPTC, "Contact"},
    {"-IPTC:Caption-Abstract=Two words", "IPTC", "Caption-Abstract", KXMD_IPTC,
     "Caption-Abstract"},
    {"-IPTC:ObjectName=Test card", "IPTC", "ObjectName", KXMD_IPTC, "ObjectName"},
    {"-IPTC:Urgency=5", "IPTC", "Urgency", KXMD_IPTC, "Urgency"},
    {"-IPTC:SupplementalCategories=one", "IPTC", "SupplementalCategories", KXMD_IPTC,
     "SupplementalCategories"},
    {"-IPTC:SupplementalCategories=two", "IPTC", "SupplementalCategories", KXMD_IPTC,
     "SupplementalCategories"},
};

// Builds a tagged JPEG for each test and keeps exiftool's reading of it as the reference. The
// parameter selects the byte order of the Exif block: true for big-endian, false for
// little-endian.
class ExiftoolWritten : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "exiftool or ImageMagick not available";
    if (!Kestrix_KXFSupportsReading(KXF_JPEG)) GTEST_SKIP() << "no JPEG reader registered";
    // Called once and remembered, because another call would empty the directory together with the
    // files made here.
    dir_ = kxtest::scratchDir();
    file_ = dir_ + "/tagged.jpg";
    ASSERT_EQ(kxtest::run("convert -size 16x8 xc:gray '" + dir_ + "/plain.jpg'"), 0);
    std::string cmd = std::string("exiftool -q -ExifByteOrder=") +
                      (GetParam() ? "Big-endian" : "Little-endian");
    for (const Written &w : kWritten) cmd += std::string(" '") + w.assign + "'";
    cmd += " -o '" + file_ + "' '" + dir_ + "/plain.jpg'";
    ASSERT_EQ(kxtest::run(cmd), 0) << cmd;
    // Read once, before the library touches the file, so the later checks compare against what
    // exiftool itself wrote.
    ref_ = exiftoolTags(file_);
    ASSERT_FALSE(ref_.empty());
  }
  std::string dir_, file_;
  std::vector<RefTag> ref_;
};

TEST_P(ExiftoolWritten, EveryDirectoryReadsAsExiftoolReadsIt) {
  kxtest::Bitmap dib(Kestrix_Load(KXF_JPEG, file_.c_str(), 0));
  ASSERT_NE(dib, nullptr);
  int compared = expectSameAsExiftool(dib.get(), ref_, "written");
  // The table has 44 rows but 40 distinct tags, since four lists take two rows each. Reaching 42
  // therefore also takes tags that exiftool adds unasked, such as ApplicationRecordVersion.
  EXPECT_GE(compared, int(sizeof kWritten / sizeof kWritten[0]) - 2);

  for (const Written &w : kWritten) {
    SCOPED_TRACE(w.assign);
    // The general comparison goes by id; this loop goes by name. It makes sure that our key leads
    // to the tag exiftool knows under its own name, with the same id.
    const RefTag *r = refByName(ref_, w.group, w.theirName);
    ASSERT_NE(r, nullptr) << "exiftool did not write it";
    KXTAG *tag = tagByKey(dib.get(), w.model, w.ourName);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(Kestrix_GetTagID(tag), w.model == KXMD_IPTC ? 0x0200 | r->id : r->id);
  }
  // Lists come joined in file order, as exiftool lists them with the same separator.
  EXPECT_STREQ(Kestrix_TagToString(KXMD_IPTC, tagByKey(dib.get(), KXMD_IPTC, "Keywords"),
                                   nullptr),
               "sun;beach");
  EXPECT_STREQ(Kestrix_TagToString(KXMD_IPTC, tagByKey(dib.get(), KXMD_IPTC, "By-line"), nullptr),
               "Ann Lee;Bo Ek");
}

// exiftool's printed value (not -n): "1/60", "2.8", "32".
std::string exiftoolPrinted(const std::string &file, const char *tag) {
  // Same temporary file scheme as in exiftoolTags. An empty answer stands for a missing tag as
  // well as for a failed run.
  char out[] = "/tmp/kx-exiftool-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return "";
  ::close(fd);
  kxtest::run(std::string("exiftool -s3 -") + tag + " '" + file + "' > '" + out + "' 2>/dev/null");
  Bytes text = kxtest::readFile(out);
  unlink(out);
  std::string s(text.begin(), text.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tag text of the exposure values as exiftool prints them, our units added: APEX values
// turned into times and f-numbers, the ISO speed as stored.
struct ExposureText {
  // The group prefix matters: a maker note can hold an ISO of its own, and the value wanted is the
  // one from the Exif directory.
  const char *theirTag;
  const char *ourKey;
  const char *prefix;
  // Prefix and suffix are put around exiftool's text: 5.6 has to read "F5.6" here and 1/250 has to
  // read "1/250 sec".
  const char *suffix;
};
const ExposureText kExposureTexts[] = {
    {"ExifIFD:ShutterSpeedValue", "ShutterSpeedValue", "", " sec"},
    {"ExifIFD:ExposureTime", "ExposureTime", "", " sec"},
    {"ExifIFD:ApertureValue", "ApertureValue", "F", ""},
    {"ExifIFD:MaxApertureValue", "MaxApertureValue", "F", ""},
    {"ExifIFD:FNumber", "FNumber", "F", ""},
    {"ExifIFD:ISO", "ISOSpeedRatings", "", ""},
    {"ExifIFD:FocalLength", "FocalLength", "", ""},
};

// Answers how many values were compared. A value absent on either side is passed over and is no
// failure, so a caller that knows what the file holds must check the count. The camera test
// ignores it, since cameras store different sets.
int expectExposureTextAsExiftool(KXBITMAP *dib, const std::string &file) {
  int compared = 0;
  for (const ExposureText &e : kExposureTexts) {
    const std::string theirs = exiftoolPrinted(file, e.theirTag);
    KXTAG *tag = tagByKey(dib, KXMD_EXIF_EXIF, e.ourKey);
    if (theirs.empty() || !tag) continue;
    ++compared;
    const char *ours = Kestrix_TagToString(KXMD_EXIF_EXIF, tag, nullptr);
    EXPECT_EQ(std::string(ours ? ours : ""), e.prefix + theirs + e.suffix) << file << " " << e.ourKey;
  }
  return compared;
}

TEST_P(ExiftoolWritten, ExposureTextReadsAsExiftoolPrintsIt) {
  kxtest::Bitmap dib(Kestrix_Load(KXF_JPEG, file_.c_str(), LOAD_NOPIXELS));
  ASSERT_NE(dib, nullptr);
  // Six of the seven rows are written by kWritten; MaxApertureValue is not.
  EXPECT_GE(expectExposureTextAsExiftool(dib.get(), file_), 4);
  // Fixed strings pin our wording even if exiftool's own output changes. The speed is stored as an
  // APEX value of about 5.907, and two to the power of minus that is 1/60 again.
  EXPECT_STREQ(Kestrix_TagToString(KXMD_EXIF_EXIF, tagByKey(dib.get(), KXMD_EXIF_EXIF, "ShutterSpeedValue"),
                                   nullptr),
               "1/60 sec");
  EXPECT_STREQ(Kestrix_TagToString(KXMD_EXIF_EXIF, tagByKey(dib.get(), KXMD_EXIF_EXIF, "ISOSpeedRatings"),
                                   nullptr),
               "32");
  EXPECT_STREQ(Kestrix_TagToString(KXMD_EXIF_EXIF, tagByKey(dib.get(), KXMD_EXIF_EXIF, "Flash"), nullptr),
               "Flash did not fire, compulsory flash mode");
}

// Saves the loaded bitmap and lets exiftool judge the new file, so an error made alike by our
// reader and our writer still shows.
TEST_P(ExiftoolWritten, IptcWeSaveReadsBackInExiftoolWithTheSameDatasets) {
  kxtest::Bitmap dib(Kestrix_Load(KXF_JPEG, file_.c_str(), 0));
  ASSERT_NE(dib, nullptr);
  const std::string ours = dir_ + "/ours.jpg";
  ASSERT_TRUE(Kestrix_Save(KXF_JPEG, dib.get(), ours.c_str(), 0));
  std::vector<RefTag> back = exiftoolTags(ours);
  // One row per name is enough for IPTC, because repeated datasets already arrive joined.
  std::map<std::string, std::string> before, after;
  for (const RefTag &r : ref_) {
    if (r.group == "IPTC") before[r.name] = r.value;
  }
  for (const RefTag &r : back) {
    if (r.group == "IPTC") after[r.name] = r.value;
  }
  // exiftool writes record version 4; ours regenerates 2.
  ASSERT_EQ(after["ApplicationRecordVersion"], "2");
  before.erase("ApplicationRecordVersion");
  after.erase("ApplicationRecordVersion");
  // Lists come back whole and in their order.
  EXPECT_EQ(after["Keywords"], "sun;beach");
  EXPECT_EQ(after["SupplementalCategories"], "one;two");
  EXPECT_EQ(after, before);

  // The rest of the metadata comes back as exiftool read it first.
  kxtest::Bitmap again(Kestrix_Load(KXF_JPEG, ours.c_str(), 0));
  ASSERT_NE(again, nullptr);
  // The reference for this last step is exiftool's reading of the saved file. IPTC rows are left
  // out because the maps have covered them.
  std::vector<RefTag> exifOnly;
  for (const RefTag &r : back) {
    if (r.group != "IPTC") exifOnly.push_back(r);
  }
  expectSameAsExiftool(again.get(), exifOnly, "saved");
}

INSTANTIATE_TEST_SUITE_P(Orders, ExiftoolWritten, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return i.param ? "BigEndian" : "LittleEndian";
                         });

// ---- camera files of the public corpus ----

// Per maker, maker-note tags whose names the two tables share.
struct CameraCase {
  const char *folder;
  // Matched against the end of the corpus path, so folders or prefixes in front of it do not
  // matter.
  const char *file;
  const char *extract;     // exiftool tag holding the JPEG inside a raw file, or null
  const char *noteGroup;   // exiftool's maker-note group when we read the note, else null
  bool noteKept;           // a note of a layout we do not read: one MakerNote tag
  // Names spelled alike on both sides, so one string serves both lookups. Empty where the note is
  // not read.
  std::vector<const char *> noteTags;
};

// Three outcomes are covered: a note read into tags of its own, a note kept whole as one MakerNote
// tag, and files with noteGroup null and noteKept false, where no MakerNote tag may appear.
const CameraCase kCameras[] = {
    {"JPEG", "exiftool__NikonD2Hs.jpg", nullptr, "Nikon", false,
     {"MakerNoteVersion", "ISO", "Quality", "WhiteBalance", "Sharpness", "FocusMode",
      "FlashSetting", "SerialNumber", "ImageBoundary", "ExposureBracketValue", "Lens",
      "LensType", "ColorSpace", "ShutterCount", "ImageCount", "SensorPixelSize",
      "HighISONoiseReduction", "ToneComp", "Saturation", "NoiseReduction"}},
    {"JPEG", "exiftool__Casio2.jpg", nullptr, "Casio", false,
     {"PreviewImageSize", "PreviewImageLength", "WhiteBalanceBias", "WhiteBalance",
      "AFPointPosition", "FlashDistance", "RecordMode", "ReleaseMode", "Quality", "FocusMode",
      "HometownCity", "BestShotMode", "ISO", "ColorMode"}},
    {"RAW", "exiftool__Panasonic.rw2", "JpgFromRaw", "Panasonic", false,
     {"ImageQuality", "FirmwareVersion", "WhiteBalance", "FocusMode", "ImageStabilization",
      "MacroMode", "ShootingMode", "Audio", "PanasonicExifVersion",
      "WBRedLevel", "WBGreenLevel", "WBBlueLevel", "Rotation", "SequenceNumber",
      "PanasonicImageWidth", "PanasonicImageHeight"}},
    {"JPEG", "exiftool__Sanyo.jpg", nullptr, nullptr, true, {}},
    {"JPEG", "exiftool__Google.jpg", nullptr, nullptr, false, {}},
    {"JPEG", "oiioimg__tahoe-gps.jpg", nullptr, nullptr, false, {}},
};

std::string corpusPath(const CameraCase &c) {
  for (const std::string &f : kxtest::corpusFiles(c.folder)) {
    // The length test keeps the subtraction in the next line from wrapping around when a path is
    // shorter than the name.
    if (f.size() >= std::strlen(c.file) &&
        f.compare(f.size() - std::strlen(c.file), std::string::npos, c.file) == 0) {
      return f;
    }
  }
  return "";
}

// APP1 payload of the first Exif segment of a JPEG file.
Bytes exifSegmentOf(const Bytes &jpeg) {
  // Starts behind the two-byte start-of-image marker and hops from segment to segment by their
  // lengths.
  size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
    BYTE marker = jpeg[p + 1];
    size_t len = size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
    // Stops at the start of scan, behind which compressed data follows, and at a length that is
    // below its own two bytes or runs past the end of the file.
    if (marker == 0xDA || len < 2 || p + 2 + len > jpeg.size()) break;
    // The signature has to be checked because other data, XMP for one, uses the same marker. A
    // length of 8 is the two length bytes plus the six of the signature.
    if (marker == 0xE1 && len >= 8 && std::memcmp(&jpeg[p + 4], "Exif\0\0", 6) == 0) {
      // The length counts itself but not the marker, so the payload runs from p + 4 to p + 2 +
      // len: a length of 16 leaves 14 bytes. The signature stays in front.
      return Bytes(jpeg.begin() + p + 4, jpeg.begin() + p + 2 + len);
    }
    p += 2 + len;
  }
  return {};
}

class CameraFiles : public ::testing::TestWithParam<CameraCase> {};

TEST_P(CameraFiles, ReadLikeExiftoolAndStayInsideTheBlock) {
  const CameraCase &c = GetParam();
  if (!kxtest::haveTool("exiftool")) GTEST_SKIP() << "exiftool not available";
  if (!Kestrix_KXFSupportsReading(KXF_JPEG)) GTEST_SKIP() << "no JPEG reader registered";
  std::string path = corpusPath(c);
  if (path.empty()) GTEST_SKIP() << "corpus file " << c.file << " absent";
  // For a raw file the embedded JPEG is extracted and path is pointed at it, so the reference and
  // our reader both see the extracted picture.
  if (c.extract) {
    const std::string jpeg = kxtest::scratchDir() + "/embedded.jpg";
    ASSERT_EQ(kxtest::run(std::string("exiftool -b -") + c.extract + " '" + path + "' > '" +
                          jpeg + "'"),
              0);
    path = jpeg;
  }
  std::vector<RefTag> ref = exiftoolTags(path);
  ASSERT_NE(refByName(ref, "IFD0", "Make"), nullptr) << "not a camera file";

  // Set up before the load, so the check for an empty log further down covers the reading as well
  // as the text conversions.
  kxtest::MessageLog log;
  kxtest::Bitmap dib(Kestrix_Load(KXF_JPEG, path.c_str(), LOAD_NOPIXELS));
  ASSERT_NE(dib, nullptr);
  EXPECT_GT(expectSameAsExiftool(dib.get(), ref, c.file), 20);
  // Their values were compared above; some phones write no IFD0 date, only the Exif one.
  EXPECT_NE(tagByKey(dib.get(), KXMD_EXIF_MAIN, "Make"), nullptr);
  EXPECT_NE(tagByKey(dib.get(), KXMD_EXIF_MAIN, "Model"), nullptr);
  EXPECT_TRUE(tagByKey(dib.get(), KXMD_EXIF_MAIN, "DateTime") ||
              tagByKey(dib.get(), KXMD_EXIF_EXIF, "DateTimeOriginal"));

  if (c.noteGroup) {
    EXPECT_GT(Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib.get()), 10u);
    // Once the note has been split into tags, the raw block must not be listed a second time.
    EXPECT_EQ(tagByKey(dib.get(), KXMD_EXIF_EXIF, "MakerNote"), nullptr);
    for (const char *name : c.noteTags) {
      SCOPED_TRACE(std::string(c.noteGroup) + ":" + name);
      const RefTag *r = refByName(ref, c.noteGroup, name);
      ASSERT_NE(r, nullptr) << "exiftool does not report it";
      KXTAG *tag = tagByKey(dib.get(), KXMD_EXIF_MAKERNOTE, name);
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(Kestrix_GetTagID(tag), r->id);
      EXPECT_EQ(compareValue(KXMD_EXIF_MAKERNOTE, tag, *r), "") << r->value;
    }
  } else {
    EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib.get()), 0u);
    KXTAG *note = tagByKey(dib.get(), KXMD_EXIF_EXIF, "MakerNote");
    EXPECT_EQ(note != nullptr, c.noteKept);
    if (note) {
      EXPECT_GT(Kestrix_GetTagLength(note), 8u);
    }
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // log.
  EXPECT_TRUE(log.entries().empty()) << log.entries().front().text;
  expectExposureTextAsExiftool(dib.get(), path);

  // The block alone in an exact-size buffer, whole and cut at every length: under the
  // sanitizer build any read past it fails here.
  const Bytes block = exifSegmentOf(kxtest::readFile(path));
  ASSERT_FALSE(block.empty());
  for (size_t n = block.size(); n > 0; --n) {
    // A fresh vector for each length puts the end of the allocation right at the cut, where the
    // sanitizer can notice a read beyond it.
    Bytes cut(block.begin(), block.begin() + n);
    kxtest::Bitmap bare(Kestrix_Allocate(1, 1, 24, 0, 0, 0));
    readExifBlock(bare.get(), cut.data(), cut.size());
    // Shortened blocks merely have to be survived. The whole block must give as many maker-note
    // tags as the path through the JPEG reader did.
    if (n == block.size()) {
      EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, bare.get()),
                Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib.get()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CameraFiles, ::testing::ValuesIn(kCameras),
                         [](const testing::TestParamInfo<CameraCase> &i) {
                           // "oiioimg__tahoe-gps.jpg" becomes "tahoe_gps". Each file name in the
                           // table must contain "__", as the cut is made two characters behind it.
                           // GoogleTest accepts just letters, digits and underscores in these
                           // names, and they must be unique.
                           std::string name = i.param.file;
                           name = name.substr(name.find("__") + 2);
                           name = name.substr(0, name.find('.'));
                           for (char &ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
