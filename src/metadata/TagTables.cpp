// Tag tables, one array per table, each ended by a row with a null name.
#include "metadata/TagTables.h"

namespace {

// Holds the tag rows as constant arrays and hands out the array for a table id. TagLibrary asks
// for each id once, while it is being constructed, and keeps pointers into these arrays, so they
// need static storage. IPTC is the table with rows here; the other known ids share one empty
// array. An IPTC id is record times 256 plus dataset, so Keywords, dataset 25 of record 2, is 2 x
// 256 + 25 = 0x0219. The last row must keep its null name, because registration walks the array
// until it meets one.
const TagRow kIptc[] = {
    {0x0200, "ApplicationRecordVersion", "Application Record Version"},
    {0x0203, "ObjectTypeReference", "Object Type Reference"},
    {0x0204, "ObjectAttributeReference", "Object Attribute Reference"},
    {0x0205, "ObjectName", "Title"},
    {0x0207, "EditStatus", "Edit Status"},
    {0x0208, "EditorialUpdate", "Editorial Update"},
    {0x020A, "Urgency", "Urgency"},
    {0x020C, "SubjectReference", "Subject Reference"},
    {0x020F, "Category", "Category"},
    {0x0214, "SupplementalCategories", "Supplemental Categories"},
    {0x0216, "FixtureIdentifier", "Fixture Identifier"},
    {0x0219, "Keywords", "Keywords"},
    {0x021A, "ContentLocationCode", "Content Location Code"},
    {0x021B, "ContentLocationName", "Content Location Name"},
    {0x021E, "ReleaseDate", "Release Date"},
    {0x0223, "ReleaseTime", "Release Time"},
    {0x0225, "ExpirationDate", "Expiration Date"},
    {0x0226, "ExpirationTime", "Expiration Time"},
    {0x0228, "SpecialInstructions", "Instructions"},
    {0x022A, "ActionAdvised", "Action Advised"},
    {0x022D, "ReferenceService", "Reference Service"},
    {0x022F, "ReferenceDate", "Reference Date"},
    {0x0232, "ReferenceNumber", "Reference Number"},
    {0x0237, "DateCreated", "Date Created"},
    {0x023C, "TimeCreated", "Time Created"},
    {0x023E, "DigitalCreationDate", "Digital Creation Date"},
    {0x023F, "DigitalCreationTime", "Digital Creation Time"},
    {0x0241, "OriginatingProgram", "Originating Program"},
    {0x0246, "ProgramVersion", "Program Version"},
    {0x024B, "ObjectCycle", "Object Cycle"},
    {0x0250, "By-line", "Author"},
    {0x0255, "By-lineTitle", "Author's Position"},
    {0x025A, "City", "City"},
    {0x025C, "SubLocation", "Sub-Location"},
    {0x025F, "Province-State", "State/Province"},
    {0x0264, "Country-PrimaryLocationCode", "Country Code"},
    {0x0265, "Country-PrimaryLocationName", "Country Name"},
    {0x0267, "OriginalTransmissionReference", "Transmission Reference"},
    {0x0269, "Headline", "Headline"},
    {0x026E, "Credit", "Credit"},
    {0x0273, "Source", "Source"},
    {0x0274, "CopyrightNotice", "Copyright Notice"},
    {0x0276, "Contact", "Contact"},
    {0x0278, "Caption-Abstract", "Caption"},
    {0x027A, "Writer-Editor", "Caption Writer"},
    {0x027D, "RasterizedCaption", "Rasterized Caption"},
    {0x0282, "ImageType", "Image Type"},
    {0x0283, "ImageOrientation", "Image Orientation"},
    {0x0287, "LanguageIdentifier", "Language Identifier"},
    {0x0296, "AudioType", "Audio Type"},
    {0x0297, "AudioSamplingRate", "Audio Sampling Rate"},
    {0x0298, "AudioSamplingResolution", "Audio Sampling Resolution"},
    {0x0299, "AudioDuration", "Audio Duration"},
    {0x029A, "AudioOutcue", "Audio Outcue"},
    {0x02B8, "JobID", "Job ID"},
    {0x02B9, "MasterDocumentID", "Master Document ID"},
    {0x02BA, "ShortDocumentID", "Short Document ID"},
    {0x02BB, "UniqueDocumentID", "Unique Document ID"},
    {0x02BC, "OwnerID", "Owner ID"},
    {0x02C8, "ObjectPreviewFileFormat", "Object Preview File Format"},
    {0x02C9, "ObjectPreviewFileVersion", "Object Preview File Version"},
    {0x02CA, "ObjectPreviewData", "Audio Outcue"},
    {0x02DD, "Prefs", "PhotoMechanic preferences"},
    {0x02E1, "ClassifyState", "Classify State"},
    {0x02E4, "SimilarityIndex", "Similarity Index"},
    {0x02E6, "DocumentNotes", "Document Notes"},
    {0x02E7, "DocumentHistory", "Document History"},
    {0x02E8, "ExifCameraInfo", "Exif Camera Info"},
    {0, nullptr, nullptr},
};

// Holds just the terminator, so a table built from it is registered but has no tags. Lookups in it
// return null, and fieldNameOf then falls back to the "Tag 0x..." form. Because the id is already
// taken, a later registerTable call for it returns false.
const TagRow kEmpty[] = {{0, nullptr, nullptr}};

}  // namespace

const TagRow *tagTableRows(int tableId) {
  switch (tableId) {
    case TABLE_IPTC: return kIptc;
    default:
      // The range test keeps a known table without rows apart from an unknown id: 4 gets the empty
      // array, while 0 and 24 get null, which registerTable refuses. It depends on TABLE_MAIN_IFD
      // and TABLE_ANIMATION staying the lowest and highest ids.
      return (tableId >= TABLE_MAIN_IFD && tableId <= TABLE_ANIMATION) ? kEmpty : nullptr;
  }
}
