/*
 * Checks the lookups that turn a table number and tag id into a name, description or row, and a
 * name back into an id. Expected answers come from three sources: fixed values, the raw row arrays
 * walked up to their terminator, and the listing printed by exiftool when it is installed. The
 * tests share one library instance; the only registrations tried are ones it must refuse, so its
 * contents stay the same whatever order the tests run in.
 */
#include "metadata/TagLib.h"
#include "metadata/TagTables.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// Copies the name into a string before the local buffer goes away, since the name of an unknown id
// is formatted into that buffer. "Tag 0x1234" needs 11 bytes with its terminator, so 16 are
// enough.
std::string nameOf(int table, WORD id) {
  char buffer[16];
  return TagLibrary::shared().fieldNameOf(table, id, buffer);
}

TEST(TagLibrary, IptcLookupsAndUnknownRows) {
  TagLibrary &lib = TagLibrary::shared();
  EXPECT_EQ(lib.idOfFieldName(TABLE_IPTC, "Keywords"), 0x0219);
  // Field names match case-sensitively; a wrong case and an unknown table both answer -1.
  EXPECT_EQ(lib.idOfFieldName(TABLE_IPTC, "keywords"), -1);
  EXPECT_EQ(lib.idOfFieldName(99, "Keywords"), -1);
  char buffer[16];
  EXPECT_EQ(std::string(lib.fieldNameOf(TABLE_MAIN_IFD, 0x00AB, buffer)), "Tag 0x00AB");
  EXPECT_EQ(nameOf(TABLE_MAIN_IFD, 0x1234), "Tag 0x1234");
  // An unknown id has no stored name, so without a buffer to format one into the answer is null.
  EXPECT_EQ(lib.fieldNameOf(TABLE_MAIN_IFD, 0x00AB, nullptr), nullptr);
  EXPECT_FALSE(lib.registerTable(TABLE_IPTC, nullptr));
  // The table is already loaded, so even its own rows are refused a second time.
  EXPECT_FALSE(lib.registerTable(TABLE_GPS_IFD, tagTableRows(TABLE_GPS_IFD)));
  EXPECT_EQ(TagLibrary::modelOfTable(12), KXMD_EXIF_MAKERNOTE);
  EXPECT_EQ(TagLibrary::modelOfTable(24), KXMD_NODATA);
  EXPECT_EQ(TagLibrary::modelOfTable(TABLE_IPTC), KXMD_IPTC);
}

// Row counts catch a table cut short or a row lost while generating; unique ids catch a row
// silently shadowed by a later one with the same id.
TEST(TagLibrary, EveryTableIsCompleteWithUniqueIds) {
  // Counts leave out the terminating row. Adding or removing a row in a table means changing its
  // number here.
  const std::map<int, int> expectedRows = {
      {TABLE_MAIN_IFD, 115},   {TABLE_EXIF_IFD, 115},    {TABLE_GPS_IFD, 31},
      {TABLE_INTEROP_IFD, 5},  {TABLE_MN_CANON, 211},    {TABLE_MN_CASIO1, 18},
      {TABLE_MN_CASIO2, 46},   {TABLE_MN_FUJIFILM, 39},  {TABLE_MN_KYOCERA, 2},
      {TABLE_MN_MINOLTA, 27},  {TABLE_MN_NIKON1, 9},     {TABLE_MN_NIKON2, 24},
      {TABLE_MN_NIKON3, 90},   {TABLE_MN_OLYMPUS, 101},  {TABLE_MN_PANASONIC, 73},
      {TABLE_MN_ASAHI, 14},    {TABLE_MN_PENTAX, 124},   {TABLE_MN_SONY, 49},
      {TABLE_MN_SIGMA_SD1, 40}, {TABLE_MN_SIGMA, 42},    {TABLE_IPTC, 68},
      {TABLE_GEOTIFF, 8},      {TABLE_ANIMATION, 10}};
  for (const auto &[table, rows] : expectedRows) {
    SCOPED_TRACE(table);
    const TagRow *r = tagTableRows(table);
    ASSERT_NE(r, nullptr);
    std::set<WORD> ids;
    int n = 0;
    // The end is marked by a null name, not by id 0, which some tables use for a real row.
    for (; r->fieldName; ++r, ++n) {
      EXPECT_TRUE(ids.insert(r->id).second) << "duplicate id " << r->id;
      EXPECT_NE(r->fieldName[0], '\0');
      // Compares addresses: the library must hand out the table's own row, not a copy or another
      // row with the same id.
      EXPECT_EQ(TagLibrary::shared().lookupRow(table, r->id), r);
    }
    EXPECT_EQ(n, rows);
  }
  // Table numbers just outside the valid range yield null instead of an empty array.
  EXPECT_EQ(tagTableRows(0), nullptr);
  EXPECT_EQ(tagTableRows(24), nullptr);
}

