// Tag ids the code acts on, named once for the Exif reader, the codecs and the tag text.
#pragma once

#include "Kestrix.h"

namespace tagid {

// TIFF / Exif IFD0 and IFD1
constexpr WORD kCompression = 0x0103;
constexpr WORD kMake = 0x010F;
constexpr WORD kModel = 0x0110;
constexpr WORD kOrientation = 0x0112;
constexpr WORD kXResolution = 0x011A;
constexpr WORD kYResolution = 0x011B;
constexpr WORD kResolutionUnit = 0x0128;
constexpr WORD kJpegInterchangeFormat = 0x0201;
constexpr WORD kJpegInterchangeFormatLength = 0x0202;
constexpr WORD kYCbCrPositioning = 0x0213;
constexpr WORD kReferenceBlackWhite = 0x0214;

// Directory pointers
constexpr WORD kExifIfd = 0x8769;
constexpr WORD kGpsIfd = 0x8825;
constexpr WORD kInteropIfd = 0xA005;

// Exif private directory
constexpr WORD kExposureTime = 0x829A;
constexpr WORD kFNumber = 0x829D;
constexpr WORD kExposureProgram = 0x8822;
constexpr WORD kIsoSpeedRatings = 0x8827;
constexpr WORD kComponentsConfiguration = 0x9101;
constexpr WORD kCompressedBitsPerPixel = 0x9102;
constexpr WORD kShutterSpeedValue = 0x9201;
constexpr WORD kApertureValue = 0x9202;
constexpr WORD kBrightnessValue = 0x9203;
constexpr WORD kExposureBiasValue = 0x9204;
constexpr WORD kMaxApertureValue = 0x9205;
constexpr WORD kSubjectDistance = 0x9206;
constexpr WORD kMeteringMode = 0x9207;
constexpr WORD kLightSource = 0x9208;
constexpr WORD kFlash = 0x9209;
constexpr WORD kFocalLength = 0x920A;
constexpr WORD kMakerNote = 0x927C;
constexpr WORD kUserComment = 0x9286;
constexpr WORD kColorSpace = 0xA001;
constexpr WORD kFocalPlaneXResolution = 0xA20E;
constexpr WORD kFocalPlaneYResolution = 0xA20F;
constexpr WORD kFocalPlaneResolutionUnit = 0xA210;
constexpr WORD kSensingMethod = 0xA217;
constexpr WORD kFileSource = 0xA300;
constexpr WORD kSceneType = 0xA301;
constexpr WORD kCustomRendered = 0xA401;
constexpr WORD kExposureMode = 0xA402;
constexpr WORD kWhiteBalance = 0xA403;
constexpr WORD kFocalLengthIn35mmFilm = 0xA405;
constexpr WORD kSceneCaptureType = 0xA406;
constexpr WORD kGainControl = 0xA407;
constexpr WORD kContrast = 0xA408;
constexpr WORD kSaturation = 0xA409;
constexpr WORD kSharpness = 0xA40A;
constexpr WORD kSubjectDistanceRange = 0xA40C;

// GPS directory
constexpr WORD kGpsLatitude = 0x0002;
constexpr WORD kGpsLongitude = 0x0004;
constexpr WORD kGpsTimeStamp = 0x0007;

// IPTC record 2 (record x 256 + dataset)
constexpr WORD kIptcRecordVersion = 0x0200;
constexpr WORD kIptcUrgency = 0x020A;
constexpr WORD kIptcSupplementalCategories = 0x0214;
constexpr WORD kIptcKeywords = 0x0219;

// JPEG segments stored as tags: the marker's own code (APP1 carries Exif and XMP)
constexpr WORD kJpegApp1Segment = 0xE1;
constexpr WORD kJpegComment = 0xFE;

}  // namespace tagid