TEST(TagLibrary, RowsThatLookLikeEdgesOfTheData) {
  TagLibrary &lib = TagLibrary::shared();
  // Id 0 is a real row, not the terminator.
  EXPECT_EQ(nameOf(TABLE_GPS_IFD, 0x0000), "GPSVersionID");
  EXPECT_STREQ(lib.descriptionOf(TABLE_GPS_IFD, 0x0000), "GPS tag version");
  EXPECT_EQ(nameOf(TABLE_MN_MINOLTA, 0x0000), "MakerNoteVersion");
  // The 31 GPS rows fill ids 0 to 0x1E, so 0x1F is the first to get a formatted name.
  EXPECT_EQ(nameOf(TABLE_GPS_IFD, 0x001E), "GPSDifferential");
  EXPECT_EQ(nameOf(TABLE_GPS_IFD, 0x001F), "Tag 0x001F");

  // A repeated name answers the lowest id; every repeat still resolves by id.
  EXPECT_EQ(lib.idOfFieldName(TABLE_MN_MINOLTA, "ImageStabilization"), 0x0018);
  for (WORD id : {0x0018, 0x0107, 0x0113}) EXPECT_EQ(nameOf(TABLE_MN_MINOLTA, id), "ImageStabilization");
  EXPECT_EQ(lib.idOfFieldName(TABLE_MN_NIKON3, "SerialNumber"), 0x001D);

  // Names keep their punctuation and blanks; descriptions come from the parentheses.
  EXPECT_EQ(nameOf(TABLE_MAIN_IFD, 0x83BB), "IPTC/NAA");
  EXPECT_EQ(nameOf(TABLE_MN_ASAHI, 0x1001), "Daylight Savings");
  EXPECT_EQ(nameOf(TABLE_MN_OLYMPUS, 0x1031), "SceneArea?");
  EXPECT_EQ(nameOf(TABLE_MN_CANON, 0xC119), "CameraSettings:FocalUnits");
  EXPECT_STREQ(lib.descriptionOf(TABLE_MN_CANON, 0xC119), "Focal Units per mm");
  EXPECT_STREQ(lib.descriptionOf(TABLE_MN_CANON, 0x00D0), "Offset of VRD 'recipe data' if it exists");
  EXPECT_EQ(lib.descriptionOf(TABLE_MN_CANON, 0xC101), nullptr);
  EXPECT_EQ(nameOf(TABLE_MN_CANON, 0xCE10), "SensorInfo:0x0010");
  EXPECT_EQ(nameOf(TABLE_GEOTIFF, 0x8480), "Intergraph TransformationMatrix");
  EXPECT_EQ(nameOf(TABLE_ANIMATION, 0x1005), "FrameTime");
  EXPECT_EQ(lib.descriptionOf(TABLE_MAIN_IFD, 0x010A), nullptr);  // "(none)" is no text
  EXPECT_STREQ(lib.descriptionOf(TABLE_MAIN_IFD, 0x9C9B), "Title tag used by Windows, encoded in UCS2");
}

// A row without text must answer null, not an empty string, so callers can test the pointer alone.
TEST(TagLibrary, GeoTiffRowsHaveNoDescription) {
  for (const TagRow *r = tagTableRows(TABLE_GEOTIFF); r->fieldName; ++r) {
    EXPECT_EQ(TagLibrary::shared().descriptionOf(TABLE_GEOTIFF, r->id), nullptr) << r->fieldName;
  }
}

TEST(TagLibrary, MainAndExifDirectoriesAnswerAlike) {
  TagLibrary &lib = TagLibrary::shared();
  // The counter is wider than WORD on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (unsigned id = 0; id <= 0xFFFF; ++id) {
    const TagRow *a = lib.lookupRow(TABLE_MAIN_IFD, static_cast<WORD>(id));
    const TagRow *b = lib.lookupRow(TABLE_EXIF_IFD, static_cast<WORD>(id));
    // Both directories must resolve to the very same row, or both to null for an unknown id. Being
    // fatal, it stops at the first mismatch instead of reporting up to 65536 of them.
    ASSERT_EQ(a, b) << std::hex << id;
  }
  EXPECT_EQ(lib.idOfFieldName(TABLE_EXIF_IFD, "LensModel"), 0xA434);
}

// An independent tool's names for ids where the two must agree (readers key tags by these,
// and users look them up by the same names).
TEST(TagLibrary, NamesAgreeWithExiftool) {
  if (!kxtest::haveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const std::string out = kxtest::scratchDir() + "/taginfo.xml";
  // -listx answers 1 ("No file specified") even when it printed the tables; the checks below
  // fail on an empty listing.
  kxtest::run("(exiftool -listx -exif:all -gps:all; exiftool -listx -iptc:all) > '" + out + "' 2>/dev/null");
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string xml = ss.str();

  // <table name='Exif::Main' ...> opens a table; <tag id='33434' name='ExposureTime' ...> rows.
  std::map<std::string, std::map<unsigned, std::string>> theirs;
  // Returns the text between the end of the marker and the next single quote. The marker carries
  // its own opening quote and must occur at or after from; "' name='" on the sample row above
  // gives ExposureTime.
  auto attribute = [&xml](size_t from, const char *name) {
    const size_t at = xml.find(name, from) + std::strlen(name);
    return xml.substr(at, xml.find('\'', at) - at);
  };
  // Holds the most recently opened table, so each tag row that follows is filed under it.
  std::string table;
  for (size_t pos = xml.find('<'); pos != std::string::npos; pos = xml.find('<', pos + 1)) {
    if (xml.compare(pos, 13, "<table name='") == 0) {
      table = attribute(pos, "<table name='");
    } else if (xml.compare(pos, 9, "<tag id='") == 0 && std::isdigit(static_cast<unsigned char>(xml[pos + 9]))) {
      // Ids are listed in decimal, so 33434 is stored as 0x829A. The digit test above keeps out
      // textual ids, on which stoul would throw. If an id is listed more than once, emplace keeps
      // the first name.
      theirs[table].emplace(std::stoul(attribute(pos, "<tag id='")), attribute(pos, "' name='"));
    }
  }
  // Stops here on an empty listing. Later lookups use operator[], which would quietly create blank
  // names and report a mismatch for each case.
  ASSERT_FALSE(theirs["Exif::Main"].empty());
  ASSERT_FALSE(theirs["GPS::Main"].empty());

  struct Case {
    int table;
    const char *theirTable;
    WORD id;
  };
  const Case cases[] = {
      {TABLE_MAIN_IFD, "Exif::Main", 0x010F},  {TABLE_MAIN_IFD, "Exif::Main", 0x0110},
      {TABLE_MAIN_IFD, "Exif::Main", 0x0112},  {TABLE_MAIN_IFD, "Exif::Main", 0x011A},
      {TABLE_MAIN_IFD, "Exif::Main", 0x0131},  {TABLE_MAIN_IFD, "Exif::Main", 0x829A},
      {TABLE_MAIN_IFD, "Exif::Main", 0x829D},  {TABLE_MAIN_IFD, "Exif::Main", 0x8822},
      {TABLE_MAIN_IFD, "Exif::Main", 0x9003},  {TABLE_MAIN_IFD, "Exif::Main", 0x9209},
      {TABLE_MAIN_IFD, "Exif::Main", 0x920A},  {TABLE_MAIN_IFD, "Exif::Main", 0x8298},
      {TABLE_MAIN_IFD, "Exif::Main", 0xA001},  {TABLE_MAIN_IFD, "Exif::Main", 0xA434},
      {TABLE_IPTC, "IPTC::ApplicationRecord", 0x0205}, {TABLE_IPTC, "IPTC::ApplicationRecord", 0x0219},
      {TABLE_IPTC, "IPTC::ApplicationRecord", 0x0250}, {TABLE_IPTC, "IPTC::ApplicationRecord", 0x0278},
  };
  for (const Case &c : cases) {
    // IPTC ids here hold the record number in the high byte, while exiftool's table is already
    // specific to one record and lists the dataset alone: 0x0219 is looked up as 0x19, or 25.
    const unsigned theirId = c.table == TABLE_IPTC ? (c.id & 0xFF) : c.id;
    EXPECT_EQ(nameOf(c.table, c.id), theirs[c.theirTable][theirId]) << std::hex << c.id;
  }
  // The whole GPS directory agrees.
  for (const TagRow *r = tagTableRows(TABLE_GPS_IFD); r->fieldName; ++r) {
    EXPECT_EQ(std::string(r->fieldName), theirs["GPS::Main"][r->id]) << r->id;
  }
}

}  // namespace
